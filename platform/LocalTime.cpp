// SPDX-License-Identifier: MIT
// The local date and time and the calendar time of platform/Port.h, with
// the tests' override; the system's clock is read in platform/posix/ and
// platform/win32/ (SystemLocalDateTime).
#include "platform/Port.h"

#include <time.h>

#include <atomic>

namespace port {

namespace {
std::atomic<const LocalDateTime*> g_fixedTime{nullptr};
}  // namespace

void GetLocalDateTime(LocalDateTime* out) {
  const LocalDateTime* fixed = g_fixedTime.load(std::memory_order_acquire);
  if (fixed != nullptr) {
    *out = *fixed;
    return;
  }
  SystemLocalDateTime(out);
}

void SetLocalDateTimeOverride(const LocalDateTime* fixed) { g_fixedTime.store(fixed, std::memory_order_release); }

uint32_t CalendarTime() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace port
