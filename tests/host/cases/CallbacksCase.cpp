// SPDX-License-Identifier: MIT
// Host calls that a callback makes, and a callback that outlasts Stop.
//
// StopWithACallbackInFlight: a send-thread callback held up (as by a host
// lock that the thread calling Stop holds) past Stop's 6 s wait for the
// thread. Stop gives up on that thread, says so in the general log, and
// leaves it what it uses: when the callback goes on after Stop and Release,
// it may still use its session, and nothing of the module is freed under it.
//
// CallsInsideCallbacks: Stop and Release inside a receive and a send
// callback are refused; a send-thread callback that fills its own thread's
// request queue gets a refusal instead of waiting for ever; the thread then
// serves on, and a refused send leaves no buffer behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "host/HostPeer.h"
#include "host/HostRun.h"

namespace {

const std::string kStream(1000, 's');

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Opens every session's send queue and pushes one stream to it: once the
// peer has it, OnSessionStreamEvent reports code 2 on the session's send
// thread.
class CStreamingSink : public CHostSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    CHostSink::OnSessionOpen(pSession, pPacket);
    pSession->CreateSendQueue();
    Push(pSession);
  }
  static int32_t Push(IUDPSession* pSession) {
    return pSession->PushMultipleBuffer(pSession->NextStreamID(), 7, kStream.data(),
                                        static_cast<uint32_t>(kStream.size()), 1);
  }
};

// Holds the first delivered stream's callback until the case opens the
// gate, then uses the session as a host may.
class CHoldingSink : public CStreamingSink {
 public:
  void OnSessionStreamEvent(IUDPSession* pSession, uint32_t uStreamID, int32_t nCode) override {
    CHostSink::OnSessionStreamEvent(pSession, uStreamID, nCode);
    if (nCode != 2 || m_bEntered.exchange(true)) return;
    {
      std::unique_lock<std::mutex> lock(m_mu);
      m_cv.wait(lock, [this] { return m_bOpen; });
    }
    pSession->GetSessionID();
    pSession->GetLocalPort();
    Push(pSession);
    pSession->Close();
    m_bLeft = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_bOpen = true;
    m_cv.notify_all();
  }
  std::atomic<bool> m_bEntered{false};
  std::atomic<bool> m_bLeft{false};

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// Calls the module from inside callbacks.
class CInsideSink : public CStreamingSink {
 public:
  static const uint16_t kCallStop = 201;

  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    const uint16_t cmd = PacketCmd(pPacket);
    CHostSink::OnSessionPacketRead(pSession, pPacket);
    if (cmd != kCallStop) return;
    m_nStopOnReceive = m_pModule->Stop();
    m_pModule->Release();
    m_nSessionsOnReceive = m_pModule->GetSessionCount();
  }
  void OnSessionStreamEvent(IUDPSession* pSession, uint32_t uStreamID, int32_t nCode) override {
    CHostSink::OnSessionStreamEvent(pSession, uStreamID, nCode);
    if (nCode != 2) return;
    ++m_nDelivered;
    if (m_bFlooded.exchange(true)) return;
    m_nStopOnSend = m_pModule->Stop();
    m_pModule->Release();
    // Single packets to the session until its own thread's queue is full:
    // only this thread could make room. The session is closed first, so the
    // thread then takes the records without sending a datagram for each.
    pSession->Close();
    const int64_t start = NowMs();
    long posted = 0;
    for (;;) {
      SendPacketBuffer* packet = pSession->AllocPacketBuffer(9, 16, 0);
      if (packet == nullptr || pSession->SendPacket(packet) == 0) break;
      ++posted;
    }
    m_nFloodMs = static_cast<long>(NowMs() - start);
    m_nPosted = posted;
  }

  IUDPModule* m_pModule = nullptr;
  std::atomic<bool> m_bFlooded{false};
  std::atomic<int> m_nStopOnReceive{-1}, m_nStopOnSend{-1}, m_nSessionsOnReceive{-1}, m_nDelivered{0};
  std::atomic<long> m_nPosted{-1}, m_nFloodMs{-1};
};

}  // namespace

HOST_CASE(StopWithACallbackInFlight) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  CHoldingSink sink;
  const uint16_t port = run.StartOnFreePort(module, 2, 100, &sink);
  CHostPeer peer;
  run.Check(peer.Connect(port), "a peer connects");
  run.Check(peer.WaitFor(dgfclient::CLIENT_EVENT_STREAM, 10000), "the peer gets the host's stream");
  run.Check(CHostRun::WaitUntil([&] { return sink.m_bEntered.load(); }, 10000),
            "the stream's event holds its send thread in the host");

  const int64_t start = NowMs();
  run.Check(module->Stop() == 1, "Stop returns 1");
  const long took = static_cast<long>(NowMs() - start);
  run.Check(took >= 6000, "Stop waited its 6000 ms for the thread (%ld ms)", took);
  run.Check(module->GetSessionCount() == 0 && module->GetSendBufferCount() == 0, "nothing is counted after Stop");
  const bool logged = run.CountLines(CHostRun::kGeneralLog, "CUDPModule::Stop Send Thread 0 Not Ended After 6000 ms, Left Running") +
                          run.CountLines(CHostRun::kGeneralLog, "CUDPModule::Stop Send Thread 1 Not Ended After 6000 ms, Left Running") ==
                      1;
  run.Check(logged, "the general log says which send thread was left running");
  module->Release();

  // The callback goes on after Stop and Release and uses its session.
  const int callsBefore = sink.Calls();
  sink.Open();
  run.Check(CHostRun::WaitUntil([&] { return sink.m_bLeft.load(); }, 5000), "the held callback finishes");
  CHostRun::SleepMs(300);
  run.Check(sink.Calls() == callsBefore, "the thread left running calls the host no more");

  // A new module in the same process works as the first did.
  module = run.CreateModule();
  CHostSink plain;
  const uint16_t next = run.StartOnFreePort(module, 1, 10, &plain);
  CHostPeer again;
  run.Check(again.Connect(next), "a peer connects to it");
  const int64_t stopAt = NowMs();
  run.Check(module->Stop() == 1 && NowMs() - stopAt < 3000, "and it stops without waiting");
  module->Release();
  // The library stays loaded: the thread left running keeps what it may
  // still touch, reachable from the library, for the process's life.
}

HOST_CASE(CallsInsideCallbacks) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  CInsideSink sink;
  sink.m_pModule = module;
  // A large session share: the send buffers that fill a queue come in few
  // large chunks.
  const uint16_t port = run.StartOnFreePort(module, 1, 4096, &sink);
  CHostPeer peer;
  run.Check(peer.Connect(port), "a peer connects");
  run.Check(peer.Send(CInsideSink::kCallStop, "stop", true), "the peer sends the packet whose callback calls Stop");
  run.Check(peer.WaitFor(dgfclient::CLIENT_EVENT_STREAM, 10000), "the peer gets the host's stream");
  run.Check(CHostRun::WaitUntil([&] { return sink.m_nPosted.load() >= 0; }, 20000),
            "the send-thread callback returns from filling its own queue");
  peer.Run(200);

  run.Check(sink.m_nStopOnReceive.load() == 0, "Stop inside a receive callback returns 0");
  run.Check(sink.m_nSessionsOnReceive.load() == 1, "the module lives on after Release there");
  run.Check(sink.m_nStopOnSend.load() == 0, "Stop inside a send callback returns 0");
  run.Check(run.CountLines(CHostRun::kGeneralLog, "CUDPModule::Stop Refused Inside A Module Callback") == 2,
            "two lines say Stop was refused");
  run.Check(run.CountLines(CHostRun::kGeneralLog, "CUDPModule::Release Refused Inside A Module Callback") == 2,
            "two lines say Release was refused");
  run.Check(sink.m_nPosted.load() > 1000 && sink.m_nFloodMs.load() < 10000,
            "the callback posted %ld packets, then got a refusal (after %ld ms)", sink.m_nPosted.load(),
            sink.m_nFloodMs.load());
  run.Check(run.CountLines(CHostRun::kGeneralLog, "CUDPSendQueueThread::PostRequest Queue Full On A Send Thread, Refused Cmd:0") == 1,
            "one line says the post was refused");
  run.Check(CHostRun::WaitUntil([&] { return module->GetSendBufferCount() == 0; }, 20000),
            "every send buffer comes back, the refused one included");

  // The send thread serves on: a new peer gets its stream, and the host
  // hears of the delivery.
  CHostPeer next;
  run.Check(next.Connect(port), "another peer connects");
  run.Check(next.WaitFor(dgfclient::CLIENT_EVENT_STREAM, 10000), "the send thread sends it the host's stream");
  run.Check(CHostRun::WaitUntil([&] { return sink.m_nDelivered.load() == 2; }, 10000), "its delivery is reported");
  const int64_t start = NowMs();
  run.Check(module->Stop() == 1, "Stop from the host's thread returns 1");
  run.Check(NowMs() - start < 3000, "without waiting for a thread");
  module->Release();
  run.Unload();
  const std::vector<std::string> lines = run.ReadLog(CHostRun::kGeneralLog);
  run.Check(!lines.empty() && CHostRun::Text(lines.back()) == "                 end", "the unload closes the log");
}
