// SPDX-License-Identifier: MIT
#include "client/ServerSequence.h"

#include <cstring>

namespace dgfclient {

CServerSequence::CServerSequence() : m_uGivenUpNext(0) { Reset(0); }

void CServerSequence::Reset(uint32_t uFirst) {
  m_Window.Reset(uFirst);
  std::memset(m_GivenUp, 0, sizeof m_GivenUp);
  m_uGivenUpNext = 0;
}

uint32_t CServerSequence::Check(uint32_t uSeq, uint32_t now) {
  const uint32_t width = CSequenceWindow::kWidth;
  const uint32_t expected = m_Window.GetExpected();
  // The signed difference keeps order across wraparound. It is taken before any jump, so the tests
  // below still measure from the old expected number.
  const int32_t d = static_cast<int32_t>(uSeq - expected);
  if (d > int32_t(width) && d <= int32_t(2 * width - 1)) JumpWindow(uSeq, now);
  const uint32_t r = m_Window.Check(uSeq);
  if (r == SEQ_NEW && d == int32_t(width)) RememberGivenUp(expected, now);
  if (r == SEQ_NEW) return r;
  const uint32_t late = CheckGivenUp(uSeq, now);
  if (late != SEQ_OUTSIDE) return late;
  if (r == SEQ_OUTSIDE && d < 0 && d >= -int32_t(kRecentBehind)) return SEQ_REPEATED;
  return r;
}

void CServerSequence::JumpWindow(uint32_t uSeq, uint32_t now) {
  const uint32_t expected = m_Window.GetExpected();
  const uint64_t mask = m_Window.GetReceivedMask();  // bit k: expected + 1 + k received
  const uint32_t start = uSeq - (CSequenceWindow::kWidth - 1);
  // With a width of 65, expected 10 and uSeq 100, start is 36, and the missing numbers from 10 to
  // 35 are remembered.
  for (uint32_t x = expected; x != start; ++x) {
    const uint32_t k = x - expected - 1;
    // For x == expected, k has wrapped, so this test must come before the shift.
    if (x == expected || !(mask >> k & 1)) RememberGivenUp(x, now);
  }
  m_Window.Reset(start);
  // Numbers already received inside the new range are replayed, or their copies would count as
  // new.
  for (uint32_t k = 0; k < 64; ++k) {
    const uint32_t x = expected + 1 + k;
    if ((mask >> k & 1) && static_cast<int32_t>(x - start) >= 0) m_Window.Check(x);
  }
}

void CServerSequence::RememberGivenUp(uint32_t uSeq, uint32_t now) {
  GivenUp& g = m_GivenUp[m_uGivenUpNext];
  m_uGivenUpNext = (m_uGivenUpNext + 1) % kGivenUpSlots;
  g.uSeq = uSeq;
  g.uTick = now;
  g.ucState = kMissing;
}

uint32_t CServerSequence::CheckGivenUp(uint32_t uSeq, uint32_t now) {
  for (GivenUp& g : m_GivenUp) {
    if (g.ucState == kFree || g.uSeq != uSeq || now - g.uTick >= kGivenUpLifeMs) continue;
    if (g.ucState == kDelivered) return SEQ_REPEATED;
    g.ucState = kDelivered;
    return SEQ_NEW;
  }
  return SEQ_OUTSIDE;
}

}  // namespace dgfclient
