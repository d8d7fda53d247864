// SPDX-License-Identifier: MIT
#include "recv/UDPReadQueue.h"

#include "platform/FailureGuard.h"
#include "platform/Socket.h"
#include "protocol/Datagram.h"
#include "recv/UDPSession.h"
#include "recv/UDPSessionTable.h"
#include "runtime/CallbackScope.h"
#include "runtime/Guard.h"
#include "runtime/LogFile.h"
#include "runtime/ModuleState.h"

namespace {
// The window start: at least 4074, below 15707935 + 0xF1FF + 4074, uniform
// over that range and unpredictable: the opening packet is accepted on the
// session id and this number alone, so whoever could foresee both could
// open a session for an address that never spoke.
uint32_t WindowStart(CSystemRandom& random) { return 4074u + random.Below(15707935u + 0xF1FFu); }
}  // namespace

void CUDPSessionTimer::OnTimer(bool* /*pKeep*/) { m_pSession->OnTimerCheck(); }

CUDPReadQueue::CUDPReadQueue(CModuleState* pState, uint8_t uPortIndex, uint32_t uPort)
    : m_pSocket(nullptr), m_uStreamBufferLimit(0xFFFFFFFFu), m_uBufferLimit(0xFFFFFFFFu), m_uNoBufferLineTick(0),
      m_bNoBufferLine(false), m_uGuardLineTick(0), m_bGuardLine(false), m_uGuardsUnreported(0),
      m_uPort(uPort),
      m_uLastTimerTick(0),
      m_pSessionTable(new CUDPSessionTable(pState, uPortIndex)), m_uLastReleaseTick(0),
      m_uReleaseCount(0), m_pState(pState), m_uPortIndex(uPortIndex), m_uAddressShare(0), m_uRefusedFull(0),
      m_uRefusedShare(0), m_uDisplaced(0), m_uWrongSessionIDs(0), m_uGuardsRaised(0), m_uGuardHeldBack(0),
      m_uLineFull(0), m_uLineShare(0), m_uRefusalLineTick(0) {}

CUDPReadQueue::~CUDPReadQueue() {
  delete m_pSessionTable;
  std::vector<CUDPSession*>().swap(m_ReleaseList);
}

void CUDPReadQueue::Init(INetSocket* pSocket) {
  const uint32_t share = m_pState->PortShare();
  m_pSocket = pSocket;
  m_ReleaseList.reserve(kReleaseReserve);
  m_RestartedPeers.reserve(kRestartedPeersReserve);
  m_PacketPool.Init(share);
  if (const uint32_t budget = m_pState->PortBudget()) {
    m_uBufferLimit = budget > kMinBudgetBuffers ? budget : kMinBudgetBuffers;
    m_uStreamBufferLimit = m_uBufferLimit - m_uBufferLimit / kSingleReserveDivisor;
  }
  m_ReadStreamPool.Create(share);
  m_SessionTimerPool.Init(share);
  m_Timer.Init(kWheelGranularityMs, share);
  if (const uint32_t divisor = m_pState->m_uAddressShare) {
    const uint32_t addressShare = share / divisor;
    m_uAddressShare = addressShare > kMinAddressShare ? addressShare : kMinAddressShare;
  }
  m_uLastReleaseTick = m_uLastTimerTick = m_uRefusalLineTick = port::GetTickCount();
}

// ---- Datagrams -------------------------------------------------------------

void CUDPReadQueue::OnRecv(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  if (uLen > IM_MAX_DATAGRAM) return;  // ignored unread
  const CCallbackScope scope(CCallbackScope::kReceive);  // the host's sink may be called
  if (port::CallGuarded([&] { HandleDatagram(pData, uLen, uIP, uPort); })) return;
  if (uLen < IM_HEAD_SIZE)
    WriteLine(&g_GeneralLog, "Error! CUDPReadQueue::OnRecv Exception");
  else
    LogPrintf(&g_GeneralLog, "Error! CUDPReadQueue::OnRecv Cmd:%d Exception",
              static_cast<int>(LoadHead(pData).usCmd));
}

void CUDPReadQueue::HandleDatagram(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  // Too short for a header: no session can use it, and nothing past its end
  // may be read.
  if (uLen < IM_HEAD_SIZE) return;
  const IMHead head = LoadHead(pData);
  CUDPSession* session = m_pSessionTable->FindSession(uIP, uPort);
  if (session != nullptr) {
    if (head.uSessionID == session->m_uSessionID) {
      m_PeerProbe.Heard(session);
      if (session->m_bEstablished)
        session->OnSessionPacket(pData, head, uLen);
      else
        session->OnFirstPacket(pData, head, uLen);
      return;
    }
    if (!session->m_bEstablished && head.uSessionID == 0 &&
        port::Elapsed(port::GetTickCount(), session->m_uCreateTick) < kCreateReplyRepeatMs) {
      SendCreateReply(session, head);
      session->NoteCreateReplyRepeated();
      return;
    }
    if (head.uSessionID == 0) m_PeerProbe.OnCreateRequest(session, head);
    OnWrongSessionID(session, head);
    return;
  }
  if (IsCreateRequest(head)) CreateSession(head, uIP, uPort);
}

// ---- Guessed session ids -----------------------------------------------------

void CUDPReadQueue::OnWrongSessionID(CUDPSession* pSession, const IMHead& head) {
  LogNotice(&g_GeneralLog,
            "Notice! CUDPReadQueue::OnRecv pIMHead->uSessionID %d != %d pUDPSession->__GetSessionId()  ",
            static_cast<int>(head.uSessionID), static_cast<int>(pSession->m_uSessionID));
  Bump(m_uWrongSessionIDs);
  const uint32_t now = port::GetTickCount();
  if (!pSession->m_Guard.OnWrongID(head, now)) return;
  Bump(m_uGuardsRaised);
  // One line a second at most: a guesser may go through many sessions.
  ++m_uGuardsUnreported;
  if (m_bGuardLine && port::Elapsed(now, m_uGuardLineTick) < kGuardLinePeriodMs) return;
  m_bGuardLine = true;
  m_uGuardLineTick = now;
  char ip[16];
  port::FormatIPv4(pSession->m_uPeerIP, ip);
  LogPrintf(&g_GeneralLog,
            "CUDPReadQueue::OnRecv Session %u Of %s:%u On Guard After %u Wrong Session IDs (%u Sessions Put "
            "On Guard Since The Last Line)",
            pSession->m_uSessionID, ip, pSession->m_uPeerPort, pSession->m_Guard.GetWrongIDCount(),
            m_uGuardsUnreported);
  m_uGuardsUnreported = 0;
}

// ---- Sessions --------------------------------------------------------------

bool CUDPReadQueue::Admit(uint32_t uIP, CUDPSession** ppDisplace) {
  *ppDisplace = nullptr;
  const int64_t live = port::AtomicLoad(&m_pState->m_lSessionCount);
  const int64_t limit = m_pState->m_nMaxSessions;
  // Below three quarters of the limit nothing limits an address. Past it,
  // an address that holds its share gets no further session, established
  // or half-open, so that one address cannot take the table from the
  // others (a host behind a balancer turns this off).
  uint32_t sessions = 0, halfOpen = 0;
  if (live * 4 >= limit * 3) {
    m_pSessionTable->SourceCounts(uIP, &sessions, &halfOpen);
    if (m_uAddressShare != 0 && sessions >= m_uAddressShare) {
      CountRefusal(&m_uRefusedShare);
      return false;
    }
  }
  if (live < limit) return true;
  // A full table. A flood of create requests must not shut new peers out:
  // the request takes the place of the oldest half-open session, provided
  // that one has waited long enough to be no peer's handshake in progress
  // (longer for an address with half-open sessions of its own), and the
  // address does not hold its share of half-open sessions already.
  // Established sessions are never displaced.
  if (halfOpen >= m_pSessionTable->HalfOpenLimit()) {
    CountRefusal(&m_uRefusedShare);
    return false;
  }
  CUDPSession* oldest = m_pSessionTable->OldestHalfOpen();
  const uint32_t wait = kDisplaceAfterMs + halfOpen * kDisplaceStepMs;
  if (oldest == nullptr || port::Elapsed(port::GetTickCount(), oldest->m_uCreateTick) < wait) {
    CountRefusal(&m_uRefusedFull);
    return false;
  }
  *ppDisplace = oldest;
  return true;
}

void CUDPReadQueue::CreateSession(const IMHead& head, uint32_t uIP, uint32_t uPort) {
  CModuleState* state = m_pState;
  const uint32_t threads = static_cast<uint32_t>(state->m_SendThreads.size());
  if (threads == 0) return;  // a session needs a send thread to be bound to
  CUDPSession* displace = nullptr;
  if (!Admit(uIP, &displace)) return;
  // The displaced session was never shown to the host and has nothing on
  // its send thread: it is released at once. Its timer, still armed,
  // passes to the new session: a cancelled wheel node stays in its slot
  // until the wheel comes round to it, and a flood would pile up a node for
  // every displacement.
  CUDPSessionTimer* timer = nullptr;
  if (displace != nullptr) {
    timer = displace->m_pSessionTimer;
    displace->m_pSessionTimer = nullptr;
    ReleaseSession(displace);
    Bump(m_uDisplaced);
  }
  const bool armed = timer != nullptr;
  CUDPSession* session = m_pSessionTable->AllocSession();
  if (session == nullptr) {
    if (armed) {
      CFastTimer::Cancel(timer);
      m_SessionTimerPool.ReleaseObj(timer);
    }
    return;
  }
  if (!armed) timer = m_SessionTimerPool.FetchObj();
  if (timer == nullptr) {
    m_pSessionTable->FreeSession(session);
    return;
  }
  session->m_uPeerIP = uIP;
  session->m_uPeerPort = uPort;
  session->m_pSocket = m_pSocket;
  session->m_uCreateTick = port::GetTickCount();
  session->m_uRateCount = 0;
  session->m_uRateTick = session->m_uCreateTick;
  session->m_bEstablished = 0;
  session->m_bClosing = 0;
  timer->m_pSession = session;
  if (!armed) timer->m_pTimerNode = nullptr;
  session->m_pReadQueue = this;
  session->m_pSendThread = state->m_SendThreads[static_cast<uint32_t>(port::Random()) % threads];
  session->m_pSessionTimer = timer;
  session->m_RecvWindow.Reset(WindowStart(m_pSessionTable->GetRandom()));
  session->m_uPeerInitSeq = head.uSeq;
  // A session without its timer would never be checked, and one missing from
  // the map could never be found or released: undo it, unanswered, so that
  // the peer asks again.
  if ((!armed && !m_Timer.AddTimer(kSessionTimerMs, timer, -1)) || !m_pSessionTable->AddSession(session)) {
    DropSessionTimer(session);
    m_pSessionTable->FreeSession(session);
    return;
  }
  SendCreateReply(session, head);
}

void CUDPReadQueue::SendCreateReply(CUDPSession* pSession, const IMHead& head) {
  char out[IM_HEAD_SIZE];
  BuildCreateReply(out, pSession->m_uSessionID, head.uSeq, pSession->m_RecvWindow.GetExpected());
  m_pSocket->SendTo(out, IM_HEAD_SIZE, pSession->m_uPeerIP, pSession->m_uPeerPort);
}

void CUDPReadQueue::DropSessionTimer(CUDPSession* pSession) {
  CUDPSessionTimer* timer = pSession->m_pSessionTimer;
  if (timer == nullptr) return;
  CFastTimer::Cancel(timer);
  m_SessionTimerPool.ReleaseObj(timer);
  pSession->m_pSessionTimer = nullptr;
}

void CUDPReadQueue::AddReleaseSession(CUDPSession* pSession) {
  pSession->m_bReleaseListed.store(1, std::memory_order_release);
  port::CAutoLock lock(m_csRelease);
  m_ReleaseList.push_back(pSession);
  m_uReleaseCount.store(static_cast<uint32_t>(m_ReleaseList.size()), std::memory_order_release);
}

void CUDPReadQueue::RemoveReleaseSessions() {
  if (m_uReleaseCount.load(std::memory_order_acquire) == 0) return;
  // The guard runs inside the lock: a fault unwinds nothing, and the lock
  // must be left whatever happens. After a failure the list stays whole and
  // the next pass goes through it again (released sessions are skipped).
  m_csRelease.Enter();
  const bool ok = port::CallGuarded([&] {
    for (size_t i = 0; i < m_ReleaseList.size(); ++i) ReleaseSession(m_ReleaseList[i]);
  });
  if (ok) {
    std::vector<CUDPSession*>().swap(m_ReleaseList);
    m_uReleaseCount.store(0, std::memory_order_release);
  }
  m_csRelease.Leave();
  if (!ok) WriteLine(&g_GeneralLog, "Error! CUDPReadQueue::OnTimeOut RemoveReleaseSessions Exception");
  Guarded("Error! CUDPReadQueue::OnTimeOut ServeRestartedPeers Exception", [&] { ServeRestartedPeers(); });
}

void CUDPReadQueue::TrimPools() {
  // The guard runs inside the lock, which is left whatever happens.
  m_csPacketPool.Enter();
  bool ok = port::CallGuarded([&] { m_PacketPool.Trim(); });
  m_csPacketPool.Leave();
  if (ok) ok = port::CallGuarded([&] {
    m_SessionTimerPool.Trim();
    m_pSessionTable->TrimPools();
    m_Timer.Compact();
  });
  if (!ok) WriteLine(&g_GeneralLog, "Error! CUDPReadQueue::OnTimeOut TrimPools Exception");
}

void CUDPReadQueue::ReleaseSession(CUDPSession* pSession) {
  // Not in the map: released already (a session may be closed twice).
  if (!m_pSessionTable->RemoveSession(pSession)) return;
  uint32_t restartSeq = 0;
  const bool restarted = m_PeerProbe.OnRelease(pSession, &restartSeq);
  const uint32_t ip = pSession->m_uPeerIP, peerPort = pSession->m_uPeerPort;
  DropSessionTimer(pSession);
  pSession->Clean();
  m_pSessionTable->FreeSession(pSession);
  if (restarted && m_RestartedPeers.size() < kRestartedPeersReserve)
    m_RestartedPeers.push_back(RestartedPeer{ip, peerPort, restartSeq});
}

void CUDPReadQueue::ServeRestartedPeers() {
  // As their next create requests would be, without waiting for them: they
  // have been kept waiting for the old sessions' release pass already.
  for (size_t i = 0; i < m_RestartedPeers.size(); ++i) {
    const RestartedPeer peer = m_RestartedPeers[i];
    if (m_pSessionTable->FindSession(peer.uIP, peer.uPort) != nullptr) continue;
    CreateSession(MakeHead(0, 0, 0, IM_TYPE_CREATE, peer.uPeerSeq, 0), peer.uIP, peer.uPort);
  }
  m_RestartedPeers.clear();
}

// ---- Refusals and counters -------------------------------------------------

void CUDPReadQueue::CountRefusal(std::atomic<uint64_t>* pCounter) {
  Bump(*pCounter);
  if (pCounter == &m_uRefusedFull)
    ++m_uLineFull;
  else
    ++m_uLineShare;
  WriteRefusalLine(port::GetTickCount());
}

void CUDPReadQueue::WriteRefusalLine(uint32_t uNow) {
  // A flood is refused at every datagram, and each line costs a file open
  // and write: one line a second at most, with what it stands for.
  if (m_uLineFull + m_uLineShare == 0 || port::Elapsed(uNow, m_uRefusalLineTick) < kRefusalLinePeriodMs) return;
  LogPrintf(&g_GeneralLog,
            "CUDPReadQueue::CreateSession Refused port:%u count:%u (table full: %u, address over its share: %u)",
            m_uPort, m_uLineFull + m_uLineShare, m_uLineFull, m_uLineShare);
  m_uLineFull = m_uLineShare = 0;
  m_uRefusalLineTick = uNow;
}

CUDPReadQueue::Counters CUDPReadQueue::GetCounters() const {
  Counters c;
  c.uRefusedFull = m_uRefusedFull.load(std::memory_order_relaxed);
  c.uRefusedShare = m_uRefusedShare.load(std::memory_order_relaxed);
  c.uDisplaced = m_uDisplaced.load(std::memory_order_relaxed);
  c.uProbes = m_PeerProbe.GetProbeCount();
  c.uRestarts = m_PeerProbe.GetGoneCount();
  c.uWrongSessionIDs = m_uWrongSessionIDs.load(std::memory_order_relaxed);
  c.uGuardsRaised = m_uGuardsRaised.load(std::memory_order_relaxed);
  c.uGuardHeldBack = m_uGuardHeldBack.load(std::memory_order_relaxed);
  return c;
}

// ---- Periodic work and configuration ---------------------------------------

void CUDPReadQueue::OnTimeOut(uint32_t /*uValue*/) {
  const uint32_t now = port::GetTickCount();
  Guarded("Error! CUDPReadQueue::OnTimeOut PeerProbe Exception", [&] { m_PeerProbe.OnTimeOut(now); });
  WriteRefusalLine(now);
  if (port::Elapsed(now, m_uLastReleaseTick) >= kReleasePeriodMs) {
    m_uLastReleaseTick = now;
    RemoveReleaseSessions();
    TrimPools();
  }
  if (port::Elapsed(now, m_uLastTimerTick) >= kWheelGranularityMs) {
    m_uLastTimerTick = now;
    Guarded("Error! CUDPReadQueue::OnTimeOut FastTimer Exception", [&] { m_Timer.Tick(); });
  }
}

void CUDPReadQueue::OnConfigure() {
  // Socket level 0xFFFF: send buffer 0x1001, receive buffer 0x1002.
  const int32_t size = 16384;
  m_pSocket->SetOption(0xFFFF, 0x1001, &size, sizeof(size));
  m_pSocket->SetOption(0xFFFF, 0x1002, &size, sizeof(size));
}

// ---- Receive buffers -------------------------------------------------------

UDPPacketBuffer* CUDPReadQueue::Alloc(uint32_t uLimit) {
  port::CAutoLock lock(m_csPacketPool);
  if (m_PacketPool.GetUsedCount() >= uLimit) return nullptr;
  return m_PacketPool.FetchObj();
}

bool CUDPReadQueue::TakeNoBufferLine() {
  const uint32_t now = port::GetTickCount();
  if (m_bNoBufferLine && port::Elapsed(now, m_uNoBufferLineTick) < kNoBufferLinePeriodMs) return false;
  m_bNoBufferLine = true;
  m_uNoBufferLineTick = now;
  return true;
}

void CUDPReadQueue::FreeUDPPacket(UDPPacketBuffer* pPacket) {
  port::CAutoLock lock(m_csPacketPool);
  m_PacketPool.ReleaseObj(pPacket);
}
