// SPDX-License-Identifier: MIT
#include "send/UDPPacketEvent.h"

#include "protocol/IMHead.h"
#include "runtime/Guard.h"
#include "send/SendQueueHandler.h"
#include "send/UDPSendQueue.h"

void CUDPPacketEvent::OnTimer(bool* /*pKeep*/) {
  // The same datagram again: same sequence number, same flags.
  Guarded("exception CUDPPacketEvent::OnTimer", [this] { m_pSendQueue->SendPacket(m_pPacket); });
}

void CUDPPacketEvent::OnEnd() {
  CUDPSendQueue* queue = m_pSendQueue;
  // The host call has a guard of its own, so that a failure inside it does
  // not keep the packet and the event out of their pools.
  Guarded("exception CUDPPacketEvent::OnEnd", [queue] { queue->ReportPacketTimeOut(); });
  Guarded("exception CUDPPacketEvent::OnEnd", [this, queue] {
    // Not in the map any more: acknowledged or released meanwhile.
    SendPacketBuffer* packet = queue->TakePending(LoadHead(m_pPacket->data).uSeq);
    if (packet == nullptr) return;
    packet->pEvent = nullptr;
    CSendQueueHandler* handler = queue->GetHandler();
    handler->FreeUDPPacket(packet);
    handler->FreePacketEvent(this);
    // A number is free again: what waits goes out. A waiting packet may get
    // this very event block; the wheel leaves a client's new timer alone.
    handler->SendWaitingPackets(queue);
  });
}
