// SPDX-License-Identifier: MIT
// The timing wheel against two ordinary timer queues doing the same work in
// the same run: a std::priority_queue with lazy cancellation and a
// std::multimap with erase by iterator. All three run 1 ms per Tick, so an
// interval is a number of Ticks, and fire the same clients through the same
// virtual call.
//
// CancelRearm: "ns/op" is the time of one Cancel plus one AddTimer of a
// random timer, with the Ticks between batches left out of the timing.
// Tick: one Tick per iteration with every timer repeating; "fires" is the
// number of callbacks per Tick, "ns/fire" the time per callback.
// "heap/op" counts calls of the global operator new per iteration (Ticks
// included) after a warm-up that brings every container to its steady size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <queue>
#include <random>
#include <vector>

#include "runtime/FastTimer.h"
#include "bench/HeapCounter.h"


namespace {

constexpr uint32_t kMaxInterval = 20000;  // Ticks: up to almost five revolutions
constexpr uint32_t kOpsPerTick = 64;
constexpr uint32_t kWarmupTicks = kMaxInterval + 5000;
using Clock = std::chrono::steady_clock;

// Every contender keeps its per-timer state in the client object, as the
// module's clients do, so that arming and cancelling touch the client in all.
class CountingClient : public IFastTimerClient {
 public:
  void OnTimer(bool*) override { ++m_uFired; }
  void OnEnd() override {}
  uint64_t m_uFired = 0;
};

template <class Client>
uint64_t SumFired(const std::vector<Client>& clients) {
  uint64_t sum = 0;
  for (const Client& c : clients) sum += c.m_uFired;
  return sum;
}

// Random timer ids and intervals, the same sequence for every contender.
struct Workload {
  explicit Workload(uint32_t timers) {
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kSize; ++i) {
      ids[i] = rng() % timers;
      intervals[i] = 1 + rng() % kMaxInterval;
    }
  }
  static constexpr uint32_t kSize = 1 << 16;
  uint32_t ids[kSize];
  uint32_t intervals[kSize];
};

class WheelTimers {
 public:
  explicit WheelTimers(uint32_t n) : m_clients(n) { m_wheel.Init(1, n); }
  void Arm(uint32_t id, uint32_t interval) { m_wheel.AddTimer(interval, &m_clients[id], -1); }
  void Cancel(uint32_t id) { CFastTimer::Cancel(&m_clients[id]); }
  void Tick() { m_wheel.Tick(); }
  uint64_t Fired() const { return SumFired(m_clients); }

 private:
  CFastTimer m_wheel;
  std::vector<CountingClient> m_clients;
};

// Binary heap of (due, id, generation); a cancel bumps the client's
// generation and the stale entry is dropped when it reaches the top.
class HeapTimers {
 public:
  explicit HeapTimers(uint32_t n) : m_clients(n) {}
  void Arm(uint32_t id, uint32_t interval) {
    Client& c = m_clients[id];
    ++c.gen;
    c.period = std::max(interval, 1u);
    m_heap.push({m_now + interval + 1, id, c.gen});
  }
  void Cancel(uint32_t id) { ++m_clients[id].gen; }
  void Tick() {
    ++m_now;
    while (!m_heap.empty() && m_heap.top().due <= m_now) {
      const Entry e = m_heap.top();
      m_heap.pop();
      Client& c = m_clients[e.id];
      if (e.gen != c.gen) continue;
      bool keep = true;
      c.OnTimer(&keep);
      m_heap.push({m_now + c.period, e.id, e.gen});
    }
  }
  uint64_t Fired() const { return SumFired(m_clients); }

 private:
  struct Entry {
    uint64_t due;
    uint32_t id, gen;
    bool operator>(const Entry& o) const { return due > o.due; }
  };
  struct Client : CountingClient {
    uint32_t gen = 0, period = 1;
  };
  std::vector<Client> m_clients;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_heap;
  uint64_t m_now = 0;
};

// Ordered multimap of due Tick to timer id; a cancel erases by iterator.
class MapTimers {
 public:
  using Map = std::multimap<uint64_t, uint32_t>;
  explicit MapTimers(uint32_t n) : m_clients(n) {}
  void Arm(uint32_t id, uint32_t interval) {
    Client& c = m_clients[id];
    c.period = std::max(interval, 1u);
    c.handle = m_map.emplace(m_now + interval + 1, id);
    c.live = true;
  }
  void Cancel(uint32_t id) {
    Client& c = m_clients[id];
    if (!c.live) return;
    m_map.erase(c.handle);
    c.live = false;
  }
  void Tick() {
    ++m_now;
    while (!m_map.empty() && m_map.begin()->first <= m_now) {
      Client& c = m_clients[m_map.begin()->second];
      const uint32_t id = m_map.begin()->second;
      m_map.erase(m_map.begin());
      bool keep = true;
      c.OnTimer(&keep);
      c.handle = m_map.emplace(m_now + c.period, id);
    }
  }
  uint64_t Fired() const { return SumFired(m_clients); }

 private:
  struct Client : CountingClient {
    Map::iterator handle;
    uint32_t period = 1;
    bool live = false;
  };
  std::vector<Client> m_clients;
  Map m_map;
  uint64_t m_now = 0;
};

// The benchmark's argument is the number of timers, all armed at the start.
template <class Timers>
struct Armed {
  explicit Armed(const benchmark::State& state)
      : n(static_cast<uint32_t>(state.range(0))), w(std::make_unique<Workload>(n)), timers(n) {
    for (uint32_t id = 0; id < n; ++id) timers.Arm(id, w->intervals[id % Workload::kSize]);
  }
  uint32_t n;
  std::unique_ptr<Workload> w;
  Timers timers;
};

// One Cancel and one AddTimer of a random timer.
template <class Timers>
void CancelRearm(Timers& timers, const Workload& w, uint64_t k) {
  const uint32_t at = static_cast<uint32_t>(k % Workload::kSize);
  timers.Cancel(w.ids[at]);
  timers.Arm(w.ids[at], w.intervals[at]);
}

void SetHeapCounter(benchmark::State& state, uint64_t heapBefore) {
  state.counters["heap/op"] =
      static_cast<double>(g_uHeapCalls.load() - heapBefore) / static_cast<double>(state.iterations());
}

// Each iteration times kOpsPerTick pairs of Cancel and AddTimer, then runs
// one untimed Tick, which fires the due timers and collects cancelled ones.
template <class Timers>
void BM_CancelRearm(benchmark::State& state) {
  Armed<Timers> armed(state);
  Timers& timers = armed.timers;
  const Workload& w = *armed.w;
  uint64_t k = 0;
  for (uint32_t t = 0; t < kWarmupTicks; ++t) {
    for (uint32_t j = 0; j < kOpsPerTick; ++j) CancelRearm(timers, w, k++);
    timers.Tick();
  }
  const uint64_t heapBefore = g_uHeapCalls.load();
  double timedNs = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (uint32_t j = 0; j < kOpsPerTick; ++j) CancelRearm(timers, w, k++);
    const std::chrono::duration<double> spent = Clock::now() - start;
    timers.Tick();
    state.SetIterationTime(spent.count());
    timedNs += spent.count() * 1e9;
  }
  SetHeapCounter(state, heapBefore);
  state.counters["ns/op"] = timedNs / (static_cast<double>(state.iterations()) * kOpsPerTick);
  benchmark::DoNotOptimize(timers.Fired());
}

template <class Timers>
void BM_Tick(benchmark::State& state) {
  Armed<Timers> armed(state);
  Timers& timers = armed.timers;
  for (uint32_t t = 0; t < kWarmupTicks; ++t) timers.Tick();
  const uint64_t firedBefore = timers.Fired();
  const uint64_t heapBefore = g_uHeapCalls.load();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) timers.Tick();
  const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
  SetHeapCounter(state, heapBefore);
  const double fired = static_cast<double>(timers.Fired() - firedBefore);
  state.counters["fires"] = fired / static_cast<double>(state.iterations());
  state.counters["ns/fire"] = spent.count() / fired;
}

}  // namespace

BENCHMARK_TEMPLATE(BM_CancelRearm, WheelTimers)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime();
BENCHMARK_TEMPLATE(BM_CancelRearm, HeapTimers)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime();
BENCHMARK_TEMPLATE(BM_CancelRearm, MapTimers)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime();
BENCHMARK_TEMPLATE(BM_Tick, WheelTimers)->Arg(10000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Tick, HeapTimers)->Arg(10000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Tick, MapTimers)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
