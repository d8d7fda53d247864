// SPDX-License-Identifier: MIT
// Single packets from 8 host threads through one send thread, end to end:
// AllocPacketBuffer + a CMD_SEND_PACKET post on each host thread (what
// IUDPSession::SendPacket does), the send thread's handling, and SendTo of
// an in-memory endpoint. For acknowledged packets an in-memory peer answers
// every packet with a single acknowledgement, posted as CMD_ACK the way the
// receive path posts it, and each host keeps at most 16 packets unanswered
// (the pending map holds 17), so every packet goes through the whole
// pending / acknowledge / release cycle.
//
// Reported: packets per second (delivered to SendTo, or acknowledged), and
// the heap calls per packet in the steady state, counted through a replaced
// global operator new over the measured rounds (the pools allocate through
// operator new too, so a pool growing would show).
//
// The send thread's wheel gets a CMD_TICK every 20 ms instead of every
// second, so that the nodes of cancelled retransmission timers are collected
// within 100 ms (the wheel returns a dead node when it next visits its slot,
// 5 ticks after arming) and the node pool reaches its working size during
// the warm-up. A packet still unanswered after 5 ticks is resent; the peer
// answers a resend too but counts each sequence number once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "IUDPModule.h"
#include "NetInterfaces.h"
#include "protocol/IMHead.h"
#include "runtime/PoolStats.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "tests/support/FakeUDPSession.h"
#include "tests/support/NullNetSocket.h"
#include "bench/HeapCounter.h"
#include "tests/support/NullModuleSink.h"


namespace {

constexpr int kHosts = 8;
constexpr int kPacketsPerHost = 20000;
constexpr uint32_t kWindow = 16;

// The peer end of the in-memory link: SendTo runs on the send thread only;
// acknowledged packets are handed to the peer thread through a one-producer
// one-consumer ring.
class BenchSocket : public sendtest::NullNetSocket {
 public:
  int32_t SendTo(const void* pData, uint32_t uLen, uint32_t, uint32_t) override {
    m_uDatagrams.fetch_add(1, std::memory_order_relaxed);
    m_uBytes.fetch_add(uLen, std::memory_order_relaxed);
    const IMHead head = LoadHead(pData);
    if (head.ucFlags & IM_FLAG_ACK_WANTED) {
      const uint32_t tail = m_uTail.load(std::memory_order_relaxed);
      if (tail - m_uHead.load(std::memory_order_acquire) < kRing) {
        m_Ring[tail % kRing] = head;
        m_uTail.store(tail + 1, std::memory_order_release);
      }
    }
    return 1;
  }
  bool Take(IMHead& out) {
    const uint32_t head = m_uHead.load(std::memory_order_relaxed);
    if (head == m_uTail.load(std::memory_order_acquire)) return false;
    out = m_Ring[head % kRing];
    m_uHead.store(head + 1, std::memory_order_release);
    return true;
  }
  uint64_t Datagrams() const { return m_uDatagrams.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kRing = 4096;
  IMHead m_Ring[kRing];
  std::atomic<uint32_t> m_uHead{0}, m_uTail{0};
  std::atomic<uint64_t> m_uDatagrams{0}, m_uBytes{0};
};

// A started send thread, 8 sessions with their send queues, 8 host threads
// that wait for a round, and the peer thread (acknowledgements and ticks).
class Rig {
 public:
  explicit Rig(bool bAck) : m_bAck(bAck), m_Thread(&m_State) {
    m_State.m_pSink = &m_Sink;
    m_State.m_nMaxSessions = 1024;
    m_State.m_SendThreads.push_back(&m_Thread);
    m_Thread.Initialize();
    for (int i = 0; i < kHosts; ++i) m_Sessions.emplace_back(1000 + i);
    for (sendtest::FakeUDPSession& s : m_Sessions) {
      QueueRequestCreate rec;
      std::memset(&rec, 0, sizeof rec);
      rec.head.uSessionID = s.GetSessionID();
      rec.head.usCmd = RecordCmd(CMD_CREATE_QUEUE, 0);
      rec.uPeerIP = 0x0100007F;
      rec.uPeerPort = 5000;
      rec.pSocket = &m_Socket;
      rec.pSession = &s;
      m_Thread.PostRequest(&rec, sizeof rec);
    }
    m_Thread.StartThread();
    m_Peer = std::thread([this] { PeerLoop(); });
    for (int i = 0; i < kHosts; ++i) m_Hosts.emplace_back([this, i] { HostLoop(i); });
  }
  ~Rig() {
    m_lQuit.store(1);
    m_uRound.fetch_add(1);
    for (std::thread& t : m_Hosts) t.join();
    m_Peer.join();
    m_Thread.StopThread();
  }

  // One round: every host sends kPacketsPerHost packets; returns when all
  // of them reached SendTo (and, acknowledged, were answered).
  void Round() {
    const uint64_t sent = m_Socket.Datagrams();
    const uint64_t acked = m_uAckedTotal.load();
    m_uDone.store(0);
    m_uRound.fetch_add(1);
    const uint64_t n = static_cast<uint64_t>(kHosts) * kPacketsPerHost;
    while (m_uDone.load() != kHosts) std::this_thread::yield();
    if (m_bAck)
      while (m_uAckedTotal.load() < acked + n) std::this_thread::yield();
    else
      while (m_Socket.Datagrams() < sent + n) std::this_thread::yield();
  }
  uint32_t BuffersInUse() const { return m_Thread.GetHandler()->GetPacketBufferCount(); }

 private:
  void HostLoop(int i) {
    sendtest::FakeUDPSession* s = &m_Sessions[i];
    uint32_t round = 0;
    uint64_t sent = 0;
    for (;;) {
      while (m_uRound.load() == round) std::this_thread::yield();
      round = m_uRound.load();
      if (m_lQuit.load()) return;
      for (int k = 0; k < kPacketsPerHost; ++k) {
        if (m_bAck)
          while (sent - m_uAcked[i].load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
        SendPacketBuffer* p;
        while ((p = m_Thread.AllocPacketBuffer(s, 5, 16 + 100, m_bAck ? 1 : 0)) == nullptr) std::this_thread::yield();
        std::memset(p->data + 16, k, 100);
        QueueRequestPacket rec;
        rec.head.uSessionID = s->GetSessionID();
        rec.head.usCmd = RecordCmd(CMD_SEND_PACKET, 0);
        rec.head.usSpare = 0;
        rec.pPacket = p;
        m_Thread.PostRequest(&rec, sizeof rec);
        ++sent;
      }
      m_uDone.fetch_add(1);
    }
  }

  void PeerLoop() {
    auto nextTick = std::chrono::steady_clock::now();
    while (!m_lQuit.load()) {
      IMHead head;
      bool any = false;
      while (m_Socket.Take(head)) {
        any = true;
        QueueRequestAck ack;
        head.usCmd = RecordCmd(CMD_ACK, 0);
        head.ucFlags = 0;
        head.uStreamID = 0;
        StoreHead(&ack, head);
        m_Thread.PostRequest(&ack, sizeof ack);
        // The send thread numbers and sends each session's packets in order:
        // a number below the next expected one is a resend.
        const uint32_t i = head.uSessionID - 1000;
        if (head.uSeq >= m_uNextSeq[i]) {
          m_uNextSeq[i] = head.uSeq + 1;
          m_uAcked[i].fetch_add(1, std::memory_order_release);
          m_uAckedTotal.fetch_add(1);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        QueueRequest tick{0, RecordCmd(CMD_TICK, 0), 0};
        m_Thread.PostRequest(&tick, sizeof tick);
        nextTick = now + std::chrono::milliseconds(20);
      }
      if (!any) std::this_thread::yield();
    }
  }

  bool m_bAck;
  NullModuleSink m_Sink;
  CModuleState m_State;
  CUDPSendQueueThread m_Thread;
  BenchSocket m_Socket;
  std::vector<sendtest::FakeUDPSession> m_Sessions;
  std::atomic<uint64_t> m_uAcked[kHosts] = {};
  uint32_t m_uNextSeq[kHosts] = {};  // peer thread only
  std::atomic<uint64_t> m_uAckedTotal{0};
  std::atomic<uint32_t> m_uRound{0};
  std::atomic<uint32_t> m_uDone{0};
  std::atomic<int> m_lQuit{0};
  std::thread m_Peer;
  std::vector<std::thread> m_Hosts;
};

void BM_SinglePackets(benchmark::State& state) {
  const bool bAck = state.range(0) != 0;
  Rig rig(bAck);
  // Warm-up: the pools and the wheel's node pool reach their working size.
  const auto warmEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < warmEnd) rig.Round();

  uint64_t heap = 0, packets = 0;
  const int32_t poolBytes = port::AtomicLoad(&g_lPoolAllSize);
  for (auto _ : state) {
    const uint64_t before = g_uHeapCalls.load();
    const auto start = std::chrono::steady_clock::now();
    rig.Round();
    const auto end = std::chrono::steady_clock::now();
    heap += g_uHeapCalls.load() - before;
    packets += static_cast<uint64_t>(kHosts) * kPacketsPerHost;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["heap_per_packet"] = packets == 0 ? 0.0 : static_cast<double>(heap) / static_cast<double>(packets);
  state.counters["heap_calls"] = static_cast<double>(heap);
  // Chunks the pools added during the measured rounds (a new peak of
  // packets or timer nodes in flight), which account for heap calls there.
  state.counters["pool_bytes_added"] = port::AtomicLoad(&g_lPoolAllSize) - poolBytes;
  state.counters["buffers_in_use_after"] = rig.BuffersInUse();
}

}  // namespace

BENCHMARK(BM_SinglePackets)->Arg(0)->Arg(1)->ArgName("acknowledged")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
