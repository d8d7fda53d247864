// SPDX-License-Identifier: MIT
// The receive buffer budget of a read queue: stream packets find no buffer
// past the budget less the single packets' reserve, single packets past the
// whole budget; what finds no buffer is neither stored nor acknowledged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;
using testutil::GeneralLogCapture;

const uint32_t kIP = 0x0100007F;

TEST(ReceiveBudget, IsSplitBetweenThePortsWithAFloorAndAReserve) {
  struct Case {
    uint32_t uBudget, uPorts, uLimit, uStreamLimit;
  };
  const Case cases[] = {
      {0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},  // no budget
      {1000, 1, 1000, 875},
      {1000, 4, 250, 219},
      {10, 1, 64, 56},  // raised to the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uBudget << " buffers, " << c.uPorts << " ports");
    CReceiveHarness h(100, c.uPorts, 0, c.uBudget);
    EXPECT_EQ(h.m_pQueue->GetBufferLimit(), c.uLimit);
    EXPECT_EQ(h.m_pQueue->GetStreamBufferLimit(), c.uStreamLimit);
  }
}

// A peer that streams and never finishes: its segments pile up until the
// stream limit (70 of 80 buffers); then its packets are dropped unanswered
// while single packets still use the reserve, up to the whole budget.
TEST(ReceiveBudget, StreamPacketsStopAtTheReserveAndSinglePacketsUseIt) {
  CReceiveHarness h(100, 1, 0, 80);
  CTestPeer peer(h, kIP, 4000);
  ASSERT_TRUE(peer.Connect());
  h.TakeSent();
  auto data = [&](uint32_t slot) { peer.Raw(0x0202, 0, IM_TYPE_STREAM, slot, 1, std::string(448, 'd')); };
  auto key = [&] { peer.Raw(0x0202, IM_FLAGS_KEY_PACKET, IM_TYPE_STREAM, 8, 1, "k"); };
  for (int segment = 0; segment < 7; ++segment) {
    for (uint32_t slot = 0; slot < 8; ++slot) data(slot);
    key();
  }
  EXPECT_EQ(h.BuffersInUse(), 63u);
  EXPECT_EQ(h.TakeSent().size(), 7u);  // a mask ack for each stored key packet

  GeneralLogCapture log;
  for (uint32_t slot = 0; slot < 8; ++slot) data(slot);  // 7 stored, the 8th finds no buffer
  key();                                                 // no buffer: not answered
  data(7);                                               // again: none
  EXPECT_EQ(h.BuffersInUse(), 70u);
  EXPECT_TRUE(h.TakeSent().empty());
  // One line a second at most: a hostile peer finds no buffer every time.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"CUDPReadStream::AddUDPPacket m_pUDPReadQueue->AllocUDPPacket NULL"});
  port::AdvanceClock(1000);

  // The host holds what it is handed: ten single packets fill the reserve.
  h.m_Sink.m_bKeepBuffers = true;
  for (int i = 0; i < 10; ++i) peer.Single(IM_FLAG_ACK_WANTED, "single");
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 10u);
  EXPECT_EQ(h.TakeSent().size(), 10u);
  EXPECT_EQ(h.BuffersInUse(), 80u);
  peer.Single(IM_FLAG_ACK_WANTED, "one too many");  // neither delivered nor acknowledged
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 10u);
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_TRUE(log.Contains("CUDPSession::PacketEvent pReadQueue->AllocUDPPacket NULL packetcount:80 "));

  // Given back, the reserve serves again; the peer's resend of the refused
  // packet gets through.
  h.m_Sink.FreeKept();
  h.m_Sink.m_bKeepBuffers = false;
  peer.Single(IM_FLAG_ACK_WANTED, "one too many", peer.m_uNextSeq - 1);
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 11u);
  EXPECT_EQ(h.BuffersInUse(), 70u);

  // Once the unfinished stream is dropped (65 s after its first packet) its
  // buffers come back and a new stream is stored again.
  h.Run(110000);
  EXPECT_EQ(h.BuffersInUse(), 0u);
  h.TakeSent();
  peer.Raw(0x0202, 0, IM_TYPE_STREAM, 0, 2, "d");
  EXPECT_EQ(h.BuffersInUse(), 1u);
}

}  // namespace
