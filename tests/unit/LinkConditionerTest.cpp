// SPDX-License-Identifier: MIT
// The peer library's link conditioner: seeded loss, delay and reordering on
// the manual tick count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "client/LinkConditioner.h"

using namespace dgfclient;

namespace {

TEST(LinkConditionerTest, SeededLossRepeatsAndBoundsRepeatedDrops) {
  LinkConditions lc;
  lc.fLoss = 0.5;
  CLinkConditioner a, b;
  a.Configure(lc, 9);
  b.Configure(lc, 9);
  uint8_t d[32] = {};
  int lost = 0;
  for (int i = 0; i < 1000; ++i) {
    d[20] = uint8_t(i);
    const bool pa = a.Pass(d, sizeof d);
    EXPECT_EQ(pa, b.Pass(d, sizeof d));
    lost += pa ? 0 : 1;
  }
  EXPECT_NEAR(lost, 500, 60);

  lc.fLoss = 0.9;
  lc.uMaxRepeatDrops = 2;
  CLinkConditioner c;
  c.Configure(lc, 3);
  for (int msg = 0; msg < 50; ++msg) {
    d[20] = uint8_t(msg);
    int run = 0;
    for (int copy = 0; copy < 10; ++copy) {
      d[0] = uint8_t(copy);  // the session id is not part of a datagram's identity
      if (c.Pass(d, sizeof d)) break;
      ++run;
    }
    EXPECT_LE(run, 2);
  }
}

TEST(LinkConditionerTest, DelayKeepsOrder) {
  LinkConditions lc;
  lc.uDelayMs = 10;
  lc.uJitterMs = 50;
  CLinkConditioner c;
  c.Configure(lc, 1);
  for (uint8_t i = 0; i < 100; ++i) c.Hold(&i, 1, 1, 2, 1000 + i);
  uint32_t now = 1000, len = 0, ip = 0;
  uint16_t port = 0;
  uint8_t expect = 0;
  while (c.HeldCount() != 0) {
    while (const uint8_t* p = c.PeekDue(now, &len, &ip, &port)) {
      EXPECT_EQ(*p, expect++);
      EXPECT_GE(now, 1010u);
      c.PopDue();
    }
    ++now;
  }
  EXPECT_EQ(expect, 100);
}

// Reordering: every datagram leaves exactly once, none earlier than its
// delay nor later than delay + jitter + the hold-back, the same seed gives
// the same order, and the share overtaken is about fReorder.
TEST(LinkConditionerTest, ReorderDeliversEachDatagramOnceWithinItsBound) {
  struct Case {
    uint32_t uDelayMs, uJitterMs;
    double fReorder;
    uint32_t uReorderMs;
  };
  const Case cases[] = {
      {0, 0, 0.2, 5},     // reordering without any other delay
      {20, 0, 0.05, 15},  // the soak's link
      {20, 10, 0.5, 30},  // jitter as well, half held back
      {5, 0, 1.0, 10},    // all held back: the order is kept again
      {10, 5, 0.0, 50},   // no share: jitter alone, in order
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "delay " << k.uDelayMs << " jitter " << k.uJitterMs << " reorder "
                                      << k.fReorder << " by " << k.uReorderMs);
    LinkConditions lc;
    lc.uDelayMs = k.uDelayMs;
    lc.uJitterMs = k.uJitterMs;
    lc.fReorder = k.fReorder;
    lc.uReorderMs = k.uReorderMs;
    auto run = [&](std::vector<uint16_t>* pOrder) {
      CLinkConditioner c;
      c.Configure(lc, 77);
      EXPECT_TRUE(c.Delays());
      const uint32_t kCount = 2000, kStart = 0xFFFFF000u;  // across the wrap of the tick counter
      std::vector<uint32_t> sentAt(kCount);
      uint32_t now = kStart, next = 0, len = 0, ip = 0;
      uint16_t port = 0;
      while (pOrder->size() < kCount) {
        if (next < kCount && (now & 1)) {  // one every 2 ms
          uint8_t d[4] = {uint8_t(next), uint8_t(next >> 8), 1, 2};
          sentAt[next] = now;
          c.Hold(d, sizeof d, 7, 9, now);
          ++next;
        }
        while (const uint8_t* p = c.PeekDue(now, &len, &ip, &port)) {
          EXPECT_EQ(len, 4u);
          EXPECT_EQ(ip, 7u);
          EXPECT_EQ(port, 9);
          const uint16_t i = uint16_t(p[0] | p[1] << 8);
          const uint32_t waited = now - sentAt[i];
          EXPECT_GE(waited, k.uDelayMs);
          EXPECT_LE(waited, k.uDelayMs + k.uJitterMs + k.uReorderMs + 2u);
          pOrder->push_back(i);
          c.PopDue();
        }
        if (++now - kStart > 100000u) {
          ADD_FAILURE() << "datagrams still held after 100 s";
          break;
        }
      }
      EXPECT_EQ(c.HeldCount(), 0u);
      EXPECT_EQ(c.MsUntilDue(now), UINT32_MAX);
      return c.Reordered();
    };
    std::vector<uint16_t> a, b;
    const uint64_t heldBack = run(&a);
    run(&b);
    EXPECT_EQ(a, b);
    std::vector<uint16_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);  // each exactly once
    uint32_t overtaken = 0;
    for (uint32_t i = 1; i < a.size(); ++i) overtaken += a[i] < a[i - 1] ? 1 : 0;
    if (k.fReorder == 0.0 || k.fReorder == 1.0) {
      EXPECT_EQ(overtaken, 0u);
    } else {
      EXPECT_NEAR(double(heldBack) / a.size(), k.fReorder, 0.05);
      EXPECT_GT(overtaken, 0u);
    }
  }
}

}  // namespace
