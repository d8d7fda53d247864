// SPDX-License-Identifier: MIT
// The peer library against a scripted server: a plain UDP socket in the test
// that reads what the client sends and answers datagram by datagram, on the
// manual clock (the fixture: tests/support/ClientPeerFixture.h). Handshake,
// single packets, keep-alives, the rate budget and the congestion window,
// and the application's view; streams are in ClientPeerStreamTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/ClientPeerFixture.h"

using namespace clientpeertest;

namespace {

// ---- Handshake --------------------------------------------------------------

TEST_F(ClientPeerTest, HandshakeEstablishesWithTheOpeningPacket) {
  CClientPeer peer(Config());
  Handshake(peer);
  EXPECT_EQ(peer.SessionID(), kSession);
  // A repeated create reply (answer to a resent request) changes nothing.
  uint8_t buf[16];
  Send(buf, BuildCreateReply(buf, kSession, m_uPeerInitSeq, kWindowStart));
  EXPECT_TRUE(Events(peer).empty());
  EXPECT_TRUE(RecvAll().empty());
}

TEST_F(ClientPeerTest, HandshakeResendsRequestAndOpeningUntilAnswered) {
  CClientPeer peer(Config());
  ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort(), 9, "hi", 2));
  Dgram first;
  ASSERT_TRUE(Recv(&first));
  Advance(999);
  Events(peer);
  EXPECT_TRUE(RecvAll().empty());
  Advance(1);
  Events(peer);
  Dgram again;
  ASSERT_TRUE(Recv(&again));
  EXPECT_EQ(again.bytes, first.bytes) << "a resent request keeps its uSeq";

  uint8_t buf[16];
  Send(buf, BuildCreateReply(buf, kSession, first.head.uSeq, kWindowStart));
  Events(peer);
  Dgram opening;
  ASSERT_TRUE(Recv(&opening));
  Advance(1000);
  Events(peer);
  Dgram opening2;
  ASSERT_TRUE(Recv(&opening2));
  EXPECT_EQ(opening2.bytes, opening.bytes);
  // Anything the established session sends (here its echo) also completes
  // the handshake when the acknowledgement was lost.
  SendHead(Head(kSession, 9, 0, 'S', 0, 0), "hi");
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_CONNECTED);
  EXPECT_EQ(ev[1].type, CLIENT_EVENT_PACKET);
  EXPECT_EQ(ev[1].data, "hi");
}

TEST_F(ClientPeerTest, HandshakeGivesUpWithAClearReason) {
  struct Case {
    bool reply;
    int32_t code;
  } cases[] = {{false, CONNECT_NO_REPLY}, {true, CONNECT_NOT_ACCEPTED}};
  for (const Case& c : cases) {
    CClientPeer peer(Config());
    ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort()));
    Dgram d;
    ASSERT_TRUE(Recv(&d));
    if (c.reply) {
      uint8_t buf[16];
      Send(buf, BuildCreateReply(buf, kSession, d.head.uSeq, kWindowStart));
    }
    Events(peer);
    Advance(9999);
    EXPECT_TRUE(Events(peer).empty());
    Advance(1);
    const std::vector<Ev> ev = Events(peer);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, CLIENT_EVENT_CONNECT_FAILED);
    EXPECT_EQ(ev[0].code, c.code);
    EXPECT_EQ(peer.State(), CLIENT_DISCONNECTED);
    ClientEvent e;
    EXPECT_EQ(peer.Service(0, &e), -1);
    RecvAll();
  }
}

// Under heavy loss every handshake ends within the connect time-out,
// connected or failed with its reason; none stays opening. The server side
// follows the module's rules: a create request from an address without a
// session opens one, a repeated one before any data gets the same reply,
// one after the session is established gets nothing; the opening packet
// (uSeq = window start) establishes the session and every copy of it is
// acknowledged.
TEST_F(ClientPeerTest, HandshakesUnderLossEndConnectedOrFailedInTime) {
  struct ServerSide {
    uint32_t uSession;
    bool bEstablished;
  };
  for (const double loss : {0.05, 0.3, 0.6}) {
    SCOPED_TRACE(::testing::Message() << "loss " << loss);
    const uint32_t kPeers = 60;
    std::vector<std::unique_ptr<CClientPeer>> peers;
    std::map<uint16_t, ServerSide> server;  // by the peer's port
    for (uint32_t i = 0; i < kPeers; ++i) {
      ClientConfig c = Config();
      c.uSeed = 100 + i;
      c.uConditionSeed = 7000 + i + uint32_t(loss * 1000);
      c.sendConditions.fLoss = c.recvConditions.fLoss = loss;
      peers.emplace_back(new CClientPeer(c));
      ASSERT_TRUE(peers.back()->Connect(kLocalhost, m_Server.LocalPort(), 9, "hello", 5));
    }
    std::vector<int32_t> outcome(kPeers, -1);  // CONNECTED, or the failure code
    std::vector<uint32_t> endedAt(kPeers, 0);
    uint32_t elapsed = 0;
    for (; elapsed <= 12000; elapsed += 50) {
      for (uint32_t i = 0; i < kPeers; ++i) {
        for (const Ev& e : Events(*peers[i])) {
          if (e.type != CLIENT_EVENT_CONNECTED && e.type != CLIENT_EVENT_CONNECT_FAILED) continue;
          EXPECT_EQ(outcome[i], -1) << "peer " << i << " ended its handshake twice";
          outcome[i] = e.type == CLIENT_EVENT_CONNECTED ? int32_t(CLIENT_EVENT_CONNECTED) + 100 : e.code;
          endedAt[i] = elapsed;
        }
      }
      Dgram d;
      while (Recv(&d, 2)) {
        ServerSide& s = server[m_usClientPort];
        uint8_t buf[16];
        if (d.Kind() == DGRAM_CREATE_REQUEST) {
          if (s.uSession == 0) s.uSession = 0x20000000u + m_usClientPort;
          if (!s.bEstablished) Send(buf, BuildCreateReply(buf, s.uSession, d.head.uSeq, kWindowStart));
        } else if (d.Kind() == DGRAM_SINGLE_PACKET && s.uSession != 0 && d.head.uSessionID == s.uSession) {
          ASSERT_EQ(d.head.uSeq, kWindowStart);
          s.bEstablished = true;
          Send(buf, BuildSingleAck(buf, s.uSession, d.head.uSeq));
        }
      }
      Advance(50);
    }
    uint32_t connected = 0;
    for (uint32_t i = 0; i < kPeers; ++i) {
      SCOPED_TRACE(::testing::Message() << "peer " << i);
      EXPECT_NE(outcome[i], -1) << "still in the handshake after 12 s, state " << peers[i]->State();
      EXPECT_LE(endedAt[i], 10050u);
      if (outcome[i] == int32_t(CLIENT_EVENT_CONNECTED) + 100) {
        ++connected;
        EXPECT_EQ(peers[i]->State(), CLIENT_CONNECTED);
        EXPECT_TRUE(server[peers[i]->LocalPort()].bEstablished);
      } else {
        EXPECT_EQ(peers[i]->State(), CLIENT_DISCONNECTED);
        EXPECT_TRUE(outcome[i] == CONNECT_NO_REPLY || outcome[i] == CONNECT_NOT_ACCEPTED) << outcome[i];
      }
    }
    // Both steps share ten tries of (1 - loss)^2 each: at 5 % every peer
    // gets in, at 30 % about 98 %, at 60 % about half.
    if (loss < 0.1) {
      EXPECT_EQ(connected, kPeers);
    } else if (loss < 0.5) {
      EXPECT_GE(connected, kPeers * 9 / 10);
    }
    EXPECT_GT(connected, 0u);
  }
}

TEST_F(ClientPeerTest, ConnectRefusesBadArguments) {
  CClientPeer peer(Config());
  EXPECT_FALSE(peer.Connect(kLocalhost, m_Server.LocalPort(), 0));
  EXPECT_FALSE(peer.Connect(kLocalhost, m_Server.LocalPort(), 0xFFFF));
  EXPECT_FALSE(peer.Connect(kLocalhost, m_Server.LocalPort(), 1, "x", 449));
  EXPECT_FALSE(peer.Connect("no.such.host.invalid", 7400));
  EXPECT_FALSE(peer.SendPacket(1, "x", 1, true)) << "not connecting";
  ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort()));
  EXPECT_FALSE(peer.Connect(kLocalhost, m_Server.LocalPort())) << "already connecting";
}

// A fixed seed (as tests and tools set one): each Connect of a peer opens
// with a number of its own, the same ones in the same order for every peer
// with that seed, and neighbouring seeds do not share them. The server
// answers no create request with the number that opened the session it
// holds for the address: a peer reconnecting from its old port with its
// old number would never be served.
TEST_F(ClientPeerTest, AFixedSeedGivesEveryConnectItsOwnFirstNumber) {
  // The numbers of the create requests of three Connects of one peer.
  auto numbers = [&](uint64_t seed) {
    ClientConfig c = Config();
    c.uSeed = seed;
    CClientPeer peer(c);
    std::vector<uint32_t> seqs;
    for (int n = 0; n < 3; ++n) {
      EXPECT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort(), 9, "hello", 5));
      Dgram d;
      EXPECT_TRUE(Recv(&d));
      EXPECT_EQ(d.Kind(), DGRAM_CREATE_REQUEST);
      seqs.push_back(d.head.uSeq);
      peer.Disconnect();
    }
    return seqs;
  };
  const std::vector<uint32_t> a = numbers(42), b = numbers(43);
  EXPECT_EQ(numbers(42), a) << "the same numbers, in the same order, for the same seed";
  std::set<uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 6u) << "three Connects each of seeds 42 and 43: six numbers";
}

// ---- Single packets -----------------------------------------------------------

TEST_F(ClientPeerTest, SinglePacketsAreNumberedFromTheWindowStart) {
  CClientPeer peer(Config());
  Handshake(peer);
  ASSERT_TRUE(peer.SendPacket(7, "a", 1, false));
  ASSERT_TRUE(peer.SendPacket(7, "bb", 2, true, 77));
  ASSERT_TRUE(peer.SendPacket(8, "", 0, false));
  const std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 3u);
  // Acknowledged or not, every single packet carries the next number.
  EXPECT_EQ(d[0].head.uSeq, kWindowStart + 1);
  EXPECT_EQ(d[0].head.ucFlags, 0);
  EXPECT_EQ(d[1].head.uSeq, kWindowStart + 2);
  EXPECT_EQ(d[1].head.ucFlags, IM_FLAG_ACK_WANTED);
  EXPECT_EQ(d[1].Payload(), "bb");
  EXPECT_EQ(d[2].head.uSeq, kWindowStart + 3);
  EXPECT_EQ(d[2].bytes.size(), 16u);
  for (const Dgram& x : d) EXPECT_EQ(x.head.uStreamID, 0u);
  EXPECT_EQ(peer.PendingSends(), 1u);
  SendAck(kWindowStart + 2);
  EXPECT_TRUE(Events(peer).empty());
  EXPECT_EQ(peer.PendingSends(), 0u);
  Advance(4000);
  Events(peer);
  EXPECT_TRUE(RecvAll().empty()) << "acknowledged: no resend";
}

TEST_F(ClientPeerTest, UnacknowledgedPacketIsResentFiveTimesThenReported) {
  CClientPeer peer(Config());
  Handshake(peer);
  ASSERT_TRUE(peer.SendPacket(7, "x", 1, true, 1234));
  Dgram first;
  ASSERT_TRUE(Recv(&first));
  for (int i = 1; i <= 5; ++i) {
    Advance(3999);
    Events(peer);
    EXPECT_TRUE(RecvAllButKeepAlives().empty());
    Advance(1);
    EXPECT_TRUE(Events(peer).empty());
    const std::vector<Dgram> again = RecvAllButKeepAlives();
    ASSERT_EQ(again.size(), 1u) << "resend " << i;
    EXPECT_EQ(again[0].bytes, first.bytes);
  }
  Advance(4000);
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_PACKET_TIMEOUT);
  EXPECT_EQ(ev[0].tag, 1234u);
  EXPECT_TRUE(RecvAllButKeepAlives().empty());
  SendAck(first.head.uSeq);  // too late: nothing happens
  EXPECT_TRUE(Events(peer).empty());
}

// Packets sent at different times are resent each on its own timer, and
// NextTimerMs names the next one, also once an earlier one was answered.
TEST_F(ClientPeerTest, EachPacketIsResentOnItsOwnTimer) {
  CClientPeer peer(Config());
  Handshake(peer);
  const uint32_t first = OpenWindow(peer);
  ASSERT_TRUE(peer.SendPacket(7, "a", 1, true));
  ASSERT_EQ(RecvAll().size(), 1u);
  Advance(1000);
  ASSERT_TRUE(peer.SendPacket(7, "b", 1, true));
  ASSERT_TRUE(peer.SendPacket(7, "c", 1, true));
  ASSERT_EQ(RecvAll().size(), 2u);
  Advance(1000);
  ASSERT_TRUE(peer.SendPacket(7, "d", 1, true));
  ASSERT_EQ(RecvAll().size(), 1u);
  EXPECT_EQ(peer.NextTimerMs(), 2000u);
  SendAck(first);  // "a": now "b" and "c" are the earliest
  Events(peer);
  EXPECT_EQ(peer.NextTimerMs(), 3000u);
  Advance(2999);
  Events(peer);
  EXPECT_TRUE(RecvAllButKeepAlives().empty());
  Advance(1);
  Events(peer);
  std::vector<Dgram> again = RecvAllButKeepAlives();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Payload() + again[1].Payload(), "bc");
  EXPECT_EQ(peer.NextTimerMs(), 1000u) << "then \"d\"";
  Advance(1000);
  Events(peer);
  again = RecvAllButKeepAlives();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Payload(), "d");
  EXPECT_EQ(peer.NextTimerMs(), 3000u) << "\"b\" and \"c\" again";
}

TEST_F(ClientPeerTest, ReportsAcknowledgementsWhenAsked) {
  ClientConfig c = Config();
  c.bReportAcks = true;
  CClientPeer peer(c);
  Handshake(peer);
  ASSERT_TRUE(peer.SendPacket(7, "x", 1, true, 5));
  Dgram d;
  ASSERT_TRUE(Recv(&d));
  SendAck(d.head.uSeq);
  SendAck(d.head.uSeq);
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_PACKET_ACKED);
  EXPECT_EQ(ev[0].tag, 5u);
}

TEST_F(ClientPeerTest, PacketsFromTheServerAreDeliveredOnceAndAcknowledged) {
  CClientPeer peer(Config());
  Handshake(peer);
  const uint32_t s = m_uPeerInitSeq;
  SendHead(Head(kSession, 20, 0x01, 'S', s + 1, 0), "second");
  SendHead(Head(kSession, 20, 0x01, 'S', s, 0), "first");
  SendHead(Head(kSession, 20, 0x01, 'S', s + 1, 0), "second");  // repeated
  SendHead(Head(kSession, 21, 0x00, 'S', 0, 0), "plain");       // unacknowledged: uSeq 0
  SendHead(Head(kSession, 20, 0x01, 'S', s + 1000, 0), "far");  // far outside the window
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].data, "second");
  EXPECT_TRUE(ev[0].acked);
  EXPECT_EQ(ev[1].data, "first");
  EXPECT_EQ(ev[2].data, "plain");
  EXPECT_EQ(ev[2].cmd, 21);
  EXPECT_FALSE(ev[2].acked);
  const std::vector<Dgram> acks = RecvAll();
  ASSERT_EQ(acks.size(), 3u) << "new and repeated are answered; plain and outside are not";
  EXPECT_EQ(acks[0].head.uSeq, s + 1);
  EXPECT_EQ(acks[1].head.uSeq, s);
  EXPECT_EQ(acks[2].head.uSeq, s + 1);
  for (const Dgram& a : acks) EXPECT_EQ(a.Kind(), DGRAM_SINGLE_ACK);
}

// The server goes on numbering while one of its packets is being resent.
// Once 65 newer ones have come, the window has given that number up; its
// resend must still be delivered (once) rather than only answered. A number
// a little beyond the window (the one that would have moved it was lost)
// moves it there instead of being dropped.
TEST_F(ClientPeerTest, ServerPacketsBeyondTheWindowAreNotLost) {
  CClientPeer peer(Config());
  Handshake(peer);
  const uint32_t s = m_uPeerInitSeq;
  auto send = [&](uint32_t n, const char* text) { SendHead(Head(kSession, 20, 0x01, 'S', s + n, 0), text); };
  auto delivered = [&]() {
    std::vector<std::string> out;
    for (const Ev& e : Events(peer)) out.push_back(e.data);
    return out;
  };
  send(0, "0");
  for (uint32_t i = 2; i <= 65; ++i) send(i, "newer");  // 1 is lost, then 66
  send(67, "67");                                       // 66 past the lowest missing one
  EXPECT_EQ(delivered().size(), 66u);
  EXPECT_EQ(RecvAll().size(), 66u) << "every one answered, 67 included";
  send(66, "66");
  send(1, "1");
  EXPECT_EQ(delivered(), (std::vector<std::string>{"66", "1"}));
  EXPECT_EQ(RecvAll().size(), 2u);
  // Repeats of any of them, however far behind: answered, never delivered again.
  send(1, "1");
  send(2, "newer");
  send(67, "67");
  EXPECT_TRUE(delivered().empty());
  const std::vector<Dgram> acks = RecvAll();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[1].head.uSeq, s + 2);
  // Far beyond the window: dropped unanswered, the window stays.
  send(1000, "far");
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(RecvAll().empty());
  send(68, "68");
  EXPECT_EQ(delivered(), (std::vector<std::string>{"68"}));
}

TEST_F(ClientPeerTest, BadInputNeverReachesTheApplication) {
  CClientPeer peer(Config());
  Handshake(peer);
  const uint64_t before = peer.Stats().uBadDatagrams;
  uint8_t big[600] = {};
  StoreHead(big, Head(kSession, 20, 0, 'S', 0, 0));
  Send(big, 465);                                                // oversize
  Send(big, 7);                                                  // short
  SendHead(Head(kSession + 1, 20, 0, 'S', 0, 0), "foreign");     // another session
  SendHead(Head(kSession, 20, 0, 's', 0, 77), "short data");     // data packet not 448 bytes
  SendHead(Head(kSession, 0xFFFF, 0x01, 'c', 99, 1), "payload"); // ack with a payload
  // From another address.
  CClientSocket other;
  ASSERT_TRUE(other.Open(kLocalhost, 0));
  uint8_t h[16];
  StoreHead(h, Head(kSession, 20, 0, 'S', 0, 0));
  other.SendTo(h, 16, m_uClientIP, m_usClientPort);
  // Garbage of every length, seeded.
  uint32_t x = 7;
  for (uint32_t len = 0; len <= 464; len += 7) {
    uint8_t g[464];
    for (uint32_t i = 0; i < len; ++i) g[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    Send(g, len);
  }
  EXPECT_TRUE(Events(peer).empty());
  EXPECT_GE(peer.Stats().uBadDatagrams - before, 70u);
  EXPECT_EQ(peer.State(), CLIENT_CONNECTED);
}

// Random datagrams with the session's own id: valid protocol or not, none
// may crash the peer or break its state; it still talks normally afterwards.
TEST_F(ClientPeerTest, SurvivesRandomTrafficOfItsOwnSession) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(3000, 11);
  peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  peer.SendPacket(7, "x", 1, true);
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  const uint16_t cmds[] = {0, 1, 40, 0xFFFE, 0xFFFF};
  const char types[] = {'S', 's', 'c', 'C', 'x'};
  for (int i = 0; i < 20000; ++i) {
    uint8_t d[464];
    const uint32_t len = 16 + next() % 449;
    for (uint32_t k = 16; k < len; ++k) d[k] = uint8_t(next());
    IMHead h = Head(kSession, cmds[next() % 5], uint8_t(next()), types[next() % 5],
                    next() % 4 ? next() % 40 : next() << 8, next() % 3 ? next() % 8 : next() << 8);
    StoreHead(d, h);
    Send(d, len);
    if (i % 64 == 0) {
      Events(peer);
      RecvAll();
    }
  }
  Events(peer);
  RecvAll();
  EXPECT_EQ(peer.State(), CLIENT_CONNECTED);
  ASSERT_TRUE(peer.SendPacket(8, "after", 5, true));
  std::vector<Dgram> d = RecvAllButKeepAlives();
  bool sent = false;
  for (const Dgram& p : d) sent |= p.Kind() == DGRAM_SINGLE_PACKET && p.Payload() == "after";
  EXPECT_TRUE(sent);
  SendHead(Head(kSession, 50, 0, 'S', 0, 0), "still here");
  bool got = false;
  for (const Ev& e : Events(peer)) got |= e.type == CLIENT_EVENT_PACKET && e.data == "still here";
  EXPECT_TRUE(got);
}

// ---- Keep-alives ------------------------------------------------------------------

TEST_F(ClientPeerTest, KeepAlivesTwicePerPeriodAndTimeOutAtTheThirdSilentPeriod) {
  CClientPeer peer(Config());
  Handshake(peer);
  for (int i = 0; i < 6; ++i) {
    Advance(13999);
    EXPECT_TRUE(Events(peer).empty());
    EXPECT_TRUE(RecvAll().empty());
    Advance(1);
    const std::vector<Ev> ev = Events(peer);
    Dgram d;
    ASSERT_TRUE(Recv(&d)) << "keep-alive " << i;
    EXPECT_EQ(d.Kind(), DGRAM_KEEPALIVE);
    EXPECT_EQ(d.head.uSessionID, kSession);
    EXPECT_EQ(d.bytes.size(), 16u);
    // Silent since the handshake: the time-out at the third 28 s period.
    ASSERT_EQ(ev.size(), i == 5 ? 1u : 0u) << i;
    if (i == 5) {
      EXPECT_EQ(ev[0].type, CLIENT_EVENT_TIMEOUT);
    }
  }
  Advance(28000);
  EXPECT_TRUE(Events(peer).empty()) << "reported once per silence";
  EXPECT_FALSE(RecvAll().empty()) << "keep-alives go on";

  // Anything from the server starts the count again.
  uint8_t buf[16];
  Send(buf, BuildKeepAlive(buf, kSession));
  Events(peer);
  Advance(2 * 28000);
  EXPECT_TRUE(Events(peer).empty());
  Advance(28000);
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_TIMEOUT);
}

// The server probes a session with a keep-alive before it gives the
// session's address to a new peer: the peer answers at once (and its own
// next keep-alive comes a full interval later); one of another session is
// not answered.
TEST_F(ClientPeerTest, AKeepAliveFromTheServerIsAnsweredAtOnce) {
  CClientPeer peer(Config());
  Handshake(peer);
  Advance(5000);
  Events(peer);
  EXPECT_TRUE(RecvAll().empty());
  uint8_t buf[16];
  Send(buf, BuildKeepAlive(buf, kSession + 1));
  Events(peer);
  EXPECT_TRUE(RecvAll().empty());
  Send(buf, BuildKeepAlive(buf, kSession));
  Events(peer);
  const std::vector<Dgram> answer = RecvAll();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].Kind(), DGRAM_KEEPALIVE);
  EXPECT_EQ(answer[0].head.uSessionID, kSession);
  Advance(13999);
  Events(peer);
  EXPECT_TRUE(RecvAll().empty());
  Advance(1);
  Events(peer);
  EXPECT_EQ(RecvAll().size(), 1u);
}

// ---- Rate budget -------------------------------------------------------------------

TEST_F(ClientPeerTest, PacketsBeyondTheBudgetWaitAndAreNotLost) {
  CClientPeer peer(Config());
  Handshake(peer);  // the module does not count the opening packet
  EXPECT_EQ(peer.BudgetAvailable(), 200u);
  for (uint32_t i = 0; i < 150; ++i) ASSERT_TRUE(peer.SendPacket(7, &i, 4, false));
  std::vector<Dgram> sent = RecvAll();
  EXPECT_EQ(sent.size(), 150u);
  Advance(60000);
  for (uint32_t i = 150; i < 260; ++i) ASSERT_TRUE(peer.SendPacket(7, &i, 4, false));
  std::vector<Dgram> more = RecvAllButKeepAlives();
  EXPECT_EQ(more.size(), 50u);
  sent.insert(sent.end(), more.begin(), more.end());
  EXPECT_EQ(peer.BudgetAvailable(), 0u);
  EXPECT_EQ(peer.PendingSends(), 60u);
  EXPECT_EQ(peer.Stats().uBudgetStalls, 1u);
  // Room comes back as the first sends leave the 150 s window.
  Advance(90000 - 1);
  Events(peer);
  EXPECT_TRUE(RecvAllButKeepAlives().empty());
  Advance(1);
  Events(peer);
  more = RecvAllButKeepAlives();
  ASSERT_EQ(more.size(), 60u);
  sent.insert(sent.end(), more.begin(), more.end());
  for (uint32_t i = 0; i < 260; ++i) {
    uint32_t v = 0;
    std::memcpy(&v, sent[i].bytes.data() + 16, 4);
    EXPECT_EQ(v, i);
    EXPECT_EQ(sent[i].head.uSeq, kWindowStart + 1 + i);
  }
  EXPECT_EQ(peer.PendingSends(), 0u);
}

TEST_F(ClientPeerTest, QueueLimitsRefuseInsteadOfDropping) {
  ClientConfig c = Config();
  c.uMaxQueuedPackets = 3;
  c.uRateLimit = 1;
  CClientPeer peer(c);
  Handshake(peer);
  EXPECT_TRUE(peer.SendPacket(7, "a", 1, false));  // sent: the budget is used up
  EXPECT_TRUE(peer.SendPacket(7, "b", 1, false));
  EXPECT_TRUE(peer.SendPacket(7, "c", 1, false));
  EXPECT_TRUE(peer.SendPacket(7, "d", 1, false));
  EXPECT_FALSE(peer.SendPacket(7, "e", 1, false)) << "three wait already";
  const std::string big = Pattern(1000, 1);
  EXPECT_EQ(peer.SendStream(7, big.data(), uint32_t(big.size())), 0u) << "larger than the budget";
  EXPECT_EQ(peer.SendStream(7, big.data(), 448), 0u) << "a single packet's size";
  EXPECT_EQ(peer.SendStream(7, big.data(), 65537), 0u);
}

TEST_F(ClientPeerTest, AcknowledgedPacketsNeverOutrunTheServerWindow) {
  ClientConfig c = Config();
  c.uRateLimit = 0;
  CClientPeer peer(c);
  Handshake(peer);
  const uint32_t first = OpenWindow(peer);
  for (uint32_t i = 0; i < 70; ++i) ASSERT_TRUE(peer.SendPacket(7, &i, 4, true));
  std::vector<Dgram> sent = RecvAll();
  // 64 numbers past the oldest unacknowledged one is the farthest the
  // module's window takes without giving it up.
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(sent.back().head.uSeq, first + 63);
  SendAck(first + 1);  // not the oldest: nothing moves
  Events(peer);
  EXPECT_TRUE(RecvAll().empty());
  SendAck(first);
  Events(peer);
  sent = RecvAll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].head.uSeq, first + 65);
}

// A burst of 200 acknowledged packets against a scripted server that answers
// in arrival order, at most drainPerMs per millisecond of the manual clock,
// and loses the first transmission of every dropEvery-th packet (0: none).
// Whenever a packet goes out for the first time, no more may be in flight
// (sent, not yet answered as far as the server knows) than the window
// allows; everything arrives; a loss costs exactly one resend.
struct BurstCase {
  const char* name;
  uint32_t drainPerMs;
  uint32_t dropEvery;
  bool expectCut;  // the window must close somewhere (a queue or a loss)
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class ClientPeerBurstTest : public ClientPeerTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ClientPeerBurstTest, InFlightStaysWithinTheWindow) {
  const BurstCase& bc = GetParam();
  ClientConfig c = Config();
  c.uRateLimit = 0;
  CClientPeer peer(c);
  Handshake(peer);
  const CPeerCore& core = CPeerCore::Of(peer);
  const uint32_t kBurst = 200;
  for (uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(peer.SendPacket(7, &i, 4, true, i));
  std::set<uint32_t> inFlight, answered;
  std::deque<uint32_t> queue;  // arrived, not answered yet
  uint32_t started = 0, dropped = 0, overWindow = 0, peak = 0;
  for (uint32_t ms = 0; answered.size() < kBurst && ms < 60000; ++ms) {
    Dgram d;
    bool anyStarted = false;
    while (Recv(&d, 0)) {
      if (d.Kind() != DGRAM_SINGLE_PACKET) continue;
      const uint32_t seq = d.head.uSeq;
      if (answered.count(seq) == 0 && inFlight.insert(seq).second) {
        anyStarted = true;
        if (bc.dropEvery != 0 && ++started % bc.dropEvery == 0) {
          ++dropped;
          continue;
        }
      }
      queue.push_back(seq);
    }
    if (anyStarted && inFlight.size() > core.Window().Size()) ++overWindow;
    if (inFlight.size() > peak) peak = uint32_t(inFlight.size());
    for (uint32_t k = 0; k < bc.drainPerMs && !queue.empty(); ++k) {
      SendAck(queue.front());
      if (inFlight.erase(queue.front()) != 0) answered.insert(queue.front());
      queue.pop_front();
    }
    Advance(1);
    Events(peer);
  }
  EXPECT_EQ(answered.size(), kBurst);
  EXPECT_EQ(overWindow, 0u) << "packets started beyond the window";
  EXPECT_LE(peak, uint32_t(CCongestionWindow::kMaximum));
  EXPECT_EQ(peer.Stats().uPacketResends, dropped);
  EXPECT_EQ(peer.PendingSends(), 0u);
  if (bc.expectCut)
    EXPECT_LT(core.Window().Threshold(), CCongestionWindow::kMaximum);
  else
    EXPECT_EQ(core.Window().Size(), CCongestionWindow::kMaximum) << "a clean link opens it fully";
}

// A stream holds one place in the window from its start to its end, however
// many packets it sends, and waits for a place like a packet.
TEST_F(ClientPeerTest, StreamsTakeOnePlaceInTheWindowEach) {
  CClientPeer peer(Config());
  Handshake(peer);
  const CPeerCore& core = CPeerCore::Of(peer);
  const uint32_t window = core.Window().Size();
  ASSERT_LT(window, 6u) << "below the module's six streams, or this shows nothing";
  const std::string msg = Pattern(449, 3);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(peer.SendStream(33, msg.data(), 449));
  EXPECT_EQ(RecvAll().size(), 2 * window) << "a data packet and a key packet for each stream started";
  EXPECT_EQ(core.InFlightMessages(), window);
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, ids[0], 0x1));
  Events(peer);
  EXPECT_EQ(core.Window().Size(), window + 1);
  const std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 4u) << "its place and the new one";
  EXPECT_EQ(d[0].head.uStreamID, ids[window]);
  EXPECT_EQ(d[2].head.uStreamID, ids[window + 1]);
}

INSTANTIATE_TEST_SUITE_P(Links, ClientPeerBurstTest,
                         ::testing::Values(BurstCase{"clean", 1000, 0, false},
                                           BurstCase{"one answer per ms: a queue forms", 1, 0, true},
                                           BurstCase{"every 10th packet lost once", 1000, 10, true}));

// ---- The application's view: events, figures, leaving -------------------------

TEST_F(ClientPeerTest, ServiceAndCheckEventsClearTheEventWhenNothingIsReady) {
  CClientPeer peer(Config());
  Handshake(peer);
  SendHead(Head(kSession, 40, 0, 'S', 0, 0), "one");
  const std::string msg = Pattern(1000, 5);
  SendHead(Head(kSession, 41, IM_FLAGS_LAST_KEY_PACKET, 's', 0, 3), msg.substr(0, 448));
  ClientEvent ev;
  ASSERT_EQ(peer.Service(0, &ev), 1);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_PACKET);
  ASSERT_EQ(peer.Service(0, &ev), 1);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_STREAM);
  EXPECT_NE(ev.pData, nullptr);
  // Nothing new: the previous event (and its data pointer, no longer
  // valid) must not come back, whichever call the loop makes.
  EXPECT_EQ(peer.Service(0, &ev), 0);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_NONE);
  EXPECT_EQ(ev.pData, nullptr);
  ev.eType = CLIENT_EVENT_STREAM;
  EXPECT_EQ(peer.Service(5, &ev), 0);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_NONE);
  ev.eType = CLIENT_EVENT_PACKET;
  EXPECT_EQ(peer.CheckEvents(&ev), 0);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_NONE);
  peer.Disconnect();
  ev.eType = CLIENT_EVENT_PACKET;
  EXPECT_EQ(peer.Service(0, &ev), -1);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_NONE);
}

TEST_F(ClientPeerTest, RoundTripIsTheAcknowledgementReplyTimeTheAnswer) {
  CClientPeer peer(Config());
  Handshake(peer);  // acknowledged at once: a round trip of 0 ms, shown as 1
  RecvAll();
  EXPECT_EQ(peer.Stats().uRoundTripMs, 1u);
  EXPECT_EQ(peer.Stats().uReplyMs, 0u) << "no answer yet";
  // The server's host answers the opening packet 10 ms later, as the
  // module's send path does.
  Advance(10);
  SendHead(Head(kSession, 9, 0, 'S', 0, 0), "hello");
  ASSERT_EQ(Events(peer).size(), 1u);
  EXPECT_EQ(peer.Stats().uReplyMs, 10u);
  // Requests acknowledged after 1 or 3 ms and answered after 4 or 10 ms:
  // the figures settle on the means, not below them.
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(peer.SendPacket(7, "ping", 4, true));
    Dgram d;
    ASSERT_TRUE(Recv(&d));
    Advance(i % 2 ? 3 : 1);
    SendAck(d.head.uSeq);
    Events(peer);
    Advance(i % 2 ? 7 : 3);
    SendHead(Head(kSession, 7, 0, 'S', 0, 0), "pong");
    ASSERT_EQ(Events(peer).size(), 1u);
  }
  EXPECT_EQ(peer.Stats().uRoundTripMs, 2u);
  EXPECT_GE(peer.Stats().uReplyMs, 6u);
  EXPECT_LE(peer.Stats().uReplyMs, 8u);
  // A packet from the server that follows no message of ours is no answer.
  const uint32_t reply = peer.Stats().uReplyMs;
  Advance(500);
  SendHead(Head(kSession, 7, 0, 'S', 0, 0), "push");
  ASSERT_EQ(Events(peer).size(), 1u);
  EXPECT_EQ(peer.Stats().uReplyMs, reply);
}

TEST_F(ClientPeerTest, DisconnectStopsEverythingAtOnce) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(5000, 3);
  ASSERT_NE(peer.SendStream(30, msg.data(), uint32_t(msg.size())), 0u);
  ASSERT_TRUE(peer.SendPacket(7, "x", 1, true));
  SendHead(Head(kSession, 40, 0, 'S', 0, 0), "queued");  // an event not taken yet
  peer.Flush(20);
  RecvAll();
  ASSERT_GT(peer.PendingSends(), 0u);
  const uint16_t oldPort = peer.LocalPort();

  peer.Disconnect();
  EXPECT_EQ(peer.State(), CLIENT_DISCONNECTED);
  EXPECT_EQ(peer.PendingSends(), 0u);
  EXPECT_EQ(peer.SocketHandle(), -1);
  ClientEvent ev;
  EXPECT_EQ(peer.Service(0, &ev), -1) << "the queued event is dropped";
  // No keep-alive, resend or stream timer goes out any more.
  for (int i = 0; i < 10; ++i) {
    Advance(30000);
    EXPECT_EQ(peer.Service(0, &ev), -1);
  }
  EXPECT_TRUE(RecvAll().empty());
  EXPECT_FALSE(peer.SendPacket(7, "x", 1, true));

  // Connecting again takes a new socket: the server sees a new address and
  // opens a new session.
  ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort()));
  Dgram d;
  ASSERT_TRUE(Recv(&d));
  EXPECT_EQ(d.Kind(), DGRAM_CREATE_REQUEST);
  EXPECT_NE(m_usClientPort, oldPort);
  peer.Disconnect();
}

// What a readiness loop driving many peers needs: the socket and the next
// timer of each.
TEST_F(ClientPeerTest, SocketHandleAndNextTimerForAReadinessLoop) {
  CClientPeer peer(Config());
  EXPECT_EQ(peer.SocketHandle(), -1);
  EXPECT_EQ(peer.NextTimerMs(), UINT32_MAX) << "disconnected: nothing to do";
  ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort()));
  EXPECT_NE(peer.SocketHandle(), -1);
  EXPECT_NE(peer.LocalPort(), 0);
  EXPECT_EQ(peer.NextTimerMs(), 1000u) << "the create request's resend";
  peer.Disconnect();
  RecvAll();
  Handshake(peer);
  EXPECT_EQ(peer.NextTimerMs(), 14000u) << "the next keep-alive";
  ASSERT_TRUE(peer.SendPacket(7, "x", 1, true));
  Advance(1000);
  EXPECT_EQ(peer.NextTimerMs(), 3000u) << "the packet's resend";
  RecvAll();
}

// FeedDatagram, the entry point of the fuzz target: the whole session is
// driven by datagrams handed straight to the peer.
TEST_F(ClientPeerTest, FedDatagramsDriveThePeerLikeTheSocket) {
  CClientPeer peer(Config());
  CPeerCore& core = CPeerCore::Of(peer);
  ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort(), 9, "hi", 2));
  const uint32_t ip = core.ServerIP();
  const uint16_t port = core.ServerPort();
  uint8_t buf[600];
  ASSERT_TRUE(core.FeedDatagram(buf, BuildCreateReply(buf, kSession, core.InitSeq(), kWindowStart), ip, port));
  ASSERT_TRUE(core.FeedDatagram(buf, BuildSingleAck(buf, kSession, kWindowStart), ip, port));
  ClientEvent ev;
  ASSERT_EQ(peer.CheckEvents(&ev), 1);
  EXPECT_EQ(ev.eType, CLIENT_EVENT_CONNECTED);
  uint32_t x = 777;
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  for (int i = 0; i < 20000; ++i) {
    const uint32_t len = next() % 600;
    for (uint32_t k = 0; k < len; ++k) buf[k] = uint8_t(next());
    if (len >= 16 && next() % 2) StoreHead(buf, Head(kSession, uint16_t(next() % 3 ? next() % 50 : 0xFFFF),
                                                      uint8_t(next() % 8), "Ssc"[next() % 3], next() % 70,
                                                      next() % 4 ? next() % 8 : 0));
    while (!core.FeedDatagram(buf, len, next() % 16 ? ip : ip + 1, port))
      while (peer.CheckEvents(&ev) == 1) {
      }
  }
  while (peer.CheckEvents(&ev) == 1) {
  }
  EXPECT_EQ(peer.State(), CLIENT_CONNECTED);
  StoreHead(buf, Head(kSession, 50, 0, 'S', 0, 0));
  std::memcpy(buf + 16, "still here", 10);
  ASSERT_TRUE(core.FeedDatagram(buf, 26, ip, port));
  ASSERT_EQ(peer.CheckEvents(&ev), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.pData), ev.uLength), "still here");
  RecvAll();
}

}  // namespace
