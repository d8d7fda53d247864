// SPDX-License-Identifier: MIT
// Makes the heap refuse the module's pool growth for a while, so that a test
// can run the module with pools that cannot grow.
//
// The pools and hash maps get their chunks through the non-throwing global
// operator new (runtime/PoolMemory.h); this test binary replaces that form
// (scalar and array) with one that returns null while a CHeapFailure lives.
// Throwing allocations (the standard library, the tests) are not affected.
//
// Thread-safety: the switch is an atomic counter, but a test that uses it
// should run no module thread of its own meanwhile.
#ifndef DGRAMFLOW_TESTS_SUPPORT_HEAPFAILURE_H_
#define DGRAMFLOW_TESTS_SUPPORT_HEAPFAILURE_H_

#include <cstdint>

namespace testutil {

class CHeapFailure {
 public:
  CHeapFailure();
  ~CHeapFailure();
  CHeapFailure(const CHeapFailure&) = delete;
  CHeapFailure& operator=(const CHeapFailure&) = delete;

  // Non-throwing allocations refused since construction.
  static uint32_t RefusedCount();
};

}  // namespace testutil

#endif  // DGRAMFLOW_TESTS_SUPPORT_HEAPFAILURE_H_
