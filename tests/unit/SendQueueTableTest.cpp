// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/QueueRequest.h"
#include "send/SendQueueTable.h"

namespace {

// Queues of sessions 3, 3 + 7, 3 + 14, ... share a bucket of a 7-bucket
// table; taking them out in any order leaves the others findable.
TEST(SendQueueTable, QueuesInOneBucketAreFoundAndRemovedInAnyOrder) {
  CSendQueueTable table;
  EXPECT_EQ(table.Find(3), nullptr) << "nothing before Init";
  EXPECT_EQ(table.Remove(3), nullptr);
  ASSERT_TRUE(table.Init(7));
  std::vector<CUDPSendQueue> queues(5);
  for (uint32_t i = 0; i < queues.size(); ++i) {
    QueueRequestCreate rec = {};
    rec.head.uSessionID = 3 + 7 * i;
    queues[i].Setup(nullptr, rec);
    ASSERT_TRUE(table.Add(&queues[i]));
  }
  CUDPSendQueue other;
  QueueRequestCreate rec = {};
  rec.head.uSessionID = 4;
  other.Setup(nullptr, rec);
  ASSERT_TRUE(table.Add(&other));
  EXPECT_EQ(table.GetCount(), 6u);
  EXPECT_EQ(table.Find(4), &other);
  EXPECT_EQ(table.Find(3 + 7 * 5), nullptr) << "same bucket, no such session";

  for (uint32_t id : {17u, 3u, 31u}) EXPECT_EQ(table.Remove(id), &queues[(id - 3) / 7]) << id;  // middle, tail, head
  EXPECT_EQ(table.Remove(17), nullptr) << "already taken out";
  EXPECT_EQ(table.Find(10), &queues[1]);
  EXPECT_EQ(table.Find(24), &queues[3]);
  EXPECT_EQ(table.Find(3), nullptr);
  EXPECT_EQ(table.GetCount(), 3u);
}

}  // namespace
