// SPDX-License-Identifier: MIT
// The send thread with real threads: the posting rule on a full and on a
// closed queue, the worker loop, and host threads that take and send packets
// while the send thread returns them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "protocol/IMHead.h"
#include "runtime/QueueRequest.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::SendHarness;

namespace {

void FillRing(CRequestQueue* q) {
  const QueueRequest tick = sendtest::HeadRecord(0, CMD_TICK);
  while (q->Push(RequestBuf{sizeof tick, const_cast<QueueRequest*>(&tick)})) {
  }
}

// Waits (a bounded time) until pred holds.
template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace

TEST(UDPSendQueueThreadConcurrency, APosterWaitsOnAFullQueueAndGivesUpWhenItCloses) {
  SendHarness h;
  CRequestQueue* q = h.thread.GetRequestQueue();
  const QueueRequest tick = sendtest::HeadRecord(0, CMD_TICK);

  FillRing(q);
  std::atomic<int> result{-1};
  std::thread poster([&] { result = h.thread.PostRequest(&tick, sizeof tick) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), -1) << "still waiting for room";
  EXPECT_EQ(h.thread.ProcessBatch(), 8u);  // makes room
  poster.join();
  EXPECT_EQ(result.load(), 1);

  FillRing(q);
  const uint32_t stored = q->GetCount();
  result = -1;
  std::thread giver([&] { result = h.thread.PostRequest(&tick, sizeof tick) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  q->Close();
  giver.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q->GetCount(), stored) << "the record was dropped";
}

TEST(UDPSendQueueThreadConcurrency, TheWorkerHandlesRecordsPostedBeforeAndAfterItStarts) {
  SendHarness h;
  FakeUDPSession s(3);
  // The handler is ready before the worker runs: a host may build packets.
  SendPacketBuffer* early = h.thread.AllocPacketBuffer(&s, 1, 40, 0);
  ASSERT_NE(early, nullptr);
  const QueueRequestCreate create = sendtest::CreateRecord(&s, h.socket, 1, 2, 0);
  ASSERT_TRUE(h.thread.PostRequest(&create, sizeof create));
  const QueueRequestPacket send = sendtest::PacketRecord(3, CMD_SEND_PACKET, early);
  ASSERT_TRUE(h.thread.PostRequest(&send, sizeof send));
  ASSERT_TRUE(h.thread.StartThread());
  for (int i = 0; i < 20; ++i) {
    SendPacketBuffer* p = h.thread.AllocPacketBuffer(&s, 1, 40, 0);
    ASSERT_NE(p, nullptr);
    const QueueRequestPacket rec = sendtest::PacketRecord(3, CMD_SEND_PACKET, p);
    ASSERT_TRUE(h.thread.PostRequest(&rec, sizeof rec));
  }
  EXPECT_TRUE(WaitFor([&] { return h.net.SentCount() == 21; }));
  h.thread.StopThread();
  EXPECT_FALSE(h.thread.IsRunning());
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
}

// Host threads take buffers and push streams while the send thread sends
// and returns them; every datagram goes out once and every buffer comes back.
TEST(UDPSendQueueThreadConcurrency, HostThreadsAllocateAndSendWhileTheSendThreadFrees) {
  const int kThreads = 6, kPackets = 400, kStreams = 5;
  SendHarness h(256);
  std::vector<FakeUDPSession> sessions;
  for (int t = 0; t < kThreads; ++t) sessions.emplace_back(100 + t);
  for (FakeUDPSession& s : sessions) {
    const QueueRequestCreate create = sendtest::CreateRecord(&s, h.socket, 1, 2, 0);
    ASSERT_TRUE(h.thread.PostRequest(&create, sizeof create));
  }
  ASSERT_TRUE(h.thread.StartThread());

  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([&, t] {
      FakeUDPSession* s = &sessions[t];
      std::vector<uint8_t> bytes(5000, static_cast<uint8_t>(t));
      for (int i = 0; i < kPackets; ++i) {
        SendPacketBuffer* p = h.thread.AllocPacketBuffer(s, 2, 16 + (i % 449), 0);
        if (p == nullptr) {
          ++failures;
          continue;
        }
        const QueueRequestPacket rec = sendtest::PacketRecord(s->GetSessionID(), CMD_SEND_PACKET, p);
        if (!h.thread.PostRequest(&rec, sizeof rec)) ++failures;
        if (i % (kPackets / kStreams) == 0 &&
            h.thread.PushMultipleBuffer(s, 0, 1 + i, 3, bytes.data(), static_cast<uint32_t>(bytes.size()), 1) != 1)
          ++failures;
      }
    });
  for (std::thread& t : hosts) t.join();
  EXPECT_EQ(failures.load(), 0);

  // 12 packets per stream, all sent with the first segment.
  const size_t expected = static_cast<size_t>(kThreads) * (kPackets + kStreams * 12);
  EXPECT_TRUE(WaitFor([&] { return h.net.SentCount() == expected; }));
  for (FakeUDPSession& s : sessions) {
    const QueueRequest remove = sendtest::HeadRecord(s.GetSessionID(), CMD_REMOVE_QUEUE);
    ASSERT_TRUE(h.thread.PostRequest(&remove, sizeof remove));
  }
  // The removal returns the streams' packets; wait for the queue to drain.
  EXPECT_TRUE(WaitFor([&] { return h.thread.GetRequestQueue()->GetCount() == 0; }));
  h.thread.StopThread();
  EXPECT_EQ(h.net.SentCount(), expected);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 0u);
}

// With an idle time-out of an hour, records are still handled at once: each
// post to the waiting thread ends its wait (counted), and so does the stop.
TEST(UDPSendQueueThreadConcurrency, APostOrAStopWakesTheIdleThread) {
  SendHarness h;
  h.thread.SetIdleWaitMs(3600u * 1000u);
  FakeUDPSession s(3);
  const QueueRequestCreate create = sendtest::CreateRecord(&s, h.socket, 1, 2, 0);
  ASSERT_TRUE(h.thread.PostRequest(&create, sizeof create));
  ASSERT_TRUE(h.thread.StartThread());
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WaitFor([&] { return h.thread.IsIdleWaiting(); }));
    SendPacketBuffer* p = h.thread.AllocPacketBuffer(&s, 1, 40, 0);
    ASSERT_NE(p, nullptr);
    const QueueRequestPacket rec = sendtest::PacketRecord(3, CMD_SEND_PACKET, p);
    ASSERT_TRUE(h.thread.PostRequest(&rec, sizeof rec));
    ASSERT_TRUE(WaitFor([&] { return h.net.SentCount() == i; })) << "handled without the time-out";
    EXPECT_EQ(h.thread.GetWakeCount(), i);
  }
  ASSERT_TRUE(WaitFor([&] { return h.thread.IsIdleWaiting(); }));
  h.thread.RequestStop();
  h.thread.StopThread();
  EXPECT_FALSE(h.thread.IsRunning()) << "the stop ended the wait";
}

// Several posters at once, round after round, to a thread whose idle wait
// would last an hour: only the first post of a round finds the thread
// waiting and sets the event, so a wake-up lost between a poster taking the
// flag down and the thread going to wait would stall a round.
TEST(UDPSendQueueThreadConcurrency, ConcurrentPostsToTheIdleThreadAreAllHandledWithoutTheTimeOut) {
  const int kPosters = 4, kRounds = 200, kPerRound = 3;
  SendHarness h(256);
  h.thread.SetIdleWaitMs(3600u * 1000u);
  FakeUDPSession s(3);
  const QueueRequestCreate create = sendtest::CreateRecord(&s, h.socket, 1, 2, 0);
  ASSERT_TRUE(h.thread.PostRequest(&create, sizeof create));
  ASSERT_TRUE(h.thread.StartThread());

  std::atomic<int> round{-1};
  std::atomic<int> failures{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        for (int i = 0; i < kPerRound; ++i) {
          SendPacketBuffer* p = h.thread.AllocPacketBuffer(&s, 1, 40, 0);
          const QueueRequestPacket rec = sendtest::PacketRecord(3, CMD_SEND_PACKET, p);
          if (p == nullptr || !h.thread.PostRequest(&rec, sizeof rec)) ++failures;
        }
      }
    });
  bool stalled = false;
  for (int r = 0; r < kRounds && !stalled; ++r) {
    round.store(r);
    const size_t expected = static_cast<size_t>(r + 1) * kPosters * kPerRound;
    stalled = !WaitFor([&] { return h.net.SentCount() == expected; });
  }
  round.store(kRounds);
  for (std::thread& t : posters) t.join();
  EXPECT_FALSE(stalled) << "a round was not handled: a wake-up was lost";
  EXPECT_EQ(failures.load(), 0);
  h.thread.RequestStop();
  h.thread.StopThread();
  EXPECT_TRUE(h.AllReturned());
}
