// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "protocol/SequenceWindow.h"
#include "support/PlainSequenceWindow.h"

namespace {

struct Step {
  uint32_t seq;
  uint32_t result;
  uint32_t expectedAfter;
};

void CheckSteps(CSequenceWindow& w, std::initializer_list<Step> steps) {
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(w.Check(s.seq), s.result) << "step " << i << " seq " << s.seq;
    EXPECT_EQ(w.GetExpected(), s.expectedAfter) << "step " << i << " seq " << s.seq;
    ++i;
  }
}

// Marks start+1 .. start+count as received.
void Fill(CSequenceWindow& w, uint32_t start, uint32_t count) {
  w.Reset(start);
  for (uint32_t k = 1; k <= count; ++k) ASSERT_EQ(w.Check(start + k), SEQ_NEW);
}

TEST(SequenceWindowTest, WorkedExample) {
  CSequenceWindow w;
  w.Reset(1000);
  CheckSteps(w, {{1002, SEQ_NEW, 1000}, {1002, SEQ_REPEATED, 1000}});
  EXPECT_EQ(w.GetReceivedMask(), 0x2u);
  CheckSteps(w, {{1000, SEQ_NEW, 1001}});
  EXPECT_EQ(w.GetReceivedMask(), 0x1u);  // bit 0 stands for 1002
  CheckSteps(w, {{1001, SEQ_NEW, 1003},
          {999, SEQ_REPEATED, 1003},
          {937, SEQ_OUTSIDE, 1003},
          {1068, SEQ_NEW, 1004}});
  EXPECT_EQ(w.GetReceivedMask(), uint64_t(1) << 63);  // 1068
  CheckSteps(w, {{1069, SEQ_NEW, 1005}});
  EXPECT_EQ(w.GetReceivedMask(), (uint64_t(1) << 63) | (uint64_t(1) << 62));
}

TEST(SequenceWindowTest, DistanceLimits) {
  const uint32_t e = 0x80000000u;
  CSequenceWindow w;
  w.Reset(e);
  CheckSteps(w, {{e + 66, SEQ_OUTSIDE, e}, {e - 66, SEQ_OUTSIDE, e}, {e - 65, SEQ_REPEATED, e},
          {e - 1, SEQ_REPEATED, e}, {e + 64, SEQ_NEW, e}});
  EXPECT_EQ(w.GetReceivedMask(), uint64_t(1) << 63);
  CheckSteps(w, {{e + 65, SEQ_NEW, e + 1}});  // gives e up; e + 64 now bit 62
  EXPECT_EQ(w.GetReceivedMask(), (uint64_t(1) << 63) | (uint64_t(1) << 62));
  CheckSteps(w, {{e, SEQ_REPEATED, e + 1}});
}

TEST(SequenceWindowTest, WrapsAtTheTopOfTheRange) {
  CSequenceWindow w;
  w.Reset(0xFFFFFFFFu);
  CheckSteps(w, {{0, SEQ_NEW, 0xFFFFFFFFu}});
  EXPECT_EQ(w.GetReceivedMask(), 0x1u);
  CheckSteps(w, {{0xFFFFFFFFu, SEQ_NEW, 1}, {0, SEQ_REPEATED, 1}, {0xFFFFFFFFu, SEQ_REPEATED, 1},
          {1, SEQ_NEW, 2}});
  w.Reset(0xFFFFFFF0u);
  CheckSteps(w, {{0x30u, SEQ_NEW, 0xFFFFFFF0u},   // d = 64
                {0x31u, SEQ_NEW, 0xFFFFFFF1u},   // d = 65
                {0x32u, SEQ_NEW, 0xFFFFFFF2u},   // d = 65 again
                {0x34u, SEQ_OUTSIDE, 0xFFFFFFF2u},
                {0xFFFFFFB0u, SEQ_OUTSIDE, 0xFFFFFFF2u},
                {0xFFFFFFB1u, SEQ_REPEATED, 0xFFFFFFF2u}});
}

TEST(SequenceWindowTest, MovingPastReceivedNumbers) {
  CSequenceWindow w;
  // All 64 received, then +65: everything up to it counts as received.
  Fill(w, 500, 64);
  CheckSteps(w, {{565, SEQ_NEW, 566}});
  EXPECT_EQ(w.GetReceivedMask(), 0u);
  // Bits 0..40 set, then +65: moves by 42 (500 given up, 501..541 received)
  // and keeps only 565, now bit 22.
  Fill(w, 500, 41);
  CheckSteps(w, {{565, SEQ_NEW, 542}});
  EXPECT_EQ(w.GetReceivedMask(), uint64_t(1) << 22);
  // A gap stops the stride: 501..533 and 535..564 received, then +65.
  w.Reset(500);
  for (uint32_t s = 501; s <= 564; ++s) {
    if (s == 534) continue;
    ASSERT_EQ(w.Check(s), SEQ_NEW);
  }
  CheckSteps(w, {{565, SEQ_NEW, 534}});
  EXPECT_EQ(w.GetReceivedMask(), (uint64_t(1) << 31) - 1);  // 535..565
  CheckSteps(w, {{534, SEQ_NEW, 566}});
  // The expected number closes a run of received ones.
  Fill(w, 500, 63);
  CheckSteps(w, {{500, SEQ_NEW, 564}});
  EXPECT_EQ(w.GetReceivedMask(), 0u);
}

TEST(SequenceWindowTest, SameNumberTwice) {
  for (uint32_t d : {0u, 1u, 2u, 33u, 64u, 65u}) {
    CSequenceWindow w;
    w.Reset(4074);
    EXPECT_EQ(w.Check(4074 + d), SEQ_NEW) << "d " << d;
    EXPECT_EQ(w.Check(4074 + d), SEQ_REPEATED) << "d " << d;
  }
}

TEST(SequenceWindowTest, FirstPacketAdvance) {
  CSequenceWindow w;
  w.Reset(0xFFFFFFFFu);
  w.AcceptFirst();
  EXPECT_EQ(w.GetExpected(), 0u);
  EXPECT_EQ(w.GetReceivedMask(), 0u);
  EXPECT_EQ(w.Check(0xFFFFFFFFu), SEQ_REPEATED);
  EXPECT_EQ(w.Check(0), SEQ_NEW);
}

// Check (and Peek before it) against the plain rule on random traffic: a
// peer numbering its packets in order with losses, reordering and repeats
// (which drives the window forward by gives-up and strides), alone or mixed
// with probes near the window, jumps of exactly 65 and far numbers.
TEST(SequenceWindowTest, MatchesPlainRuleOnRandomTraffic) {
  const uint32_t starts[] = {0, 1, 4074, 0x7FFFFFC0u, 0xFFFFFF00u, 0xFFFFFFC0u, 0xFFFFFFFEu,
                             0xFFFFFFFFu};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t start = seed <= 80 ? starts[seed % 8] : uint32_t(rng());
    const uint32_t lossPercent = 1 + seed % 30;
    const bool peerOnly = seed % 3 == 0;  // long runs behind a lost number
    CSequenceWindow w;
    CPlainSequenceWindow<std::set<uint32_t>> ref;
    w.Reset(start);
    ref.Reset(start);
    uint32_t next = start;  // the peer's next number
    std::vector<uint32_t> burst;
    for (int i = 0; i < 4000; ++i) {
      const uint32_t e = ref.GetExpected();
      uint32_t seq;
      switch (peerOnly ? 15 : rng() % 16) {
        case 0: seq = e; break;
        case 1: seq = e + 65; break;
        case 2: seq = uint32_t(rng()); break;
        case 3: seq = e + uint32_t(int32_t(rng() % 141) - 70); break;
        default:
          // The peer sends blocks of 8 numbers, shuffled, some lost, some twice.
          while (burst.empty()) {
            for (uint32_t k = 0; k < 8; ++k) {
              if (rng() % 100 < lossPercent) continue;
              burst.push_back(next + k);
              if (rng() % 20 == 0) burst.push_back(next + k);
            }
            std::shuffle(burst.begin(), burst.end(), rng);
            next += 8;
          }
          seq = burst.back();
          burst.pop_back();
          break;
      }
      const uint32_t peeked = w.Peek(seq);
      const uint32_t got = w.Check(seq);
      const uint32_t want = ref.Check(seq);
      ASSERT_EQ(peeked, want) << "seed " << seed << " step " << i << " seq " << seq;
      ASSERT_EQ(got, want) << "seed " << seed << " step " << i << " seq " << seq;
      ASSERT_EQ(w.GetExpected(), ref.GetExpected()) << "seed " << seed << " step " << i;
      ASSERT_EQ(w.GetReceivedMask(), ref.GetReceivedMask()) << "seed " << seed << " step " << i;
    }
  }
}

}  // namespace
