// SPDX-License-Identifier: MIT
// The sequence window's Check next to set-based windows doing the same job,
// and the datagram classifier. Heap calls during the timed loop are counted
// through a replaced global operator new and reported per operation; the
// module's own code must make none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "protocol/Datagram.h"
#include "protocol/SequenceWindow.h"
#include "tests/support/PlainSequenceWindow.h"
#include "bench/HeapCounter.h"


namespace {

using StdSetWindow = CPlainSequenceWindow<std::set<uint32_t>>;
using HashSetWindow = CPlainSequenceWindow<std::unordered_set<uint32_t>>;

// Counts heap calls over the timed loop, after the caller's warm-up.
class HeapCounter {
 public:
  explicit HeapCounter(benchmark::State& state) : m_state(state), m_uStart(g_uHeapCalls.load()) {}
  void Report(bool mustBeZero) {
    const uint64_t calls = g_uHeapCalls.load() - m_uStart;
    m_state.counters["heap/op"] =
        benchmark::Counter(double(calls), benchmark::Counter::kAvgIterations);
    if (mustBeZero && calls != 0) m_state.SkipWithError("heap call in the timed loop");
  }

 private:
  benchmark::State& m_state;
  uint64_t m_uStart;
};

template <class Window>
constexpr bool kOurs = std::is_same<Window, CSequenceWindow>::value;

// Every number once, in order: the common case of a healthy peer.
template <class Window>
void BM_CheckInOrder(benchmark::State& state) {
  Window w;
  w.Reset(0xFFFFFF00u);
  uint32_t seq = 0xFFFFFF00u;
  for (int i = 0; i < 1000; ++i) w.Check(seq++);
  HeapCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(w.Check(seq++));
  heap.Report(kOurs<Window>);
}

// Every number once, shuffled within blocks of 64, so most arrive ahead of
// the expected one and are held in the map until the gap closes.
template <class Window>
void BM_CheckRandomInWindow(benchmark::State& state) {
  constexpr uint32_t kBlocks = 1024;
  std::vector<uint32_t> offsets(64 * kBlocks);
  std::mt19937 rng(7);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    for (uint32_t k = 0; k < 64; ++k) offsets[64 * b + k] = 64 * b + k;
    std::shuffle(offsets.begin() + 64 * b, offsets.begin() + 64 * (b + 1), rng);
  }
  const uint32_t period = uint32_t(offsets.size());
  Window w;
  w.Reset(0);
  uint32_t base = 0;
  size_t i = 0;
  auto next = [&] {
    const uint32_t seq = base + offsets[i];
    if (++i == offsets.size()) {
      i = 0;
      base += period;
    }
    return seq;
  };
  for (uint32_t n = 0; n < period; ++n) w.Check(next());
  HeapCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(w.Check(next()));
  heap.Report(kOurs<Window>);
}

// A mix of every kind, plus short and oversize lengths.
void BM_Classify(benchmark::State& state) {
  struct Dgram {
    uint8_t bytes[IM_MAX_DATAGRAM];
    uint32_t len;
  };
  std::vector<Dgram> mix(11);
  BuildCreateRequest(mix[0].bytes, 1);
  BuildSinglePacketHead(mix[1].bytes, 9, 0x10, true, 5000);
  BuildSingleAck(mix[2].bytes, 9, 5000);
  BuildDataPacketHead(mix[3].bytes, 9, 0x10, 3, 4, false);
  BuildKeyPacketHead(mix[4].bytes, 9, 0x10, 3, 8, true);
  BuildMaskAck(mix[5].bytes, 9, 3, 0xFF);
  BuildSlotAck(mix[6].bytes, 9, 3, 2);
  BuildStreamHeldAck(mix[7].bytes, 9, 3, 8);
  BuildKeepAlive(mix[8].bytes, 9);
  const uint32_t lens[] = {16, 464, 16, 464, 100, 16, 16, 16, 16, 12, 465};
  for (size_t k = 0; k < mix.size(); ++k) mix[k].len = lens[k];
  size_t k = 0;
  HeapCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Classify(mix[k].bytes, mix[k].len));
    if (++k == mix.size()) k = 0;
  }
  heap.Report(true);
}

BENCHMARK_TEMPLATE(BM_CheckInOrder, CSequenceWindow);
BENCHMARK_TEMPLATE(BM_CheckInOrder, StdSetWindow);
BENCHMARK_TEMPLATE(BM_CheckInOrder, HashSetWindow);
BENCHMARK_TEMPLATE(BM_CheckRandomInWindow, CSequenceWindow);
BENCHMARK_TEMPLATE(BM_CheckRandomInWindow, StdSetWindow);
BENCHMARK_TEMPLATE(BM_CheckRandomInWindow, HashSetWindow);
BENCHMARK(BM_Classify);

}  // namespace

BENCHMARK_MAIN();
