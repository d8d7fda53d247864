// SPDX-License-Identifier: MIT
// CDelayLine: the datagrams in flight on one direction of a simulated link,
// each due at a time of the test's own clock (milliseconds). A direction
// loses each datagram with a fixed probability, delays every one by a base
// time plus a jitter drawn per datagram (so datagrams overtake each other),
// and holds a share of them back much longer, for instance past a resend
// interval. Items due at the same time come out in the order they were put.
//
// The jitter should stay below the round trip (the two directions' base
// delays added): a datagram may overtake those sent just after it, but not
// those sent after its own answer came back. The wire numbers no segment,
// so nothing could tell such a late datagram from one of the next segment.
//
// Header-only and free of test-framework includes (benchmarks use it).
// Not thread-safe: one caller at a time.
#ifndef DGRAMFLOW_TESTS_SUPPORT_DELAYLINE_H_
#define DGRAMFLOW_TESTS_SUPPORT_DELAYLINE_H_

#include <cstdint>
#include <queue>
#include <random>
#include <vector>

namespace sendtest {

// How one direction of a link treats its datagrams.
struct LinkDirection {
  double dLoss = 0;
  uint32_t uDelayMs = 0;    // every datagram
  uint32_t uJitterMs = 0;   // plus 0 to this, uniform
  double dHoldBack = 0;     // share of the datagrams that are held back ...
  uint32_t uHoldMinMs = 0;  // ... by this much more ...
  uint32_t uHoldMaxMs = 0;  // ... up to this
};

// Both directions of a link between the module and a peer.
struct LinkConditions {
  LinkDirection toPeer;
  LinkDirection toModule;

  static LinkConditions Loss(double dLoss) {
    LinkConditions c;
    c.toPeer.dLoss = c.toModule.dLoss = dLoss;
    return c;
  }
  // Loss in both directions, 20 ms of delay and up to 30 ms of jitter
  // on the way to the peer (datagrams sent close together overtake each
  // other), and on the way back the same plus a tenth of the answers held
  // back 3.1 to 5.5 s, past the module's 3000 ms resend interval.
  static LinkConditions Delayed(double dLoss) {
    LinkConditions c = Loss(dLoss);
    c.toPeer.uDelayMs = c.toModule.uDelayMs = 20;
    c.toPeer.uJitterMs = c.toModule.uJitterMs = 30;
    c.toModule.dHoldBack = 0.1;
    c.toModule.uHoldMinMs = 3100;
    c.toModule.uHoldMaxMs = 5500;
    return c;
  }
  // The same for the fast-recovery mode, whose resends and settle time
  // follow the round trip (about 70 ms here): a tenth of the answers held
  // back 60 to 150 ms, past the first resend time-out and within the
  // settle time.
  static LinkConditions DelayedFast(double dLoss) {
    LinkConditions c = Delayed(dLoss);
    c.toModule.uHoldMinMs = 60;
    c.toModule.uHoldMaxMs = 150;
    return c;
  }
};

template <class Item>
class CDelayLine {
 public:
  explicit CDelayLine(uint32_t uSeed) : m_Rng(uSeed) {}

  // Puts an item on the line at now; false when the line loses it.
  bool Put(uint64_t now, const LinkDirection& dir, const Item& item) {
    if (dir.dLoss > 0 && Uniform() < dir.dLoss) return false;
    uint64_t due = now + dir.uDelayMs;
    if (dir.uJitterMs > 0) due += m_Rng() % (dir.uJitterMs + 1);
    if (dir.dHoldBack > 0 && Uniform() < dir.dHoldBack)
      due += dir.uHoldMinMs + m_Rng() % (dir.uHoldMaxMs - dir.uHoldMinMs + 1);
    m_Queue.push(Entry{due, m_uNextOrder++, item});
    return true;
  }
  bool Empty() const { return m_Queue.empty(); }
  // Due time of the next item; only when not empty.
  uint64_t NextDue() const { return m_Queue.top().due; }
  // Takes the next item if it is due at or before until.
  bool PopDue(uint64_t until, uint64_t* pDue, Item* pItem) {
    if (m_Queue.empty() || m_Queue.top().due > until) return false;
    *pDue = m_Queue.top().due;
    *pItem = m_Queue.top().item;
    m_Queue.pop();
    return true;
  }

 private:
  struct Entry {
    uint64_t due;
    uint64_t order;
    Item item;
    // The priority queue puts the greatest first: the earliest, then the
    // first put.
    bool operator<(const Entry& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(m_Rng); }

  std::mt19937 m_Rng;
  uint64_t m_uNextOrder = 0;
  std::priority_queue<Entry> m_Queue;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_DELAYLINE_H_
