// The replaced nothrow forms of operator new forward to the throwing forms,
// so every block still comes from (and goes back to) the same allocator and
// sanitizers see matching new and delete.
#include "support/NothrowHeapFailure.h"

#include <cstddef>
#include <new>

namespace testutil {
namespace {
thread_local int t_failures = 0;
}  // namespace

NothrowHeapFailure::NothrowHeapFailure() { ++t_failures; }
NothrowHeapFailure::~NothrowHeapFailure() { --t_failures; }
bool NothrowHeapFailure::Active() { return t_failures > 0; }

}  // namespace testutil

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (testutil::NothrowHeapFailure::Active()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (testutil::NothrowHeapFailure::Active()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
