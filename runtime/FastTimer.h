// SPDX-License-Identifier: MIT
// CFastTimer: a timing wheel of 4096 slots, each a singly linked list of
// timer nodes. The wheel measures no time: its owner calls Tick once per
// granularity, and each Tick advances one slot and handles only the nodes
// filed there. Arming and cancelling take constant time; a cancelled or ended
// node stays in its slot, marked dead, and is returned to the node pool by the
// Tick that visits the slot anyway. When the pool has no free node left and
// 64 or more nodes in the slots are dead, AddTimer first collects the dead
// ones from the next 64 slots (outside Tick only), where the timers armed
// shortly before lie: so that timers cancelled by the thousand within their
// interval (acknowledged packets in a burst) do not make the pool grow. A
// collection that frees too little is followed by the pool's growth, so it
// does not repeat at every arming.
//
// Compact, called by the owner off the per-timer paths (on its periodic
// tick, never inside Tick), gives back the pages of the nodes that a burst
// of timers left free: once the free and dead nodes fill at least two pages
// and a quarter of the live count, and fewer timers were armed since its
// last call than an eighth of those spare nodes, nor were nodes carved
// unless the spare ones outnumber the live (the burst is over: the spare
// nodes would not soon be needed again), it
// collects the dead nodes of every slot,
// moves each live node that lies above the first m_uTimerCount nodes of the
// pool's carving order into a free node below that point (relinking its slot
// and its client's m_pTimerNode), and lets the pool un-carve the rest. The
// timers themselves do not change: same slots, order, counts and clients.
//
// A timer armed with q = uInterval / granularity fires first at the (q + 1)-th
// Tick after AddTimer (the next Tick when q is 0), then every max(q, 1) Ticks;
// when that step is a whole multiple of 4096 the node never moves and waits
// one revolution more, so it fires every step + 4096 Ticks.
//
// Thread-safety: none. A wheel and all its clients are used by one thread at
// a time, its owner's (a read queue's network callbacks or a send thread),
// and the callbacks run on that thread inside Tick. The wheel catches no
// failure raised in a callback; clients and the owner guard their own.
#ifndef DGRAMFLOW_RUNTIME_FASTTIMER_H_
#define DGRAMFLOW_RUNTIME_FASTTIMER_H_

#include <cstddef>
#include <cstdint>

#include "runtime/FastNodePool.h"

class CFastTimer;
class IFastTimerClient;

// One armed timer, owned by its wheel's node pool.
struct TimerNode {
  uint32_t uFireCount;         // firings so far
  uint32_t uInterval;          // milliseconds, as armed
  int32_t nLimit;              // firings after which the timer ends; -1: none
  uint32_t uRounds;            // whole revolutions to wait between firings
  uint32_t uRoundCount;        // revolutions waited so far
  uint32_t uStep;              // slots per interval, at least 1
  TimerNode* pNext;            // next node of the same slot
  IFastTimerClient* pClient;   // owner of the timer
  int32_t bDead;               // no longer live; collected at the next visit
};

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(TimerNode) == 36, "TimerNode is 36 bytes with 32-bit pointers");
static_assert(offsetof(TimerNode, pNext) == 24 && offsetof(TimerNode, pClient) == 28 &&
                  offsetof(TimerNode, bDead) == 32,
              "TimerNode layout with 32-bit pointers");
#endif

// Base of every timed object. A client holds at most one live timer, and its
// callbacks run on the wheel owner's thread, inside CFastTimer::Tick.
class IFastTimerClient {
 public:
  IFastTimerClient() : m_pTimerNode(nullptr), m_pTimer(nullptr) {}

  // One firing. *pKeep is true on entry; clearing it ends the timer now.
  virtual void OnTimer(bool* pKeep) = 0;
  // The timer ended by itself (limit reached or keep cleared); called once,
  // right after the OnTimer call that ended it. Never called after Cancel.
  virtual void OnEnd() = 0;
  virtual ~IFastTimerClient() {}

  TimerNode* m_pTimerNode;  // the live node, or null
  CFastTimer* m_pTimer;     // the wheel it was last armed on
};

class CFastTimer {
 public:
  enum { kSlotCount = 4096, kCollectSlots = 64, kCompactMinPages = 2 };

  CFastTimer();
  virtual ~CFastTimer();
  CFastTimer(const CFastTimer&) = delete;
  CFastTimer& operator=(const CFastTimer&) = delete;

  // Empties the wheel and sets the milliseconds per slot (a granularity of 0
  // is taken as 1). The node pool is set up by the first call only: at least
  // 64 nodes, growing by half of that.
  void Init(uint32_t uGranularity, uint32_t uNodeCount);

  // Arms a timer of uInterval milliseconds for pClient, which must have no
  // live timer. nLimit: firings after which it ends, -1 for none. False, with
  // nothing changed, when no node could be had.
  bool AddTimer(uint32_t uInterval, IFastTimerClient* pClient, int32_t nLimit);

  // Replaces the client's live timer (if any, on any wheel) by a new one on
  // this wheel, also from inside its own callback. False, with the live
  // timer kept, when no node could be had.
  bool Rearm(uint32_t uInterval, IFastTimerClient* pClient, int32_t nLimit);

  // Advances one slot and handles its nodes: collects the dead, fires the due.
  void Tick();
  // Gives the pages of free nodes back to the system (see above); the nodes
  // un-carved, 0 when there were too few or Tick is running.
  uint32_t Compact();
  // The node pool, for inspection.
  const CFastNodePool<TimerNode>& GetNodePool() const { return m_NodePool; }

  // Ends the client's live timer without any callback. Only the client's
  // fields change; the node is collected when Tick next visits its slot.
  static void Cancel(IFastTimerClient* pClient) {
    if (pClient == nullptr) return;
    TimerNode* node = pClient->m_pTimerNode;
    if (node != nullptr && node->bDead == 0) {
      node->bDead = 1;
      pClient->m_pTimerNode = nullptr;
      if (pClient->m_pTimer != nullptr) ++pClient->m_pTimer->m_uDeadCount;
    }
  }

  // Nodes held in the slots: armed timers not yet collected.
  uint32_t GetTimerCount() const { return m_uTimerCount; }
  // Of those, the ones no longer live.
  uint32_t GetDeadCount() const { return m_uDeadCount; }
  uint32_t GetCurSlot() const { return m_uCurSlot; }
  uint32_t GetGranularity() const { return m_uGranularity; }
  uint32_t GetTickCount() const { return m_uTickCount; }

 private:
  // Unlinks every dead node from the next uSlots slots and gives it back to
  // the pool.
  void CollectDead(uint32_t uSlots);

  uint32_t m_uTimerCount;
  uint32_t m_uDeadCount;  // dead nodes still in the slots
  uint32_t m_uArmCount;   // AddTimer calls (wrapping), for Compact
  uint32_t m_uCompactArms;    // m_uArmCount at the last Compact call
  uint32_t m_uCompactCarved;  // the pool's carved count then
  bool m_bInTick;         // Tick is walking a slot: nothing may be unlinked
  TimerNode* m_Slots[kSlotCount];
  uint32_t m_uCurSlot;      // slot handled by the latest Tick: m_uTickCount mod 4096
  uint32_t m_uGranularity;  // milliseconds per slot
  uint32_t m_uTickCount;    // Tick calls since Init
  CFastNodePool<TimerNode> m_NodePool;
};

#endif  // DGRAMFLOW_RUNTIME_FASTTIMER_H_
