// SPDX-License-Identifier: MIT
// The public face of the peer library: every operation goes to the peer's
// CPeerCore.
#include "client/ClientPeer.h"

#include "DgramFlow.h"
#include "client/PeerCore.h"
#include "platform/Socket.h"

namespace dgfclient {

const char* GetVersion() { return DGRAMFLOW_VERSION; }

bool ResolveIPv4(const char* host, uint32_t* pIP) { return port::ResolveIPv4(host, pIP); }

void FormatIPv4(uint32_t uIP, char* buf) { port::FormatIPv4(uIP, buf); }

CClientPeer::CClientPeer(const ClientConfig& config) : m_pCore(new CPeerCore(config)) {}

// Defined here because destroying the containers of OutPacket, InFlight and EventSlot needs the
// complete types above.
CClientPeer::~CClientPeer() = default;

bool CClientPeer::Connect(const char* host, uint16_t usPort, uint16_t usOpenCmd,
                          const void* pOpenData, uint32_t uOpenLength) {
  uint32_t ip = 0;
  if (!ResolveIPv4(host, &ip)) return false;
  return m_pCore->Connect(ip, usPort, usOpenCmd, pOpenData, uOpenLength);
}

bool CClientPeer::Connect(uint32_t uIP, uint16_t usPort, uint16_t usOpenCmd, const void* pOpenData,
                          uint32_t uOpenLength) {
  return m_pCore->Connect(uIP, usPort, usOpenCmd, pOpenData, uOpenLength);
}

void CClientPeer::Disconnect() { m_pCore->Disconnect(); }

int CClientPeer::Service(uint32_t uTimeoutMs, ClientEvent* pEvent) {
  return m_pCore->Service(uTimeoutMs, pEvent);
}

int CClientPeer::CheckEvents(ClientEvent* pEvent) { return m_pCore->CheckEvents(pEvent); }

bool CClientPeer::Flush(uint32_t uTimeoutMs) { return m_pCore->Flush(uTimeoutMs); }

bool CClientPeer::SendPacket(uint16_t usCmd, const void* pData, uint32_t uLength, bool bAcknowledged,
                             uint32_t uTag) {
  return m_pCore->SendPacket(usCmd, pData, uLength, bAcknowledged, uTag);
}

uint32_t CClientPeer::SendStream(uint16_t usCmd, const void* pData, uint32_t uLength) {
  return m_pCore->SendStream(usCmd, pData, uLength);
}

ClientState CClientPeer::State() const { return m_pCore->State(); }
uint32_t CClientPeer::SessionID() const { return m_pCore->SessionID(); }
uint32_t CClientPeer::BudgetAvailable() { return m_pCore->BudgetAvailable(); }
uint32_t CClientPeer::PendingSends() const { return m_pCore->PendingSends(); }
const ClientStats& CClientPeer::Stats() { return m_pCore->Stats(); }
intptr_t CClientPeer::SocketHandle() const { return m_pCore->Socket().Handle(); }
uint16_t CClientPeer::LocalPort() const { return m_pCore->Socket().LocalPort(); }
uint32_t CClientPeer::NextTimerMs() { return m_pCore->NextTimerMs(); }

}  // namespace dgfclient
