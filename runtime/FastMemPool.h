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
// B bytes. From the 129th chunk on, each chunk also writes an over-count
// warning; the pool keeps growing all the same.
//
// Thread-safety: none of its own. The owner uses it from one thread at a
// time or holds its own critical section around FetchObj and ReleaseObj.
// GetUsedCount may be read from any thread without that lock; it is then
// approximate.
#ifndef DGRAMFLOW_RUNTIME_FASTMEMPOOL_H_
#define DGRAMFLOW_RUNTIME_FASTMEMPOOL_H_

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "runtime/PoolMemory.h"
#include "runtime/PoolStats.h"

template <class T>
class CFastMemPool {
  static_assert(alignof(T) <= 16, "blocks are aligned to 16 bytes at most");

 public:
  enum : uint32_t {
    kMinInitCount = 64,   // first chunk holds at least this many blocks
    kChunkWarnCount = 128 // chunks beyond this many write the over-count line
  };

  CFastMemPool()
      : m_pNextBlock(nullptr), m_uCarved(0), m_uTotal(0), m_uInitCount(0), m_uGrowCount(0),
        m_bInit(0) {}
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

  // Blocks handed out and not returned.
  uint32_t GetUsedCount() const {
    const uint32_t carved = m_uCarved.load(std::memory_order_relaxed);
    const uint32_t free = m_FreeList.Size();
    return free > carved ? 0 : carved - free;
  }
  uint32_t GetTotalCount() const { return m_uTotal; }
  uint32_t GetChunkCount() const { return m_ChunkList.Size(); }
  uint32_t GetInitCount() const { return m_uInitCount; }
  uint32_t GetGrowCount() const { return m_uGrowCount; }

 private:
  struct Chunk {
    void* pRaw;
    uint32_t uCount;
  };
  static const uint32_t kBlockSize = sizeof(T);

  // Adds a chunk of count blocks; only called once every block is carved,
  // so the new chunk's blocks are the next to be carved.
  bool AllocChunk(uint32_t count);
  // Hands out a block never handed out before (built now), adding a chunk
  // when every block is carved; null when none can be had.
  DGF_POOL_COLD T* Carve();

  poolmem::CPoolArray<T*> m_FreeList;
  char* m_pNextBlock;
  std::atomic<uint32_t> m_uCarved;  // written by the owner only; atomic for GetUsedCount
  uint32_t m_uTotal;
  poolmem::CPoolArray<Chunk> m_ChunkList;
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
}

template <class T>
void CFastMemPool<T>::Init(uint32_t count) {
  if (m_bInit) return;
  m_bInit = 1;
  const uint32_t n = count < kMinInitCount ? static_cast<uint32_t>(kMinInitCount) : count;
  m_FreeList.Reserve(n);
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
  if (carved >= m_uTotal && !AllocChunk(m_uGrowCount)) return nullptr;
  T* block = new (m_pNextBlock) T;  // its first hand-out: built now, once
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
  // Room in both arrays first, so that a release never needs the heap.
  if (size > poolmem::kMaxChunkBytes || !m_ChunkList.Reserve(m_ChunkList.Size() + 1ull) ||
      !m_FreeList.Reserve(static_cast<uint64_t>(m_uTotal) + count))
    return false;
  void* raw = poolmem::AllocBytes(size);
  if (raw == nullptr) return false;
  LogPoolChunk("CFastMemPool", static_cast<uint32_t>(size), kBlockSize);
  m_ChunkList.Push(Chunk{raw, count});
  m_pNextBlock = poolmem::Align16(raw);
  m_uTotal += count;
  return true;
}

#endif  // DGRAMFLOW_RUNTIME_FASTMEMPOOL_H_
