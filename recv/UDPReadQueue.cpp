// SPDX-License-Identifier: MIT
#include "recv/UDPReadQueue.h"

#include "platform/FailureGuard.h"
#include "protocol/Datagram.h"
#include "recv/UDPSession.h"
#include "recv/UDPSessionTable.h"
#include "runtime/CallbackScope.h"
#include "runtime/Guard.h"
#include "runtime/LogFile.h"
#include "runtime/ModuleState.h"

namespace {
// The window start: at least 4074, below 15707935 + 0xF1FF + 4074.
uint32_t WindowStart(uint32_t uSessionsOut, uint32_t uNow) {
  const uint32_t r = static_cast<uint32_t>(port::Random());
  return (uSessionsOut + r) % 15707935u + (uNow & 0xF1FFu) + 4074u;
}
}  // namespace

void CUDPSessionTimer::OnTimer(bool* /*pKeep*/) { m_pSession->OnTimerCheck(); }

CUDPReadQueue::CUDPReadQueue(CModuleState* pState, uint8_t uPortIndex, uint32_t uPort)
    : m_pSocket(nullptr), m_uStreamBufferLimit(0xFFFFFFFFu), m_uBufferLimit(0xFFFFFFFFu), m_uNoBufferLineTick(0),
      m_bNoBufferLine(false), m_uPort(uPort),
      m_uLastTimerTick(0),
      m_pSessionTable(new CUDPSessionTable(pState, uPortIndex)), m_uLastReleaseTick(0),
      m_uReleaseCount(0), m_pState(pState), m_uPortIndex(uPortIndex) {}

CUDPReadQueue::~CUDPReadQueue() {
  delete m_pSessionTable;
  std::vector<CUDPSession*>().swap(m_ReleaseList);
}

void CUDPReadQueue::Init(INetSocket* pSocket) {
  const uint32_t share = m_pState->PortShare();
  m_pSocket = pSocket;
  m_ReleaseList.reserve(kReleaseReserve);
  m_PacketPool.Init(share);
  if (const uint32_t budget = m_pState->PortBudget()) {
    m_uBufferLimit = budget > kMinBudgetBuffers ? budget : kMinBudgetBuffers;
    m_uStreamBufferLimit = m_uBufferLimit - m_uBufferLimit / kSingleReserveDivisor;
  }
  m_ReadStreamPool.Create(share);
  m_SessionTimerPool.Init(share);
  m_Timer.Init(kWheelGranularityMs, share);
  m_uLastReleaseTick = m_uLastTimerTick = port::GetTickCount();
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
      if (session->m_bEstablished)
        session->OnSessionPacket(pData, head, uLen);
      else
        session->OnFirstPacket(pData, head, uLen);
      return;
    }
    if (!session->m_bEstablished && head.uSessionID == 0 &&
        port::Elapsed(port::GetTickCount(), session->m_uCreateTick) < kCreateReplyRepeatMs) {
      SendCreateReply(session, head);
      return;
    }
    LogNotice(&g_GeneralLog,
              "Notice! CUDPReadQueue::OnRecv pIMHead->uSessionID %d != %d pUDPSession->__GetSessionId()  ",
              static_cast<int>(head.uSessionID), static_cast<int>(session->m_uSessionID));
    return;
  }
  if (IsCreateRequest(head)) CreateSession(head, uIP, uPort);
}

// ---- Sessions --------------------------------------------------------------

void CUDPReadQueue::CreateSession(const IMHead& head, uint32_t uIP, uint32_t uPort) {
  CModuleState* state = m_pState;
  const uint32_t threads = static_cast<uint32_t>(state->m_SendThreads.size());
  if (threads == 0) return;  // a session needs a send thread to be bound to
  // A flood of create requests must not shut new peers out. One source
  // address holds at most its share of half-open sessions; past it, its
  // requests are dropped unanswered. And on a full table a request takes
  // the place of this port's oldest half-open session, so that a peer that
  // completes its handshake within a round trip always gets in; established
  // sessions are never displaced. The displaced session was never shown to
  // the host and has nothing on its send thread: it is released at once.
  // Its timer, still armed, passes to the new session: a cancelled wheel
  // node stays in its slot until the wheel comes round to it, and a flood
  // would pile up a node for every displacement.
  if (m_pSessionTable->HalfOpenCount(uIP) >= m_pSessionTable->HalfOpenLimit()) return;
  CUDPSessionTimer* timer = nullptr;
  if (port::AtomicLoad(&state->m_lSessionCount) >= state->m_nMaxSessions) {
    CUDPSession* oldest = m_pSessionTable->OldestHalfOpen();
    if (oldest == nullptr) return;
    timer = oldest->m_pSessionTimer;
    oldest->m_pSessionTimer = nullptr;
    ReleaseSession(oldest);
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
  session->m_RecvWindow.Reset(WindowStart(m_pSessionTable->GetUsedCount(), session->m_uCreateTick));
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
}

void CUDPReadQueue::ReleaseSession(CUDPSession* pSession) {
  // Not in the map: released already (a session may be closed twice).
  if (!m_pSessionTable->RemoveSession(pSession)) return;
  DropSessionTimer(pSession);
  pSession->Clean();
  m_pSessionTable->FreeSession(pSession);
}

// ---- Periodic work and configuration ---------------------------------------

void CUDPReadQueue::OnTimeOut(uint32_t /*uValue*/) {
  const uint32_t now = port::GetTickCount();
  if (port::Elapsed(now, m_uLastReleaseTick) >= kReleasePeriodMs) {
    m_uLastReleaseTick = now;
    RemoveReleaseSessions();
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
