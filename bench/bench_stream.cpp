// SPDX-License-Identifier: MIT
// 64 KiB streams from the host to the in-memory network, answered by the
// reference receiver (tests/support/StreamPeer.h) over a link that drops
// each datagram (in either direction) with a seeded probability: 0 % and
// 5 %. The send handler is driven on the benchmark's thread.
//
// BM_Streams64KiB: one stream at a time; PushMultipleBuffer cuts and posts
// it, the record is handled at once, the link pumps datagrams and answers
// until it is quiet, and when the stream waits on its retransmission timer
// the wheel is ticked at once instead of a second later. So the figure is
// the send path's own cost per delivered byte, with the waiting of the
// timers taken out. Reported: delivered bytes per second, streams given up
// (-2), and the transmissions per delivered byte (datagrams, and bytes on
// the wire).
//
// BM_ConcurrentStreamTime: how long streams take, in the link's simulated
// time: 200 sessions each push one stream at once, over a link of 1 ms each
// way, the send thread's one-second tick coming from the link's clock.
// Nothing here depends on the machine's speed or load: the figures are those
// of the protocol's timing (the resend timer, the waits for late answers)
// for the loss the seeds draw. Reported per stream: the time to the host's
// final code (p50, p99, and the slowest, which is the run's time), the
// datagrams the module sent, and the streams that ended with -2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "IUDPModule.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "tests/support/FakeUDPSession.h"
#include "tests/support/StreamLink.h"
#include "tests/support/StreamPeer.h"

namespace {

// Notes each stream's final code, and when it came by the link's clock.
class OutcomeSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamRead(IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t) override {}
  void OnSessionPacketRead(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamEvent(IUDPSession*, uint32_t uStreamID, int32_t nCode) override {
    m_nLast = nCode;
    if (uStreamID < m_Done.size() && m_Done[uStreamID] == 0) {
      m_Done[uStreamID] = m_pLink->Now() + 1;  // 0: not done yet
      m_Codes[uStreamID] = nCode;
      ++m_uFinished;
    }
  }
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}

  int32_t m_nLast = 0;
  const sendtest::LossyLink* m_pLink = nullptr;
  std::vector<uint64_t> m_Done;  // by stream id
  std::vector<int32_t> m_Codes;
  uint32_t m_uFinished = 0;
};

// A send thread driven by hand, with the sink it reports to.
struct SendThreadRig {
  explicit SendThreadRig(uint32_t uSessions) : thread(&module) {
    module.m_pSink = &sink;
    module.m_nMaxSessions = static_cast<int32_t>(uSessions < 64 ? 64 : uSessions);
    module.m_SendThreads.push_back(&thread);
    thread.Initialize();
  }

  OutcomeSink sink;
  CModuleState module;
  CUDPSendQueueThread thread;
};

// Its sessions, and the link to the reference peer.
struct StreamRig : SendThreadRig {
  StreamRig(uint32_t uSessions, const sendtest::LinkConditions& conditions, uint32_t uSeed)
      : SendThreadRig(uSessions), link(thread.GetHandler(), &socket, &peer, conditions, uSeed) {
    sink.m_pLink = &link;
    sessions.reserve(uSessions);
    for (uint32_t i = 0; i < uSessions; ++i) {
      sessions.emplace_back(1000 + i);
      QueueRequestCreate create;
      std::memset(&create, 0, sizeof create);
      create.head.uSessionID = sessions.back().GetSessionID();
      create.head.usCmd = RecordCmd(CMD_CREATE_QUEUE, 0);
      create.pSocket = &socket;
      create.pSession = &sessions.back();
      thread.GetHandler()->ReadQueue(&create, sizeof create);
    }
  }
  void Push(uint32_t uSession, uint32_t uStreamID, const std::vector<uint8_t>& bytes) {
    thread.PushMultipleBuffer(&sessions[uSession], 0, uStreamID, 9, bytes.data(), static_cast<uint32_t>(bytes.size()),
                              1);
    while (thread.ProcessBatch() != 0) {
    }
  }

  sendtest::CapturingSocket socket;
  sendtest::StreamPeer peer;
  sendtest::LossyLink link;
  std::vector<sendtest::FakeUDPSession> sessions;
};

std::vector<uint8_t> RandomBytes(uint32_t uLength, uint32_t uSeed) {
  std::vector<uint8_t> bytes(uLength);
  std::mt19937 rng(uSeed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void BM_Streams64KiB(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  StreamRig rig(1, sendtest::LinkConditions::Loss(loss), 12345);
  const std::vector<uint8_t> bytes = RandomBytes(65536, 99);
  uint32_t streamID = 0;
  uint64_t delivered = 0, givenUp = 0;
  for (auto _ : state) {
    rig.sink.m_nLast = 0;
    rig.Push(0, ++streamID, bytes);
    for (rig.link.Pump(); rig.sink.m_nLast == 0;) rig.link.Tick();
    if (rig.sink.m_nLast == 2)
      delivered += bytes.size();
    else
      ++givenUp;
    rig.peer.ForgetDelivered();
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
  state.counters["given_up"] = static_cast<double>(givenUp);
  state.counters["tx_per_byte"] =
      delivered == 0 ? 0.0 : static_cast<double>(rig.link.Transmissions()) / delivered;
  state.counters["wire_bytes_per_byte"] =
      delivered == 0 ? 0.0 : static_cast<double>(rig.link.BytesSent()) / delivered;
  state.counters["buffers_in_use"] = rig.thread.GetHandler()->GetPacketBufferCount();
}

void BM_ConcurrentStreamTime(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const uint32_t kSessions = 200;
  const uint64_t kLimitMs = 600000;
  std::vector<double> times;
  uint64_t datagrams = 0, failed = 0, runs = 0;
  uint32_t seed = 1;
  for (auto _ : state) {
    sendtest::LinkConditions conditions = sendtest::LinkConditions::Loss(loss);
    conditions.toPeer.uDelayMs = conditions.toModule.uDelayMs = 1;
    StreamRig rig(kSessions, conditions, 7919u * seed);
    rig.sink.m_Done.assign(kSessions + 1, 0);
    rig.sink.m_Codes.assign(kSessions + 1, 0);
    // The pushes come at some moment of the tick's second.
    rig.link.Advance(seed * 397 % 1000);
    const uint64_t start = rig.link.Now();
    const std::vector<uint8_t> bytes = RandomBytes(65536, seed);
    for (uint32_t i = 0; i < kSessions; ++i) rig.Push(i, i + 1, bytes);
    while (rig.sink.m_uFinished < kSessions && rig.link.Now() - start < kLimitMs) rig.link.Advance(1);
    for (uint32_t id = 1; id <= kSessions; ++id) {
      const uint64_t done = rig.sink.m_Done[id];
      times.push_back(done == 0 ? static_cast<double>(kLimitMs) : static_cast<double>(done - 1 - start));
      if (rig.sink.m_Codes[id] != 2) ++failed;
    }
    datagrams += rig.link.Transmissions();
    ++runs;
    ++seed;
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double p) { return times.empty() ? 0.0 : times[static_cast<size_t>(p * (times.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = at(1.0);
  state.counters["datagrams_per_stream"] = runs == 0 ? 0.0 : static_cast<double>(datagrams) / (runs * kSessions);
  state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

BENCHMARK(BM_Streams64KiB)->Arg(0)->Arg(5)->ArgName("loss_pct");
BENCHMARK(BM_ConcurrentStreamTime)->Arg(0)->Arg(5)->ArgName("loss_pct")->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
