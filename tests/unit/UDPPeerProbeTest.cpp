// SPDX-License-Identifier: MIT
//
// A create request from the address of an established session: a restarted
// peer is served once the old session's peer proves gone (no datagram in
// the second after a probe), a live peer keeps its session whoever sends
// such requests, and everything else keeps the handling it had.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/Datagram.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;
using testutil::PostedRecord;

const uint32_t kIP = 0x0100007F;

// The keep-alives of the session with id uSessionID among sent.
size_t Probes(const std::vector<IMHead>& sent, uint32_t uSessionID) {
  size_t n = 0;
  for (const IMHead& h : sent) n += h.usCmd == IM_CMD_KEEPALIVE && h.uSessionID == uSessionID;
  return n;
}

bool Has(const std::vector<PostedRecord>& posted, uint16_t usCmd) {
  for (const PostedRecord& r : posted)
    if (r.Cmd() == usCmd) return true;
  return false;
}

TEST(UDPPeerProbe, ARestartedPeerIsServedOnceTheOldPeerProvesGone) {
  CReceiveHarness h;
  CTestPeer before(h, kIP, 4000);
  ASSERT_TRUE(before.Connect(500));
  CUDPSession* old = before.Session();
  const uint32_t oldID = before.m_uSessionID;
  h.RunPosted();
  h.TakeSent();

  // The peer restarts on its port: another uSeq. Not answered; the old
  // session's peer gets a keep-alive at once and two more 300 ms apart.
  CTestPeer after(h, kIP, 4000);
  EXPECT_FALSE(after.Open(900));
  std::vector<IMHead> sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Probes(sent, oldID), 1u);
  h.Advance(299);
  EXPECT_TRUE(h.TakeSent().empty());
  h.Advance(1);
  EXPECT_EQ(Probes(h.TakeSent(), oldID), 1u);
  h.Advance(300);
  EXPECT_EQ(Probes(h.TakeSent(), oldID), 1u);
  h.Advance(300);
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_FALSE(after.Open(901));  // its resend, with a new uSeq: the newest is served
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_TRUE(h.TakePosted().empty());

  // A second without a datagram of the old session: the send thread tells
  // the host, as of a silent peer, and closes the session.
  h.Advance(99);
  EXPECT_TRUE(h.TakePosted().empty());
  h.Advance(1);
  const std::vector<PostedRecord> posted = h.RunPosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Cmd(), CMD_PEER_GONE);
  EXPECT_EQ(posted[0].SessionID(), oldID);
  ASSERT_EQ(h.m_Sink.m_TimedOut.size(), 1u);
  EXPECT_EQ(h.m_Sink.m_TimedOut[0], old);
  EXPECT_EQ(h.LiveSessions(), 1);
  old->Close();  // the host closes it when told, as most hosts do: closed twice, released once

  // The release pass takes it out, and the new peer is answered at once,
  // with the uSeq of its newest request, which its session keeps.
  h.Advance(3000);
  sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].usCmd, IM_CMD_CREATE_REPLY);
  EXPECT_EQ(sent[0].uSeq, 901u);
  EXPECT_EQ(h.LiveSessions(), 1);
  ASSERT_NE(after.Session(), nullptr);
  EXPECT_FALSE(after.Session()->IsEstablished());
  after.m_uSessionID = sent[0].uSessionID;
  after.m_uNextSeq = sent[0].uStreamID;
  after.Single(0, "again");
  ASSERT_EQ(h.m_Sink.m_Opened.size(), 2u);
  IUDPSession* fresh = h.m_Sink.m_Opened[1].pSession;
  h.TakePosted();
  fresh->CreateSendQueue();
  const std::vector<PostedRecord> create = h.TakePosted();
  ASSERT_EQ(create.size(), 1u);
  QueueRequestCreate rec;
  std::memcpy(&rec, create[0].bytes.data(), sizeof rec);
  EXPECT_EQ(rec.uPeerInitSeq, 901u);
  const CUDPReadQueue::Counters c = h.m_pQueue->GetCounters();
  EXPECT_EQ(c.uProbes, 1u);
  EXPECT_EQ(c.uRestarts, 1u);
}

// Create requests from a live peer's address - forged, or a stray copy -
// end nothing as long as the peer answers one of the probe's keep-alives
// within the second (here only the last one); for a second after an
// answer they start no probe at all.
TEST(UDPPeerProbe, ALivePeerThatAnswersKeepsItsSession) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, 4000);
  ASSERT_TRUE(peer.Connect(500));
  CUDPSession* session = peer.Session();
  h.TakeSent();
  CTestPeer forger(h, kIP, 4000);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(forger.Open(7000 + round));
    EXPECT_EQ(Probes(h.TakeSent(), peer.m_uSessionID), 1u);
    h.Advance(300);
    h.Advance(300);
    EXPECT_EQ(Probes(h.TakeSent(), peer.m_uSessionID), 2u);  // the first two went unanswered
    h.Advance(350);
    peer.Raw(IM_CMD_KEEPALIVE, 0, IM_TYPE_SINGLE, 0, 0);  // the answer
    h.Advance(500);
    EXPECT_FALSE(forger.Open(8000 + round));  // within a second of the answer: no probe
    h.Advance(1000);
    EXPECT_TRUE(h.TakeSent().empty());
    EXPECT_FALSE(Has(h.TakePosted(), CMD_PEER_GONE));
    EXPECT_EQ(peer.Session(), session);
  }
  EXPECT_TRUE(h.m_Sink.m_TimedOut.empty());
  peer.Single(IM_FLAG_ACK_WANTED, "still served");
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 1u);
  EXPECT_EQ(h.m_pQueue->GetCounters().uRestarts, 0u);
}

// What a probe is not for: a copy of the request that opened the session,
// a session the host has closed (left to its release pass, then the address
// is free), and a session never established (the create reply is repeated
// within 20 s, nothing after).
TEST(UDPPeerProbe, OtherRequestsFromASessionsAddressKeepTheirHandling) {
  {
    CReceiveHarness h;
    CTestPeer peer(h, kIP, 4000);
    ASSERT_TRUE(peer.Connect(500));
    h.TakeSent();
    EXPECT_FALSE(CTestPeer(h, kIP, 4000).Open(500));
    h.Advance(2000);
    EXPECT_TRUE(h.TakeSent().empty());
    EXPECT_EQ(h.m_pQueue->GetCounters().uProbes, 0u);
  }
  {
    CReceiveHarness h;
    CTestPeer peer(h, kIP, 4000);
    ASSERT_TRUE(peer.Connect(500));
    peer.Session()->Close();
    h.TakeSent();
    CTestPeer after(h, kIP, 4000);
    EXPECT_FALSE(after.Open(900));
    EXPECT_TRUE(h.TakeSent().empty());
    h.Advance(3000);  // the release pass
    EXPECT_TRUE(h.TakeSent().empty());
    EXPECT_TRUE(after.Open(901));
    EXPECT_EQ(h.m_pQueue->GetCounters().uProbes, 0u);
  }
  {
    CReceiveHarness h;
    CTestPeer peer(h, kIP, 4000);
    ASSERT_TRUE(peer.Open(500));
    const uint32_t id = peer.m_uSessionID;
    port::AdvanceClock(19999);
    EXPECT_TRUE(CTestPeer(h, kIP, 4000).Open(900));  // the same session's reply again
    EXPECT_EQ(peer.Session()->GetSessionID(), id);
    port::AdvanceClock(1);
    h.TakeSent();
    EXPECT_FALSE(CTestPeer(h, kIP, 4000).Open(901));
    h.Advance(2000);
    EXPECT_TRUE(h.TakeSent().empty());
    EXPECT_EQ(h.m_pQueue->GetCounters().uProbes, 0u);
  }
}

}  // namespace
