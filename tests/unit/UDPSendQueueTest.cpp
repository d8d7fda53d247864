// SPDX-License-Identifier: MIT
// A session's send queue on a hand-driven send thread: the keep-alive and
// its time-out reports, stream starts and refusals, and removal with
// everything still pending.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/IMHead.h"
#include "support/NothrowHeapFailure.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::GeneralLogCapture;
using sendtest::HostCall;
using sendtest::SendHarness;

namespace {

// Ticks one by one and notes the tick numbers at which a keep-alive went out
// and at which the host heard of a time-out.
struct KeepAliveLog {
  std::vector<int> keepAlives, timeOuts;
};
KeepAliveLog TickAndWatch(SendHarness& h, int from, int to) {
  KeepAliveLog seen;
  for (int t = from; t <= to; ++t) {
    const size_t sent = h.Sent().size(), calls = h.sink.Count();
    h.Tick();
    if (h.Sent().size() > sent) seen.keepAlives.push_back(t);
    if (h.sink.Count() > calls) seen.timeOuts.push_back(t);
  }
  return seen;
}

}  // namespace

TEST(UDPSendQueue, KeepAlivesEvery28TicksThenATimeOutAtEveryFiring) {
  SendHarness h;
  FakeUDPSession s(0x01020304);
  h.Create(&s);
  KeepAliveLog seen = TickAndWatch(h, 1, 150);
  // First firing at the 29th tick after arming, then every 28th.
  EXPECT_EQ(seen.keepAlives, (std::vector<int>{29, 57}));
  EXPECT_EQ(seen.timeOuts, (std::vector<int>{85, 113, 141}));
  for (const HostCall& c : h.sink.Calls()) EXPECT_EQ(c, sendtest::TimeOut(&s));

  ASSERT_EQ(h.Sent().size(), 2u);
  const SentDatagram d = h.Sent()[0];
  EXPECT_EQ(d.uIP, SendHarness::kPeerIP);
  EXPECT_EQ(d.uPort, SendHarness::kPeerPort);
  const std::vector<uint8_t> expected = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 'S', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(d.bytes, expected);

  // A keep-alive from the peer after a report: two more keep-alives before
  // the next report.
  h.KeepAlive(&s);
  seen = TickAndWatch(h, 151, 240);
  EXPECT_EQ(seen.keepAlives, (std::vector<int>{169, 197}));
  EXPECT_EQ(seen.timeOuts, (std::vector<int>{225}));
}

TEST(UDPSendQueue, APeerKeepAliveResetsTheCountdown) {
  SendHarness h;
  FakeUDPSession s(9);
  h.Create(&s);
  h.Tick(57);  // two keep-alives sent
  h.KeepAlive(&s);
  EXPECT_EQ(h.handler().FindSendQueue(9, 0)->GetKeepAlive(), 3);
  h.Tick(56);
  EXPECT_EQ(h.Sent().size(), 4u);
  EXPECT_TRUE(h.sink.Calls().empty());
}

TEST(UDPSendQueue, AHostFailureInTheTimeOutReportIsLoggedAndTheTimerGoesOn) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(9);
  h.sink.onCall = [](const HostCall&) { throw std::runtime_error("host"); };
  h.Create(&s);
  h.Tick(113);
  EXPECT_EQ(h.sink.Count(), 2u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>(2, "exception CUDPSendQueue::OnTimer")));
}

TEST(UDPSendQueue, ABusyStreamIdIsRefusedWithMinusOneAndItsBuffersGoBack) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  ASSERT_EQ(h.Push(&s, 8, 2000, true), 1);  // 5 packets, all sent at once
  EXPECT_EQ(h.Sent().size(), 5u);
  const uint32_t inUse = h.handler().GetPacketBufferCount();
  EXPECT_EQ(inUse, 5u);
  ASSERT_EQ(h.Push(&s, 8, 3000, true), 1);  // posted, refused on the send thread
  EXPECT_EQ(h.handler().GetPacketBufferCount(), inUse);
  EXPECT_EQ(h.sink.Calls(), (std::vector<HostCall>{sendtest::StreamEvent(&s, 8, -1)}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CUDPSendQueue::SendStream pDgramFlow->GetSegmentEnd Is Not End"}));
  EXPECT_EQ(h.Sent().size(), 5u);
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 1u);
  // Another stream id is independent.
  ASSERT_EQ(h.Push(&s, 9, 1000, true), 1);
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 2u);
}

TEST(UDPSendQueue, AHostFailureInTheRefusalReportStillReleasesTheChain) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  ASSERT_EQ(h.Push(&s, 8, 2000, true), 1);
  h.sink.onCall = [](const HostCall&) { throw 7; };
  ASSERT_EQ(h.Push(&s, 8, 3000, true), 1);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 5u);
  EXPECT_EQ(log.Count("Error! CUDPSendQueue::OnSessionStreamEvent Exception"), 1u);
}

TEST(UDPSendQueue, WithoutAStreamObjectThePushIsRefused) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  std::vector<CSendDgramFlow*> taken;
  {
    testutil::NothrowHeapFailure noHeap;
    for (CSendDgramFlow* f; (f = h.handler().KeyPacketPool().FetchObj()) != nullptr;) taken.push_back(f);
  }
  EXPECT_EQ(taken.size(), 64u);
  {
    testutil::NothrowHeapFailure noHeap;
    ASSERT_EQ(h.Push(&s, 8, 2000, true), 1);
  }
  EXPECT_EQ(h.sink.Calls(), (std::vector<HostCall>{sendtest::StreamEvent(&s, 8, -1)}));
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "CSendQueueHandler::SendKeyUDPPacket m_KeyPacketPool.FetchObj Fail memcount:64"}));
  for (CSendDgramFlow* f : taken) h.handler().KeyPacketPool().ReleaseObj(f);
}

TEST(UDPSendQueue, RemovalWithPendingPacketsAndStreamsReleasesAllWithoutHostCalls) {
  SendHarness h;
  FakeUDPSession s(5), other(6);
  h.Create(&s);
  h.Create(&other);
  for (int i = 0; i < 3; ++i) h.SendSingle(&s, true);
  ASSERT_EQ(h.Push(&s, 1, 30000, true), 1);   // busy, with segments not yet sent
  ASSERT_EQ(h.Push(&s, 2, 1000, false), 1);   // busy
  h.SendSingle(&other, true);
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 2u);
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 4u);

  h.Remove(&s);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 1u) << "the other session's packet";
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 1u);
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 0u);
  EXPECT_EQ(h.handler().GetStreamEntriesInUse(), 0u);
  EXPECT_EQ(h.handler().GetPendingEntriesInUse(), 1u);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 1u);

  // The cancelled timers never fire: nothing more for the removed session.
  h.ClearSent();
  h.Tick(200);
  for (const SentDatagram& d : h.Sent()) EXPECT_EQ(LoadHead(d.bytes.data()).uSessionID, 6u);
  for (const HostCall& c : h.sink.Calls()) EXPECT_EQ(c.pSession, &other);
  h.Remove(&other);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(h.handler().GetQueueMapsInUse(), 0u);
  h.Tick(4096);
  EXPECT_EQ(h.handler().GetTimerWheel().GetTimerCount(), 0u) << "every node collected within a revolution";
}

// An idle queue holds no maps: they come with the first acknowledged packet
// or stream and go back once nothing is pending, waiting or streaming - at
// the acknowledgement, or at the next keep-alive firing after a stream ends.
TEST(UDPSendQueue, MapsAreHeldOnlyWhileSomethingIsInFlight) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  CUDPSendQueue* queue = h.handler().FindSendQueue(5, 0);
  ASSERT_NE(queue, nullptr);
  EXPECT_FALSE(queue->HasMaps());
  h.SendSingle(&s, false);
  EXPECT_FALSE(queue->HasMaps()) << "an unacknowledged packet is not kept";

  h.SendSingle(&s, true);
  h.SendSingle(&s, true);
  EXPECT_TRUE(queue->HasMaps());
  EXPECT_EQ(h.handler().GetQueueMapsInUse(), 1u);
  h.Ack(&s, 0, 100, 0);
  EXPECT_TRUE(queue->HasMaps()) << "101 still pending";
  h.Ack(&s, 0, 101, 0);
  EXPECT_FALSE(queue->HasMaps());
  EXPECT_EQ(queue->GetNextSeq(), 102u) << "the numbering goes on without the maps";

  ASSERT_EQ(h.Push(&s, 7, 1000, true), 1);
  EXPECT_TRUE(queue->HasMaps());
  h.Ack(&s, IM_FLAG_MASK_ACK, 7, 0x3);
  EXPECT_EQ(h.sink.Calls().back(), sendtest::StreamEvent(&s, 7, 2));
  h.Tick(29);  // the first keep-alive firing
  EXPECT_FALSE(queue->HasMaps());
  EXPECT_EQ(h.handler().GetQueueMapsInUse(), 0u);
  h.Remove(&s);
  EXPECT_TRUE(h.AllReturned());
}
