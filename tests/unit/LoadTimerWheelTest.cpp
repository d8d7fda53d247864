// SPDX-License-Identifier: MIT
// The load tool's timer wheel: nodes fire once, never before their time and
// at most a millisecond late, whether near, far beyond the wheel's span or
// moved; and the wait it reports never oversleeps a deadline.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tools/dgramflow-load/TimerWheel.h"

namespace {

using dgfload::CTimerWheel;

const uint64_t kStartUs = 5000000123ull;  // not on a millisecond

TEST(LoadTimerWheel, EveryNodeFiresOnceWithinAMillisecondAfterItsTime) {
  const uint64_t span = uint64_t(CTimerWheel::kSlots) * 1000;
  struct Case {
    const char* what;
    uint64_t dueUs;  // after kStartUs
  };
  const Case cases[] = {
      {"now", 0},          {"within the first millisecond", 300},  {"exactly on a millisecond", 877},
      {"next slot", 1500}, {"one slot short of the span", span - 1000}, {"just past the span", span + 10},
      {"three spans out", 3 * span + 4321}};
  CTimerWheel wheel(kStartUs);
  std::vector<CTimerWheel::Node> nodes(sizeof cases / sizeof cases[0]);
  std::vector<uint64_t> firedAt(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) wheel.Schedule(&nodes[i], kStartUs + cases[i].dueUs);
  std::vector<CTimerWheel::Node*> due;
  // Steps of 0.7 ms: the wheel is asked at times that fall anywhere in a slot.
  for (uint64_t now = kStartUs; now <= kStartUs + 3 * span + 10000; now += 700) {
    due.clear();
    wheel.Expire(now, &due);
    for (CTimerWheel::Node* n : due) {
      const size_t i = size_t(n - nodes.data());
      EXPECT_EQ(firedAt[i], 0u) << cases[i].what << " fired twice";
      firedAt[i] = now;
      EXPECT_FALSE(n->bLinked);
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t dueUs = kStartUs + cases[i].dueUs;
    ASSERT_NE(firedAt[i], 0u) << cases[i].what << " never fired";
    EXPECT_GE(firedAt[i], dueUs) << cases[i].what << " fired early";
    EXPECT_LT(firedAt[i], dueUs + 1000 + 700) << cases[i].what << " fired late";
  }
}

TEST(LoadTimerWheel, MovedAndCancelledNodesFireOnlyWhereTheyAreNow) {
  CTimerWheel wheel(kStartUs);
  CTimerWheel::Node later, sooner, cancelled;
  wheel.Schedule(&later, kStartUs + 2000);
  wheel.Schedule(&later, kStartUs + 9000);  // moved away
  wheel.Schedule(&sooner, kStartUs + 9000);
  wheel.Schedule(&sooner, kStartUs + 2000);  // moved nearer
  wheel.Schedule(&cancelled, kStartUs + 2000);
  wheel.Cancel(&cancelled);
  wheel.Cancel(&cancelled);  // twice is harmless
  std::vector<CTimerWheel::Node*> due;
  wheel.Expire(kStartUs + 5000, &due);
  EXPECT_EQ(due, std::vector<CTimerWheel::Node*>{&sooner});
  due.clear();
  wheel.Expire(kStartUs + 10000, &due);
  EXPECT_EQ(due, std::vector<CTimerWheel::Node*>{&later});
  // A node scheduled in the past fires at the next expiry, not never.
  due.clear();
  wheel.Schedule(&cancelled, kStartUs);
  wheel.Expire(kStartUs + 11000, &due);
  EXPECT_EQ(due, std::vector<CTimerWheel::Node*>{&cancelled});
}

// A worker waits MsUntilNext, then expires: random deadlines, many on one
// slot and many farther than the wait's cap, are each met, never early and
// at most the two roundings late.
TEST(LoadTimerWheel, WaitingAsToldNeverOversleepsADeadline) {
  std::mt19937_64 rng(7);
  CTimerWheel wheel(kStartUs);
  std::vector<CTimerWheel::Node> nodes(2000);
  std::vector<uint64_t> dueUs(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    dueUs[i] = kStartUs + rng() % (i % 2 ? 40000000 : 200000);
    wheel.Schedule(&nodes[i], dueUs[i]);
  }
  size_t fired = 0;
  std::vector<CTimerWheel::Node*> due;
  for (uint64_t now = kStartUs; fired < nodes.size();) {
    const uint32_t waitMs = wheel.MsUntilNext(now, 50);
    ASSERT_LE(waitMs, 50u);
    now += uint64_t(waitMs) * 1000;
    due.clear();
    wheel.Expire(now, &due);
    for (CTimerWheel::Node* n : due) {
      const size_t i = size_t(n - nodes.data());
      ASSERT_GE(now, dueUs[i]);
      // The slot's rounding up and the wait's whole milliseconds: 2 ms at most.
      ASSERT_LT(now, dueUs[i] + 2000) << "node " << i << " met late";
      ++fired;
    }
  }
}

}  // namespace
