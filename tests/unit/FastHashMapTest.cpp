// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/FastHashMap.h"

namespace {

typedef CFastHashMap<uint32_t, uintptr_t> Map32;
typedef CFastHashMap<uint64_t, uintptr_t> Map64;
typedef CFastHashMap<uint32_t, uint32_t, uint32_t> MapPair;

template <class Map>
std::vector<typename Map::Entry const*> WalkEntries(Map& map) {
  std::vector<typename Map::Entry const*> entries;
  // First puts the map's own cursor back to the start, so it must precede Next, and two walks of
  // one map cannot overlap. An empty map yields an empty list.
  map.First();
  while (const typename Map::Entry* e = map.Next()) entries.push_back(e);
  return entries;
}

// Keys in walk order: bucket by bucket, each chain from its head.
template <class Map>
std::vector<uint64_t> WalkKeys(Map& map) {
  // Keys are widened to 64 bits so that maps of both key sizes compare against one list type.
  std::vector<uint64_t> keys;
  for (auto* e : WalkEntries(map)) keys.push_back(e->key);
  return keys;
}

TEST(FastHashMap, KeysOfOneBucketShareItsChain) {
  Map32 map;
  map.Init(6, 5, nullptr);
  ASSERT_TRUE(map.Add(3, 30));
  ASSERT_TRUE(map.Add(8, 80));
  ASSERT_TRUE(map.Add(4, 40));
  ASSERT_TRUE(map.Add(0, 0));
  // With 5 buckets, 3 and 8 share bucket 3 (8 % 5 = 3), and 8 stands first because it was added
  // later.
  EXPECT_EQ(WalkKeys(map), (std::vector<uint64_t>{0, 8, 3, 4}));
  EXPECT_EQ(map.GetCount(), 4u);

  uintptr_t value = 0;
  // 8 is the head of its chain, so 3 stays reachable only if the bucket now points to it.
  EXPECT_TRUE(map.Remove(8));
  EXPECT_TRUE(map.Find(3, value));
  EXPECT_EQ(value, 30u);
  EXPECT_FALSE(map.Find(8, value));
  EXPECT_FALSE(map.Remove(8));
  EXPECT_TRUE(map.Remove(3, value));
  EXPECT_EQ(value, 30u);
  EXPECT_EQ(WalkKeys(map), (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(map.GetCount(), 2u);
}

TEST(FastHashMap, SixtyFourBitKeysHashTheWrappingSumOfTheirHalves) {
  Map64 map;
  map.Init(6, 5, nullptr);
  const uint64_t wrap = (uint64_t{2} << 32) | 0xFFFFFFFFu;  // sum wraps to 1
  const uint64_t sameLow = (uint64_t{3} << 32) | 0xFFFFFFFFu;  // bucket 2
  const uint64_t sameSum = 1;                                 // bucket 1 too
  ASSERT_TRUE(map.Add(0, 100));
  ASSERT_TRUE(map.Add(wrap, 101));
  ASSERT_TRUE(map.Add(sameLow, 102));
  // The sums modulo 2^32 are 0, 1 and 2, hence three buckets. Hashing the low half alone would put
  // all three keys in bucket 0, as 0xFFFFFFFF % 5 = 0, and the walk would give them in reverse.
  EXPECT_EQ(WalkKeys(map), (std::vector<uint64_t>{0, wrap, sameLow}));

  uintptr_t value = 0;
  EXPECT_FALSE(map.Find(sameSum, value)) << "both halves must match";
  ASSERT_TRUE(map.Add(sameSum, 103));
  EXPECT_TRUE(map.Find(wrap, value));
  EXPECT_EQ(value, 101u);
  EXPECT_TRUE(map.Find(sameSum, value));
  EXPECT_EQ(value, 103u);
}

TEST(FastHashMap, DuplicateKeysMeetTheOneAddedLast) {
  Map32 map;
  map.Init(0, 0, nullptr);  // no buckets asked for: one bucket
  EXPECT_EQ(map.GetBucketCount(), 1u);
  ASSERT_TRUE(map.Add(7, 1));
  // Add accepts a key that is already there: the second 7 gets its own entry at the head of the
  // chain and hides the first until it is removed.
  ASSERT_TRUE(map.Add(7, 2));
  EXPECT_EQ(map.GetCount(), 2u);
  uintptr_t value = 0;
  EXPECT_TRUE(map.Find(7, value));
  EXPECT_EQ(value, 2u);
  EXPECT_TRUE(map.Remove(7, value));
  EXPECT_EQ(value, 2u);
  EXPECT_TRUE(map.Find(7, value));
  EXPECT_EQ(value, 1u);
}

TEST(FastHashMap, TwoWordValuesWithASharedPool) {
  MapPair::EntryPool pool;
  pool.Init(64);
  MapPair a, b;
  a.Init(6, 5, &pool);
  b.Init(6, 5, &pool);
  // Both maps hold key 9 in buckets of their own; only the storage of the entries is shared, and
  // the pool's count covers both maps.
  ASSERT_TRUE(a.Add(9, 17, 5000));
  ASSERT_TRUE(b.Add(9, 18, 6000));
  EXPECT_EQ(pool.GetUsedCount(), 2u);
  uint32_t first = 0, second = 0;
  EXPECT_TRUE(a.Find(9, first));  // the first word only
  EXPECT_EQ(first, 17u);
  EXPECT_TRUE(b.Find(9, first, second));
  EXPECT_EQ(first, 18u);
  EXPECT_EQ(second, 6000u);
  EXPECT_TRUE(a.Remove(9));
  EXPECT_FALSE(a.Find(9, first));
  EXPECT_TRUE(b.Find(9, first));
  EXPECT_EQ(pool.GetUsedCount(), 1u);
}

TEST(FastHashMap, ClearReturnsEveryEntryToThePool) {
  Map32::EntryPool pool;
  pool.Init(64);
  Map32 map;
  map.Init(6, 5, &pool);
  map.Clear();  // empty: nothing happens
  EXPECT_EQ(map.GetCount(), 0u);

  for (uint32_t key : {1u, 6u, 2u, 4u, 9u}) ASSERT_TRUE(map.Add(key, key * 10));
  // The walk gives 6, 1, 2, 9, 4: buckets 1, 2 and 4, later keys first. The entry of 4 is
  // therefore the one the next Add receives.
  const auto entries = WalkEntries(map);  // the order Clear returns them in
  map.Clear();
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_EQ(pool.GetUsedCount(), 0u);
  uintptr_t value = 0;
  for (uint32_t key : {1u, 6u, 2u, 4u, 9u}) EXPECT_FALSE(map.Find(key, value)) << key;
  map.First();
  EXPECT_EQ(map.Next(), nullptr);

  ASSERT_TRUE(map.Add(3, 33));
  ASSERT_EQ(WalkEntries(map).size(), 1u);
  EXPECT_EQ(WalkEntries(map)[0], entries.back()) << "the entry returned last comes first";
}

TEST(FastHashMap, WalkSurvivesRemovalOfEachVisitedEntry) {
  Map32 map;
  map.Init(6, 7, nullptr);
  // Fifty keys over 7 buckets make chains of 7 or 8, so the walk crosses both chain links and
  // bucket ends while entries vanish behind it.
  for (uint32_t key = 0; key < 50; ++key) ASSERT_TRUE(map.Add(key * 3, key));
  std::vector<uint32_t> visited;
  map.First();
  while (const Map32::Entry* e = map.Next()) {
    // The key is recorded before Remove gives the entry back to the pool.
    visited.push_back(e->key);
    ASSERT_TRUE(map.Remove(e->key));
  }
  std::sort(visited.begin(), visited.end());
  ASSERT_EQ(visited.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(visited[i], i * 3);
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_EQ(map.GetEntryPool()->GetUsedCount(), 0u);
}

// Removing the entry the cursor rests on (the next one to visit) moves the
// cursor on rather than leaving it on a returned entry.
TEST(FastHashMap, WalkSkipsAnEntryRemovedAheadOfIt) {
  Map32 map;
  map.Init(6, 1, nullptr);
  for (uint32_t key = 1; key <= 4; ++key) ASSERT_TRUE(map.Add(key, key));  // chain 4 3 2 1
  std::vector<uint64_t> visited;
  map.First();
  while (const Map32::Entry* e = map.Next()) {
    visited.push_back(e->key);
    if (e->key == 4) map.Remove(3);
  }
  EXPECT_EQ(visited, (std::vector<uint64_t>{4, 2, 1}));
}

TEST(FastHashMap, InitRunsOnceAndAnOwnPoolHasFixedChunks) {
  Map32::EntryPool shared;
  shared.Init(64);
  Map32 map;
  map.Init(6, 5, &shared);
  // The second call is ignored as a whole: neither its 11 buckets nor an own pool replaces what
  // the first call set.
  map.Init(6, 11, nullptr);
  EXPECT_EQ(map.GetBucketCount(), 5u);
  EXPECT_EQ(map.GetEntryPool(), &shared);

  Map32 own;
  own.Init(10, 3, nullptr);
  ASSERT_NE(own.GetEntryPool(), nullptr);
  // The 10 passed to Init does not size the own pool.
  EXPECT_EQ(own.GetEntryPool()->GetInitCount(), 4000u);
  EXPECT_EQ(own.GetEntryPool()->GetGrowCount(), 2000u);
}

// Without entries to fetch (a map never set up, or a pool with no chunk),
// every operation fails and nothing changes.
TEST(FastHashMap, NoEntryNoChange) {
  Map32 unset;
  uintptr_t value = 0;
  EXPECT_FALSE(unset.Add(1, 1));
  EXPECT_FALSE(unset.Find(1, value));
  EXPECT_FALSE(unset.Remove(1));
  unset.Clear();
  unset.First();
  EXPECT_EQ(unset.Next(), nullptr);

  Map32::EntryPool empty;  // never initialised: FetchObj gives null
  Map32 map;
  map.Init(6, 5, &empty);
  EXPECT_FALSE(map.Add(1, 1));
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_FALSE(map.Find(1, value));
}

}  // namespace
