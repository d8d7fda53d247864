// SPDX-License-Identifier: MIT
// Makes the heap look exhausted to the pools: while a NothrowHeapFailure
// (implemented with CHeapFailure in HeapFailure.cpp)
// lives, every nothrow operator new on the creating thread returns null. The
// pools and hash maps allocate only through nothrow new, so a test can drain
// a pool and watch it fail to grow; everything else (gtest, std containers)
// uses the throwing forms and is not affected.
#ifndef DGRAMFLOW_TESTS_SUPPORT_NOTHROWHEAPFAILURE_H_
#define DGRAMFLOW_TESTS_SUPPORT_NOTHROWHEAPFAILURE_H_

namespace testutil {

class NothrowHeapFailure {
 public:
  NothrowHeapFailure();
  ~NothrowHeapFailure();
  NothrowHeapFailure(const NothrowHeapFailure&) = delete;
  NothrowHeapFailure& operator=(const NothrowHeapFailure&) = delete;

  // True while one is alive on the calling thread.
  static bool Active();
};

}  // namespace testutil

#endif  // DGRAMFLOW_TESTS_SUPPORT_NOTHROWHEAPFAILURE_H_
