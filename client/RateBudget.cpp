// SPDX-License-Identifier: MIT
#include "client/RateBudget.h"

#include "client/ClientPeer.h"

namespace dgfclient {

static_assert(ClientConfig().uRateLimit == CRateBudget::kModuleLimit &&
                  ClientConfig().uRateWindowMs == CRateBudget::kDefaultWindowMs,
              "the public defaults are the budget's");

void CRateBudget::Init(uint32_t uLimit, uint32_t uWindowMs) {
  m_uLimit = uLimit;
  m_uWindowMs = uWindowMs;
  m_Ticks.assign(uLimit, 0);
  m_uHead = m_uCount = 0;
}

void CRateBudget::Expire(uint32_t now) {
  // Unsigned subtraction keeps the age right when the tick counter wraps.
  while (m_uCount > 0 && now - m_Ticks[m_uHead] >= m_uWindowMs) {
    m_uHead = (m_uHead + 1) % m_uLimit;
    --m_uCount;
  }
}

uint32_t CRateBudget::Available(uint32_t now) {
  if (m_uLimit == 0) return UINT32_MAX;
  Expire(now);
  return m_uLimit - m_uCount;
}

void CRateBudget::Spend(uint32_t now) {
  if (m_uLimit == 0) return;
  Expire(now);
  if (m_uCount == m_uLimit) {  // over budget: forget the oldest rather than overflow
    m_uHead = (m_uHead + 1) % m_uLimit;
    --m_uCount;
  }
  m_Ticks[(m_uHead + m_uCount) % m_uLimit] = now;
  ++m_uCount;
}

uint32_t CRateBudget::WaitFor(uint32_t now, uint32_t uCount) {
  if (m_uLimit == 0 || uCount == 0) return 0;
  if (uCount > m_uLimit) return UINT32_MAX;
  Expire(now);
  // With a limit of 200, 197 held and 8 wanted, free is 3, so the fifth oldest, at m_uHead + 4,
  // must expire first.
  const uint32_t free = m_uLimit - m_uCount;
  if (free >= uCount) return 0;
  // The (uCount - free)-th oldest send has to leave the window.
  const uint32_t oldest = m_Ticks[(m_uHead + (uCount - free) - 1) % m_uLimit];
  return m_uWindowMs - (now - oldest);
}

}  // namespace dgfclient
