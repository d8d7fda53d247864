// SPDX-License-Identifier: MIT
// Request queue against a std::mutex + std::deque queue of the same shape:
// 32-byte records, a consumer popping batches of at most 8 (32 KiB of room),
// posters retrying while the queue is full. Both queues hold about 1 MiB.
//
// The consumer yields instead of sleeping 10 ms when it finds nothing, so the
// figures are the queues' own cost, not the send thread's idle policy.
//
// operator new is replaced below to count heap calls; "heap_calls" is the
// count between the first and the last timed iteration of thread 0, for all
// threads together (the framework's own start and stop are left out).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/RequestQueue.h"
#include "bench/HeapCounter.h"


namespace {

const uint32_t kRingBytes = 1 << 20;
const uint32_t kBatch = 8;
const uint32_t kRoom = 32768;

struct Record {
  uint32_t words[8];
};

class OurQueue {
 public:
  OurQueue() : m_queue(kRingBytes) {}
  bool Push(const Record& r) { return m_queue.Push({sizeof(r), const_cast<Record*>(&r)}); }
  uint32_t PopBatch() { return m_queue.Pop({kRoom, m_area}, m_out, kBatch); }

 private:
  CRequestQueue m_queue;
  char m_area[kRoom];
  RequestBuf m_out[kBatch];
};

class StdQueue {
 public:
  bool Push(const Record& r) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_records.size() >= kRingBytes / (sizeof(Record) + 4)) return false;
    m_records.push_back(r);
    return true;
  }
  uint32_t PopBatch() {
    std::lock_guard<std::mutex> lock(m_mu);
    uint32_t n = 0;
    while (n < kBatch && !m_records.empty()) {
      m_out[n++] = m_records.front();
      m_records.pop_front();
    }
    return n;
  }

 private:
  std::mutex m_mu;
  std::deque<Record> m_records;
  Record m_out[kBatch];
};

// One queue and its consumer thread per benchmark run.
template <class Q>
struct Rig {
  Q queue;
  std::atomic<bool> running{true};
  std::atomic<uint64_t> consumed{0};
  std::thread consumer;
  uint64_t heapFirst = 0, heapLast = 0;

  Rig() {
    consumer = std::thread([this] {
      for (;;) {
        const uint32_t n = queue.PopBatch();
        if (n != 0) {
          consumed.fetch_add(n, std::memory_order_relaxed);
        } else if (!running.load(std::memory_order_relaxed)) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  ~Rig() {
    running.store(false);
    consumer.join();
  }
};

template <class Q>
Rig<Q>* g_rig = nullptr;

template <class Q>
void SetUpRig(const benchmark::State&) {
  g_rig<Q> = new Rig<Q>;
}
template <class Q>
void TearDownRig(const benchmark::State&) {
  delete g_rig<Q>;
  g_rig<Q> = nullptr;
}

// Each benchmark thread is a poster; the rig's thread consumes.
template <class Q>
void BM_Posters(benchmark::State& state) {
  Rig<Q>& rig = *g_rig<Q>;
  Record rec = {};
  rec.words[0] = static_cast<uint32_t>(state.thread_index());
  const bool counts = state.thread_index() == 0;
  bool first = true;
  for (auto _ : state) {
    ++rec.words[1];
    while (!rig.queue.Push(rec)) std::this_thread::yield();
    if (counts) {
      rig.heapLast = g_uHeapCalls.load(std::memory_order_relaxed);
      if (first) rig.heapFirst = rig.heapLast;
      first = false;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (counts) state.counters["heap_calls"] = static_cast<double>(rig.heapLast - rig.heapFirst);
}

// Uncontended: one thread pushes a batch of 8 and pops it again.
template <class Q>
void BM_PushPopBatch(benchmark::State& state) {
  static Q* queue = new Q;  // kept: the ring is allocated once
  Record rec = {};
  for (int i = 0; i < 100; ++i) {  // warm-up
    queue->Push(rec);
    queue->PopBatch();
  }
  uint64_t first = g_uHeapCalls.load(), last = first;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      ++rec.words[1];
      queue->Push(rec);
    }
    benchmark::DoNotOptimize(queue->PopBatch());
    last = g_uHeapCalls.load(std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["heap_calls"] = static_cast<double>(last - first);
}

}  // namespace

BENCHMARK(BM_PushPopBatch<OurQueue>)->Name("PushPopBatch/RequestQueue");
BENCHMARK(BM_PushPopBatch<StdQueue>)->Name("PushPopBatch/MutexDeque");
BENCHMARK(BM_Posters<OurQueue>)
    ->Name("Posters/RequestQueue")
    ->Setup(SetUpRig<OurQueue>)
    ->Teardown(TearDownRig<OurQueue>)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Posters<StdQueue>)
    ->Name("Posters/MutexDeque")
    ->Setup(SetUpRig<StdQueue>)
    ->Teardown(TearDownRig<StdQueue>)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

BENCHMARK_MAIN();
