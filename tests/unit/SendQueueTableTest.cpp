// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/QueueRequest.h"
#include "send/SendQueueTable.h"

namespace {

void SetUpQueue(CUDPSendQueue& queue, uint32_t uSessionID, uint8_t uPortIndex) {
  QueueRequestCreate rec = {};
  rec.head.uSessionID = uSessionID;
  rec.head.usCmd = RecordCmd(CMD_CREATE_QUEUE, uPortIndex);
  queue.Setup(nullptr, rec);
}

// Queues of sessions 3, 3 + 7, 3 + 14, ... of port 0 share a bucket of a
// 7-bucket table with session 3 of port 16 (the same id); taking them out in
// any order leaves the others findable, and each is found by its id and
// port index together.
TEST(SendQueueTable, QueuesInOneBucketAreFoundAndRemovedInAnyOrder) {
  CSendQueueTable table;
  EXPECT_EQ(table.Find(3, 0), nullptr) << "nothing before Init";
  EXPECT_EQ(table.Remove(3, 0), nullptr);
  ASSERT_TRUE(table.Init(7));
  std::vector<CUDPSendQueue> queues(5);
  for (uint32_t i = 0; i < queues.size(); ++i) {
    SetUpQueue(queues[i], 3 + 7 * i, 0);
    ASSERT_TRUE(table.Add(&queues[i]));
  }
  CUDPSendQueue other, twin;
  SetUpQueue(other, 4, 0);
  SetUpQueue(twin, 3, 16);
  ASSERT_TRUE(table.Add(&other));
  ASSERT_TRUE(table.Add(&twin));
  EXPECT_EQ(table.GetCount(), 7u);
  EXPECT_EQ(table.Find(4, 0), &other);
  EXPECT_EQ(table.Find(4, 16), nullptr) << "the id on another port";
  EXPECT_EQ(table.Find(3 + 7 * 5, 0), nullptr) << "same bucket, no such session";
  EXPECT_EQ(table.Find(3, 0), &queues[0]);
  EXPECT_EQ(table.Find(3, 16), &twin);

  for (uint32_t id : {17u, 3u, 31u}) EXPECT_EQ(table.Remove(id, 0), &queues[(id - 3) / 7]) << id;  // middle, tail, head
  EXPECT_EQ(table.Remove(17, 0), nullptr) << "already taken out";
  EXPECT_EQ(table.Find(10, 0), &queues[1]);
  EXPECT_EQ(table.Find(24, 0), &queues[3]);
  EXPECT_EQ(table.Find(3, 0), nullptr);
  EXPECT_EQ(table.Find(3, 16), &twin) << "removing port 0's session 3 left port 16's";
  EXPECT_EQ(table.Remove(3, 16), &twin);
  EXPECT_EQ(table.GetCount(), 3u);
}

}  // namespace
