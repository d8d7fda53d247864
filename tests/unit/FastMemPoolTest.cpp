// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/FastMemPool.h"
#include "runtime/PoolStats.h"
#include "support/MemoryLogCapture.h"

namespace {

using testutil::MemoryLogCapture;
using testutil::PoolLine;

struct Block512 {
  char data[512];
};
struct Block16 {
  uint32_t words[4];
};

// Counts constructions and destructions to show when blocks are initialised.
struct Counted {
  static int s_iBuilt, s_iDestroyed;
  Counted() : value(7) { ++s_iBuilt; }
  ~Counted() { ++s_iDestroyed; }
  int value;
  char pad[28];
};
int Counted::s_iBuilt = 0;
int Counted::s_iDestroyed = 0;

int32_t PoolTotal() { return port::AtomicLoad(&g_lPoolAllSize); }

TEST(FastMemPool, InitSizesChunksOnceAndLogsEachChunk) {
  MemoryLogCapture log;
  CFastMemPool<Block512> pool;
  const int32_t before = PoolTotal();
  pool.Init(10);
  pool.Init(1000);  // changes nothing
  EXPECT_EQ(pool.GetInitCount(), 64u);
  EXPECT_EQ(pool.GetGrowCount(), 32u);
  EXPECT_EQ(pool.GetTotalCount(), 64u);

  std::vector<Block512*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(pool.FetchObj());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[0]) % 16, 0u);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(blocks[i], blocks[i - 1] + 1) << "blocks are carved in order";
  EXPECT_EQ(pool.GetChunkCount(), 1u);

  blocks.push_back(pool.FetchObj());  // the 65th block needs a chunk of 32
  ASSERT_NE(blocks.back(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % 16, 0u);
  EXPECT_EQ(pool.GetTotalCount(), 96u);
  EXPECT_EQ(pool.GetUsedCount(), 65u);

  const long first = 64 * 512 + 15, second = 32 * 512 + 15;
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             PoolLine("CFastMemPool", first, 512, before),
                             PoolLine("CFastMemPool", second, 512, before + first)}));
  EXPECT_EQ(PoolTotal(), before + first + second);
}

TEST(FastMemPool, ReturnedBlocksComeBackLastInFirstOutWithTheirContents) {
  CFastMemPool<Block512> pool;
  pool.Init(64);
  Block512* a = pool.FetchObj();
  Block512* b = pool.FetchObj();
  std::memset(a->data, 'a', sizeof a->data);
  std::memset(b->data, 'b', sizeof b->data);
  pool.ReleaseObj(a);
  pool.ReleaseObj(b);
  EXPECT_EQ(pool.GetUsedCount(), 0u);
  EXPECT_EQ(pool.FetchObj(), b);
  EXPECT_EQ(pool.FetchObj(), a);
  EXPECT_EQ(a->data[0], 'a');
  EXPECT_EQ(a->data[511], 'a');
  EXPECT_EQ(pool.FetchObj(), b + 1) << "then carving goes on";
  EXPECT_EQ(pool.GetUsedCount(), 3u);
}

// A block is built when it is handed out for the first time, so that the
// pages of blocks never needed stay untouched; never again after that.
TEST(FastMemPool, BlocksAreBuiltAtTheirFirstHandOutAndDestroyedWithThePool) {
  Counted::s_iBuilt = Counted::s_iDestroyed = 0;
  {
    CFastMemPool<Counted> pool;
    pool.Init(0);
    EXPECT_EQ(Counted::s_iBuilt, 0) << "a new chunk builds nothing";
    Counted* c = pool.FetchObj();
    EXPECT_EQ(Counted::s_iBuilt, 1);
    EXPECT_EQ(c->value, 7);
    c->value = 99;
    pool.ReleaseObj(c);
    EXPECT_EQ(pool.FetchObj()->value, 99) << "a reused block is not initialised again";
    EXPECT_EQ(Counted::s_iBuilt, 1);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pool.FetchObj()->value, 7);
    EXPECT_EQ(pool.GetTotalCount(), 96u) << "a second chunk";
    EXPECT_EQ(Counted::s_iBuilt, 65);
    EXPECT_EQ(Counted::s_iDestroyed, 0);
  }
  EXPECT_EQ(Counted::s_iDestroyed, 65) << "every block built, in use or not";
}

TEST(FastMemPool, The129thChunkWarnsThenIsAllocated) {
  MemoryLogCapture log;
  CFastMemPool<Block16> pool;
  pool.Init(64);
  const uint32_t fill = 64 + 127 * 32;  // exactly 128 chunks
  for (uint32_t i = 0; i < fill; ++i) ASSERT_NE(pool.FetchObj(), nullptr);
  ASSERT_EQ(pool.GetChunkCount(), 128u);
  ASSERT_EQ(log.Lines().size(), 128u);

  const int32_t total = PoolTotal();
  EXPECT_NE(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.GetChunkCount(), 129u);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 130u);
  EXPECT_EQ(lines[128], PoolLine("CFastMemPool Alloc Over Count", fill, 16, total));
  EXPECT_EQ(lines[129], PoolLine("CFastMemPool", 32 * 16 + 15, 16, total));
}

TEST(FastMemPool, WithoutAChunkFetchReturnsNull) {
  MemoryLogCapture log;
  CFastMemPool<Block512> never;
  EXPECT_EQ(never.FetchObj(), nullptr);

  // Neither the first chunk nor a growth chunk fits in 32 bits of bytes.
  CFastMemPool<Block512> huge;
  huge.Init(0xFFFFFFFFu);
  EXPECT_EQ(huge.FetchObj(), nullptr);
  EXPECT_EQ(huge.GetTotalCount(), 0u);
  EXPECT_EQ(huge.GetUsedCount(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
