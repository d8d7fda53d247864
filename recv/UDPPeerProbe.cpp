// SPDX-License-Identifier: MIT
#include "recv/UDPPeerProbe.h"

#include "NetInterfaces.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "runtime/ISendThread.h"
#include "runtime/QueueRequest.h"
#include "runtime/SingleWriterCounter.h"

void CUDPPeerProbe::OnCreateRequest(CUDPSession* pSession, const IMHead& head) {
  if (head.cCmdType != IM_TYPE_CREATE || !pSession->m_bEstablished) return;
  // A copy of the request that opened the session, or a session that is
  // closed already: no probe; the read queue goes on to count the request
  // as a wrong id and leaves it unanswered.
  if (head.uSeq == pSession->m_uPeerInitSeq) return;
  if (pSession->m_bReleaseListed.load(std::memory_order_acquire)) return;
  switch (pSession->m_uProbe) {
    case kProbing:
    case kGone:
      pSession->m_uRestartSeq = head.uSeq;  // the newest request is the one served
      return;
    case kAnswered:
      if (port::Elapsed(port::GetTickCount(), pSession->m_uProbeTick) < kQuietMs) return;
      break;
    default:
      break;
  }
  pSession->m_uProbe = kProbing;
  pSession->m_uProbeTick = port::GetTickCount();
  pSession->m_uProbesSent = 0;
  pSession->m_uRestartSeq = head.uSeq;
  Link(pSession);
  BumpSingleWriter(m_uProbes);
  SendProbe(pSession);
}

void CUDPPeerProbe::Answered(CUDPSession* pSession) {
  Unlink(pSession);
  pSession->m_uProbe = kAnswered;
  pSession->m_uProbeTick = port::GetTickCount();
}

void CUDPPeerProbe::OnTimeOut(uint32_t uNow) {
  CUDPSession* next = nullptr;
  for (CUDPSession* session = m_pFirst; session != nullptr; session = next) {
    next = session->m_pNextProbe;
    const uint32_t elapsed = port::Elapsed(uNow, session->m_uProbeTick);
    if (session->m_bReleaseListed.load(std::memory_order_acquire)) {
      // Closed meanwhile by its host: its release pass serves the new peer.
      Unlink(session);
      session->m_uProbe = kGone;
    } else if (elapsed >= kProbeWaitMs)
      PeerGone(session);
    else if (session->m_uProbesSent < kProbeCount && elapsed >= session->m_uProbesSent * kProbeIntervalMs)
      SendProbe(session);
  }
}

bool CUDPPeerProbe::OnRelease(CUDPSession* pSession, uint32_t* pSeq) {
  const uint8_t state = pSession->m_uProbe;
  if (state == kProbing) Unlink(pSession);
  pSession->m_uProbe = kNone;
  *pSeq = pSession->m_uRestartSeq;
  return state == kGone;
}

void CUDPPeerProbe::SendProbe(CUDPSession* pSession) {
  char out[IM_HEAD_SIZE];
  BuildKeepAlive(out, pSession->m_uSessionID);
  pSession->m_pSocket->SendTo(out, IM_HEAD_SIZE, pSession->m_uPeerIP, pSession->m_uPeerPort);
  ++pSession->m_uProbesSent;
}

void CUDPPeerProbe::PeerGone(CUDPSession* pSession) {
  Unlink(pSession);
  pSession->m_uProbe = kGone;
  BumpSingleWriter(m_uGone);
  // The send thread tells the host first and closes the session after, so
  // the release pass cannot take the session while the host is being told.
  QueueRequestSession rec = {};
  rec.head.uSessionID = pSession->m_uSessionID;
  rec.head.usCmd = pSession->RecordCmdOf(CMD_PEER_GONE);
  rec.pSession = pSession;
  pSession->m_pSendThread->PostRequest(&rec, sizeof rec);
}

void CUDPPeerProbe::Link(CUDPSession* pSession) {
  pSession->m_pPrevProbe = nullptr;
  pSession->m_pNextProbe = m_pFirst;
  if (m_pFirst != nullptr) m_pFirst->m_pPrevProbe = pSession;
  m_pFirst = pSession;
}

void CUDPPeerProbe::Unlink(CUDPSession* pSession) {
  if (pSession->m_pPrevProbe != nullptr)
    pSession->m_pPrevProbe->m_pNextProbe = pSession->m_pNextProbe;
  else
    m_pFirst = pSession->m_pNextProbe;
  if (pSession->m_pNextProbe != nullptr) pSession->m_pNextProbe->m_pPrevProbe = pSession->m_pPrevProbe;
  pSession->m_pPrevProbe = pSession->m_pNextProbe = nullptr;
}
