#include "client/LinkConditioner.h"

#include <cstring>

namespace dgfclient {

CLinkConditioner::CLinkConditioner()
    : m_uState(1), m_uDropped(0), m_uHead(0), m_uCount(0), m_uLastDue(0) {}

void CLinkConditioner::Configure(const LinkConditions& conditions, uint64_t uSeed) {
  m_Conditions = conditions;
  // splitmix64 of the seed, so that nearby seeds give unrelated streams.
  uint64_t z = uSeed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  m_uState = (z ^ (z >> 31)) | 1;
  m_uDropped = 0;
  m_Repeats.assign(conditions.uMaxRepeatDrops != 0 ? kRepeatSlots : 0, Repeat{0, 0});
  m_Held.clear();
  m_uHead = m_uCount = 0;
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

void CLinkConditioner::Hold(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort,
                            uint32_t now) {
  if (uLen > IM_MAX_DATAGRAM) return;
  if (m_uCount == m_Held.size()) {  // grow the ring, oldest first
    std::vector<Held> bigger(m_Held.empty() ? 64 : m_Held.size() * 2);
    for (uint32_t i = 0; i < m_uCount; ++i) bigger[i] = m_Held[(m_uHead + i) % m_Held.size()];
    m_Held.swap(bigger);
    m_uHead = 0;
  }
  uint32_t due = now + m_Conditions.uDelayMs;
  if (m_Conditions.uJitterMs != 0)
    due += static_cast<uint32_t>(NextUnit() * (m_Conditions.uJitterMs + 1));
  // Never before the datagram held last: order is kept.
  if (m_uCount != 0 && static_cast<int32_t>(due - m_uLastDue) < 0) due = m_uLastDue;
  Held& h = m_Held[(m_uHead + m_uCount) % m_Held.size()];
  h.uDue = due;
  h.uLen = uLen;
  h.uIP = uIP;
  h.usPort = usPort;
  std::memcpy(h.data, pData, uLen);
  m_uLastDue = due;
  ++m_uCount;
}

const uint8_t* CLinkConditioner::PeekDue(uint32_t now, uint32_t* pLen, uint32_t* pIP,
                                         uint16_t* pPort) const {
  if (m_uCount == 0) return nullptr;
  const Held& h = m_Held[m_uHead];
  if (static_cast<int32_t>(now - h.uDue) < 0) return nullptr;
  *pLen = h.uLen;
  *pIP = h.uIP;
  *pPort = h.usPort;
  return h.data;
}

void CLinkConditioner::PopDue() {
  if (m_uCount == 0) return;
  m_uHead = (m_uHead + 1) % m_Held.size();
  --m_uCount;
}

uint32_t CLinkConditioner::MsUntilDue(uint32_t now) const {
  if (m_uCount == 0) return UINT32_MAX;
  const int32_t d = static_cast<int32_t>(m_Held[m_uHead].uDue - now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d);
}

}  // namespace dgfclient
