// SPDX-License-Identifier: MIT
// The process-wide tick counter. This file is compiled into exactly one
// binary (the network library, or a static test program) so that the module
// and the network library read one and the same clock; the other binaries
// reach it through the exported C functions of include/WirevaleClock.h.
#include "WirevaleClock.h"

#include <atomic>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace {

uint64_t RealMilliseconds() {
#if defined(_WIN32)
  // The performance counter rather than GetTickCount64, whose 10-16 ms
  // steps a time scale would magnify.
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t count = static_cast<uint64_t>(now.QuadPart);
  return count / frequency * 1000u + count % frequency * 1000u / frequency;
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
#endif
}

// Scaled time = origin tick + (real now - real origin) * scale. A change of
// scale rebases the origin so that the counter never jumps back.
std::mutex g_clockMutex;  // serialises writers; readers use the atomics only
std::atomic<double> g_scale{1.0};
std::atomic<uint64_t> g_realOrigin{0};
std::atomic<uint64_t> g_tickOrigin{0};
std::atomic<bool> g_manual{false};
std::atomic<uint32_t> g_manualTick{0};

uint64_t ScaledNow() {
  const uint64_t real = RealMilliseconds();
  const uint64_t realOrigin = g_realOrigin.load(std::memory_order_acquire);
  const uint64_t tickOrigin = g_tickOrigin.load(std::memory_order_acquire);
  const double scale = g_scale.load(std::memory_order_acquire);
  if (real <= realOrigin) return tickOrigin;
  if (scale == 1.0) return tickOrigin + (real - realOrigin);
  return tickOrigin + static_cast<uint64_t>(static_cast<double>(real - realOrigin) * scale);
}

}  // namespace

extern "C" {

WIREVALE_API uint32_t WirevaleGetTickCount(void) {
  if (g_manual.load(std::memory_order_acquire)) return g_manualTick.load(std::memory_order_acquire);
  return static_cast<uint32_t>(ScaledNow());
}

WIREVALE_API void WirevaleSetTimeScale(double scale) {
  if (!(scale > 0.0)) return;
  std::lock_guard<std::mutex> lock(g_clockMutex);
  const uint64_t now = ScaledNow();
  g_realOrigin.store(RealMilliseconds(), std::memory_order_release);
  g_tickOrigin.store(now, std::memory_order_release);
  g_scale.store(scale, std::memory_order_release);
}

WIREVALE_API double WirevaleGetTimeScale(void) { return g_scale.load(std::memory_order_acquire); }

WIREVALE_API void WirevaleSetManualClock(uint32_t tick) {
  g_manualTick.store(tick, std::memory_order_release);
  g_manual.store(true, std::memory_order_release);
}

WIREVALE_API void WirevaleAdvanceClock(uint32_t ms) {
  g_manualTick.fetch_add(ms, std::memory_order_acq_rel);
}

WIREVALE_API void WirevaleSetRealClock(void) { g_manual.store(false, std::memory_order_release); }

WIREVALE_API int WirevaleIsManualClock(void) { return g_manual.load(std::memory_order_acquire) ? 1 : 0; }

}  // extern "C"
