// SPDX-License-Identifier: MIT
// Pools and hash map against the standard heap and containers, in one run.
// Every benchmark counts the heap calls of its loop body through a replaced
// global operator new; ours must make none after their warm-up (the pools
// allocate through operator new too, so a new chunk would show).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "runtime/FastHashMap.h"
#include "runtime/FastMemPool.h"
#include "runtime/IObjectPool.h"
#include "bench/HeapCounter.h"


namespace {

// Runs `body` a further 1000 times, outside the timed loop (whose start and
// end the framework itself may allocate in), and reports its heap calls per
// run; `ours` marks our own code, which must make none after its warm-up.
template <class Body>
void CheckHeapCalls(benchmark::State& state, bool ours, Body& body) {
  const int kRuns = 1000;
  const uint64_t start = g_uHeapCalls.load();
  for (int i = 0; i < kRuns; ++i) body();
  const uint64_t calls = g_uHeapCalls.load() - start;
  state.counters["heap/iter"] = static_cast<double>(calls) / kRuns;
  if (ours && calls != 0) state.SkipWithError("heap call after warm-up");
}

struct Packet {  // a 512-byte packet buffer
  char data[496];
  uint32_t uLen;
  Packet* pNext = nullptr;
};

class Stream {  // a pool object with virtual functions, of a session's size
 public:
  virtual ~Stream() {}
  virtual uint32_t Mask() const { return m_uMask; }
  uint32_t m_uMask = 0;
  char m_Fields[140];
  PoolNode* m_pPoolNode;
  uint32_t m_uSerial;
};

// ---- Blocks: fetch `batch`, then release them all ------------------------

template <class Get, class Put>
void FetchRelease(benchmark::State& state, bool ours, Get get, Put put) {
  const size_t batch = static_cast<size_t>(state.range(0));
  std::vector<decltype(get())> held(batch);
  for (auto& p : held) p = get();  // warm-up: the pools reach their size
  for (auto& p : held) put(p);
  auto body = [&] {
    for (auto& p : held) {
      p = get();
      benchmark::DoNotOptimize(p);
    }
    for (auto& p : held) put(p);
  };
  for (auto _ : state) body();
  CheckHeapCalls(state, ours, body);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}

template <class Pool>
void PoolFetchRelease(benchmark::State& state, Pool& pool) {
  FetchRelease(state, true, [&] { return pool.FetchObj(); }, [&](auto* p) { pool.ReleaseObj(p); });
}

void BM_FastMemPool(benchmark::State& state) {
  CFastMemPool<Packet> pool;
  pool.Init(64);
  PoolFetchRelease(state, pool);
}
void BM_NewDeletePacket(benchmark::State& state) {
  FetchRelease(state, false, [] { return new Packet; }, [](Packet* p) { delete p; });
}
void BM_StdAllocatorPacket(benchmark::State& state) {
  std::allocator<Packet> alloc;
  FetchRelease(state, false, [&] { return alloc.allocate(1); },
               [&](Packet* p) { alloc.deallocate(p, 1); });
}

// Trim after a burst of range(0) blocks given back in scattered order: how
// long it holds the pool (and the lock its owner keeps around it). range(1)
// 0: every block is free, the whole tail goes back to the system; 1: the
// block carved last is still in use, so the walk finds nothing to give back.
void BM_FastMemPoolTrim(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const bool pinned = state.range(1) != 0;
  std::vector<Packet*> held(n);
  uint32_t given = 0;
  std::unique_ptr<CFastMemPool<Packet>> owner;
  for (auto _ : state) {
    state.PauseTiming();
    owner.reset(new CFastMemPool<Packet>());  // the last one's chunks are freed outside the timing
    CFastMemPool<Packet>& pool = *owner;
    pool.Init(n);
    for (auto& p : held) p = pool.FetchObj();
    // A fixed scatter: stride through the blocks by a number prime to n.
    const uint32_t stride = 7919 % n == 0 ? 1 : 7919;
    for (uint32_t i = 0, k = 0; i < n; ++i, k = (k + stride) % n)
      if (!(pinned && k == n - 1)) pool.ReleaseObj(held[k]);
    state.ResumeTiming();
    given = pool.Trim();
    benchmark::DoNotOptimize(given);
  }
  state.counters["given"] = given;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_FastMemPoolTrim)->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMicrosecond);

void BM_IObjectPool(benchmark::State& state) {
  CIObjectPool<Stream> pool;
  pool.Create(64);
  PoolFetchRelease(state, pool);
}
void BM_NewDeleteObject(benchmark::State& state) {
  FetchRelease(state, false, [] { return new Stream; }, [](Stream* p) { delete p; });
}
void BM_StdAllocatorObject(benchmark::State& state) {
  std::allocator<Stream> alloc;
  FetchRelease(state, false, [&] { return new (alloc.allocate(1)) Stream; },
               [&](Stream* p) {
                 p->~Stream();
                 alloc.deallocate(p, 1);
               });
}

BENCHMARK(BM_FastMemPool)->Arg(1)->Arg(64);
BENCHMARK(BM_NewDeletePacket)->Arg(1)->Arg(64);
BENCHMARK(BM_StdAllocatorPacket)->Arg(1)->Arg(64);
BENCHMARK(BM_IObjectPool)->Arg(1)->Arg(64);
BENCHMARK(BM_NewDeleteObject)->Arg(1)->Arg(64);
BENCHMARK(BM_StdAllocatorObject)->Arg(1)->Arg(64);

// ---- Maps: add, find and remove `n` session-like ids ---------------------
// Items are single operations (3 per key).

std::vector<uint32_t> Keys(size_t n) {
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<uint32_t>(i * 1025 + (i * 7919) % 1024);
  return keys;
}

template <class Add, class Find, class Remove>
void AddFindRemove(benchmark::State& state, bool ours, Add add, Find find, Remove remove) {
  const std::vector<uint32_t> keys = Keys(static_cast<size_t>(state.range(0)));
  for (uint32_t k : keys) add(k);  // warm-up
  for (uint32_t k : keys) remove(k);
  auto body = [&] {
    for (uint32_t k : keys) add(k);
    for (uint32_t k : keys) benchmark::DoNotOptimize(find(k));
    for (uint32_t k : keys) remove(k);
  };
  for (auto _ : state) body();
  CheckHeapCalls(state, ours, body);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(3 * keys.size()));
}

void BM_FastHashMap(benchmark::State& state) {
  CFastHashMap<uint32_t, void*> map;
  map.Init(0, static_cast<uint32_t>(state.range(0)) + 1, nullptr);
  void* value = &map;
  AddFindRemove(
      state, true, [&](uint32_t k) { map.Add(k, value); },
      [&](uint32_t k) {
        void* v = nullptr;
        map.Find(k, v);
        return v;
      },
      [&](uint32_t k) { map.Remove(k); });
}
void BM_StdUnorderedMap(benchmark::State& state) {
  std::unordered_map<uint32_t, void*> map;
  map.reserve(static_cast<size_t>(state.range(0)));
  void* value = &map;
  AddFindRemove(
      state, false, [&](uint32_t k) { map.emplace(k, value); },
      [&](uint32_t k) {
        auto it = map.find(k);
        return it == map.end() ? nullptr : it->second;
      },
      [&](uint32_t k) { map.erase(k); });
}

BENCHMARK(BM_FastHashMap)->Arg(13)->Arg(1000);
BENCHMARK(BM_StdUnorderedMap)->Arg(13)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
