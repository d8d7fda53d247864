// SPDX-License-Identifier: MIT
#include "runtime/SystemRandom.h"

#include "platform/Port.h"
#include "runtime/LogFile.h"

CSystemRandom::CSystemRandom() : m_uWords(), m_uNext(kWords), m_bFailLogged(false) {}

uint32_t CSystemRandom::Below(uint32_t uBound) {
  // 2^32 mod uBound values at the bottom would come up once more often
  // than the others: they are refused.
  const uint32_t skip = (0u - uBound) % uBound;
  for (;;) {
    const uint32_t r = Next();
    if (r >= skip) return r % uBound;
  }
}

void CSystemRandom::Refill() {
  m_uNext = 0;
  if (port::FillSystemRandom(m_uWords, sizeof m_uWords)) return;
  if (!m_bFailLogged) {
    m_bFailLogged = true;
    WriteLine(&g_GeneralLog, "CSystemRandom::Refill System Generator Fail");
  }
  // Not unpredictable, but never the same block twice: the previous block,
  // the clocks and where this object lies, through a 64-bit mixer.
  uint64_t state = (static_cast<uint64_t>(port::CalendarTime()) << 32) ^ port::GetTickCount() ^
                   reinterpret_cast<uintptr_t>(this);
  for (uint32_t i = 0; i < kWords; ++i) {
    state += 0x9E3779B97F4A7C15ull ^ m_uWords[i];
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    m_uWords[i] = static_cast<uint32_t>(z ^ (z >> 31));
  }
}
