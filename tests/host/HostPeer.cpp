// SPDX-License-Identifier: MIT
#include "host/HostPeer.h"

#include <chrono>
#include <cstring>

#include "protocol/IMHead.h"

namespace {

const uint32_t kLoopback = dgfclient::MakeIPv4(127, 0, 0, 1);

// The case's own retries are the ones that count: the peer's keep-alive and
// retransmission timers stay as a client application has them.
dgfclient::ClientConfig PeerConfig() {
  dgfclient::ClientConfig config;
  config.uConnectRetryMs = 200;
  return config;
}

// Volatile, so the compiler must load the pointer and cannot see that the write goes through null.
int* volatile g_pNull = nullptr;

// Never reached: it keeps the compiler from proving the recursion endless.
volatile unsigned g_uRecursionLimit = 0xFFFFFFFFu;

// Each frame keeps a buffer alive past the call, so the stack runs out. Not
// instrumented: the abandoned frames leave no poisoned redzones behind.
__attribute__((noinline, no_sanitize("address"))) unsigned Recurse(unsigned uDepth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(uDepth);
  if (uDepth == g_uRecursionLimit) return 0;
  const unsigned below = Recurse(uDepth + 1);
  // Passing the buffer's address here, after the call, keeps the frame in use and rules out a tail
  // call that would reuse it.
  __asm__ volatile("" : : "r"(frame) : "memory");
  return below + static_cast<unsigned char>(frame[0]);
}

}  // namespace

// Uninstrumented, so the write itself faults instead of a sanitizer check reporting it first.
__attribute__((no_sanitize("address", "undefined"), noinline)) void HostWriteThroughNull() { *g_pNull = 1; }

void HostRecurseWithoutEnd() { Recurse(0); }

uint16_t PacketCmd(const UDPPacketBuffer* pPacket) {
  // Copied out because the data bytes need not be aligned for IMHead; the packet must hold a whole
  // header.
  IMHead head;
  std::memcpy(&head, pPacket->data, sizeof head);
  return head.usCmd;
}

CHostPeer::CHostPeer() : m_peer(PeerConfig()) {}

bool CHostPeer::Connect(uint16_t usPort, uint16_t usOpenCmd, int timeoutMs) {
  if (!m_peer.Connect(kLoopback, usPort, usOpenCmd)) return false;
  return WaitFor(dgfclient::CLIENT_EVENT_CONNECTED, timeoutMs);
}

bool CHostPeer::Send(uint16_t usCmd, const std::string& data, bool bAcknowledged) {
  // 448 bytes still go as one packet, 449 as a stream, where bAcknowledged has no effect.
  if (data.size() > 448) return m_peer.SendStream(usCmd, data.data(), static_cast<uint32_t>(data.size())) != 0;
  return m_peer.SendPacket(usCmd, data.data(), static_cast<uint32_t>(data.size()), bAcknowledged);
}

bool CHostPeer::ServiceOnce(uint32_t uWaitMs) {
  dgfclient::ClientEvent ev;
  const int r = m_peer.Service(uWaitMs, &ev);
  if (r == 1) {
    m_events.push_back(Event{ev.eType, ev.usCmd, ev.uStreamID, ev.nCode,
                             std::string(reinterpret_cast<const char*>(ev.pData), ev.uLength)});
  }
  // True also when no event came; only a negative result ends the callers' loops.
  return r >= 0;
}

void CHostPeer::Run(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && ServiceOnce(5)) {
  }
}

// Earlier events count too: to wait for a second one, pass count 2. With timeoutMs 0 only stored
// events are looked at.
bool CHostPeer::WaitFor(dgfclient::ClientEventType type, int timeoutMs, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Count(type) < count) {
    if (std::chrono::steady_clock::now() >= end || !ServiceOnce(10)) return Count(type) >= count;
  }
  return true;
}

size_t CHostPeer::Count(dgfclient::ClientEventType type) const {
  size_t n = 0;
  for (const Event& e : m_events) n += e.eType == type;
  return n;
}

void CHostSink::FreeChain(IUDPSession* pSession, UDPPacketBuffer* pFirst) {
  while (pFirst != nullptr) {
    // Read before the buffer goes back, as it may not be touched afterwards.
    UDPPacketBuffer* next = pFirst->pNext;
    pSession->FreeUDPPacket(pFirst);
    pFirst = next;
  }
}

void CHostSink::OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
  Count();
  pSession->FreeUDPPacket(pPacket);
}

void CHostSink::OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t, uint32_t) {
  Count();
  FreeChain(pSession, pFirst);
}

void CHostSink::OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
  Count();
  pSession->FreeUDPPacket(pPacket);
}

void CHostSink::OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) { Count(); }
void CHostSink::OnSessionTimeOut(IUDPSession*) { Count(); }
void CHostSink::OnSessionPacketTimeOut(IUDPSession*, uint32_t) { Count(); }
