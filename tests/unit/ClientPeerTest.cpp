// SPDX-License-Identifier: MIT
// The peer library against a scripted server: a plain UDP socket in the test
// that reads what the client sends and answers datagram by datagram, on the
// manual clock.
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

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "client/CongestionWindow.h"
#include "client/LinkConditioner.h"
#include "client/PeerCore.h"
#include "client/RateBudget.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"

using namespace dgfclient;

namespace {

const uint32_t kLocalhost = MakeIPv4(127, 0, 0, 1);

struct Dgram {
  IMHead head;
  std::vector<uint8_t> bytes;
  std::string Payload() const { return std::string(bytes.begin() + 16, bytes.end()); }
  DatagramKind Kind() const { return Classify(bytes.data(), uint32_t(bytes.size())); }
};

struct Ev {
  ClientEventType type;
  uint16_t cmd;
  bool acked;
  uint32_t stream;
  int32_t code;
  uint32_t tag;
  std::string data;
};

IMHead Head(uint32_t sid, uint16_t cmd, uint8_t flags, char type, uint32_t seq, uint32_t stream) {
  IMHead h;
  h.uSessionID = sid;
  h.usCmd = cmd;
  h.ucFlags = flags;
  h.cCmdType = type;
  h.uSeq = seq;
  h.uStreamID = stream;
  return h;
}

std::string Pattern(uint32_t len, uint32_t seed) {
  std::string s(len, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

class ClientPeerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSession = 0x10000401;
  static constexpr uint32_t kWindowStart = 5000;

  void SetUp() override {
    port::SetManualClock(1000000);
    ASSERT_TRUE(m_Server.Open(kLocalhost, 0));
  }
  void TearDown() override { port::SetRealClock(); }

  ClientConfig Config() {
    ClientConfig c;
    c.uSeed = 42;
    return c;
  }

  // The next datagram the client sent, waiting up to timeoutMs of real time.
  bool Recv(Dgram* d, uint32_t timeoutMs = 200) {
    if (!m_Server.WaitReadable(timeoutMs)) return false;
    uint8_t buf[2048];
    uint32_t ip = 0;
    uint16_t port = 0;
    const int32_t n = m_Server.RecvFrom(buf, sizeof buf, &ip, &port);
    if (n < 0) return false;
    m_uClientIP = ip;
    m_usClientPort = port;
    d->bytes.assign(buf, buf + n);
    if (n >= 16) d->head = LoadHead(buf);
    return true;
  }
  // Everything the client has sent so far.
  std::vector<Dgram> RecvAll() {
    std::vector<Dgram> out;
    Dgram d;
    while (Recv(&d, 5)) out.push_back(d);
    return out;
  }
  // The same without keep-alives (for tests that move the clock far).
  std::vector<Dgram> RecvAllButKeepAlives() {
    std::vector<Dgram> out;
    for (Dgram& d : RecvAll())
      if (d.Kind() != DGRAM_KEEPALIVE) out.push_back(d);
    return out;
  }
  void Send(const void* p, uint32_t len) { m_Server.SendTo(p, len, m_uClientIP, m_usClientPort); }
  void SendHead(const IMHead& h, const std::string& payload = std::string()) {
    uint8_t buf[2048];
    StoreHead(buf, h);
    std::memcpy(buf + 16, payload.data(), payload.size());
    Send(buf, uint32_t(16 + payload.size()));
  }
  void SendAck(uint32_t seq) { SendHead(Head(kSession, 0xFFFF, 0, 'S', seq, 0)); }

  // Every event the client has ready after reading what has arrived.
  std::vector<Ev> Events(CClientPeer& peer) {
    std::vector<Ev> out;
    ClientEvent ev;
    while (peer.Service(0, &ev) == 1) {
      out.push_back(Ev{ev.eType, ev.usCmd, ev.bAcknowledged, ev.uStreamID, ev.nCode, ev.uTag,
                       std::string(reinterpret_cast<const char*>(ev.pData), ev.uLength)});
    }
    return out;
  }
  void Advance(uint32_t ms) { port::AdvanceClock(ms); }

  // Runs the handshake to CONNECTED; the opening packet is command 9, "hello".
  void Handshake(CClientPeer& peer) {
    ASSERT_TRUE(peer.Connect(kLocalhost, m_Server.LocalPort(), 9, "hello", 5));
    Dgram d;
    ASSERT_TRUE(Recv(&d));
    ASSERT_EQ(d.Kind(), DGRAM_CREATE_REQUEST);
    m_uPeerInitSeq = d.head.uSeq;
    uint8_t buf[16];
    Send(buf, BuildCreateReply(buf, kSession, d.head.uSeq, kWindowStart));
    EXPECT_TRUE(Events(peer).empty());
    ASSERT_TRUE(Recv(&d));
    EXPECT_EQ(d.Kind(), DGRAM_SINGLE_PACKET);
    EXPECT_EQ(d.head.uSessionID, kSession);
    EXPECT_EQ(d.head.usCmd, 9);
    EXPECT_EQ(d.head.ucFlags, IM_FLAG_ACK_WANTED);
    EXPECT_EQ(d.head.uSeq, kWindowStart);
    EXPECT_EQ(d.Payload(), "hello");
    SendAck(kWindowStart);
    const std::vector<Ev> ev = Events(peer);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, CLIENT_EVENT_CONNECTED);
    EXPECT_EQ(peer.State(), CLIENT_CONNECTED);
  }

  // Opens the congestion window all the way: acknowledged packets, each
  // answered at once. Returns the number the next single packet takes.
  uint32_t OpenWindow(CClientPeer& peer) {
    uint32_t next = kWindowStart + 1;
    while (CPeerCore::Of(peer).Window().Size() < CCongestionWindow::kMaximum) {
      EXPECT_TRUE(peer.SendPacket(7, "w", 1, true));
      Dgram d;
      EXPECT_TRUE(Recv(&d));
      EXPECT_EQ(d.head.uSeq, next);
      SendAck(next++);
      Events(peer);
    }
    return next;
  }

  CClientSocket m_Server;
  uint32_t m_uClientIP = 0;
  uint16_t m_usClientPort = 0;
  uint32_t m_uPeerInitSeq = 0;
};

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

// ---- Streams to the server ------------------------------------------------------------

struct Segment {
  std::vector<Dgram> packets;
};

TEST_F(ClientPeerTest, StreamsAreCutIntoSegmentsOfEightDataPackets) {
  struct Case {
    uint32_t len;
    std::vector<uint32_t> segmentData;  // data packets per segment
    bool uniform = false;               // every byte the same
  } cases[] = {
      {449, {1}},          // a data packet and a 1-byte key packet
      {9 * 448, {8}},      // 8 data packets and a full key packet, the last
      {9 * 448 + 1, {8, 0}},
      {65536, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 2}},
      // The second key packet would repeat the first byte for byte: its last
      // data packet closes the segment and the key packet goes alone.
      {27 * 448, {8, 7, 0, 8}, true},
  };
  for (const Case& c : cases) {
    CClientPeer peer(Config());
    Handshake(peer);
    const std::string msg = c.uniform ? std::string(c.len, 'z') : Pattern(c.len, c.len);
    const uint32_t id = peer.SendStream(33, msg.data(), c.len);
    ASSERT_NE(id, 0u);
    std::string got;
    for (size_t s = 0; s < c.segmentData.size(); ++s) {
      const std::vector<Dgram> seg = RecvAll();
      ASSERT_EQ(seg.size(), c.segmentData[s] + 1) << c.len << " segment " << s;
      for (uint32_t i = 0; i < c.segmentData[s]; ++i) {
        EXPECT_EQ(seg[i].Kind(), DGRAM_DATA_PACKET);
        EXPECT_EQ(seg[i].head.uSeq, i);
        EXPECT_EQ(seg[i].head.ucFlags, 0);
        EXPECT_EQ(seg[i].bytes.size(), 464u);
      }
      const Dgram& key = seg.back();
      const bool last = s + 1 == c.segmentData.size();
      EXPECT_EQ(key.Kind(), DGRAM_KEY_PACKET);
      EXPECT_EQ(key.head.uSeq, c.segmentData[s]);
      EXPECT_EQ(key.head.ucFlags, last ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET);
      for (const Dgram& p : seg) {
        EXPECT_EQ(p.head.uStreamID, id);
        EXPECT_EQ(p.head.usCmd, 33);
        EXPECT_EQ(p.head.cCmdType, IM_TYPE_STREAM);
        got += p.Payload();
      }
      uint8_t buf[16];
      Send(buf, BuildMaskAck(buf, kSession, id, (1u << c.segmentData[s]) - 1));
      const std::vector<Ev> ev = Events(peer);
      if (last) {
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_SENT);
        EXPECT_EQ(ev[0].stream, id);
        EXPECT_EQ(ev[0].code, STREAM_DELIVERED);
      } else {
        EXPECT_TRUE(ev.empty());
      }
    }
    EXPECT_EQ(got, msg);
    EXPECT_EQ(peer.PendingSends(), 0u);
  }
}

TEST_F(ClientPeerTest, StreamResendsSelectivelyAndOnItsTimer) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(5 * 448 + 10, 3);  // 5 data packets and a key packet
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 6u);
  // No answer: the key packet alone is resent at each firing.
  Advance(1000);
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_KEY_PACKET);
  // Mask without slots 1 and 3: those two go again, marked as resent.
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, id, 0x15));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].head.uSeq, 1u);
  EXPECT_EQ(d[1].head.uSeq, 3u);
  for (const Dgram& p : d) EXPECT_EQ(p.head.ucFlags, IM_FLAG_RESENT);
  EXPECT_EQ(d[1].Payload(), msg.substr(3 * 448, 448));
  Send(buf, BuildSlotAck(buf, kSession, id, 1));
  Events(peer);
  Advance(1000);
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u) << "the timer resends what is still missing";
  EXPECT_EQ(d[0].head.uSeq, 3u);
  Send(buf, BuildSlotAck(buf, kSession, id, 9));  // outside the segment: ignored
  EXPECT_TRUE(Events(peer).empty());
  Send(buf, BuildSlotAck(buf, kSession, id, 3));
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_SENT);
}

TEST_F(ClientPeerTest, StreamFailsAfterItsFirings) {
  ClientConfig c = Config();
  c.uStreamFirings = 4;
  CClientPeer peer(c);
  Handshake(peer);
  const std::string msg = Pattern(1000, 4);
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  RecvAll();
  for (int i = 1; i < 4; ++i) {
    Advance(1000);
    EXPECT_TRUE(Events(peer).empty());
    EXPECT_EQ(RecvAll().size(), 1u) << "key packet resent at firing " << i;
  }
  Advance(1000);
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_FAILED);
  EXPECT_EQ(ev[0].stream, id);
  EXPECT_EQ(ev[0].code, STREAM_RETRIES_EXHAUSTED);
  EXPECT_TRUE(RecvAll().empty());
}

// Before the mask the key packet keeps the long interval (the module takes a
// key packet resent within 500 ms of its segment's close for the next
// segment's); after it the missing data packets follow the round trip (1 ms
// here) with the floor, doubling up to the long interval, and the segment
// still fails at its deadline.
TEST_F(ClientPeerTest, StreamResendsMissingDataOnTheRoundTripAndTheKeyPacketOnTheInterval) {
  struct Case {
    uint32_t minRetry, retry, firings;
  } cases[] = {
      {40, 1000, 3},    // the floor: 40, 80, 160 ... 1000
      {1, 1000, 3},     // twice the round trip plus 20 ms: 22, 44, ...
      {1000, 1000, 3},  // floor at the interval: one resend per second, as a fixed timer
      {300, 500, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minRetry);
    ClientConfig config = Config();
    config.uStreamMinRetryMs = c.minRetry;
    config.uStreamRetryMs = c.retry;
    config.uStreamFirings = c.firings;
    CClientPeer peer(config);
    Handshake(peer);
    const std::string msg = Pattern(2 * 448 + 10, 8);  // 2 data packets and a key packet
    const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
    ASSERT_EQ(RecvAll().size(), 3u);
    Advance(c.retry - 1);
    EXPECT_TRUE(Events(peer).empty());
    EXPECT_TRUE(RecvAll().empty()) << "no key packet resent before the interval";
    Advance(1);
    Events(peer);
    std::vector<Dgram> d = RecvAll();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Kind(), DGRAM_KEY_PACKET);

    uint8_t buf[16];
    Send(buf, BuildMaskAck(buf, kSession, id, 0x1));  // slot 1 missing: resent at once
    Events(peer);
    ASSERT_EQ(RecvAll().size(), 1u);
    uint32_t now = c.retry;
    const uint32_t deadline = c.retry * c.firings;
    uint32_t interval = std::max(c.minRetry, 2u * 1 + 20);
    while (now + interval < deadline) {
      Advance(interval - 1);
      EXPECT_TRUE(Events(peer).empty());
      EXPECT_TRUE(RecvAll().empty()) << "early at " << now + interval - 1;
      Advance(1);
      now += interval;
      EXPECT_TRUE(Events(peer).empty());
      d = RecvAll();
      ASSERT_EQ(d.size(), 1u) << "resend due at " << now;
      EXPECT_EQ(d[0].head.uSeq, 1u);
      EXPECT_EQ(d[0].head.ucFlags, IM_FLAG_RESENT);
      interval = std::min(2 * interval, c.retry);
    }
    Advance(deadline - now);
    const std::vector<Ev> ev = Events(peer);
    ASSERT_EQ(ev.size(), 1u) << "the segment fails at its deadline";
    EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_FAILED);
    EXPECT_EQ(ev[0].code, STREAM_RETRIES_EXHAUSTED);
    EXPECT_TRUE(RecvAll().empty());
  }
}

// Against a module in the fast-recovery mode the key packet too is resent on
// the round trip (1 ms here: twice that plus 10 ms), doubling up to the
// interval.
TEST_F(ClientPeerTest, InTheFastRecoveryModeTheKeyPacketIsResentOnTheRoundTrip) {
  ClientConfig config = Config();
  config.bFastRecovery = true;
  CClientPeer peer(config);
  Handshake(peer);
  const std::string msg = Pattern(2 * 448 + 10, 8);
  peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 3u);
  for (const uint32_t interval : {12u, 24u, 48u, 96u, 192u, 384u, 768u, 1000u, 1000u}) {
    Advance(interval - 1);
    EXPECT_TRUE(Events(peer).empty());
    EXPECT_TRUE(RecvAll().empty()) << "early, " << interval;
    Advance(1);
    Events(peer);
    const std::vector<Dgram> d = RecvAll();
    ASSERT_EQ(d.size(), 1u) << interval;
    EXPECT_EQ(d[0].Kind(), DGRAM_KEY_PACKET);
  }
}

TEST_F(ClientPeerTest, SlotAcknowledgementStartsTheResendIntervalsAgain) {
  CClientPeer peer(Config());  // floor 40 ms
  Handshake(peer);
  const std::string msg = Pattern(2 * 448 + 10, 9);
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 3u);
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, id, 0x0));
  Events(peer);
  ASSERT_EQ(RecvAll().size(), 2u);
  Advance(40);
  Events(peer);
  ASSERT_EQ(RecvAll().size(), 2u);  // next after 80 ms
  Advance(50);
  Send(buf, BuildSlotAck(buf, kSession, id, 0));
  Events(peer);
  Send(buf, BuildSlotAck(buf, kSession, id, 0));  // a repeated answer moves nothing
  Events(peer);
  Advance(39);
  Events(peer);
  EXPECT_TRUE(RecvAll().empty()) << "80 ms after the last firing is not the schedule any more";
  Advance(1);
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u) << "40 ms after the answer";
  EXPECT_EQ(d[0].head.uSeq, 1u);
  Send(buf, BuildSlotAck(buf, kSession, id, 1));
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_SENT);
}

TEST_F(ClientPeerTest, StreamHeldAcknowledgementEndsTheStream) {
  struct Case {
    bool delivered;
    ClientEventType type;
    int32_t code;
  } cases[] = {{true, CLIENT_EVENT_STREAM_SENT, STREAM_DELIVERED},
               {false, CLIENT_EVENT_STREAM_FAILED, STREAM_DROPPED_BY_SERVER}};
  for (const Case& c : cases) {
    CClientPeer peer(Config());
    Handshake(peer);
    const std::string msg = Pattern(20 * 448, 5);
    const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
    RecvAll();
    // A delivered stream is named by uSeq; a dropped one has uSeq 0 and its id in uStreamID.
    SendHead(Head(kSession, 0xFFFF, 0x04, 'c', 0, 99));  // names no stream of ours
    EXPECT_TRUE(Events(peer).empty());
    SendHead(c.delivered ? Head(kSession, 0xFFFF, 0x04, 'c', id, 8)
                         : Head(kSession, 0xFFFF, 0x04, 'c', 0, id));
    const std::vector<Ev> ev = Events(peer);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].code, c.code);
    Advance(5000);
    Events(peer);
    EXPECT_TRUE(RecvAll().empty()) << "nothing left of the stream";
  }
}

TEST_F(ClientPeerTest, NextSegmentWaitsForAnswersToResentKeyPackets) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(12 * 448, 6);  // 8 data + key, then 2 data + key
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 9u);
  Advance(1000);
  Events(peer);
  ASSERT_EQ(RecvAll().size(), 1u);  // key packet resent: two answers may come
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, id, 0xFF));
  Events(peer);
  EXPECT_TRUE(RecvAll().empty()) << "the second answer is still on its way";
  Send(buf, BuildMaskAck(buf, kSession, id, 0xFF));  // answer to the resent copy
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 3u);
  // Its mask was not taken for the new segment: only a fresh one completes it.
  Send(buf, BuildMaskAck(buf, kSession, id, 0x1));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uSeq, 1u);
}

// A data packet resent again before its answer came: the answer to the other
// copy, still on its way, would be taken for the same slot of the next
// segment, so the next segment waits for it or the settle time (22 ms here).
TEST_F(ClientPeerTest, NextSegmentWaitsForAnswersToResentDataPackets) {
  for (const bool secondAnswer : {true, false}) {
    SCOPED_TRACE(secondAnswer);
    CClientPeer peer(Config());
    Handshake(peer);
    const std::string msg = Pattern(12 * 448, 10);  // 8 data + key, then 2 data + key
    const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
    ASSERT_EQ(RecvAll().size(), 9u);
    uint8_t buf[16];
    Send(buf, BuildMaskAck(buf, kSession, id, 0xFE));
    Events(peer);
    ASSERT_EQ(RecvAll().size(), 1u);  // slot 0 at once
    Advance(40);
    Events(peer);
    ASSERT_EQ(RecvAll().size(), 1u);  // and again: two answers may come
    Send(buf, BuildSlotAck(buf, kSession, id, 0));
    Events(peer);
    EXPECT_TRUE(RecvAll().empty()) << "the second answer is still on its way";
    if (secondAnswer) {
      Send(buf, BuildSlotAck(buf, kSession, id, 0));
    } else {
      Advance(21);
      Events(peer);
      EXPECT_TRUE(RecvAll().empty());
      Advance(1);
    }
    Events(peer);
    EXPECT_EQ(RecvAll().size(), 3u) << "the next segment goes";
  }
}

TEST_F(ClientPeerTest, AtMostSixStreamsAreInFlight) {
  CClientPeer peer(Config());
  Handshake(peer);
  OpenWindow(peer);
  const std::string msg = Pattern(449, 7);
  uint32_t ids[7];
  for (uint32_t& id : ids) ASSERT_NE(id = peer.SendStream(33, msg.data(), 449), 0u);
  EXPECT_EQ(RecvAll().size(), 12u) << "six streams of two packets";
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, ids[2], 0x1));
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].stream, ids[2]);
  const std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].head.uStreamID, ids[6]);
}

// ---- Streams from the server ------------------------------------------------------------

class ServerStream {
 public:
  ServerStream(uint32_t id, const std::string& msg) : m_id(id), m_msg(msg) {}
  // Packet i of the message as the module cuts it (segments of 32).
  std::vector<uint8_t> Packet(uint32_t i, bool resent = false) const {
    const uint32_t n = (uint32_t(m_msg.size()) + 447) / 448;
    const uint32_t seg = i / 33, slot = i % 33;
    const uint32_t segStart = seg * 33;
    const uint32_t segData = n - segStart - 1 < 32 ? n - segStart - 1 : 32;
    uint8_t b[464];
    IMHead h;
    if (slot == segData) {
      h = Head(kSession(), 40, segStart + segData == n - 1 ? 0x07 : 0x03, 's', segData, m_id);
    } else {
      h = Head(kSession(), 40, resent ? 0x01 : 0x00, 's', slot, m_id);
    }
    StoreHead(b, h);
    const uint32_t off = i * 448;
    const uint32_t len = uint32_t(m_msg.size()) - off < 448 ? uint32_t(m_msg.size()) - off : 448;
    std::memcpy(b + 16, m_msg.data() + off, len);
    return std::vector<uint8_t>(b, b + 16 + len);
  }
  static uint32_t kSession() { return 0x10000401; }

 private:
  uint32_t m_id;
  std::string m_msg;
};

TEST_F(ClientPeerTest, StreamFromTheServerIsReassembledAndAnswered) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(40 * 448 + 100, 8);  // 41 packets: 32 + key, 7 + key
  ServerStream s(5, msg);
  // Segment 1 out of order, slot 3 missing at first; the key packet last.
  for (int i = 31; i >= 0; --i) {
    if (i == 3) continue;
    const std::vector<uint8_t> p = s.Packet(uint32_t(i));
    Send(p.data(), uint32_t(p.size()));
  }
  std::vector<uint8_t> key = s.Packet(32);
  Send(key.data(), uint32_t(key.size()));
  EXPECT_TRUE(Events(peer).empty());
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_MASK_ACK);
  EXPECT_EQ(d[0].head.uSeq, 5u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFF7u);
  // The key packet again: answered with the same mask.
  Send(key.data(), uint32_t(key.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFF7u);
  // The resend of slot 3 is answered with a slot acknowledgement and closes the segment.
  std::vector<uint8_t> p3 = s.Packet(3, true);
  Send(p3.data(), uint32_t(p3.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_SLOT_ACK);
  EXPECT_EQ(d[0].head.uStreamID, 3u);
  // The key packet resent once more (its answer lost), now that the segment
  // is closed and the next is empty: the full mask of the closed segment.
  Send(key.data(), uint32_t(key.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFFFu);
  // A late resend of slot 3 while the next segment has no key packet: answered, not stored.
  Send(p3.data(), uint32_t(p3.size()));
  Events(peer);
  EXPECT_EQ(RecvAll().size(), 1u);
  // Segment 2.
  for (uint32_t i = 33; i < 41; ++i) {
    const std::vector<uint8_t> p = s.Packet(i);
    Send(p.data(), uint32_t(p.size()));
  }
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM);
  EXPECT_EQ(ev[0].stream, 5u);
  EXPECT_EQ(ev[0].cmd, 40);
  EXPECT_EQ(ev[0].data, msg);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0x7Fu);
  // A late copy of any packet of the finished stream: the stream-held
  // acknowledgement, and nothing is delivered again.
  const std::vector<uint8_t> last = s.Packet(40);
  Send(last.data(), uint32_t(last.size()));
  EXPECT_TRUE(Events(peer).empty());
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_STREAM_HELD_ACK);
  EXPECT_EQ(d[0].head.uSessionID, kSession);
  EXPECT_EQ(d[0].head.uSeq, 5u) << "a delivered stream is named by uSeq";
  EXPECT_EQ(d[0].head.uStreamID, 7u) << "the data count of its last key packet";
}

// A module in that mode never repeats a key packet in its next segment: a
// copy of the one that closed a segment is a duplicate within one and a half
// round trips plus 5 ms of the close (unanswered), a resend after.
TEST_F(ClientPeerTest, InTheFastRecoveryModeAnEarlyCopyOfTheClosingKeyPacketIsNotAnswered) {
  ClientConfig config = Config();
  config.bFastRecovery = true;
  CClientPeer peer(config);
  Handshake(peer);  // round trip 1 ms: the window is 1 + 0 + 5 = 6 ms
  const std::string msg = Pattern(40 * 448 + 100, 3);
  ServerStream s(6, msg);
  for (uint32_t i = 0; i <= 32; ++i) {
    const std::vector<uint8_t> p = s.Packet(i);
    Send(p.data(), uint32_t(p.size()));
  }
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFFFu);
  const std::vector<uint8_t> key = s.Packet(32);
  Advance(5);
  Send(key.data(), uint32_t(key.size()));
  Events(peer);
  EXPECT_TRUE(RecvAll().empty()) << "a duplicate";
  Advance(1);
  Send(key.data(), uint32_t(key.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u) << "a resend";
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFFFu);
}

TEST_F(ClientPeerTest, IncomingStreamsThatTakeTooLongAreDropped) {
  CClientPeer peer(Config());
  Handshake(peer);
  ServerStream s(6, Pattern(3 * 448, 9));
  const std::vector<uint8_t> p0 = s.Packet(0);
  Send(p0.data(), uint32_t(p0.size()));
  Events(peer);
  Advance(65001);
  Events(peer);
  // Its id is finished: a late packet gets the stream-held answer, no delivery.
  for (uint32_t i = 1; i < 3; ++i) {
    const std::vector<uint8_t> p = s.Packet(i);
    Send(p.data(), uint32_t(p.size()));
  }
  EXPECT_TRUE(Events(peer).empty());
  const std::vector<Dgram> d = RecvAllButKeepAlives();
  ASSERT_EQ(d.size(), 2u);
  for (const Dgram& x : d) {
    EXPECT_EQ(x.Kind(), DGRAM_STREAM_HELD_ACK);
    EXPECT_EQ(x.head.uSeq, 0u) << "a dropped stream names no stream by uSeq";
    EXPECT_EQ(x.head.uStreamID, 6u);
  }
}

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

// ---- Loss injection ---------------------------------------------------------------------

TEST(LinkConditionerTest, SeededLossRepeatsAndBoundsRepeatedDrops) {
  LinkConditions lc;
  lc.fLoss = 0.5;
  CLinkConditioner a, b;
  a.Configure(lc, 9);
  b.Configure(lc, 9);
  uint8_t d[32] = {};
  int lost = 0;
  for (int i = 0; i < 1000; ++i) {
    d[20] = uint8_t(i);
    const bool pa = a.Pass(d, sizeof d);
    EXPECT_EQ(pa, b.Pass(d, sizeof d));
    lost += pa ? 0 : 1;
  }
  EXPECT_NEAR(lost, 500, 60);

  lc.fLoss = 0.9;
  lc.uMaxRepeatDrops = 2;
  CLinkConditioner c;
  c.Configure(lc, 3);
  for (int msg = 0; msg < 50; ++msg) {
    d[20] = uint8_t(msg);
    int run = 0;
    for (int copy = 0; copy < 10; ++copy) {
      d[0] = uint8_t(copy);  // the session id is not part of a datagram's identity
      if (c.Pass(d, sizeof d)) break;
      ++run;
    }
    EXPECT_LE(run, 2);
  }
}

TEST(LinkConditionerTest, DelayKeepsOrder) {
  LinkConditions lc;
  lc.uDelayMs = 10;
  lc.uJitterMs = 50;
  CLinkConditioner c;
  c.Configure(lc, 1);
  for (uint8_t i = 0; i < 100; ++i) c.Hold(&i, 1, 1, 2, 1000 + i);
  uint32_t now = 1000, len = 0, ip = 0;
  uint16_t port = 0;
  uint8_t expect = 0;
  while (c.HeldCount() != 0) {
    while (const uint8_t* p = c.PeekDue(now, &len, &ip, &port)) {
      EXPECT_EQ(*p, expect++);
      EXPECT_GE(now, 1010u);
      c.PopDue();
    }
    ++now;
  }
  EXPECT_EQ(expect, 100);
}

// Reordering: every datagram leaves exactly once, none earlier than its
// delay nor later than delay + jitter + the hold-back, the same seed gives
// the same order, and the share overtaken is about fReorder.
TEST(LinkConditionerTest, ReorderDeliversEachDatagramOnceWithinItsBound) {
  struct Case {
    uint32_t uDelayMs, uJitterMs;
    double fReorder;
    uint32_t uReorderMs;
  };
  const Case cases[] = {
      {0, 0, 0.2, 5},     // reordering without any other delay
      {20, 0, 0.05, 15},  // the soak's link
      {20, 10, 0.5, 30},  // jitter as well, half held back
      {5, 0, 1.0, 10},    // all held back: the order is kept again
      {10, 5, 0.0, 50},   // no share: jitter alone, in order
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "delay " << k.uDelayMs << " jitter " << k.uJitterMs << " reorder "
                                      << k.fReorder << " by " << k.uReorderMs);
    LinkConditions lc;
    lc.uDelayMs = k.uDelayMs;
    lc.uJitterMs = k.uJitterMs;
    lc.fReorder = k.fReorder;
    lc.uReorderMs = k.uReorderMs;
    auto run = [&](std::vector<uint16_t>* pOrder) {
      CLinkConditioner c;
      c.Configure(lc, 77);
      EXPECT_TRUE(c.Delays());
      const uint32_t kCount = 2000, kStart = 0xFFFFF000u;  // across the wrap of the tick counter
      std::vector<uint32_t> sentAt(kCount);
      uint32_t now = kStart, next = 0, len = 0, ip = 0;
      uint16_t port = 0;
      while (pOrder->size() < kCount) {
        if (next < kCount && (now & 1)) {  // one every 2 ms
          uint8_t d[4] = {uint8_t(next), uint8_t(next >> 8), 1, 2};
          sentAt[next] = now;
          c.Hold(d, sizeof d, 7, 9, now);
          ++next;
        }
        while (const uint8_t* p = c.PeekDue(now, &len, &ip, &port)) {
          EXPECT_EQ(len, 4u);
          EXPECT_EQ(ip, 7u);
          EXPECT_EQ(port, 9);
          const uint16_t i = uint16_t(p[0] | p[1] << 8);
          const uint32_t waited = now - sentAt[i];
          EXPECT_GE(waited, k.uDelayMs);
          EXPECT_LE(waited, k.uDelayMs + k.uJitterMs + k.uReorderMs + 2u);
          pOrder->push_back(i);
          c.PopDue();
        }
        if (++now - kStart > 100000u) {
          ADD_FAILURE() << "datagrams still held after 100 s";
          break;
        }
      }
      EXPECT_EQ(c.HeldCount(), 0u);
      EXPECT_EQ(c.MsUntilDue(now), UINT32_MAX);
      return c.Reordered();
    };
    std::vector<uint16_t> a, b;
    const uint64_t heldBack = run(&a);
    run(&b);
    EXPECT_EQ(a, b);
    std::vector<uint16_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);  // each exactly once
    uint32_t overtaken = 0;
    for (uint32_t i = 1; i < a.size(); ++i) overtaken += a[i] < a[i - 1] ? 1 : 0;
    if (k.fReorder == 0.0 || k.fReorder == 1.0) {
      EXPECT_EQ(overtaken, 0u);
    } else {
      EXPECT_NEAR(double(heldBack) / a.size(), k.fReorder, 0.05);
      EXPECT_GT(overtaken, 0u);
    }
  }
}

TEST(RateBudgetTest, SlidingWindow) {
  CRateBudget b;
  b.Init(3, 1000);
  EXPECT_EQ(b.Available(0), 3u);
  b.Spend(0);
  b.Spend(400);
  b.Spend(900);
  EXPECT_EQ(b.Available(999), 0u);
  EXPECT_EQ(b.WaitFor(999, 1), 1u);
  EXPECT_EQ(b.WaitFor(999, 2), 401u);
  EXPECT_EQ(b.WaitFor(999, 4), UINT32_MAX);
  EXPECT_EQ(b.Available(1000), 1u);
  EXPECT_EQ(b.Available(1900), 3u);
  // Across the wrap of the tick counter.
  b.Clear();
  b.Spend(0xFFFFFF00u);
  EXPECT_EQ(b.Available(0x100), 2u);
  EXPECT_EQ(b.Available(0xFFFFFF00u + 1000), 3u);
}

}  // namespace

// ---- The socket ----------------------------------------------------------------------------

// A holding socket sends runs of equal datagrams to one address (a stream's
// segment) as one buffer, and a receiving socket that takes such a run in
// one piece hands its datagrams out one by one: every datagram arrives
// whole and in order - a shorter last one, runs longer than one buffer
// takes, datagrams to another address in between, an oversize one that is
// never held.
TEST(ClientSocketTest, HeldRunsArriveOneByOneInOrder) {
  CClientSocket tx, rxA, rxB;
  ASSERT_TRUE(tx.Open(kLocalhost, 0, 1 << 20));
  ASSERT_TRUE(rxA.Open(kLocalhost, 0, 1 << 20));
  ASSERT_TRUE(rxB.Open(kLocalhost, 0, 1 << 20));
  std::vector<std::string> toA, toB;
  int k = 0;
  auto send = [&](int n, size_t uLen, bool bToA) {
    for (int i = 0; i < n; ++i, ++k) {
      std::string d = std::to_string(k) + ":";
      while (d.size() < uLen) d.push_back(static_cast<char>('a' + (k + d.size()) % 26));
      ASSERT_TRUE(tx.SendTo(d.data(), static_cast<uint32_t>(d.size()), kLocalhost,
                            bToA ? rxA.LocalPort() : rxB.LocalPort()));
      (bToA ? toA : toB).push_back(d);
    }
  };
  {
    CClientSocket::CHold hold(tx);
    send(8, 464, true);
    send(1, 300, true);  // the key packet closes the run
    send(3, 16, false);
    send(150, 464, true);
    {
      CClientSocket::CHold inner(tx);
      send(2, 16, true);
    }
    send(1, 3000, true);
    send(5, 464, true);
  }
  auto receive = [](CClientSocket& rx, size_t uCount) {
    std::vector<std::string> got;
    char buf[2048];
    while (got.size() < uCount && rx.WaitReadable(2000)) {
      uint32_t ip = 0;
      uint16_t port = 0;
      int32_t n;
      while ((n = rx.RecvFrom(buf, sizeof buf, &ip, &port)) >= 0)
        got.emplace_back(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf);
    }
    return got;
  };
  std::vector<std::string> gotA = receive(rxA, toA.size());
  ASSERT_EQ(gotA.size(), toA.size());
  for (size_t i = 0; i < toA.size(); ++i) EXPECT_EQ(gotA[i], toA[i].substr(0, 2048)) << i;
  EXPECT_EQ(receive(rxB, toB.size()), toB);
}
