// SPDX-License-Identifier: MIT
// CRateBudget: the peer's side of the module's limit on data datagrams.
//
// The module drops a session's data datagrams (single, data and key packets,
// first transmissions and resends alike) beyond 200 in a counting period.
// A period begins when the session is created and is restarted by the
// session's 30-second timer check once 120 s have passed, so a period lasts
// 120 s, the first one up to about 150 s, and the peer cannot see where one
// ends. The budget therefore keeps a sliding window: at most uLimit sends in
// any uWindowMs. With uWindowMs at least as long as the module's longest
// period, no period can ever hold more than uLimit of them, whatever its
// phase.
//
// Thread-safety: none; owned by one CClientPeer.
#ifndef DGRAMFLOW_CLIENT_RATEBUDGET_H_
#define DGRAMFLOW_CLIENT_RATEBUDGET_H_

#include <cstdint>
#include <vector>

namespace dgfclient {

class CRateBudget {
 public:
  enum { kModuleLimit = 200 };
  enum { kDefaultWindowMs = 150000 };

  CRateBudget() : m_uLimit(0), m_uWindowMs(0), m_uHead(0), m_uCount(0) {}

  // uLimit sends per uWindowMs; uLimit 0 turns the budget off (unlimited).
  void Init(uint32_t uLimit, uint32_t uWindowMs);
  void Clear() { m_uHead = m_uCount = 0; }

  bool Enabled() const { return m_uLimit != 0; }
  uint32_t Limit() const { return m_uLimit; }
  // Sends allowed at tick now.
  uint32_t Available(uint32_t now);
  // Records one send at tick now. The caller has checked Available.
  void Spend(uint32_t now);
  // Milliseconds from now until at least uCount sends are allowed (0: now).
  // uCount above the limit never becomes available: returns UINT32_MAX.
  uint32_t WaitFor(uint32_t now, uint32_t uCount);

 private:
  void Expire(uint32_t now);

  uint32_t m_uLimit;
  uint32_t m_uWindowMs;
  std::vector<uint32_t> m_Ticks;  // ring of the ticks of the last sends, oldest at m_uHead
  uint32_t m_uHead;
  uint32_t m_uCount;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_RATEBUDGET_H_
