// SPDX-License-Identifier: MIT
// CPeerCore: streams both ways. Ours wait in a queue until the scheduler
// starts them (CStreamSender does the segments); the server's are
// reassembled by a CStreamReceiver each, answered packet by packet and
// remembered for a while once finished, as the module remembers its own.
#include <cstring>

#include "client/PeerCore.h"
#include "platform/Port.h"
#include "protocol/FastRecovery.h"

namespace dgfclient {

namespace {

const uint32_t kIncomingStreamTimeoutMs = 65000;  // as the module drops its incoming streams
const uint32_t kFinishedLifeMs = 120000;          // as long as the module remembers finished streams

}  // namespace

uint32_t CPeerCore::SendStream(uint16_t usCmd, const void* pData, uint32_t uLength) {
  if (m_eState == CLIENT_DISCONNECTED) return 0;
  if (usCmd == IM_CMD_KEEPALIVE || usCmd == IM_CMD_ACK) return 0;
  if (uLength <= IM_MAX_PAYLOAD || uLength > m_Config.uMaxOutgoingStreamBytes || pData == nullptr)
    return 0;
  if (m_StreamQueue.size() >= m_Config.uMaxQueuedStreams) return 0;
  const uint32_t packets = CStreamSender::PacketCountFor(uLength);
  if (m_Budget.Enabled() && packets > m_Budget.Limit()) return 0;  // could never go out
  std::unique_ptr<CStreamSender> s;
  if (m_SenderPool.empty()) {
    s.reset(new CStreamSender());
  } else {
    s = std::move(m_SenderPool.back());
    m_SenderPool.pop_back();
  }
  const uint32_t id = m_uNextStreamID;
  m_uNextStreamID = m_uNextStreamID + 1 == 0 ? 1 : m_uNextStreamID + 1;
  s->Init(id, usCmd, pData, uLength, m_uTicket++);
  m_StreamQueue.push_back(std::move(s));
  if (m_eState == CLIENT_CONNECTED) {
    CClientSocket::CHold hold(m_Socket);
    m_uNow = port::GetTickCount();
    Dispatch(m_uNow);
  }
  return id;
}

void CPeerCore::HandleStreamAck(const IMHead& head, DatagramKind kind, uint32_t now) {
  // A stream-held acknowledgement names a delivered stream by uSeq; one with
  // uSeq 0 names, by uStreamID, a stream the server dropped.
  const uint32_t id = (kind == DGRAM_STREAM_HELD_ACK && head.uSeq == 0) ? head.uStreamID : head.uSeq;
  if (id == 0) return;
  for (size_t i = 0; i < m_ActiveStreams.size(); ++i) {
    CStreamSender& s = *m_ActiveStreams[i];
    if (s.StreamID() != id) continue;
    const StreamTiming timing = Timing();
    const uint64_t resends = s.Resends();
    if (kind == DGRAM_MASK_ACK)
      s.OnMaskAck(*this, head.uStreamID, now, timing);
    else if (kind == DGRAM_SLOT_ACK)
      s.OnSlotAck(*this, head.uStreamID, now, timing);
    else if (head.uSeq != 0)
      s.MarkDelivered();
    else
      s.Fail(STREAM_DROPPED_BY_SERVER);
    NoteStreamResends(s, resends);
    if (s.GetState() == CStreamSender::kDelivered || s.GetState() == CStreamSender::kFailed)
      FinishOutgoingStream(i);
    return;
  }
}

void CPeerCore::FinishOutgoingStream(size_t uIndex) {
  std::unique_ptr<CStreamSender> s = std::move(m_ActiveStreams[uIndex]);
  m_ActiveStreams.erase(m_ActiveStreams.begin() + static_cast<std::ptrdiff_t>(uIndex));
  m_Stats.uStreamResends += s->Resends();
  const bool delivered = s->GetState() == CStreamSender::kDelivered;
  CEventQueue::Slot* slot =
      m_Events.Push(delivered ? CLIENT_EVENT_STREAM_SENT : CLIENT_EVENT_STREAM_FAILED);
  slot->ev.uStreamID = s->StreamID();
  slot->ev.nCode = delivered ? STREAM_DELIVERED : s->FailCode();
  m_SenderPool.push_back(std::move(s));
}

void CPeerCore::HandleStreamPacket(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now) {
  const uint32_t id = head.uStreamID;
  uint8_t ack[IM_HEAD_SIZE];
  if (const Finished* f = FindFinished(id, now)) {
    SendRaw(ack, BuildStreamHeldAck(ack, m_uSessionID, id, f->uHeldValue));
    return;
  }
  const bool key = (head.ucFlags & IM_FLAG_KEY) != 0;
  size_t index = 0;
  while (index < m_InStreams.size() && m_InStreams[index]->StreamID() != id) ++index;
  if (index == m_InStreams.size()) {
    // A resent data packet of a stream we do not know belongs to state we no
    // longer have; answering it could close a segment we do not hold.
    if (!key && (head.ucFlags & IM_FLAG_RESENT)) return;
    if (m_InStreams.size() >= m_Config.uMaxIncomingStreams) return;
    std::unique_ptr<CStreamReceiver> r;
    if (m_ReceiverPool.empty()) {
      r.reset(new CStreamReceiver());
    } else {
      r = std::move(m_ReceiverPool.back());
      m_ReceiverPool.pop_back();
    }
    r->Init(id, head.usCmd, m_Events.TakeBuffer(), m_Config.uMaxIncomingStreamBytes, now);
    m_InStreams.push_back(std::move(r));
  }
  CStreamReceiver& r = *m_InStreams[index];
  if (key) {
    uint32_t mask = 0;
    if (r.IsRepeatOfLastKey(pData, uLen, &mask)) {
      // A module in the fast-recovery mode resends after a round trip or
      // two and never repeats a key packet in its next segment: a copy
      // sooner than the window is the network's, and answering it could
      // reach the module as the next segment's mask.
      if (m_Config.bFastRecovery) {
        if (now - r.LastEndTick() < fastrecovery::RepeatKeyMs(FastRoundTrip())) return;
      }
      SendRaw(ack, BuildMaskAck(ack, m_uSessionID, id, mask));
      return;
    }
    r.AddKey(head, pData, uLen);
    SendRaw(ack, BuildMaskAck(ack, m_uSessionID, id, r.RecvMask()));
  } else {
    if (head.ucFlags & IM_FLAG_RESENT) {
      SendRaw(ack, BuildSlotAck(ack, m_uSessionID, id, head.uSeq));
      if (!r.HasKey()) return;  // a resend for a segment already closed
    }
    if (!r.AddData(head, pData + IM_HEAD_SIZE, uLen - IM_HEAD_SIZE) && !r.Overflowed())
      return;
  }
  if (r.Overflowed()) {
    FinishIncomingStream(index, false, now);
  } else if (r.IsSegmentComplete() && r.EndSegment(now)) {
    FinishIncomingStream(index, true, now);
  }
}

void CPeerCore::FinishIncomingStream(size_t uIndex, bool bDelivered, uint32_t now) {
  std::unique_ptr<CStreamReceiver> r = std::move(m_InStreams[uIndex]);
  m_InStreams[uIndex] = std::move(m_InStreams.back());
  m_InStreams.pop_back();
  Finished& f = m_Finished[m_uFinishedNext];
  m_uFinishedNext = (m_uFinishedNext + 1) % kFinishedSlots;
  f.uStreamID = r->StreamID();
  f.uHeldValue = bDelivered ? (0x80000000u | r->LastKeyCount()) : 0;
  f.uTick = now;
  if (bDelivered) {
    CEventQueue::Slot* slot = m_Events.Push(CLIENT_EVENT_STREAM);
    slot->ev.usCmd = r->Cmd();
    slot->ev.uStreamID = r->StreamID();
    slot->ev.uLength = r->Length();
    slot->pBuffer = r->TakeBuffer();
    NoteReply(now);
  } else {
    m_Events.GiveBuffer(r->TakeBuffer());
  }
  m_ReceiverPool.push_back(std::move(r));
}

const CPeerCore::Finished* CPeerCore::FindFinished(uint32_t uStreamID, uint32_t now) const {
  for (const Finished& f : m_Finished) {
    if (f.uStreamID == uStreamID && uStreamID != 0 && now - f.uTick < kFinishedLifeMs) return &f;
  }
  return nullptr;
}

void CPeerCore::RunStreamTimers(uint32_t now) {
  const StreamTiming timing = Timing();
  for (size_t i = 0; i < m_ActiveStreams.size();) {
    CStreamSender& s = *m_ActiveStreams[i];
    const uint64_t resends = s.Resends();
    s.Pump(*this, now, timing);
    NoteStreamResends(s, resends);
    if (s.GetState() == CStreamSender::kDelivered || s.GetState() == CStreamSender::kFailed)
      FinishOutgoingStream(i);
    else
      ++i;
  }
  // Streams from the server that take too long are dropped, as the module does.
  for (size_t i = 0; i < m_InStreams.size();) {
    if (now - m_InStreams[i]->BeginTick() > kIncomingStreamTimeoutMs)
      FinishIncomingStream(i, false, now);
    else
      ++i;
  }
}

void CPeerCore::ClearStreams() {
  while (!m_StreamQueue.empty()) {
    m_SenderPool.push_back(std::move(m_StreamQueue.front()));
    m_StreamQueue.pop_front();
  }
  for (auto& s : m_ActiveStreams) m_SenderPool.push_back(std::move(s));
  m_ActiveStreams.clear();
  for (auto& r : m_InStreams) {
    m_Events.GiveBuffer(r->TakeBuffer());
    m_ReceiverPool.push_back(std::move(r));
  }
  m_InStreams.clear();
  std::memset(m_Finished, 0, sizeof m_Finished);
  m_uFinishedNext = 0;
}

}  // namespace dgfclient
