#include "send/UDPSendQueue.h"

#include "IUDPModule.h"
#include "NetInterfaces.h"
#include "protocol/Datagram.h"
#include "runtime/Guard.h"
#include "runtime/LogFile.h"
#include "send/QueueRequest.h"
#include "send/SendDgramFlow.h"
#include "send/SendQueueHandler.h"

CUDPSendQueue::CUDPSendQueue()
    : m_uNextSeq(0), m_uSessionID(0), m_uPeerIP(0), m_usPeerPort(0), m_nKeepAlive(kKeepAliveCount),
      m_pSocket(nullptr), m_pSession(nullptr), m_pHandler(nullptr), m_pWaitFirst(nullptr), m_pWaitLast(nullptr),
      m_uWaitCount(0) {}

void CUDPSendQueue::InitMaps(PendingMap::EntryPool* pPendingPool, StreamMap::EntryPool* pStreamPool) {
  // Init does nothing for a map that has its buckets already.
  m_PendingMap.Init(0, kPendingBuckets, pPendingPool);
  m_StreamMap.Init(0, kStreamBuckets, pStreamPool);
}

void CUDPSendQueue::Setup(CSendQueueHandler* pHandler, const QueueRequestCreate& rec) {
  m_uNextSeq = rec.uPeerInitSeq;
  m_uSessionID = rec.head.uSessionID;
  m_uPeerIP = rec.uPeerIP;
  m_usPeerPort = static_cast<uint16_t>(rec.uPeerPort);
  m_pSocket = rec.pSocket;
  m_pSession = rec.pSession;
  m_nKeepAlive = kKeepAliveCount;
  m_pHandler = pHandler;
  m_pTimerNode = nullptr;
  m_pWaitFirst = m_pWaitLast = nullptr;
  m_uWaitCount = 0;
}

bool CUDPSendQueue::CanNumberNext() const {
  // Every pending number lies within the 17 below m_uNextSeq, so the next
  // one stays within 17 of the oldest exactly when the number 17 below it
  // is no longer pending.
  SendPacketBuffer* packet = nullptr;
  return !m_PendingMap.Find(m_uNextSeq - kMaxPending, packet);
}

bool CUDPSendQueue::AddQueue(SendPacketBuffer* pPacket) {
  IMHead head = LoadHead(pPacket->data);
  head.uSeq = m_uNextSeq++;
  StoreHead(pPacket->data, head);
  if (!m_PendingMap.Add(head.uSeq, pPacket)) {
    LogPrintf(&g_GeneralLog, "CUDPSendQueue::AddQueue map size:%d, mempool size:%d",
              static_cast<int>(m_PendingMap.GetCount()), static_cast<int>(m_pHandler->GetPendingEntriesInUse()));
    return false;
  }
  return true;
}

bool CUDPSendQueue::PushWaiting(SendPacketBuffer* pPacket) {
  if (m_uWaitCount >= kMaxWaiting) return false;
  pPacket->pNext = nullptr;
  if (m_pWaitLast == nullptr)
    m_pWaitFirst = pPacket;
  else
    m_pWaitLast->pNext = pPacket;
  m_pWaitLast = pPacket;
  ++m_uWaitCount;
  return true;
}

SendPacketBuffer* CUDPSendQueue::PopWaiting() {
  SendPacketBuffer* packet = m_pWaitFirst;
  if (packet == nullptr) return nullptr;
  m_pWaitFirst = packet->pNext;
  if (m_pWaitFirst == nullptr) m_pWaitLast = nullptr;
  packet->pNext = nullptr;
  --m_uWaitCount;
  return packet;
}

SendPacketBuffer* CUDPSendQueue::TakePending(uint32_t uSeq) {
  SendPacketBuffer* packet = nullptr;
  return m_PendingMap.Remove(uSeq, packet) ? packet : nullptr;
}

void CUDPSendQueue::AckSinglePacket(uint32_t uSeq) {
  SendPacketBuffer* packet = TakePending(uSeq);
  if (packet == nullptr) return;
  CUDPPacketEvent* event = static_cast<CUDPPacketEvent*>(packet->pEvent);
  CFastTimer::Cancel(event);
  packet->pEvent = nullptr;
  m_pHandler->FreeUDPPacket(packet);
  if (event != nullptr) m_pHandler->FreePacketEvent(event);
  // A number is free again: what waits goes out.
  m_pHandler->SendWaitingPackets(this);
}

CSendDgramFlow* CUDPSendQueue::FindStream(uint32_t uStreamID) const {
  CSendDgramFlow* stream = nullptr;
  return m_StreamMap.Find(uStreamID, stream) ? stream : nullptr;
}

bool CUDPSendQueue::SendStream(SendPacketBuffer* pChain) {
  const uint32_t streamID = LoadHead(pChain->data).uStreamID;
  CSendDgramFlow* stream = FindStream(streamID);
  if (stream != nullptr) {
    if (!stream->GetSegmentEnd()) {
      WriteLine(&g_GeneralLog, "CUDPSendQueue::SendStream pDgramFlow->GetSegmentEnd Is Not End");
      return false;
    }
  } else {
    stream = m_pHandler->AllocDgramFlow();
    if (stream == nullptr) return false;
    stream->m_pTimerNode = nullptr;
    // Into the map before anything is sent: a stream that the map cannot
    // hold could be neither acknowledged nor released with the queue.
    if (!m_StreamMap.Add(streamID, stream)) {
      m_pHandler->FreeDgramFlow(stream);
      return false;
    }
  }
  if (stream->StartPush(this, pChain)) m_pHandler->AddDgramFlowToTimer(stream);
  return true;
}

void CUDPSendQueue::OnTimer(bool* /*pKeep*/) {
  // The timer has no limit and keeps running whatever happens here.
  Guarded("exception CUDPSendQueue::OnTimer", [this] {
    --m_nKeepAlive;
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
  m_StreamMap.Remove(pStream->GetStreamID());
  pStream->FreePackets();
  m_pHandler->FreeDgramFlow(pStream);
}

void CUDPSendQueue::ClearQueue() {
  m_PendingMap.First();
  while (const PendingMap::Entry* entry = m_PendingMap.Next()) {
    SendPacketBuffer* packet = entry->value;
    CUDPPacketEvent* event = static_cast<CUDPPacketEvent*>(packet->pEvent);
    CFastTimer::Cancel(event);
    packet->pEvent = nullptr;
    if (event != nullptr) m_pHandler->FreePacketEvent(event);
    m_pHandler->FreeUDPPacket(packet);
  }
  m_PendingMap.Clear();
  m_pHandler->FreePacketChain(m_pWaitFirst);
  m_pWaitFirst = m_pWaitLast = nullptr;
  m_uWaitCount = 0;

  m_StreamMap.First();
  while (const StreamMap::Entry* entry = m_StreamMap.Next()) {
    CSendDgramFlow* stream = entry->value;
    stream->FreePackets();
    CFastTimer::Cancel(stream);
    m_pHandler->FreeDgramFlow(stream);
  }
  m_StreamMap.Clear();

  CFastTimer::Cancel(this);
}

void CUDPSendQueue::SendDatagram(const void* pData, uint32_t uLen) {
  // A detached handler's sockets may have been released.
  if (m_pSocket != nullptr && !m_pHandler->IsDetached()) m_pSocket->SendTo(pData, uLen, m_uPeerIP, m_usPeerPort);
}
