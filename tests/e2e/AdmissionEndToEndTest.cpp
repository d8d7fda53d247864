// SPDX-License-Identifier: MIT
//
// Who gets a session, end to end: the echo host as a child process (the real
// library), peers of the peer library and the load tool over loopback, where
// all of 127.0.0.0/8 is local, so peers can send from several addresses. A
// peer that restarts on its old address and port is served within seconds;
// one address cannot take the last quarter of a table from the others (and
// can, with the share turned off); the load tool runs twice in a row against
// one echo host. The echo host takes free ports (EchoHost.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EchoHost.h"
#include "client/ClientPeer.h"

using namespace dgfclient;

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ClientConfig From(uint32_t uLocalIP, uint16_t usLocalPort = 0) {
  ClientConfig config;
  config.uLocalIP = uLocalIP;
  config.usLocalPort = usLocalPort;
  return config;
}

// A peer that connects and then echoes one acknowledged packet.
struct CPeer {
  explicit CPeer(const ClientConfig& config) : peer(config) {}
  CClientPeer peer;
  bool bConnected = false, bFailed = false, bEchoed = false;
  int64_t nConnectMs = -1;

  void Service(int64_t nStartMs) {
    ClientEvent ev;
    while (peer.Service(0, &ev) == 1) {
      if (ev.eType == CLIENT_EVENT_CONNECTED) {
        bConnected = true;
        nConnectMs = NowMs() - nStartMs;
        peer.SendPacket(10, "ping", 4, true);
      } else if (ev.eType == CLIENT_EVENT_CONNECT_FAILED) {
        bFailed = true;
      } else if (ev.eType == CLIENT_EVENT_PACKET && ev.usCmd == 10) {
        bEchoed = true;
      }
    }
  }
};

class AdmissionTest : public ::testing::Test {
 protected:
  // Starts the echo host on a free port, which *pPort names.
  void StartEcho(std::vector<std::string> extra, uint16_t* pPort) {
    m_pEcho.reset(new e2e::CChildProcess());
    const std::vector<uint16_t> ports = e2e::StartEchoOnFreePorts(*m_pEcho, DGF_ECHO_PATH, 1, extra);
    ASSERT_EQ(ports.size(), 1u) << "the echo host is listening";
    *pPort = ports[0];
  }
  void TearDown() override {
    if (m_pEcho) {
      EXPECT_EQ(m_pEcho->Stop(), 0);
    }
  }

  // Connects every peer (all at once) and services them until each has
  // echoed or failed, or ms have passed.
  static void Run(std::vector<std::unique_ptr<CPeer>>& peers, uint16_t usPort, int ms) {
    const int64_t start = NowMs();
    for (auto& p : peers) ASSERT_TRUE(p->peer.Connect(MakeIPv4(127, 0, 0, 1), usPort, 9, "hello", 5));
    while (NowMs() - start < ms) {
      bool busy = false;
      for (auto& p : peers) {
        p->Service(start);
        busy |= !p->bFailed && !p->bEchoed;
      }
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static int Count(const std::vector<std::unique_ptr<CPeer>>& peers, bool CPeer::*flag) {
    int n = 0;
    for (const auto& p : peers) n += p.get()->*flag;
    return n;
  }

  std::unique_ptr<e2e::CChildProcess> m_pEcho;
};

// The peer's process crashes (its socket closes, nothing tells the server)
// and starts again at once on the same port: its create request comes from
// the address of the old, established session. The server probes the old
// session, hears nothing, ends it - its host hears "timeout" - and serves
// the new peer, within the peer's own connect time-out. The same holds for
// one peer that disconnects and connects again from its port with a fixed
// seed (as the load tool's sessions do when they rejoin and the system
// hands their new socket the old port): its new create request is not the
// old one again.
TEST_F(AdmissionTest, APeerRestartedOnItsPortIsServedWithinSeconds) {
  for (const bool bSamePeer : {false, true}) {
    SCOPED_TRACE(bSamePeer ? "the same peer, a fixed seed" : "a new peer");
    uint16_t kPort = 0;
    StartEcho({}, &kPort);
    const uint16_t local = e2e::FreeUdpPort();  // the peer's own port
    ASSERT_NE(local, 0);
    ClientConfig config = From(MakeIPv4(127, 0, 0, 1), local);
    if (bSamePeer) config.uSeed = 0x5EED0001;

    std::vector<std::unique_ptr<CPeer>> peers;
    peers.emplace_back(new CPeer(config));
    Run(peers, kPort, 5000);
    ASSERT_TRUE(peers[0]->bEchoed);
    const std::string opened = m_pEcho->WaitLine("open ", 2000);
    ASSERT_NE(opened, "");
    const std::string oldID = opened.substr(5, opened.find(' ', 5) - 5);
    peers[0]->peer.Disconnect();  // the crash

    if (bSamePeer) {
      peers[0]->bConnected = peers[0]->bEchoed = false;
      peers[0]->nConnectMs = -1;
    } else {
      peers[0].reset(new CPeer(config));
    }
    Run(peers, kPort, 12000);
    std::printf("%s on port %u: connected after %lld ms\n", bSamePeer ? "reconnect" : "restart", local,
                static_cast<long long>(peers[0]->nConnectMs));
    EXPECT_TRUE(peers[0]->bConnected) << "served within the peer's connect time-out";
    EXPECT_TRUE(peers[0]->bEchoed);
    EXPECT_NE(m_pEcho->WaitLine("timeout " + oldID, 2000), "") << "the host heard the old session end";
    EXPECT_EQ(m_pEcho->Stop(), 0);
    m_pEcho.reset();
  }
}

// 200 peers of 127.0.0.1 against a table of 200: once three quarters are
// live the address holds far more than its eighth, and gets no more; the
// last quarter goes to peers of two other addresses, 25 each (an eighth).
// With the share turned off, as a host behind a balancer does, the one
// address fills the table.
TEST_F(AdmissionTest, OneAddressFillingTheTableLeavesTheLastQuarterToOthers) {
  for (const bool bShareOff : {false, true}) {
    SCOPED_TRACE(bShareOff);
    uint16_t kPort = 0;
    std::vector<std::string> args = {"--max-sessions", "200", "--quiet", "--stats", "100"};
    if (bShareOff) args.insert(args.end(), {"--address-share", "0"});
    StartEcho(args, &kPort);
    ClientConfig config = From(0);
    config.uConnectTimeoutMs = 3000;
    std::vector<std::unique_ptr<CPeer>> one;
    for (int i = 0; i < 200; ++i) one.emplace_back(new CPeer(config));
    Run(one, kPort, 6000);
    std::printf("one address: %d of 200 connected\n", Count(one, &CPeer::bConnected));
    if (bShareOff) {
      EXPECT_EQ(Count(one, &CPeer::bEchoed), 200);
    } else {
      EXPECT_EQ(Count(one, &CPeer::bEchoed), 150);
      EXPECT_EQ(Count(one, &CPeer::bFailed), 50);
      std::vector<std::unique_ptr<CPeer>> others;
      for (int i = 0; i < 50; ++i) others.emplace_back(new CPeer(From(MakeIPv4(127, 0, 0, i < 25 ? 2 : 3))));
      Run(others, kPort, 6000);
      EXPECT_EQ(Count(others, &CPeer::bEchoed), 50) << "the last quarter is left to others";
      // The echo host's counters show the refusals.
      m_pEcho->Drain(300);
      unsigned long long refusedShare = 0;
      for (const std::string& line : m_pEcho->Lines()) {
        const size_t at = line.find("refused-share ");
        if (at != std::string::npos) refusedShare = std::stoull(line.substr(at + 14));
      }
      EXPECT_GT(refusedShare, 0u);
    }
    EXPECT_EQ(m_pEcho->Stop(), 0);
    m_pEcho.reset();
  }
}

// The second run's sockets get ports whose sessions of the first run the
// echo host still holds, their peers gone: each is served once the old
// session proves silent.
TEST_F(AdmissionTest, TheLoadToolRunsTwiceInARowAgainstOneEchoHost) {
  uint16_t kPort = 0;
  StartEcho({"--quiet"}, &kPort);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    e2e::CChildProcess load;
    ASSERT_TRUE(load.Start(DGF_LOAD_PATH, {"--port", std::to_string(kPort), "--sessions", "1000", "--packets", "5"}));
    EXPECT_EQ(load.Wait(60000), 0);
    load.Drain(100);
    std::string opened;
    for (const std::string& line : load.Lines())
      if (line.compare(0, 15, "sessions opened") == 0) opened = line;
    std::printf("run %d: %s\n", run + 1, opened.c_str());
    EXPECT_EQ(opened.compare(0, 33, "sessions opened      1000 / 1000 "), 0) << opened;
  }
}

}  // namespace
