// SPDX-License-Identifier: MIT
// The sequence window's plain rule, written with a set of received numbers:
// a new number is marked; when the lowest unreceived number is marked, it
// moves past every consecutive received number; a number 65 beyond it first
// gives it up. Used as the reference for CSequenceWindow in the tests and as
// the container-based comparison in the benchmarks. Set is std::set<uint32_t>
// or std::unordered_set<uint32_t>.
#ifndef DGRAMFLOW_TESTS_SUPPORT_PLAINSEQUENCEWINDOW_H_
#define DGRAMFLOW_TESTS_SUPPORT_PLAINSEQUENCEWINDOW_H_

#include <cstdint>

#include "protocol/SequenceWindow.h"

template <class Set>
class CPlainSequenceWindow {
 public:
  void Reset(uint32_t uStart) {
    m_uExpected = uStart;
    m_Received.clear();
  }

  uint32_t Check(uint32_t uSeq) {
    const int32_t d = static_cast<int32_t>(uSeq - m_uExpected);
    if (d > 65 || d < -65) return SEQ_OUTSIDE;
    if (d < 0) return SEQ_REPEATED;
    if (d == 65) m_uExpected += 1;  // give the lowest unreceived number up
    if (d != 0 && m_Received.count(uSeq)) return SEQ_REPEATED;
    m_Received.insert(uSeq);
    while (m_Received.erase(m_uExpected)) m_uExpected += 1;
    return SEQ_NEW;
  }

  uint32_t GetExpected() const { return m_uExpected; }

  uint64_t GetReceivedMask() const {
    uint64_t mask = 0;
    for (uint32_t k = 0; k < 64; ++k)
      if (m_Received.count(m_uExpected + 1 + k)) mask |= uint64_t(1) << k;
    return mask;
  }

 private:
  uint32_t m_uExpected = 0;
  Set m_Received;
};

#endif  // DGRAMFLOW_TESTS_SUPPORT_PLAINSEQUENCEWINDOW_H_
