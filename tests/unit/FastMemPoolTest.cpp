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

// The same with 512-byte blocks, several to a page.
struct CountedPage : Counted {
  char more[512 - sizeof(Counted)];
};

int32_t PoolTotal() { return port::AtomicLoad(&g_lPoolAllSize); }

TEST(FastMemPool, InitSizesChunksOnceAndLogsEachChunk) {
  MemoryLogCapture log;
  CFastMemPool<Block512> pool;
  const int32_t before = PoolTotal();
  pool.Init(10);
  pool.Init(1000);  // changes nothing
  // A request for 10 blocks is raised to 64, and growth chunks hold half of that.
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

  // Each chunk has 15 spare bytes, enough to move its first block up to a multiple of 16: 32783
  // bytes for the first chunk, 16399 for the second. A log line shows the total from before its
  // chunk was added.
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
  // Bookkeeping written over either end of a released block could change these bytes.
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
    // The pool has a scope of its own so that its destructor has run before the last count is
    // checked.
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
    // One of the first 64 blocks is already out, so 63 fetches use up that chunk and the 64th
    // opens the second. That makes 65 blocks built; the other 31 of the second chunk are never
    // constructed and so must not be destroyed.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pool.FetchObj()->value, 7);
    EXPECT_EQ(pool.GetTotalCount(), 96u) << "a second chunk";
    EXPECT_EQ(Counted::s_iBuilt, 65);
    EXPECT_EQ(Counted::s_iDestroyed, 0);
  }
  EXPECT_EQ(Counted::s_iDestroyed, 65) << "every block built, in use or not";
}

// A burst carves blocks over several chunks and gives them back: Trim
// un-carves the free blocks above the highest one in use, and carving goes
// on there with blocks built anew, without a new chunk or a memory-log line.
TEST(FastMemPool, TrimUncarvesTheFreeTailAndCarvesItAgain) {
  Counted::s_iBuilt = Counted::s_iDestroyed = 0;
  {
    MemoryLogCapture log;
    CFastMemPool<CountedPage> pool;
    pool.Init(64);
    std::vector<CountedPage*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(pool.FetchObj());
    ASSERT_EQ(pool.GetChunkCount(), 6u);  // 64 + 5 x 32
    const size_t lines = log.Lines().size();
    const int32_t total = PoolTotal();
    for (int i = 3; i < 200; ++i) pool.ReleaseObj(blocks[i]);

    EXPECT_EQ(pool.Trim(), 197u);
    EXPECT_EQ(pool.GetCarvedCount(), 3u);
    EXPECT_EQ(pool.GetUsedCount(), 3u);
    EXPECT_EQ(Counted::s_iDestroyed, 197);
#ifndef _WIN32
    // A page wholly inside the trimmed blocks came back from the system: the
    // middle of the second chunk (blocks 64 to 95, 16 KiB) is such a page.
    const char* mid = reinterpret_cast<const char*>(blocks[80]);
    EXPECT_EQ(mid[4], 0) << "the page reads zero-filled";
#endif
    EXPECT_EQ(pool.Trim(), 0u) << "nothing free is left";

    // Carving goes on at the 4th block, built again.
    EXPECT_EQ(pool.FetchObj(), blocks[3]);
    EXPECT_EQ(Counted::s_iBuilt, 201);
    EXPECT_EQ(blocks[3]->value, 7);
    for (int i = 4; i < 200; ++i) ASSERT_EQ(pool.FetchObj(), blocks[i]) << "the same order over the kept chunks";
    EXPECT_EQ(pool.GetChunkCount(), 6u);
    EXPECT_EQ(log.Lines().size(), lines) << "no chunk allocated";
    EXPECT_EQ(PoolTotal(), total) << "the byte total keeps every chunk";
    for (int i = 200; i < 224; ++i) ASSERT_NE(pool.FetchObj(), nullptr);  // 64 + 5 x 32 in all
    EXPECT_EQ(pool.GetChunkCount(), 6u);
    EXPECT_NE(pool.FetchObj(), nullptr);
    EXPECT_EQ(pool.GetChunkCount(), 7u) << "a new chunk once every kept block is carved";
  }
  EXPECT_EQ(Counted::s_iDestroyed, Counted::s_iBuilt) << "every block built is destroyed once";
}

// Blocks in use pin what lies below them; after a trim the free stack hands
// out the lowest block first, so that use gathers at the bottom.
TEST(FastMemPool, TrimKeepsBlocksInUseAndHandsOutTheLowestFirst) {
  CFastMemPool<Block512> pool;
  pool.Init(128);
  std::vector<Block512*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(pool.FetchObj());
  for (int i = 10; i < 100; ++i)
    if (i != 50) pool.ReleaseObj(blocks[i]);
  EXPECT_EQ(pool.Trim(), 49u) << "51 to 99";
  EXPECT_EQ(pool.GetCarvedCount(), 51u);
  EXPECT_EQ(pool.GetUsedCount(), 11u);
  for (int i = 10; i < 50; ++i) ASSERT_EQ(pool.FetchObj(), blocks[i]);
  EXPECT_EQ(pool.FetchObj(), blocks[51]) << "then carving, past the block in use";
}

// Fewer free bytes than two pages are kept; a Trim that gives nothing back
// waits 1, 2, 4, ... calls before it looks again.
TEST(FastMemPool, TrimNeedsTwoPagesAndBacksOffWhenFruitless) {
  CFastMemPool<Block512> pool;
  pool.Init(64);
  std::vector<Block512*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(pool.FetchObj());
  EXPECT_EQ(pool.Trim(), 0u) << "carved since the last call, all in use: a burst under way";
  const uint32_t fewer = static_cast<uint32_t>(2 * port::PageSize() / sizeof(Block512)) - 1;
  for (uint32_t i = 0; i < fewer; ++i) pool.ReleaseObj(blocks[63 - i]);
  EXPECT_EQ(pool.Trim(), 0u) << "too few to look at";

  pool.ReleaseObj(blocks[63 - fewer]);
  pool.ReleaseObj(blocks[0]);  // a free block under the highest in use
  pool.ReleaseObj(blocks[1]);
  EXPECT_EQ(pool.Trim(), fewer + 1) << "enough now";
  EXPECT_EQ(pool.GetUsedCount(), 62u - fewer - 1);

  // The rest is pinned by block 62 - fewer: fruitless, then one call waits.
  pool.ReleaseObj(blocks[2]);
  for (int i = 3; i < 40; ++i) pool.ReleaseObj(blocks[i]);
  EXPECT_EQ(pool.Trim(), 0u);
  for (int i = 40; i < 63 - static_cast<int>(fewer); ++i) pool.ReleaseObj(blocks[i]);
  EXPECT_EQ(pool.Trim(), 0u) << "waits one call";
  EXPECT_EQ(pool.Trim(), 64u - fewer - 1) << "then looks again";
  EXPECT_EQ(pool.GetCarvedCount(), 0u);
}

TEST(FastMemPool, The129thChunkWarnsThenIsAllocated) {
  MemoryLogCapture log;
  CFastMemPool<Block16> pool;
  pool.Init(64);
  // This is 4128 blocks, which use up chunk 128 completely, so the next fetch has to allocate.
  const uint32_t fill = 64 + 127 * 32;  // exactly 128 chunks
  for (uint32_t i = 0; i < fill; ++i) ASSERT_NE(pool.FetchObj(), nullptr);
  ASSERT_EQ(pool.GetChunkCount(), 128u);
  ASSERT_EQ(log.Lines().size(), 128u);

  const int32_t total = PoolTotal();
  EXPECT_NE(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.GetChunkCount(), 129u);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 130u);
  // The warning carries the block count, 4128, where a chunk line has its byte size. It adds
  // nothing to the total, so the line for the 527-byte chunk after it shows the same total.
  EXPECT_EQ(lines[128], PoolLine("CFastMemPool Alloc Over Count", fill, 16, total));
  EXPECT_EQ(lines[129], PoolLine("CFastMemPool", 32 * 16 + 15, 16, total));
}

TEST(FastMemPool, WithoutAChunkFetchReturnsNull) {
  MemoryLogCapture log;
  CFastMemPool<Block512> never;
  EXPECT_EQ(never.FetchObj(), nullptr);

  // Neither the first chunk nor a growth chunk fits in 32 bits of bytes.
  CFastMemPool<Block512> huge;
  // This many blocks of 512 bytes need almost 2^41 bytes, and half as many still need about 2^40.
  // A product cut to 32 bits would look like a usable size but be far too small for the count.
  huge.Init(0xFFFFFFFFu);
  EXPECT_EQ(huge.FetchObj(), nullptr);
  EXPECT_EQ(huge.GetTotalCount(), 0u);
  EXPECT_EQ(huge.GetUsedCount(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
