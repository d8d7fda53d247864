// SPDX-License-Identifier: MIT
#include "send/UDPSendQueue.h"

#include "IUDPModule.h"
#include "NetInterfaces.h"
#include "protocol/Datagram.h"
#include "protocol/FastRecovery.h"
#include "runtime/Guard.h"
#include "runtime/LogFile.h"
#include "runtime/QueueRequest.h"
#include "send/SendDgramFlow.h"
#include "send/SendQueueHandler.h"

CUDPSendQueue::CUDPSendQueue()
    : m_pNextInTable(nullptr), m_uNextSeq(0), m_uSessionID(0), m_uPeerIP(0), m_usPeerPort(0),
      m_usRoundTripMs(kNoSample),
      m_nKeepAlive(kKeepAliveCount), m_uPortIndex(0),
      m_pSocket(nullptr), m_pSession(nullptr), m_pHandler(nullptr), m_pMaps(nullptr) {}

void CUDPSendQueue::Setup(CSendQueueHandler* pHandler, const QueueRequestCreate& rec) {
  m_uNextSeq = rec.uPeerInitSeq;
  m_uSessionID = rec.head.uSessionID;
  m_uPortIndex = RecordPortIndex(rec.head.usCmd);
  m_uPeerIP = rec.uPeerIP;
  m_usPeerPort = static_cast<uint16_t>(rec.uPeerPort);
  m_usRoundTripMs = static_cast<uint16_t>(rec.head.usSpare != 0 ? kGuess | (rec.head.usSpare - 1u) : uint32_t{kNoSample});
  m_pSocket = rec.pSocket;
  m_pSession = rec.pSession;
  m_nKeepAlive = kKeepAliveCount;
  m_pHandler = pHandler;
  m_pTimerNode = nullptr;
  // A queue whose clearing failed half-way may still hold its block: it
  // starts empty (what it held is lost, as it would be with the maps alone).
  if (m_pMaps != nullptr) {
    m_pMaps->m_PendingMap.Clear();
    m_pMaps->m_StreamMap.Clear();
    m_pMaps->m_pWaitFirst = m_pMaps->m_pWaitLast = nullptr;
    m_pMaps->m_uWaitCount = 0;
  }
}

uint32_t CUDPSendQueue::GetRoundTrip() const {
  return m_usRoundTripMs == kNoSample ? fastrecovery::kNoRoundTrip : m_usRoundTripMs & ~uint32_t{kGuess};
}

void CUDPSendQueue::NoteRoundTrip(uint32_t uMs) {
  if (uMs >= kGuess) uMs = kGuess - 1;
  const bool first = m_usRoundTripMs == kNoSample || (m_usRoundTripMs & kGuess) != 0;
  const uint32_t rtt = first ? uMs : (7u * m_usRoundTripMs + uMs + 4) / 8;
  m_usRoundTripMs = static_cast<uint16_t>(rtt);
}

void CUDPSendQueue::NoteRoundTripBound(uint32_t uMs) {
  if (uMs >= kGuess) uMs = kGuess - 1;
  if (m_usRoundTripMs == kNoSample || ((m_usRoundTripMs & kGuess) != 0 && uMs < (m_usRoundTripMs & ~uint32_t{kGuess})))
    m_usRoundTripMs = static_cast<uint16_t>(kGuess | uMs);
}

CSendQueueMaps* CUDPSendQueue::Maps() {
  // A failed fetch leaves the pointer null, so the next call simply tries again.
  if (m_pMaps == nullptr) m_pMaps = m_pHandler->FetchQueueMaps();
  return m_pMaps;
}

void CUDPSendQueue::ReleaseMaps() {
  m_pHandler->ReleaseQueueMaps(m_pMaps);
  // Without this the queue would go on using a block that another queue may already hold.
  m_pMaps = nullptr;
}

bool CUDPSendQueue::CanNumberNext() const {
  // Every pending number lies within the 17 below m_uNextSeq, so the next
  // one stays within 17 of the oldest exactly when the number 17 below it
  // is no longer pending.
  SendPacketBuffer* packet = nullptr;
  // With m_uNextSeq 117 the lookup is for 100. While 100 is pending the answer is false, even if
  // 101 to 116 are all acknowledged; once 100 is gone, 117 may go out. The subtraction is
  // unsigned, so it also holds across the wrap: for 5 it looks up 4294967284.
  return m_pMaps == nullptr || !m_pMaps->m_PendingMap.Find(m_uNextSeq - kMaxPending, packet);
}

bool CUDPSendQueue::AddQueue(SendPacketBuffer* pPacket) {
  IMHead head = LoadHead(pPacket->data);
  // The number is written into the packet itself, so every resend carries the same one. On failure
  // the packet still belongs to the caller.
  head.uSeq = m_uNextSeq++;
  StoreHead(pPacket->data, head);
  CSendQueueMaps* maps = Maps();
  if (maps == nullptr || !maps->m_PendingMap.Add(head.uSeq, pPacket)) {
    LogPrintf(&g_GeneralLog, "CUDPSendQueue::AddQueue map size:%d, mempool size:%d",
              static_cast<int>(GetPendingCount()), static_cast<int>(m_pHandler->GetPendingEntriesInUse()));
    return false;
  }
  return true;
}

bool CUDPSendQueue::PushWaiting(SendPacketBuffer* pPacket) {
  CSendQueueMaps* maps = Maps();
  // Refused before the packet is touched, so the caller can still report and release it.
  if (maps == nullptr || maps->m_uWaitCount >= kMaxWaiting) return false;
  pPacket->pNext = nullptr;
  if (maps->m_pWaitLast == nullptr)
    maps->m_pWaitFirst = pPacket;
  else
    maps->m_pWaitLast->pNext = pPacket;
  maps->m_pWaitLast = pPacket;
  ++maps->m_uWaitCount;
  return true;
}

SendPacketBuffer* CUDPSendQueue::PopWaiting() {
  if (m_pMaps == nullptr) return nullptr;
  SendPacketBuffer* packet = m_pMaps->m_pWaitFirst;
  if (packet == nullptr) return nullptr;
  m_pMaps->m_pWaitFirst = packet->pNext;
  // When the list runs empty the tail must go too, or the next PushWaiting would link behind a
  // packet that has left.
  if (m_pMaps->m_pWaitFirst == nullptr) m_pMaps->m_pWaitLast = nullptr;
  packet->pNext = nullptr;
  --m_pMaps->m_uWaitCount;
  return packet;
}

SendPacketBuffer* CUDPSendQueue::TakePending(uint32_t uSeq) {
  SendPacketBuffer* packet = nullptr;
  return m_pMaps != nullptr && m_pMaps->m_PendingMap.Remove(uSeq, packet) ? packet : nullptr;
}

void CUDPSendQueue::AckSinglePacket(uint32_t uSeq) {
  SendPacketBuffer* packet = TakePending(uSeq);
  if (packet == nullptr) return;
  CUDPPacketEvent* event = static_cast<CUDPPacketEvent*>(packet->pEvent);
  // Answered at its first transmission: a round trip for the fast-recovery
  // mode's stream time-outs (a session's first is often its opening echo).
  if (event != nullptr && m_pHandler->IsFastRecovery() && event->m_pTimerNode != nullptr &&
      event->m_pTimerNode->uFireCount == 0)
    NoteRoundTrip(port::Elapsed(port::GetTickCount(), event->GetSentTick()));
  CFastTimer::Cancel(event);
  packet->pEvent = nullptr;
  m_pHandler->FreeUDPPacket(packet);
  if (event != nullptr) m_pHandler->FreePacketEvent(event);
  // A number is free again: what waits goes out.
  m_pHandler->SendWaitingPackets(this);
  ReleaseMapsIfIdle();
}

CSendDgramFlow* CUDPSendQueue::FindStream(uint32_t uStreamID) const {
  CSendDgramFlow* stream = nullptr;
  return m_pMaps != nullptr && m_pMaps->m_StreamMap.Find(uStreamID, stream) ? stream : nullptr;
}

bool CUDPSendQueue::RemoveStream(uint32_t uStreamID) {
  return m_pMaps != nullptr && m_pMaps->m_StreamMap.Remove(uStreamID);
}

bool CUDPSendQueue::SendStream(SendPacketBuffer* pChain) {
  const uint32_t streamID = LoadHead(pChain->data).uStreamID;
  CSendDgramFlow* stream = FindStream(streamID);
  if (stream != nullptr) {
    // A known stream takes a new chain only after its current push has ended; on false the chain
    // stays with the caller.
    if (!stream->GetSegmentEnd()) {
      WriteLine(&g_GeneralLog, "CUDPSendQueue::SendStream pDgramFlow->GetSegmentEnd Is Not End");
      return false;
    }
  } else {
    // If a later step fails, a block fetched here stays with the queue, idle, until a
    // ReleaseMapsIfIdle call returns it.
    CSendQueueMaps* maps = Maps();
    if (maps == nullptr) return false;
    stream = m_pHandler->AllocDgramFlow();
    if (stream == nullptr) return false;
    stream->m_pTimerNode = nullptr;
    // Into the map before anything is sent: a stream that the map cannot
    // hold could be neither acknowledged nor released with the queue.
    if (!maps->m_StreamMap.Add(streamID, stream)) {
      m_pHandler->FreeDgramFlow(stream);
      return false;
    }
  }
  // Whether or not StartPush asks for the timer, the chain now belongs to the stream and the
  // caller must not release it.
  if (stream->StartPush(this, pChain)) m_pHandler->AddDgramFlowToTimer(stream);
  return true;
}

void CUDPSendQueue::OnTimer(bool* /*pKeep*/) {
  // The timer has no limit and keeps running whatever happens here. A block
  // left idle by a give-up or a stream's end goes back here at the latest.
  ReleaseMapsIfIdle();
  Guarded("exception CUDPSendQueue::OnTimer", [this] {
    --m_nKeepAlive;
    // From 3, the first two firings send keep-alives (2, then 1 left) and the third, about 84 s
    // after the last reset, reports the timeout. KeepAliveSeen restarts the count.
    if (m_nKeepAlive > 0) {
      char keepAlive[IM_HEAD_SIZE];
      SendDatagram(keepAlive, BuildKeepAlive(keepAlive, m_uSessionID));
    } else if (IUDPModuleSink* sink = m_pHandler->GetSink()) {
      // Repeated at every later firing until the peer or the host acts.
      sink->OnSessionTimeOut(m_pSession);
    }
  });
}

void CUDPSendQueue::DoStreamEvent(int32_t nCode, CSendDgramFlow* pStream) {
  if (IUDPModuleSink* sink = m_pHandler->GetSink()) sink->OnSessionStreamEvent(m_pSession, pStream->GetStreamID(), nCode);
}

// Takes the id rather than the stream, so the stream object is not needed for the report.
void CUDPSendQueue::ReportStreamEvent(uint32_t uStreamID, int32_t nCode) {
  Guarded("Error! CUDPSendQueue::OnSessionStreamEvent Exception", [&] {
    if (IUDPModuleSink* sink = m_pHandler->GetSink()) sink->OnSessionStreamEvent(m_pSession, uStreamID, nCode);
  });
}

void CUDPSendQueue::ReportPacketTimeOut() {
  if (IUDPModuleSink* sink = m_pHandler->GetSink()) sink->OnSessionPacketTimeOut(m_pSession, 0);
}

void CUDPSendQueue::ReportPacketRefused() {
  Guarded("Error! CUDPSendQueue::OnSessionPacketTimeOut Exception", [this] { ReportPacketTimeOut(); });
}

void CUDPSendQueue::CleanAll(CSendDgramFlow* pStream) {
  // The id is read from the stream, so the map entry goes first and the object last.
  RemoveStream(pStream->GetStreamID());
  pStream->FreePackets();
  m_pHandler->FreeDgramFlow(pStream);
}

void CUDPSendQueue::ClearQueue() {
  // Done before the early return, since an idle queue has no maps block but may still have its
  // timer running.
  CFastTimer::Cancel(this);
  CSendQueueMaps* maps = m_pMaps;
  if (maps == nullptr) return;
  PendingMap& pending = maps->m_PendingMap;
  pending.First();
  while (const PendingMap::Entry* entry = pending.Next()) {
    SendPacketBuffer* packet = entry->value;
    CUDPPacketEvent* event = static_cast<CUDPPacketEvent*>(packet->pEvent);
    CFastTimer::Cancel(event);
    packet->pEvent = nullptr;
    if (event != nullptr) m_pHandler->FreePacketEvent(event);
    m_pHandler->FreeUDPPacket(packet);
  }
  // The entries are dropped only after the walk, so the map is not changed while it is being
  // iterated.
  pending.Clear();
  // Waiting packets were never numbered or armed, so the chain goes back whole, without a look at
  // events.
  m_pHandler->FreePacketChain(maps->m_pWaitFirst);
  maps->m_pWaitFirst = maps->m_pWaitLast = nullptr;
  maps->m_uWaitCount = 0;

  StreamMap& streams = maps->m_StreamMap;
  streams.First();
  while (const StreamMap::Entry* entry = streams.Next()) {
    CSendDgramFlow* stream = entry->value;
    stream->FreePackets();
    CFastTimer::Cancel(stream);
    m_pHandler->FreeDgramFlow(stream);
  }
  streams.Clear();
  // Both maps and the backlog are empty by now, so this returns the block.
  ReleaseMapsIfIdle();
}

// Without a socket the datagram is silently dropped, and the result of SendTo is not looked at; an
// acknowledged packet relies on its resends instead.
void CUDPSendQueue::SendDatagram(const void* pData, uint32_t uLen) {
  // A detached handler's sockets may have been released.
  if (m_pSocket != nullptr && !m_pHandler->IsDetached()) m_pSocket->SendTo(pData, uLen, m_uPeerIP, m_usPeerPort);
}
