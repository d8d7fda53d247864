// SPDX-License-Identifier: MIT
// The read stream on its own: segments of at most 8 data packets closed by a
// key packet, chained in slot order, with its counts and its Clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "recv/UDPReadStream.h"
#include "support/HeapFailure.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::GeneralLogCapture;

const uint32_t kStream = 77;

std::vector<uint8_t> Data(uint32_t slot, const std::string& payload = "d") {
  char head[IM_HEAD_SIZE];
  BuildDataPacketHead(head, 1, 9, kStream, slot, false);
  return testutil::Datagram(LoadHead(head), payload + std::to_string(slot));
}
std::vector<uint8_t> Key(uint32_t count, bool last, const std::string& payload = "k") {
  char head[IM_HEAD_SIZE];
  BuildKeyPacketHead(head, 1, 9, kStream, count, last);
  return testutil::Datagram(LoadHead(head), payload + std::to_string(count));
}

// A read stream whose buffers come from a harness's read queue.
class ReadStreamTest : public testing::Test {
 protected:
  ReadStreamTest() { m_Stream.Reset(m_h.m_pQueue, kStream); }
  ~ReadStreamTest() override {
    m_Stream.Clean();
    for (UDPPacketBuffer* p : m_Delivered) m_h.m_pQueue->FreeUDPPacket(p);
  }

  CUDPReadStream::DataResult AddData(const std::vector<uint8_t>& p) {
    return m_Stream.AddUDPPacket(p.data(), static_cast<uint32_t>(p.size()));
  }
  CUDPReadStream::KeyResult AddKey(const std::vector<uint8_t>& p) {
    return m_Stream.AddKeyPacket(p.data(), static_cast<uint32_t>(p.size()));
  }
  // The payloads of the chain, in order; the chain is then handed over as
  // a delivery would (the fixture gives its buffers back).
  std::vector<std::string> TakeChain() {
    std::vector<std::string> out;
    for (UDPPacketBuffer* p = m_Stream.m_pFirstPacket; p != nullptr; p = p->pNext) {
      out.emplace_back(p->data + IM_HEAD_SIZE, p->uLen - IM_HEAD_SIZE);
      m_Delivered.push_back(p);
    }
    m_Stream.m_pFirstPacket = m_Stream.m_pLastPacket = nullptr;
    return out;
  }

  CReceiveHarness m_h;
  CUDPReadStream m_Stream;
  std::vector<UDPPacketBuffer*> m_Delivered;
};

TEST_F(ReadStreamTest, OutOfOrderSegmentCompletesWithItsLastDataPacket) {
  EXPECT_EQ(AddData(Data(2)), CUDPReadStream::DATA_STORED);
  EXPECT_EQ(AddData(Data(0)), CUDPReadStream::DATA_STORED);
  EXPECT_EQ(AddKey(Key(3, true)), CUDPReadStream::KEY_STORED);
  EXPECT_FALSE(m_Stream.IsSegmentComplete());
  EXPECT_EQ(m_Stream.m_uRecvMask, 0x5u);
  EXPECT_EQ(AddData(Data(1)), CUDPReadStream::DATA_STORED);
  ASSERT_TRUE(m_Stream.IsSegmentComplete());
  EXPECT_TRUE(m_Stream.KeyIsLastSegment());
  m_Stream.EndSegment();
  EXPECT_EQ(m_Stream.m_uRecvMask, 0u);
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
  EXPECT_EQ(TakeChain(), (std::vector<std::string>{"d0", "d1", "d2", "k3"}));
}

TEST_F(ReadStreamTest, KeyPacketBeforeItsData) {
  EXPECT_EQ(AddKey(Key(2, false)), CUDPReadStream::KEY_STORED);
  EXPECT_FALSE(m_Stream.IsSegmentComplete());
  AddData(Data(1));
  EXPECT_FALSE(m_Stream.IsSegmentComplete());
  AddData(Data(0));
  EXPECT_TRUE(m_Stream.IsSegmentComplete());
}

TEST_F(ReadStreamTest, TwelveBuffersInSegmentOrderWithTheirCounts) {
  for (uint32_t i = 0; i < 8; ++i) AddData(Data(i));
  AddKey(Key(8, false));
  ASSERT_TRUE(m_Stream.IsSegmentComplete());
  m_Stream.EndSegment();
  AddData(Data(1));
  AddKey(Key(2, true));
  AddData(Data(0));
  ASSERT_TRUE(m_Stream.IsSegmentComplete());
  m_Stream.EndSegment();
  uint32_t bytes = 0;
  for (UDPPacketBuffer* p = m_Stream.m_pFirstPacket; p != nullptr; p = p->pNext) bytes += p->uLen;
  EXPECT_EQ(m_Stream.m_uPacketCount, 12u);
  EXPECT_EQ(m_Stream.m_uByteCount, bytes);
  EXPECT_EQ(TakeChain(), (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "k8", "d0",
                                                   "d1", "k2"}));
}

TEST_F(ReadStreamTest, ZeroCountKeyAfterASegmentIsASegmentOfItsOwn) {
  AddData(Data(0));
  AddKey(Key(1, false));
  ASSERT_TRUE(m_Stream.IsSegmentComplete());
  m_Stream.EndSegment();
  EXPECT_EQ(AddKey(Key(0, true)), CUDPReadStream::KEY_STORED);
  ASSERT_TRUE(m_Stream.IsSegmentComplete());
  m_Stream.EndSegment();
  EXPECT_EQ(TakeChain(), (std::vector<std::string>{"d0", "k1", "k0"}));
}

TEST_F(ReadStreamTest, MalformedPacketsChangeNothing) {
  GeneralLogCapture log;
  AddData(Data(3));
  const uint32_t packets = m_Stream.m_uPacketCount;
  EXPECT_EQ(AddData(Data(3, "again")), CUDPReadStream::DATA_HELD);
  EXPECT_EQ(AddData(Data(8)), CUDPReadStream::DATA_IGNORED);
  EXPECT_EQ(AddKey(Key(9, false)), CUDPReadStream::KEY_IGNORED);
  EXPECT_EQ(AddKey(Key(0, false)), CUDPReadStream::KEY_IGNORED);  // 0 while data is held
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
  EXPECT_EQ(AddKey(Key(4, false)), CUDPReadStream::KEY_STORED);
  EXPECT_EQ(AddKey(Key(4, false, "other")), CUDPReadStream::KEY_IGNORED);  // the first stays
  EXPECT_EQ(std::string(m_Stream.m_pKeyPacket->data + IM_HEAD_SIZE, 2), "k4");
  EXPECT_EQ(m_Stream.m_uPacketCount, packets + 1);
  EXPECT_EQ(m_Stream.m_uRecvMask, 0x8u);
  // A packet numbered at or above the key's count keeps the segment open.
  for (uint32_t i = 0; i < 3; ++i) AddData(Data(i));
  EXPECT_TRUE(m_Stream.IsSegmentComplete());
  AddData(Data(5));
  EXPECT_FALSE(m_Stream.IsSegmentComplete());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ReadStreamTest, CleanReturnsEveryBufferSilently) {
  GeneralLogCapture log;
  const uint32_t before = m_h.BuffersInUse();
  AddData(Data(0));
  AddData(Data(1));
  AddKey(Key(2, false));
  ASSERT_TRUE(m_Stream.IsSegmentComplete());
  m_Stream.EndSegment();
  AddData(Data(4));
  AddKey(Key(6, false));
  EXPECT_EQ(m_h.BuffersInUse(), before + 5);
  m_Stream.Clean();
  EXPECT_EQ(m_h.BuffersInUse(), before);
  EXPECT_TRUE(log.Lines().empty());
}

// A copy of the key packet that closed the previous segment, arriving while
// the current one is empty, is a resend of it when it comes 500 ms or more
// after the close.
TEST_F(ReadStreamTest, ACopyOfThePreviousKeyPacketHalfASecondLaterIsItsResend) {
  const std::vector<uint8_t> key = Key(2, false);
  AddData(Data(0));
  AddData(Data(1));
  AddKey(key);
  m_Stream.EndSegment();
  m_h.Advance(CUDPReadStream::kRepeatKeyMs);
  EXPECT_EQ(AddKey(key), CUDPReadStream::KEY_PREVIOUS);
  EXPECT_EQ(m_Stream.LastSegmentMask(), 0x3u);
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
  // Anything else is the next segment's: another key, or the same key once
  // the segment holds data.
  EXPECT_EQ(AddKey(Key(2, false, "next")), CUDPReadStream::KEY_STORED);
  m_Stream.Clean();
  m_Stream.Reset(m_h.m_pQueue, kStream);
  AddData(Data(0));
  AddKey(key);
  m_Stream.EndSegment();
  m_h.Advance(1000);
  AddData(Data(0, "x"));
  EXPECT_EQ(AddKey(key), CUDPReadStream::KEY_STORED);
}

// Sooner, it may be the next segment's own key packet (equal payloads, its
// data lost) or a copy the network made: held tentatively, it completes
// nothing until another copy confirms it, and a different key packet takes
// its place.
TEST_F(ReadStreamTest, ASoonerCopyIsHeldTentatively) {
  const std::vector<uint8_t> key = Key(2, false, "same");
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed by a resend" : "replaced by another key packet");
    m_Stream.Clean();
    m_Stream.Reset(m_h.m_pQueue, kStream);
    AddData(Data(0, "same"));
    AddData(Data(1, "same"));
    AddKey(key);
    m_Stream.EndSegment();
    m_h.Advance(40);
    EXPECT_EQ(AddKey(key), CUDPReadStream::KEY_TENTATIVE);
    AddData(Data(0, "same"));
    AddData(Data(1, "same"));
    EXPECT_FALSE(m_Stream.IsSegmentComplete()) << "a tentative key packet completes nothing";
    EXPECT_FALSE(m_Stream.HasConfirmedKey());
    m_h.Advance(1000);
    EXPECT_EQ(AddKey(confirmed ? key : Key(2, false, "other")), CUDPReadStream::KEY_STORED);
    EXPECT_TRUE(m_Stream.HasConfirmedKey());
    ASSERT_TRUE(m_Stream.IsSegmentComplete());
    m_Stream.EndSegment();
    EXPECT_EQ(TakeChain(), (std::vector<std::string>{"same0", "same1", "same2", "same0", "same1",
                                                      confirmed ? "same2" : "other2"}));
    EXPECT_EQ(m_Stream.m_uPacketCount, 6u);
    EXPECT_EQ(m_Stream.m_uByteCount, 6 * (IM_HEAD_SIZE + 5u) + (confirmed ? 0 : 1)) << "the new key's length counts";
  }
}

// Once a next segment has been seen to follow a close after some time, a
// copy of the closing key packet that comes sooner than that is the
// network's: dropped.
TEST_F(ReadStreamTest, ACopySoonerThanAnyNextSegmentIsDropped) {
  AddData(Data(0));
  AddKey(Key(1, false));
  m_Stream.EndSegment();
  m_h.Advance(30);
  AddData(Data(0, "e"));  // the next segment, 30 ms after the close
  const std::vector<uint8_t> key = Key(1, false, "k");
  AddKey(key);
  m_Stream.EndSegment();
  m_h.Advance(29);
  const uint32_t packets = m_Stream.m_uPacketCount;
  EXPECT_EQ(AddKey(key), CUDPReadStream::KEY_LATE_COPY);
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
  EXPECT_EQ(m_Stream.m_uPacketCount, packets);
  m_h.Advance(1);
  EXPECT_EQ(AddKey(key), CUDPReadStream::KEY_TENTATIVE) << "as late as a next segment: maybe one";
}

// In the fast-recovery mode peers never repeat a key packet in the next
// segment: a copy is a resend from the window the session gives on, and a
// duplicate before it, never held.
TEST_F(ReadStreamTest, InTheFastRecoveryModeACopyIsAResendFromTheWindowOnAndADuplicateBefore) {
  const std::vector<uint8_t> key = Key(1, false);
  AddData(Data(0));
  AddKey(key);
  m_Stream.EndSegment();
  m_h.Advance(29);
  const uint32_t packets = m_Stream.m_uPacketCount;
  EXPECT_EQ(m_Stream.AddKeyPacket(key.data(), static_cast<uint32_t>(key.size()), 30, true),
            CUDPReadStream::KEY_LATE_COPY);
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
  EXPECT_EQ(m_Stream.m_uPacketCount, packets);
  m_h.Advance(1);
  EXPECT_EQ(m_Stream.AddKeyPacket(key.data(), static_cast<uint32_t>(key.size()), 30, true),
            CUDPReadStream::KEY_PREVIOUS);
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
}

TEST_F(ReadStreamTest, NoBufferStoresNothing) {
  GeneralLogCapture log;
  std::vector<UDPPacketBuffer*> held;
  {
    testutil::CHeapFailure noHeap;
    while (UDPPacketBuffer* b = m_h.m_pQueue->AllocUDPPacket()) held.push_back(b);
    EXPECT_EQ(AddData(Data(0)), CUDPReadStream::DATA_NO_BUFFER);
    EXPECT_EQ(AddKey(Key(1, false)), CUDPReadStream::KEY_NO_BUFFER);
  }
  for (UDPPacketBuffer* b : held) m_h.m_pQueue->FreeUDPPacket(b);
  EXPECT_EQ(m_Stream.m_uRecvMask, 0u);
  EXPECT_EQ(m_Stream.m_pKeyPacket, nullptr);
  EXPECT_EQ(m_Stream.m_uPacketCount, 0u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"CUDPReadStream::AddUDPPacket m_pUDPReadQueue->AllocUDPPacket NULL"});
}

}  // namespace
