// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "runtime/IObjectPool.h"
#include "runtime/PoolStats.h"
#include "support/MemoryLogCapture.h"

namespace {

using testutil::MemoryLogCapture;
using testutil::PoolLine;

// A pool object as the module's classes are: virtual functions, its own
// fields, then the two members the pool keeps.
class PoolItem {
 public:
  static int s_iBuilt, s_iDestroyed;
  PoolItem() : m_iValue(5) { ++s_iBuilt; }
  virtual ~PoolItem() { ++s_iDestroyed; }
  virtual int Value() const { return m_iValue; }

  int m_iValue;
  char m_Payload[100];
  PoolNode* m_pPoolNode;
  uint32_t m_uSerial;
};
int PoolItem::s_iBuilt = 0;
int PoolItem::s_iDestroyed = 0;

const long kItemSize = sizeof(PoolItem);

int32_t PoolTotal() { return port::AtomicLoad(&g_lPoolAllSize); }

// Takes one of the items out of the list, chosen by rng.
PoolItem* TakeAtRandom(std::vector<PoolItem*>& items, std::mt19937& rng) {
  const size_t i = rng() % items.size();
  PoolItem* item = items[i];
  items[i] = items.back();
  items.pop_back();
  return item;
}

TEST(IObjectPool, CreateMakesSpareObjectsAndGrowsByHalf) {
  MemoryLogCapture log;
  CIObjectPool<PoolItem> pool;
  const int32_t before = PoolTotal();
  ASSERT_TRUE(pool.Create(4));
  EXPECT_TRUE(pool.Create(100));  // already created: nothing changes
  EXPECT_EQ(pool.GetObjectCount(), 74u);
  EXPECT_EQ(pool.GetCapacity(), 10u);
  EXPECT_EQ(pool.GetGrowCount(), 5u);

  std::vector<PoolItem*> items;
  for (int i = 0; i < 10; ++i) items.push_back(pool.FetchObj());
  EXPECT_EQ(pool.GetChunkCount(), 1u);
  items.push_back(pool.FetchObj());  // 10 in use: the next fetch extends
  ASSERT_NE(items.back(), nullptr);
  EXPECT_EQ(pool.GetChunkCount(), 2u);
  EXPECT_EQ(pool.GetObjectCount(), 79u);
  EXPECT_EQ(pool.GetCapacity(), 15u);
  EXPECT_EQ(pool.GetUsedCount(), 11u);

  const long first = 74 * kItemSize + 15, second = 5 * kItemSize + 15;
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             PoolLine("CIObjectPool", first, kItemSize, before),
                             PoolLine("CIObjectPool", second, kItemSize, before + first)}));
}

// Objects are built at their first hand-out (pages of objects never needed
// stay untouched), numbered in that order, and never built again.
TEST(IObjectPool, ObjectsAreBuiltAtTheirFirstHandOutAndNumberedAcrossChunks) {
  PoolItem::s_iBuilt = PoolItem::s_iDestroyed = 0;
  {
    CIObjectPool<PoolItem> pool;
    pool.Create(10);
    EXPECT_EQ(PoolItem::s_iBuilt, 0);
    std::vector<PoolItem*> items;
    for (uint32_t i = 0; i < 200; ++i) {
      PoolItem* item = pool.FetchObj();
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(item->m_uSerial, i) << "construction order runs across chunks";
      ASSERT_EQ(pool.IsPoolObj(item), 1u);
      ASSERT_EQ(item->m_pPoolNode->pObject, item);
      ASSERT_EQ(item->Value(), 5);
      items.push_back(item);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(items[0]) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(items[74]) % 16, 0u) << "second chunk";
    EXPECT_EQ(PoolItem::s_iBuilt, 200) << "each fetched object once";
    EXPECT_EQ(pool.GetObjectCount(), 74u + 38 * 5) << "in 39 chunks";

    // A returned object keeps its fields and goes behind every free one.
    items[3]->m_iValue = 42;
    ASSERT_TRUE(pool.ReleaseObj(items[3]));
    EXPECT_EQ(pool.FetchObj()->m_uSerial, 200u);
    EXPECT_EQ(items[3]->m_iValue, 42);
    EXPECT_EQ(PoolItem::s_iBuilt, 201);
    EXPECT_EQ(PoolItem::s_iDestroyed, 0);
  }
  EXPECT_EQ(PoolItem::s_iDestroyed, PoolItem::s_iBuilt) << "in use or not, every built one destroyed once";
}

TEST(IObjectPool, ReleaseRefusesWhatThePoolDidNotHandOut) {
  CIObjectPool<PoolItem> pool;
  pool.Create(10);
  PoolItem* item = pool.FetchObj();
  PoolItem* held = pool.FetchObj();
  PoolItem* neverFetched = held + 1;
  PoolItem foreign;
  PoolItem* misaligned =
      reinterpret_cast<PoolItem*>(reinterpret_cast<char*>(item) + sizeof(PoolItem) / 2);
  ASSERT_TRUE(pool.ReleaseObj(item));

  struct Case {
    const char* name;
    PoolItem* obj;
  } cases[] = {{"already returned", item},
               {"free, never handed out", neverFetched},
               {"outside every chunk", &foreign},
               {"not on an object boundary", misaligned},
               {"null", nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(pool.IsPoolObj(c.obj), 0u) << c.name;
    EXPECT_FALSE(pool.ReleaseObj(c.obj)) << c.name;
    EXPECT_EQ(pool.GetUsedCount(), 1u) << c.name;
  }
  // The list is intact: every remaining object can still be fetched.
  for (int i = 0; i < 9; ++i) ASSERT_NE(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.GetCapacity(), 10u);
  EXPECT_TRUE(pool.ReleaseObj(held));
}

TEST(IObjectPool, StopsAt128ChunksUntilAnObjectIsReleased) {
  MemoryLogCapture log;
  CIObjectPool<PoolItem> pool;
  pool.Create(10);
  const uint32_t limit = 10 + 127 * 5;
  std::vector<PoolItem*> items;
  for (uint32_t i = 0; i < limit; ++i) {
    items.push_back(pool.FetchObj());
    ASSERT_NE(items.back(), nullptr) << i;
  }
  EXPECT_EQ(pool.GetChunkCount(), 128u);

  const int32_t total = PoolTotal();
  EXPECT_EQ(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.FetchObj(), nullptr);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 130u);
  const std::string over = PoolLine("CIObjectPool Alloc Over Count", limit, kItemSize, total);
  EXPECT_EQ(lines[128], over);
  EXPECT_EQ(lines[129], over);
  EXPECT_EQ(PoolTotal(), total);

  ASSERT_TRUE(pool.ReleaseObj(items[100]));
  EXPECT_NE(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.GetChunkCount(), 128u);
}

// A pool whose Create failed hands nothing out and may be created later.
TEST(IObjectPool, FailedCreateLeavesAnEmptyPool) {
  MemoryLogCapture log;
  CIObjectPool<PoolItem> pool;
  EXPECT_EQ(pool.FetchObj(), nullptr) << "before Create";
  EXPECT_FALSE(pool.Create(0x7FFFFFFFu));  // more bytes than a chunk may hold
  EXPECT_EQ(pool.FetchObj(), nullptr);
  EXPECT_EQ(pool.GetChunkCount(), 0u);
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_TRUE(pool.Create(4));
  PoolItem* item = pool.FetchObj();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->m_uSerial, 0u);
}

// The creation hook sees each object, when it is built, with its serial
// before the object has it.
TEST(IObjectPool, OnCreateObjSeesEveryObjectInOrder) {
  struct HookPool : CIObjectPool<PoolItem> {
    std::vector<uint32_t> serials;
    void OnCreateObj(PoolItem* obj, uint32_t serial) override {
      EXPECT_EQ(obj->m_iValue, 5) << "called on a built object";
      serials.push_back(serial);
    }
  } pool;
  pool.Create(10);
  EXPECT_TRUE(pool.serials.empty());
  for (uint32_t i = 0; i < 74; ++i) ASSERT_NE(pool.FetchObj(), nullptr);
  ASSERT_EQ(pool.serials.size(), 74u);
  for (uint32_t i = 0; i < 74; ++i) EXPECT_EQ(pool.serials[i], i);
}

// Nodes are set up as the cursor reaches them. Random fetches and releases
// across many chunks against a model of the list: what is handed out is
// never in use already, returned objects come back in the order they were
// returned once the never-used ones before them are gone, new objects are
// numbered in order, and the pool's own view agrees throughout.
TEST(IObjectPool, LazilyLinkedNodesKeepTheListWhole) {
  CIObjectPool<PoolItem> pool;
  ASSERT_TRUE(pool.Create(100));  // chunks of 50 after the first
  std::mt19937 rng(7);
  std::vector<PoolItem*> inUse;
  std::deque<PoolItem*> returned;  // in the order they went back
  std::set<PoolItem*> everBuilt;
  uint32_t nextSerial = 0;
  for (int step = 0; step < 20000; ++step) {
    if (inUse.empty() || rng() % 100 < 55) {
      PoolItem* item = pool.FetchObj();
      ASSERT_NE(item, nullptr) << step;
      ASSERT_EQ(pool.IsPoolObj(item), 1u);
      if (everBuilt.insert(item).second) {
        ASSERT_EQ(item->m_uSerial, nextSerial++) << "a new object, numbered next";
      } else {
        // A returned one: the oldest returned that is not back in use.
        ASSERT_FALSE(returned.empty());
        ASSERT_EQ(item, returned.front()) << step;
        returned.pop_front();
      }
      inUse.push_back(item);
    } else {
      PoolItem* item = TakeAtRandom(inUse, rng);
      ASSERT_TRUE(pool.ReleaseObj(item));
      ASSERT_EQ(pool.IsPoolObj(item), 0u);
      ASSERT_FALSE(pool.ReleaseObj(item));
      returned.push_back(item);
    }
    ASSERT_EQ(pool.GetUsedCount(), inUse.size());
  }
  EXPECT_GT(pool.GetChunkCount(), 20u);
  for (PoolItem* item : inUse) ASSERT_TRUE(pool.ReleaseObj(item));
  EXPECT_EQ(pool.GetUsedCount(), 0u);
}

// FetchObjAt against a model of the free list: entry k of the list after
// the cursor is what it hands out, returned objects go to the tail, a new
// chunk follows the tail when the capacity is reached, and a new object's
// serial is its place in address order, whatever order it was built in.
TEST(IObjectPool, FetchObjAtTakesTheObjectThatManyPlacesBehindTheCursor) {
  CIObjectPool<PoolItem> pool;
  ASSERT_TRUE(pool.Create(100));  // 164 objects, then chunks of 50
  struct Entry {
    PoolItem* pReturned;  // null: a never-used object
    uint32_t uSerial;     // its serial then
  };
  std::deque<Entry> model;
  uint32_t objects = 164, capacity = 100;
  for (uint32_t i = 0; i < objects; ++i) model.push_back({nullptr, i});
  std::mt19937 rng(11);
  std::vector<PoolItem*> inUse;
  std::set<PoolItem*> everBuilt;
  std::set<uint32_t> serialsSeen;
  for (int step = 0; step < 20000; ++step) {
    if (inUse.empty() || rng() % 100 < 55) {
      if (inUse.size() >= capacity) {
        for (uint32_t i = 0; i < 50; ++i) model.push_back({nullptr, objects + i});
        objects += 50;
        capacity += 50;
      }
      const uint32_t skip = rng();
      const Entry expect = model[skip % 64];
      model.erase(model.begin() + skip % 64);
      PoolItem* item = pool.FetchObjAt(skip);
      ASSERT_NE(item, nullptr) << step;
      ASSERT_EQ(pool.IsPoolObj(item), 1u);
      if (expect.pReturned != nullptr) {
        ASSERT_EQ(item, expect.pReturned) << step;
      } else {
        ASSERT_TRUE(everBuilt.insert(item).second) << "a new object " << step;
        ASSERT_EQ(item->m_uSerial, expect.uSerial) << step;
        ASSERT_TRUE(serialsSeen.insert(item->m_uSerial).second);
      }
      inUse.push_back(item);
    } else {
      PoolItem* item = TakeAtRandom(inUse, rng);
      ASSERT_TRUE(pool.ReleaseObj(item));
      model.push_back({item, item->m_uSerial});
    }
    ASSERT_EQ(pool.GetUsedCount(), inUse.size());
    ASSERT_EQ(pool.GetCapacity(), capacity);
  }
  EXPECT_GT(pool.GetChunkCount(), 20u);
  EXPECT_EQ(pool.GetObjectCount(), objects);
  // Plain fetches go on in list order after it.
  for (int i = 0; i < 10; ++i) {
    PoolItem* item = pool.FetchObj();
    if (model.front().pReturned != nullptr) {
      EXPECT_EQ(item, model.front().pReturned);
    } else {
      EXPECT_EQ(item->m_uSerial, model.front().uSerial);
    }
    model.pop_front();
    inUse.push_back(item);
  }
  for (PoolItem* item : inUse) ASSERT_TRUE(pool.ReleaseObj(item));
  EXPECT_EQ(pool.GetUsedCount(), 0u);
}

}  // namespace
