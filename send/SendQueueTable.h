// SPDX-License-Identifier: MIT
// CSendQueueTable: a send thread's map from a session to its send queue,
// with a fixed number of buckets (the thread share + 1) and no rehashing.
// A session is named by its id and its port index together: ids are unique
// per port only, and two sessions of different ports with one id may be
// bound to the same thread. The queues are the entries: each links itself
// into its bucket's chain through m_pNextInTable and is found by the id and
// port index it holds anyway, so that the map needs no block of its own per
// session.
// Bucket of an id: the id mod the bucket count; Add puts a queue at the head
// of its chain. The buckets come zero-filled from the runtime, so that their
// pages cost nothing until sessions land in them; nothing else is allocated.
//
// Threading: its handler's send thread only; no lock.
#ifndef DGRAMFLOW_SEND_SENDQUEUETABLE_H_
#define DGRAMFLOW_SEND_SENDQUEUETABLE_H_

#include <cstdint>

#include "runtime/PoolMemory.h"
#include "send/UDPSendQueue.h"

class CSendQueueTable {
 public:
  CSendQueueTable() : m_ppBucket(nullptr), m_uBucketCount(0), m_uCount(0) {}
  ~CSendQueueTable() { poolmem::FreeZeroedBytes(m_ppBucket); }
  CSendQueueTable(const CSendQueueTable&) = delete;
  CSendQueueTable& operator=(const CSendQueueTable&) = delete;

  // First call only: uBuckets buckets (at least 1). False when the heap has
  // no room; Add then fails and a later Init tries again.
  bool Init(uint32_t uBuckets) {
    if (m_ppBucket != nullptr) return true;
    const uint32_t n = uBuckets == 0 ? 1 : uBuckets;
    m_ppBucket = static_cast<CUDPSendQueue**>(poolmem::AllocZeroedBytes(static_cast<uint64_t>(n) * sizeof(CUDPSendQueue*)));
    if (m_ppBucket == nullptr) return false;
    m_uBucketCount = n;
    return true;
  }

  // The queue of the session, or null.
  CUDPSendQueue* Find(uint32_t uSessionID, uint8_t uPortIndex) const {
    if (m_ppBucket == nullptr) return nullptr;
    CUDPSendQueue* queue = m_ppBucket[uSessionID % m_uBucketCount];
    while (queue != nullptr && !Names(queue, uSessionID, uPortIndex)) queue = queue->m_pNextInTable;
    return queue;
  }
  // Enters a queue under the session id and port index it holds. False
  // only when Init failed.
  bool Add(CUDPSendQueue* pQueue) {
    if (m_ppBucket == nullptr) return false;
    CUDPSendQueue*& head = m_ppBucket[pQueue->GetSessionID() % m_uBucketCount];
    pQueue->m_pNextInTable = head;
    head = pQueue;
    ++m_uCount;
    return true;
  }
  // Takes the session's queue out and returns it; null when there is none.
  CUDPSendQueue* Remove(uint32_t uSessionID, uint8_t uPortIndex) {
    if (m_ppBucket == nullptr) return nullptr;
    CUDPSendQueue** link = &m_ppBucket[uSessionID % m_uBucketCount];
    while (*link != nullptr && !Names(*link, uSessionID, uPortIndex)) link = &(*link)->m_pNextInTable;
    CUDPSendQueue* queue = *link;
    if (queue == nullptr) return nullptr;
    *link = queue->m_pNextInTable;
    queue->m_pNextInTable = nullptr;
    --m_uCount;
    return queue;
  }

  uint32_t GetCount() const { return m_uCount; }
  uint32_t GetBucketCount() const { return m_uBucketCount; }

 private:
  static bool Names(const CUDPSendQueue* pQueue, uint32_t uSessionID, uint8_t uPortIndex) {
    return pQueue->GetSessionID() == uSessionID && pQueue->GetPortIndex() == uPortIndex;
  }

  CUDPSendQueue** m_ppBucket;
  uint32_t m_uBucketCount;
  uint32_t m_uCount;
};

#endif  // DGRAMFLOW_SEND_SENDQUEUETABLE_H_
