// SPDX-License-Identifier: MIT
#include "send/SendQueueHandler.h"

#include <cstring>

#include "IUDPModule.h"
#include "platform/FailureGuard.h"
#include "runtime/LogFile.h"
#include "runtime/QueueRequest.h"

namespace {

// Carries a failure of ClearQueue on to the send thread's record guard once
// the queue is back in its pool.
struct CClearQueueFailure {};

// Copies instead of casting, so the record needs no particular alignment. A record shorter than
// the type is refused with out untouched; a longer one is accepted, which lets ReadQueue read the
// common head first and the full type after it.
template <class Record>
bool CopyRecord(const void* pRecord, uint32_t uLen, Record& out) {
  if (uLen < sizeof out) return false;
  std::memcpy(&out, pRecord, sizeof out);
  return true;
}

}  // namespace

CSendQueueHandler::CSendQueueHandler(CModuleState* pModule) : m_pModule(pModule) {}

// The members go in reverse order; none of their destructors reaches into
// another pool, so the order among them does not matter.
CSendQueueHandler::~CSendQueueHandler() {}

void CSendQueueHandler::Init() {
  const uint32_t n = m_pModule->ThreadShare();
  m_SendQueuePool.Init(n);
  m_SendQueueMap.Init(n + 1);
  // Every session holds its keep-alive timer for its whole life, and one
  // more while an acknowledged packet or a stream of it is in flight: room
  // for both from the start, which costs address space only (nodes are
  // carved when first needed), so that a burst of sends does not grow the
  // node pool chunk by chunk.
  m_TimerWheel.Init(kTimerGranularityMs, 2 * n);
  if (m_pModule->m_bFastRecovery) {
    m_pFastWheel.reset(new CFastTimer());
    m_pFastWheel->Init(kFastGranularityMs, n);
    m_uFastTickAt = port::GetTickCount();
  }
  m_PacketEventPool.Init(n);
  {
    port::CAutoLock lock(m_csPacketPool);
    m_PacketPool.Init(n);
  }
  m_StreamEntryPool.Init(n);
  m_PendingEntryPool.Init(n);
  m_KeyPacketPool.Create(n);
  m_QueueMapsPool.Init(n);
}

SendPacketBuffer* CSendQueueHandler::AllocUDPPacket() {
  port::CAutoLock lock(m_csPacketPool);
  return m_PacketPool.FetchObj();
}

// Accepts null, so callers may pass a slot that is already empty. The pool holds blocks, not bare
// packets, hence the step back from the packet to its block.
void CSendQueueHandler::FreeUDPPacket(SendPacketBuffer* pPacket) {
  if (pPacket == nullptr) return;
  port::CAutoLock lock(m_csPacketPool);
  m_PacketPool.ReleaseObj(CSendPacketBlock::FromPacket(pPacket));
}

// Takes up to uCount packets under a single lock. A pool that runs dry gives a shorter chain, not
// a failure: asked for 5 with 3 left, it returns 3 linked packets and sets *pTaken to 3. With none
// taken the result is null, so callers must compare *pTaken with what they asked for.
SendPacketBuffer* CSendQueueHandler::AllocUDPPacketChain(uint32_t uCount, uint32_t* pTaken) {
  SendPacketBuffer* first = nullptr;
  SendPacketBuffer** link = &first;
  uint32_t taken = 0;
  port::CAutoLock lock(m_csPacketPool);
  for (; taken < uCount; ++taken) {
    SendPacketBuffer* packet = m_PacketPool.FetchObj();
    if (packet == nullptr) break;
    *link = packet;
    link = &packet->pNext;
  }
  *link = nullptr;
  *pTaken = taken;
  return first;
}

void CSendQueueHandler::FreePacketChain(SendPacketBuffer* pFirst) {
  if (pFirst == nullptr) return;
  port::CAutoLock lock(m_csPacketPool);
  while (pFirst != nullptr) {
    // Read before the release: once back in the pool, the packet may no longer be touched.
    SendPacketBuffer* next = pFirst->pNext;
    m_PacketPool.ReleaseObj(CSendPacketBlock::FromPacket(pFirst));
    pFirst = next;
  }
}

CUDPSendQueue* CSendQueueHandler::FindSendQueue(uint32_t uSessionID, uint8_t uPortIndex) const {
  return m_SendQueueMap.Find(uSessionID, uPortIndex);
}

void CSendQueueHandler::ReadQueue(const void* pRecord, uint32_t uLen) {
  QueueRequest head;
  if (!CopyRecord(pRecord, uLen, head)) return;
  // Ids are unique per port only: the port index names the session with it.
  const uint8_t portIndex = RecordPortIndex(head.usCmd);
  switch (RecordCommand(head.usCmd)) {
    case CMD_SEND_PACKET: {
      QueueRequestPacket rec;
      if (!CopyRecord(pRecord, uLen, rec)) return;
      CUDPSendQueue* queue = FindSendQueue(head.uSessionID, portIndex);
      if (queue == nullptr) {
        ReportNoSendQueue(head.uSessionID, "packet");
        FreeUDPPacket(rec.pPacket);
      } else {
        SendNOKeyUDPPacket(queue, rec.pPacket);
      }
      break;
    }
    case CMD_SEND_STREAM: {
      QueueRequestPacket rec;
      if (CopyRecord(pRecord, uLen, rec)) ProcessSendStream(head.uSessionID, portIndex, rec.pPacket);
      break;
    }
    case CMD_ACK: {
      QueueRequestAck rec;
      if (!CopyRecord(pRecord, uLen, rec)) return;
      CUDPSendQueue* queue = FindSendQueue(head.uSessionID, portIndex);
      if (queue != nullptr) AckPacket(queue, LoadHead(pRecord));
      break;
    }
    case CMD_TICK:
      m_uTicks.store(m_uTicks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      m_TimerWheel.Tick();
      // At most once a second whatever the ticks' pace (a benchmark may
      // tick faster): memory housekeeping needs no more.
      if (port::Elapsed(port::GetTickCount(), m_uTrimTick) >= kTrimPeriodMs) {
        m_uTrimTick = port::GetTickCount();
        TrimPools();
      }
      break;
    case CMD_CREATE_QUEUE: {
      QueueRequestCreate rec;
      if (CopyRecord(pRecord, uLen, rec)) ProcessCreateQueue(rec);
      break;
    }
    case CMD_REMOVE_QUEUE:
      ProcessRemoveQueue(head.uSessionID, portIndex);
      break;
    case CMD_KEEPALIVE: {
      CUDPSendQueue* queue = FindSendQueue(head.uSessionID, portIndex);
      if (queue != nullptr) queue->KeepAliveSeen();
      break;
    }
    case CMD_PEER_GONE: {
      QueueRequestSession rec;
      if (CopyRecord(pRecord, uLen, rec)) ProcessPeerGone(head.uSessionID, portIndex, rec.pSession);
      break;
    }
    default:
      LogPrintf(&g_GeneralLog, "CSendQueueHandler::ReadQueue INVALID CMD %d", head.usCmd);
      break;
  }
}

void CSendQueueHandler::ProcessSendStream(uint32_t uSessionID, uint8_t uPortIndex, SendPacketBuffer* pChain) {
  if (pChain == nullptr) return;
  CUDPSendQueue* queue = FindSendQueue(uSessionID, uPortIndex);
  if (queue == nullptr) {
    ReportNoSendQueue(uSessionID, "stream");
    FreePacketChain(pChain);
    return;
  }
  if (!queue->SendStream(pChain)) {
    const uint32_t streamID = LoadHead(pChain->data).uStreamID;
    // The chain goes back even when the host fails inside its callback.
    queue->ReportStreamEvent(streamID, -1);
    FreePacketChain(pChain);
  }
}

// A host sent on a session whose send queue it never created (or that is
// closed): the host API accepts the send, so this line is the only sign of
// the mistake. A run of sends for one session writes one line.
void CSendQueueHandler::ReportNoSendQueue(uint32_t uSessionID, const char* pWhat) {
  // The flag is needed besides the id, since the first failing session could equal the field's
  // initial value. Sends on sessions 7, 7, 9, 7 write three lines: just the directly repeated 7 is
  // silent.
  if (m_bNoQueueReported && m_uNoQueueSession == uSessionID) return;
  m_bNoQueueReported = true;
  m_uNoQueueSession = uSessionID;
  LogPrintf(&g_GeneralLog,
            "CSendQueueHandler::ReadQueue No Send Queue %u: %s dropped (CreateSendQueue not called or failed, or the "
            "session is closed)",
            uSessionID, pWhat);
}

void CSendQueueHandler::ProcessCreateQueue(const QueueRequestCreate& rec) {
  const uint32_t sessionID = rec.head.uSessionID;
  // A second create for a live queue is refused: the queue keeps its
  // numbering, pending packets, streams and keep-alive timer.
  if (FindSendQueue(sessionID, RecordPortIndex(rec.head.usCmd)) != nullptr) {
    LogPrintf(&g_GeneralLog, "ProcessCreateQueue Queue Exists %d", static_cast<int>(sessionID));
    return;
  }
  CUDPSendQueue* queue = m_SendQueuePool.FetchObj();
  if (queue == nullptr) {
    LogPrintf(&g_GeneralLog, "ProcessCreateQueue FetchObj Fail %d", static_cast<int>(sessionID));
    return;
  }
  queue->Setup(this, rec);  // the table finds the queue by the id and port index it holds
  if (!m_SendQueueMap.Add(queue)) {
    LogPrintf(&g_GeneralLog, "ProcessCreateQueue Add Fail %d", static_cast<int>(sessionID));
    m_SendQueuePool.ReleaseObj(queue);
    return;
  }
  // Without a timer the queue sends no keep-alive and reports no time-out.
  m_TimerWheel.AddTimer(CUDPSendQueue::kKeepAliveMs, queue, -1);
}

void CSendQueueHandler::ProcessRemoveQueue(uint32_t uSessionID, uint8_t uPortIndex) {
  CUDPSendQueue* queue = m_SendQueueMap.Remove(uSessionID, uPortIndex);
  if (queue == nullptr) {
    LogNotice(&g_GeneralLog, "Notice! ProcessRemoveQueue Remove Fail %d", static_cast<int>(uSessionID));
    return;
  }
  LogNotice(&g_GeneralLog, "Notice! ProcessRemoveQueue Remove Succ %d", static_cast<int>(uSessionID));
  const bool cleared = port::CallGuarded([queue] { queue->ClearQueue(); });
  m_SendQueuePool.ReleaseObj(queue);
  if (!cleared) throw CClearQueueFailure();
}

void CSendQueueHandler::ProcessPeerGone(uint32_t uSessionID, uint8_t uPortIndex, IUDPSession* pSession) {
  // In this order: the host is told while the session is still whole, its
  // send queue goes (nothing more is sent or reported for it), and Close
  // puts it on the release list last, so that the release pass cannot take
  // it while the host is being told. A host that closes it in the callback
  // closes it twice, which releases it once.
  if (IUDPModuleSink* sink = GetSink()) {
    if (!port::CallGuarded([&] { sink->OnSessionTimeOut(pSession); }))
      WriteLine(&g_GeneralLog, "Error! CSendQueueHandler::ProcessPeerGone OnSessionTimeOut Exception");
  }
  const bool removed = FindSendQueue(uSessionID, uPortIndex) == nullptr ||
                       port::CallGuarded([&] { ProcessRemoveQueue(uSessionID, uPortIndex); });
  pSession->Close();
  if (!removed) throw CClearQueueFailure();
}

// A packet that wants no acknowledgement is sent once and freed. One that does is numbered and
// kept for resending, or waits its turn in the backlog.
void CSendQueueHandler::SendNOKeyUDPPacket(CUDPSendQueue* pQueue, SendPacketBuffer* pPacket) {
  if (pPacket == nullptr) return;
  if ((LoadHead(pPacket->data).ucFlags & IM_FLAG_ACK_WANTED) == 0) {
    pQueue->SendPacket(pPacket);
    FreeUDPPacket(pPacket);
    return;
  }
  // Both tests matter: even when a number is free, a new packet may not overtake those already
  // waiting.
  if (!pQueue->HasWaiting() && pQueue->CanNumberNext()) {
    SendAcknowledged(pQueue, pPacket);
    return;
  }
  // Behind the others, in order; a full backlog refuses it.
  if (!pQueue->PushWaiting(pPacket)) {
    pQueue->ReportPacketRefused();
    FreeUDPPacket(pPacket);
  }
}

void CSendQueueHandler::SendWaitingPackets(CUDPSendQueue* pQueue) {
  while (pQueue->HasWaiting() && pQueue->CanNumberNext()) SendAcknowledged(pQueue, pQueue->PopWaiting());
}

void CSendQueueHandler::SendAcknowledged(CUDPSendQueue* pQueue, SendPacketBuffer* pPacket) {
  bool keep = false;
  CUDPPacketEvent* event = m_PacketEventPool.FetchObj();
  if (event != nullptr) {
    pPacket->pEvent = event;
    if (!pQueue->AddQueue(pPacket)) {
      m_PacketEventPool.ReleaseObj(event);
    } else if (m_TimerWheel.AddTimer(kPacketEventIntervalMs, event, kPacketEventFirings)) {
      event->Arm(pQueue, pPacket);
      if (m_pFastWheel != nullptr) event->SetSentTick(port::GetTickCount());
      keep = true;
    } else {
      WriteLine(&g_GeneralLog, "CSendQueueHandler::SendNOKeyUDPPacket AddTimer Fail");
      pQueue->TakePending(LoadHead(pPacket->data).uSeq);
      m_PacketEventPool.ReleaseObj(event);
    }
    if (!keep) pPacket->pEvent = nullptr;
  }
  pQueue->SendPacket(pPacket);
  if (!keep) FreeUDPPacket(pPacket);
}

// With flags 0, uSeq is the number of a single packet. Otherwise uSeq names the stream and
// uStreamID carries the answer: 5 in a mask answer means slots 0 and 2 arrived (binary 101), while
// 5 in a slot answer means slot 5.
void CSendQueueHandler::AckPacket(CUDPSendQueue* pQueue, const IMHead& ack) {
  if (ack.ucFlags == 0) {
    pQueue->AckSinglePacket(ack.uSeq);
    return;
  }
  CSendDgramFlow* stream = pQueue->FindStream(ack.uSeq);
  if (stream == nullptr) return;
  if (ack.ucFlags & IM_FLAG_MASK_ACK)
    stream->OnSegmentAck(ack.uStreamID);
  else if (ack.ucFlags & IM_FLAG_SLOT_ACK)
    stream->OnPacketAck(ack.uStreamID);
  else if ((ack.ucFlags & IM_FLAG_STREAM_HELD_ACK) && ack.uSeq != 0)
    // uSeq 0 is the receiver's answer for a stream it dropped: it names no
    // stream, even when the host happens to use stream id 0.
    stream->OnStreamAck();
}

void CSendQueueHandler::TrimPools() {
  // The guard runs inside the lock, which is left whatever happens.
  m_csPacketPool.Enter();
  const bool ok = port::CallGuarded([&] { m_PacketPool.Trim(); });
  m_csPacketPool.Leave();
  if (!ok) WriteLine(&g_GeneralLog, "Error! CSendQueueHandler::TrimPools Exception");
  m_PacketEventPool.Trim();
  m_PendingEntryPool.Trim();
  m_StreamEntryPool.Trim();
  m_QueueMapsPool.Trim();
  m_SendQueuePool.Trim();
  m_TimerWheel.Compact();
  if (m_pFastWheel) m_pFastWheel->Compact();
}

CSendQueueMaps* CSendQueueHandler::FetchQueueMaps() {
  CSendQueueMaps* maps = m_QueueMapsPool.FetchObj();
  if (maps == nullptr) return nullptr;
  // InitOn does nothing for a map that has its buckets already.
  maps->m_PendingMap.InitOn(maps->m_PendingBuckets, CUDPSendQueue::kPendingBuckets, &m_PendingEntryPool);
  maps->m_StreamMap.InitOn(maps->m_StreamBuckets, CUDPSendQueue::kStreamBuckets, &m_StreamEntryPool);
  return maps;
}

CSendDgramFlow* CSendQueueHandler::AllocDgramFlow() {
  CSendDgramFlow* stream = m_KeyPacketPool.FetchObj();
  if (stream == nullptr) {
    LogPrintf(&g_GeneralLog, "CSendQueueHandler::SendKeyUDPPacket m_KeyPacketPool.FetchObj Fail memcount:%d",
              static_cast<int>(m_KeyPacketPool.GetUsedCount()));
    return nullptr;
  }
  // A pooled object still carries its last stream's state. ClearSegment leaves the late-answer
  // ledger, the last key hash and the round trip alone, so a new stream needs ClearHistory too, or
  // it would discount answers on account of a stream that is gone.
  stream->ClearSegment();
  stream->ClearHistory();
  return stream;
}

// The stream's Finish calls this last, after its packets and timer are gone; the object must not
// be used afterwards.
void CSendQueueHandler::FreeDgramFlow(CSendDgramFlow* pStream) {
  if (!m_KeyPacketPool.ReleaseObj(pStream)) WriteLine(&g_GeneralLog, "CSendQueueHandler::FreeDgramFlow Fail");
}

void CSendQueueHandler::RunFastTimers(uint32_t uNow) {
  if (m_pFastWheel == nullptr) return;
  uint32_t due = port::Elapsed(uNow, m_uFastTickAt) / kFastGranularityMs;
  if (due == 0) return;
  m_uFastTickAt += due * kFastGranularityMs;
  if (due > CFastTimer::kSlotCount) due = CFastTimer::kSlotCount;
  while (due-- > 0) m_pFastWheel->Tick();
}

void CSendQueueHandler::AddDgramFlowToTimer(CSendDgramFlow* pStream) {
  const bool armed = m_pFastWheel != nullptr ? pStream->ArmFastTimer()
                                             : m_TimerWheel.AddTimer(kDgramFlowIntervalMs, pStream, kDgramFlowFirings);
  if (!armed)
    LogPrintf(&g_GeneralLog, "CSendQueueHandler::AddDgramFlowToTimer Fail Timer Count:%d",
              static_cast<int>(GetStreamWheel().GetTimerCount()));
}
