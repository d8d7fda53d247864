#include "recv/UDPSessionTable.h"

#include "platform/Port.h"
#include "send/ModuleState.h"

CUDPSessionTable::CUDPSessionTable(CModuleState* pState, uint8_t uPortIndex)
    : m_uPortIndex(uPortIndex), m_pState(pState) {
  const uint32_t share = pState->PortShare();
  m_SessionPool.Create(share);
  // One bucket per session but one, and at least one whatever the share.
  m_AddressMap.Init(share, share > 1 ? share - 1 : 1, nullptr);
  m_EntryPool.Init(share);
  m_StreamsPool.Init(share);
}

CUDPSessionTable::~CUDPSessionTable() {}

CUDPSession* CUDPSessionTable::AllocSession() {
  CUDPSession* session = m_SessionPool.FetchObj();
  if (session == nullptr) return nullptr;
  session->m_pSessionTable = this;
  const uint32_t r = static_cast<uint32_t>(port::Random());
  session->m_uSessionID = r % 1024 + (m_uPortIndex << 28) + session->m_uSerial * 1025u;
  session->m_uPeerInitSeq = 0;
  session->m_uLastStreamID = 0;
  // A stream state left by a release that failed half-way starts empty.
  if (CUDPSessionStreams* streams = session->m_pStreams) {
    streams->m_uStreamCount = 0;
    streams->m_FinishedStreams.Clear();
  }
  session->m_pSessionTimer = nullptr;
  port::AtomicIncrement(&m_pState->m_lSessionCount);
  return session;
}

CUDPSessionStreams* CUDPSessionTable::FetchStreams() {
  CUDPSessionStreams* streams = m_StreamsPool.FetchObj();
  if (streams == nullptr) return nullptr;
  // A block used before keeps its map's buckets and comes back empty.
  streams->m_FinishedStreams.Init(CUDPSession::kMaxStreams, CUDPSession::kFinishedBuckets, &m_EntryPool);
  streams->m_uStreamCount = 0;
  return streams;
}

void CUDPSessionTable::FreeSession(CUDPSession* pSession) {
  if (m_SessionPool.ReleaseObj(pSession)) port::AtomicDecrement(&m_pState->m_lSessionCount);
}

CUDPSession* CUDPSessionTable::FindSession(uint32_t uIP, uint32_t uPort) const {
  CUDPSession* session = nullptr;
  return m_AddressMap.Find(PeerKey(uIP, uPort), session) ? session : nullptr;
}

bool CUDPSessionTable::AddSession(CUDPSession* pSession) {
  return m_AddressMap.Add(PeerKey(pSession->m_uPeerIP, pSession->m_uPeerPort), pSession);
}

bool CUDPSessionTable::RemoveSession(CUDPSession* pSession) {
  return m_AddressMap.Remove(PeerKey(pSession->m_uPeerIP, pSession->m_uPeerPort));
}
