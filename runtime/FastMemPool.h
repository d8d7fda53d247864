// SPDX-License-Identifier: MIT
// CFastMemPool<T>: a pool of fixed-size blocks of one type T (block size B =
// sizeof(T)). Blocks are carved in order from the newest chunk; returned
// blocks go onto a free stack and are handed out again first (last returned,
// first reused). The pool grows by chunks, never gives memory back while it
// lives, and writes one memory-log line per chunk.
//
// Each block is constructed in place (default-initialised) once, when it is
// carved - handed out for the first time - so that the pages of a chunk's
// blocks not yet needed are never touched and cost no resident memory;
// FetchObj hands a reused block out exactly as it was returned, so every
// owner sets the fields it needs right after FetchObj.
// Blocks of a chunk start on a 16-byte boundary and follow each other every
// B bytes; the free stack, with room for every block of every chunk, lies
// in the same allocation as the newest chunk, after its blocks. From the 129th chunk on, each chunk also writes an over-count
// warning; the pool keeps growing all the same.
//
// Trim, called by the owner off its per-datagram paths (on a periodic
// tick), lets the system take back the physical pages of the blocks that a
// burst carved and left free: when every block above some point of the
// carving order is free and they span at least kTrimMinPages pages, those
// blocks are destroyed, their whole pages discarded, and the carving point
// moves back down to them. The chunks themselves stay allocated (the pool
// still never gives memory back to the heap, and its byte total and memory
// log are unchanged); a block carved there again is built anew, and its page
// comes back from the system on first touch. Trim also rebuilds the free
// stack in address order, lowest block on top, so that the blocks in use
// gather at the bottom of the carving order and the tail above them can be
// trimmed at a later tick. Trim does nothing while blocks are being carved
// (since its last call) and half of them are in use, and one that finds
// nothing to give back waits for 1, 2, 4, ... up to 32 calls before it
// looks again: steady use costs it a comparison or two per call.
//
// Thread-safety: none of its own. The owner uses it from one thread at a
// time or holds its own critical section around FetchObj, ReleaseObj and
// Trim.
// GetUsedCount may be read from any thread without that lock; it is then
// approximate.
#ifndef DGRAMFLOW_RUNTIME_FASTMEMPOOL_H_
#define DGRAMFLOW_RUNTIME_FASTMEMPOOL_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/Port.h"
#include "runtime/PoolMemory.h"
#include "runtime/PoolStats.h"

template <class T>
class CFastMemPool {
  static_assert(alignof(T) <= 16, "blocks are aligned to 16 bytes at most");

 public:
  enum : uint32_t {
    kMinInitCount = 64,    // first chunk holds at least this many blocks
    kChunkWarnCount = 128, // chunks beyond this many write the over-count line
    kTrimMinPages = 2,     // Trim gives back no fewer pages than this
    kTrimMaxWait = 32      // calls a fruitless Trim waits at most before it looks again
  };

  CFastMemPool()
      : m_pNextBlock(nullptr), m_pCarveEnd(nullptr), m_uCarveChunk(0), m_uCarved(0), m_uTotal(0),
        m_pTrimBits(nullptr), m_uTrimWords(0), m_uTrimSeen(0), m_uTrimWait(0), m_uTrimBackoff(0), m_uInitCount(0),
        m_uGrowCount(0), m_bInit(0) {}
  ~CFastMemPool();
  CFastMemPool(const CFastMemPool&) = delete;
  CFastMemPool& operator=(const CFastMemPool&) = delete;

  // First call only: a first chunk of max(count, 64) blocks, later chunks of
  // half that. Later calls do nothing.
  void Init(uint32_t count);

  // A block, or null when the heap is exhausted (or Init never ran).
  T* FetchObj();
  // Pushes a block that FetchObj handed out back onto the free stack. The
  // pool does not check membership; null is ignored.
  void ReleaseObj(T* block);
  // Gives the pages of the free blocks at the top of the carving order back
  // to the system (see above); the number of blocks un-carved, 0 when there
  // were too few. Off the per-datagram paths: it walks the free stack.
  uint32_t Trim();

  // Blocks handed out and not returned.
  uint32_t GetUsedCount() const {
    const uint32_t carved = m_uCarved.load(std::memory_order_relaxed);
    const uint32_t free = m_FreeList.Size();
    return free > carved ? 0 : carved - free;
  }
  uint32_t GetTotalCount() const { return m_uTotal; }
  // Blocks built and not given back by Trim: in use or on the free stack.
  uint32_t GetCarvedCount() const { return m_uCarved.load(std::memory_order_relaxed); }
  uint32_t GetChunkCount() const { return m_ChunkList.Size(); }
  uint32_t GetInitCount() const { return m_uInitCount; }
  uint32_t GetGrowCount() const { return m_uGrowCount; }

 private:
  struct Chunk {
    void* pRaw;
    uint32_t uCount;
    uint32_t uFirst;  // carving-order index of its first block: the blocks of the chunks before it
  };
  static const uint32_t kBlockSize = sizeof(T);
  static const uint32_t kNoBlock = 0xFFFFFFFFu;

  // Adds a chunk of count blocks; only called once every block is carved,
  // so the new chunk's blocks are the next to be carved.
  bool AllocChunk(uint32_t count);
  // Hands out a block never handed out before (built now), adding a chunk
  // when every block is carved; null when none can be had.
  DGF_POOL_COLD T* Carve();
  // Carving goes on at block `index` of the carving order (index < m_uTotal).
  void SetCarvePoint(uint32_t index);
  // The carving-order index of a block, or kNoBlock for an address that is
  // no block of this pool.
  uint32_t IndexOf(const T* block) const;
  // Trim's work once the free stack is large enough; 0 when nothing was
  // given back.
  DGF_POOL_COLD uint32_t TrimTail();

  poolmem::CPoolArray<T*> m_FreeList;
  char* m_pNextBlock;  // next block to carve, in chunk m_uCarveChunk
  char* m_pCarveEnd;   // end of that chunk's blocks
  uint32_t m_uCarveChunk;
  // The first m_uCarved blocks of the carving order (chunk after chunk) are
  // built; written by the owner only, atomic for GetUsedCount.
  std::atomic<uint32_t> m_uCarved;
  uint32_t m_uTotal;
  poolmem::CPoolArray<Chunk> m_ChunkList;
  poolmem::CPoolArray<uint32_t> m_ChunkOrder;  // chunk indices by address, for IndexOf
  uint64_t* m_pTrimBits;                       // Trim's scratch: one bit per block
  uint32_t m_uTrimWords;
  uint32_t m_uTrimSeen;     // m_uCarved at the last Trim call
  uint32_t m_uTrimWait;     // Trim calls still to skip after a fruitless one
  uint32_t m_uTrimBackoff;  // the last such wait
  uint32_t m_uInitCount;
  uint32_t m_uGrowCount;
  uint8_t m_bInit;
};

// Blocks are carved chunk after chunk, so the carved ones are the first
// m_uCarved blocks in chunk order: exactly those were built.
template <class T>
CFastMemPool<T>::~CFastMemPool() {
  uint32_t built = m_uCarved.load(std::memory_order_relaxed);
  for (uint32_t c = 0; c < m_ChunkList.Size(); ++c) {
    const Chunk& chunk = m_ChunkList[c];
    const uint32_t n = built < chunk.uCount ? built : chunk.uCount;
    built -= n;
    if (!std::is_trivially_destructible<T>::value) {
      char* block = poolmem::Align16(chunk.pRaw);
      for (uint32_t i = 0; i < n; ++i, block += kBlockSize) reinterpret_cast<T*>(block)->~T();
    }
    poolmem::FreeBytes(chunk.pRaw);
  }
  poolmem::FreeBytes(m_pTrimBits);
}

template <class T>
void CFastMemPool<T>::Init(uint32_t count) {
  if (m_bInit) return;
  m_bInit = 1;
  const uint32_t n = count < kMinInitCount ? static_cast<uint32_t>(kMinInitCount) : count;
  m_ChunkList.Reserve(kChunkWarnCount);
  m_uInitCount = n;
  m_uGrowCount = n / 2;
  m_uCarved.store(0, std::memory_order_relaxed);
  m_uTotal = 0;
  AllocChunk(n);
}

template <class T>
T* CFastMemPool<T>::FetchObj() {
  if (!m_FreeList.Empty()) return m_FreeList.Pop();
  return Carve();
}

template <class T>
T* CFastMemPool<T>::Carve() {
  const uint32_t carved = m_uCarved.load(std::memory_order_relaxed);
  if (carved >= m_uTotal) {
    if (!AllocChunk(m_uGrowCount)) return nullptr;
  } else if (m_pNextBlock == m_pCarveEnd) {
    SetCarvePoint(carved);  // a chunk kept from before a Trim
  }
  T* block = new (m_pNextBlock) T;  // its first hand-out (or first after a Trim): built now
  m_pNextBlock += kBlockSize;
  m_uCarved.store(carved + 1, std::memory_order_relaxed);
  return block;
}

template <class T>
void CFastMemPool<T>::ReleaseObj(T* block) {
  // The stack has room for every block of every chunk; Push fails only when
  // a caller returns more blocks than exist, and then drops the extra one.
  if (block != nullptr) m_FreeList.Push(block);
}

template <class T>
bool CFastMemPool<T>::AllocChunk(uint32_t count) {
  if (count == 0) return false;
  if (m_ChunkList.Size() >= kChunkWarnCount)
    LogPoolOverCount("CFastMemPool Alloc Over Count", m_uCarved.load(std::memory_order_relaxed),
                     kBlockSize);
  const uint64_t size = static_cast<uint64_t>(count) * kBlockSize + poolmem::kAlignSlack;
  // The free stack lives in the newest chunk's allocation, after its blocks,
  // with room for every block of every chunk: a release never needs the
  // heap, the room costs no page until blocks come back, and a Trim gives
  // its pages back with the blocks'. The memory log shows the blocks' part.
  const uint64_t blocks = static_cast<uint64_t>(m_uTotal) + count;
  const uint64_t stackAt = (size + alignof(T*) - 1) & ~static_cast<uint64_t>(alignof(T*) - 1);
  const uint64_t bytes = stackAt + blocks * sizeof(T*);
  // Room in the other arrays first, so that a Trim needs no heap.
  if (size > poolmem::kMaxChunkBytes || bytes > poolmem::kMaxChunkBytes || blocks > 0xFFFFFFFEu ||
      !m_ChunkList.Reserve(m_ChunkList.Size() + 1ull) || !m_ChunkOrder.Reserve(m_ChunkOrder.Size() + 1ull))
    return false;
  const uint32_t words = static_cast<uint32_t>((blocks + 63) / 64);
  if (words > m_uTrimWords) {
    void* bits = poolmem::AllocBytes(static_cast<uint64_t>(words) * 2 * sizeof(uint64_t));
    if (bits == nullptr) return false;
    poolmem::FreeBytes(m_pTrimBits);
    m_pTrimBits = static_cast<uint64_t*>(bits);
    m_uTrimWords = words * 2;
  }
  void* raw = poolmem::AllocBytes(bytes);
  if (raw == nullptr) return false;
  LogPoolChunk("CFastMemPool", static_cast<uint32_t>(size), kBlockSize);
  m_FreeList.Adopt(reinterpret_cast<T**>(static_cast<char*>(raw) + stackAt), static_cast<uint32_t>(blocks));
  const uint32_t index = m_ChunkList.Size();
  m_ChunkList.Push(Chunk{raw, count, m_uTotal});
  // Into address order: the new chunk moves down past those above it.
  m_ChunkOrder.Push(index);
  for (uint32_t i = m_ChunkOrder.Size() - 1; i > 0 && reinterpret_cast<uintptr_t>(m_ChunkList[m_ChunkOrder[i - 1]].pRaw) > reinterpret_cast<uintptr_t>(raw);
       --i) {
    m_ChunkOrder[i] = m_ChunkOrder[i - 1];
    m_ChunkOrder[i - 1] = index;
  }
  m_uTotal += count;
  SetCarvePoint(m_ChunkList[index].uFirst);
  return true;
}

template <class T>
void CFastMemPool<T>::SetCarvePoint(uint32_t index) {
  uint32_t c = 0;
  while (c + 1 < m_ChunkList.Size() && m_ChunkList[c + 1].uFirst <= index) ++c;
  const Chunk& chunk = m_ChunkList[c];
  char* base = poolmem::Align16(chunk.pRaw);
  m_uCarveChunk = c;
  m_pNextBlock = base + static_cast<size_t>(index - chunk.uFirst) * kBlockSize;
  m_pCarveEnd = base + static_cast<size_t>(chunk.uCount) * kBlockSize;
}

template <class T>
uint32_t CFastMemPool<T>::IndexOf(const T* block) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(block);
  uint32_t lo = 0, hi = m_ChunkOrder.Size();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const Chunk& chunk = m_ChunkList[m_ChunkOrder[mid]];
    const uintptr_t base = reinterpret_cast<uintptr_t>(poolmem::Align16(chunk.pRaw));
    if (a < base) {
      hi = mid;
    } else if (a - base >= static_cast<uintptr_t>(chunk.uCount) * kBlockSize) {
      lo = mid + 1;
    } else {
      const uintptr_t offset = a - base;
      return offset % kBlockSize != 0 ? kNoBlock : chunk.uFirst + static_cast<uint32_t>(offset / kBlockSize);
    }
  }
  return kNoBlock;
}

template <class T>
uint32_t CFastMemPool<T>::Trim() {
  // Blocks carved since the last call while half of them or more are in
  // use: a burst under way, or steady use that needs about every block, so
  // there is nothing to give back that would not be carved again at once.
  const uint32_t seen = m_uTrimSeen;
  const uint32_t carved = m_uCarved.load(std::memory_order_relaxed);
  m_uTrimSeen = carved;
  if (carved > seen && GetUsedCount() >= carved / 2) return 0;
  if (m_uTrimWait != 0) {
    --m_uTrimWait;
    return 0;
  }
  if (static_cast<uint64_t>(m_FreeList.Size()) * kBlockSize < kTrimMinPages * port::PageSize()) return 0;
  const uint32_t given = TrimTail();
  m_uTrimSeen = m_uCarved.load(std::memory_order_relaxed);
  if (given != 0) {
    m_uTrimBackoff = 0;
  } else {
    m_uTrimBackoff = m_uTrimBackoff == 0 ? 1 : (m_uTrimBackoff >= kTrimMaxWait ? kTrimMaxWait : m_uTrimBackoff * 2);
    m_uTrimWait = m_uTrimBackoff;
  }
  return given;
}

template <class T>
uint32_t CFastMemPool<T>::TrimTail() {
  const uint32_t carved = m_uCarved.load(std::memory_order_relaxed);
  const uint32_t words = (carved + 63) / 64;
  if (words > m_uTrimWords) return 0;  // room is made with every chunk: not reached
  uint64_t* bits = m_pTrimBits;
  std::memset(bits, 0, static_cast<size_t>(words) * sizeof(uint64_t));
  const uint32_t nFree = m_FreeList.Size();
  for (uint32_t i = 0; i < nFree; ++i) {
    const uint32_t index = IndexOf(m_FreeList[i]);
    if (index >= carved) return 0;  // not a built block of this pool: leave everything as it is
    bits[index / 64] |= uint64_t(1) << (index % 64);
  }
  // Every block from `keep` on is free; block keep - 1 is in use.
  uint32_t keep = carved;
  while (keep > 0) {
    const uint32_t i = keep - 1;
    if (i % 64 == 63 && bits[i / 64] == ~uint64_t(0)) {
      keep -= 64;
    } else if ((bits[i / 64] >> (i % 64)) & 1) {
      --keep;
    } else {
      break;
    }
  }
  const size_t page = port::PageSize();
  if (static_cast<uint64_t>(carved - keep) * kBlockSize < kTrimMinPages * page) return 0;

  // Destroy the blocks [keep, carved) and discard their whole pages, chunk by
  // chunk; a page shared with a block below keep stays.
  for (uint32_t c = 0; c < m_ChunkList.Size(); ++c) {
    const Chunk& chunk = m_ChunkList[c];
    if (chunk.uFirst >= carved) break;
    if (chunk.uFirst + chunk.uCount <= keep) continue;
    const uint32_t lo = (keep > chunk.uFirst ? keep : chunk.uFirst) - chunk.uFirst;
    const uint32_t hi = (carved < chunk.uFirst + chunk.uCount ? carved : chunk.uFirst + chunk.uCount) - chunk.uFirst;
    char* base = poolmem::Align16(chunk.pRaw);
    if (!std::is_trivially_destructible<T>::value)
      for (uint32_t i = lo; i < hi; ++i) reinterpret_cast<T*>(base + static_cast<size_t>(i) * kBlockSize)->~T();
    port::DiscardWholePages(base + static_cast<size_t>(lo) * kBlockSize,
                            base + static_cast<size_t>(chunk.uCount) * kBlockSize);
  }

  // The free blocks below keep, highest first onto the stack: the lowest is
  // handed out first.
  m_FreeList.Clear();
  uint32_t c = m_ChunkList.Size() - 1;
  for (uint32_t i = keep; i-- > 0;) {
    if (i % 64 == 63 && bits[i / 64] == 0) {
      i -= 63;
      continue;
    }
    if (!((bits[i / 64] >> (i % 64)) & 1)) continue;
    while (m_ChunkList[c].uFirst > i) --c;
    const Chunk& chunk = m_ChunkList[c];
    m_FreeList.Push(reinterpret_cast<T*>(poolmem::Align16(chunk.pRaw) +
                                         static_cast<size_t>(i - chunk.uFirst) * kBlockSize));
  }
  m_FreeList.DiscardSpare();
  m_uCarved.store(keep, std::memory_order_relaxed);
  SetCarvePoint(keep);
  return carved - keep;
}

#endif  // DGRAMFLOW_RUNTIME_FASTMEMPOOL_H_
