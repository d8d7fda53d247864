// SPDX-License-Identifier: MIT
// The congestion window's rules, case by case: each case is a run of
// answers and resends from a fresh window, and the window it leaves.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "client/CongestionWindow.h"

using dgfclient::CCongestionWindow;

namespace {

// One step: uTimes answers with a round trip of uMs (kNoSample: after a
// resend, no sample), or uTimes resends (bResend).
struct Step {
  bool bResend;
  uint32_t uMs;
  uint32_t uTimes;
};
// The sentinel stays inside Step: the test loop turns it into a false first argument with a round
// trip of 0, so the window never sees UINT32_MAX.
const uint32_t kNoSample = UINT32_MAX;
Step Answers(uint32_t uTimes, uint32_t uMs = 10) { return Step{false, uMs, uTimes}; }
Step Resend() { return Step{true, 0, 1}; }

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
  uint32_t uSize;
  uint32_t uThreshold;
};

// googletest finds this overload by argument-dependent lookup and prints the case name in a
// failure, instead of the raw bytes of WindowCase.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class CongestionWindowRules : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CongestionWindowRules, LeaveTheWindowExpected) {
  CCongestionWindow w;
  for (const Step& s : GetParam().steps) {
    for (uint32_t i = 0; i < s.uTimes; ++i) {
      if (s.bResend)
        w.OnResend();
      else
        w.OnAnswer(s.uMs != kNoSample, s.uMs == kNoSample ? 0 : s.uMs);
    }
  }
  EXPECT_EQ(w.Size(), GetParam().uSize);
  EXPECT_EQ(w.Threshold(), GetParam().uThreshold);
}

const uint32_t kMax = CCongestionWindow::kMaximum;
const uint32_t kMargin = CCongestionWindow::kDelayMarginMs;

// Worked from a start of 2: six answers give 8, a resend halves that to 4 and sets the threshold
// to 4, and the next 8 answers, as many as the old window held, change nothing. Four more then
// fill the window of 4 and make it 5. In the shortest-round-trip case four answers give 6; the
// reference is then 10 ms, so 100 exceeds 10 + 50 and leaves 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CongestionWindowRules,
    ::testing::Values(
        WindowCase{"starts small", {}, CCongestionWindow::kInitial, kMax},
        WindowCase{"slow start: one more per answer", {Answers(6)}, 8, kMax},
        WindowCase{"never beyond the module's window", {Answers(500)}, kMax, kMax},
        WindowCase{"a resend halves it", {Answers(6), Resend()}, 4, 4},
        WindowCase{"one cut per window: a second resend right after does nothing",
                   {Answers(6), Resend(), Resend()}, 4, 4},
        WindowCase{"answers to what went out before the cut neither open nor cut",
                   {Answers(6), Resend(), Answers(7), Answers(1, 10 + kMargin + 1)}, 4, 4},
        WindowCase{"after a window of answers: one more per window (avoidance)",
                   {Answers(6), Resend(), Answers(8), Answers(4)}, 5, 4},
        WindowCase{"then a resend cuts again", {Answers(6), Resend(), Answers(8), Resend()}, 2, 2},
        WindowCase{"never below one", {Resend(), Answers(2), Resend(), Answers(1), Resend()}, 1, 1},
        WindowCase{"a round trip 50 ms over the shortest is no queue yet",
                   {Answers(6), Answers(1, 10 + kMargin)}, 9, kMax},
        WindowCase{"one more millisecond is: it cuts like a resend",
                   {Answers(6), Answers(1, 10 + kMargin + 1)}, 4, 4},
        WindowCase{"the shortest round trip is the reference, however late it comes",
                   {Answers(2, 200), Answers(2, 10), Answers(1, 100)}, 3, 3},
        WindowCase{"answers to resent messages open it too (no sample)", {Answers(6), Answers(3, kNoSample)}, 11, kMax}));

TEST(CongestionWindow, ResetStartsAgain) {
  CCongestionWindow w;
  w.OnAnswer(true, 10);
  // The answer makes the window 3 and the resend cuts it to 1, with a hold on further cuts, so
  // size, threshold and hold all differ from a fresh window before Reset.
  w.OnResend();
  w.Reset();
  EXPECT_EQ(w.Size(), CCongestionWindow::kInitial);
  EXPECT_EQ(w.Threshold(), CCongestionWindow::kMaximum);
  // The comparison is strict: at size 2, 1 is allowed and 2 is not.
  EXPECT_TRUE(w.Allows(CCongestionWindow::kInitial - 1));
  EXPECT_FALSE(w.Allows(CCongestionWindow::kInitial));
  w.OnResend();  // nothing held from before the reset
  EXPECT_EQ(w.Size(), CCongestionWindow::kInitial / 2);
}

}  // namespace
