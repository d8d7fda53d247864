// SPDX-License-Identifier: MIT
// The send handler driven record by record: dispatch, creation and removal
// of send queues, single packets, records for sessions without a queue, and
// the pools that cannot grow.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/IMHead.h"
#include "runtime/QueueRequest.h"
#include "support/NothrowHeapFailure.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::GeneralLogCapture;
using sendtest::HostCall;
using sendtest::PacketTimeOut;
using sendtest::SendHarness;
using sendtest::TimeOut;
using sendtest::HeadRecord;

TEST(SendQueueHandler, InitSizesThePoolsFromTheThreadShare) {
  SendHarness h(1000);  // one thread: share 1000
  CSendQueueHandler& hd = h.handler();
  EXPECT_EQ(hd.SendQueuePool().GetInitCount(), 1000u);
  EXPECT_EQ(hd.SendQueuePool().GetGrowCount(), 500u);
  EXPECT_EQ(hd.PacketEventPool().GetInitCount(), 1000u);
  EXPECT_EQ(hd.KeyPacketPool().GetCapacity(), 1000u);
  EXPECT_EQ(hd.KeyPacketPool().GetObjectCount(), 1064u);
  EXPECT_EQ(hd.GetTimerWheel().GetGranularity(), 1000u);

  SendHarness small(3);  // below the minimum counts
  EXPECT_EQ(small.handler().SendQueuePool().GetInitCount(), 64u);
  EXPECT_EQ(small.handler().KeyPacketPool().GetCapacity(), 10u);
}

TEST(SendQueueHandler, APlainPacketIsSentOnceAndReleasedAtOnce) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  SendPacketBuffer* p = h.SendSingle(&s, false, 30);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(h.Sent().size(), 1u);
  const SentDatagram d = h.Sent()[0];
  EXPECT_EQ(d.bytes.size(), 30u);
  EXPECT_EQ(d.uIP, SendHarness::kPeerIP);
  EXPECT_EQ(d.uPort, SendHarness::kPeerPort);
  const IMHead head = LoadHead(d.bytes.data());
  EXPECT_EQ(head.ucFlags, 0);
  EXPECT_EQ(head.uSeq, 0u) << "plain packets are not numbered";
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetNextSeq(), 100u);
}

// Session ids are unique per port only. Two sessions of different ports
// with one id, bound to one send thread, keep a queue each: every record
// reaches its own session's queue by the id and the port index - sends go
// to its own peer in its own numbering, an acknowledgement settles its own
// packet, a stream goes to its peer, and removing one leaves the other.
TEST(SendQueueHandler, SessionsOfTwoPortsWithOneIdKeepTheirOwnQueues) {
  using sendtest::AckRecord;
  using sendtest::CreateRecord;
  using sendtest::PacketRecord;
  GeneralLogCapture log;
  SendHarness h;
  const uint8_t kPortA = 0, kPortB = 16;  // ports 0 and 16 make ids with the same top bits
  FakeUDPSession a(5), b(5);
  h.Post(CreateRecord(&a, h.socket, SendHarness::kPeerIP, 4000, 100, kPortA));
  h.Post(CreateRecord(&b, h.socket, SendHarness::kPeerIP, 4001, 900, kPortB));
  CUDPSendQueue* qa = h.handler().FindSendQueue(5, kPortA);
  CUDPSendQueue* qb = h.handler().FindSendQueue(5, kPortB);
  ASSERT_NE(qa, nullptr);
  ASSERT_NE(qb, nullptr);
  EXPECT_NE(qa, qb);
  EXPECT_EQ(h.handler().GetSendQueueCount(), 2u);

  const auto send = [&](FakeUDPSession* s, uint8_t uPortIndex, bool bAck) {
    SendPacketBuffer* p = h.thread.AllocPacketBuffer(s, 7, 20, bAck ? 1 : 0);
    ASSERT_NE(p, nullptr);
    h.Post(PacketRecord(s->GetSessionID(), CMD_SEND_PACKET, p, uPortIndex));
  };
  send(&b, kPortB, true);
  send(&a, kPortA, true);
  send(&b, kPortB, true);
  std::vector<SentDatagram> sent = h.Sent();
  ASSERT_EQ(sent.size(), 3u);
  const uint32_t peers[] = {4001, 4000, 4001}, numbers[] = {900, 100, 901};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].uPort, peers[i]) << i;
    EXPECT_EQ(LoadHead(sent[i].bytes.data()).uSeq, numbers[i]) << i;
  }
  // B's peer acknowledges its first packet: A's stays pending.
  h.Post(AckRecord(5, 0, 900, 0, kPortB));
  EXPECT_EQ(qb->GetPendingCount(), 1u);
  EXPECT_EQ(qa->GetPendingCount(), 1u);
  h.Post(AckRecord(5, 0, 100, 0, kPortA));
  EXPECT_EQ(qa->GetPendingCount(), 0u);
  EXPECT_EQ(qb->GetPendingCount(), 1u);

  h.ClearSent();
  ASSERT_EQ(h.thread.PushMultipleBuffer(&b, kPortB, 3, 0x55, SendHarness::Bytes(2000, 1).data(), 2000, 1), 1);
  h.Flush();
  sent = h.Sent();
  ASSERT_FALSE(sent.empty());
  for (const SentDatagram& d : sent) EXPECT_EQ(d.uPort, 4001u);
  EXPECT_EQ(qb->GetStreamCount(), 1u);
  EXPECT_EQ(qa->GetStreamCount(), 0u);

  // B's peer is gone: the host hears of B alone, B's queue goes, A's stays.
  QueueRequestSession gone = {HeadRecord(5, CMD_PEER_GONE, kPortB), &b};
  h.Post(gone);
  EXPECT_EQ(b.m_nCloses, 1);
  EXPECT_EQ(a.m_nCloses, 0);
  EXPECT_EQ(h.handler().FindSendQueue(5, kPortB), nullptr);
  EXPECT_EQ(h.handler().FindSendQueue(5, kPortA), qa);
  for (const HostCall& call : h.sink.Calls()) EXPECT_NE(call.pSession, &a);
  h.ClearSent();
  send(&a, kPortA, false);
  ASSERT_EQ(h.Sent().size(), 1u);
  EXPECT_EQ(h.Sent()[0].uPort, 4000u);
  h.Post(HeadRecord(5, CMD_REMOVE_QUEUE, kPortA));
  EXPECT_EQ(h.handler().GetSendQueueCount(), 0u);
  EXPECT_TRUE(h.AllReturned());
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Queue Exists"), std::string::npos) << line;
}

TEST(SendQueueHandler, RecordsForASessionWithoutAQueueAreDroppedWithTheirPackets) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5), other(6), third(7);
  h.Create(&other);
  EXPECT_NE(h.SendSingle(&s, true), nullptr);
  EXPECT_NE(h.SendSingle(&s, false), nullptr);
  EXPECT_EQ(h.Push(&s, 1, 20000, true), 1);
  h.Ack(&s, 0, 0, 0);
  h.Ack(&s, 0x01, 1, 0);
  h.KeepAlive(&s);
  h.Remove(&s);
  EXPECT_NE(h.SendSingle(&third, false), nullptr);
  EXPECT_NE(h.SendSingle(&s, false), nullptr);
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_TRUE(h.sink.Calls().empty());
  EXPECT_TRUE(h.AllReturned());
  // The host's sends are accepted, so the send thread says what became of
  // them: one line per run of sends for one session. Acknowledgements and
  // keep-alives from the peer before the queue exists are normal (notices,
  // dropped).
  const std::string why = " dropped (CreateSendQueue not called or failed, or the session is closed)";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "CSendQueueHandler::ReadQueue No Send Queue 5: packet" + why,
                             "CSendQueueHandler::ReadQueue No Send Queue 7: packet" + why,
                             "CSendQueueHandler::ReadQueue No Send Queue 5: packet" + why}));
}

TEST(SendQueueHandler, AnUnknownCommandIsLoggedAndChangesNothing) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  // The command is usCmd's low byte; the high byte is the port index.
  for (const QueueRequest& rec : {QueueRequest{5, 8, 0}, QueueRequest{5, 0xFFFF, 0}}) h.Post(rec);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CSendQueueHandler::ReadQueue INVALID CMD 8",
                                                   "CSendQueueHandler::ReadQueue INVALID CMD 65535"}));
  EXPECT_EQ(h.handler().GetSendQueueCount(), 1u);
  EXPECT_TRUE(h.Sent().empty());
}

TEST(SendQueueHandler, RemoveReleasesTheQueueAndARepeatedRemoveChangesNothing) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 1u);
  h.Remove(&s);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0), nullptr);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 0u);
  h.Remove(&s);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 0u);
  EXPECT_TRUE(log.Lines().empty());
  // The object comes back for the next session, with its maps.
  FakeUDPSession t(6);
  h.Create(&t, 9);
  ASSERT_NE(h.handler().FindSendQueue(6, 0), nullptr);
  EXPECT_EQ(h.handler().FindSendQueue(6, 0)->GetNextSeq(), 9u);
  EXPECT_NE(h.SendSingle(&t, true), nullptr);
  EXPECT_EQ(h.handler().FindSendQueue(6, 0)->GetPendingCount(), 1u);
}

// The receive side found a session's peer gone (a new peer waits for its
// address): the host hears of it as of a silent peer while the session is
// whole, then the queue goes with what it held, and the session is closed -
// also when the host fails in the callback, and also without a queue.
TEST(SendQueueHandler, APeerGoneIsToldToTheHostThenTheSessionCloses) {
  for (const bool bThrows : {false, true}) {
    SCOPED_TRACE(bThrows);
    GeneralLogCapture log;
    SendHarness h;
    FakeUDPSession s(5), bare(6);
    h.Create(&s);
    ASSERT_NE(h.SendSingle(&s, true), nullptr);
    size_t queuesWhenTold = 0;
    int closesWhenTold = -1;
    h.sink.onCall = [&](const HostCall&) {
      queuesWhenTold = h.handler().GetSendQueueCount();
      closesWhenTold = s.m_nCloses;
      if (bThrows) throw std::runtime_error("host");
    };
    QueueRequestSession gone = {HeadRecord(5, CMD_PEER_GONE), &s};
    h.Post(gone);
    h.sink.onCall = nullptr;
    EXPECT_EQ(h.sink.Calls(), (std::vector<HostCall>{TimeOut(&s)}));
    EXPECT_EQ(queuesWhenTold, 1u);
    EXPECT_EQ(closesWhenTold, 0);
    EXPECT_EQ(h.handler().FindSendQueue(5, 0), nullptr);
    EXPECT_EQ(s.m_nCloses, 1);
    EXPECT_TRUE(h.AllReturned());
    gone = {HeadRecord(6, CMD_PEER_GONE), &bare};
    h.Post(gone);
    EXPECT_EQ(bare.m_nCloses, 1);
    EXPECT_EQ(log.Lines(), bThrows ? std::vector<std::string>{"Error! CSendQueueHandler::ProcessPeerGone "
                                                              "OnSessionTimeOut Exception"}
                                   : std::vector<std::string>{});
  }
}

// A second create for a session that has a queue is refused: the live queue
// keeps its numbering, its pending packets and its streams, and no second
// queue is taken from the pool.
TEST(SendQueueHandler, ASecondCreateForALiveQueueIsRefused) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  SendPacketBuffer* first = h.SendSingle(&s, true);
  ASSERT_EQ(h.Push(&s, 3, 1000, true), 1);
  CUDPSendQueue* queue = h.handler().FindSendQueue(5, 0);

  h.Create(&s, 500);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ProcessCreateQueue Queue Exists 5"}));
  EXPECT_EQ(h.handler().FindSendQueue(5, 0), queue);
  EXPECT_EQ(h.handler().GetSendQueueCount(), 1u);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 1u);
  EXPECT_EQ(queue->GetPendingCount(), 1u);
  EXPECT_EQ(queue->GetStreamCount(), 1u);
  SendPacketBuffer* second = h.SendSingle(&s, true);
  EXPECT_EQ(LoadHead(first->data).uSeq, 100u);
  EXPECT_EQ(LoadHead(second->data).uSeq, 101u);

  // One remove takes everything away; nothing is left behind in the map.
  h.Remove(&s);
  EXPECT_EQ(h.handler().GetSendQueueCount(), 0u);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 0u);
  EXPECT_TRUE(h.AllReturned());
}

TEST(SendQueueHandler, NoQueueObjectLeavesTheSessionWithoutAQueue) {
  GeneralLogCapture log;
  SendHarness h;
  std::vector<CUDPSendQueue*> taken;
  std::vector<FakeUDPSession> sessions;
  {
    testutil::NothrowHeapFailure noHeap;
    for (CUDPSendQueue* q; (q = h.handler().SendQueuePool().FetchObj()) != nullptr;) taken.push_back(q);
    FakeUDPSession s(42);
    h.Create(&s);
    EXPECT_EQ(h.handler().FindSendQueue(42, 0), nullptr);
    EXPECT_NE(h.SendSingle(&s, false), nullptr);
  }
  EXPECT_EQ(taken.size(), 64u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "ProcessCreateQueue FetchObj Fail 42",
                             "CSendQueueHandler::ReadQueue No Send Queue 42: packet dropped (CreateSendQueue not "
                             "called or failed, or the session is closed)"}));
  EXPECT_TRUE(h.AllReturned());
  for (CUDPSendQueue* q : taken) h.handler().SendQueuePool().ReleaseObj(q);
}

TEST(SendQueueHandler, AnAcknowledgedPacketWaitsInThePendingMap) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  std::vector<SendPacketBuffer*> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(h.SendSingle(&s, true));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LoadHead(sent[i]->data).uSeq, 100u + i);
    EXPECT_EQ(LoadHead(h.Sent()[i].bytes.data()).uSeq, 100u + i);
    EXPECT_EQ(LoadHead(h.Sent()[i].bytes.data()).ucFlags, 0x01);
    EXPECT_NE(sent[i]->pEvent, nullptr);
  }
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 3u);
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 3u);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetPendingCount(), 3u);

  h.Ack(&s, 0, 101, 0);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 2u);
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 2u);
  h.Ack(&s, 0, 101, 0);  // again: nothing left to release
  h.Ack(&s, 0, 99, 0);   // never sent
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 2u);
  h.Ack(&s, 0, 100, 0);
  h.Ack(&s, 0, 102, 0);
  EXPECT_TRUE(h.AllReturned());
  // No resend for the acknowledged packets: only their cancelled timers are
  // collected by the wheel.
  h.ClearSent();
  h.Tick(30);
  EXPECT_EQ(h.Sent().size(), 1u) << "the keep-alive only";
  EXPECT_TRUE(h.sink.Calls().empty());
}

namespace {

// The numbers of the acknowledged packets sent, in order.
std::vector<uint32_t> SentNumbers(const SendHarness& h) {
  std::vector<uint32_t> numbers;
  for (const IMHead& x : h.SentHeads())
    if (x.usCmd != IM_CMD_KEEPALIVE && x.ucFlags == IM_FLAG_ACK_WANTED) numbers.push_back(x.uSeq);
  return numbers;
}

}  // namespace

// At most 17 numbers pending, contiguous from the oldest one: the 18th
// acknowledged packet waits, unsent and unnumbered, until the oldest
// pending one is acknowledged; an acknowledgement of a younger one frees
// no number. Unacknowledged packets pass the waiting ones.
TEST(SendQueueHandler, TheEighteenthAcknowledgedPacketWaitsForTheOldestToClear) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 0xFFFFFFF8u);  // the numbering wraps on the way
  for (int i = 0; i < 19; ++i) h.SendSingle(&s, true);
  CUDPSendQueue* queue = h.handler().FindSendQueue(5, 0);
  ASSERT_EQ(h.Sent().size(), 17u);
  EXPECT_EQ(queue->GetPendingCount(), 17u);
  EXPECT_EQ(queue->GetWaitingCount(), 2u);
  EXPECT_EQ(queue->GetNextSeq(), 0xFFFFFFF8u + 17u) << "waiting packets have no number yet";
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 19u);
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 17u);

  h.SendSingle(&s, false);
  ASSERT_EQ(h.Sent().size(), 18u);
  EXPECT_EQ(h.SentHeads().back().ucFlags, 0) << "an unacknowledged packet goes out at once";

  h.Ack(&s, 0, 0xFFFFFFF8u + 5, 0);  // a younger one: the oldest still bounds the numbers
  EXPECT_EQ(h.Sent().size(), 18u);
  h.Ack(&s, 0, 0xFFFFFFF8u, 0);  // the oldest: one number is free
  ASSERT_EQ(h.Sent().size(), 19u);
  EXPECT_EQ(h.SentHeads().back().uSeq, 0xFFFFFFF8u + 17u);
  EXPECT_EQ(h.SentHeads().back().ucFlags, 0x01);
  h.Ack(&s, 0, 0xFFFFFFF8u + 1, 0);
  ASSERT_EQ(h.Sent().size(), 20u);
  EXPECT_EQ(h.SentHeads().back().uSeq, 0xFFFFFFF8u + 18u);
  EXPECT_EQ(queue->GetWaitingCount(), 0u);

  const std::vector<uint32_t> numbers = SentNumbers(h);
  for (uint32_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 0xFFFFFFF8u + i) << "contiguous";
  EXPECT_TRUE(h.sink.Calls().empty());
}

// Pending packets that are given up free their numbers too: the waiting
// packet goes out in the same tick and is retransmitted and given up on its
// own schedule (its event may be the block just given back).
TEST(SendQueueHandler, AGivenUpPacketLetsTheNextOneGo) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  for (int i = 0; i < 18; ++i) h.SendSingle(&s, true);
  h.Tick(20);
  EXPECT_EQ(h.sink.Count(), 0u);
  h.ClearSent();
  h.Tick();  // the fifth firing of the first 17: their last resend, the give-up
  const std::vector<uint32_t> numbers = SentNumbers(h);
  ASSERT_EQ(numbers.size(), 18u);
  EXPECT_EQ(numbers.back(), 117u) << "the waiting packet, numbered after them";
  EXPECT_EQ(h.sink.Count(), 17u);
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 1u);
  h.ClearSent();
  h.Tick(21);
  EXPECT_EQ(SentNumbers(h), (std::vector<uint32_t>(5, 117u)));
  EXPECT_EQ(h.sink.Count(), 18u);
  EXPECT_TRUE(h.AllReturned());
}

// The backlog holds 256 packets per session: the next acknowledged packet
// is refused at once, the host is told as for a give-up, and the packet is
// back in the pool. Removing the queue releases the backlog silently.
TEST(SendQueueHandler, AFullBacklogRefusesAndRemovalReleasesIt) {
  SendHarness h(1000);
  FakeUDPSession s(5);
  h.Create(&s, 0);
  for (uint32_t i = 0; i < 17 + CUDPSendQueue::kMaxWaiting; ++i) h.SendSingle(&s, true);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetWaitingCount(), 256u);
  EXPECT_TRUE(h.sink.Calls().empty());
  const uint32_t buffers = h.handler().GetPacketBufferCount();
  h.SendSingle(&s, true);
  h.SendSingle(&s, true);
  EXPECT_EQ(h.sink.Calls(), (std::vector<HostCall>{PacketTimeOut(&s), PacketTimeOut(&s)}));
  EXPECT_EQ(h.handler().GetPacketBufferCount(), buffers);
  EXPECT_EQ(h.Sent().size(), 17u);

  // A host that fails in the report still gets the packet released.
  h.sink.onCall = [](const HostCall&) { throw std::runtime_error("host"); };
  {
    GeneralLogCapture log;
    h.SendSingle(&s, true);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error! CUDPSendQueue::OnSessionPacketTimeOut Exception"});
  }
  h.sink.onCall = nullptr;
  EXPECT_EQ(h.handler().GetPacketBufferCount(), buffers);

  h.Remove(&s);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(h.sink.Count(), 3u);
}

TEST(SendQueueHandler, WithoutAnEventAnAcknowledgedPacketIsSentOnceSilently) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  std::vector<CUDPPacketEvent*> taken;
  {
    testutil::NothrowHeapFailure noHeap;
    for (CUDPPacketEvent* e; (e = h.handler().PacketEventPool().FetchObj()) != nullptr;) taken.push_back(e);
    h.SendSingle(&s, true);
  }
  ASSERT_EQ(h.Sent().size(), 1u);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetPendingCount(), 0u);
  EXPECT_EQ(h.handler().FindSendQueue(5, 0)->GetNextSeq(), 100u) << "never numbered";
  EXPECT_TRUE(log.Lines().empty());
  for (CUDPPacketEvent* e : taken) h.handler().PacketEventPool().ReleaseObj(e);
}

TEST(SendQueueHandler, WithoutAPendingEntryThePacketIsSentOnceAndLogged) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 100);
  std::vector<CUDPSendQueue::PendingMap::Entry*> taken;
  {
    testutil::NothrowHeapFailure noHeap;
    for (CUDPSendQueue::PendingMap::Entry* e; (e = h.handler().GetPendingEntryPool().FetchObj()) != nullptr;)
      taken.push_back(e);
    h.SendSingle(&s, true);
  }
  EXPECT_EQ(h.Sent().size(), 1u);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
  EXPECT_EQ(h.handler().GetPacketEventsInUse(), 0u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CUDPSendQueue::AddQueue map size:0, mempool size:64"}));
  for (CUDPSendQueue::PendingMap::Entry* e : taken) h.handler().GetPendingEntryPool().ReleaseObj(e);
}
