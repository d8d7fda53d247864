// SPDX-License-Identifier: MIT
// The Windows failure guard: what sets it apart from a process-wide handler.
#if defined(_WIN32)
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/FailureGuard.h"
#include "platform/Port.h"

namespace {

int* volatile g_null = nullptr;

__attribute__((noinline)) void WriteThroughNull() { *g_null = 1; }

// Handlers inside the guard keep the first chance: the system's own, which
// take an access violation (IsBadReadPtr) or the debug-output exception
// (OutputDebugStringA) and return normally, are not overruled.
TEST(FailureGuardWin32, ExceptionsHandledInsideTheGuardStayThere) {
  BOOL bad = FALSE;
  EXPECT_TRUE(port::CallGuarded([&] { bad = IsBadReadPtr(g_null, 4); }));
  EXPECT_TRUE(bad);
  EXPECT_TRUE(port::CallGuarded([] { OutputDebugStringA("guarded debug output\n"); }));
}

// A software exception that nobody inside catches, such as a C++ exception
// of a host built with another compiler, ends the call like a fault.
TEST(FailureGuardWin32, AnUncaughtSoftwareExceptionEndsTheCall) {
  const DWORD kMsvcCxxException = 0xE06D7363;
  EXPECT_FALSE(port::CallGuarded([&] { RaiseException(kMsvcCxxException, 0, 0, nullptr); }));
  EXPECT_FALSE(port::CallGuarded([] { RaiseException(0xE0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr); }));
  // The chain is left as it was: a later fault in a later guard is caught.
  EXPECT_FALSE(port::CallGuarded([] { WriteThroughNull(); }));
}

// The inner frames are unwound before the jump back: a termination handler
// registered inside the guard (as __try/__finally would) sees the unwind.
struct UnwindProbe {
  EXCEPTION_REGISTRATION_RECORD record;  // first: the chain points at it
  bool* unwound;
};

EXCEPTION_DISPOSITION NTAPI ProbeHandler(EXCEPTION_RECORD* exception, void* establisher, CONTEXT*, void*) {
  if (exception->ExceptionFlags & EXCEPTION_UNWINDING) *static_cast<UnwindProbe*>(establisher)->unwound = true;
  return ExceptionContinueSearch;
}

// The record lives in this frame, below the guard's, as the chain requires.
__attribute__((noinline)) void FaultUnderProbe(bool* unwound) {
  UnwindProbe probe;
  probe.unwound = unwound;
  probe.record.Handler = ProbeHandler;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(probe.record.Next) : : "memory");
  __asm__ volatile("movl %0, %%fs:0" : : "r"(&probe.record) : "memory");
  WriteThroughNull();
}

TEST(FailureGuardWin32, InnerFramesAreUnwound) {
  bool unwound = false;
  EXPECT_FALSE(port::CallGuarded([&] { FaultUnderProbe(&unwound); }));
  EXPECT_TRUE(unwound);
}

TEST(FailureGuardWin32, GuardedThreadsOfTheWin32Layer) {
  struct Ctx {
    volatile LONG caught;
  } ctx = {0};
  port::Thread* threads[4];
  for (auto& t : threads) {
    t = port::CreateThread(
        [](void* p) {
          for (int i = 0; i < 50; ++i)
            if (!port::CallGuarded([] { WriteThroughNull(); })) InterlockedIncrement(&static_cast<Ctx*>(p)->caught);
        },
        &ctx);
    ASSERT_NE(t, nullptr);
  }
  for (auto* t : threads) {
    EXPECT_TRUE(port::WaitThread(t, 6000));
    port::CloseThread(t);
  }
  EXPECT_EQ(ctx.caught, 200);
}

TEST(FailureGuardWin32DeathTest, AFaultOutsideAnyGuardStillKillsTheProcess) {
  EXPECT_DEATH(
      {
        SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
        EXPECT_FALSE(port::CallGuarded([] { WriteThroughNull(); }));
        WriteThroughNull();
      },
      "");
}

// A host's own last-chance filter still gets the faults outside our guards.
LONG WINAPI HostFilter(EXCEPTION_POINTERS*) { ExitProcess(42); }

TEST(FailureGuardWin32DeathTest, AFilterOfTheHostKeepsFaultsOutsideOurGuards) {
  EXPECT_EXIT(
      {
        SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
        SetUnhandledExceptionFilter(HostFilter);
        if (port::CallGuarded([] { WriteThroughNull(); })) ExitProcess(1);
        WriteThroughNull();
      },
      testing::ExitedWithCode(42), "");
}

}  // namespace
#endif  // _WIN32
