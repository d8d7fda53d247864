// SPDX-License-Identifier: MIT
// Real time and module time for the library's periods. Module time runs at
// the time scale of the shared clock (port::GetTimeScale); the periods are
// measured on the real monotonic clock, so the manual test clock does not
// stop them.
//
// Thread-safety: callable from any thread.
#ifndef WIREVALE_NET_NETTIME_H_
#define WIREVALE_NET_NETTIME_H_

#include <chrono>
#include <cstdint>

#include "platform/Port.h"

// Monotonic real time in microseconds.
inline uint64_t NetNowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The real microseconds that uMs milliseconds of module time take now; at
// least 1.
inline uint64_t NetScaledMicros(uint32_t uMs) {
  const double scale = port::GetTimeScale();
  const double micros = static_cast<double>(uMs) * 1000.0 / (scale > 0.0 ? scale : 1.0);
  return micros < 1.0 ? 1u : static_cast<uint64_t>(micros);
}

#endif  // WIREVALE_NET_NETTIME_H_
