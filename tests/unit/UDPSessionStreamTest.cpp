// SPDX-License-Identifier: MIT
// The session's reception of streams: dispatch by stream id, the answers,
// six streams at most, delivery, finished and timed-out streams, buffer
// exhaustion and a lost mask answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "support/HeapFailure.h"
#include "recv/UDPSessionTable.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;
using testutil::GeneralLogCapture;

const uint32_t kIP = 0x0100007F;
const uint32_t kPort = 4000;

// A connected peer that sends stream packets, and the answers it gets.
class SessionStreamTest : public testing::Test {
 protected:
  SessionStreamTest() : m_Peer(m_h, kIP, kPort) {
    EXPECT_TRUE(m_Peer.Connect());
    m_h.TakeSent();
  }

  void SendData(uint32_t uStream, uint32_t uSlot, bool bResent = false, const std::string& text = "") {
    m_Peer.Raw(0x0202, bResent ? IM_FLAG_RESENT : 0, IM_TYPE_STREAM, uSlot, uStream,
               text.empty() ? "d" + std::to_string(uSlot) : text);
  }
  void SendKey(uint32_t uStream, uint32_t uCount, bool bLast, const std::string& text = "") {
    m_Peer.Raw(0x0202, bLast ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET, IM_TYPE_STREAM, uCount, uStream,
               text.empty() ? "k" + std::to_string(uCount) : text);
  }
  // A whole segment: data packets 0 to n - 1, then the key packet.
  void SendSegment(uint32_t uStream, uint32_t n, bool bLast) {
    for (uint32_t i = 0; i < n; ++i) SendData(uStream, i);
    SendKey(uStream, n, bLast);
  }

  struct Answer {
    uint8_t ucFlags;
    uint32_t uSeq;
    uint32_t uStreamID;
    bool operator==(const Answer& o) const {
      return ucFlags == o.ucFlags && uSeq == o.uSeq && uStreamID == o.uStreamID;
    }
    friend void PrintTo(const Answer& a, std::ostream* os) {
      *os << "{flags " << int(a.ucFlags) << ", uSeq " << a.uSeq << ", uStreamID " << a.uStreamID << "}";
    }
  };
  std::vector<Answer> Answers() {
    std::vector<Answer> out;
    for (const IMHead& h : m_h.TakeSent()) {
      EXPECT_EQ(h.usCmd, IM_CMD_ACK);
      EXPECT_EQ(h.cCmdType, IM_TYPE_STREAM_ACK);
      EXPECT_EQ(h.uSessionID, m_Peer.m_uSessionID);
      out.push_back(Answer{h.ucFlags, h.uSeq, h.uStreamID});
    }
    return out;
  }
  static Answer Mask(uint32_t s, uint32_t m) { return Answer{IM_FLAG_MASK_ACK, s, m}; }
  static Answer Slot(uint32_t s, uint32_t slot) { return Answer{IM_FLAG_SLOT_ACK, s, slot}; }
  static Answer Held(uint32_t seq, uint32_t id) { return Answer{IM_FLAG_STREAM_HELD_ACK, seq, id}; }

  std::vector<std::string> Payloads(size_t stream) const {
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& b : m_h.m_Sink.m_Streams[stream].buffers)
      out.emplace_back(b.begin() + IM_HEAD_SIZE, b.end());
    return out;
  }
  CUDPSession* Session() { return m_Peer.Session(); }

  CReceiveHarness m_h;
  CTestPeer m_Peer;
};

TEST_F(SessionStreamTest, StreamIsDeliveredOnceAndThenOnlyHeld) {
  SendSegment(5, 8, false);
  SendSegment(5, 2, true);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(5, 0xFF), Mask(5, 0x3)}));
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  const auto& stream = m_h.m_Sink.m_Streams[0];
  EXPECT_EQ(stream.pSession, Session());
  EXPECT_EQ(stream.uCount, 12u);
  uint32_t bytes = 0;
  for (const auto& b : stream.buffers) bytes += static_cast<uint32_t>(b.size());
  EXPECT_EQ(stream.uBytes, bytes);
  EXPECT_EQ(Payloads(0), (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "k8", "d0",
                                                   "d1", "k2"}));
  EXPECT_EQ(Session()->GetStreamCount(), 0u);
  EXPECT_EQ(m_h.BuffersInUse(), 0u);

  // Late packets of the finished stream: the stream-held answer names it
  // (uSeq) and carries the count of its last key packet; nothing starts.
  SendKey(5, 2, true);
  SendData(5, 0, true);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Held(5, 2), Held(5, 2)}));
  EXPECT_EQ(Session()->GetStreamCount(), 0u);
  EXPECT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
}

TEST_F(SessionStreamTest, FirstPacketOfAStreamIsOnlyStored) {
  SendData(1, 0, true);  // resent, yet the first: no slot answer
  SendKey(2, 3, false);  // a key packet is answered with its mask
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(2, 0)}));
  EXPECT_EQ(Session()->GetStreamCount(), 2u);
}

TEST_F(SessionStreamTest, ResendWithoutAKeyPacketIsAnsweredAndNotStored) {
  SendData(1, 0);
  SendData(1, 1, true);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Slot(1, 1)}));
  SendKey(1, 2, true);  // slot 1 is missing: the mask says so
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(1, 0x1)}));
  SendData(1, 1, true);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Slot(1, 1)}));
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  EXPECT_EQ(Payloads(0), (std::vector<std::string>{"d0", "d1", "k2"}));
}

TEST_F(SessionStreamTest, KeyPacketsAreAlwaysAnswered) {
  SendData(1, 0);
  SendKey(1, 9, false);  // more than 8: ignored, answered
  SendKey(1, 2, false);
  SendKey(1, 2, false);  // repeated: answered again
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(1, 0x1), Mask(1, 0x1), Mask(1, 0x1)}));
}

TEST_F(SessionStreamTest, SixStreamsAtMostInProgress) {
  for (uint32_t s = 1; s <= 6; ++s) SendData(s, 0);
  EXPECT_EQ(Session()->GetStreamCount(), 6u);
  SendKey(7, 1, true);
  EXPECT_TRUE(Answers().empty());  // dropped without an answer
  EXPECT_EQ(Session()->GetStreamCount(), 6u);
  SendKey(3, 1, true);  // stream 3 ends
  EXPECT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  SendData(7, 0);
  SendKey(7, 1, true);
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 2u);
  EXPECT_EQ(Payloads(1), (std::vector<std::string>{"d0", "k1"}));
}

TEST_F(SessionStreamTest, HostFailureInStreamReadCountsAsDelivered) {
  for (testutil::SinkFailure failure : {testutil::SINK_THROWS, testutil::SINK_FAULTS}) {
    SCOPED_TRACE(failure);
    GeneralLogCapture log;
    m_h.m_Sink.m_FailStream = failure;
    const uint32_t id = 10 + static_cast<uint32_t>(failure);
    SendSegment(id, 1, true);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"CUDPSession::ProcessStreamEndEvent OnSessionStreamRead Exception"});
    Answers();
    SendKey(id, 1, true);
    EXPECT_EQ(Answers(), (std::vector<Answer>{Held(id, 1)}));
    EXPECT_EQ(Session()->GetStreamCount(), 0u);
  }
  m_h.m_Sink.m_FailStream = testutil::SINK_OK;
  EXPECT_EQ(m_h.BuffersInUse(), 0u);
}

TEST_F(SessionStreamTest, FinishedEntryExpiresAfterTwoMinutes) {
  // The session was created at a wheel tick: checks at 45, 75, 105, 135,
  // 165 s. A stream finished at 0 s is forgotten at the first check more
  // than 120 s later, at 135 s.
  EXPECT_FALSE(Session()->HasStreamState()) << "an idle session holds no stream state";
  SendSegment(4, 1, true);
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  m_h.Run(120000);
  Answers();
  SendData(4, 0);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Held(4, 1)}));
  EXPECT_TRUE(Session()->HasStreamState());
  m_h.Run(15000);
  EXPECT_FALSE(Session()->HasStreamState()) << "given back with its last finished entry";
  EXPECT_EQ(m_h.m_pQueue->GetSessionTable()->GetStreamStateCount(), 0u);
  SendData(4, 0);
  SendKey(4, 1, true);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(4, 0x1)}));
  EXPECT_EQ(m_h.m_Sink.m_Streams.size(), 2u);  // a new stream with the same id
}

TEST_F(SessionStreamTest, StreamTakingLongerThan65SecondsIsDropped) {
  // Checks at 45 and 75 s after creation; streams begun at 9999 ms and
  // 10000 ms are 65001 and 65000 ms old at the 75 s check.
  port::AdvanceClock(9999);
  SendData(1, 0);
  SendKey(1, 2, false);
  port::AdvanceClock(1);
  SendData(2, 0);
  Answers();
  EXPECT_EQ(m_h.BuffersInUse(), 3u);
  m_h.Run(5000);   // the wheel ticks at 15 s, ...
  m_h.Run(60000);  // ... 30, 45 (a check), 60 and 75 s (a check)
  EXPECT_EQ(Session()->GetStreamCount(), 1u);
  EXPECT_EQ(m_h.BuffersInUse(), 1u);
  // Its id is finished with value 0: the answer names no stream (uSeq 0).
  SendData(1, 1, true);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Held(0, 1)}));
  m_h.Run(30000);
  EXPECT_EQ(Session()->GetStreamCount(), 0u);
  EXPECT_EQ(m_h.BuffersInUse(), 0u);
}

TEST_F(SessionStreamTest, ReleaseOfTheSessionReturnsEveryBuffer) {
  SendSegment(1, 3, false);
  SendData(1, 0);
  SendData(2, 4);
  SendKey(3, 5, false);
  EXPECT_EQ(m_h.BuffersInUse(), 7u);
  Session()->Close();
  m_h.Advance(3000);
  EXPECT_EQ(m_Peer.Session(), nullptr);
  EXPECT_EQ(m_h.BuffersInUse(), 0u);
  EXPECT_EQ(m_h.m_pQueue->GetSessionTable()->GetStreamStateCount(), 0u);
}

TEST_F(SessionStreamTest, OnlyWhatIsHeldIsAcknowledged) {
  GeneralLogCapture log;
  SendData(1, 0);
  SendKey(1, 3, false);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(1, 0x1)}));
  {
    // No receive buffer can be had.
    m_h.m_Sink.m_bKeepBuffers = true;
    testutil::CHeapFailure noHeap;
    std::vector<UDPPacketBuffer*> held;
    while (UDPPacketBuffer* b = m_h.m_pQueue->AllocUDPPacket()) held.push_back(b);
    SendData(1, 1, true);  // not stored: not acknowledged
    SendData(1, 0, true);  // held already: acknowledged
    SendKey(2, 1, false);  // a new stream whose key packet finds no buffer: no mask
    SendData(2, 0);
    SendKey(2, 1, false);  // its resend, still without a buffer: no mask
    EXPECT_EQ(Answers(), (std::vector<Answer>{Slot(1, 0)}));
    for (UDPPacketBuffer* b : held) m_h.m_pQueue->FreeUDPPacket(b);
  }
  SendData(1, 1, true);
  SendData(1, 2, true);
  SendKey(2, 1, false);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Slot(1, 1), Slot(1, 2), Mask(2, 0x0)}));
  EXPECT_EQ(Session()->GetStreamCount(), 2u);
}

TEST_F(SessionStreamTest, LostMaskAnswerOfAMiddleSegmentDuplicatesNothing) {
  SendSegment(6, 3, false);
  SendSegment(6, 2, false);  // its mask answer is lost on the way ...
  Answers();
  m_h.Advance(1000);
  SendKey(6, 2, false);      // ... so the peer's timer sends its key again
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(6, 0x3)}));  // the full mask of that segment
  SendSegment(6, 1, true);
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  EXPECT_EQ(Payloads(0), (std::vector<std::string>{"d0", "d1", "d2", "k3", "d0", "d1", "k2", "d0", "k1"}));
  EXPECT_EQ(m_h.m_Sink.m_Streams[0].uCount, 9u);
}

// Two segments with the same bytes (zero-filled data, say) have the same
// key packet. When every data packet of the second is lost, its key packet,
// coming a round trip after the first segment's mask, must not be taken for
// a resend of the first one's: the stream would be delivered short. It is
// held unanswered; the peer's timer sends it again, gets the mask of what
// is held (nothing) and resends the data.
TEST_F(SessionStreamTest, ASegmentLikeThePreviousWithItsDataLostIsRecoveredNotTruncated) {
  const std::string zeros(448, '\0');
  for (uint32_t i = 0; i < 2; ++i) SendData(7, i, false, zeros);
  SendKey(7, 2, false, zeros);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(7, 0x3)}));
  m_h.Advance(40);            // the second segment's data are lost ...
  SendKey(7, 2, false, zeros);  // ... its key packet arrives
  EXPECT_TRUE(Answers().empty());
  m_h.Advance(1000);
  SendKey(7, 2, false, zeros);  // the peer's timer
  EXPECT_EQ(Answers(), (std::vector<Answer>{Mask(7, 0x0)}));
  SendData(7, 0, true, zeros);
  SendData(7, 1, true, zeros);
  EXPECT_EQ(Answers(), (std::vector<Answer>{Slot(7, 0), Slot(7, 1)}));
  SendSegment(7, 1, true);
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  EXPECT_EQ(m_h.m_Sink.m_Streams[0].uCount, 8u) << "both segments of three, then the last one";
  EXPECT_EQ(Payloads(0).size(), 8u);
  EXPECT_EQ(m_h.BuffersInUse(), 0u);
}

// A copy of a closing key packet that the network made, right behind the
// original, is neither answered (the answer would reach the peer while it
// sends the next segment) nor stored, once the session has seen how soon a
// next segment can follow.
TEST_F(SessionStreamTest, ANetworkCopyOfAClosingKeyPacketIsDropped) {
  SendSegment(8, 2, false);
  m_h.Advance(40);
  SendSegment(8, 1, false);
  Answers();
  m_h.Advance(2);
  SendKey(8, 1, false);
  EXPECT_TRUE(Answers().empty());
  m_h.Advance(40);
  SendSegment(8, 1, true);
  ASSERT_EQ(m_h.m_Sink.m_Streams.size(), 1u);
  EXPECT_EQ(Payloads(0), (std::vector<std::string>{"d0", "d1", "k2", "d0", "k1", "d0", "k1"}));
}

}  // namespace
