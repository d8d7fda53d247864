#include "send/SendDgramFlow.h"

#include "protocol/IMHead.h"
#include "runtime/Guard.h"
#include "runtime/LogFile.h"
#include "send/SendQueueHandler.h"
#include "send/UDPSendQueue.h"

namespace {

constexpr uint32_t Bit(uint32_t i) { return 1u << i; }
constexpr uint32_t Full(uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : Bit(n) - 1; }

uint8_t FlagsOf(const SendPacketBuffer* pPacket) { return LoadHead(pPacket->data).ucFlags; }

}  // namespace

const uint32_t CSendDgramFlow::s_SlotBit[kMaxSegmentPackets] = {
    Bit(0),  Bit(1),  Bit(2),  Bit(3),  Bit(4),  Bit(5),  Bit(6),  Bit(7),  Bit(8),  Bit(9),  Bit(10),
    Bit(11), Bit(12), Bit(13), Bit(14), Bit(15), Bit(16), Bit(17), Bit(18), Bit(19), Bit(20), Bit(21),
    Bit(22), Bit(23), Bit(24), Bit(25), Bit(26), Bit(27), Bit(28), Bit(29), Bit(30), Bit(31)};

const uint32_t CSendDgramFlow::s_FullMask[kMaxSegmentPackets + 1] = {
    Full(0),  Full(1),  Full(2),  Full(3),  Full(4),  Full(5),  Full(6),  Full(7),  Full(8),
    Full(9),  Full(10), Full(11), Full(12), Full(13), Full(14), Full(15), Full(16), Full(17),
    Full(18), Full(19), Full(20), Full(21), Full(22), Full(23), Full(24), Full(25), Full(26),
    Full(27), Full(28), Full(29), Full(30), Full(31), Full(32)};

CSendDgramFlow::CSendDgramFlow()
    : m_uAckMask(0), m_uUDPPacketCount(0), m_bMaskReceived(0), m_bSegmentEnd(1), m_pSendQueue(nullptr),
      m_pUDPPacket(nullptr), m_pUDPPacketArray() {}

uint32_t CSendDgramFlow::GetStreamID() const {
  return m_pUDPPacket == nullptr ? 0 : LoadHead(m_pUDPPacket->data).uStreamID;
}

void CSendDgramFlow::ClearSegment() {
  m_uUDPPacketCount = 0;
  m_bMaskReceived = 0;
  m_pUDPPacket = nullptr;
  m_uAckMask = 0;
  for (SendPacketBuffer*& slot : m_pUDPPacketArray) slot = nullptr;
}

void CSendDgramFlow::SendPacket(const SendPacketBuffer* pPacket) { m_pSendQueue->SendPacket(pPacket); }

void CSendDgramFlow::FreePacket(SendPacketBuffer* pPacket) {
  m_pSendQueue->GetHandler()->FreeUDPPacket(pPacket);
}

void CSendDgramFlow::StartPush(CUDPSendQueue* pSendQueue, SendPacketBuffer* pChain) {
  m_pSendQueue = pSendQueue;
  m_bSegmentEnd = 0;
  ClearSegment();
  AddStream(pChain);
}

void CSendDgramFlow::AddStream(SendPacketBuffer* pChain) {
  for (SendPacketBuffer* packet = pChain; packet != nullptr; packet = packet->pNext) {
    SendPacket(packet);
    if (FlagsOf(packet) & IM_FLAG_KEY) {
      m_pUDPPacket = packet;
      break;
    }
    if (m_uUDPPacketCount >= kMaxSegmentPackets) {
      LogPrintf(&g_GeneralLog, "CSendDgramFlow::AddStream PacketCount:%d Invalid over max array size",
                static_cast<int>(m_uUDPPacketCount));
      break;
    }
    m_pUDPPacketArray[m_uUDPPacketCount++] = packet;
  }
  if (m_pUDPPacket == nullptr) WriteLine(&g_GeneralLog, "CSendDgramFlow::AddStream m_pUDPPacket Is NULL");
}

void CSendDgramFlow::OnSegmentAck(uint32_t uMask) {
  if (m_bMaskReceived || m_pUDPPacket == nullptr) return;
  m_bMaskReceived = 1;
  m_uAckMask = uMask;
  for (uint32_t i = 0; i < m_uUDPPacketCount; ++i) {
    SendPacketBuffer* packet = m_pUDPPacketArray[i];
    if (m_uAckMask & SlotBit(i)) {
      FreePacket(packet);
      m_pUDPPacketArray[i] = nullptr;
    } else {
      IMHead head = LoadHead(packet->data);
      head.ucFlags = IM_FLAG_RESENT;
      StoreHead(packet->data, head);
      SendPacket(packet);
    }
  }
  if (m_uUDPPacketCount == 0 || m_uAckMask == FullMask(m_uUDPPacketCount)) NextSegment();
}

void CSendDgramFlow::OnPacketAck(uint32_t uSlot) {
  if (!m_bMaskReceived || uSlot >= m_uUDPPacketCount) return;
  if ((m_uAckMask & SlotBit(uSlot)) == 0) {
    FreePacket(m_pUDPPacketArray[uSlot]);
    m_pUDPPacketArray[uSlot] = nullptr;
    m_uAckMask |= SlotBit(uSlot);
  }
  if (m_uAckMask == FullMask(m_uUDPPacketCount)) NextSegment();
}

void CSendDgramFlow::OnStreamAck() {
  if (m_pUDPPacket == nullptr) return;
  Finish(2);
}

void CSendDgramFlow::Finish(int32_t nCode) {
  CUDPSendQueue* queue = m_pSendQueue;
  const uint32_t streamID = GetStreamID();
  // The release below runs whatever the host does in its callback.
  queue->ReportStreamEvent(streamID, nCode);
  queue->RemoveStream(streamID);
  FreePackets();
  CFastTimer::Cancel(this);
  queue->GetHandler()->FreeDgramFlow(this);
}

void CSendDgramFlow::NextSegment() {
  SendPacketBuffer* key = m_pUDPPacket;
  SendPacketBuffer* rest = key->pNext;
  if (rest != nullptr) {
    // The push has more segments: the next one goes out now, with a fresh
    // budget of five firings.
    FreePacket(key);
    ClearSegment();
    AddStream(rest);
    CFastTimer::Cancel(this);
    m_pSendQueue->GetHandler()->AddDgramFlowToTimer(this);
  } else if (FlagsOf(key) & IM_FLAG_LAST_SEGMENT) {
    Finish(2);
  } else {
    // A push that leaves the stream open is through: the stream waits, idle,
    // in its queue's map for the next push of its id.
    m_pSendQueue->ReportStreamEvent(GetStreamID(), 1);
    FreePacket(key);
    CFastTimer::Cancel(this);
    ClearSegment();
    m_bSegmentEnd = 1;
  }
}

void CSendDgramFlow::OnTimer(bool* pKeep) {
  if (!port::CallGuarded([&] {
        if (!m_bMaskReceived) {
          // Still no answer to the key packet: the fifth firing gives up.
          if (m_pTimerNode != nullptr && m_pTimerNode->uFireCount >= 5) {
            *pKeep = false;
            return;
          }
          if (m_pUDPPacket == nullptr)
            WriteLine(&g_GeneralLog, "CSendDgramFlow::OnTimer m_pUDPPacket Is NULL");
          else
            SendPacket(m_pUDPPacket);
          return;
        }
        if (m_uUDPPacketCount > kMaxSegmentPackets) {
          LogPrintf(&g_GeneralLog, "CSendDgramFlow::OnTimer m_uUDPPacketCount Is INVALID %d",
                    static_cast<int>(m_uUDPPacketCount));
          m_uUDPPacketCount = kMaxSegmentPackets;
        }
        for (uint32_t i = 0; i < m_uUDPPacketCount; ++i) {
          if (m_uAckMask & SlotBit(i)) continue;
          if (m_pUDPPacketArray[i] == nullptr)
            LogPrintf(&g_GeneralLog, "CSendDgramFlow::OnTimer m_pUDPPacketArray[%d] Is NULL", static_cast<int>(i));
          else
            SendPacket(m_pUDPPacketArray[i]);  // carries flag 0x01 since the mask came
        }
      }))
    WriteLine(&g_GeneralLog, "CSendDgramFlow::OnTimer Exception");
}

void CSendDgramFlow::OnEnd() {
  CUDPSendQueue* queue = m_pSendQueue;
  Guarded("exception CSendDgramFlow::OnEnd m_pSendQueue->DoStreamEvent", [&] { queue->DoStreamEvent(-2, this); });
  Guarded("exception CSendDgramFlow::OnEnd m_pSendQueue->CleanAll", [&] { queue->CleanAll(this); });
}

void CSendDgramFlow::FreePackets() {
  if (m_pUDPPacket == nullptr) return;
  for (uint32_t i = 0; i < m_uUDPPacketCount && i < kMaxSegmentPackets; ++i) {
    if ((m_uAckMask & SlotBit(i)) == 0) FreePacket(m_pUDPPacketArray[i]);
    m_pUDPPacketArray[i] = nullptr;
  }
  SendPacketBuffer* tail = m_pUDPPacket->pNext;
  m_pSendQueue->GetHandler()->FreePacketChain(tail);
  FreePacket(m_pUDPPacket);
  m_pUDPPacket = nullptr;
  m_uUDPPacketCount = 0;
  m_uAckMask = 0;
  m_bMaskReceived = 0;
}
