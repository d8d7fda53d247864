// SPDX-License-Identifier: MIT
#include "recv/SessionGuard.h"

#include "platform/Port.h"

bool CSessionGuard::OnWrongID(const IMHead& head, uint32_t uNow) {
  ++m_uWrongIDs;
  if (head.uSessionID == 0 && head.cCmdType == IM_TYPE_CREATE) return false;  // a create request
  Drain(uNow);
  if (m_uDebt == 0) m_uDrainTick = uNow;
  if (m_uDebt >= kGuessLimit || ++m_uDebt < kGuessLimit) return false;
  if (m_bRaised) return false;
  m_bRaised = true;
  return true;
}

bool CSessionGuard::IsOnGuard(uint32_t uNow) {
  Drain(uNow);
  return m_uDebt >= kGuessLimit;
}

bool CSessionGuard::HoldsBackOnGuard(const IMHead& head) {
  if (!IsOnGuard(port::GetTickCount())) return false;
  if (head.usCmd == IM_CMD_KEEPALIVE) return false;
  if (head.usCmd == IM_CMD_ACK) return head.ucFlags != 0;  // stream acknowledgements
  return head.uStreamID != 0;                              // stream packets
}

void CSessionGuard::Drain(uint32_t uNow) {
  const uint32_t steps = port::Elapsed(uNow, m_uDrainTick) / kDrainMs;
  if (steps == 0) return;
  m_uDebt = steps >= m_uDebt ? 0 : m_uDebt - steps;
  m_uDrainTick += steps * kDrainMs;
  if (m_uDebt == 0) m_bRaised = false;
}
