// SPDX-License-Identifier: MIT
// The send thread: packet building on host threads (AllocPacketBuffer and
// the cutting of streams), the batches, the slow-record line and the
// per-record failure guard. The worker thread is not started here: the
// tests pop the request queue themselves (threaded tests are in
// UDPSendQueueThreadConcurrencyTest.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/IMHead.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "support/NothrowHeapFailure.h"
#include "support/NullNetSocket.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::GeneralLogCapture;

namespace {

// Each test, or each case of a table, builds its own harness, so the queue starts empty and the
// buffer counts start at zero. The exact counts checked below depend on that.
typedef sendtest::SendHarness ThreadHarness;

// The chain of the one CMD_SEND_STREAM record in the queue (not handled).
SendPacketBuffer* PoppedChain(ThreadHarness& h) {
  // Takes the record off the queue without handling it, so nothing is sent and the caller owns the
  // chain and has to give it back with FreePacketChain.
  std::vector<std::vector<char>> recs = h.PopAll();
  EXPECT_EQ(recs.size(), 1u);
  // The EXPECT above does not leave the function, so this return keeps recs[0] from being read
  // when there is none. The null chain then fails the caller's packet count as well.
  if (recs.size() != 1) return nullptr;
  QueueRequestPacket rec;
  EXPECT_EQ(recs[0].size(), sizeof rec);
  // The record comes back as plain bytes, so it is copied into a typed object instead of being
  // read through a cast pointer.
  std::memcpy(&rec, recs[0].data(), sizeof rec);
  EXPECT_EQ(rec.head.usCmd, CMD_SEND_STREAM);
  EXPECT_EQ(rec.head.uSessionID, 77u);
  return rec.pPacket;
}

// Bytes that show misplaced data: the pattern repeats after 2048 bytes, not after one packet. Two
// packets' payloads 448 bytes apart differ by 168 in every position (448 * 131 mod 2048 = 1344,
// and 1344 / 8 = 168), so a swapped or repeated packet cannot compare equal.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return bytes;
}

// Checks a chain against the cutting rule, independently of the cutter: for
// packet i of n, the last is a key packet counting its segment's data
// packets, every 33rd closes a full segment, the others are data packets
// numbered by slot. Returns the payload bytes in order.
std::vector<uint8_t> CheckChain(SendPacketBuffer* first, size_t n, bool bLast, uint32_t uStreamID) {
  std::vector<uint8_t> payload;
  size_t i = 0;
  for (SendPacketBuffer* p = first; p != nullptr; p = p->pNext, ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const IMHead h = LoadHead(p->data);
    EXPECT_EQ(h.uSessionID, 77u);
    EXPECT_EQ(h.usCmd, 0x1234);
    EXPECT_EQ(h.cCmdType, 's');
    EXPECT_EQ(h.uStreamID, uStreamID);
    // A full segment has 33 slots: 0 to 31 hold data and 32 holds the key packet. Packet 34 of a
    // push therefore starts again at slot 0.
    const size_t inSegment = i % 33;
    // The end of the chain is tested first because the last packet is a key packet whatever its
    // slot. With n = 34 it sits in slot 0 and is a key packet counting no data packets, although
    // it carries payload itself.
    if (i + 1 == n) {
      // Key packets carry 0x03. The extra 0x04 appears when the push was marked last, so an open
      // push still ends in a key packet, just without that bit.
      EXPECT_EQ(h.ucFlags, bLast ? 0x07 : 0x03);
      EXPECT_EQ(h.uSeq, inSegment);
      EXPECT_EQ(p->pNext, nullptr);
    } else {
      EXPECT_EQ(h.ucFlags, inSegment == 32 ? 0x03 : 0x00);
      // One formula serves both kinds: a data packet's number is its slot, and a key packet in
      // slot 32 has 32 data packets before it, so its count equals its slot too.
      EXPECT_EQ(h.uSeq, inSegment);
      // Packets before the end are full: 16 header bytes and 448 of payload. Only the last one may
      // be shorter.
      EXPECT_EQ(p->uLen, 464u);
    }
    // The last packet must carry at least one byte; an exact multiple of 448 must not produce an
    // empty packet at the end.
    EXPECT_GT(p->uLen, 16u);
    payload.insert(payload.end(), p->data + 16, p->data + p->uLen);
  }
  EXPECT_EQ(i, n);
  return payload;
}

}  // namespace

TEST(UDPSendQueueThread, AllocPacketBufferChecksTheLengthAndFillsTheHeader) {
  ThreadHarness h;
  FakeUDPSession s(77);
  // The length includes the 16-byte header, so 16 to 464 is accepted. 465 is one too long, while
  // 15 and 0 could not hold the header. A refusal must not take a buffer from the pool, which the
  // count below checks.
  EXPECT_EQ(h.thread.AllocPacketBuffer(&s, 9, 465, 0), nullptr);
  EXPECT_EQ(h.thread.AllocPacketBuffer(&s, 9, 15, 0), nullptr);
  EXPECT_EQ(h.thread.AllocPacketBuffer(&s, 9, 0, 1), nullptr);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);

  struct Case {
    uint32_t uTotal;
    int32_t bAck;
  } cases[] = {{464, 1}, {464, 0}, {16, 0}, {100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uTotal);
    SendPacketBuffer* p = h.thread.AllocPacketBuffer(&s, 0xFFFF, c.uTotal, c.bAck);
    ASSERT_NE(p, nullptr);
    const IMHead head = LoadHead(p->data);
    EXPECT_EQ(p->uLen, c.uTotal);
    EXPECT_EQ(head.uSessionID, 77u);
    EXPECT_EQ(head.usCmd, 0xFFFF) << "the host's type goes out unchanged";
    EXPECT_EQ(head.cCmdType, 'S');
    EXPECT_EQ(head.ucFlags, c.bAck ? 0x01 : 0x00);
    // A freshly built packet has no sequence number or stream id yet; both fields must be zero,
    // not left over from the buffer's earlier use.
    EXPECT_EQ(head.uSeq, 0u);
    EXPECT_EQ(head.uStreamID, 0u);
    EXPECT_EQ(p->pNext, nullptr);
    EXPECT_EQ(p->pEvent, nullptr);
    h.handler().FreeUDPPacket(p);
  }
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
}

TEST(UDPSendQueueThread, PushMultipleBufferCutsSegmentsOf32DataPacketsAndAKeyPacket) {
  struct Case {
    uint32_t uLength;
    size_t packets;  // 0: refused
    uint32_t lastLen;
  } cases[] = {
      {448, 0, 0},       {449, 2, 17},        {896, 2, 464},       {14784, 33, 464},
      {14785, 34, 17},   {15232, 34, 464},    {65536, 147, 144},   {65537, 0, 0},
  };
  for (int bLast = 0; bLast <= 1; ++bLast)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.uLength) + (bLast ? " last" : " open"));
      ThreadHarness h;
      FakeUDPSession s(77);
      const std::vector<uint8_t> data = Pattern(c.uLength, c.uLength);
      const int32_t posted = h.thread.PushMultipleBuffer(&s, 0, 5, 0x1234, data.data(), c.uLength, bLast);
      if (c.packets == 0) {
        EXPECT_EQ(posted, 0);
        EXPECT_EQ(h.thread.GetRequestQueue()->GetCount(), 0u);
        EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
        continue;
      }
      ASSERT_EQ(posted, 1);
      EXPECT_EQ(h.handler().GetPacketBufferCount(), c.packets);
      SendPacketBuffer* chain = PoppedChain(h);
      EXPECT_EQ(CheckChain(chain, c.packets, bLast != 0, 5), data);
      SendPacketBuffer* last = chain;
      while (last != nullptr && last->pNext != nullptr) last = last->pNext;
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->uLen, c.lastLen);
      h.handler().FreePacketChain(chain);
      EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
    }
}

TEST(UDPSendQueueThread, SixtyFourKiBMakeFiveSegmentsTheLastOf14DataPackets) {
  ThreadHarness h;
  FakeUDPSession s(77);
  const std::vector<uint8_t> data = Pattern(65536, 3);
  ASSERT_EQ(h.thread.PushMultipleBuffer(&s, 0, 5, 0x1234, data.data(), 65536, 1), 1);
  SendPacketBuffer* chain = PoppedChain(h);
  std::vector<uint32_t> keyCounts;
  uint32_t lastPayload = 0;
  for (SendPacketBuffer* p = chain; p != nullptr; p = p->pNext) {
    const IMHead head = LoadHead(p->data);
    if (head.ucFlags & 0x02) keyCounts.push_back(head.uSeq);
    lastPayload = p->uLen - 16;
  }
  EXPECT_EQ(keyCounts, (std::vector<uint32_t>{32, 32, 32, 32, 14}));
  EXPECT_EQ(lastPayload, 128u);
  h.handler().FreePacketChain(chain);
}

TEST(UDPSendQueueThread, HeadAndBodyAreSentAsIfConcatenated) {
  const std::vector<uint8_t> head = Pattern(448, 1);
  const std::vector<uint8_t> body = Pattern(20000, 2);
  struct Case {
    uint32_t uHead, uBody;
    size_t packets;  // 0: refused
  } cases[] = {
      {448, 1, 2}, {100, 1000, 3}, {0, 449, 2}, {1, 448, 2}, {448, 0, 0}, {200, 248, 0}, {300, 15000, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uHead) + "+" + std::to_string(c.uBody));
    ThreadHarness h;
    FakeUDPSession s(77);
    const int32_t posted =
        h.thread.PushMultipleBuffer(&s, 0, 9, 0x1234, head.data(), c.uHead, body.data(), c.uBody, 1);
    if (c.packets == 0) {
      EXPECT_EQ(posted, 0);
      continue;
    }
    ASSERT_EQ(posted, 1);
    std::vector<uint8_t> expected(head.begin(), head.begin() + c.uHead);
    expected.insert(expected.end(), body.begin(), body.begin() + c.uBody);
    SendPacketBuffer* chain = PoppedChain(h);
    EXPECT_EQ(CheckChain(chain, c.packets, true, 9), expected);
    if (c.uHead == 448) {
      EXPECT_EQ(std::memcmp(chain->data + 16, head.data(), 448), 0) << "first packet: the head";
    }
    h.handler().FreePacketChain(chain);
  }
}

TEST(UDPSendQueueThread, HeadAndBodyLengthsOutOfRangeAreRefused) {
  ThreadHarness h;
  FakeUDPSession s(77);
  const std::vector<uint8_t> bytes = Pattern(2000, 4);
  // A head of 449 bytes is refused even though the total is in range.
  EXPECT_EQ(h.thread.PushMultipleBuffer(&s, 0, 1, 1, bytes.data(), 449, bytes.data(), 1000, 1), 0);
  EXPECT_EQ(h.thread.PushMultipleBuffer(&s, 0, 1, 1, bytes.data(), 448, bytes.data(), 65089, 1), 0);
  EXPECT_EQ(h.thread.PushMultipleBuffer(&s, 0, 1, 1, bytes.data(), 448, bytes.data(), 0xFFFFFFFFu, 1), 0);
  EXPECT_EQ(h.thread.GetRequestQueue()->GetCount(), 0u);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
}

TEST(UDPSendQueueThread, APoolRunningDryReturnsEveryPacketTaken) {
  GeneralLogCapture log;
  ThreadHarness h;  // 64 buffers, growing by 32
  FakeUDPSession s(77);
  std::vector<SendPacketBuffer*> held;
  for (int i = 0; i < 60; ++i) held.push_back(h.thread.AllocPacketBuffer(&s, 1, 20, 0));
  const std::vector<uint8_t> data = Pattern(3000, 5);  // 7 packets
  {
    testutil::NothrowHeapFailure noHeap;
    EXPECT_EQ(h.thread.PushMultipleBuffer(&s, 0, 3, 1, data.data(), 3000, 1), 0);
    EXPECT_EQ(h.handler().GetPacketBufferCount(), 60u);
    for (int i = 0; i < 4; ++i) held.push_back(h.thread.AllocPacketBuffer(&s, 1, 20, 0));
    EXPECT_EQ(h.thread.AllocPacketBuffer(&s, 1, 20, 0), nullptr);
    EXPECT_EQ(h.thread.PushMultipleBuffer(&s, 0, 3, 1, data.data(), 3000, 1), 0);
  }
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 64u);
  EXPECT_EQ(h.thread.GetRequestQueue()->GetCount(), 0u);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "CUDPSendQueueThread::PushMultipleBuffer m_pQueueHandler->AllocUDPPacket Fail Memory Count:64",
                "CUDPSendQueueThread::PushMultipleBuffer AllocPacketBuffer Fail Memory Count:64",
                "CUDPSendQueueThread::PushMultipleBuffer AllocPacketBuffer Fail Memory Count:64"}));
  // With the heap back the pool grows again.
  SendPacketBuffer* p = h.thread.AllocPacketBuffer(&s, 1, 20, 0);
  EXPECT_NE(p, nullptr);
  h.handler().FreeUDPPacket(p);
  for (SendPacketBuffer* q : held) h.handler().FreeUDPPacket(q);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
}

TEST(UDPSendQueueThread, APushIntoAClosedQueueIsRefusedAndItsPacketsGoBack) {
  ThreadHarness h;
  FakeUDPSession s(77);
  // Fill the ring so that the push cannot go in, then close it.
  const QueueRequest tick = sendtest::HeadRecord(0, CMD_TICK);
  while (h.thread.GetRequestQueue()->Push(RequestBuf{sizeof tick, const_cast<QueueRequest*>(&tick)})) {
  }
  h.thread.GetRequestQueue()->Close();
  const std::vector<uint8_t> data = Pattern(1000, 6);
  EXPECT_EQ(h.thread.PushMultipleBuffer(&s, 0, 3, 1, data.data(), 1000, 1), 0);
  EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
  EXPECT_FALSE(h.thread.PostRequest(&tick, sizeof tick));
}

TEST(UDPSendQueueThread, ABatchIsAtMostEightRecords) {
  ThreadHarness h;
  const QueueRequest tick = sendtest::HeadRecord(0, CMD_TICK);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.thread.PostRequest(&tick, sizeof tick));
  EXPECT_EQ(h.thread.ProcessBatch(), 8u);
  EXPECT_EQ(h.handler().GetTickCount(), 8u);
  EXPECT_EQ(h.thread.ProcessBatch(), 2u);
  // An empty queue gives 0 at once; ProcessBatch does not wait for a record.
  EXPECT_EQ(h.thread.ProcessBatch(), 0u);
  EXPECT_EQ(h.handler().GetTickCount(), 10u);
}

// The handling time is taken from the tick counter; the host's callback
// moves the manual clock while a record is handled.
TEST(UDPSendQueueThread, ARecordTakingMoreThan500msIsLogged) {
  for (uint32_t used : {500u, 501u}) {
    SCOPED_TRACE(used);
    GeneralLogCapture log;
    ThreadHarness h;
    FakeUDPSession s(77);
    h.sink.onCall = [used](const sendtest::HostCall&) { port::AdvanceClock(used); };
    const QueueRequestCreate create = sendtest::CreateRecord(&s, h.socket, 1, 2, 0);
    ASSERT_TRUE(h.thread.PostRequest(&create, sizeof create));
    const std::vector<uint8_t> data = Pattern(1000, 7);
    ASSERT_EQ(h.thread.PushMultipleBuffer(&s, 0, 3, 1, data.data(), 1000, 1), 1);
    ASSERT_EQ(h.thread.PushMultipleBuffer(&s, 0, 3, 1, data.data(), 1000, 1), 1);  // busy: -1
    port::SetManualClock(0xFFFFFF00u);  // across the wrap
    EXPECT_EQ(h.thread.ProcessBatch(), 3u);
    port::SetRealClock();
    ASSERT_EQ(h.sink.Count(), 1u);
    std::vector<std::string> expected = {"CUDPSendQueue::SendStream pDgramFlow->GetSegmentEnd Is Not End"};
    if (used > 500) expected.push_back("Error! CUDPSendQueueThread ProcessRequest time out use: 501 cmd:1");
    EXPECT_EQ(log.Lines(), expected);
    const QueueRequest remove = sendtest::HeadRecord(77, CMD_REMOVE_QUEUE);
    h.handler().ReadQueue(&remove, sizeof remove);
    EXPECT_EQ(h.handler().GetPacketBufferCount(), 0u);
  }
}

namespace {
// An endpoint whose SendTo fails with a C++ exception.
class ThrowingSocket : public sendtest::NullNetSocket {
 public:
  int32_t SendTo(const void*, uint32_t, uint32_t, uint32_t) override { throw std::runtime_error("send"); }
};
}  // namespace

TEST(UDPSendQueueThread, AFailureInsideARecordEndsItsBatchAndIsLogged) {
  GeneralLogCapture log;
  ThreadHarness h;
  FakeUDPSession s(77);
  ThrowingSocket bad;
  const QueueRequestCreate create = sendtest::CreateRecord(&s, &bad, 1, 2, 0);
  // The create record is handled directly, so the batch below holds just the failing send and the
  // two ticks.
  h.handler().ReadQueue(&create, sizeof create);
  SendPacketBuffer* p = h.thread.AllocPacketBuffer(&s, 1, 20, 0);
  const QueueRequestPacket send = sendtest::PacketRecord(77, CMD_SEND_PACKET, p);
  const QueueRequest tick = sendtest::HeadRecord(0, CMD_TICK);
  ASSERT_TRUE(h.thread.PostRequest(&send, sizeof send));
  ASSERT_TRUE(h.thread.PostRequest(&tick, sizeof tick));
  ASSERT_TRUE(h.thread.PostRequest(&tick, sizeof tick));
  // All three records were popped before the first one threw, so the return value counts records
  // taken, not records completed.
  EXPECT_EQ(h.thread.ProcessBatch(), 3u);
  EXPECT_EQ(h.handler().GetTickCount(), 0u) << "the rest of the batch is dropped";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Error! CUDPSendQueueThread::Execute Cmd:0 Exception"}));
  // The thread goes on with the next batch.
  ASSERT_TRUE(h.thread.PostRequest(&tick, sizeof tick));
  EXPECT_EQ(h.thread.ProcessBatch(), 1u);
  EXPECT_EQ(h.handler().GetTickCount(), 1u);
  // The exception left the send before its buffer was released, so the test still has to return it
  // to the pool.
  h.handler().FreeUDPPacket(p);  // abandoned by the failed record
}
