// SPDX-License-Identifier: MIT
#include "send/SendDgramFlow.h"

#include <cstring>

#include "protocol/FastRecovery.h"
#include "protocol/IMHead.h"
#include "runtime/Guard.h"
#include "runtime/LogFile.h"
#include "send/SendQueueHandler.h"
#include "send/UDPSendQueue.h"

namespace {

constexpr uint32_t Bit(uint32_t i) { return 1u << i; }
constexpr uint32_t Full(uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : Bit(n) - 1; }

uint8_t FlagsOf(const SendPacketBuffer* pPacket) { return LoadHead(pPacket->data).ucFlags; }

// FNV-1a over the datagram: equal datagrams hash alike, and an unequal pair
// that happens to collide only costs an unneeded split.
uint64_t HashOf(const SendPacketBuffer* pPacket) {
  uint64_t h = 0xCBF29CE484222325ull;
  const uint32_t len = pPacket->uLen < sizeof pPacket->data ? pPacket->uLen : sizeof pPacket->data;
  for (uint32_t i = 0; i < len; ++i) h = (h ^ static_cast<uint8_t>(pPacket->data[i])) * 0x100000001B3ull;
  return h ^ len;
}

void SetFlagsAndSeq(SendPacketBuffer* pPacket, uint8_t ucFlags, uint32_t uSeq) {
  IMHead head = LoadHead(pPacket->data);
  head.ucFlags = ucFlags;
  head.uSeq = uSeq;
  StoreHead(pPacket->data, head);
}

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
      m_pUDPPacket(nullptr), m_pUDPPacketArray(), m_uKeySends(0), m_uMaskAnswers(0), m_ucResends(),
      m_ucSlotAnswers(), m_ucLateSlots(), m_bLate(0), m_bSettling(0), m_bHaveLastKey(0), m_uSettleTicks(0),
      m_uKeyTick(0), m_uLastKeyTick(0), m_uLastCopyTick(0), m_uLateUntil(0), m_uRoundTripMs(kNoRoundTrip),
      m_uRetryFirings(0), m_uSettleStart(0), m_uLastKeyHash(0) {}

uint32_t CSendDgramFlow::GetStreamID() const {
  return m_pUDPPacket == nullptr ? 0 : LoadHead(m_pUDPPacket->data).uStreamID;
}

void CSendDgramFlow::ClearSegment() {
  m_uUDPPacketCount = 0;
  m_bMaskReceived = 0;
  m_pUDPPacket = nullptr;
  m_uAckMask = 0;
  for (SendPacketBuffer*& slot : m_pUDPPacketArray) slot = nullptr;
  m_uKeySends = m_uMaskAnswers = 0;
  std::memset(m_ucResends, 0, sizeof m_ucResends);
  std::memset(m_ucSlotAnswers, 0, sizeof m_ucSlotAnswers);
  m_bSettling = 0;
  m_uSettleTicks = 0;
}

void CSendDgramFlow::ClearHistory() {
  m_bHaveLastKey = 0;
  std::memset(m_ucLateSlots, 0, sizeof m_ucLateSlots);
  m_bLate = 0;
  m_uRoundTripMs = kNoRoundTrip;
}

bool CSendDgramFlow::SlotCopiesUnanswered() const {
  for (uint32_t i = 0; i < kMaxSegmentPackets; ++i)
    if (m_ucSlotAnswers[i] < m_ucResends[i]) return true;
  return false;
}

bool CSendDgramFlow::Fast() const { return m_pSendQueue->GetHandler()->IsFastRecovery(); }

uint32_t CSendDgramFlow::RoundTrip() const {
  if (m_uRoundTripMs != kNoRoundTrip || !Fast()) return m_uRoundTripMs;
  return m_pSendQueue->GetRoundTrip();
}

uint32_t CSendDgramFlow::SettleMs() const { return Fast() ? fastrecovery::SettleMs(RoundTrip()) : kSettleMs; }

bool CSendDgramFlow::MustWait(uint32_t uNow) const {
  // Both kinds of copy hold the next segment back: a key packet's whose
  // settle time has passed may leave a data packet resent just now.
  if (m_uMaskAnswers < m_uKeySends && port::Elapsed(uNow, m_uLastKeyTick) < SettleMs()) return true;
  if (!SlotCopiesUnanswered()) return false;
  // Without a round trip measured the copies get the whole wait.
  const uint32_t rtt = RoundTrip();
  if (rtt == kNoRoundTrip) return true;
  return port::Elapsed(uNow, m_uLastCopyTick) < rtt;
}

void CSendDgramFlow::RecordLateSlots() {
  bool any = false;
  for (uint32_t i = 0; i < kMaxSegmentPackets; ++i) {
    if (m_ucSlotAnswers[i] >= m_ucResends[i]) continue;
    const uint32_t late = m_ucLateSlots[i] + (m_ucResends[i] - m_ucSlotAnswers[i]);
    m_ucLateSlots[i] = static_cast<uint8_t>(late > 0xFF ? 0xFF : late);
    any = true;
  }
  if (!any) return;
  // Measured from the segment's last copy, as for a segment that waits.
  const uint32_t until = m_uLastCopyTick + SettleMs();
  if (!m_bLate || static_cast<int32_t>(until - m_uLateUntil) > 0) m_uLateUntil = until;
  m_bLate = 1;
}

void CSendDgramFlow::ExpireLate(uint32_t uNow) {
  if (!m_bLate || static_cast<int32_t>(uNow - m_uLateUntil) < 0) return;
  // The late answers are taken as lost: an answer that comes from now on is
  // the current segment's, whatever came before it.
  std::memset(m_ucLateSlots, 0, sizeof m_ucLateSlots);
  m_bLate = 0;
}

void CSendDgramFlow::SendPacket(const SendPacketBuffer* pPacket) { m_pSendQueue->SendPacket(pPacket); }

void CSendDgramFlow::FreePacket(SendPacketBuffer* pPacket) {
  m_pSendQueue->GetHandler()->FreeUDPPacket(pPacket);
}

bool CSendDgramFlow::StartPush(CUDPSendQueue* pSendQueue, SendPacketBuffer* pChain) {
  m_pSendQueue = pSendQueue;
  m_bSegmentEnd = 0;
  if (m_bSettling) {
    // The previous push's last segment still waits for answers: the new
    // chain hangs off its key packet and goes out when the wait ends.
    m_pUDPPacket->pNext = pChain;
    return false;
  }
  ClearSegment();
  AddStream(pChain);
  return true;
}

void CSendDgramFlow::SplitRepeatedKey(SendPacketBuffer* pChain) {
  if (!m_bHaveLastKey) return;
  SendPacketBuffer* data[kMaxSegmentPackets];
  uint32_t n = 0;
  SendPacketBuffer* key = pChain;
  for (; key != nullptr && (FlagsOf(key) & IM_FLAG_KEY) == 0; key = key->pNext) {
    if (n == kMaxSegmentPackets) return;  // AddStream reports such a chain
    data[n++] = key;
  }
  if (key == nullptr || n == 0 || HashOf(key) != m_uLastKeyHash) return;
  // The last data packet closes a segment of n - 1; the old key packet then
  // closes one of its own. Their counts differ from the previous key
  // packet's (n) and, for n > 1, from each other.
  SendPacketBuffer* last = data[n - 1];
  const uint8_t keyFlags = FlagsOf(key);
  const uint32_t keySeq = LoadHead(key->data).uSeq;
  SetFlagsAndSeq(last, IM_FLAGS_KEY_PACKET, n - 1);
  SetFlagsAndSeq(key, keyFlags, 0);
  // With one data packet both would be keys alone, which may be alike too:
  // then the segment stays as it was.
  if (n == 1 && HashOf(last) == HashOf(key)) {
    SetFlagsAndSeq(last, 0, 0);
    SetFlagsAndSeq(key, keyFlags, keySeq);
  }
}

void CSendDgramFlow::AddStream(SendPacketBuffer* pChain) {
  SplitRepeatedKey(pChain);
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
  if (m_pUDPPacket == nullptr) {
    WriteLine(&g_GeneralLog, "CSendDgramFlow::AddStream m_pUDPPacket Is NULL");
    return;
  }
  m_uKeySends = 1;
  m_uKeyTick = m_uLastKeyTick = port::GetTickCount();
  m_uLastKeyHash = HashOf(m_pUDPPacket);
  m_bHaveLastKey = 1;
}

void CSendDgramFlow::OnSegmentAck(uint32_t uMask) {
  if (m_pUDPPacket == nullptr) return;
  ++m_uMaskAnswers;
  if (m_bSettling) {
    if (!MustWait(port::GetTickCount())) BeginNext();
    return;
  }
  if (m_bMaskReceived) return;  // a repeated answer
  m_bMaskReceived = 1;
  if (m_uKeySends == 1) {
    // The answer to the only copy: a round-trip sample.
    const uint32_t sample = port::Elapsed(port::GetTickCount(), m_uKeyTick);
    m_uRoundTripMs = m_uRoundTripMs == kNoRoundTrip ? sample : (7 * m_uRoundTripMs + sample + 4) / 8;
    if (Fast()) m_pSendQueue->NoteRoundTrip(sample);
  } else if (Fast()) {
    // An answer to one of several copies: the time since the first bounds
    // the round trip from above, a guess for a session that has none.
    m_pSendQueue->NoteRoundTripBound(port::Elapsed(port::GetTickCount(), m_uKeyTick));
  }
  // Bits past the segment name no packet: kept, they would keep the mask from
  // ever equalling the segment's full one, and the stream would never end.
  m_uAckMask = uMask & FullMask(m_uUDPPacketCount);
  // The acknowledged packets go back in one chain (their pNext is no longer
  // needed: the segment's packets are in the array, the rest hangs off the
  // key packet).
  SendPacketBuffer* released = nullptr;
  for (uint32_t i = 0; i < m_uUDPPacketCount; ++i) {
    SendPacketBuffer* packet = m_pUDPPacketArray[i];
    if (m_uAckMask & SlotBit(i)) {
      packet->pNext = released;
      released = packet;
      m_pUDPPacketArray[i] = nullptr;
    } else {
      IMHead head = LoadHead(packet->data);
      head.ucFlags = IM_FLAG_RESENT;
      StoreHead(packet->data, head);
    }
  }
  m_pSendQueue->GetHandler()->FreePacketChain(released);
  if (m_uUDPPacketCount == 0 || m_uAckMask == FullMask(m_uUDPPacketCount)) {
    NextSegment();
    return;
  }
  ResendMissing();
  if (Fast()) {
    m_uRetryFirings = 0;
    Rearm();
  }
}

void CSendDgramFlow::ResendMissing() {
  for (uint32_t i = 0; i < m_uUDPPacketCount && i < kMaxSegmentPackets; ++i) {
    if (m_uAckMask & SlotBit(i)) continue;
    if (m_pUDPPacketArray[i] == nullptr) {
      LogPrintf(&g_GeneralLog, "CSendDgramFlow::OnTimer m_pUDPPacketArray[%d] Is NULL", static_cast<int>(i));
      continue;
    }
    SendPacket(m_pUDPPacketArray[i]);  // carries flag 0x01 since the mask came
    if (m_ucResends[i] < 0xFF) ++m_ucResends[i];
    NoteCopy();
  }
}

void CSendDgramFlow::OnPacketAck(uint32_t uSlot) {
  if (uSlot >= kMaxSegmentPackets) return;
  const uint32_t now = port::GetTickCount();
  ExpireLate(now);
  if (m_bSettling) {
    if (m_ucSlotAnswers[uSlot] < 0xFF) ++m_ucSlotAnswers[uSlot];
    if (!MustWait(now)) BeginNext();
    return;
  }
  if (m_ucResends[uSlot] == 0) {
    // Not resent in this segment (resends follow its mask): an earlier
    // segment's answer, late.
    if (m_ucLateSlots[uSlot] > 0) --m_ucLateSlots[uSlot];
    return;
  }
  if (!m_bMaskReceived || uSlot >= m_uUDPPacketCount) return;
  if (m_ucSlotAnswers[uSlot] < 0xFF) ++m_ucSlotAnswers[uSlot];
  // Of the answers for this slot, as many as the ledger holds may be late
  // ones for earlier segments: one more is this segment's.
  if (m_ucSlotAnswers[uSlot] <= m_ucLateSlots[uSlot]) return;
  if ((m_uAckMask & SlotBit(uSlot)) == 0) {
    FreePacket(m_pUDPPacketArray[uSlot]);
    m_pUDPPacketArray[uSlot] = nullptr;
    m_uAckMask |= SlotBit(uSlot);
    if (m_uAckMask != FullMask(m_uUDPPacketCount) && Fast()) {
      // Progress: the next resend waits a whole time-out again.
      m_uRetryFirings = 0;
      Rearm();
    }
  }
  if (m_uAckMask == FullMask(m_uUDPPacketCount)) NextSegment();
}

void CSendDgramFlow::OnStreamAck() {
  // Idle, or done with a push and waiting only for late answers: no push is
  // in flight that the answer could be about.
  if (m_pUDPPacket == nullptr || (m_bSettling && m_bSegmentEnd)) return;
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
  if (key->pNext == nullptr) {
    if (FlagsOf(key) & IM_FLAG_LAST_SEGMENT) {
      // The stream is through; answers that come later find no stream.
      Finish(2);
      return;
    }
    // A push that leaves the stream open is through: the host may push the
    // next part now; the stream waits, idle, in its queue's map.
    m_pSendQueue->ReportStreamEvent(GetStreamID(), 1);
    m_bSegmentEnd = 1;
  }
  if (MustWait(port::GetTickCount())) {
    // A late mask would be taken for the next segment's, a late copy could
    // fill the next segment's slot at the peer: the next segment waits,
    // looking again at each answer and tick, at most kSettleMs. The key
    // packet stays as the segment in flight (all its data packets are back).
    CFastTimer::Cancel(this);
    if (m_pSendQueue->GetHandler()->GetStreamWheel().AddTimer(0, this, -1)) {
      m_bSettling = 1;
      m_uSettleStart = port::GetTickCount();
      return;
    }
  }
  BeginNext();
}

void CSendDgramFlow::BeginNext() {
  SendPacketBuffer* key = m_pUDPPacket;
  SendPacketBuffer* rest = key->pNext;
  FreePacket(key);
  CFastTimer::Cancel(this);
  RecordLateSlots();
  ClearSegment();
  if (rest == nullptr) return;  // idle until the next push
  // The next segment goes out now, with a fresh budget of five firings.
  AddStream(rest);
  m_pSendQueue->GetHandler()->AddDgramFlowToTimer(this);
}

bool CSendDgramFlow::ArmFastTimer() {
  m_uRetryFirings = 0;
  return Rearm();
}

bool CSendDgramFlow::Rearm() {
  // When no node can be had, the stream keeps the timer it has.
  const uint32_t ms = fastrecovery::RetryMs(RoundTrip(), m_uRetryFirings);
  return m_pSendQueue->GetHandler()->GetStreamWheel().Rearm(ms, this, -1);
}

void CSendDgramFlow::OnFastTimer(uint32_t uNow, bool* pKeep) {
  if (m_bSettling) {
    if (!MustWait(uNow) || port::Elapsed(uNow, m_uSettleStart) >= SettleMs()) BeginNext();
    return;
  }
  // As long as the five fixed firings would have lasted.
  if (port::Elapsed(uNow, m_uKeyTick) >= fastrecovery::kSegmentBudgetMs) {
    *pKeep = false;
    return;
  }
  if (!m_bMaskReceived) {
    SendPacket(m_pUDPPacket);
    ++m_uKeySends;
    m_uLastKeyTick = uNow;
  } else {
    ResendMissing();
  }
  ++m_uRetryFirings;
  Rearm();
}

void CSendDgramFlow::OnTimer(bool* pKeep) {
  if (!port::CallGuarded([&] {
        if (Fast() && m_pUDPPacket != nullptr) {
          OnFastTimer(port::GetTickCount(), pKeep);
          return;
        }
        if (m_bSettling) {
          // The next segment goes once nothing holds it back any more, or
          // kSettleMs after the segment was through (its seventh tick).
          ++m_uSettleTicks;
          if (!MustWait(port::GetTickCount()) || m_uSettleTicks > kSettleMs / CSendQueueHandler::kTimerGranularityMs)
            BeginNext();
          return;
        }
        if (!m_bMaskReceived) {
          // Still no answer to the key packet: the fifth firing gives up.
          if (m_pTimerNode != nullptr && m_pTimerNode->uFireCount >= 5) {
            *pKeep = false;
            return;
          }
          if (m_pUDPPacket == nullptr) {
            WriteLine(&g_GeneralLog, "CSendDgramFlow::OnTimer m_pUDPPacket Is NULL");
          } else {
            SendPacket(m_pUDPPacket);
            ++m_uKeySends;
            m_uLastKeyTick = port::GetTickCount();
          }
          return;
        }
        if (m_uUDPPacketCount > kMaxSegmentPackets) {
          LogPrintf(&g_GeneralLog, "CSendDgramFlow::OnTimer m_uUDPPacketCount Is INVALID %d",
                    static_cast<int>(m_uUDPPacketCount));
          m_uUDPPacketCount = kMaxSegmentPackets;
        }
        ResendMissing();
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
