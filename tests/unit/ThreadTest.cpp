// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/Port.h"
#include "runtime/Thread.h"
#include "support/TestUtil.h"

namespace {

int* volatile g_null = nullptr;

__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteThroughNull() { *g_null = 1; }

// A worker whose body and exit step are given by the test.
class TestThread : public CThread {
 public:
  std::function<void(TestThread&)> body = [](TestThread& t) {
    while (!t.IsStopping()) port::Sleep(1);
  };
  std::function<void()> onExit = [] {};
  std::atomic<int> executed{0}, exited{0};

  ~TestThread() override { StopThread(); }  // before our members go
  bool HasHandle() const { return m_hThread != nullptr; }

  void Execute() override {
    executed.store(1);
    body(*this);
  }
  void OnExit() override {
    exited.store(1);
    onExit();
  }
};

TEST(ThreadConcurrency, NeverStartedObjectHasNothingToStop) {
  testutil::DebugCapture capture;
  {
    TestThread t;
    EXPECT_FALSE(t.IsStopping());
    EXPECT_FALSE(t.IsRunning());
    t.StopThread();
    EXPECT_FALSE(t.HasHandle());
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST(ThreadConcurrency, RunsUntilStoppedThenEndsAndCanStartAgain) {
  TestThread t;
  ASSERT_TRUE(t.StartThread());
  EXPECT_FALSE(t.StartThread());  // still running: no second thread
  while (t.executed.load() == 0) port::Sleep(1);
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.IsStopping());

  t.StopThread();
  EXPECT_EQ(t.exited.load(), 1);
  EXPECT_TRUE(t.IsStopping());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.HasHandle());

  t.exited.store(0);
  ASSERT_TRUE(t.StartThread());
  t.StopThread();
  EXPECT_EQ(t.exited.load(), 1);
  EXPECT_FALSE(t.HasHandle());
}

// Enter comes before Execute and Quit after OnExit, whatever Execute or
// OnExit do; the thread marks itself ended in every case.
TEST(ThreadConcurrency, EnterAndQuitNoticesFrameEveryEnding) {
  struct Case {
    const char* name;
    std::function<void()> execute, onExit;
    bool executeReturns;
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"returns", nothing, nothing, true},
      {"Execute throws", [] { throw std::runtime_error("boom"); }, nothing, false},
      {"Execute faults", WriteThroughNull, nothing, false},
      {"OnExit throws", nothing, [] { throw 7; }, true},
      {"both fault", WriteThroughNull, WriteThroughNull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::DebugCapture capture;
    TestThread t;
    t.body = [&](TestThread&) {
      port::DebugOutput("Execute\r\n");
      c.execute();
      port::DebugOutput("Execute returned\r\n");
    };
    t.onExit = [&] {
      port::DebugOutput("OnExit\r\n");
      c.onExit();
    };
    ASSERT_TRUE(t.StartThread());
    while (t.IsRunning()) port::Sleep(1);  // the thread ends by itself
    EXPECT_TRUE(t.IsStopping());
    t.StopThread();
    EXPECT_FALSE(t.HasHandle());

    EXPECT_EQ(capture.Text(), std::string("CThread Enter\r\nExecute\r\n") +
                                  (c.executeReturns ? "Execute returned\r\n" : "") +
                                  "OnExit\r\nCThread Quit\r\n");
  }
}

// A stop asked for right after the start is not lost: the thread ends
// within the wait, every time.
TEST(ThreadConcurrency, StopRightAfterStartEndsTheThread) {
  for (int i = 0; i < 200; ++i) {
    TestThread t;
    ASSERT_TRUE(t.StartThread());
    t.StopThread();
    ASSERT_FALSE(t.HasHandle()) << "round " << i;
    ASSERT_FALSE(t.IsRunning());
  }
}

// The thread ends by itself while the owner stops or destroys the object.
TEST(ThreadConcurrency, StopRacingTheThreadsOwnEnd) {
  for (int i = 0; i < 500; ++i) {
    TestThread* t = new TestThread;
    const int spin = i % 50;
    t->body = [spin](TestThread&) {
      for (volatile int k = 0; k < spin * 100; k = k + 1) {
      }
    };
    ASSERT_TRUE(t->StartThread());
    for (volatile int k = 0; k < (i % 7) * 500; k = k + 1) {
    }
    if (i % 2 == 0) {
      t->StopThread();
      ASSERT_FALSE(t->HasHandle()) << "round " << i;
      ASSERT_EQ(t->exited.load(), 1);
    }
    delete t;  // stops (again) and waits
  }
}

}  // namespace
