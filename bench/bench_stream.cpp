// 64 KiB streams from the host to the in-memory network, answered by the
// reference receiver over a link that drops each datagram (in either
// direction) with a seeded probability: 0 % and 5 %.
//
// The send handler is driven on the benchmark's thread: PushMultipleBuffer
// cuts and posts each stream, the record is handled at once, the link pumps
// datagrams and answers until it is quiet, and when a stream waits on its
// retransmission timer the wheel is ticked at once instead of a second
// later. So the figure is the send path's own cost per delivered byte, with
// the waiting of the timers taken out.
//
// Reported: delivered bytes per second, streams given up (-2), and the
// transmissions per delivered byte (datagrams, and bytes on the wire).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "IUDPModule.h"
#include "send/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "tests/support/FakeUDPSession.h"
#include "tests/support/StreamLink.h"
#include "tests/support/StreamPeer.h"

namespace {

class OutcomeSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamRead(IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t) override {}
  void OnSessionPacketRead(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t nCode) override { m_nLast = nCode; }
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}
  int32_t m_nLast = 0;
};

void BM_Streams64KiB(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  OutcomeSink sink;
  CModuleState module;
  module.m_pSink = &sink;
  module.m_nMaxSessions = 64;
  CUDPSendQueueThread thread(&module);
  module.m_SendThreads.push_back(&thread);
  thread.Initialize();
  CSendQueueHandler* handler = thread.GetHandler();
  sendtest::CapturingSocket socket;
  sendtest::StreamPeer peer;
  sendtest::LossyLink link(handler, &socket, &peer, loss, 12345);
  sendtest::FakeUDPSession session(77);

  QueueRequestCreate create;
  std::memset(&create, 0, sizeof create);
  create.head.uSessionID = 77;
  create.head.usCmd = CMD_CREATE_QUEUE;
  create.pSocket = &socket;
  create.pSession = &session;
  handler->ReadQueue(&create, sizeof create);

  std::vector<uint8_t> bytes(65536);
  std::mt19937 rng(99);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  uint32_t streamID = 0;
  uint64_t delivered = 0, givenUp = 0;
  for (auto _ : state) {
    ++streamID;
    sink.m_nLast = 0;
    thread.PushMultipleBuffer(&session, streamID, 9, bytes.data(), 65536, 1);
    thread.ProcessBatch();
    for (link.Pump(); sink.m_nLast == 0;) link.Tick();
    if (sink.m_nLast == 2)
      delivered += bytes.size();
    else
      ++givenUp;
    peer.ForgetDelivered();
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
  state.counters["given_up"] = static_cast<double>(givenUp);
  state.counters["tx_per_byte"] = delivered == 0 ? 0.0 : static_cast<double>(link.Transmissions()) / delivered;
  state.counters["wire_bytes_per_byte"] = delivered == 0 ? 0.0 : static_cast<double>(link.BytesSent()) / delivered;
  state.counters["buffers_in_use"] = handler->GetPacketBufferCount();
}

}  // namespace

BENCHMARK(BM_Streams64KiB)->Arg(0)->Arg(5)->ArgName("loss_pct");

BENCHMARK_MAIN();
