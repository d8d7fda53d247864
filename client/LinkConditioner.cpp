// SPDX-License-Identifier: MIT
#include "client/LinkConditioner.h"

#include <cstring>

namespace dgfclient {

CLinkConditioner::CLinkConditioner()
    : m_uState(1), m_uDropped(0), m_uReordered(0), m_uLastDue(0) {}

void CLinkConditioner::Configure(const LinkConditions& conditions, uint64_t uSeed) {
  m_Conditions = conditions;
  // splitmix64 of the seed, so that nearby seeds give unrelated streams.
  uint64_t z = uSeed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  m_uState = (z ^ (z >> 31)) | 1;
  m_uDropped = 0;
  m_uReordered = 0;
  m_Repeats.assign(conditions.uMaxRepeatDrops != 0 ? kRepeatSlots : 0, Repeat{0, 0});
  m_InOrder.Clear();
  m_HeldBack.Clear();
}

double CLinkConditioner::NextUnit() {
  // xorshift64*
  m_uState ^= m_uState >> 12;
  m_uState ^= m_uState << 25;
  m_uState ^= m_uState >> 27;
  return static_cast<double>((m_uState * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

uint32_t CLinkConditioner::ContentHash(const void* pData, uint32_t uLen) {
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  uint32_t h = 2166136261u;
  for (uint32_t i = 4; i < uLen; ++i) {  // the session id is left out
    uint8_t b = p[i];
    // A data packet resent after a mask answer differs from its first copy
    // only by the resend flag.
    if (i == 6 && uLen >= IM_HEAD_SIZE && p[7] == IM_TYPE_STREAM && !(b & IM_FLAG_KEY))
      b &= static_cast<uint8_t>(~IM_FLAG_RESENT);
    h = (h ^ b) * 16777619u;
  }
  return h;
}

bool CLinkConditioner::Pass(const void* pData, uint32_t uLen) {
  if (m_Conditions.fLoss <= 0.0) return true;
  const bool lose = NextUnit() < m_Conditions.fLoss;
  if (m_Repeats.empty()) {
    if (lose) ++m_uDropped;
    return !lose;
  }
  const uint32_t hash = ContentHash(pData, uLen);
  Repeat& r = m_Repeats[hash % kRepeatSlots];
  if (r.uHash != hash) r = Repeat{hash, 0};
  if (lose && r.uDrops < m_Conditions.uMaxRepeatDrops) {
    ++r.uDrops;
    ++m_uDropped;
    return false;
  }
  r.uDrops = 0;
  return true;
}

CLinkConditioner::Held& CLinkConditioner::Ring::PushBack() {
  if (uCount == slots.size()) {  // grow, oldest first
    std::vector<Held> bigger(slots.empty() ? 64 : slots.size() * 2);
    for (uint32_t i = 0; i < uCount; ++i) bigger[i] = slots[(uHead + i) % slots.size()];
    slots.swap(bigger);
    uHead = 0;
  }
  return slots[(uHead + uCount++) % slots.size()];
}

void CLinkConditioner::Ring::PopFront() {
  if (uCount == 0) return;
  uHead = (uHead + 1) % slots.size();
  --uCount;
}

void CLinkConditioner::Hold(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort,
                            uint32_t now) {
  if (uLen > IM_MAX_DATAGRAM) return;
  uint32_t due = now + m_Conditions.uDelayMs;
  if (m_Conditions.uJitterMs != 0)
    due += static_cast<uint32_t>(NextUnit() * (m_Conditions.uJitterMs + 1));
  // Never before the datagram held last: jitter keeps the order.
  if (HeldCount() != 0 && static_cast<int32_t>(due - m_uLastDue) < 0) due = m_uLastDue;
  m_uLastDue = due;
  // A datagram held back leaves the order: the ones behind it pass it.
  // Every datagram held back waits the same uReorderMs past a due time
  // that never decreases, so that ring stays in due order too.
  Held* h;
  if (Reorders() && NextUnit() < m_Conditions.fReorder) {
    h = &m_HeldBack.PushBack();
    h->uDue = due + m_Conditions.uReorderMs;
    ++m_uReordered;
  } else {
    h = &m_InOrder.PushBack();
    h->uDue = due;
  }
  h->uLen = uLen;
  h->uIP = uIP;
  h->usPort = usPort;
  std::memcpy(h->data, pData, uLen);
}

const CLinkConditioner::Ring& CLinkConditioner::Next() const {
  const Held* a = m_InOrder.Front();
  const Held* b = m_HeldBack.Front();
  if (b == nullptr) return m_InOrder;
  if (a == nullptr) return m_HeldBack;
  // On a tie the datagram held back goes first: it came earlier.
  return static_cast<int32_t>(b->uDue - a->uDue) <= 0 ? m_HeldBack : m_InOrder;
}

const uint8_t* CLinkConditioner::PeekDue(uint32_t now, uint32_t* pLen, uint32_t* pIP,
                                         uint16_t* pPort) const {
  const Held* p = Next().Front();
  if (p == nullptr) return nullptr;
  const Held& h = *p;
  if (static_cast<int32_t>(now - h.uDue) < 0) return nullptr;
  *pLen = h.uLen;
  *pIP = h.uIP;
  *pPort = h.usPort;
  return h.data;
}

void CLinkConditioner::PopDue() {
  Next().PopFront();
}

uint32_t CLinkConditioner::MsUntilDue(uint32_t now) const {
  const Held* p = Next().Front();
  if (p == nullptr) return UINT32_MAX;
  const int32_t d = static_cast<int32_t>(p->uDue - now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d);
}

}  // namespace dgfclient
