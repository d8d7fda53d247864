// SPDX-License-Identifier: MIT
// The fixture of the peer library's tests against a scripted server: a
// plain UDP socket in the test that reads what the client sends and answers
// datagram by datagram, on the manual clock; with the datagram and event
// records and the header and payload helpers that the tests share.
// Not thread-safe: one test thread.
#ifndef DGRAMFLOW_TESTS_SUPPORT_CLIENTPEERFIXTURE_H_
#define DGRAMFLOW_TESTS_SUPPORT_CLIENTPEERFIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "client/CongestionWindow.h"
#include "client/PeerCore.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"

// A named namespace: every test file of the peer shares one fixture class,
// as GoogleTest requires of the tests of one suite.
namespace clientpeertest {

using namespace dgfclient;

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

inline IMHead Head(uint32_t sid, uint16_t cmd, uint8_t flags, char type, uint32_t seq, uint32_t stream) {
  return MakeHead(sid, cmd, flags, type, seq, stream);
}

inline std::string Pattern(uint32_t len, uint32_t seed) {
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

}  // namespace clientpeertest

#endif  // DGRAMFLOW_TESTS_SUPPORT_CLIENTPEERFIXTURE_H_
