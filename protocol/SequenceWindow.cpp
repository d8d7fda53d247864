// SPDX-License-Identifier: MIT
#include "protocol/SequenceWindow.h"

namespace {
constexpr uint64_t kTopBit = uint64_t(1) << 63;
constexpr uint64_t kLow32 = 0xFFFFFFFFull;
constexpr uint64_t kLow16 = 0xFFFFull;
constexpr uint64_t kLow8 = 0xFFull;
}  // namespace

uint32_t CSequenceWindow::Peek(uint32_t uSeq) const {
  const int32_t d = static_cast<int32_t>(uSeq - m_uExpected);
  const int32_t w = m_uWidth;
  if (d > w || d < -w) return SEQ_OUTSIDE;
  if (d < 0) return SEQ_REPEATED;
  if (d == 0 || d == w) return SEQ_NEW;
  return (m_uReceivedMask & (uint64_t(1) << (d - 1))) ? SEQ_REPEATED : SEQ_NEW;
}

uint32_t CSequenceWindow::Check(uint32_t uSeq) {
  const int32_t d = static_cast<int32_t>(uSeq - m_uExpected);
  const int32_t w = m_uWidth;
  if (d > w || d < -w) return SEQ_OUTSIDE;
  if (d < 0) return SEQ_REPEATED;

  if (d == 0) {
    // The expected number: move past it and every received number after it.
    m_uExpected += 1;
    while (m_uReceivedMask & 1) {
      m_uReceivedMask >>= 1;
      m_uExpected += 1;
    }
    m_uReceivedMask >>= 1;
    return SEQ_NEW;
  }

  if (d < w) {
    const uint64_t bit = uint64_t(1) << (d - 1);
    if (m_uReceivedMask & bit) return SEQ_REPEATED;
    m_uReceivedMask |= bit;
    return SEQ_NEW;
  }

  // d == w: uSeq lies one past the map. Give m_uExpected up.
  if (m_uReceivedMask == ~uint64_t(0)) {
    m_uExpected = uSeq + 1;
    m_uReceivedMask = 0;
    return SEQ_NEW;
  }
  if ((m_uReceivedMask & 1) == 0) {
    m_uReceivedMask = (m_uReceivedMask >> 1) | kTopBit;
    m_uExpected += 1;
    return SEQ_NEW;
  }
  // m_uExpected + 1 was received as well. From here bit k stands for
  // m_uExpected + k; skip the received run at the start in strides.
  m_uReceivedMask = (m_uReceivedMask >> 1) | kTopBit;
  m_uExpected += 2;
  while ((m_uReceivedMask & kLow32) == kLow32) {
    m_uReceivedMask >>= 32;
    m_uExpected += 32;
  }
  while ((m_uReceivedMask & kLow16) == kLow16) {
    m_uReceivedMask >>= 16;
    m_uExpected += 16;
  }
  while ((m_uReceivedMask & kLow8) == kLow8) {
    m_uReceivedMask >>= 8;
    m_uExpected += 8;
  }
  while (m_uReceivedMask & 1) {
    m_uReceivedMask >>= 1;
    m_uExpected += 1;
  }
  m_uReceivedMask >>= 1;  // back to: bit k stands for m_uExpected + 1 + k
  return SEQ_NEW;
}
