// SPDX-License-Identifier: MIT
// A session whose address sends wrong session ids: when it goes on guard,
// what the guard holds back and what it lets through, when it lifts, and
// that what a legitimate peer sends (create requests after a restart, a
// stray old datagram now and then) never raises it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;
using testutil::GeneralLogCapture;

const uint32_t kIP = 0x0100007F;        // 127.0.0.1
const uint32_t kOtherIP = 0x0200007F;   // 127.0.0.2

struct GuardTest : testing::Test {
  CReceiveHarness h;
  CTestPeer peer{h, kIP, 4000};
  CTestPeer other{h, kOtherIP, 4000};
  uint32_t m_uNextStream = 1;

  void SetUp() override {
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(other.Connect());
  }
  // A datagram from the peer's address with an id that is not its session's.
  void Guess(uint32_t uID, uint16_t usCmd = 0x0202, char cType = IM_TYPE_STREAM) {
    const uint32_t real = peer.m_uSessionID;
    peer.m_uSessionID = uID;
    peer.Raw(usCmd, IM_FLAGS_LAST_KEY_PACKET, cType, 0, 77);
    peer.m_uSessionID = real;
  }
  // A whole message in two datagrams: a stream's only key packet, counting
  // no data packet, twice (the first of a stream is only stored). True when
  // the host got it.
  bool Message(CTestPeer& p) {
    const size_t before = h.m_Sink.m_Streams.size();
    for (int i = 0; i < 2; ++i) p.Raw(0x0202, IM_FLAGS_LAST_KEY_PACKET, IM_TYPE_STREAM, 0, m_uNextStream, "msg");
    ++m_uNextStream;
    return h.m_Sink.m_Streams.size() == before + 1;
  }
  bool OnGuard() { return peer.Session()->GetGuard().IsOnGuard(port::GetTickCount()); }
};

TEST_F(GuardTest, SixteenWrongIdsPutTheSessionOnGuardUntilTenSecondsPassWithout) {
  GeneralLogCapture log;
  for (uint32_t i = 0; i < CSessionGuard::kGuessLimit - 1; ++i) Guess(peer.m_uSessionID + 1 + i);
  EXPECT_FALSE(OnGuard());
  EXPECT_TRUE(Message(peer)) << "fifteen wrong ids: not yet";
  Guess(peer.m_uSessionID + 100);
  EXPECT_TRUE(OnGuard());
  const uint32_t ip = kIP;
  const std::string line = "CUDPReadQueue::OnRecv Session " + std::to_string(peer.m_uSessionID) + " Of " +
                           std::to_string(ip & 0xFF) + ".0.0." + std::to_string(ip >> 24) +
                           ":4000 On Guard After 16 Wrong Session IDs (1 Sessions Put On Guard Since The Last Line)";
  EXPECT_TRUE(log.Contains(line)) << line;

  // On guard, with the session's own id.
  struct Row {
    const char* pName;
    std::function<void()> send;
    bool bTaken;
  };
  h.TakePosted();
  h.TakeSent();
  const Row rows[] = {
      {"a stream's key packet", [&] { Message(peer); }, false},
      {"a data packet", [&] { peer.Raw(0x0202, 0, IM_TYPE_STREAM, 0, 200, "d"); }, false},
      {"a mask acknowledgement", [&] { peer.Raw(IM_CMD_ACK, IM_FLAG_MASK_ACK, IM_TYPE_STREAM_ACK, 1, 0xFF); }, false},
      {"a stream-held acknowledgement",
       [&] { peer.Raw(IM_CMD_ACK, IM_FLAG_STREAM_HELD_ACK, IM_TYPE_STREAM_ACK, 1, 0); }, false},
      {"a single packet", [&] { peer.Single(0, "single"); }, true},
      {"a single acknowledgement", [&] { peer.Raw(IM_CMD_ACK, 0, IM_TYPE_SINGLE, 9, 0); }, true},
      {"a keep-alive", [&] { peer.Raw(IM_CMD_KEEPALIVE, 0, IM_TYPE_SINGLE, 0, 0); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pName);
    const size_t packets = h.m_Sink.m_Packets.size(), streams = h.m_Sink.m_Streams.size();
    const uint64_t heldBack = h.m_pQueue->GetCounters().uGuardHeldBack;
    row.send();
    const bool taken = h.m_Sink.m_Packets.size() > packets || h.m_Sink.m_Streams.size() > streams ||
                       !h.TakePosted().empty() || !h.TakeSent().empty();
    EXPECT_EQ(taken, row.bTaken);
    EXPECT_EQ(h.m_pQueue->GetCounters().uGuardHeldBack > heldBack, !row.bTaken) << "counted";
  }
  EXPECT_TRUE(Message(other)) << "another address's session is not on guard";

  // The debt drains by one in ten seconds, and each guess puts it back:
  // guesses that come at least that often keep the guard up; ten seconds
  // without one take it down, and the session goes on.
  for (int i = 0; i < 5; ++i) {
    h.Advance(CSessionGuard::kDrainMs);
    Guess(1);
    EXPECT_TRUE(OnGuard());
    EXPECT_FALSE(Message(peer));
  }
  h.Advance(CSessionGuard::kDrainMs);
  EXPECT_FALSE(OnGuard());
  EXPECT_TRUE(Message(peer));
  EXPECT_EQ(h.m_pQueue->GetCounters().uWrongSessionIDs, 21u);
  EXPECT_EQ(h.m_pQueue->GetCounters().uGuardsRaised, 1u);
}

// A guesser with the session's serial right, sending the 1024 ids it may
// have as whole messages, fast: the session is on guard after its first 16,
// and after that one try in ten seconds can get through.
TEST_F(GuardTest, AGuesserGetsItsFirstSixteenTriesThenOneEveryTenSeconds) {
  const uint32_t serialBase = peer.m_uSessionID / 1025u * 1025u;
  const uint32_t real = peer.m_uSessionID;
  uint32_t tries = 0, delivered = 0;
  const auto attempt = [&](uint32_t id) {
    peer.m_uSessionID = id;
    delivered += Message(peer) ? 1 : 0;
    peer.m_uSessionID = real;
    ++tries;
  };
  for (uint32_t r = 0; r < 1024; ++r)
    if (serialBase + r != real) attempt(serialBase + r);
  attempt(real);  // the last one is right
  EXPECT_EQ(tries, 1024u);
  EXPECT_EQ(delivered, 0u) << "held back";
  // Paced at one a second for a minute, the right id every time: six get
  // through, one per ten seconds, each after the debt has drained by one.
  delivered = 0;
  for (int s = 0; s < 60; ++s) {
    h.Advance(1000);
    attempt(real);
    attempt(real + 1);
  }
  EXPECT_EQ(delivered, 6u);
}

// A peer restarted on the same address asks for a session again and again
// (session id 0, 'C'); an old datagram of an earlier session arrives now
// and then. Neither is a guess at the id.
TEST_F(GuardTest, CreateRequestsAndAStrayWrongIdNowAndThenNeverRaiseIt) {
  for (int i = 0; i < 200; ++i) Guess(0, 0, IM_TYPE_CREATE);
  for (int i = 0; i < 15; ++i) Guess(peer.m_uSessionID + 1);
  for (int i = 0; i < 100; ++i) {
    h.Advance(10000);
    Guess(peer.m_uSessionID + 1);
    ASSERT_FALSE(OnGuard()) << i;
  }
  EXPECT_TRUE(Message(peer));
  EXPECT_EQ(peer.Session()->GetGuard().GetWrongIDCount(), 315u);
  EXPECT_EQ(h.m_pQueue->GetCounters().uGuardsRaised, 0u);
}

}  // namespace
