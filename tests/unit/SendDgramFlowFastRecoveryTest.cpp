// SPDX-License-Identifier: MIT
// Send streams in the fast-recovery mode on a hand-driven send thread and
// the manual clock: resends follow the session's round trip with backoff
// (before any is measured, 250 ms), a segment gives up 15 s after it first
// went out and not sooner, progress restarts the time-outs, and the wait
// for late answers lasts a few round trips instead of 6 s.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/FastRecovery.h"
#include "protocol/IMHead.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::HostCall;
using sendtest::SendHarness;
using sendtest::StreamEvent;

namespace {

struct TimedSend {
  uint32_t uAt;  // ms since the fixture started
  IMHead head;
};

class SendDgramFlowFastRecoveryTest : public testing::Test {
 protected:
  SendDgramFlowFastRecoveryTest() : h(64, true), s(5) {
    port::SetManualClock(0xFFFFF000u);  // the 2^32 wrap falls inside every test
    h.handler().SyncFastClock();
    h.Create(&s);
  }
  ~SendDgramFlowFastRecoveryTest() override { port::SetRealClock(); }

  // Moves the clock on in 1 ms steps, running the fast timers as the send
  // thread does, and keeps what was sent with its time.
  void Run(uint32_t ms) {
    Collect();
    for (uint32_t t = 0; t < ms; ++t) {
      port::AdvanceClock(1);
      m_uNow += 1;
      h.handler().RunFastTimers(port::GetTickCount());
      Collect();
    }
  }
  void Collect() {
    for (const IMHead& head : h.SentHeads()) m_Sent.push_back(TimedSend{m_uNow, head});
    h.ClearSent();
  }
  // Times at which key packets went out, since the last call.
  std::vector<uint32_t> TakeKeyTimes() {
    Collect();
    std::vector<uint32_t> out;
    for (const TimedSend& x : m_Sent)
      if (x.head.ucFlags & IM_FLAG_KEY) out.push_back(x.uAt);
    m_Sent.clear();
    return out;
  }
  std::vector<TimedSend> TakeSent() {
    Collect();
    std::vector<TimedSend> out;
    out.swap(m_Sent);
    return out;
  }
  void Mask(uint32_t id, uint32_t mask) { h.Ack(&s, IM_FLAG_MASK_ACK, id, mask); }
  void Slot(uint32_t id, uint32_t slot) { h.Ack(&s, IM_FLAG_SLOT_ACK, id, slot); }
  // A stream of one segment answered after ms: the session's first round
  // trip sample.
  void MeasureRoundTrip(uint32_t ms) {
    ASSERT_EQ(h.Push(&s, 99, 1000, true), 1);
    Run(ms);
    Mask(99, 0x3);
    ASSERT_EQ(h.sink.Calls().back(), StreamEvent(&s, 99, 2));
    TakeSent();
    h.sink.Clear();
  }

  SendHarness h;
  FakeUDPSession s;
  uint32_t m_uNow = 0;
  std::vector<TimedSend> m_Sent;
};

}  // namespace

TEST_F(SendDgramFlowFastRecoveryTest, AnUnansweredKeyPacketIsResentWithBackoffAndGivesUpAfterFifteenSeconds) {
  // The intervals between the first copies: a time-out of t ms fires in the
  // wheel's slot after t, within 1 ms.
  struct Case {
    uint32_t uRoundTripMs;  // 0: none measured
    std::vector<uint32_t> intervals;
  };
  const Case cases[] = {
      {0, {250, 500, 1000, 1000}},  // 250 ms before any round trip, doubling up to 1000
      {30, {65, 130, 260, 520}},    // 2 x 30 + 5
      {1, {7, 14, 28, 56}},         // 2 x 1 + 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uRoundTripMs);
    if (c.uRoundTripMs != 0) MeasureRoundTrip(c.uRoundTripMs);
    const uint32_t start = m_uNow;
    ASSERT_EQ(h.Push(&s, 7, 1000, true), 1);
    Run(14990);
    std::vector<uint32_t> keys = TakeKeyTimes();
    ASSERT_GE(keys.size(), c.intervals.size() + 1);
    EXPECT_EQ(keys[0], start);
    for (size_t i = 0; i < c.intervals.size(); ++i) {
      EXPECT_GE(keys[i + 1] - keys[i], c.intervals[i]) << i;
      EXPECT_LE(keys[i + 1] - keys[i], c.intervals[i] + 1) << i;
    }
    EXPECT_TRUE(h.sink.Calls().empty()) << "no give-up within 15 s";
    Run(1010);
    ASSERT_EQ(h.sink.Calls().size(), 1u);
    EXPECT_EQ(h.sink.Calls()[0], StreamEvent(&s, 7, -2));
    EXPECT_TRUE(h.AllReturned());
    h.sink.Clear();
    TakeSent();
    // Back to no round trip for the next case: a fresh session.
    h.Remove(&s);
    h.Create(&s);
  }
}

TEST_F(SendDgramFlowFastRecoveryTest, MissingDataIsResentOnTheRoundTripAndEveryProgressRestartsTheTimeOut) {
  MeasureRoundTrip(30);  // time-outs 65, 130, 260 ...
  ASSERT_EQ(h.Push(&s, 7, 2000, true), 1);  // data 0 to 3, key(4)
  TakeSent();
  Run(30);
  Mask(7, 0x1);  // 1, 2, 3 missing: resent at once
  std::vector<TimedSend> sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  for (const TimedSend& x : sent) EXPECT_EQ(x.head.ucFlags, IM_FLAG_RESENT);
  Run(60);
  EXPECT_TRUE(TakeSent().empty());
  Run(20);
  EXPECT_EQ(TakeSent().size(), 3u) << "65 ms after the mask";
  Run(40);
  Slot(7, 1);  // progress: the next resend 65 ms from here, not 130 from the last
  Run(60);
  EXPECT_TRUE(TakeSent().empty());
  Run(20);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].head.uSeq, 2u);
  EXPECT_EQ(sent[1].head.uSeq, 3u);
  Slot(7, 2);
  Slot(7, 3);
  Slot(7, 2);  // a late answer to an earlier copy finds the stream gone
  EXPECT_EQ(h.sink.Calls().back(), StreamEvent(&s, 7, 2));
  EXPECT_TRUE(h.AllReturned());
}

TEST_F(SendDgramFlowFastRecoveryTest, AfterAResentKeyPacketTheNextSegmentWaitsAFewRoundTripsNotSixSeconds) {
  MeasureRoundTrip(30);
  const uint32_t settle = fastrecovery::SettleMs(30);  // 4 x 30 + 50
  ASSERT_EQ(settle, 170u);
  ASSERT_EQ(h.Push(&s, 7, 33 * 448 + 100, true), 1);  // segment 1: 32 data + key; segment 2: key alone
  Run(70);
  std::vector<uint32_t> keys = TakeKeyTimes();
  ASSERT_EQ(keys.size(), 2u) << "resent once, 65 ms on";
  const uint32_t lastCopy = keys[1];
  Mask(7, 0xFFFFFFFFu);  // the answer to one copy; the other's may still come
  Run(settle - 20);
  EXPECT_TRUE(TakeKeyTimes().empty()) << "the next segment waits for the second answer";
  Run(30);
  keys = TakeKeyTimes();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_GE(keys[0] - lastCopy, settle);
  EXPECT_LE(keys[0] - lastCopy, settle + 10);
  Mask(7, 0);
  EXPECT_EQ(h.sink.Calls().back(), StreamEvent(&s, 7, 2));

  // When the second answer does come, the next segment goes at once.
  ASSERT_EQ(h.Push(&s, 8, 33 * 448 + 100, true), 1);
  Run(90);
  ASSERT_EQ(TakeKeyTimes().size(), 2u);
  Mask(8, 0xFFFFFFFFu);
  Run(20);
  Mask(8, 0xFFFFFFFFu);
  EXPECT_EQ(TakeKeyTimes().size(), 1u);
  Mask(8, 0);
  EXPECT_EQ(h.sink.Calls().back(), StreamEvent(&s, 8, 2));
  EXPECT_TRUE(h.AllReturned());
}

// Before its streams measure a round trip, a session's time-outs follow its
// handshake (the receive path puts it in the queue's create record), and the
// first sample replaces that guess.
TEST_F(SendDgramFlowFastRecoveryTest, TheHandshakeIsTheFirstGuessAndTheFirstSampleReplacesIt) {
  h.Remove(&s);
  QueueRequestCreate rec = sendtest::CreateRecord(&s, h.socket, SendHarness::kPeerIP, SendHarness::kPeerPort, 0);
  rec.head.usSpare = 1 + 30;  // a 30 ms handshake
  h.Post(rec);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetRoundTrip(), 30u);
  ASSERT_EQ(h.Push(&s, 7, 1000, true), 1);
  Run(100);
  std::vector<uint32_t> keys = TakeKeyTimes();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1] - keys[0], 66u) << "2 x 30 + 5 ms, in the slot after";
  Mask(7, 0x3);
  h.sink.Clear();
  MeasureRoundTrip(4);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetRoundTrip(), 4u) << "replaced, not smoothed";
}

// An acknowledged single packet answered at its first transmission is a
// sample too (a session's first is often the echo of its opening packet).
TEST_F(SendDgramFlowFastRecoveryTest, AnAcknowledgedPacketAnsweredAtOnceIsARoundTripSample) {
  SendPacketBuffer* p = h.SendSingle(&s, true);
  ASSERT_NE(p, nullptr);
  const uint32_t seq = LoadHead(p->data).uSeq;
  Run(12);
  h.Ack(&s, 0, seq, 0);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetRoundTrip(), 12u);
  EXPECT_TRUE(h.AllReturned());
}
