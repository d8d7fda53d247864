// SPDX-License-Identifier: MIT
// Host callbacks that do the worst a host can do to the thread it is called
// on, short of never returning: overflow its stack, or write through a null
// pointer. The module's guard catches each one, writes its fixed line, and
// the thread, the session and the module serve on.
//
// ARecursingCallbackIsCaughtEveryTime: OnSessionPacketRead (the port's
// receive thread) recurses without end, twice on the same session; the
// session still echoes afterwards and a new peer still gets in.
//
// SendSideCallbacksThatFaultAreCaught: OnSessionStreamEvent,
// OnSessionPacketTimeOut and OnSessionTimeOut (the session's send thread)
// write through null; the time-outs come round a second time and are
// caught again; then the peer's packets are echoed as before. The module's
// clock runs 20 times faster, so that a packet given up (about 21 s) and a
// silent peer (84 s, then every 28 s) take seconds.
#include <atomic>
#include <cstring>
#include <string>

#include "host/HostPeer.h"
#include "host/HostRun.h"
#include "protocol/IMHead.h"

namespace {

const uint16_t kRecurse = 104;  // OnSessionPacketRead recurses without end
const uint16_t kEcho = 105;     // echoed as a single packet of the same type
const std::string kStream(1000, 'h');

// Opens every session's send queue and echoes every single packet of type
// kEcho; the cases add their failures.
class CEchoSink : public CHostSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    pSession->CreateSendQueue();
    m_pLastSession.store(pSession);
    CHostSink::OnSessionOpen(pSession, pPacket);
  }
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    const uint16_t cmd = PacketCmd(pPacket);
    if (cmd == kEcho) Echo(pSession, pPacket);
    CHostSink::OnSessionPacketRead(pSession, pPacket);
    if (cmd == kRecurse) HostRecurseWithoutEnd();
  }
  static bool SendSingle(IUDPSession* pSession, uint16_t usCmd, const char* pData, uint32_t uLen, bool bAck) {
    SendPacketBuffer* out = pSession->AllocPacketBuffer(usCmd, IM_HEAD_SIZE + uLen, bAck ? 1 : 0);
    if (out == nullptr) return false;
    std::memcpy(out->data + IM_HEAD_SIZE, pData, uLen);
    return pSession->SendPacket(out) == 1;
  }

  std::atomic<IUDPSession*> m_pLastSession{nullptr};

 private:
  static void Echo(IUDPSession* pSession, const UDPPacketBuffer* pPacket) {
    SendSingle(pSession, kEcho, pPacket->data + IM_HEAD_SIZE, pPacket->uLen - IM_HEAD_SIZE, false);
  }
};

// Writes through null in every send-side callback, after counting it.
class CFaultingSendSink : public CEchoSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    CEchoSink::OnSessionOpen(pSession, pPacket);
    pSession->PushMultipleBuffer(pSession->NextStreamID(), 7, kStream.data(), static_cast<uint32_t>(kStream.size()), 1);
  }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {
    ++m_nStreamEvents;
    HostWriteThroughNull();
  }
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {
    ++m_nPacketTimeOuts;
    HostWriteThroughNull();
  }
  void OnSessionTimeOut(IUDPSession*) override {
    ++m_nTimeOuts;
    HostWriteThroughNull();
  }

  std::atomic<int> m_nStreamEvents{0}, m_nPacketTimeOuts{0}, m_nTimeOuts{0};
};

// The peer sends one kEcho packet and waits for it to come back (among
// whatever else the module sent meanwhile).
bool EchoesBack(CHostPeer& peer, const std::string& text) {
  const size_t from = peer.Events().size();
  if (!peer.Send(kEcho, text, true)) return false;
  return CHostRun::WaitUntil([&] {
    peer.Run(10);
    for (size_t i = from; i < peer.Events().size(); ++i) {
      const CHostPeer::Event& e = peer.Events()[i];
      if (e.eType == dgfclient::CLIENT_EVENT_PACKET && e.usCmd == kEcho && e.data == text) return true;
    }
    return false;
  }, 10000);
}

}  // namespace

HOST_CASE(ARecursingCallbackIsCaughtEveryTime) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  CEchoSink sink;
  const uint16_t port = run.StartOnFreePort(module, 1, 10, &sink);
  CHostPeer peer;
  run.Check(peer.Connect(port), "a peer connects");
  const std::string line = "CUDPSession::PacketEvent Cmd:" + std::to_string(kRecurse) + " CmdType:83";
  for (int i = 1; i <= 2; ++i) {
    run.Check(peer.Send(kRecurse, "deeper", true), "overflow %d: the peer's packet makes OnSessionPacketRead recurse", i);
    peer.Run(50);
    run.Check(run.WaitForLine(CHostRun::kGeneralLog, line, static_cast<size_t>(i)),
              "overflow %d: the guard caught the stack overflow: \"%s\"", i, line.c_str());
  }
  run.Check(EchoesBack(peer, "still here"), "the same session still echoes after two overflows");
  CHostPeer next;
  run.Check(next.Connect(port) && EchoesBack(next, "new"), "a new peer connects on the same receive thread and is echoed");
  run.Check(module->GetSessionCount() == 2, "both sessions live");
  run.Check(run.CountLines(CHostRun::kGeneralLog, line) == 2, "exactly two overflow lines in the general log");
  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  run.Unload();
}

HOST_CASE(SendSideCallbacksThatFaultAreCaught) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  run.SetModuleTimeScale(20.0);
  CFaultingSendSink sink;
  const uint16_t port = run.StartOnFreePort(module, 1, 10, &sink);
  CHostPeer peer;
  run.Check(peer.Connect(port), "a peer connects");
  run.Check(peer.WaitFor(dgfclient::CLIENT_EVENT_STREAM, 10000), "the peer gets the host's stream");
  // The peer goes on until the module has its last acknowledgement.
  run.Check(CHostRun::WaitUntil([&] {
              peer.Run(10);
              return sink.m_nStreamEvents.load() > 0;
            }, 10000),
            "the delivered stream's OnSessionStreamEvent faults");
  run.Check(run.WaitForLine(CHostRun::kGeneralLog, "Error! CUDPSendQueue::OnSessionStreamEvent Exception"),
            "its line is in the general log");

  // From now on the peer is silent: it acknowledges nothing and sends no
  // keep-alive.
  IUDPSession* session = sink.m_pLastSession.load();
  for (int i = 1; i <= 2; ++i)
    run.Check(session != nullptr && CEchoSink::SendSingle(session, 9, "ack me", 6, true),
              "the host sends acknowledged packet %d that the peer never acknowledges", i);
  const bool packetLines = run.WaitForLine(CHostRun::kGeneralLog, "exception CUDPPacketEvent::OnEnd", 2, 20000);
  run.Check(packetLines, "both packets given up: OnSessionPacketTimeOut faults twice, caught twice (%d calls)",
            sink.m_nPacketTimeOuts.load());
  const bool timerLines = run.WaitForLine(CHostRun::kGeneralLog, "exception CUDPSendQueue::OnTimer", 2, 30000);
  run.Check(timerLines, "the silent peer: OnSessionTimeOut faults at two keep-alive periods, caught both times (%d calls)",
            sink.m_nTimeOuts.load());
  run.Check(sink.m_nPacketTimeOuts.load() == 2 && sink.m_nStreamEvents.load() == 1,
            "each packet and the stream were reported once");

  // The send thread serves on: the peer speaks again and is echoed.
  run.Check(EchoesBack(peer, "back again"), "the peer is echoed by the same send thread afterwards");
  run.Check(module->GetSessionCount() == 1, "the session lives");
  run.SetModuleTimeScale(1.0);
  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  run.Unload();
}
