// SPDX-License-Identifier: MIT
// CFastNodePool<T>: the node pool of a timing wheel. A chunk is one heap
// allocation of count nodes, back to back with no alignment slack. A chunk's
// nodes are handed out from its last one down to its first, each the first
// time it is needed (carved), so that the pages of nodes never needed are
// never touched; returned nodes go onto a free stack and are handed out again
// first (last returned, first reused) with their contents unchanged. Chunks
// are kept until the pool is destroyed.
//
// The carving order (chunk after chunk, each from its last node down) numbers
// the nodes 0, 1, 2, ...; the first GetCarved() of them have been handed out
// at least once. For its wheel's compaction (CFastTimer::Compact), the pool
// marks its free nodes (MarkFree), hands out marked nodes below a point
// (TakeMarkedBelow) and, once every node from that point on is free, moves
// the carving point back down to it (UncarveFrom): the nodes from there on
// are forgotten, the whole pages they fill go back to the system, and they
// are carved again when needed. The memory stays allocated: the pool never
// gives memory back to the heap while it lives, and its byte total and
// memory-log lines do not change.
//
// Thread-safety: none of its own. The owning wheel uses it on its owner's
// thread only; the chunk lines go to the memory log through LogPoolChunk,
// which may run on any thread.
#ifndef DGRAMFLOW_RUNTIME_FASTNODEPOOL_H_
#define DGRAMFLOW_RUNTIME_FASTNODEPOOL_H_

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/Port.h"
#include "runtime/PoolMemory.h"
#include "runtime/PoolStats.h"

template <class T>
class CFastNodePool {
  static_assert(std::is_trivially_destructible<T>::value,
                "chunks are freed without running destructors");

 public:
  enum { kMinCount = 64, kChunkReserve = 128 };
  static const uint32_t kNoNode = 0xFFFFFFFFu;

  CFastNodePool()
      : m_uInitCount(0), m_uGrowCount(0), m_uTotal(0), m_uCarved(0), m_bInit(0), m_uMarkCursor(0) {}
  ~CFastNodePool() {
    for (const Chunk& chunk : m_ChunkList) ::operator delete(chunk.pNodes);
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
      m_ChunkList.reserve(kChunkReserve);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return AllocChunk(n);
  }

  // Adds one chunk of count nodes, to be carved next. False, with nothing
  // changed and nothing logged, when the heap has no room.
  bool AllocChunk(uint32_t count) {
    if (count == 0) return false;
    const uint64_t size = static_cast<uint64_t>(count) * sizeof(T);
    // The free stack lives in the newest chunk's allocation, after its nodes,
    // with room for every node of every chunk: a release never needs the
    // heap, and the room costs no page until nodes come back. The memory log
    // shows the nodes' part.
    const uint64_t total = static_cast<uint64_t>(m_uTotal) + count;
    const uint64_t stackAt = (size + alignof(T*) - 1) & ~static_cast<uint64_t>(alignof(T*) - 1);
    const uint64_t bytes = stackAt + total * sizeof(T*);
    if (size > UINT32_MAX || total > 0xFFFFFFFEu || bytes > SIZE_MAX)
      return false;  // the chunk line and the total are 32-bit
    T* nodes = static_cast<T*>(::operator new(static_cast<size_t>(bytes), std::nothrow));
    if (nodes == nullptr) return false;
    // The marks hold room for every node, so a compaction does not
    // allocate.
    try {
      m_ChunkList.reserve(m_ChunkList.size() + 1);
      m_Marks.resize((static_cast<size_t>(m_uTotal) + count + 63) / 64);
    } catch (const std::bad_alloc&) {
      ::operator delete(nodes);
      return false;
    }
    m_ChunkList.push_back(Chunk{nodes, count, m_uTotal});
    m_FreeList.Adopt(reinterpret_cast<T**>(reinterpret_cast<char*>(nodes) + stackAt), static_cast<uint32_t>(total));
    LogPoolChunk("CFastNodePool", static_cast<uint32_t>(size), sizeof(T));
    m_uTotal += count;
    return true;
  }

  // A free node, or null when the pool is empty and cannot grow.
  T* FetchObj() {
    if (!m_FreeList.Empty()) return m_FreeList.Pop();
    return Carve();
  }

  // Takes back a node that FetchObj handed out. No check of any kind (the
  // stack has room for every node).
  void ReleaseObj(T* node) { m_FreeList.Push(node); }

  uint32_t GetInitCount() const { return m_uInitCount; }
  uint32_t GetGrowCount() const { return m_uGrowCount; }
  uint32_t GetTotal() const { return m_uTotal; }
  // Nodes to be had without a new chunk: free ones and those never carved.
  uint32_t GetFreeCount() const { return m_FreeList.Size() + (m_uTotal - m_uCarved); }
  // Nodes on the free stack: handed out before and returned.
  uint32_t GetReturnedCount() const { return m_FreeList.Size(); }
  // Nodes handed out at least once (and not un-carved since).
  uint32_t GetCarved() const { return m_uCarved; }

  // ---- Compaction (the wheel's, off its per-timer paths) ----
  // Marks every node of the free stack; false (nothing marked) when one is
  // no carved node of this pool.
  bool MarkFree() {
    std::memset(m_Marks.data(), 0, ((m_uCarved + 63) / 64) * sizeof(uint64_t));
    for (uint32_t i = 0; i < m_FreeList.Size(); ++i) {
      const uint32_t index = IndexOf(m_FreeList[i]);
      if (index >= m_uCarved) return false;
      m_Marks[index / 64] |= uint64_t(1) << (index % 64);
    }
    m_uMarkCursor = 0;
    return true;
  }
  // The carving-order number of a node, or kNoNode for an address that is no
  // node of this pool.
  uint32_t IndexOf(const T* node) const {
    for (const Chunk& chunk : m_ChunkList) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(node), base = reinterpret_cast<uintptr_t>(chunk.pNodes);
      if (a >= base && a - base < static_cast<uintptr_t>(chunk.uCount) * sizeof(T))
        return chunk.uFirst + (chunk.uCount - 1 - static_cast<uint32_t>((a - base) / sizeof(T)));
    }
    return kNoNode;
  }
  // A marked node below uLimit, unmarked now; null when none is left.
  T* TakeMarkedBelow(uint32_t uLimit) {
    for (uint32_t i = m_uMarkCursor; i < uLimit; ++i) {
      if (i % 64 == 0 && m_Marks[i / 64] == 0) {
        i += 63;
        continue;
      }
      if ((m_Marks[i / 64] >> (i % 64)) & 1) {
        m_Marks[i / 64] &= ~(uint64_t(1) << (i % 64));
        m_uMarkCursor = i + 1;
        return NodeAt(i);
      }
    }
    m_uMarkCursor = uLimit;
    return nullptr;
  }
  // Every carved node from uFrom on is free and no longer linked anywhere:
  // the free stack keeps the marked nodes below uFrom (lowest on top), the
  // carving point moves back to uFrom, and the whole pages of the nodes
  // from uFrom on go back to the system. Returns the nodes un-carved.
  uint32_t UncarveFrom(uint32_t uFrom) {
    if (uFrom >= m_uCarved) return 0;
    for (const Chunk& chunk : m_ChunkList) {
      if (chunk.uFirst >= m_uCarved) break;
      if (chunk.uFirst + chunk.uCount <= uFrom) continue;
      // Carving runs down a chunk: its nodes from uFrom on lie at its start.
      const uint32_t kept = uFrom > chunk.uFirst ? uFrom - chunk.uFirst : 0;
      port::DiscardWholePages(chunk.pNodes, chunk.pNodes + (chunk.uCount - kept));
    }
    m_FreeList.Clear();
    for (uint32_t i = uFrom; i-- > 0;)
      if ((m_Marks[i / 64] >> (i % 64)) & 1) m_FreeList.Push(NodeAt(i));
    m_FreeList.DiscardSpare();
    const uint32_t given = m_uCarved - uFrom;
    m_uCarved = uFrom;
    return given;
  }

 private:
  struct Chunk {
    T* pNodes;
    uint32_t uCount;
    uint32_t uFirst;  // carving-order number of its last node
  };

  // The chunk that holds carving-order number `index` (chunks follow each
  // other in that order): a binary search, since a carve during a burst of
  // timers comes here once per node and a wheel may have many chunks.
  T* NodeAt(uint32_t index) const {
    size_t lo = 0, hi = m_ChunkList.size();
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (m_ChunkList[mid].uFirst <= index)
        lo = mid;
      else
        hi = mid;
    }
    const Chunk& chunk = m_ChunkList[lo];
    return chunk.pNodes + (chunk.uCount - 1 - (index - chunk.uFirst));
  }
  // A node never handed out, or handed out before an UncarveFrom; null when
  // no chunk can be added.
  T* Carve() {
    if (m_uCarved >= m_uTotal && !AllocChunk(m_uGrowCount)) return nullptr;
    if (m_uCarved >= m_uTotal) return nullptr;
    return new (NodeAt(m_uCarved++)) T;
  }

  poolmem::CPoolArray<T*> m_FreeList;  // free stack: push and pop at the end
  uint32_t m_uInitCount;       // nodes in the first chunk
  uint32_t m_uGrowCount;       // nodes in every later chunk
  uint32_t m_uTotal;           // nodes in all chunks
  uint32_t m_uCarved;          // nodes 0 .. m_uCarved - 1 of the carving order were handed out
  uint8_t m_bInit;
  std::vector<Chunk> m_ChunkList;  // in allocation (and carving) order
  std::vector<uint64_t> m_Marks;   // compaction: one bit per node, set for the free ones
  uint32_t m_uMarkCursor;          // TakeMarkedBelow looks from here on
};

#endif  // DGRAMFLOW_RUNTIME_FASTNODEPOOL_H_
