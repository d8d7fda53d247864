// SPDX-License-Identifier: MIT
#include "recv/SessionGuard.h"

#include "platform/Port.h"

bool CSessionGuard::OnWrongID(const IMHead& head, uint32_t uNow) {
  ++m_uWrongIDs;
  if (IsCreateRequest(head)) return false;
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

bool CSessionGuard::HoldsBackOnGuard(DatagramKind kind) {
  if (!IsOnGuard(port::GetTickCount())) return false;
  switch (kind) {
    case DGRAM_KEY_PACKET:
    case DGRAM_DATA_PACKET:
    case DGRAM_MASK_ACK:
    case DGRAM_SLOT_ACK:
    case DGRAM_STREAM_HELD_ACK:
      return true;  // what names only a stream id
    default:
      return false;  // single packets and acknowledgements, keep-alives
  }
}

void CSessionGuard::Drain(uint32_t uNow) {
  const uint32_t steps = port::Elapsed(uNow, m_uDrainTick) / kDrainMs;
  if (steps == 0) return;
  m_uDebt = steps >= m_uDebt ? 0 : m_uDebt - steps;
  m_uDrainTick += steps * kDrainMs;
  if (m_uDebt == 0) m_bRaised = false;
}
