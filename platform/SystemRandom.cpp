// SPDX-License-Identifier: MIT
// port::FillSystemRandom and its test hook; the system's generator itself is
// FillFromSystem of the port. A file of its own, so that only the binaries
// that draw such numbers take it (and, on Windows, import bcrypt.dll).
#include <atomic>

#include "platform/Port.h"
#include "platform/SystemRandomOs.h"

namespace port {

namespace {
std::atomic<SystemRandomHook> g_randomHook{nullptr};
std::atomic<void*> g_randomHookCtx{nullptr};
}  // namespace

bool FillSystemRandom(void* pBuffer, size_t uLen) {
  if (SystemRandomHook hook = g_randomHook.load(std::memory_order_acquire)) {
    hook(pBuffer, uLen, g_randomHookCtx.load(std::memory_order_acquire));
    return true;
  }
  return FillFromSystem(pBuffer, uLen);
}

void SetSystemRandomHook(SystemRandomHook hook, void* ctx) {
  g_randomHookCtx.store(ctx, std::memory_order_release);
  g_randomHook.store(hook, std::memory_order_release);
}

}  // namespace port
