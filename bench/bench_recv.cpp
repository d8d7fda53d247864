// SPDX-License-Identifier: MIT
// The receive path of one read queue: single packets per second through
// OnRecv for 10 000 established sessions, on an in-memory socket (no system
// call), with and without the single acknowledgement; stream packets (one
// segment of 8 data packets and its key packet per stream, each stream
// handed to the host); and the heap calls per datagram in steady state,
// counted through a replaced global operator new (must be 0: buffers,
// sessions and map entries come from pools); and the session table's cost
// of a session that goes and one that comes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "IUDPModule.h"
#include "NetInterfaces.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPSessionTable.h"
#include "runtime/ModuleState.h"
#include "send/UDPSendQueueThread.h"
#include "bench/HeapCounter.h"
#include "tests/support/NullNetSocket.h"


namespace {

const uint32_t kSessions = 10000;

// A socket that only counts what is sent: the module's side of the in-memory
// network without recording anything.
class CCountingSocket : public sendtest::NullNetSocket {
 public:
  int32_t SendTo(const void* pData, uint32_t uLen, uint32_t, uint32_t) override {
    if (uLen >= IM_HEAD_SIZE) m_LastHead = LoadHead(pData);
    ++m_uSent;
    return 1;
  }
  uint64_t m_uSent = 0;
  IMHead m_LastHead = {};
};

// Gives every buffer back at once, as a host that copies what it reads.
class CFreeingSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override { s->FreeUDPPacket(p); }
  void OnSessionStreamRead(IUDPSession* s, UDPPacketBuffer* p, uint32_t, uint32_t) override {
    ++m_uStreams;
    while (p != nullptr) {
      UDPPacketBuffer* next = p->pNext;
      s->FreeUDPPacket(p);
      p = next;
    }
  }
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override {
    ++m_uPackets;
    s->FreeUDPPacket(p);
  }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}
  uint64_t m_uPackets = 0;
  uint64_t m_uStreams = 0;
};

// One read queue with kSessions established sessions, each peer with its
// own address and a prepared 64-byte single packet.
class CRecvBench {
 public:
  explicit CRecvBench(bool bAck) {
    port::SetManualClock(1000000);
    port::SeedRandom(1);
    m_State.m_pSink = &m_Sink;
    m_State.m_nMaxSessions = static_cast<int32_t>(kSessions);
    m_State.m_Ports.push_back(7000);
    m_pThread = new CUDPSendQueueThread(&m_State);
    m_pThread->Initialize();
    m_State.m_SendThreads.push_back(m_pThread);
    m_pQueue = new CUDPReadQueue(&m_State, 0, 7000);
    m_pQueue->Init(&m_Socket);
    m_Peers.resize(kSessions);
    for (uint32_t i = 0; i < kSessions; ++i) {
      Peer& peer = m_Peers[i];
      peer.uIP = 0x0A000000u + i;  // 10.0.0.0 upwards, first octet low: any distinct values
      char request[IM_HEAD_SIZE];
      BuildCreateRequest(request, 1);
      m_pQueue->OnRecv(request, sizeof request, peer.uIP, 5000);
      peer.uSessionID = m_Socket.m_LastHead.uSessionID;  // the create reply
      peer.uSeq = m_Socket.m_LastHead.uStreamID;
      BuildSinglePacketHead(peer.datagram, peer.uSessionID, 0x0101, bAck, peer.uSeq);
      std::memset(peer.datagram + IM_HEAD_SIZE, 'x', sizeof peer.datagram - IM_HEAD_SIZE);
      Deliver(peer);  // the first packet establishes the session
    }
  }
  ~CRecvBench() {
    delete m_pQueue;
    delete m_pThread;
    port::SetRealClock();
  }

  // One single packet from peer i, numbered next in its sequence.
  void Deliver(uint32_t i) { Deliver(m_Peers[i]); }

  // The next datagram of peer i's current stream: data slots 0 to 7, then
  // the key packet that ends the stream; then the next stream id.
  void DeliverStream(uint32_t i) {
    Peer& peer = m_Peers[i];
    char datagram[IM_MAX_DATAGRAM];
    uint32_t len = IM_HEAD_SIZE;
    if (peer.uSlot < 8) {
      BuildDataPacketHead(datagram, peer.uSessionID, 0x0102, peer.uStreamID, peer.uSlot, false);
      std::memset(datagram + IM_HEAD_SIZE, 's', IM_MAX_DATAGRAM - IM_HEAD_SIZE);
      len = IM_MAX_DATAGRAM;
    } else {
      BuildKeyPacketHead(datagram, peer.uSessionID, 0x0102, peer.uStreamID, 8, true);
    }
    m_pQueue->OnRecv(datagram, len, peer.uIP, 5000);
    if (++peer.uSlot == 9) {
      peer.uSlot = 0;
      ++peer.uStreamID;
    }
  }

  // Lets every session's counting period start again (200 data datagrams
  // per period): 150 s of wheel ticks.
  void RestartRatePeriods() {
    for (int k = 0; k < 10; ++k) {
      port::AdvanceClock(15000);
      m_pQueue->OnTimeOut(0);
    }
  }

  CFreeingSink m_Sink;
  CCountingSocket m_Socket;
  CUDPReadQueue* m_pQueue;

 private:
  struct Peer {
    uint32_t uIP;
    uint32_t uSessionID;
    uint32_t uSeq;
    char datagram[64];
    uint32_t uStreamID = 1;
    uint32_t uSlot = 0;
  };
  void Deliver(Peer& peer) {
    IMHead head = LoadHead(peer.datagram);
    head.uSeq = peer.uSeq++;
    StoreHead(peer.datagram, head);
    m_pQueue->OnRecv(peer.datagram, sizeof peer.datagram, peer.uIP, 5000);
  }

  CModuleState m_State;
  CUDPSendQueueThread* m_pThread;
  std::vector<Peer> m_Peers;
};

}  // namespace

namespace {

// Datagrams go to each session in turn; the rate periods (200 data
// datagrams each) restart outside the timing after 150 rounds.
const uint32_t kRounds = 150;

void BM_SinglePackets(benchmark::State& state) {
  const bool ack = state.range(0) != 0;
  CRecvBench bench(ack);
  uint32_t round = 0, next = 0;
  for (auto _ : state) {
    bench.Deliver(next);
    if (++next == kSessions) {
      next = 0;
      if (++round == kRounds) {
        state.PauseTiming();
        bench.RestartRatePeriods();
        round = 0;
        state.ResumeTiming();
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (bench.m_Sink.m_uPackets != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a packet was not delivered");

  // Steady state: every session gets its next packet, 100 rounds, with the
  // heap calls counted (outside the timed loop, where the framework itself
  // may allocate).
  bench.RestartRatePeriods();
  const uint64_t before = g_uHeapCalls.load();
  for (uint32_t r = 0; r < 100; ++r)
    for (uint32_t i = 0; i < kSessions; ++i) bench.Deliver(i);
  const uint64_t calls = g_uHeapCalls.load() - before;
  state.counters["heap/datagram"] = static_cast<double>(calls) / (100.0 * kSessions);
  state.counters["sessions"] = kSessions;
  if (calls != 0) state.SkipWithError("heap call per datagram");
}
BENCHMARK(BM_SinglePackets)->ArgName("ack")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Stream packets in the same rotation: each session's streams are one
// segment long (9 datagrams), and the rate periods restart after 144
// rounds, 16 whole streams per session (a stream in progress across the
// restart's 150 s would be dropped).
const uint32_t kStreamRounds = 144;

void BM_StreamPackets(benchmark::State& state) {
  CRecvBench bench(false);
  uint32_t round = 0, next = 0;
  for (auto _ : state) {
    bench.DeliverStream(next);
    if (++next == kSessions) {
      next = 0;
      if (++round == kStreamRounds) {
        state.PauseTiming();
        bench.RestartRatePeriods();
        round = 0;
        state.ResumeTiming();
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Every stream whose 9 datagrams all went in was delivered.
  const uint64_t complete = static_cast<uint64_t>(state.iterations()) / (9u * kSessions) * kSessions;
  if (bench.m_Sink.m_uStreams < complete) state.SkipWithError("a stream was not delivered");

  // The finished-stream maps grow to what 99 rounds leave in them before
  // the heap calls are counted over the next 99 (11 whole streams each).
  // First the period the timed loop was in is finished, so that every
  // session stands at the start of a stream.
  if (round != 0 || next != 0) {
    for (; next < kSessions; ++next) bench.DeliverStream(next);
    for (++round; round < kStreamRounds; ++round)
      for (uint32_t i = 0; i < kSessions; ++i) bench.DeliverStream(i);
  }
  for (int pass = 0; pass < 2; ++pass) {
    bench.RestartRatePeriods();
    if (pass == 0)
      for (uint32_t r = 0; r < 99; ++r)
        for (uint32_t i = 0; i < kSessions; ++i) bench.DeliverStream(i);
  }
  const uint64_t before = g_uHeapCalls.load();
  for (uint32_t r = 0; r < 99; ++r)
    for (uint32_t i = 0; i < kSessions; ++i) bench.DeliverStream(i);
  const uint64_t calls = g_uHeapCalls.load() - before;
  state.counters["heap/datagram"] = static_cast<double>(calls) / (99.0 * kSessions);
  if (calls != 0) state.SkipWithError("heap call per datagram");
}
BENCHMARK(BM_StreamPackets)->Unit(benchmark::kNanosecond);

// The session table under churn: 9 000 of 10 000 sessions live, and each
// iteration gives a live one back (chosen at random) and takes a new one
// - the id drawn, the object taken from the pool - as a stream of peers
// that come and go does. The pool's free list is then in the order the
// objects were given back, scattered over the chunk.
void BM_SessionChurn(benchmark::State& state) {
  CModuleState module;
  module.m_nMaxSessions = static_cast<int32_t>(kSessions);
  module.m_Ports.push_back(7000);
  CUDPSessionTable table(&module, 0);
  std::vector<CUDPSession*> live;
  for (uint32_t i = 0; i < kSessions * 9 / 10; ++i) live.push_back(table.AllocSession());
  uint32_t x = 12345;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    CUDPSession*& slot = live[x % live.size()];
    table.FreeSession(slot);
    slot = table.AllocSession();
    benchmark::DoNotOptimize(slot);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (CUDPSession* s : live) table.FreeSession(s);
}
BENCHMARK(BM_SessionChurn)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
