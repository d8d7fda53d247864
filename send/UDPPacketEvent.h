// SPDX-License-Identifier: MIT
// CUDPPacketEvent: the retransmission of one acknowledged single packet. The
// packet is resent every 4000 ms until the peer acknowledges it; after the
// fifth resend the host gets OnSessionPacketTimeOut and packet and event go
// back to their pools.
//
// Ownership and threading: a block of its handler's m_PacketEventPool, armed
// by SendNOKeyUDPPacket, returned by AckSinglePacket, ClearQueue or its own
// OnEnd. While armed it and its packet are in the send queue's pending map,
// and the packet points back to it through pEvent. Runs on the send thread
// only (callbacks inside CMD_TICK); no lock of its own.
#ifndef DGRAMFLOW_SEND_UDPPACKETEVENT_H_
#define DGRAMFLOW_SEND_UDPPACKETEVENT_H_

#include "UDPPacketBuffers.h"
#include "runtime/FastTimer.h"

class CUDPSendQueue;

class CUDPPacketEvent : public IFastTimerClient {
 public:
  CUDPPacketEvent() : m_pSendQueue(nullptr), m_pPacket(nullptr), m_uSentTick(0) {}

  // Resends the packet unchanged; never ends the timer itself.
  void OnTimer(bool* pKeep) override;
  // After the fifth firing: the host is told, packet and event are released.
  void OnEnd() override;
  ~CUDPPacketEvent() override {}

  void Arm(CUDPSendQueue* pSendQueue, SendPacketBuffer* pPacket) {
    m_pSendQueue = pSendQueue;
    m_pPacket = pPacket;
  }
  SendPacketBuffer* GetPacket() const { return m_pPacket; }
  // Fast-recovery mode: when the packet first went out, for a round-trip
  // sample when it is acknowledged before any resend.
  void SetSentTick(uint32_t uTick) { m_uSentTick = uTick; }
  uint32_t GetSentTick() const { return m_uSentTick; }

 private:
  CUDPSendQueue* m_pSendQueue;
  SendPacketBuffer* m_pPacket;
  uint32_t m_uSentTick;
};

#endif  // DGRAMFLOW_SEND_UDPPACKETEVENT_H_
