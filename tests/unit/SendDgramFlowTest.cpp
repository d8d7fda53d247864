// SPDX-License-Identifier: MIT
// Send streams on a hand-driven send thread: masks, slot acknowledgements,
// the stream-held acknowledgement, segment after segment with a fresh
// budget, give-up after five firings, pushes in several parts, and removal
// with the session's queue; answers that come after their segment is
// through, and segments whose key packet would repeat the previous one.
// The retransmission timer fires at the 4th tick after arming and then
// every 3rd (3000 ms on a 1000 ms wheel); the wait for late answers looks
// again at every tick and ends at the 7th at the latest (6000 ms).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/IMHead.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::GeneralLogCapture;
using sendtest::HostCall;
using sendtest::SendHarness;
using sendtest::StreamEvent;

namespace {

class SendDgramFlowTest : public testing::Test {
 protected:
  SendDgramFlowTest() : s(5) { h.Create(&s); }

  CSendDgramFlow* Stream(uint32_t id) { return h.handler().FindSendQueue(5, 0)->FindStream(id); }
  void Mask(uint32_t id, uint32_t mask) { h.Ack(&s, 0x01, id, mask); }
  void Slot(uint32_t id, uint32_t slot) { h.Ack(&s, 0x02, id, slot); }
  // Headers sent since the last call, and clears them.
  std::vector<IMHead> TakeSent() {
    std::vector<IMHead> heads = h.SentHeads();
    h.ClearSent();
    return heads;
  }
  static int Keys(const std::vector<IMHead>& heads) {
    int n = 0;
    for (const IMHead& x : heads) n += (x.ucFlags & 0x02) != 0;
    return n;
  }
  std::vector<HostCall> Calls() { return h.sink.Calls(); }

  SendHarness h;
  FakeUDPSession s;
};

}  // namespace

TEST_F(SendDgramFlowTest, AThreePacketPushCompletesOnItsFullMask) {
  for (bool bLast : {true, false}) {
    SCOPED_TRACE(bLast);
    const uint32_t id = bLast ? 1 : 2;
    ASSERT_EQ(h.Push(&s, id, 1000, bLast), 1);  // data 0, data 1, key(2)
    const std::vector<IMHead> sent = TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].uSeq, 2u);
    EXPECT_EQ(h.handler().GetPacketBufferCount(), 3u);
    Mask(id, 0x3);
    EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(Calls().back(), StreamEvent(&s, id, bLast ? 2 : 1));
  }
  EXPECT_EQ(Stream(1), nullptr) << "closed: back in the pool";
  ASSERT_NE(Stream(2), nullptr) << "left open: idle in the map";
  EXPECT_TRUE(Stream(2)->GetSegmentEnd());
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 1u);
  // The idle stream fires no timer and ignores acknowledgements.
  Mask(2, 0x3);
  Slot(2, 0);
  h.Ack(&s, 0x04, 2, 2);
  h.Tick(20);
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Keys(TakeSent()), 0);
}

TEST_F(SendDgramFlowTest, MissingPacketsAreResentWithFlag1UntilEachIsAcknowledged) {
  ASSERT_EQ(h.Push(&s, 7, 1500, true), 1);  // data 0, 1, 2, key(3)
  TakeSent();
  Mask(7, 0x5);
  std::vector<IMHead> resent = TakeSent();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].uSeq, 1u);
  EXPECT_EQ(resent[0].ucFlags, 0x01);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 2u) << "packet 1 and the key packet";
  EXPECT_EQ(Stream(7)->GetAckMask(), 0x5u);

  // Ignored: a second mask, a slot outside the segment.
  Mask(7, 0x7);
  Slot(7, 3);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 2u);
  // The timer resends only packet 1, flags 0x01.
  h.Tick(4);
  resent = TakeSent();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].uSeq, 1u);
  EXPECT_EQ(resent[0].ucFlags, 0x01);

  Slot(7, 1);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 7, 2)}));
  EXPECT_TRUE(h.AllReturned());
}

TEST_F(SendDgramFlowTest, ASlotAcknowledgementBeforeTheMaskChangesNothing) {
  ASSERT_EQ(h.Push(&s, 7, 1500, true), 1);
  Slot(7, 0);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 4u);
  EXPECT_FALSE(Stream(7)->IsMaskReceived());
  // Flags 0x06: the slot bit is tested before the stream-held bit.
  Mask(7, 0x3);
  h.Ack(&s, 0x06, 7, 2);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 7, 2)}));
}

TEST_F(SendDgramFlowTest, UnknownAcknowledgementBitsAreIgnored) {
  ASSERT_EQ(h.Push(&s, 7, 1500, true), 1);
  h.Ack(&s, 0x08, 7, 0xF);
  h.Ack(&s, 0x01, 8, 0xF);  // another stream id
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 4u);
  EXPECT_FALSE(Stream(7)->IsMaskReceived());
  EXPECT_TRUE(Calls().empty());
}

// 15 232 bytes: 32 data packets and a key packet, then a segment that is a
// key packet alone; each segment gets its own five firings.
TEST_F(SendDgramFlowTest, ASecondSegmentStartsWithAFreshBudget) {
  ASSERT_EQ(h.Push(&s, 3, 15232, true), 1);
  EXPECT_EQ(TakeSent().size(), 33u) << "one segment at a time";
  h.Tick(13);  // firings 1 to 4: the key packet again each time
  EXPECT_EQ(Keys(TakeSent()), 4);
  // Five copies of the key packet went out: the next segment waits until
  // each is answered.
  for (int i = 0; i < 4; ++i) Mask(3, 0xFFFFFFFFu);
  EXPECT_TRUE(TakeSent().empty());
  Mask(3, 0xFFFFFFFFu);
  std::vector<IMHead> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uSeq, 0u);
  EXPECT_EQ(sent[0].ucFlags, 0x07);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 1u) << "segment 1's key packet is back";

  // The old timer would have ended at tick 16; the new one ends 16 ticks
  // after the second segment started.
  h.Tick(15);
  EXPECT_EQ(Keys(TakeSent()), 4);
  EXPECT_TRUE(Calls().empty());
  h.Tick();
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 3, -2)}));
  EXPECT_TRUE(h.AllReturned());
}

// 16 576 bytes: a segment of 32 data packets, then one of 3. The key packet
// of the first goes out twice; the first answer completes the segment, and
// the answer to the other copy, were it taken for the second segment's
// mask, would release data packets the peer never got. So the second
// segment waits until that answer comes, or for 6000 ms.
TEST_F(SendDgramFlowTest, AfterAResentKeyPacketTheNextSegmentWaitsForItsAnswer) {
  for (const bool lateAnswerComes : {true, false}) {
    SCOPED_TRACE(lateAnswerComes ? "the late answer comes" : "the late answer is lost");
    ASSERT_EQ(h.Push(&s, 6, 16576, true), 1);
    TakeSent();
    h.Tick(4);  // firing 1: the key packet again
    EXPECT_EQ(Keys(TakeSent()), 1);
    Mask(6, 0xFFFFFFFFu);
    EXPECT_TRUE(TakeSent().empty()) << "the second segment waits";
    EXPECT_TRUE(Stream(6)->IsSettling());
    EXPECT_EQ(h.handler().GetPacketBufferCount(), 5u) << "segment 1's key packet and segment 2";
    if (lateAnswerComes) {
      Mask(6, 0xFFFFFFFFu);  // the answer to the other copy, late
    } else {
      h.Tick(6);
      EXPECT_TRUE(TakeSent().empty());
      h.Tick();  // 6000 ms later
    }
    EXPECT_EQ(TakeSent().size(), 4u) << "the second segment goes out";
    EXPECT_FALSE(Stream(6)->IsMaskReceived()) << "no answer is taken for its mask";
    Mask(6, 0x1);
    const std::vector<IMHead> resent = TakeSent();
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[0].uSeq, 1u);
    EXPECT_EQ(resent[1].uSeq, 2u);
    Slot(6, 1);
    Slot(6, 2);
    EXPECT_EQ(Calls().back(), StreamEvent(&s, 6, 2));
    EXPECT_TRUE(h.AllReturned());
    h.sink.Clear();
  }
}

// Resent data packets do not hold the next segment (here the next push of
// the stream) back until their answers come: only until their copies have
// reached the peer or been lost, a round trip after the last one went out. A slot answer that comes late is then never taken for
// the next segment's packet in that slot: it counts only beyond the answers
// that may still be late, until those are taken as lost 6000 ms after the
// copy went out.
TEST_F(SendDgramFlowTest, LateSlotAnswersDoNotStandForTheNextSegmentsPackets) {
  enum Case { kLateAfterResend, kLateBeforeResend, kLateNever };
  for (const Case c : {kLateAfterResend, kLateBeforeResend, kLateNever}) {
    SCOPED_TRACE(c == kLateAfterResend ? "late answer after the resend"
                 : c == kLateBeforeResend ? "late answer before the resend"
                                          : "late answer lost");
    port::SetManualClock(0xFFFFFF00u);  // across the wrap
    const uint32_t id = 8 + c;
    ASSERT_EQ(h.Push(&s, id, 1200, false), 1);  // 2 data packets and the key packet
    TakeSent();
    port::AdvanceClock(5);  // the round trip: 5 ms
    Mask(id, 0x2);          // slot 0 resent: copy A
    h.Tick(4);              // and again at firing 1: copy B
    EXPECT_EQ(TakeSent().size(), 2u);
    Slot(id, 0);  // one of them answered: the push is through
    EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, id, 1)}));
    ASSERT_EQ(h.Push(&s, id, 1200, true), 1);
    h.Tick();
    EXPECT_TRUE(TakeSent().empty()) << "the other copy may still be on its way";
    port::AdvanceClock(4);
    h.Tick();
    EXPECT_TRUE(TakeSent().empty());
    port::AdvanceClock(1);
    h.Tick();
    EXPECT_EQ(TakeSent().size(), 3u) << "then the next push goes, without the other answer";
    EXPECT_EQ(Stream(id)->GetLateSlotAnswers(0), 1u);
    if (c == kLateBeforeResend) Slot(id, 0);  // slot 0 not resent yet: only the late one
    if (c == kLateNever) port::AdvanceClock(6000);
    Mask(id, 0x2);  // slot 0 of the new push missing: resent
    EXPECT_EQ(TakeSent().size(), 1u);
    if (c == kLateAfterResend) {
      Slot(id, 0);
      EXPECT_EQ(Calls().size(), 1u) << "one answer: it may be the late one";
      EXPECT_EQ(h.handler().GetPacketBufferCount(), 2u);
    }
    Slot(id, 0);
    EXPECT_EQ(Calls().back(), StreamEvent(&s, id, 2));
    EXPECT_TRUE(h.AllReturned());
    h.sink.Clear();
    port::SetRealClock();
  }
}

// Uniform payloads make the key packets of consecutive segments alike, and
// a peer cannot tell such a key packet from a resend of the previous one.
// The segment is then sent as two: its last data packet closes the first,
// its key packet alone the second.
TEST_F(SendDgramFlowTest, ASegmentWhoseKeyPacketWouldRepeatThePreviousOneGoesAsTwo) {
  const std::vector<uint8_t> zeros(99 * 448, 0);  // three segments of 32 and a key packet
  ASSERT_EQ(h.Push(&s, 2, zeros, true), 1);
  TakeSent();
  Mask(2, 0xFFFFFFFFu);
  std::vector<IMHead> sent = TakeSent();
  ASSERT_EQ(sent.size(), 32u);
  for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(sent[i].ucFlags, 0x00);
  EXPECT_EQ(sent[31].ucFlags, 0x03);
  EXPECT_EQ(sent[31].uSeq, 31u) << "closed by its last data packet";
  Mask(2, 0x7FFFFFFFu);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ucFlags, 0x03);
  EXPECT_EQ(sent[0].uSeq, 0u) << "the old key packet alone";
  Mask(2, 0);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 33u) << "the last segment differs in its flags: whole";
  EXPECT_EQ(sent[32].ucFlags, 0x07);
  Mask(2, 0xFFFFFFFFu);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 2, 2)}));

  // Across pushes of the same stream: equal parts of 2 data packets that
  // leave the stream open.
  const std::vector<uint8_t> part(3 * 448, 0);
  ASSERT_EQ(h.Push(&s, 4, part, false), 1);
  TakeSent();
  Mask(4, 0x3);
  ASSERT_EQ(h.Push(&s, 4, part, false), 1);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].ucFlags, 0x03);
  EXPECT_EQ(sent[1].uSeq, 1u);
  Mask(4, 0x1);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ucFlags, 0x03);
  EXPECT_EQ(sent[0].uSeq, 0u);
  Mask(4, 0);
  EXPECT_EQ(Calls().back(), StreamEvent(&s, 4, 1));
  ASSERT_EQ(h.Push(&s, 4, part, true), 1);
  EXPECT_EQ(TakeSent().size(), 3u) << "the last part's key packet differs in its flags";
  Mask(4, 0x3);
  EXPECT_EQ(Calls().back(), StreamEvent(&s, 4, 2));
  EXPECT_TRUE(h.AllReturned());
}

TEST_F(SendDgramFlowTest, AKeyPacketAloneCompletesOnAnyMask) {
  ASSERT_EQ(h.Push(&s, 3, 15232, true), 1);
  Mask(3, 0xFFFFFFFFu);
  Mask(3, 0x12345678u);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 3, 2)}));
  EXPECT_TRUE(h.AllReturned());
}

TEST_F(SendDgramFlowTest, WithoutAnyAnswerTheKeyPacketGoesOutFiveTimesThenMinusTwo) {
  GeneralLogCapture log;
  ASSERT_EQ(h.Push(&s, 4, 65536, true), 1);
  EXPECT_EQ(TakeSent().size(), 33u);
  int keys = 1;
  for (int t = 1; t <= 16; ++t) {
    h.Tick();
    keys += Keys(TakeSent());
    EXPECT_EQ(Calls().empty(), t < 16) << "tick " << t;
  }
  EXPECT_EQ(keys, 5);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 4, -2)}));
  EXPECT_TRUE(h.AllReturned()) << "all 147 packets back";
  EXPECT_EQ(Stream(4), nullptr);
  EXPECT_TRUE(log.Lines().empty());
  h.Tick(10);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(SendDgramFlowTest, AFullSegmentWithItsMaskResendsTheMissingAtEveryFiring) {
  GeneralLogCapture log;
  ASSERT_EQ(h.Push(&s, 4, 14784, true), 1);  // 32 data packets and the key packet
  TakeSent();
  Mask(4, 0x0000FFFFu);
  EXPECT_EQ(TakeSent().size(), 16u);
  for (int firing = 1; firing <= 5; ++firing) {
    h.Tick(firing == 1 ? 4 : 3);
    const std::vector<IMHead> resent = TakeSent();
    ASSERT_EQ(resent.size(), 16u) << "firing " << firing;
    for (const IMHead& x : resent) {
      EXPECT_GE(x.uSeq, 16u);
      EXPECT_EQ(x.ucFlags, 0x01);
    }
  }
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 4, -2)}));
  EXPECT_TRUE(h.AllReturned());
  EXPECT_TRUE(log.Lines().empty()) << "no INVALID line for a full segment";
}

TEST_F(SendDgramFlowTest, APushInPartsReusesTheStreamObject) {
  ASSERT_EQ(h.Push(&s, 9, 1000, false), 1);
  CSendDgramFlow* first = Stream(9);
  ASSERT_EQ(h.Push(&s, 9, 1000, false), 1);  // still in flight: refused
  EXPECT_EQ(Calls().back(), StreamEvent(&s, 9, -1));
  Mask(9, 0x3);
  EXPECT_EQ(Calls().back(), StreamEvent(&s, 9, 1));
  TakeSent();
  ASSERT_EQ(h.Push(&s, 9, 2000, true), 1);
  EXPECT_EQ(Stream(9), first);
  EXPECT_EQ(TakeSent().size(), 5u) << "numbered from slot 0 again";
  Mask(9, 0xF);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 9, -1), StreamEvent(&s, 9, 1), StreamEvent(&s, 9, 2)}));
  EXPECT_TRUE(h.AllReturned());
}

TEST_F(SendDgramFlowTest, TheStreamHeldAcknowledgementClosesExactlyTheStreamItNames) {
  ASSERT_EQ(h.Push(&s, 0, 65536, true), 1);  // a host may use stream id 0
  ASSERT_EQ(h.Push(&s, 5, 65536, true), 1);
  ASSERT_EQ(h.Push(&s, 6, 65536, true), 1);
  const uint32_t inUse = h.handler().GetPacketBufferCount();
  // A stream the peer dropped: uSeq 0 names no stream.
  h.Ack(&s, 0x04, 0, 5);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(h.handler().GetPacketBufferCount(), inUse);

  h.Ack(&s, 0x04, 5, 14);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{StreamEvent(&s, 5, 2)}));
  EXPECT_EQ(h.handler().GetPacketBufferCount(), inUse - 147) << "the unsent tail included";
  EXPECT_EQ(Stream(5), nullptr);
  EXPECT_NE(Stream(6), nullptr);
  EXPECT_NE(Stream(0), nullptr);
  h.Ack(&s, 0x04, 5, 14);  // again: nothing left
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(SendDgramFlowTest, AHostFailureInTheFinalReportStillReleasesTheStream) {
  GeneralLogCapture log;
  ASSERT_EQ(h.Push(&s, 5, 1000, true), 1);
  h.sink.onCall = [](const HostCall&) { throw std::runtime_error("host"); };
  Mask(5, 0x3);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(Stream(5), nullptr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Error! CUDPSendQueue::OnSessionStreamEvent Exception"}));

  // At give-up the host failure has its own line; the release still runs.
  ASSERT_EQ(h.Push(&s, 6, 1000, true), 1);
  h.Tick(16);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(log.Count("exception CSendDgramFlow::OnEnd m_pSendQueue->DoStreamEvent"), 1u);
}

TEST_F(SendDgramFlowTest, RemovalWithAnIdleAndABusyStreamReleasesBothSilently) {
  ASSERT_EQ(h.Push(&s, 1, 1000, false), 1);
  Mask(1, 0x3);  // idle now
  ASSERT_EQ(h.Push(&s, 2, 30000, true), 1);
  Mask(2, 0x1);  // busy, 31 data packets missing, two segments unsent
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 2u);
  h.sink.Clear();
  h.Remove(&s);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 0u);
  h.ClearSent();
  h.Tick(30);
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_TRUE(Calls().empty());
}
