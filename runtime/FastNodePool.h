// SPDX-License-Identifier: MIT
// CFastNodePool<T>: the node pool of a timing wheel. A chunk is one heap
// allocation of count nodes, back to back with no alignment slack; every node
// of a new chunk goes onto the free stack at once, in address order, so the
// chunk's last node is the first one handed out. Returned nodes are handed out
// again first (last returned, first reused) with their contents unchanged.
// Chunks are kept until the pool is destroyed.
//
// Thread-safety: none of its own. The owning wheel uses it on its owner's
// thread only; the chunk lines go to the memory log through LogPoolChunk,
// which may run on any thread.
#ifndef DGRAMFLOW_RUNTIME_FASTNODEPOOL_H_
#define DGRAMFLOW_RUNTIME_FASTNODEPOOL_H_

#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "runtime/PoolStats.h"

template <class T>
class CFastNodePool {
  static_assert(std::is_trivially_destructible<T>::value,
                "chunks are freed without running destructors");

 public:
  enum { kMinCount = 64, kChunkReserve = 128 };

  CFastNodePool() : m_uInitCount(0), m_uGrowCount(0), m_uTotal(0), m_bInit(0) {}
  ~CFastNodePool() {
    for (void* chunk : m_ChunkList) ::operator delete(chunk);
  }
  CFastNodePool(const CFastNodePool&) = delete;
  CFastNodePool& operator=(const CFastNodePool&) = delete;

  // First call only: a first chunk of max(count, 64) nodes, later chunks of
  // half that. Later calls change nothing. False when the first chunk could
  // not be had (FetchObj then tries again with the growth step).
  bool Init(uint32_t count) {
    if (m_bInit) return true;
    m_bInit = 1;
    const uint32_t n = count < kMinCount ? static_cast<uint32_t>(kMinCount) : count;
    m_uInitCount = n;
    m_uGrowCount = n / 2;
    m_uTotal = 0;
    try {
      m_FreeList.reserve(n);
      m_ChunkList.reserve(kChunkReserve);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return AllocChunk(n);
  }

  // Adds one chunk of count nodes to the free stack. False, with nothing
  // changed and nothing logged, when the heap has no room.
  bool AllocChunk(uint32_t count) {
    if (count == 0) return false;
    const uint64_t size = static_cast<uint64_t>(count) * sizeof(T);
    if (size > UINT32_MAX) return false;  // the chunk line and the total are 32-bit
    T* chunk = static_cast<T*>(::operator new(static_cast<size_t>(size), std::nothrow));
    if (chunk == nullptr) return false;
    // The free stack holds room for every node, so ReleaseObj never allocates.
    try {
      m_ChunkList.reserve(m_ChunkList.size() + 1);
      m_FreeList.reserve(static_cast<size_t>(m_uTotal) + count);
    } catch (const std::bad_alloc&) {
      ::operator delete(chunk);
      return false;
    }
    m_ChunkList.push_back(chunk);
    LogPoolChunk("CFastNodePool", static_cast<uint32_t>(size), sizeof(T));
    for (uint32_t i = 0; i < count; ++i) m_FreeList.push_back(new (chunk + i) T);
    m_uTotal += count;
    return true;
  }

  // A free node, or null when the pool is empty and cannot grow.
  T* FetchObj() {
    if (m_FreeList.empty()) AllocChunk(m_uGrowCount);
    if (m_FreeList.empty()) return nullptr;
    T* node = m_FreeList.back();
    m_FreeList.pop_back();
    return node;
  }

  // Takes back a node that FetchObj handed out. No check of any kind.
  void ReleaseObj(T* node) { m_FreeList.push_back(node); }

  uint32_t GetInitCount() const { return m_uInitCount; }
  uint32_t GetGrowCount() const { return m_uGrowCount; }
  uint32_t GetTotal() const { return m_uTotal; }
  uint32_t GetFreeCount() const { return static_cast<uint32_t>(m_FreeList.size()); }

 private:
  std::vector<T*> m_FreeList;  // free stack: push and pop at the end
  uint32_t m_uInitCount;       // nodes in the first chunk
  uint32_t m_uGrowCount;       // nodes in every later chunk
  uint32_t m_uTotal;           // nodes in all chunks
  uint8_t m_bInit;
  std::vector<void*> m_ChunkList;  // raw chunks, in allocation order
};

#endif  // DGRAMFLOW_RUNTIME_FASTNODEPOOL_H_
