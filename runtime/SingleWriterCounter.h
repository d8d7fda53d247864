// SPDX-License-Identifier: MIT
// BumpSingleWriter: adds one to a counter that only its owner's thread
// writes and other threads read (relaxed, approximate while it moves): a
// load and a store, without the locked read-modify-write of fetch_add.
#ifndef DGRAMFLOW_RUNTIME_SINGLEWRITERCOUNTER_H_
#define DGRAMFLOW_RUNTIME_SINGLEWRITERCOUNTER_H_

#include <atomic>
#include <cstdint>

inline void BumpSingleWriter(std::atomic<uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

#endif  // DGRAMFLOW_RUNTIME_SINGLEWRITERCOUNTER_H_
