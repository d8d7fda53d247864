// SPDX-License-Identifier: MIT
// Counts the heap calls of a benchmark program: HeapCounter.cpp, linked into
// every benchmark, replaces the global operator new and delete (throwing and
// nothrow forms). The pools allocate their chunks through operator new too,
// so a pool that grows shows up in the count.
#ifndef DGRAMFLOW_BENCH_HEAPCOUNTER_H_
#define DGRAMFLOW_BENCH_HEAPCOUNTER_H_

#include <atomic>
#include <cstdint>

// Calls of any form of operator new since the program started.
extern std::atomic<uint64_t> g_uHeapCalls;

#endif  // DGRAMFLOW_BENCH_HEAPCOUNTER_H_
