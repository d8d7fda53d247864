// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#if !defined(_WIN32)  // the Windows forms of the death tests: FailureGuardWin32Test.cpp
#include <signal.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/FailureGuard.h"
#include "platform/Port.h"
#include "runtime/Guard.h"
#include "support/TestUtil.h"

namespace {

// The faults are deliberate: keep the sanitizers from reporting them first.
// Read through a volatile so that the compiler cannot see the null.
int* volatile g_null = nullptr;

__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteThroughNull() { *g_null = 1; }

__attribute__((no_sanitize("undefined"), noinline)) void DivideByZero() {
  volatile int zero = 0;
  volatile int r = 10 / zero;
  (void)r;
}

__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }

struct FailureCase {
  const char* name;
  void (*fail)();
};

const FailureCase kCases[] = {
    {"throw int", [] { throw 42; }},
    {"throw runtime_error", [] { throw std::runtime_error("boom"); }},
    {"null write", WriteThroughNull},
    {"division by zero", DivideByZero},
    {"illegal instruction", IllegalInstruction},
};

TEST(FailureGuard, CatchesEveryKindOfFailureAndTheThreadGoesOn) {
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {  // the thread can be guarded again
      EXPECT_FALSE(port::CallGuarded([&] { c.fail(); }));
    }
    int ran = 0;
    EXPECT_TRUE(port::CallGuarded([&] { ran = 1; }));
    EXPECT_EQ(ran, 1);
  }
}

TEST(FailureGuard, GuardsNestAndEachThreadHasItsOwn) {
  bool innerCaught = false, outerWentOn = false;
  EXPECT_TRUE(port::CallGuarded([&] {
    innerCaught = !port::CallGuarded([] { WriteThroughNull(); });
    outerWentOn = true;
  }));
  EXPECT_TRUE(innerCaught);
  EXPECT_TRUE(outerWentOn);

  std::thread threads[4];
  std::atomic<int> failures{0};
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 50; ++i)
        if (!port::CallGuarded([] { WriteThroughNull(); })) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 200);
}

TEST(FailureGuard, GuardedWritesItsFixedLineToTheGeneralLog) {
  testutil::TempDir dir;
  CLogFile saved = g_GeneralLog;
  g_GeneralLog.OpenIn(dir.path().c_str(), "DgramFlowLog");
  port::LocalDateTime when = {2026, 12, 18, 10, 0, 0};
  port::SetLocalDateTimeOverride(&when);
  EXPECT_FALSE(Guarded("Error! CTest::Run Exception", [] { DivideByZero(); }));
  EXPECT_TRUE(Guarded("Error! CTest::Run Exception", [] {}));
  port::SetLocalDateTimeOverride(nullptr);
  g_GeneralLog = saved;
  EXPECT_EQ(testutil::ReadFile(dir.path() + "/DgramFlowLog/2026-12/18.log"),
            "[10:00:00]\tError! CTest::Run Exception\r\n");
}

// Recursion without end: each frame keeps a buffer alive past the call, so
// the stack runs out. The limit is never reached; it keeps the compiler from
// proving the recursion endless. Not instrumented: the abandoned frames
// leave no poisoned redzones behind on the stack.
volatile unsigned g_recursionLimit = 0xFFFFFFFFu;

__attribute__((noinline, no_sanitize("address"))) unsigned Recurse(unsigned depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_recursionLimit) return 0;
  const unsigned below = Recurse(depth + 1);
  __asm__ volatile("" : : "r"(frame) : "memory");
  return below + static_cast<unsigned char>(frame[0]);
}

struct OverflowRun {
  int caught = 0;
  bool wentOn = false;
};

void OverflowTwice(void* p) {
  OverflowRun* run = static_cast<OverflowRun*>(p);
  for (int i = 0; i < 2; ++i)
    if (!port::CallGuarded([] { Recurse(0); })) ++run->caught;
  run->wentOn = port::CallGuarded([] {});
}

// What a host callback that recurses without end does to a module thread.
TEST(FailureGuard, AStackOverflowOnAPlatformThreadIsCaughtEveryTime) {
  OverflowRun run;
  port::Thread* thread = port::CreateThread(OverflowTwice, &run);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(port::WaitThread(thread, 60000));
  port::CloseThread(thread);
  EXPECT_EQ(run.caught, 2);
  EXPECT_TRUE(run.wentOn);
}

#if !defined(_WIN32)
bool HasAltStack() {
  stack_t ss;
  return sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
}

TEST(FailureGuard, AFaultStackLastsAsLongAsItsObjectAndKeepsOneThatWasThere) {
  std::thread([] {
    const bool before = HasAltStack();  // a sanitizer runtime may have set one up
    {
      port::CFaultStack stack;
      EXPECT_EQ(stack.IsOwn(), !before);
      EXPECT_TRUE(HasAltStack());
      {
        port::CFaultStack inner;  // the thread has one now: nothing changes
        EXPECT_FALSE(inner.IsOwn());
      }
      EXPECT_TRUE(HasAltStack());
    }
    EXPECT_EQ(HasAltStack(), before);
  }).join();
}

TEST(FailureGuardDeathTest, AFaultOutsideAnyGuardStillKillsTheProcess) {
  EXPECT_DEATH(
      {
        port::InstallFaultHandlers();
        WriteThroughNull();
      },
      "");
}

void HostHandler(int) { _exit(42); }

TEST(FailureGuardDeathTest, AHandlerOfTheHostKeepsFaultsOutsideOurGuards) {
  EXPECT_EXIT(
      {
        signal(SIGSEGV, HostHandler);
        // Our handlers are installed now, after the host's one; a guarded
        // fault is still ours.
        if (port::CallGuarded([] { WriteThroughNull(); })) _exit(1);
        WriteThroughNull();
      },
      testing::ExitedWithCode(42), "");
}
#endif  // !_WIN32

}  // namespace
