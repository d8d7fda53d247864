// SPDX-License-Identifier: MIT
// The peer library's rate budget: a sliding window of sends.
#include <gtest/gtest.h>

#include <cstdint>

#include "client/RateBudget.h"

using namespace dgfclient;

namespace {

TEST(RateBudgetTest, SlidingWindow) {
  CRateBudget b;
  b.Init(3, 1000);
  EXPECT_EQ(b.Available(0), 3u);
  b.Spend(0);
  b.Spend(400);
  b.Spend(900);
  EXPECT_EQ(b.Available(999), 0u);
  EXPECT_EQ(b.WaitFor(999, 1), 1u);
  EXPECT_EQ(b.WaitFor(999, 2), 401u);
  EXPECT_EQ(b.WaitFor(999, 4), UINT32_MAX);
  EXPECT_EQ(b.Available(1000), 1u);
  EXPECT_EQ(b.Available(1900), 3u);
  // Across the wrap of the tick counter.
  b.Clear();
  b.Spend(0xFFFFFF00u);
  EXPECT_EQ(b.Available(0x100), 2u);
  EXPECT_EQ(b.Available(0xFFFFFF00u + 1000), 3u);
}

}  // namespace
