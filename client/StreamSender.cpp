// SPDX-License-Identifier: MIT
#include "client/StreamSender.h"

#include <cstring>

#include "protocol/Datagram.h"

namespace dgfclient {

namespace {
// The signed difference survives tick wraparound: now 5 and when 0xFFFFFFFB give 10, which is due.
// The two ticks must lie less than 2^31 ms apart.
bool Due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }
}  // namespace

CStreamSender::CStreamSender()
    : m_uStreamID(0), m_usCmd(0), m_uTicket(0), m_uLength(0), m_uPackets(0), m_uFirstSent(0),
      m_uResends(0), m_eState(kIdle), m_nFailCode(0), m_uSegFirst(0), m_uSegData(0),
      m_uOwedMask(0), m_bOweKey(false), m_bKeySent(false), m_bMaskReceived(false), m_uAckMask(0),
      m_uFirings(0), m_uNextFire(0), m_uDeadline(0), m_uKeySends(0), m_uMaskAnswers(0),
      m_uDataResends(0), m_uSlotAnswers(0), m_uFirstKeySend(0), m_uLastKeySend(0),
      m_uLastDataResend(0), m_uSettleUntil(0), m_bHaveLastKey(false), m_bKeyAloneNext(false),
      m_uLastKeyIndex(0), m_uLastKeyCount(0) {}

void CStreamSender::Init(uint32_t uStreamID, uint16_t usCmd, const void* pData, uint32_t uLength,
                         uint32_t uTicket) {
  m_uStreamID = uStreamID;
  m_usCmd = usCmd;
  m_uTicket = uTicket;
  m_Data.resize(uLength);
  if (uLength != 0) std::memcpy(m_Data.data(), pData, uLength);
  m_uLength = uLength;
  m_uPackets = PacketCountFor(uLength);
  m_uFirstSent = 0;
  m_uResends = 0;
  m_eState = kIdle;
  m_nFailCode = 0;
  m_uSegFirst = 0;
  m_bHaveLastKey = false;
  m_bKeyAloneNext = false;
}

void CStreamSender::Start(IStreamLink& link, uint32_t now, const StreamTiming& timing) {
  m_eState = kSending;
  m_uSegFirst = 0;
  StartSegment();
  Pump(link, now, timing);
}

bool CStreamSender::SameKey(uint32_t uIndex, uint32_t uCount, uint32_t uOther, uint32_t uOtherCount) const {
  const uint32_t lastIndex = m_uPackets - 1;
  if (uCount != uOtherCount || (uIndex == lastIndex) != (uOther == lastIndex)) return false;
  const uint32_t len = PayloadOf(uIndex);
  return len == PayloadOf(uOther) && std::memcmp(m_Data.data() + OffsetOf(uIndex), m_Data.data() + OffsetOf(uOther), len) == 0;
}

void CStreamSender::StartSegment() {
  const uint32_t remaining = m_uPackets - m_uSegFirst;  // at least 1: the key packet
  uint32_t n = remaining - 1 < kMaxSegmentData ? remaining - 1 : kMaxSegmentData;
  if (m_bKeyAloneNext) {
    n = 0;
    m_bKeyAloneNext = false;
  } else if (n > 0 && m_bHaveLastKey && SameKey(m_uSegFirst + n, n, m_uLastKeyIndex, m_uLastKeyCount)) {
    // The last data packet closes a segment of n - 1; the key packet then
    // closes one of its own. With n = 1 both would be key packets alone,
    // which may be the same too: then the segment stays as it is.
    if (n > 1 || !SameKey(m_uSegFirst, 0, m_uSegFirst + 1, 0)) {
      --n;
      m_bKeyAloneNext = true;
    }
  }
  m_uSegData = n;
  m_bHaveLastKey = true;
  m_uLastKeyIndex = m_uSegFirst + n;
  m_uLastKeyCount = n;
  m_uOwedMask = FullMask();
  m_bOweKey = true;
  m_bKeySent = false;
  m_bMaskReceived = false;
  m_uAckMask = 0;
  m_uFirings = 0;
  m_uKeySends = 0;
  m_uMaskAnswers = 0;
  m_uDataResends = 0;
  m_uSlotAnswers = 0;
}

void CStreamSender::SendPacket(IStreamLink& link, uint32_t uIndex, bool bResent) {
  uint8_t buf[464];
  const uint32_t offset = OffsetOf(uIndex);
  const uint32_t payload = PayloadOf(uIndex);
  const uint32_t keyIndex = m_uSegFirst + m_uSegData;
  if (uIndex == keyIndex) {
    BuildKeyPacketHead(buf, link.LinkSessionID(), m_usCmd, m_uStreamID, m_uSegData,
                       keyIndex == m_uPackets - 1);
  } else {
    BuildDataPacketHead(buf, link.LinkSessionID(), m_usCmd, m_uStreamID, uIndex - m_uSegFirst,
                        bResent);
  }
  std::memcpy(buf + 16, m_Data.data() + offset, payload);
  link.SendData(buf, 16 + payload);
}

void CStreamSender::Pump(IStreamLink& link, uint32_t now, const StreamTiming& timing) {
  if (m_eState == kSettling) {
    if (Due(now, m_uSettleUntil)) NextSegment();
    if (m_eState != kSending) return;
  }
  if (m_eState != kSending) return;

  if (m_bKeySent && Due(now, m_uNextFire)) {
    // ArmTimer never arms past the deadline, so the last firing lands on it and fails the stream
    // here.
    if (Due(now, m_uDeadline)) {
      Fail(-2);
      return;
    }
    ++m_uFirings;
    ArmTimer(now, timing);
    if (!m_bMaskReceived)
      m_bOweKey = true;
    else
      m_uOwedMask |= FullMask() & ~m_uAckMask;
  }

  // Data packets in slot order, then the key packet, as the budget allows.
  while (m_uOwedMask != 0) {
    // Returning here also holds back the key packet, so it never overtakes data still owed in its
    // segment.
    if (!link.CanSendData()) return;
    const uint32_t slot = static_cast<uint32_t>(__builtin_ctz(m_uOwedMask));
    // Clears the lowest set bit, the slot just taken: 0110 yields slot 1 and leaves 0100.
    m_uOwedMask &= m_uOwedMask - 1;
    const uint32_t index = m_uSegFirst + slot;
    if (index >= m_uFirstSent) {
      m_uFirstSent = index + 1;
    } else {
      ++m_uResends;
    }
    SendPacket(link, index, m_bMaskReceived);
    if (m_bMaskReceived) {
      ++m_uDataResends;
      m_uLastDataResend = now;
    }
  }
  if (m_bOweKey) {
    if (!link.CanSendData()) return;
    m_bOweKey = false;
    SendPacket(link, m_uSegFirst + m_uSegData, false);
    ++m_uKeySends;
    m_uLastKeySend = now;
    // The deadline starts with the key packet's first send, so time spent waiting for budget
    // before it does not count against the segment.
    if (!m_bKeySent) {
      m_bKeySent = true;
      m_uFirstKeySend = now;
      m_uDeadline = now + timing.uRetryMs * timing.uMaxFirings;
      m_uFirings = 0;
      ArmTimer(now, timing);
      m_uFirstSent = m_uSegFirst + m_uSegData + 1;
    } else {
      ++m_uResends;
    }
  }
}

void CStreamSender::ArmTimer(uint32_t now, const StreamTiming& timing) {
  uint32_t interval = m_bMaskReceived ? timing.uFirstRetryMs : timing.uKeyRetryMs;
  for (uint32_t i = 0; i < m_uFirings && interval < timing.uRetryMs; ++i) interval *= 2;
  if (interval > timing.uRetryMs) interval = timing.uRetryMs;
  m_uNextFire = now + interval;
  if (static_cast<int32_t>(m_uNextFire - m_uDeadline) > 0) m_uNextFire = m_uDeadline;
}

void CStreamSender::OnMaskAck(IStreamLink& link, uint32_t uMask, uint32_t now,
                              const StreamTiming& timing) {
  if (m_eState == kSettling) {
    ++m_uMaskAnswers;
    if (!AnswersOutstanding()) NextSegment();
    if (m_eState == kSending) Pump(link, now, timing);
    return;
  }
  // Before this segment's key packet has gone out, a mask cannot be an answer to it.
  if (m_eState != kSending || !m_bKeySent) return;
  ++m_uMaskAnswers;
  if (m_bMaskReceived) return;  // a repeated answer
  m_bMaskReceived = true;
  // After a resend it is unclear which copy was answered, so the time would be no usable sample.
  if (m_uKeySends == 1) link.OnRoundTrip(now - m_uFirstKeySend);
  // Bits beyond the segment's data count are cut off, or the comparison with FullMask below could
  // not match. For a segment of a key packet alone both are 0, so any mask completes it.
  m_uAckMask = uMask & FullMask();
  m_uOwedMask = FullMask() & ~m_uAckMask;
  m_uFirings = 0;
  ArmTimer(now, timing);
  if (m_uAckMask == FullMask()) {
    SegmentDone(now, timing);
    if (m_eState != kSending) return;
  }
  Pump(link, now, timing);
}

void CStreamSender::OnSlotAck(IStreamLink& link, uint32_t uSlot, uint32_t now,
                              const StreamTiming& timing) {
  if (m_eState == kSettling) {
    ++m_uSlotAnswers;
    if (!AnswersOutstanding()) NextSegment();
    if (m_eState == kSending) Pump(link, now, timing);
    return;
  }
  // Data packets are resent only after the mask, so earlier slot answers are stale. The range
  // check also keeps the shift below valid.
  if (m_eState != kSending || !m_bMaskReceived || uSlot >= m_uSegData) return;
  ++m_uSlotAnswers;
  if (m_uAckMask & (1u << uSlot)) return;  // a repeated answer
  m_uAckMask |= 1u << uSlot;
  // A slot the timer has queued but the budget held back need not be sent any more.
  m_uOwedMask &= ~(1u << uSlot);
  m_uFirings = 0;
  ArmTimer(now, timing);
  if (m_uAckMask == FullMask()) {
    SegmentDone(now, timing);
    if (m_eState == kSending) Pump(link, now, timing);
  }
}

void CStreamSender::SegmentDone(uint32_t now, const StreamTiming& timing) {
  const bool last = m_uSegFirst + m_uSegData == m_uPackets - 1;
  // The last segment skips settling, since no later segment could mistake its stray answers.
  if (!last && AnswersOutstanding()) {
    m_eState = kSettling;
    const bool keys = m_uMaskAnswers < m_uKeySends;
    const bool slots = m_uSlotAnswers < m_uDataResends;
    // The wait runs from the later of the unanswered kinds of copy. Key packets sent at 1000 and
    // 2000 with one answer seen, and uSettleMs 500, settle until 2500.
    uint32_t lastCopy = keys ? m_uLastKeySend : m_uLastDataResend;
    if (keys && slots && static_cast<int32_t>(m_uLastDataResend - lastCopy) > 0)
      lastCopy = m_uLastDataResend;
    m_uSettleUntil = lastCopy + timing.uSettleMs;
    if (!Due(now, m_uSettleUntil)) return;
  }
  NextSegment();
}

// Only changes state and sends nothing; the callers follow up with Pump if it leaves the stream
// sending.
void CStreamSender::NextSegment() {
  const uint32_t keyIndex = m_uSegFirst + m_uSegData;
  if (keyIndex == m_uPackets - 1) {
    m_eState = kDelivered;
    return;
  }
  m_eState = kSending;
  m_uSegFirst = keyIndex + 1;
  StartSegment();
}

uint32_t CStreamSender::MsUntilDue(uint32_t now) const {
  if (m_eState == kSettling) {
    const int32_t d = static_cast<int32_t>(m_uSettleUntil - now);
    return d <= 0 ? 0 : static_cast<uint32_t>(d);
  }
  if (m_eState != kSending) return UINT32_MAX;
  // Returns 0 while anything is owed, even if the budget alone holds it back, so a caller must
  // reckon with the budget's wait separately.
  if (m_uOwedMask != 0 || m_bOweKey) return 0;
  const int32_t d = static_cast<int32_t>(m_uNextFire - now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d);
}

}  // namespace dgfclient
