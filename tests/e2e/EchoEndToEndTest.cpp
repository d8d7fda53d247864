// SPDX-License-Identifier: MIT
// End to end: the example echo host (libDgramFlow over the Wirevale network
// library) as a child process, and the peer library over real loopback UDP.
// Every echo host serves ports that the system chose, so that ctest -j, and
// two test runs on one machine, can run them at once.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoHost.h"
#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "platform/Port.h"

using namespace dgfclient;

namespace {

const uint32_t kLocalhost = MakeIPv4(127, 0, 0, 1);

// Fills len bytes from a linear congruential generator started by seed. The same pair gives the
// same bytes, so a test can recompute the expected echo instead of keeping it. Bits 16 to 23 of
// the state are used because the lowest bits of such a generator repeat after very few steps.
std::string Pattern(uint32_t len, uint32_t seed) {
  std::string s(len, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (uint32_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// One event as RunUntil collected it. It holds its own copy of the payload, so it can be checked
// after any number of further Service calls.
struct Ev {
  ClientEventType type;
  uint16_t cmd;
  bool acked;
  uint32_t stream;
  int32_t code;
  std::string data;
};

class EchoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that has stopped the host itself resets m_Echo, which skips this check.
    if (m_Echo) {
      EXPECT_EQ(m_Echo->Stop(), 0) << "the echo host stops cleanly";
    }
    // The scale belongs to the test process, not to the fixture, so a test that sped time up must
    // not leave it so for the next one.
    port::SetTimeScale(1.0);
  }

  // Starts the echo host on nPorts free ports with extra arguments; Port(i)
  // is the i-th.
  void StartEcho(size_t nPorts, std::vector<std::string> extra = {}) {
    m_Echo.reset(new e2e::CChildProcess());
    m_Ports = e2e::StartEchoOnFreePorts(*m_Echo, DGF_ECHO_PATH, nPorts, extra);
    ASSERT_EQ(m_Ports.size(), nPorts) << "the echo host is listening";
  }
  uint16_t Port(size_t i = 0) const { return m_Ports.at(i); }

  // Runs the peer's service loop until pred(events) holds or timeoutMs of
  // real time have passed; returns whether it held.
  template <typename Pred>
  bool RunUntil(CClientPeer& peer, std::vector<Ev>& events, Pred pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The predicate is tested before the first Service call, so events left over from an earlier
    // wait count too. It sees the whole list, which is why the tests compare totals and not what
    // is new.
    while (!pred(events)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      ClientEvent ev;
      const int r = peer.Service(20, &ev);
      // A negative result ends the loop early, and the events gathered so far decide the outcome.
      if (r < 0) return pred(events);
      if (r == 1)
        events.push_back(Ev{ev.eType, ev.usCmd, ev.bAcknowledged, ev.uStreamID, ev.nCode,
                            std::string(reinterpret_cast<const char*>(ev.pData), ev.uLength)});
    }
    return true;
  }

  static size_t Count(const std::vector<Ev>& e, ClientEventType t) {
    size_t n = 0;
    for (const Ev& x : e) n += x.type == t;
    return n;
  }

  // Opens a session with "hello" under command 9 as its opening packet. The host echoes that
  // packet too, so a test that sends n single packets afterwards waits for n + 1 packet events.
  // The list should hold no earlier CONNECTED event, since exactly one is expected.
  void Connect(CClientPeer& peer, uint16_t port, std::vector<Ev>& events) {
    ASSERT_TRUE(peer.Connect(kLocalhost, port, 9, "hello", 5));
    ASSERT_TRUE(RunUntil(peer, events, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_CONNECTED) == 1; },
                         5000));
  }

  std::unique_ptr<e2e::CChildProcess> m_Echo;
  std::vector<uint16_t> m_Ports;
};

// ---- Handshake, single packets, streams -----------------------------------------

TEST_F(EchoTest, HandshakeOpensASessionAndEchoesTheOpeningPacket) {
  StartEcho(1);
  CClientPeer peer;
  std::vector<Ev> events;
  Connect(peer, Port(), events);
  ASSERT_TRUE(RunUntil(peer, events, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_PACKET) == 1; }, 5000));
  const Ev& echo = events.back();
  EXPECT_EQ(echo.cmd, 9);
  EXPECT_EQ(echo.data, "hello");
  EXPECT_TRUE(echo.acked) << "the opening packet asked for an acknowledgement";
  EXPECT_EQ(m_Echo->WaitLine("open ", 2000), "open " + std::to_string(peer.SessionID()) + " 127.0.0.1:" +
                                                  std::to_string(peer.LocalPort()));
}

TEST_F(EchoTest, SinglePacketsBothWaysWithAndWithoutAcknowledgement) {
  StartEcho(1);
  CClientPeer peer;
  std::vector<Ev> events;
  Connect(peer, Port(), events);
  const uint32_t sizes[] = {0, 1, 15, 16, 64, 447, 448};
  uint32_t sent = 0;
  for (uint32_t size : sizes) {
    for (int acked = 0; acked < 2; ++acked) {
      const std::string msg = Pattern(size, sent);
      ASSERT_TRUE(peer.SendPacket(uint16_t(100 + sent), msg.data(), size, acked != 0));
      ++sent;
    }
  }
  ASSERT_TRUE(RunUntil(peer, events,
                       [&](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_PACKET) == sent + 1; }, 10000));
  std::map<uint16_t, Ev> byCmd;
  for (const Ev& e : events)
    if (e.type == CLIENT_EVENT_PACKET && e.cmd >= 100) byCmd[e.cmd] = e;
  ASSERT_EQ(byCmd.size(), sent);
  uint32_t n = 0;
  for (uint32_t size : sizes) {
    for (int acked = 0; acked < 2; ++acked, ++n) {
      const Ev& e = byCmd[uint16_t(100 + n)];
      EXPECT_EQ(e.data, Pattern(size, n)) << "size " << size;
      EXPECT_EQ(e.acked, acked != 0) << "the echo is acknowledged exactly when the packet was";
    }
  }
  EXPECT_TRUE(peer.Flush(5000)) << "every acknowledged packet was acknowledged";
}

TEST_F(EchoTest, StreamsBothWaysFrom449BytesTo64KiB) {
  StartEcho(1);
  const uint32_t sizes[] = {449, 896, 897, 8 * 448, 9 * 448, 9 * 448 + 1, 33 * 448, 34 * 448, 40000, 65536};
  std::unique_ptr<CClientPeer> peer;
  for (uint32_t size : sizes) {
    // A new session whenever this one's rate budget could not take the
    // stream at once (a 64 KiB stream is 147 of its 200 data datagrams).
    if (!peer || peer->BudgetAvailable() < (size + 447) / 448 + (size + 447) / 448 / 8 + 1) {
      peer.reset(new CClientPeer());
      std::vector<Ev> opened;
      Connect(*peer, Port(), opened);
    }
    const std::string msg = Pattern(size, size);
    const uint32_t id = peer->SendStream(uint16_t(size % 60000 + 10), msg.data(), size);
    ASSERT_NE(id, 0u);
    std::vector<Ev> events;
    ASSERT_TRUE(RunUntil(*peer, events,
                         [](const std::vector<Ev>& e) {
                           return Count(e, CLIENT_EVENT_STREAM) == 1 && Count(e, CLIENT_EVENT_STREAM_SENT) == 1;
                         },
                         20000))
        << "size " << size;
    for (const Ev& e : events) {
      if (e.type == CLIENT_EVENT_STREAM) {
        EXPECT_EQ(e.data.size(), size);
        EXPECT_TRUE(e.data == msg) << "size " << size;
        EXPECT_EQ(e.cmd, uint16_t(size % 60000 + 10));
      }
      if (e.type == CLIENT_EVENT_STREAM_SENT) {
        EXPECT_EQ(e.stream, id);
      }
    }
    EXPECT_EQ(Count(events, CLIENT_EVENT_STREAM_FAILED), 0u);
  }
  // The host saw every stream of its own delivered (code 2).
  m_Echo->Drain(200);
  EXPECT_EQ(m_Echo->Stop(), 0);
  size_t delivered = 0;
  for (const std::string& l : m_Echo->Lines())
    if (l.compare(0, 13, "stream-event ") == 0 && l.substr(l.size() - 2) == " 2") ++delivered;
  EXPECT_EQ(delivered, sizeof sizes / sizeof sizes[0]);
  m_Echo.reset();
}

// A stream longer than one push of the module goes back in pushes of 64 KiB.
TEST_F(EchoTest, StreamLongerThanOnePushIsEchoedInPieces) {
  StartEcho(1);
  ClientConfig c;
  c.uMaxOutgoingStreamBytes = 70000;
  CClientPeer peer(c);
  std::vector<Ev> events;
  Connect(peer, Port(), events);
  const std::string msg = Pattern(70000, 70000);
  ASSERT_NE(peer.SendStream(12, msg.data(), uint32_t(msg.size())), 0u);
  ASSERT_TRUE(RunUntil(peer, events, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_STREAM) == 1; },
                       20000));
  for (const Ev& e : events)
    if (e.type == CLIENT_EVENT_STREAM) {
      EXPECT_TRUE(e.data == msg);
    }
  m_Echo->Drain(300);
  EXPECT_EQ(m_Echo->Stop(), 0);
  std::vector<std::string> codes;
  for (const std::string& l : m_Echo->Lines())
    if (l.compare(0, 13, "stream-event ") == 0) codes.push_back(l.substr(l.rfind(' ') + 1));
  EXPECT_EQ(codes, (std::vector<std::string>{"1", "2"})) << "the first push stays open, the second ends it";
  m_Echo.reset();
}

TEST_F(EchoTest, SeveralStreamsAtOnce) {
  StartEcho(1);
  CClientPeer peer;
  std::vector<Ev> events;
  Connect(peer, Port(), events);
  std::map<uint16_t, std::string> sent;
  for (uint16_t i = 0; i < 10; ++i) {
    const std::string msg = Pattern(449 + i * 1000, i);  // 119 data datagrams in all
    ASSERT_NE(peer.SendStream(uint16_t(200 + i), msg.data(), uint32_t(msg.size())), 0u);
    sent[uint16_t(200 + i)] = msg;
  }
  // The server acknowledges from its receive thread and echoes from a send
  // thread, so the last echo may come before the last stream's final answer.
  ASSERT_TRUE(RunUntil(peer, events,
                       [](const std::vector<Ev>& e) {
                         return Count(e, CLIENT_EVENT_STREAM) == 10 && Count(e, CLIENT_EVENT_STREAM_SENT) == 10;
                       },
                       30000));
  for (const Ev& e : events)
    if (e.type == CLIENT_EVENT_STREAM) {
      EXPECT_TRUE(e.data == sent[e.cmd]) << e.cmd;
    }
  EXPECT_EQ(Count(events, CLIENT_EVENT_STREAM_FAILED), 0u);
}

// ---- Loss ------------------------------------------------------------------------

struct LossCase {
  double loss;
  uint32_t maxRepeatDrops;
  uint32_t largestStream;
  uint16_t packets;  // single packets besides the opening one
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.loss * 100 << " % loss, largest stream " << c.largestStream << ", " << c.packets << " packets";
}

class EchoLossTest : public EchoTest, public ::testing::WithParamInterface<LossCase> {};

// Every message is echoed exactly under loss in both directions. At 20 % the
// same datagram is never lost twice in a row: the module's senders give up
// after a fixed number of firings (a segment after 5 of 3 s), and at 20 %
// independent loss each way about one 64 KiB stream in five from the module
// would run out of them.
//
// Every transmission, resends included, is a data datagram of the session's
// budget of 200 per 120 s, and a peer that has spent it waits for the rest
// of the period, longer than the test. The 64 KiB stream takes most of it:
// with 8 single packets the peer sends about 170 data datagrams before any
// resend, leaving 30 for them. At 5 % loss each way they take about 15, and
// more on a loaded machine, where an answer delayed past the peer's first
// resend time-out (40 ms) is resent too; with 20 single packets, as before,
// the 200 left 18 and were spent now and then.
TEST_P(EchoLossTest, EveryMessageIsStillEchoedExactly) {
  const LossCase c = GetParam();
  StartEcho(1);
  ClientConfig config;
  config.sendConditions.fLoss = c.loss;
  config.sendConditions.uMaxRepeatDrops = c.maxRepeatDrops;
  config.recvConditions = config.sendConditions;
  config.uConditionSeed = 20240;
  CClientPeer peer(config);
  std::vector<Ev> events;
  Connect(peer, Port(), events);
  // Resends count against the module's budget of 200 data datagrams too:
  // the workload leaves room for them.
  std::map<uint16_t, std::string> packets, streams;
  for (uint16_t i = 0; i < c.packets; ++i) {
    const std::string msg = Pattern(64 + i, i);
    ASSERT_TRUE(peer.SendPacket(uint16_t(100 + i), msg.data(), uint32_t(msg.size()), true));
    packets[uint16_t(100 + i)] = msg;
  }
  const uint32_t sizes[] = {449, 5000, c.largestStream};
  for (uint16_t i = 0; i < 3; ++i) {
    const std::string msg = Pattern(sizes[i], 1000 + i);
    ASSERT_NE(peer.SendStream(uint16_t(300 + i), msg.data(), uint32_t(msg.size())), 0u);
    streams[uint16_t(300 + i)] = msg;
  }
  ASSERT_TRUE(RunUntil(peer, events,
                       [&c](const std::vector<Ev>& e) {
                         return Count(e, CLIENT_EVENT_PACKET) >= c.packets + 1u && Count(e, CLIENT_EVENT_STREAM) == 3;
                       },
                       120000))
      << "packets " << Count(events, CLIENT_EVENT_PACKET) << " streams " << Count(events, CLIENT_EVENT_STREAM)
      << " stream failures " << Count(events, CLIENT_EVENT_STREAM_FAILED) << "; data datagrams sent "
      << peer.Stats().uDataDatagramsSent << " (the budget is 200), budget stalls " << peer.Stats().uBudgetStalls
      << ", resends: packets " << peer.Stats().uPacketResends << ", stream packets " << peer.Stats().uStreamResends;
  std::map<uint16_t, int> seen;
  for (const Ev& e : events) {
    if (e.type == CLIENT_EVENT_PACKET && e.cmd >= 100) {
      EXPECT_EQ(e.data, packets[e.cmd]);
      ++seen[e.cmd];
    }
    if (e.type == CLIENT_EVENT_STREAM) {
      EXPECT_TRUE(e.data == streams[e.cmd]);
    }
  }
  EXPECT_EQ(seen.size(), packets.size());
  for (const auto& s : seen) EXPECT_EQ(s.second, 1) << "echo " << s.first << " delivered once";
  EXPECT_EQ(Count(events, CLIENT_EVENT_PACKET_TIMEOUT), 0u);
  EXPECT_EQ(Count(events, CLIENT_EVENT_STREAM_FAILED), 0u);
  EXPECT_GT(peer.Stats().uInjectedSendLosses + peer.Stats().uInjectedRecvLosses, 0u);
  EXPECT_GT(peer.Stats().uPacketResends + peer.Stats().uStreamResends, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, EchoLossTest,
                         ::testing::Values(LossCase{0.05, 0, 65536, 8}, LossCase{0.20, 1, 20000, 20}),
                         [](const ::testing::TestParamInfo<LossCase>& i) {
                           return "Percent" + std::to_string(int(i.param.loss * 100 + 0.5));
                         });

// ---- Keep-alives and time-outs (20 times faster) ---------------------------------

TEST_F(EchoTest, KeepAlivesHoldAnIdleSessionAndSilenceTimesItOut) {
  const double scale = 20.0;
  StartEcho(1, {"--time-scale", "20"});
  port::SetTimeScale(scale);
  CClientPeer peer;
  std::vector<Ev> events;
  Connect(peer, Port(), events);
  // 200 s of protocol time idle: keep-alives both ways keep the session.
  RunUntil(peer, events, [](const std::vector<Ev>&) { return false; }, int(200000 / scale));
  EXPECT_EQ(Count(events, CLIENT_EVENT_TIMEOUT), 0u);
  m_Echo->Drain(50);
  for (const std::string& l : m_Echo->Lines()) EXPECT_NE(l.compare(0, 8, "timeout "), 0) << l;
  ASSERT_TRUE(peer.SendPacket(5, "still", 5, true));
  ASSERT_TRUE(RunUntil(peer, events, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_PACKET) == 2; },
                       5000));

  // The server falls silent: the peer reports it at the third period.
  m_Echo->Pause();
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil(peer, events, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_TIMEOUT) == 1; },
                       int(120000 / scale)));
  const double silentS = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count() * scale;
  // The third period after the server was last heard, which was at most one
  // period before the pause; how late depends on the machine's load (the
  // wait above bounds it).
  EXPECT_GT(silentS, 27.0);
  m_Echo->Resume();

  // The peer falls silent (no service at all): the host reports the time-out
  // and closes the session.
  const std::string sid = std::to_string(peer.SessionID());
  EXPECT_EQ(m_Echo->WaitLine("timeout ", int(130000 / scale)), "timeout " + sid);
}

// ---- Rate budget -------------------------------------------------------------------

TEST_F(EchoTest, RateBudgetPacesInsteadOfLosing) {
  const double scale = 20.0;
  StartEcho(1, {"--time-scale", "20", "--quiet"});
  port::SetTimeScale(scale);
  // Without the budget the module drops everything past 200 data datagrams.
  ClientConfig raw;
  raw.uRateLimit = 0;
  CClientPeer unpaced(raw);
  std::vector<Ev> ue;
  Connect(unpaced, Port(), ue);
  for (uint32_t i = 0; i < 250; ++i) ASSERT_TRUE(unpaced.SendPacket(7, &i, 4, false));
  RunUntil(unpaced, ue, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_PACKET) >= 251; }, 2000);
  EXPECT_EQ(Count(ue, CLIENT_EVENT_PACKET), 201u) << "the opening echo and 200 packets";

  // With it, the peer holds the rest back until the window has room: nothing lost.
  CClientPeer paced;
  std::vector<Ev> pe;
  Connect(paced, Port(), pe);
  for (uint32_t i = 0; i < 250; ++i) ASSERT_TRUE(paced.SendPacket(7, &i, 4, false));
  ASSERT_TRUE(RunUntil(paced, pe, [](const std::vector<Ev>& e) { return Count(e, CLIENT_EVENT_PACKET) >= 251; },
                       int(200000 / scale)));
  std::vector<bool> got(250, false);
  for (const Ev& e : pe) {
    if (e.type != CLIENT_EVENT_PACKET || e.cmd != 7) continue;
    uint32_t v = 0;
    ASSERT_EQ(e.data.size(), 4u);
    std::memcpy(&v, e.data.data(), 4);
    ASSERT_LT(v, 250u);
    EXPECT_FALSE(got[v]);
    got[v] = true;
  }
  for (uint32_t i = 0; i < 250; ++i) EXPECT_TRUE(got[i]) << i;
}

// ---- Many sessions, two ports --------------------------------------------------------

TEST_F(EchoTest, FiveHundredConcurrentSessionsOnTwoPorts) {
  StartEcho(2, {"--quiet"});
  const uint32_t kSessions = 500;
  std::vector<std::unique_ptr<CClientPeer>> peers;
  CSocketPoller poller;
  for (uint32_t i = 0; i < kSessions; ++i) {
    ClientConfig c;
    c.uSocketBufferBytes = 64 * 1024;
    peers.emplace_back(new CClientPeer(c));
    const std::string open = "peer " + std::to_string(i);
    ASSERT_TRUE(peers[i]->Connect(kLocalhost, Port(i % 2), 9, open.data(), uint32_t(open.size())));
    poller.Add(peers[i]->SocketHandle(), peers[i].get());
  }
  std::vector<int> echoes(kSessions, 0), streams(kSessions, 0);
  std::vector<bool> connected(kSessions, false), done(kSessions, false);
  uint32_t sessionsDone = 0, wrong = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sessionsDone < kSessions && std::chrono::steady_clock::now() < end) {
    void* ready[256];
    poller.Wait(5, ready, 256);
    for (uint32_t i = 0; i < kSessions; ++i) {
      ClientEvent ev;
      while (peers[i]->Service(0, &ev) == 1) {
        if (ev.eType == CLIENT_EVENT_CONNECTED) {
          connected[i] = true;
          for (uint32_t k = 0; k < 4; ++k) {
            const std::string msg = Pattern(32, i * 10 + k);
            peers[i]->SendPacket(uint16_t(100 + k), msg.data(), 32, k % 2 == 0);
          }
          const std::string s = Pattern(3000, i);
          peers[i]->SendStream(300, s.data(), 3000);
        } else if (ev.eType == CLIENT_EVENT_PACKET && ev.usCmd >= 100) {
          const std::string msg = Pattern(32, i * 10 + (ev.usCmd - 100));
          if (ev.uLength == 32 && std::memcmp(ev.pData, msg.data(), 32) == 0) ++echoes[i];
          else ++wrong;
        } else if (ev.eType == CLIENT_EVENT_STREAM) {
          const std::string s = Pattern(3000, i);
          if (ev.uLength == 3000 && std::memcmp(ev.pData, s.data(), 3000) == 0) ++streams[i];
          else ++wrong;
        }
        if (!done[i] && echoes[i] == 4 && streams[i] == 1) {
          done[i] = true;
          ++sessionsDone;
        }
      }
    }
  }
  EXPECT_EQ(sessionsDone, kSessions);
  EXPECT_EQ(wrong, 0u);
  for (uint32_t i = 0; i < kSessions; ++i) EXPECT_TRUE(connected[i]) << i;
}

// ---- The tools' contracts ---------------------------------------------------------------

TEST_F(EchoTest, EchoHostRefusesBadArgumentsAndBusyPorts) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"}, {"--send-threads", "0"}, {"--time-scale", "-1"},
      {"--bogus"},         {"--port"},          {"--port", "7400", "--port", "7400"}};
  for (const auto& args : bad) {
    e2e::CChildProcess p;
    ASSERT_TRUE(p.Start(DGF_ECHO_PATH, args));
    EXPECT_EQ(p.Wait(5000), 2) << args[0];
    EXPECT_TRUE(p.Lines().empty());
  }
  StartEcho(1);
  e2e::CChildProcess second;
  ASSERT_TRUE(second.Start(DGF_ECHO_PATH, {"--port", std::to_string(Port())}));
  EXPECT_EQ(second.Wait(5000), 1) << "the port is taken";
}

TEST_F(EchoTest, LoadToolReportsJsonOnItsLastLine) {
  StartEcho(1, {"--quiet"});
  e2e::CChildProcess load;
  ASSERT_TRUE(load.Start(DGF_LOAD_PATH, {"--port", std::to_string(Port()), "--sessions", "20", "--packets", "30", "--window", "0",
                                         "--acked-share", "0.5", "--streams", "2", "--stream-bytes", "5000",
                                         "--json"}));
  EXPECT_EQ(load.Wait(60000), 0);
  load.Drain(100);
  ASSERT_FALSE(load.Lines().empty());
  const std::string& json = load.Lines().back();
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  EXPECT_NE(json.find("\"sessions_opened\":20,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"echoed\":640,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ok\":true"), std::string::npos) << json;
}

}  // namespace
