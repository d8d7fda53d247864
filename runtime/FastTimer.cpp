// SPDX-License-Identifier: MIT
#include "runtime/FastTimer.h"

CFastTimer::CFastTimer()
    : m_uTimerCount(0), m_uDeadCount(0), m_uArmCount(0), m_uCompactArms(0), m_uCompactCarved(0), m_bInTick(false), m_uCurSlot(0), m_uGranularity(0), m_uTickCount(0) {
  for (TimerNode*& head : m_Slots) head = nullptr;
}

// Clients are neither told nor touched: the pool frees every node chunk.
CFastTimer::~CFastTimer() {}

void CFastTimer::Init(uint32_t uGranularity, uint32_t uNodeCount) {
  m_uGranularity = uGranularity == 0 ? 1 : uGranularity;
  for (TimerNode*& head : m_Slots) head = nullptr;
  m_uTimerCount = 0;
  m_uDeadCount = 0;
  m_uCurSlot = 0;
  m_uTickCount = 0;
  m_NodePool.Init(uNodeCount);
}

void CFastTimer::CollectDead(uint32_t uSlots) {
  for (uint32_t k = 1; k <= uSlots; ++k) {
    TimerNode** link = &m_Slots[(m_uCurSlot + k) % kSlotCount];
    while (TimerNode* node = *link) {
      if (!node->bDead) {
        link = &node->pNext;
        continue;
      }
      *link = node->pNext;
      m_NodePool.ReleaseObj(node);
      --m_uTimerCount;
      if (m_uDeadCount > 0) --m_uDeadCount;
    }
  }
}

bool CFastTimer::AddTimer(uint32_t uInterval, IFastTimerClient* pClient, int32_t nLimit) {
  if (m_NodePool.GetFreeCount() == 0 && !m_bInTick && m_uDeadCount >= kCollectSlots) CollectDead(kCollectSlots);
  TimerNode* node = m_NodePool.FetchObj();
  if (node == nullptr) return false;
  const uint32_t q = uInterval / m_uGranularity;
  node->uInterval = uInterval;
  // Equal to uInterval / (granularity x 4096) computed without a wrap: the
  // 32-bit product wraps from a granularity of 2^20 ms on.
  node->uRounds = q / kSlotCount;
  node->nLimit = nLimit;
  node->uStep = q == 0 ? 1 : q;
  node->uFireCount = 0;
  node->uRoundCount = 0;
  node->bDead = 0;
  node->pClient = pClient;
  // Filed by q, not by the corrected step: q = 0 lands in the next slot.
  TimerNode*& head = m_Slots[(q + m_uCurSlot + 1) % kSlotCount];
  node->pNext = head;
  head = node;
  pClient->m_pTimerNode = node;
  pClient->m_pTimer = this;
  ++m_uTimerCount;
  ++m_uArmCount;
  return true;
}

bool CFastTimer::Rearm(uint32_t uInterval, IFastTimerClient* pClient, int32_t nLimit) {
  TimerNode* live = pClient->m_pTimerNode;
  CFastTimer* liveWheel = pClient->m_pTimer;
  if (!AddTimer(uInterval, pClient, nLimit)) return false;
  if (live != nullptr && live->bDead == 0) {
    live->bDead = 1;
    if (liveWheel != nullptr) ++liveWheel->m_uDeadCount;
  }
  return true;
}

void CFastTimer::Tick() {
  m_bInTick = true;
  ++m_uTickCount;
  m_uCurSlot = m_uTickCount % kSlotCount;
  // link points to the slot head, later to the pNext of the last node that
  // stays in the slot.
  TimerNode** link = &m_Slots[m_uCurSlot];
  while (TimerNode* node = *link) {
    if (node->bDead) {
      *link = node->pNext;
      m_NodePool.ReleaseObj(node);
      --m_uTimerCount;
      if (m_uDeadCount > 0) --m_uDeadCount;
      continue;
    }
    if (node->uRoundCount != node->uRounds) {
      ++node->uRoundCount;
      link = &node->pNext;
      continue;
    }
    node->uRoundCount = 0;
    ++node->uFireCount;
    IFastTimerClient* client = node->pClient;
    bool keep = true;
    client->OnTimer(&keep);
    if (!keep || (node->nLimit != -1 && node->uFireCount == static_cast<uint32_t>(node->nLimit))) {
      client->OnEnd();
      if (!node->bDead) {  // unless a callback cancelled it
        node->bDead = 1;
        ++m_uDeadCount;
      }
      // A client that armed a new timer inside its callbacks keeps its link.
      if (client->m_pTimerNode == node) client->m_pTimerNode = nullptr;
    }
    const uint32_t target = (m_uCurSlot + node->uStep) % kSlotCount;
    if (target == m_uCurSlot) {
      link = &node->pNext;
      continue;
    }
    // A callback may have filed new nodes at the head of this very slot;
    // they stay ahead of the link and wait for the next revolution.
    while (*link != node) link = &(*link)->pNext;
    *link = node->pNext;
    node->pNext = m_Slots[target];
    m_Slots[target] = node;
  }
  m_bInTick = false;
}

uint32_t CFastTimer::Compact() {
  if (m_bInTick) return 0;
  const uint32_t armed = m_uArmCount - m_uCompactArms;
  const bool carved = m_NodePool.GetCarved() > m_uCompactCarved;
  m_uCompactArms = m_uArmCount;
  m_uCompactCarved = m_NodePool.GetCarved();
  const uint32_t spare = m_NodePool.GetReturnedCount() + m_uDeadCount;
  const uint32_t live = m_uTimerCount > m_uDeadCount ? m_uTimerCount - m_uDeadCount : 0;
  if ((carved && spare < live) || armed > spare / 8 ||
      static_cast<uint64_t>(spare) * sizeof(TimerNode) < kCompactMinPages * port::PageSize() || spare < live / 4)
    return 0;
  CollectDead(kSlotCount);
  m_uDeadCount = 0;
  // Every node in the slots is live now; those at or above `keep` in the
  // carving order move into the free nodes below it, which are exactly as
  // many.
  const uint32_t keep = m_uTimerCount;
  if (!m_NodePool.MarkFree()) return 0;
  for (TimerNode*& head : m_Slots) {
    TimerNode** link = &head;
    while (TimerNode* node = *link) {
      if (m_NodePool.IndexOf(node) >= keep) {
        TimerNode* low = m_NodePool.TakeMarkedBelow(keep);
        if (low == nullptr) return 0;  // not reached: the counts match
        *low = *node;
        *link = low;
        if (low->pClient != nullptr && low->pClient->m_pTimerNode == node) low->pClient->m_pTimerNode = low;
        node = low;
      }
      link = &node->pNext;
    }
  }
  const uint32_t given = m_NodePool.UncarveFrom(keep);
  m_uCompactCarved = m_NodePool.GetCarved();
  return given;
}
