// SPDX-License-Identifier: MIT
// IUDPSession::Reset on a live session, through the real library. Reset is
// refused (a line in the general log, nothing changed): called when the
// session opens, from a host thread while it runs and from the time-out
// handler right before Close, it leaves the session working under its id,
// and once the closed session is released no callback names it again - its
// send queue went with it, so no keep-alive time-out comes for it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostPeer.h"
#include "host/HostRun.h"

namespace {

const uint32_t kAskedFor = 12345;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Echoes single packets; resets the session when it opens and when it times
// out, then closes it there. Every callback is recorded with its session
// and the time it came.
class CResettingSink : public CHostSink {
 public:
  struct Call {
    IUDPSession* pSession;
    const char* pWhat;
    int64_t nMs;
  };

  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    Record(pSession, "open");
    pSession->CreateSendQueue();
    m_uIdBefore = pSession->GetSessionID();
    pSession->Reset(kAskedFor);
    m_uIdAfter = pSession->GetSessionID();
    m_pSession = pSession;
    CHostSink::OnSessionOpen(pSession, pPacket);
  }
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    Record(pSession, "packet");
    SendPacketBuffer* out = pSession->AllocPacketBuffer(PacketCmd(pPacket), pPacket->uLen, 1);
    if (out != nullptr) {
      for (uint32_t i = 16; i < pPacket->uLen; ++i) out->data[i] = pPacket->data[i];
      pSession->SendPacket(out);
    }
    CHostSink::OnSessionPacketRead(pSession, pPacket);
  }
  void OnSessionStreamEvent(IUDPSession* pSession, uint32_t uStreamID, int32_t nCode) override {
    Record(pSession, "stream-event");
    CHostSink::OnSessionStreamEvent(pSession, uStreamID, nCode);
  }
  void OnSessionTimeOut(IUDPSession* pSession) override {
    Record(pSession, "timeout");
    pSession->Reset(kAskedFor);
    pSession->Close();
    CHostSink::OnSessionTimeOut(pSession);
  }
  void OnSessionPacketTimeOut(IUDPSession* pSession, uint32_t uValue) override {
    Record(pSession, "packet-timeout");
    CHostSink::OnSessionPacketTimeOut(pSession, uValue);
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_calls;
  }
  size_t CountOf(const char* pWhat) {
    size_t n = 0;
    for (const Call& c : Calls()) n += std::string(c.pWhat) == pWhat;
    return n;
  }

  std::atomic<uint32_t> m_uIdBefore{0}, m_uIdAfter{0};
  std::atomic<IUDPSession*> m_pSession{nullptr};

 private:
  void Record(IUDPSession* pSession, const char* pWhat) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_calls.push_back(Call{pSession, pWhat, NowMs()});
  }
  std::mutex m_mu;
  std::vector<Call> m_calls;
};

}  // namespace

HOST_CASE(ResetOnALiveSessionIsRefusedAndNoCallbackNamesItAfterItsRelease) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  // 20 times faster: a keep-alive period of 28 s takes 1.4 s.
  run.SetModuleTimeScale(20.0);
  CResettingSink sink;
  const uint16_t port = run.StartOnFreePort(module, 1, 10, &sink);
  CHostPeer peer;
  run.Check(peer.Connect(port), "a peer connects");
  const uint32_t id = sink.m_uIdBefore.load();
  run.Check(sink.m_uIdAfter.load() == id, "Reset in OnSessionOpen leaves the id as it was (%u)", id);
  run.Check(peer.Send(5, "ping", true) && peer.WaitFor(dgfclient::CLIENT_EVENT_PACKET, 5000),
            "the session goes on: the peer's packet is echoed");
  IUDPSession* session = sink.m_pSession.load();
  session->Reset(kAskedFor);  // from the host's own thread
  run.Check(session->GetSessionID() == id, "Reset from a host thread changes nothing either");
  run.Check(peer.Send(5, "pong", true) && peer.WaitFor(dgfclient::CLIENT_EVENT_PACKET, 5000, 2),
            "and the session still echoes");
  const std::string line =
      "CUDPSession::Reset Refused: Session " + std::to_string(id) + " Is Open (Asked For Id " +
      std::to_string(kAskedFor) + ")";
  run.Check(run.CountLines(CHostRun::kGeneralLog, line) == 2, "each Reset wrote \"%s\"", line.c_str());

  // The peer falls silent: the time-out comes, the handler resets and
  // closes the session, and the release pass takes it.
  run.Check(CHostRun::WaitUntil([&] { return sink.CountOf("timeout") == 1; }, 15000),
            "the silent peer's session times out");
  run.Check(CHostRun::WaitUntil([&] { return module->GetSessionCount() == 0; }, 5000), "and is released");
  const int64_t released = NowMs();
  run.Check(run.WaitForLine(CHostRun::kGeneralLog, line, 3), "the Reset in the time-out handler was refused too");

  // Four more keep-alive periods: nothing may come for the released session.
  CHostRun::SleepMs(4 * 1400 + 500);
  unsigned late = 0;
  for (const CResettingSink::Call& c : sink.Calls())
    if (c.nMs > released && c.pSession == session) ++late;
  run.Check(late == 0, "no callback named the released session in four keep-alive periods (%u did)", late);
  const unsigned timeouts = static_cast<unsigned>(sink.CountOf("timeout"));
  run.Check(timeouts == 1, "one time-out in all (%u)", timeouts);

  // Its object may serve the next peer, which works as any other.
  CHostPeer next;
  run.Check(next.Connect(port), "another peer connects");
  run.Check(next.Send(5, "again", true) && next.WaitFor(dgfclient::CLIENT_EVENT_PACKET, 5000), "and is echoed");
  run.Check(module->GetSessionCount() == 1, "one session counted");
  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  run.Unload();
}
