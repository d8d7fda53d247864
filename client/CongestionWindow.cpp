// SPDX-License-Identifier: MIT
#include "client/CongestionWindow.h"

namespace dgfclient {

void CCongestionWindow::Reset() {
  m_uSize = kInitial;
  m_uThreshold = kMaximum;
  m_uAnswered = 0;
  m_uHold = 0;
  m_uMinRoundTrip = UINT32_MAX;
}

void CCongestionWindow::OnAnswer(bool bSample, uint32_t uRoundTripMs) {
  bool congested = false;
  if (bSample) {
    if (uRoundTripMs < m_uMinRoundTrip) m_uMinRoundTrip = uRoundTripMs;
    // The minimum is lowered first, so this unsigned difference cannot wrap.
    congested = uRoundTripMs - m_uMinRoundTrip > kDelayMarginMs;
  }
  if (m_uHold != 0) {
    --m_uHold;  // the answer to something sent before the last cut
    return;
  }
  if (congested) {
    Cut();
  } else if (m_uSize < kMaximum) {
    if (m_uSize < m_uThreshold) {
      ++m_uSize;
    } else if (++m_uAnswered >= m_uSize) {
      m_uAnswered = 0;
      ++m_uSize;
    }
  }
}

void CCongestionWindow::OnResend() {
  if (m_uHold == 0) Cut();
}

void CCongestionWindow::Cut() {
  // Taken before halving: at 9, nine answers are held, size and threshold become 4, and four more
  // answers then give 5.
  m_uHold = m_uSize;
  m_uSize = m_uSize / 2 < kMinimum ? kMinimum : m_uSize / 2;
  m_uThreshold = m_uSize;
  m_uAnswered = 0;
}

}  // namespace dgfclient
