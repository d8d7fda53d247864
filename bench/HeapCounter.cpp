// SPDX-License-Identifier: MIT
#include "bench/HeapCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

std::atomic<uint64_t> g_uHeapCalls{0};

namespace {
void* CountedAlloc(std::size_t size) {
  // Counted before malloc runs, so a failed request counts too.
  g_uHeapCalls.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would turn into bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}
// Out of line, so that the compiler does not pair an inlined free with new.
__attribute__((noinline)) void CountedFree(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
// The size goes unused, since free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
