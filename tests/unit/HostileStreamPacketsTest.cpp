// SPDX-License-Identifier: MIT
// Stream packets and answers that no well-behaved peer sends, as tables:
// key packets that count more than 8 data packets, data packets for slots
// that do not exist, packets of streams long finished or dropped; and, on
// the send side, acknowledgements of segments the module never sent. Each
// row checks what is answered and stored, and that the session (or the
// stream) still works as before afterwards. The fuzz targets send such
// datagrams at random; these are the cases named.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "support/ReceiveHarness.h"
#include "support/SendPathSupport.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;

const uint32_t kIP = 0x0100007F;

// The receive side: a connected peer, a setup, then the hostile datagram.
struct PeerPackets {
  CReceiveHarness h;
  CTestPeer peer{h, kIP, 4000};

  void Data(uint32_t uStream, uint32_t uSlot, bool bResent = false) {
    peer.Raw(0x0202, bResent ? IM_FLAG_RESENT : 0, IM_TYPE_STREAM, uSlot, uStream, "d");
  }
  void Key(uint32_t uStream, uint32_t uCount, bool bLast = false) {
    peer.Raw(0x0202, bLast ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET, IM_TYPE_STREAM, uCount, uStream, "k");
  }
  void Stream(uint32_t uStream, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) Data(uStream, i);
    Key(uStream, n, true);
  }
};

TEST(HostileStreamPackets, AreAnsweredAsFarAsTheyAreTrueAndStoreNothingUnsound) {
  struct Row {
    const char* pName;
    std::function<void(PeerPackets&)> setup;
    std::function<void(PeerPackets&)> hostile;
    // Expected answers: flags, uSeq and uStreamID (the session id and the
    // command are those of every acknowledgement).
    std::vector<IMHead> answers;
    uint32_t uBuffersHeld;        // by the session's streams afterwards
  };
  auto mask = [](uint32_t s, uint32_t m) { return IMHead{0, 0, IM_FLAG_MASK_ACK, IM_TYPE_STREAM_ACK, s, m}; };
  auto held = [](uint32_t seq, uint32_t id) { return IMHead{0, 0, IM_FLAG_STREAM_HELD_ACK, IM_TYPE_STREAM_ACK, seq, id}; };
  auto none = [](PeerPackets&) {};
  const Row rows[] = {
      {"a new stream's key packet counting 9", none, [](PeerPackets& p) { p.Key(1, 9); }, {mask(1, 0)}, 0},
      {"a new stream's key packet counting 2^32 - 1", none, [](PeerPackets& p) { p.Key(1, 0xFFFFFFFFu, true); },
       {mask(1, 0)}, 0},
      {"a key packet counting 256 after three data packets",
       [](PeerPackets& p) { for (uint32_t i = 0; i < 3; ++i) p.Data(1, i); },
       [](PeerPackets& p) { p.Key(1, 256); }, {mask(1, 0x7)}, 3},
      {"a key packet counting 0 after data", [](PeerPackets& p) { p.Data(1, 0); },
       [](PeerPackets& p) { p.Key(1, 0, true); }, {mask(1, 0x1)}, 1},
      {"data packets for slots 8 and 2^32 - 1", [](PeerPackets& p) { p.Data(1, 0); },
       [](PeerPackets& p) {
         p.Data(1, 8);
         p.Data(1, 0xFFFFFFFFu);
       },
       {}, 1},
      {"a key packet counting 9 that would complete nothing, then the true one",
       [](PeerPackets& p) { p.Data(1, 0); },
       [](PeerPackets& p) {
         p.Key(1, 9);
         p.Key(1, 1);
       },
       {mask(1, 0x1), mask(1, 0x1)}, 2},
      {"data, key and resend of a stream delivered a minute ago", [](PeerPackets& p) {
         p.Stream(1, 2);
         p.h.Run(60000);
       },
       [](PeerPackets& p) {
         p.Data(1, 0);
         p.Key(1, 5, true);
         p.Data(1, 1, true);
       },
       {held(1, 2), held(1, 2), held(1, 2)}, 0},
      {"packets of a stream dropped for taking longer than 65 s", [](PeerPackets& p) {
         p.Data(1, 0);
         p.h.Run(100000);
       },
       [](PeerPackets& p) {
         p.Data(1, 1);
         p.Key(1, 2, true);
       },
       {held(0, 1), held(0, 1)}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pName);
    PeerPackets p;
    ASSERT_TRUE(p.peer.Connect());
    row.setup(p);
    p.h.TakeSent();
    const size_t delivered = p.h.m_Sink.m_Streams.size();
    row.hostile(p);
    const std::vector<IMHead> sent = p.h.TakeSent();
    ASSERT_EQ(sent.size(), row.answers.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].uSessionID, p.peer.m_uSessionID);
      EXPECT_EQ(sent[i].usCmd, IM_CMD_ACK);
      EXPECT_EQ(sent[i].ucFlags, row.answers[i].ucFlags);
      EXPECT_EQ(sent[i].uSeq, row.answers[i].uSeq);
      EXPECT_EQ(sent[i].uStreamID, row.answers[i].uStreamID);
    }
    EXPECT_EQ(p.h.m_Sink.m_Streams.size(), delivered) << "nothing delivered";
    EXPECT_EQ(p.h.BuffersInUse(), row.uBuffersHeld);
    // The session goes on: a new stream is delivered whole, and every
    // buffer comes back.
    p.Stream(50, 3);
    ASSERT_EQ(p.h.m_Sink.m_Streams.size(), delivered + 1);
    EXPECT_EQ(p.h.m_Sink.m_Streams.back().uCount, 4u);
    p.h.Run(110000);
    EXPECT_EQ(p.h.BuffersInUse(), 0u);
  }
}

// The send side: a stream of three data packets and its key packet waits
// for its mask; the peer's answers name segments, slots and streams that
// were never sent. None of them delivers or frees anything it should not:
// the true mask then delivers the stream once and everything comes back.
struct SendAnswer {
  uint8_t ucFlags;
  uint32_t uSeq, uStreamID;
};
struct SendRow {
  const char* pName;
  std::vector<SendAnswer> answers;
};

void ExpectNothingChangesUntilTheTrueAnswers(const SendRow* rows, size_t count);

TEST(HostileStreamPackets, AcknowledgementsOfWhatWasNeverSentChangeNothing) {
  const SendRow rows[] = {
      {"a full mask for a stream never sent", {{IM_FLAG_MASK_ACK, 99, 0xFFFFFFFFu}}},
      {"slot acknowledgements for slots 32 and 2^32 - 1", {{IM_FLAG_SLOT_ACK, 7, 32}, {IM_FLAG_SLOT_ACK, 7, 0xFFFFFFFFu}}},
      {"a slot acknowledgement for a stream never sent", {{IM_FLAG_SLOT_ACK, 99, 0}}},
      {"a stream-held acknowledgement naming a stream never sent", {{IM_FLAG_STREAM_HELD_ACK, 99, 3}}},
      {"a stream-held acknowledgement of a dropped stream", {{IM_FLAG_STREAM_HELD_ACK, 0, 7}}},
  };
  ExpectNothingChangesUntilTheTrueAnswers(rows, sizeof rows / sizeof rows[0]);
}

// A mask with bits past the segment: the bits name no packet and must not
// keep the segment from completing.
TEST(HostileStreamPackets, AMaskWithBitsPastTheSegmentStillLetsItComplete) {
  const SendRow rows[] = {
      {"a mask with bits for packets past the segment only", {{IM_FLAG_MASK_ACK, 7, 0xFFFFFFF8u}}},
  };
  ExpectNothingChangesUntilTheTrueAnswers(rows, 1);
}

void ExpectNothingChangesUntilTheTrueAnswers(const SendRow* rows, size_t count) {
  for (size_t r = 0; r < count; ++r) {
    const SendRow& row = rows[r];
    SCOPED_TRACE(row.pName);
    sendtest::SendHarness h;
    sendtest::FakeUDPSession s(5);
    sendtest::GeneralLogCapture log;
    h.Create(&s);
    ASSERT_EQ(h.Push(&s, 7, 1500, true), 1);
    const uint32_t held = h.handler().GetPacketBufferCount();
    for (const SendAnswer& a : row.answers) h.Ack(&s, a.ucFlags, a.uSeq, a.uStreamID);
    EXPECT_TRUE(h.sink.Calls().empty());
    EXPECT_EQ(h.handler().GetPacketBufferCount(), held);
    // What the receiving peer answers: its mask, and (should the stream
    // have taken an earlier mask as the one, and resent what it did not
    // list) a slot acknowledgement for each resend.
    h.Ack(&s, IM_FLAG_MASK_ACK, 7, 0x7);
    for (uint32_t slot = 0; slot < 3; ++slot) h.Ack(&s, IM_FLAG_SLOT_ACK, 7, slot);
    EXPECT_EQ(h.sink.Calls(), (std::vector<sendtest::HostCall>{sendtest::StreamEvent(&s, 7, 2)}));
    EXPECT_TRUE(h.AllReturned());
    EXPECT_TRUE(log.Lines().empty());
    h.Remove(&s);
  }
}

}  // namespace
