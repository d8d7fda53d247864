// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Port.h"
#include "support/TestUtil.h"

namespace {

class ManualClock : public testing::Test {
 protected:
  void TearDown() override { port::SetRealClock(); }
};

TEST_F(ManualClock, MovesOnlyWhenAdvancedAndElapsedSurvivesTheWrap) {
  port::SetManualClock(0xFFFFFFF0u);
  const uint32_t then = port::GetTickCount();
  EXPECT_EQ(then, port::GetTickCount());
  port::AdvanceClock(0x20);
  const uint32_t now = port::GetTickCount();
  EXPECT_EQ(now, 0x10u);
  EXPECT_EQ(port::Elapsed(now, then), 0x20u);
  EXPECT_TRUE(port::IsManualClock());
}

TEST(TimeScale, RunsTheTickCounterFasterAndNeverBackwards) {
  port::SetRealClock();
  const uint32_t t0 = port::GetTickCount();
  port::SetTimeScale(20.0);
  port::Sleep(50);
  const uint32_t t1 = port::GetTickCount();
  // At least 50 ms of real time passed, so at least 1000 ms of scaled time.
  EXPECT_GE(port::Elapsed(t1, t0), 1000u);
  port::SetTimeScale(1.0);
  EXPECT_GE(port::Elapsed(port::GetTickCount(), t0), port::Elapsed(t1, t0));
  port::SetTimeScale(0.0);  // ignored
  EXPECT_EQ(port::GetTimeScale(), 1.0);
}

TEST(Random, StateIsPerThreadAndValuesStayInRange) {
  auto draw = [](uint32_t seed, std::vector<int>* out) {
    port::SeedRandom(seed);
    for (int i = 0; i < 1000; ++i) out->push_back(port::Random());
  };
  std::vector<int> a, b, c;
  draw(1234, &a);
  // Another thread with the same seed, while this thread draws from another
  // seed, produces the same sequence: nothing is shared between threads.
  std::thread t([&] { draw(1234, &b); });
  draw(99, &c);
  t.join();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (int v : a) {
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
}

TEST(Atomic, OperationsReturnWhatTheirCallersExpect) {
  volatile int32_t v = 5;
  EXPECT_EQ(port::AtomicExchange(&v, 7), 5);
  EXPECT_EQ(port::AtomicExchangeAdd(&v, 3), 7);
  EXPECT_EQ(port::AtomicIncrement(&v), 11);
  EXPECT_EQ(port::AtomicDecrement(&v), 10);
  EXPECT_EQ(port::AtomicLoad(&v), 10);

  volatile int32_t counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) port::AtomicIncrement(&counter);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  port::CCriticalSection cs;
  int shared = 0;
  {
    port::CAutoLock outer(cs);
    port::CAutoLock inner(cs);  // the owner may enter again
    shared = 1;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        port::CAutoLock lock(cs);
        ++shared;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 40001);
}

struct Gate {
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
};

void WaitForGate(void* p) {
  Gate* g = static_cast<Gate*>(p);
  g->ran = true;
  while (!g->release) port::Sleep(1);
}

TEST(Thread, BoundedWaitAndCloseWhileRunning) {
  Gate gate;
  port::Thread* t = port::CreateThread(WaitForGate, &gate);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(port::WaitThread(t, 20));  // still running: the wait gives up
  gate.release = true;
  EXPECT_TRUE(port::WaitThread(t, 6000));
  EXPECT_TRUE(gate.ran);
  EXPECT_TRUE(port::WaitThread(t, 0));  // an ended thread's handle stays usable
  port::CloseThread(t);

  // Closing the handle of a running thread leaves the thread running.
  Gate second;
  port::Thread* t2 = port::CreateThread(WaitForGate, &second);
  ASSERT_NE(t2, nullptr);
  port::CloseThread(t2);
  while (!second.ran) port::Sleep(1);
  second.release = true;
  port::Sleep(20);
}

// An auto-reset event: a Set is kept for the next Wait and taken by it,
// several Sets count as one, and a Set from another thread ends a Wait
// whose time-out is an hour.
TEST(EventConcurrency, KeepsOneSetForTheNextWaitAndWakesAWaitingThread) {
  port::CEvent event;
  EXPECT_FALSE(event.Wait(0)) << "not set";
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(1)) << "the two Sets counted as one";

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = event.Wait(3600u * 1000u); });
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(Files, AppendsWithOneWriteAndCreatesDirectoriesOnce) {
  testutil::TempDir dir;
  const std::string sub = dir.path() + "/a";
  port::MakeDirectory(sub.c_str());
  port::MakeDirectory(sub.c_str());  // an existing directory is fine
  EXPECT_TRUE(testutil::IsDirectory(sub));
  const std::string file = sub + "/f.log";
  for (const char* text : {"one\n", "two\n"}) {
    port::FileHandle h = port::OpenForAppend(file.c_str());
    ASSERT_NE(h, port::kInvalidFile);
    EXPECT_TRUE(port::WriteOnce(h, text, 4));
    port::CloseFile(h);
  }
  EXPECT_EQ(testutil::ReadFile(file), "one\ntwo\n");
  EXPECT_EQ(port::OpenForAppend((dir.path() + "/missing/f.log").c_str()), port::kInvalidFile);

  char exe[512];
  const size_t len = port::GetExecutablePath(exe, sizeof(exe));
  ASSERT_GT(len, 0u);
  EXPECT_NE(std::string(exe).find("dgf_tests"), std::string::npos);
  // Exactly room for the path and its NUL; one byte less is a failure, never
  // a shortened path (which would put the logs in another directory).
  char fits[512];
  EXPECT_EQ(port::GetExecutablePath(fits, len + 1), len);
  EXPECT_STREQ(fits, exe);
  char cut[512];
  memset(cut, 'x', sizeof(cut));
  EXPECT_EQ(port::GetExecutablePath(cut, len), 0u);
  EXPECT_EQ(cut[0], '\0');
}

}  // namespace
