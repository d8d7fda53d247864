// SPDX-License-Identifier: MIT
// CTimerWheel: the deadlines of one worker's sessions, so that the worker
// services a session when its time comes instead of sweeping them all.
//
// A hashed wheel of 1 ms slots over 16.4 s of real time: each session's node
// sits in the slot of its deadline, rounded up to the millisecond (never
// early); a deadline farther than the wheel's span shares a slot with nearer
// ones and stays in it, skipped, until its own turn comes round. Scheduling,
// moving and cancelling a node are O(1) and allocate nothing; expiring walks
// only the slots that time has passed. A worker's sessions mostly wait for
// keep-alives seconds away, so the cost follows the timers that fire, not
// the number of sessions.
//
// Thread-safety: none; owned by one worker thread with the nodes it links.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_TIMERWHEEL_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_TIMERWHEEL_H_

#include <cstdint>
#include <vector>

namespace dgfload {

class CTimerWheel {
 public:
  // Embedded in what it schedules; linked into at most one slot at a time.
  struct Node {
    Node* pPrev = nullptr;
    Node* pNext = nullptr;
    uint64_t uDueMs = 0;  // the slot's millisecond; meaningful while linked
    bool bLinked = false;
  };

  static const uint32_t kSlots = 16384;  // a power of two

  // Times are microseconds of one clock (NowUs); nowUs is where the wheel
  // starts.
  explicit CTimerWheel(uint64_t nowUs);
  CTimerWheel(const CTimerWheel&) = delete;
  CTimerWheel& operator=(const CTimerWheel&) = delete;

  // Places (or moves) *pNode to fire at dueUs, at the earliest in the next
  // millisecond the wheel has not expired yet.
  void Schedule(Node* pNode, uint64_t dueUs);
  void Cancel(Node* pNode);

  // Unlinks every node due by nowUs and appends it to *pDue, earliest slot
  // first; the caller services them and schedules them again as it likes.
  void Expire(uint64_t nowUs, std::vector<Node*>* pDue);

  // Milliseconds from nowUs until the first non-empty slot, looking at most
  // uMaxMs ahead (uMaxMs when all of those are empty): how long a worker may
  // wait for readiness. A slot shared with a farther deadline may make this
  // early, never late.
  uint32_t MsUntilNext(uint64_t nowUs, uint32_t uMaxMs) const;

 private:
  void Unlink(Node* pNode);

  std::vector<Node*> m_Slots;  // head of each slot's list
  uint64_t m_uDoneMs;          // every slot up to this millisecond has expired
};

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_TIMERWHEEL_H_
