// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/TimerWheel.h"

namespace dgfload {

CTimerWheel::CTimerWheel(uint64_t nowUs) : m_Slots(kSlots, nullptr), m_uDoneMs(nowUs / 1000) {}

void CTimerWheel::Schedule(Node* pNode, uint64_t dueUs) {
  if (pNode->bLinked) Unlink(pNode);
  uint64_t ms = (dueUs + 999) / 1000;  // rounded up: a node never fires before its time
  if (ms <= m_uDoneMs) ms = m_uDoneMs + 1;
  Node*& head = m_Slots[ms & (kSlots - 1)];
  pNode->uDueMs = ms;
  pNode->pPrev = nullptr;
  pNode->pNext = head;
  if (head != nullptr) head->pPrev = pNode;
  head = pNode;
  pNode->bLinked = true;
}

void CTimerWheel::Cancel(Node* pNode) {
  if (pNode->bLinked) Unlink(pNode);
}

void CTimerWheel::Unlink(Node* pNode) {
  if (pNode->pPrev != nullptr)
    pNode->pPrev->pNext = pNode->pNext;
  else
    m_Slots[pNode->uDueMs & (kSlots - 1)] = pNode->pNext;
  if (pNode->pNext != nullptr) pNode->pNext->pPrev = pNode->pPrev;
  pNode->pPrev = pNode->pNext = nullptr;
  pNode->bLinked = false;
}

void CTimerWheel::Expire(uint64_t nowUs, std::vector<Node*>* pDue) {
  const uint64_t nowMs = nowUs / 1000;
  if (nowMs <= m_uDoneMs) return;
  // After a pause longer than the wheel's span every slot is due once.
  uint64_t from = m_uDoneMs + 1;
  if (nowMs - m_uDoneMs > kSlots) from = nowMs - kSlots + 1;
  for (uint64_t ms = from; ms <= nowMs; ++ms) {
    Node* n = m_Slots[ms & (kSlots - 1)];
    while (n != nullptr) {
      Node* next = n->pNext;
      if (n->uDueMs <= nowMs) {
        Unlink(n);
        pDue->push_back(n);
      }
      n = next;
    }
  }
  m_uDoneMs = nowMs;
}

uint32_t CTimerWheel::MsUntilNext(uint64_t nowUs, uint32_t uMaxMs) const {
  const uint64_t nowMs = nowUs / 1000;
  // A slot not expired yet at or before now is due at once.
  for (uint64_t ms = m_uDoneMs + 1; ms <= nowMs && ms <= m_uDoneMs + kSlots; ++ms)
    if (m_Slots[ms & (kSlots - 1)] != nullptr) return 0;
  const uint64_t first = nowMs > m_uDoneMs ? nowMs + 1 : m_uDoneMs + 1;
  for (uint32_t i = 0; i < uMaxMs && i < kSlots; ++i) {
    const uint64_t ms = first + i;
    if (m_Slots[ms & (kSlots - 1)] != nullptr) return uint32_t(ms - nowMs);
  }
  return uMaxMs;
}

}  // namespace dgfload
