// SPDX-License-Identifier: MIT
// End to end under floods: the echo host as a child process, legitimate
// peers of the peer library, and hostile peers on plain UDP sockets
// (FloodPeers.h), all over loopback. Bounded: each test runs about ten
// seconds and stops everything it started.
//
// The figures each test measures (connect times, buffers, RSS, bytes) are
// printed, so that a run against another build of the echo host
// (DGF_FLOOD_ECHO_PATH in the environment) shows the difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EchoHost.h"
#include "FloodPeers.h"
#include "client/ClientPeer.h"

using namespace dgfclient;

namespace {

const uint32_t kLocalhost = MakeIPv4(127, 0, 0, 1);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resident set of a process, in KiB (0 when it cannot be read).
long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// A legitimate peer: connects, then keeps one acknowledged packet in flight
// and counts its echoes. uLocalIP: the loopback address it sends from (0:
// any, which is 127.0.0.1).
struct CLegitPeer {
  explicit CLegitPeer(uint32_t uLocalIP = 0) : peer(LocalConfig(uLocalIP)) {}
  static ClientConfig LocalConfig(uint32_t uLocalIP) {
    ClientConfig config;
    config.uLocalIP = uLocalIP;
    return config;
  }
  CClientPeer peer;
  bool bConnected = false, bFailed = false, bTimedOut = false;
  int64_t nStartMs = 0, nConnectMs = -1;
  uint32_t uSent = 0, uEchoed = 0, uWrong = 0;
  bool bEchoing = true;
  // Within the module's 200 data datagrams per session and 120 s, so that
  // the peer library's rate budget never holds one back.
  static const uint32_t kMaxEchoes = 150;

  bool Start(uint16_t usPort) {
    nStartMs = NowMs();
    return peer.Connect(kLocalhost, usPort, 9, "hello", 5);
  }
  void SendNext() {
    if (uSent == kMaxEchoes) return;
    const std::string text = "echo " + std::to_string(uSent);
    if (peer.SendPacket(10, text.data(), static_cast<uint32_t>(text.size()), true)) ++uSent;
  }
  void Service() {
    ClientEvent ev;
    while (peer.Service(0, &ev) == 1) {
      switch (ev.eType) {
        case CLIENT_EVENT_CONNECTED:
          bConnected = true;
          nConnectMs = NowMs() - nStartMs;
          if (bEchoing) SendNext();
          break;
        case CLIENT_EVENT_CONNECT_FAILED: bFailed = true; break;
        case CLIENT_EVENT_TIMEOUT: bTimedOut = true; break;
        case CLIENT_EVENT_PACKET:
          if (ev.usCmd != 10) break;  // the opening packet's echo
          if (std::string(reinterpret_cast<const char*>(ev.pData), ev.uLength) == "echo " + std::to_string(uEchoed))
            ++uEchoed;
          else
            ++uWrong;
          if (bEchoing && uEchoed == uSent) SendNext();
          break;
        default: break;
      }
    }
  }
};

struct Stats {
  int nSessions = -1, nReceiveBuffers = -1, nSendBuffers = -1;
};

class FloodTest : public ::testing::Test {
 protected:
  void TearDown() override {
    StopFloods();
    if (m_pEcho) {
      EXPECT_EQ(m_pEcho->Stop(), 0) << "the echo host stops cleanly";
    }
  }

  // Starts the echo host on a free port, which *pPort names.
  void StartEcho(std::vector<std::string> extra, uint16_t* pPort) {
    const char* path = std::getenv("DGF_FLOOD_ECHO_PATH");
    extra.insert(extra.begin(), {"--quiet", "--stats", "100"});
    m_pEcho.reset(new e2e::CChildProcess());
    const std::vector<uint16_t> ports =
        e2e::StartEchoOnFreePorts(*m_pEcho, path != nullptr ? path : DGF_ECHO_PATH, 1, extra);
    ASSERT_EQ(ports.size(), 1u) << "the echo host is listening";
    *pPort = ports[0];
  }

  // The echo host's latest counters; the highest session count seen is kept.
  Stats LatestStats() {
    m_pEcho->Drain(1);
    const std::vector<std::string>& lines = m_pEcho->Lines();
    for (; m_uStatsScan < lines.size(); ++m_uStatsScan) {
      Stats line;
      if (std::sscanf(lines[m_uStatsScan].c_str(), "stats sessions %d receive-buffers %d send-buffers %d",
                      &line.nSessions, &line.nReceiveBuffers, &line.nSendBuffers) != 3)
        continue;
      m_nMaxSessions = std::max(m_nMaxSessions, line.nSessions);
      m_nMaxReceiveBuffers = std::max(m_nMaxReceiveBuffers, line.nReceiveBuffers);
      m_Latest = line;
    }
    return m_Latest;
  }

  // A set of hostile sockets that acts every uRoundMs on a thread of its own
  // once RunFloods is called.
  e2e::CFloodPeers& AddFlood(e2e::CFloodPeers::EMode mode, uint16_t usPort, uint32_t uRoundMs) {
    m_Floods.emplace_back(new Flood{e2e::CFloodPeers(mode, usPort), uRoundMs, std::thread()});
    return m_Floods.back()->peers;
  }
  void RunFloods() {
    for (auto& f : m_Floods) {
      Flood* flood = f.get();
      flood->thread = std::thread([flood] { flood->peers.Run(flood->uRoundMs); });
    }
  }
  void StopFloods() {
    for (auto& f : m_Floods) {
      f->peers.Stop();
      if (f->thread.joinable()) f->thread.join();
    }
  }

  // Services every peer for about ms milliseconds; fn runs between rounds.
  template <typename F>
  void Serve(std::vector<std::unique_ptr<CLegitPeer>>& peers, int ms, F fn) {
    const int64_t end = NowMs() + ms;
    while (NowMs() < end) {
      for (auto& p : peers) p->Service();
      fn();
      LatestStats();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void Serve(std::vector<std::unique_ptr<CLegitPeer>>& peers, int ms) {
    Serve(peers, ms, [] {});
  }

  // nCount peers that connect before any flood and echo from then on.
  bool ConnectPeers(uint16_t usPort, int nCount, std::vector<std::unique_ptr<CLegitPeer>>* pPeers) {
    for (int i = 0; i < nCount; ++i) {
      pPeers->emplace_back(new CLegitPeer());
      if (!pPeers->back()->Start(usPort)) return false;
    }
    Serve(*pPeers, 1000);
    for (auto& p : *pPeers)
      if (!p->bConnected) return false;
    return true;
  }

  // Nothing answered with more datagrams or bytes than what it answers, and
  // every answer a bare header.
  void ExpectNoAmplification() {
    for (auto& f : m_Floods) ExpectNoAmplification(f->peers.GetTotals());
  }
  static void ExpectNoAmplification(const e2e::CFloodPeers::Totals& t) {
    std::printf("flood: sent %llu datagrams (%llu bytes), answered %llu (%llu bytes, largest %llu), create replies %llu\n",
                static_cast<unsigned long long>(t.uSent), static_cast<unsigned long long>(t.uSentBytes),
                static_cast<unsigned long long>(t.uAnswers), static_cast<unsigned long long>(t.uAnswerBytes),
                static_cast<unsigned long long>(t.uLargestAnswer), static_cast<unsigned long long>(t.uCreateReplies));
    EXPECT_LE(t.uLargestAnswer, 16u);
    EXPECT_LE(t.uAnswers, t.uSent);
    EXPECT_LE(t.uAnswerBytes, t.uSentBytes);
    EXPECT_EQ(t.uSocketsOverAnswered, 0u);
  }

  std::unique_ptr<e2e::CChildProcess> m_pEcho;
  struct Flood {
    e2e::CFloodPeers peers;
    uint32_t uRoundMs;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Flood>> m_Floods;
  size_t m_uStatsScan = 0;
  Stats m_Latest;
  int m_nMaxSessions = 0, m_nMaxReceiveBuffers = 0;
};

// Two floods of create requests. 400 sockets of one address resend every
// 50 ms (8 000 a second, 40 times the session limit): far past that
// address's share of sessions, so nearly all are dropped. 600 sockets of 60
// other addresses, each address below its share, resend every second:
// enough to fill the table on their own, and each request of a socket whose
// session was displaced displaces another once one is old enough. Meanwhile
// 20 established peers echo without pause and 30 new ones connect, one
// every 250 ms, each from an address of its own.
TEST_F(FloodTest, CreateFloodLetsNewPeersInAndCostsTheEstablishedNothing) {
  const int kLimit = 200;
  if (!e2e::CFloodPeers::RoomForSockets(1100)) GTEST_SKIP() << "not enough file descriptors for the flood";
  uint16_t port = 0;
  StartEcho({"--max-sessions", std::to_string(kLimit)}, &port);
  e2e::CFloodPeers& oneSource = AddFlood(e2e::CFloodPeers::kCreateFlood, port, 50);
  ASSERT_TRUE(oneSource.AddSockets("127.0.0.2", 400));
  e2e::CFloodPeers& manySources = AddFlood(e2e::CFloodPeers::kCreateFlood, port, 1000);
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(manySources.AddSockets("127.0.1." + std::to_string(i), 10));

  std::vector<std::unique_ptr<CLegitPeer>> established;
  ASSERT_TRUE(ConnectPeers(port, 20, &established));
  const long rssBefore = RssKiB(m_pEcho->Pid());

  RunFloods();
  std::vector<std::unique_ptr<CLegitPeer>> newcomers;
  long rssMax = rssBefore;
  int64_t nextStart = NowMs() + 500;  // the flood fills the table first
  Serve(established, 8000, [&] {
    for (auto& p : newcomers) p->Service();
    if (newcomers.size() < 30 && NowMs() >= nextStart) {
      nextStart += 250;
      newcomers.emplace_back(new CLegitPeer(MakeIPv4(127, 0, 3, static_cast<uint8_t>(newcomers.size() + 1))));
      newcomers.back()->bEchoing = false;
      newcomers.back()->Start(port);
    }
    rssMax = std::max(rssMax, RssKiB(m_pEcho->Pid()));
  });
  const uint64_t floodSessions = manySources.GetTotals().uCreateReplies;
  StopFloods();
  // The echoes in flight come back; the newcomers that are still trying go on.
  for (auto& p : established) p->bEchoing = false;
  Serve(established, 2000, [&] {
    for (auto& p : newcomers) p->Service();
  });

  int connected = 0;
  int64_t maxConnectMs = 0, sumConnectMs = 0;
  for (auto& p : newcomers) {
    if (!p->bConnected) continue;
    ++connected;
    maxConnectMs = std::max(maxConnectMs, p->nConnectMs);
    sumConnectMs += p->nConnectMs;
  }
  uint32_t sent = 0, echoed = 0, wrong = 0, timedOut = 0;
  for (auto& p : established) {
    sent += p->uSent;
    echoed += p->uEchoed;
    wrong += p->uWrong;
    timedOut += p->bTimedOut;
  }
  std::printf("create flood: new peers connected %d of %zu during the flood (mean %.1f ms, max %lld ms); "
              "established peers: %u echoes of %u, %u wrong, %u timed out; sessions at most %d of %d; "
              "RSS %ld KiB before, %ld KiB at most\n",
              connected, newcomers.size(), connected ? double(sumConnectMs) / connected : 0.0,
              static_cast<long long>(maxConnectMs), echoed, sent, wrong, timedOut, m_nMaxSessions, kLimit, rssBefore,
              rssMax);
  EXPECT_EQ(newcomers.size(), 30u);
  EXPECT_EQ(connected, 30) << "every new peer got in during the flood";
  EXPECT_LT(maxConnectMs, 3000);
  EXPECT_GT(floodSessions, static_cast<uint64_t>(kLimit)) << "the flood's sessions filled the table and were displaced";
  EXPECT_LT(oneSource.GetTotals().uAnswers, oneSource.GetTotals().uSent / 4) << "one source is refused past its share";
  EXPECT_EQ(sent, 20u * CLegitPeer::kMaxEchoes) << "the established peers went on echoing";
  EXPECT_EQ(echoed, sent) << "no echo lost";
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(timedOut, 0u);
  EXPECT_LE(m_nMaxSessions, kLimit) << "the session limit holds";
  EXPECT_LT(rssMax - rssBefore, 16 * 1024) << "RSS stays bounded";
  ExpectNoAmplification();
}

// 150 sessions stream and never finish: each fills 22 segments in its 6
// streams (198 datagrams of 464 bytes, all the module lets one session send
// in 120 s), which the module would hold until the 65 s drop: about 30 000
// buffers, 15 MB. With a budget of 4 MiB (8 192 buffers) the buffers in use
// stay within it, and the single packets of 20 established peers are echoed
// all along from the reserve. Without a budget (0) the same set pins what
// it sends: the figures show the difference.
class StreamFloodTest : public FloodTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(StreamFloodTest, HostileStreamsStayWithinTheBudgetAndEchoesGoOn) {
  const uint32_t budgetMiB = GetParam();
  const int kBudgetBuffers = static_cast<int>(budgetMiB * 2048);
  if (!e2e::CFloodPeers::RoomForSockets(400)) GTEST_SKIP() << "not enough file descriptors for the flood";
  uint16_t port = 0;
  StartEcho({"--max-sessions", "1000", "--recv-budget-mb", std::to_string(budgetMiB)}, &port);
  e2e::CFloodPeers& hostile = AddFlood(e2e::CFloodPeers::kStreamFlood, port, 100);
  for (int i = 1; i <= 15; ++i) ASSERT_TRUE(hostile.AddSockets("127.0.2." + std::to_string(i), 10));

  std::vector<std::unique_ptr<CLegitPeer>> established;
  ASSERT_TRUE(ConnectPeers(port, 20, &established));
  const long rssBefore = RssKiB(m_pEcho->Pid());

  RunFloods();
  long rssMax = rssBefore;
  Serve(established, 8000, [&] { rssMax = std::max(rssMax, RssKiB(m_pEcho->Pid())); });
  StopFloods();
  for (auto& p : established) p->bEchoing = false;
  Serve(established, 1000);

  uint32_t sent = 0, echoed = 0, wrong = 0;
  for (auto& p : established) {
    sent += p->uSent;
    echoed += p->uEchoed;
    wrong += p->uWrong;
  }
  const e2e::CFloodPeers::Totals t = hostile.GetTotals();
  std::printf("stream flood, budget %u MiB: hostile datagrams %llu (%llu bytes); receive buffers in use at most %d "
              "(budget %d); RSS %ld KiB before, %ld KiB at most (+%ld KiB); established peers: %u echoes of %u\n",
              budgetMiB, static_cast<unsigned long long>(t.uSent), static_cast<unsigned long long>(t.uSentBytes),
              m_nMaxReceiveBuffers, kBudgetBuffers, rssBefore, rssMax, rssMax - rssBefore, echoed, sent);
  EXPECT_EQ(sent, 20u * CLegitPeer::kMaxEchoes) << "the established peers went on echoing";
  EXPECT_EQ(echoed, sent) << "no echo lost";
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(t.uSent, 150u * 150) << "the hostile set sent most of its share";
  if (budgetMiB != 0) {
    EXPECT_LE(m_nMaxReceiveBuffers, kBudgetBuffers) << "the budget holds";
    EXPECT_GE(m_nMaxReceiveBuffers, kBudgetBuffers * 3 / 4) << "the hostile set filled it";
    // The budget, and the pools' own chunk steps besides.
    EXPECT_LT(rssMax - rssBefore, static_cast<long>(budgetMiB) * 1024 + 3 * 1024) << "RSS stays within the budget";
  } else {
    EXPECT_GT(m_nMaxReceiveBuffers, 3 * 4 * 2048) << "without a budget the hostile set pins what it sends";
  }
  ExpectNoAmplification();
}

INSTANTIATE_TEST_SUITE_P(Budget, StreamFloodTest, testing::Values(4u, 0u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return info.param != 0 ? "FourMiB" : "None";
                         });

}  // namespace
