// SPDX-License-Identifier: MIT
// CPeerCore: single packets both ways. Ours are queued in submission order,
// numbered when they first go out and, when acknowledged, kept until the
// server's acknowledgement or their last resend; the server's are checked
// against its sequence, answered and delivered once.
#include <cstring>

#include "client/PeerCore.h"
#include "platform/Port.h"

namespace dgfclient {

bool CPeerCore::SendPacket(uint16_t usCmd, const void* pData, uint32_t uLength, bool bAcknowledged,
                           uint32_t uTag) {
  if (m_eState == CLIENT_DISCONNECTED) return false;
  if (usCmd == IM_CMD_KEEPALIVE || usCmd == IM_CMD_ACK) return false;
  if (uLength > IM_MAX_PAYLOAD || (uLength != 0 && pData == nullptr)) return false;
  if (m_uOutCount >= m_Config.uMaxQueuedPackets) return false;
  if (m_uOutCount == m_OutRing.size()) {  // grow the ring, oldest first
    std::vector<OutPacket> bigger(m_OutRing.empty() ? 16 : m_OutRing.size() * 2);
    for (uint32_t i = 0; i < m_uOutCount; ++i)
      bigger[i] = m_OutRing[(m_uOutHead + i) % m_OutRing.size()];
    m_OutRing.swap(bigger);
    m_uOutHead = 0;
  }
  OutPacket& p = m_OutRing[(m_uOutHead + m_uOutCount) % m_OutRing.size()];
  p.uTicket = m_uTicket++;
  p.uTag = uTag;
  p.usCmd = usCmd;
  p.bAck = bAcknowledged;
  p.uLen = uLength;
  if (uLength != 0) std::memcpy(p.data, pData, uLength);
  ++m_uOutCount;
  if (m_eState == CLIENT_CONNECTED) {
    CClientSocket::CHold hold(m_Socket);
    m_uNow = port::GetTickCount();
    Dispatch(m_uNow);
  }
  return true;
}

bool CPeerCore::WindowAllowsNext() const {
  // No number may go out 65 or more past an acknowledged packet still in
  // flight: the module's window would give that packet up, and its resend
  // would then be acknowledged without ever reaching the host.
  return m_uInFlightCount == 0 || m_uNextSeq - m_uOldestInFlight < kWindowSpan - 1;
}

void CPeerCore::SendFirst(const OutPacket& packet, uint32_t now) {
  const uint32_t seq = m_uNextSeq++;
  InFlight scratch;
  InFlight* p = &scratch;
  if (packet.bAck) {
    if (m_InFlightFree.empty()) {
      m_InFlightStore.emplace_back(new InFlight());
      m_InFlightFree.push_back(m_InFlightStore.back().get());
    }
    p = m_InFlightFree.back();
    m_InFlightFree.pop_back();
  }
  // Every single packet of the peer carries the next number of its sequence,
  // acknowledged or not (the module's own unacknowledged ones carry 0).
  IMHead h;
  h.uSessionID = m_uSessionID;
  h.usCmd = packet.usCmd;
  h.ucFlags = packet.bAck ? IM_FLAG_ACK_WANTED : 0;
  h.cCmdType = IM_TYPE_SINGLE;
  h.uSeq = seq;
  h.uStreamID = 0;
  StoreHead(p->datagram, h);
  if (packet.uLen != 0) std::memcpy(p->datagram + IM_HEAD_SIZE, packet.data, packet.uLen);
  p->uLen = IM_HEAD_SIZE + packet.uLen;
  NoteMessageSent(now);
  SendData(p->datagram, p->uLen);
  if (!packet.bAck) return;
  p->uSeq = seq;
  p->uTag = packet.uTag;
  p->uFirstSend = now;
  p->uNextResend = now + m_Config.uPacketRetryMs;
  p->uResends = 0;
  m_InFlightBySeq[InFlightSlot(seq)] = p;
  if (m_uInFlightCount++ == 0) {
    m_uOldestInFlight = seq;
    m_uEarliestResend = p->uNextResend;
    m_bEarliestResendStale = false;
  } else if (Due(m_uEarliestResend, p->uNextResend)) {
    m_uEarliestResend = p->uNextResend;
  }
}

void CPeerCore::HandleSingleAck(const IMHead& head, uint32_t now) {
  InFlight* p = m_InFlightBySeq[InFlightSlot(head.uSeq)];
  if (p == nullptr || p->uSeq != head.uSeq) return;  // late or repeated
  if (p->uResends == 0)
    OnRoundTrip(now - p->uFirstSend);
  else
    m_Window.OnAnswer(false, 0);
  if (m_Config.bReportAcks) m_Events.Push(CLIENT_EVENT_PACKET_ACKED)->ev.uTag = p->uTag;
  ReleaseInFlight(p);
}

void CPeerCore::RunPacketResends(uint32_t now) {
  if (m_uInFlightCount == 0 || !Due(now, m_uEarliestResend)) return;
  bool any = false;
  uint32_t earliest = 0;
  for (InFlight* p : m_InFlightBySeq) {
    if (p == nullptr) continue;
    if (Due(now, p->uNextResend)) {
      if (p->uResends >= m_Config.uPacketRetries) {
        m_Events.Push(CLIENT_EVENT_PACKET_TIMEOUT)->ev.uTag = p->uTag;
        ReleaseInFlight(p);
        continue;
      }
      if (CanSendData()) {  // else due again at the next round
        ++p->uResends;
        ++m_Stats.uPacketResends;
        m_Window.OnResend();
        p->uNextResend = now + m_Config.uPacketRetryMs;
        SendData(p->datagram, p->uLen);
      }
    }
    if (!any || Due(earliest, p->uNextResend)) earliest = p->uNextResend;
    any = true;
  }
  m_uEarliestResend = earliest;
  m_bEarliestResendStale = false;
}

void CPeerCore::RefreshEarliestResend() {
  bool any = false;
  uint32_t earliest = 0;
  for (uint32_t seq = m_uOldestInFlight; seq != m_uNextSeq; ++seq) {
    const InFlight* p = m_InFlightBySeq[InFlightSlot(seq)];
    if (p == nullptr || p->uSeq != seq) continue;
    if (!any || Due(earliest, p->uNextResend)) earliest = p->uNextResend;
    any = true;
  }
  m_uEarliestResend = earliest;
  m_bEarliestResendStale = false;
}

void CPeerCore::ReleaseInFlight(InFlight* p) {
  m_InFlightBySeq[InFlightSlot(p->uSeq)] = nullptr;
  m_InFlightFree.push_back(p);
  --m_uInFlightCount;
  if (m_uInFlightCount == 0) return;
  if (p->uSeq == m_uOldestInFlight) FindOldestInFlight();
  if (p->uNextResend == m_uEarliestResend) m_bEarliestResendStale = true;
}

// The numbers in flight lie between the one just released and the next to
// be sent, fewer than kInFlightSlots apart, so the first slot after it that
// holds its own number is the oldest; acknowledgements mostly come in order,
// and then that is the very next slot.
void CPeerCore::FindOldestInFlight() {
  for (uint32_t seq = m_uOldestInFlight + 1; seq != m_uNextSeq; ++seq) {
    const InFlight* q = m_InFlightBySeq[InFlightSlot(seq)];
    if (q != nullptr && q->uSeq == seq) {
      m_uOldestInFlight = seq;
      return;
    }
  }
}

void CPeerCore::ClearPackets() {
  m_uOutHead = m_uOutCount = 0;
  for (InFlight*& p : m_InFlightBySeq) {
    if (p != nullptr) m_InFlightFree.push_back(p);
    p = nullptr;
  }
  m_uInFlightCount = 0;
}

void CPeerCore::HandleSingle(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now) {
  // Only acknowledged packets are numbered by the server (its others carry
  // uSeq 0), so only they pass the sequence check.
  if (head.ucFlags != 0) {
    const uint32_t r = m_ServerSeq.Check(head.uSeq, now);
    if (r == SEQ_OUTSIDE) {
      ++m_Stats.uBadDatagrams;
      return;
    }
    uint8_t ack[IM_HEAD_SIZE];
    SendRaw(ack, BuildSingleAck(ack, m_uSessionID, head.uSeq));
    if (r == SEQ_REPEATED) {
      ++m_Stats.uDuplicatePackets;
      return;
    }
  }
  CEventQueue::Slot* slot = m_Events.Push(CLIENT_EVENT_PACKET);
  slot->ev.usCmd = head.usCmd;
  slot->ev.bAcknowledged = head.ucFlags != 0;
  slot->ev.uLength = uLen - IM_HEAD_SIZE;
  std::memcpy(slot->payload, pData + IM_HEAD_SIZE, uLen - IM_HEAD_SIZE);
  NoteReply(now);
}

}  // namespace dgfclient
