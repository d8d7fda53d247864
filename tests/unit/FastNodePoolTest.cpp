// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Port.h"
#include "runtime/FastNodePool.h"
#include "runtime/FastTimer.h"
#include "runtime/LogFile.h"
#include "runtime/PoolStats.h"
#include "support/TestUtil.h"

namespace {

// Points the memory log at a temporary directory on a fixed day.
class FastNodePoolTest : public testing::Test {
 protected:
  void SetUp() override {
    m_saved = g_MemoryLog;
    g_MemoryLog.OpenIn(m_dir.path().c_str(), "DgramFlowMemory");
    port::SetLocalDateTimeOverride(&m_time);
  }
  void TearDown() override {
    port::SetLocalDateTimeOverride(nullptr);
    g_MemoryLog = m_saved;
  }
  std::vector<std::string> MemoryLines() const {
    return testutil::SplitLines(
        testutil::ReadFile(m_dir.path() + "/DgramFlowMemory/2030-04/05.log"));
  }
  std::string ChunkLine(uint32_t count, int32_t before) const {
    const unsigned size = count * static_cast<unsigned>(sizeof(TimerNode));
    return "[06:07:08]\tCFastNodePool alloc size:" + std::to_string(size) +
           " blocksize:" + std::to_string(sizeof(TimerNode)) +
           " allSize:" + std::to_string(before) + " ";
  }

  testutil::TempDir m_dir;
  CLogFile m_saved;
  port::LocalDateTime m_time = {2030, 4, 5, 6, 7, 8};
};

// Every node of a chunk is on the free stack in address order, so nodes come
// out from the chunk's last one down to its first; the next chunk holds half
// the first-chunk count.
TEST_F(FastNodePoolTest, ChunksAreHandedOutFromTheirLastNodeAndGrowByHalf) {
  CFastNodePool<TimerNode> pool;
  EXPECT_EQ(pool.FetchObj(), nullptr);  // nothing before Init

  const int32_t before = port::AtomicLoad(&g_lPoolAllSize);
  ASSERT_TRUE(pool.Init(10));
  ASSERT_TRUE(pool.Init(500));  // a second Init changes nothing
  EXPECT_EQ(pool.GetInitCount(), 64u);
  EXPECT_EQ(pool.GetGrowCount(), 32u);
  EXPECT_EQ(pool.GetTotal(), 64u);

  TimerNode* prev = pool.FetchObj();
  for (int i = 1; i < 64; ++i) {
    TimerNode* node = pool.FetchObj();
    ASSERT_EQ(node, prev - 1) << i;
    prev = node;
  }
  EXPECT_EQ(pool.GetFreeCount(), 0u);

  TimerNode* grown = pool.FetchObj();
  EXPECT_EQ(pool.GetTotal(), 96u);
  EXPECT_EQ(pool.GetFreeCount(), 31u);
  for (int i = 1; i < 32; ++i) ASSERT_EQ(pool.FetchObj(), grown - i) << i;

  // Last returned, first reused, contents kept.
  grown->uInterval = 4242;
  pool.ReleaseObj(prev);
  pool.ReleaseObj(grown);
  EXPECT_EQ(pool.FetchObj(), grown);
  EXPECT_EQ(grown->uInterval, 4242u);
  EXPECT_EQ(pool.FetchObj(), prev);

  const int32_t first = 64 * static_cast<int32_t>(sizeof(TimerNode));
  EXPECT_EQ(port::AtomicLoad(&g_lPoolAllSize), before + first + first / 2);
  const auto lines = MemoryLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ChunkLine(64, before));
  EXPECT_EQ(lines[1], ChunkLine(32, before + first));
}

TEST_F(FastNodePoolTest, LargeInitCountIsKeptAndHalved) {
  CFastNodePool<TimerNode> pool;
  ASSERT_TRUE(pool.Init(101));
  EXPECT_EQ(pool.GetTotal(), 101u);
  EXPECT_EQ(pool.GetGrowCount(), 50u);
  EXPECT_FALSE(pool.AllocChunk(0));
  EXPECT_EQ(pool.GetTotal(), 101u);
}

}  // namespace
