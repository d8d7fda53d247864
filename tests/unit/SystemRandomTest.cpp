// SPDX-License-Identifier: MIT
// The system's generator behind session ids and window starts: it gives
// numbers, a generator draws them in blocks, and Below is exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Port.h"
#include "runtime/SystemRandom.h"

namespace {

TEST(SystemRandom, TheSystemGivesDifferentBytesEveryTime) {
  uint8_t a[32], b[32], zero[32] = {};
  ASSERT_TRUE(port::FillSystemRandom(a, sizeof a));
  ASSERT_TRUE(port::FillSystemRandom(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  // Larger than one getrandom call may give at once.
  std::vector<uint8_t> big(1 << 20);
  EXPECT_TRUE(port::FillSystemRandom(big.data(), big.size()));
}

// A hook that hands out the words it is given and counts its calls.
struct Script {
  std::vector<uint32_t> words;
  size_t next = 0;
  int calls = 0;
  static void Fill(void* pBuffer, size_t uLen, void* pCtx) {
    Script* s = static_cast<Script*>(pCtx);
    ++s->calls;
    uint32_t* out = static_cast<uint32_t*>(pBuffer);
    for (size_t i = 0; i < uLen / 4; ++i) out[i] = s->next < s->words.size() ? s->words[s->next++] : 7;
  }
};

class SystemRandomScripted : public testing::Test {
 protected:
  void SetUp() override { port::SetSystemRandomHook(&Script::Fill, &m_Script); }
  void TearDown() override { port::SetSystemRandomHook(nullptr, nullptr); }
  Script m_Script;
};

TEST_F(SystemRandomScripted, OneSystemCallPerBlockOfWords) {
  for (uint32_t i = 0; i < 3 * CSystemRandom::kWords; ++i) m_Script.words.push_back(i);
  CSystemRandom random;
  EXPECT_EQ(m_Script.calls, 0) << "nothing drawn before the first number";
  for (uint32_t i = 0; i < 2 * CSystemRandom::kWords + 1; ++i) ASSERT_EQ(random.Next(), i);
  EXPECT_EQ(m_Script.calls, 3);
}

// 2^32 mod 3 = 1: the word 0 would make 0 come up once more often than 1
// and 2, so it is drawn again; every other word counts.
TEST_F(SystemRandomScripted, BelowRefusesTheWordsThatWouldFavourSomeResults) {
  m_Script.words = {0u, 5u, 0xFFFFFFFFu, 1u};
  CSystemRandom random;
  EXPECT_EQ(random.Below(3), 2u);  // 0 refused, then 5
  EXPECT_EQ(random.Below(3), 0u);  // 0xFFFFFFFF = 3 x 0x55555555
  EXPECT_EQ(random.Below(3), 1u);
  EXPECT_EQ(random.Below(1), 0u);
  EXPECT_EQ(random.Below(0x80000000u), 7u);  // a power of two refuses nothing
}

}  // namespace
