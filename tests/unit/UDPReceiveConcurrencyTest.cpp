// SPDX-License-Identifier: MIT
// The receive path with host threads at work: receive buffers of single
// packets and of stream chains given back
// and sessions closed from other threads while the receive thread (the
// test's thread) delivers datagrams and runs release passes; host threads
// that take stream ids of one session at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;

// Hands every buffer to the host threads instead of giving it back itself.
class CHandOverSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override { Push(s, p); }
  void OnSessionStreamRead(IUDPSession* s, UDPPacketBuffer* p, uint32_t, uint32_t) override {
    while (p != nullptr) {
      UDPPacketBuffer* next = p->pNext;
      Push(s, p);
      p = next;
    }
  }
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override { Push(s, p); }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}

  // One buffer to give back, or false when none is waiting.
  bool Pop(IUDPSession** ps, UDPPacketBuffer** pp) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_Waiting.empty()) return false;
    *ps = m_Waiting.front().first;
    *pp = m_Waiting.front().second;
    m_Waiting.pop_front();
    return true;
  }
  std::atomic<uint32_t> m_uDelivered{0};

 private:
  void Push(IUDPSession* s, UDPPacketBuffer* p) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_Waiting.emplace_back(s, p);
    m_uDelivered.fetch_add(1);
  }
  std::mutex m_mu;
  std::deque<std::pair<IUDPSession*, UDPPacketBuffer*>> m_Waiting;
};

TEST(UDPReceiveConcurrency, BuffersComeBackAndSessionsCloseFromHostThreads) {
  const uint32_t kServed = 40, kClosed = 10, kPackets = 150;  // 150 + 2 x 15 data datagrams: within 200
  CReceiveHarness h(200);
  std::vector<CTestPeer> peers;
  for (uint32_t i = 0; i < kServed + kClosed; ++i) peers.emplace_back(h, 0x0100007F, 1000 + i);
  for (CTestPeer& p : peers) ASSERT_TRUE(p.Connect());
  CHandOverSink sink;
  h.m_State.m_pSink = &sink;
  std::vector<IUDPSession*> toClose;
  for (uint32_t i = kServed; i < kServed + kClosed; ++i) toClose.push_back(peers[i].Session());

  std::atomic<bool> done{false};
  std::atomic<uint32_t> freed{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t)
    hosts.emplace_back([&] {
      IUDPSession* s;
      UDPPacketBuffer* p;
      for (;;) {
        if (sink.Pop(&s, &p)) {
          s->FreeUDPPacket(p);
          freed.fetch_add(1);
        } else if (done.load()) {
          return;
        } else {
          std::this_thread::yield();
        }
        (void)h.BuffersInUse();  // the count may be read at any time
      }
    });
  hosts.emplace_back([&] {
    for (IUDPSession* s : toClose) {
      s->Close();
      std::this_thread::yield();
    }
  });

  uint32_t streams = 0;
  for (uint32_t k = 0; k < kPackets; ++k) {
    for (uint32_t i = 0; i < kServed; ++i) peers[i].Single(0, "payload");
    if (k % 10 == 0) {
      h.Advance(3000);  // release passes while the closer runs
      // A stream of two buffers from every served peer.
      for (uint32_t i = 0; i < kServed; ++i) {
        peers[i].Raw(0x0202, 0, IM_TYPE_STREAM, 0, k + 1, std::string(448, 's'));
        peers[i].Raw(0x0202, IM_FLAGS_LAST_KEY_PACKET, IM_TYPE_STREAM, 1, k + 1, "end");
      }
      streams += kServed;
    }
  }
  hosts.back().join();
  hosts.pop_back();
  h.Advance(3000);
  done.store(true);
  for (std::thread& t : hosts) t.join();

  const uint32_t delivered = kServed * kPackets + 2 * streams;
  EXPECT_EQ(sink.m_uDelivered.load(), delivered);
  EXPECT_EQ(freed.load(), delivered);
  EXPECT_EQ(h.BuffersInUse(), 0u);
  EXPECT_EQ(h.LiveSessions(), static_cast<int32_t>(kServed));
  for (uint32_t i = kServed; i < kServed + kClosed; ++i) EXPECT_EQ(peers[i].Session(), nullptr);
}

// Host threads that push streams on one session at once each take their
// stream ids from NextStreamID: no id is handed out twice.
TEST(UDPReceiveConcurrency, NextStreamIDHandsEveryIdOutOnce) {
  CReceiveHarness h;
  CTestPeer peer(h, 0x0100007F, 4000);
  ASSERT_TRUE(peer.Connect());
  IUDPSession* session = peer.Session();
  const uint32_t kThreads = 4, kEach = 20000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) ids[t].push_back(session->NextStreamID());
    });
  for (std::thread& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const std::vector<uint32_t>& own : ids) all.insert(all.end(), own.begin(), own.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id handed out twice";
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), kThreads * kEach);
}

}  // namespace
