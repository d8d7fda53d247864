// SPDX-License-Identifier: MIT
// Heap helpers shared by the pool templates: chunk allocation with a size
// limit, 16-byte alignment of a chunk's first block, and CPoolArray, the
// pools' growable pointer array whose growth is always explicit.
//
// Thread-safety: the functions are free of shared state; a CPoolArray is
// owned by one pool and follows that pool's locking.
#ifndef DGRAMFLOW_RUNTIME_POOLMEMORY_H_
#define DGRAMFLOW_RUNTIME_POOLMEMORY_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/Port.h"

// Keeps a pool's rare path (carving a new block, adding a chunk) out of the
// fetch that inlines into every caller.
#if defined(__GNUC__)
#define DGF_POOL_COLD __attribute__((noinline, cold))
#else
#define DGF_POOL_COLD __declspec(noinline)
#endif

namespace poolmem {

// A chunk's byte size is a 32-bit value in the memory-log lines and in the
// byte total, and a 32-bit process cannot hold more anyway: larger requests
// (including sizes whose count x size product overflowed) are refused.
const uint64_t kMaxChunkBytes = 0x7FFFFFFF;

// Slack that lets a chunk's first block start on a 16-byte boundary.
const uint32_t kAlignSlack = 15;

// One heap allocation of `bytes`, or null when the heap is exhausted or the
// size is above kMaxChunkBytes. Goes through the global operator new so that
// every heap call of the pools can be counted in one place.
inline void* AllocBytes(uint64_t bytes) {
  if (bytes == 0 || bytes > kMaxChunkBytes) return nullptr;
  return ::operator new(static_cast<size_t>(bytes), std::nothrow);
}
inline void FreeBytes(void* p) { ::operator delete(p); }

// The same, zero-filled, for arrays whose untouched entries must read as
// zero: the runtime takes fresh pages from the system already zeroed, so
// a large array costs no resident memory until it is written. Freed with
// FreeZeroedBytes only.
inline void* AllocZeroedBytes(uint64_t bytes) {
  if (bytes == 0 || bytes > kMaxChunkBytes) return nullptr;
  return std::calloc(1, static_cast<size_t>(bytes));
}
inline void FreeZeroedBytes(void* p) { std::free(p); }

// First 16-byte-aligned address at or after p.
inline char* Align16(void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<char*>((a + kAlignSlack) & ~static_cast<uintptr_t>(kAlignSlack));
}

// Growable array of trivially copyable items. Push never allocates: it
// fails when the array is full, and room is made beforehand with Reserve,
// which the pools call only on their rare paths (a chunk, a carve). Thus no
// heap call happens on the fetch and release paths.
template <class Item>
class CPoolArray {
  static_assert(std::is_trivially_copyable<Item>::value, "pool arrays hold plain items");

 public:
  CPoolArray() : m_pItems(nullptr), m_uSize(0), m_uCapacity(0), m_bOwned(true) {}
  ~CPoolArray() {
    if (m_bOwned) FreeBytes(m_pItems);
  }
  CPoolArray(const CPoolArray&) = delete;
  CPoolArray& operator=(const CPoolArray&) = delete;

  // Makes room for `count` items in all. Grows at least twofold so that a
  // series of chunks costs few reallocations. False when out of memory.
  bool Reserve(uint64_t count) {
    if (count <= m_uCapacity) return true;
    if (count > 0xFFFFFFFFu) return false;
    uint64_t grown = static_cast<uint64_t>(m_uCapacity) * 2;
    if (grown < count || grown > 0xFFFFFFFFu) grown = count;
    void* p = AllocBytes(grown * sizeof(Item));
    if (p == nullptr) return false;
    const uint32_t size = Size();
    if (size != 0) std::memcpy(p, m_pItems, size * sizeof(Item));
    Let();
    m_pItems = static_cast<Item*>(p);
    m_uCapacity = static_cast<uint32_t>(grown);
    m_bOwned = true;
    return true;
  }
  // Moves the items to room for uCapacity items (at least Size()) that the
  // caller owns and keeps for the array's life or until the next Adopt: a
  // pool keeps its free stack in the allocation of its newest chunk. The
  // room given up is freed (its own) or its whole pages discarded (adopted).
  void Adopt(Item* pRoom, uint32_t uCapacity) {
    const uint32_t size = Size();
    if (size != 0) std::memcpy(pRoom, m_pItems, size * sizeof(Item));
    Let();
    m_pItems = pRoom;
    m_uCapacity = uCapacity;
    m_bOwned = false;
  }
  bool Push(const Item& item) {
    const uint32_t size = Size();
    if (size >= m_uCapacity) return false;
    m_pItems[size] = item;
    m_uSize.store(size + 1, std::memory_order_relaxed);
    return true;
  }
  // Empties the array; its room stays.
  void Clear() { m_uSize.store(0, std::memory_order_relaxed); }
  // Lets the system take back the whole pages of the room beyond the items
  // (a free stack that a burst filled and a trim emptied); the room stays.
  void DiscardSpare() {
    if (m_pItems != nullptr) port::DiscardWholePages(m_pItems + Size(), m_pItems + m_uCapacity);
  }
  // Only on a non-empty array.
  Item Pop() {
    const uint32_t size = Size() - 1;
    m_uSize.store(size, std::memory_order_relaxed);
    return m_pItems[size];
  }

  // The size is kept in a relaxed atomic so that another thread may read an
  // approximate value without the owner's lock; the owner alone writes it.
  uint32_t Size() const { return m_uSize.load(std::memory_order_relaxed); }
  uint32_t Capacity() const { return m_uCapacity; }
  bool Empty() const { return Size() == 0; }
  const Item& operator[](uint32_t i) const { return m_pItems[i]; }
  Item& operator[](uint32_t i) { return m_pItems[i]; }

 private:
  // Lets go of the current room: frees it when it is the array's own,
  // else gives its whole pages back to the system.
  void Let() {
    if (m_bOwned) {
      FreeBytes(m_pItems);
    } else if (m_pItems != nullptr) {
      port::DiscardWholePages(m_pItems, m_pItems + m_uCapacity);
    }
  }

  Item* m_pItems;
  std::atomic<uint32_t> m_uSize;
  uint32_t m_uCapacity;
  bool m_bOwned;  // m_pItems is an allocation of the array's own
};

}  // namespace poolmem

#endif  // DGRAMFLOW_RUNTIME_POOLMEMORY_H_
