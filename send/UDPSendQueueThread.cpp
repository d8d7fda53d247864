// SPDX-License-Identifier: MIT
#include "send/UDPSendQueueThread.h"

#include <cstring>

#include "IUDPSession.h"
#include "NetInterfaces.h"
#include "platform/FailureGuard.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "runtime/CallbackScope.h"
#include "runtime/LogFile.h"
#include "runtime/QueueRequest.h"

namespace {

// Copies consecutive bytes out of the concatenation of a head and a body.
class CConcatReader {
 public:
  CConcatReader(const uint8_t* pHead, uint32_t uHeadLength, const uint8_t* pBody)
      : m_pHead(pHead), m_uHeadLength(uHeadLength), m_pBody(pBody), m_uPos(0) {}

  void Read(char* pOut, uint32_t uLen) {
    if (m_uPos < m_uHeadLength) {
      const uint32_t fromHead = uLen < m_uHeadLength - m_uPos ? uLen : m_uHeadLength - m_uPos;
      std::memcpy(pOut, m_pHead + m_uPos, fromHead);
      pOut += fromHead;
      uLen -= fromHead;
      m_uPos += fromHead;
    }
    if (uLen != 0) {
      std::memcpy(pOut, m_pBody + (m_uPos - m_uHeadLength), uLen);
      m_uPos += uLen;
    }
  }

 private:
  const uint8_t* m_pHead;
  uint32_t m_uHeadLength;
  const uint8_t* m_pBody;
  uint32_t m_uPos;
};

uint16_t RecordCommand(const RequestBuf& rec) {
  QueueRequest head;
  if (rec.uLen < sizeof head) return 0xFFFF;
  std::memcpy(&head, rec.pData, sizeof head);
  return head.usCmd;
}

}  // namespace

CUDPSendQueueThread::CUDPSendQueueThread(CModuleState* pModule) : m_pModule(pModule) {}

CUDPSendQueueThread::~CUDPSendQueueThread() {
  // The worker thread uses the queue and the handler: it must be gone first.
  RequestStop();
  StopThread();
  delete m_pRequestQueue;
  delete m_pQueueHandler;
}

void CUDPSendQueueThread::Detach() {
  if (m_pQueueHandler != nullptr) m_pQueueHandler->Detach();
}

void CUDPSendQueueThread::Initialize() {
  if (m_pQueueHandler == nullptr) {
    m_pQueueHandler = new CSendQueueHandler(m_pModule);
    m_pQueueHandler->Init();
  }
  if (m_pRequestQueue == nullptr) m_pRequestQueue = new CRequestQueue(kQueueCapacity);
}

bool CUDPSendQueueThread::PostRequest(const void* pRecord, uint32_t uLen) {
  if (m_pRequestQueue == nullptr) return false;
  RequestBuf rec;
  rec.uLen = uLen;
  rec.pData = const_cast<char*>(static_cast<const char*>(pRecord));
  while (!m_pRequestQueue->Push(rec)) {
    if (!m_pRequestQueue->IsOpen()) return false;
    // A send thread waiting here drains nothing: not its own queue, and not
    // the queue of another send thread that may be waiting for it in turn.
    if (CCallbackScope::Current() == CCallbackScope::kSend) {
      LogPrintf(&g_GeneralLog, "CUDPSendQueueThread::PostRequest Queue Full On A Send Thread, Refused Cmd:%d",
                RecordCommand(rec));
      return false;
    }
    port::Sleep(kRetrySleepMs);
  }
  // The first post that finds the thread waiting takes the flag down and
  // sets the event; the posts after it, until the thread waits again, pay a
  // flag read instead of the event's lock and a futex call each.
  if (port::AtomicLoad(&m_lWaiting) != 0 && port::AtomicExchange(&m_lWaiting, 0) != 0) m_WakeEvent.Set();
  return true;
}

void CUDPSendQueueThread::FreeUDPPacket(SendPacketBuffer* pPacket) {
  if (m_pQueueHandler != nullptr) m_pQueueHandler->FreeUDPPacket(pPacket);
}

void CUDPSendQueueThread::RequestStop() {
  port::AtomicExchange(&m_lStop, 1);
  m_WakeEvent.Set();
}

SendPacketBuffer* CUDPSendQueueThread::AllocPacketBuffer(IUDPSession* pSession, uint16_t usType,
                                                         uint32_t uTotalLength, int32_t bAcknowledged) {
  // Wraps below 16, so every length without room for the header is refused.
  const uint32_t payload = uTotalLength - IM_HEAD_SIZE;
  if (payload > kPacketPayload || pSession == nullptr || m_pQueueHandler == nullptr) return nullptr;
  SendPacketBuffer* packet = m_pQueueHandler->AllocUDPPacket();
  if (packet == nullptr) {
    LogPrintf(&g_GeneralLog, "CUDPSendQueueThread::PushMultipleBuffer AllocPacketBuffer Fail Memory Count:%d",
              static_cast<int>(m_pQueueHandler->GetPacketBufferCount()));
    return nullptr;
  }
  // uSeq of an acknowledged packet is numbered on the send thread (AddQueue).
  BuildSinglePacketHead(packet->data, pSession->GetSessionID(), usType, bAcknowledged != 0, 0);
  packet->uLen = payload + IM_HEAD_SIZE;
  packet->pNext = nullptr;
  packet->pEvent = nullptr;
  return packet;
}

int32_t CUDPSendQueueThread::PushMultipleBuffer(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID,
                                                uint16_t usType, const void* pData, uint32_t uLength,
                                                int32_t bLastPush) {
  // A message that fits into one packet is sent as a single packet.
  if (uLength > kMaxStreamBytes || uLength <= kPacketPayload) return 0;
  return CutAndPost(pSession, uPortIndex, uStreamID, usType, nullptr, 0, static_cast<const uint8_t*>(pData),
                    uLength, bLastPush);
}

int32_t CUDPSendQueueThread::PushMultipleBuffer(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID,
                                                uint16_t usType, const void* pHead, uint32_t uHeadLength, const void* pBody,
                                                uint32_t uBodyLength, int32_t bLastPush) {
  const uint64_t total = static_cast<uint64_t>(uHeadLength) + uBodyLength;
  if (uHeadLength > kPacketPayload || total <= kPacketPayload || total > kMaxStreamBytes) return 0;
  return CutAndPost(pSession, uPortIndex, uStreamID, usType, static_cast<const uint8_t*>(pHead), uHeadLength,
                    static_cast<const uint8_t*>(pBody), static_cast<uint32_t>(total), bLastPush);
}

int32_t CUDPSendQueueThread::CutAndPost(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID,
                                        uint16_t usType, const uint8_t* pHead, uint32_t uHeadLength,
                                        const uint8_t* pBody, uint32_t uTotal, int32_t bLastPush) {
  CSendQueueHandler* handler = m_pQueueHandler;
  if (pSession == nullptr || handler == nullptr) return 0;
  const uint32_t count = (uTotal + kPacketPayload - 1) / kPacketPayload;  // 2 to 147
  // Every packet of the push at once, under one hold of the pool's lock.
  uint32_t taken = 0;
  SendPacketBuffer* first = handler->AllocUDPPacketChain(count, &taken);
  if (taken < count) {
    // Counted while the packets taken are still out, then given back.
    LogPrintf(&g_GeneralLog,
              taken == 0 ? "CUDPSendQueueThread::PushMultipleBuffer AllocPacketBuffer Fail Memory Count:%d"
                         : "CUDPSendQueueThread::PushMultipleBuffer m_pQueueHandler->AllocUDPPacket Fail Memory Count:%d",
              static_cast<int>(handler->GetPacketBufferCount()));
    handler->FreePacketChain(first);
    return 0;
  }
  const uint32_t sessionID = pSession->GetSessionID();
  CConcatReader reader(pHead, uHeadLength, pBody);
  SendPacketBuffer* packet = first;
  uint32_t slot = 0;
  for (uint32_t i = 0; i + 1 < count; ++i, packet = packet->pNext) {
    // Every 33rd packet closes a segment of 32 data packets.
    if (slot == kSegmentDataPackets) {
      BuildKeyPacketHead(packet->data, sessionID, usType, uStreamID, kSegmentDataPackets, false);
      slot = 0;
    } else {
      BuildDataPacketHead(packet->data, sessionID, usType, uStreamID, slot, false);
      ++slot;
    }
    reader.Read(packet->data + IM_HEAD_SIZE, kPacketPayload);
    packet->uLen = IM_MAX_DATAGRAM;
  }
  // The last packet is always a key packet; its uSeq counts its segment's
  // data packets (0 to 32).
  const uint32_t lastPayload = uTotal - (count - 1) * kPacketPayload;
  BuildKeyPacketHead(packet->data, sessionID, usType, uStreamID, slot, bLastPush != 0);
  reader.Read(packet->data + IM_HEAD_SIZE, lastPayload);
  packet->uLen = lastPayload + IM_HEAD_SIZE;
  packet->pNext = nullptr;

  QueueRequestPacket rec;
  rec.head.uSessionID = sessionID;
  rec.head.usCmd = RecordCmd(CMD_SEND_STREAM, uPortIndex);
  rec.head.usSpare = 0;
  rec.pPacket = first;
  // A closed queue drops the record: the packets go back and the push counts
  // as refused.
  if (!PostRequest(&rec, sizeof rec)) {
    handler->FreePacketChain(first);
    return 0;
  }
  return 1;
}

uint32_t CUDPSendQueueThread::ProcessRequest(const RequestBuf& rec, uint32_t uStart) {
  m_pQueueHandler->ReadQueue(rec.pData, rec.uLen);
  const uint32_t end = port::GetTickCount();
  const uint32_t used = port::Elapsed(end, uStart);
  if (used > kSlowRecordMs) {
    LogPrintf(&g_GeneralLog, "Error! CUDPSendQueueThread ProcessRequest time out use: %d cmd:%d",
              static_cast<int>(used), RecordCommand(rec));
  }
  return end;
}

uint32_t CUDPSendQueueThread::ProcessBatch() {
  if (m_pRequestQueue == nullptr || m_pQueueHandler == nullptr) return 0;
  RequestBuf area;
  area.uLen = kBatchBytes;
  area.pData = m_RequestBuffer;
  RequestBuf records[kBatchRecords];
  const uint32_t n = m_pRequestQueue->Pop(area, records, kBatchRecords);
  if (n == 0) return 0;
  const CCallbackScope scope(CCallbackScope::kSend);  // the host's sink may be called
  // The batch's datagrams leave together when it ends, also after a failure.
  WirevaleBeginSendBatch();
  // One clock read per record: a record's end is the next one's start.
  uint32_t tick = port::GetTickCount();
  for (uint32_t i = 0; i < n; ++i) {
    const RequestBuf& rec = records[i];
    // A failure ends the batch: the records after it are dropped.
    if (!port::CallGuarded([&] { tick = ProcessRequest(rec, tick); })) {
      LogPrintf(&g_GeneralLog, "Error! CUDPSendQueueThread::Execute Cmd:%d Exception", RecordCommand(rec));
      break;
    }
  }
  WirevaleEndSendBatch();
  return n;
}

void CUDPSendQueueThread::IdleWait(uint32_t uMs) {
  port::AtomicExchange(&m_lWaiting, 1);
  // A record pushed before the flag was up found no waiter to wake: look
  // again, under the queue's lock, so that it is seen here.
  if ((m_pRequestQueue == nullptr || m_pRequestQueue->GetCount() == 0) && port::AtomicLoad(&m_lStop) == 0) {
    if (m_WakeEvent.Wait(uMs)) port::AtomicIncrement(&m_lWakeCount);
  }
  port::AtomicExchange(&m_lWaiting, 0);
}

void CUDPSendQueueThread::DiscardIdleRing() {
  if (m_pRequestQueue == nullptr || m_pQueueHandler == nullptr) return;
  const uint32_t ticks = m_pQueueHandler->GetTickCount();
  if (ticks == m_uRingDiscardTicks) return;
  m_uRingDiscardTicks = ticks;
  m_pRequestQueue->DiscardIdlePages(kRingKeepBytes);
}

void CUDPSendQueueThread::RunFastTimers() {
  // Checked before the batch is set up: the loop comes here after every
  // batch of records, and most passes find no 1 ms slot due.
  const uint32_t now = port::GetTickCount();
  if (!m_pQueueHandler->FastSlotDue(now)) return;
  const CCallbackScope scope(CCallbackScope::kSend);
  WirevaleBeginSendBatch();
  if (!port::CallGuarded([&] { m_pQueueHandler->RunFastTimers(now); }))
    WriteLine(&g_GeneralLog, "Error! CUDPSendQueueThread::RunFastTimers Exception");
  WirevaleEndSendBatch();
}

void CUDPSendQueueThread::Execute() {
  // The handler was made ready by Initialize, before this thread started.
  const bool fast = m_pQueueHandler != nullptr && m_pQueueHandler->IsFastRecovery();
  while (port::AtomicLoad(&m_lStop) == 0) {
    // The fast wheel's slots are 1 ms: while it holds timers the idle wait is
    // as short.
    if (ProcessBatch() == 0) {
      DiscardIdleRing();
      const bool soon = fast && m_pQueueHandler->HasFastTimers() && m_uIdleWaitMs > kFastIdleWaitMs;
      IdleWait(soon ? static_cast<uint32_t>(kFastIdleWaitMs) : m_uIdleWaitMs);
    }
    if (fast) RunFastTimers();
  }
}
