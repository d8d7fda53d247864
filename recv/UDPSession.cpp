// SPDX-License-Identifier: MIT
#include "recv/UDPSession.h"

#include <cstring>

#include "IUDPModule.h"
#include "NetInterfaces.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPReadStream.h"
#include "recv/UDPSessionTable.h"
#include "runtime/Guard.h"
#include "runtime/ISendThread.h"
#include "runtime/LogFile.h"
#include "runtime/ModuleState.h"
#include "runtime/QueueRequest.h"

namespace {
// Fills a receive buffer with one datagram.
void CopyInto(UDPPacketBuffer* buffer, const char* pData, uint32_t uLen) {
  std::memcpy(buffer->data, pData, uLen);
  buffer->uLen = uLen;
  buffer->pNext = nullptr;
}
}  // namespace

CUDPSession::CUDPSession()
    : m_uRateTick(0), m_uRateCount(0), m_uSessionID(0), m_uPeerInitSeq(0), m_uPeerIP(0),
      m_uPeerPort(0), m_pSocket(nullptr), m_uLastStreamID(0), m_uCreateTick(0), m_pUserData(nullptr),
      m_pSessionTimer(nullptr), m_pSendThread(nullptr), m_pReadQueue(nullptr), m_bEstablished(0), m_bClosing(0),
      m_usHandshakeMs(0xFFFF), m_uHalfOpen(kNotHalfOpen), m_uPortIndex(0), m_pStreams(nullptr), m_pSessionTable(nullptr), m_pNextByAddress(nullptr),
      m_pOlderHalfOpen(nullptr), m_pNewerHalfOpen(nullptr), m_bSourceCounted(0),
      m_bReleaseListed(0), m_uProbe(0), m_uProbesSent(0), m_uProbeTick(0), m_uRestartSeq(0), m_pPrevProbe(nullptr),
      m_pNextProbe(nullptr) {}

// A stream state still held belongs to the table's pool, which frees it.
CUDPSession::~CUDPSession() {}

// ---- IUDPSession -----------------------------------------------------------

void CUDPSession::Close() {
  QueueRequest rec = {};
  rec.uSessionID = m_uSessionID;
  rec.usCmd = RecordCmdOf(CMD_REMOVE_QUEUE);
  Post(&rec, sizeof rec);
  m_pReadQueue->AddReleaseSession(this);
}

int32_t CUDPSession::CreateSendQueue() {
  QueueRequestCreate rec = {};
  rec.head.uSessionID = m_uSessionID;
  rec.head.usCmd = RecordCmdOf(CMD_CREATE_QUEUE);
  rec.head.usSpare = static_cast<uint16_t>(m_usHandshakeMs < 1000 ? m_usHandshakeMs + 1 : 0);
  rec.uPeerIP = m_uPeerIP;
  rec.uPeerPort = m_uPeerPort;
  rec.uPeerInitSeq = m_uPeerInitSeq;
  rec.pSocket = m_pSocket;
  rec.pSession = this;
  return m_pSendThread->PostRequest(&rec, sizeof rec) ? 1 : 0;
}

uint32_t CUDPSession::GetLocalPort() { return m_pReadQueue->GetPort(); }

void CUDPSession::FreeUDPPacket(UDPPacketBuffer* pPacket) { m_pReadQueue->FreeUDPPacket(pPacket); }

uint32_t CUDPSession::NextStreamID() {
  // Two host threads pushing streams on one session each get an id of
  // their own: the step from the last id to the next is one exchange.
  uint32_t last = m_uLastStreamID.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = last + 1 == 0 ? 1 : last + 1;
  } while (!m_uLastStreamID.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

int32_t CUDPSession::PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pData,
                                        uint32_t uLength, int32_t bLastPush) {
  return m_pSendThread->PushMultipleBuffer(this, m_uPortIndex, uStreamID, usType, pData, uLength, bLastPush);
}

int32_t CUDPSession::PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pHead,
                                        uint32_t uHeadLength, const void* pBody, uint32_t uBodyLength,
                                        int32_t bLastPush) {
  return m_pSendThread->PushMultipleBuffer(this, m_uPortIndex, uStreamID, usType, pHead, uHeadLength, pBody,
                                           uBodyLength, bLastPush);
}

SendPacketBuffer* CUDPSession::AllocPacketBuffer(uint16_t usType, uint32_t uTotalLength,
                                                 int32_t bAcknowledged) {
  return m_pSendThread->AllocPacketBuffer(this, usType, uTotalLength, bAcknowledged);
}

int32_t CUDPSession::SendPacket(SendPacketBuffer* pPacket) {
  QueueRequestPacket rec = {};
  rec.head.uSessionID = LoadHead(pPacket->data).uSessionID;
  rec.head.usCmd = RecordCmdOf(CMD_SEND_PACKET);
  rec.pPacket = pPacket;
  if (m_pSendThread->PostRequest(&rec, sizeof rec)) return 1;
  // Refused (the queue is closed, or full on a send thread): the host has no
  // way to give a send buffer back, so the module does.
  m_pSendThread->FreeUDPPacket(pPacket);
  return 0;
}

// Refused: every session a host can hold is open, and on an open session
// a new id would break it for good. The id names the session's send queue
// on its send thread (and every record posted for it), the receive thread
// reads it for every datagram, and the peer knows only the old one: the
// queue would live on under the old id, keep-alives and time-outs for the
// session would go on after its release, and dropping the timer would
// leave the release pass nothing to cancel. The slot stays for hosts built
// against it.
void CUDPSession::Reset(uint32_t uSessionID) {
  LogPrintf(&g_GeneralLog, "CUDPSession::Reset Refused: Session %u Is Open (Asked For Id %u)", m_uSessionID,
            uSessionID);
}

// ---- Receive path ----------------------------------------------------------

void CUDPSession::SendAnswer(const void* pHead) {
  m_pSocket->SendTo(pHead, IM_HEAD_SIZE, m_uPeerIP, m_uPeerPort);
}

void CUDPSession::SendSingleAck(const IMHead& head) {
  char out[IM_HEAD_SIZE];
  BuildSingleAck(out, head.uSessionID, head.uSeq);
  SendAnswer(out);
}

void CUDPSession::Post(const void* pRecord, uint32_t uLen) { m_pSendThread->PostRequest(pRecord, uLen); }

void CUDPSession::NoteCreateReplyRepeated() {
  const uint32_t since = port::Elapsed(port::GetTickCount(), m_uCreateTick);
  m_usHandshakeMs = static_cast<uint16_t>(since < 0xFFFF ? since : 0xFFFE);
}

void CUDPSession::OnFirstPacket(const char* pData, const IMHead& head, uint32_t uLen) {
  if (m_bClosing) return;
  if (head.uSeq != m_RecvWindow.GetExpected()) {
    m_bClosing = 1;
    m_pSessionTable->SessionClosing(this);
    Close();
    return;
  }
  UDPPacketBuffer* buffer = m_pReadQueue->AllocSinglePacket();
  if (buffer == nullptr) return;  // not answered: an acknowledged packet comes again
  if (head.ucFlags != 0) SendSingleAck(head);
  m_RecvWindow.AcceptFirst();
  CopyInto(buffer, pData, uLen);
  // From the last create reply: a lost reply, repeated, does not count.
  const uint32_t lastReply = m_usHandshakeMs == 0xFFFF ? 0 : m_usHandshakeMs;
  const uint32_t handshake = port::Elapsed(port::GetTickCount(), m_uCreateTick) - lastReply;
  m_usHandshakeMs = static_cast<uint16_t>(handshake < 0xFFFF ? handshake : 0xFFFF);
  m_bEstablished = 1;
  m_pSessionTable->SessionEstablished(this);
  // A failure of the host here is caught and logged by OnRecv.
  m_pReadQueue->GetState()->m_pSink->OnSessionOpen(this, buffer);
}

void CUDPSession::OnSessionPacket(const char* pData, const IMHead& head, uint32_t uLen) {
  if (m_Guard.HoldsBack(head)) {
    m_pReadQueue->CountHeldBack();
    return;
  }
  const DatagramKind kind = ClassifySessionHead(head);
  if (IsAckKind(kind)) {
    // The record is the header itself with the command code (and the port
    // index) over usCmd.
    QueueRequestAck rec;
    rec.head.uSessionID = head.uSessionID;
    rec.head.usCmd = RecordCmdOf(CMD_ACK);
    rec.head.usSpare = static_cast<uint16_t>(head.ucFlags | static_cast<uint8_t>(head.cCmdType) << 8);
    rec.uSeq = head.uSeq;
    rec.uStreamID = head.uStreamID;
    Post(&rec, sizeof rec);
    return;
  }
  if (kind == DGRAM_KEEPALIVE) {
    QueueRequest rec = {};
    rec.uSessionID = head.uSessionID;
    rec.usCmd = RecordCmdOf(CMD_KEEPALIVE);
    Post(&rec, sizeof rec);
    return;
  }
  // Saturates instead of wrapping: the 201st and every later one are dropped.
  if (m_uRateCount >= kMaxRate) return;
  m_uRateCount += 1;
  if (kind != DGRAM_SINGLE_PACKET) {
    OnStreamPacket(pData, head, uLen);
    return;
  }
  const uint32_t r = m_RecvWindow.Peek(head.uSeq);
  if (r == SEQ_OUTSIDE) return;
  if (r == SEQ_REPEATED) {
    if (head.ucFlags != 0) SendSingleAck(head);
    return;
  }
  PacketEvent(pData, head, uLen);
}

void CUDPSession::PacketEvent(const char* pData, const IMHead& head, uint32_t uLen) {
  // The buffer comes first: a packet that cannot be stored is neither marked
  // in the window nor acknowledged, so the peer sends it again.
  UDPPacketBuffer* buffer = m_pReadQueue->AllocSinglePacket();
  if (buffer == nullptr) {
    if (m_pReadQueue->TakeNoBufferLine())
      LogPrintf(&g_GeneralLog, "CUDPSession::PacketEvent pReadQueue->AllocUDPPacket NULL packetcount:%d ",
                static_cast<int>(m_pReadQueue->GetPacketBufferCount()));
    return;
  }
  m_RecvWindow.Check(head.uSeq);
  if (head.ucFlags != 0) SendSingleAck(head);
  CopyInto(buffer, pData, uLen);
  IUDPModuleSink* sink = m_pReadQueue->GetState()->m_pSink;
  if (!port::CallGuarded([&] { sink->OnSessionPacketRead(this, buffer); })) {
    // Read from the datagram: the buffer is the host's now.
    LogPrintf(&g_GeneralLog, "CUDPSession::PacketEvent Cmd:%d CmdType:%d", static_cast<int>(head.usCmd),
              static_cast<int>(head.cCmdType));
  }
}

void CUDPSession::OnTimerCheck() {
  const uint32_t now = port::GetTickCount();
  if (!m_bEstablished) {
    // Its first check comes 30 s after creation at the earliest - unless it
    // took over the armed timer of a session it displaced: then it waits
    // for the next one.
    if (port::Elapsed(now, m_uCreateTick) < CUDPReadQueue::kSessionTimerMs) return;
    m_bClosing = 1;
    m_pSessionTable->SessionClosing(this);
    Close();
    return;
  }
  ClearTimeOutEndStream(now);
  ClearTimeOutDgramFlow(now);
  ReleaseStreamsIfIdle();
  if (port::Elapsed(now, m_uRateTick) >= kRatePeriodMs) {
    m_uRateCount = 0;
    m_uRateTick = now;
  }
}

void CUDPSession::Clean() {
  Guarded("CUDPSession::Clean Exception", [&] {
    CUDPSessionStreams* streams = m_pStreams;
    if (streams == nullptr) return;
    CIObjectPool<CUDPReadStream>& pool = m_pReadQueue->GetReadStreamPool();
    for (uint32_t i = 0; i < streams->m_uStreamCount; ++i) {
      streams->m_pReadStreams[i]->Clean();
      pool.ReleaseObj(streams->m_pReadStreams[i]);
    }
    streams->m_uStreamCount = 0;
    streams->m_FinishedStreams.Clear();
    ReleaseStreamsIfIdle();
  });
}
