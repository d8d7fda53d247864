// SPDX-License-Identifier: MIT
#include "support/HeapFailure.h"
#include "support/NothrowHeapFailure.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {
std::atomic<int> g_iFailing{0};       // CHeapFailure: every thread
thread_local int t_iFailing = 0;      // NothrowHeapFailure: the creating thread only
std::atomic<uint32_t> g_uRefused{0};

bool Refuse() {
  if (g_iFailing.load(std::memory_order_relaxed) == 0 && t_iFailing == 0) return false;
  g_uRefused.fetch_add(1, std::memory_order_relaxed);
  return true;
}
}  // namespace

// The one replacement of the nothrow forms in the test program, for both
// switches. Both go through the throwing forms, so that delete pairs with them under
// the sanitizers' allocators as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (Refuse()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (Refuse()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace testutil {

CHeapFailure::CHeapFailure() {
  g_uRefused.store(0, std::memory_order_relaxed);
  g_iFailing.fetch_add(1, std::memory_order_relaxed);
}
CHeapFailure::~CHeapFailure() { g_iFailing.fetch_sub(1, std::memory_order_relaxed); }
uint32_t CHeapFailure::RefusedCount() { return g_uRefused.load(std::memory_order_relaxed); }

NothrowHeapFailure::NothrowHeapFailure() { ++t_iFailing; }
NothrowHeapFailure::~NothrowHeapFailure() { --t_iFailing; }
bool NothrowHeapFailure::Active() { return t_iFailing > 0; }

}  // namespace testutil
