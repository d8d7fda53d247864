// SPDX-License-Identifier: MIT
// The echo host against an off-path attacker on loopback: one that holds
// sessions of its own, sees the create replies they get, and sends
// datagrams with the source address of peers whose traffic it cannot see
// (Forgery.h; the forged tests need a raw socket and are skipped without
// one). Checked:
//
//   - from sessions of its own the attacker foresees neither the next
//     session id nor the next window start: no seed of the former generator
//     fits, serials do not come in order, window starts are uniform over
//     their whole range and the ids' random parts over theirs;
//   - a session opened for an address that never spoke (a forged create
//     request, then a forged opening packet with the id and window start
//     foreseen or guessed) is never established;
//   - a message injected into another address's session with guessed ids is
//     never delivered once the session has gone on guard, 16 tries in, while
//     its peer's single packets go on being echoed and its streams flow
//     again after the attack.
//
// The figures are printed, so that DGF_FORGED_ECHO_PATH naming another
// build of the echo host (one that takes --port 0) shows what the attacker
// gets there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EchoHost.h"
#include "FloodPeers.h"
#include "Forgery.h"
#include "client/ClientPeer.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

using namespace e2e;

namespace {

const uint32_t kWindowLow = 4074, kWindowEnd = 15707935u + 0xF1FFu + 4074u;
// Seeds of the former generator an attacker tries: the calendar time of the
// last hour before the host started, and the first seconds after.
const uint32_t kSeedHour = 3600, kSeedSlack = 5;
const uint32_t kMaxStartDraw = 3 * 64;  // up to 64 sessions before the first one seen
const uint16_t kInjectedCmd = 0x0999;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Pearson's statistic of counts against a uniform expectation.
double ChiSquare(const std::vector<uint32_t>& counts, double expected) {
  double x = 0;
  for (uint32_t c : counts) x += (c - expected) * (c - expected) / expected;
  return x;
}

class ForgedSourceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_pEcho) {
      EXPECT_EQ(m_pEcho->Stop(), 0) << "the echo host stops cleanly";
    }
  }

  void StartEcho(std::vector<std::string> extra) {
    const char* path = std::getenv("DGF_FORGED_ECHO_PATH");
    extra.insert(extra.begin(), "--quiet");
    m_pEcho.reset(new CChildProcess());
    m_uStarted = static_cast<uint32_t>(std::time(nullptr));
    const std::vector<uint16_t> ports = StartEchoOnFreePorts(*m_pEcho, path != nullptr ? path : DGF_ECHO_PATH, 1, extra);
    ASSERT_EQ(ports.size(), 1u) << "the echo host is listening";
    m_usPort = ports[0];
  }

  // n sessions of the attacker's own, one after the other, each from a
  // socket of its own at 127.0.0.<10 + i % 8>. The sockets stay open, so
  // that no later one gets the port (and the session) of an earlier one.
  std::vector<CProbe::Reply> OwnSessions(uint32_t n) {
    std::vector<CProbe::Reply> replies;
    if (!CFloodPeers::RoomForSockets(n)) return replies;
    for (uint32_t i = 0; i < n; ++i) {
      m_Probes.emplace_back(new CProbe(Loopback(static_cast<uint8_t>(10 + i % 8))));
      CProbe::Reply reply;
      if (!m_Probes.back()->Open(m_usPort, &reply)) break;
      replies.push_back(reply);
    }
    return replies;
  }

  // The attacker's search for the former generator's seed, from the first
  // four sessions it opened.
  std::vector<COldGenerator::Fit> FitSeed(const std::vector<CProbe::Reply>& own) {
    const std::vector<CProbe::Reply> first(own.begin(), own.begin() + std::min<size_t>(4, own.size()));
    return COldGenerator::Search(first, m_uStarted - kSeedHour, m_uStarted + kSeedSlack, kMaxStartDraw);
  }

  std::unique_ptr<CChildProcess> m_pEcho;
  std::vector<std::unique_ptr<CProbe>> m_Probes;
  uint16_t m_usPort = 0;
  uint32_t m_uStarted = 0;
};

// What a fitted seed says of the session with serial s: its id and its
// window start but for the tick count's part.
struct COldModel {
  std::vector<uint32_t> draws;
  COldModel(uint32_t uSeed, uint32_t uSessions) {
    COldGenerator gen(uSeed);
    draws.resize(3 * uSessions);
    for (uint32_t& d : draws) d = gen.Next();
  }
  uint32_t Id(uint32_t s) const { return COldGenerator::Id(s, draws[3 * s]); }
  uint32_t Base(uint32_t s) const { return COldGenerator::WindowStartBase(s, draws[3 * s + 2]); }
};

}  // namespace

TEST_F(ForgedSourceTest, NeitherTheNextIdNorTheNextWindowStartCanBeForeseen) {
  StartEcho({"--max-sessions", "20000"});
  const uint32_t kSessions = 2000;
  const std::vector<CProbe::Reply> own = OwnSessions(kSessions);
  ASSERT_EQ(own.size(), kSessions);

  // The former generator: a seed that fits the first four sessions
  // foretells the others.
  const std::vector<COldGenerator::Fit> fits = FitSeed(own);
  uint32_t idsForeseen = 0, windowsForeseen = 0;
  if (!fits.empty()) {
    const COldModel model(fits[0].uSeed, fits[0].uFirstDraw / 3 + kSessions);
    const uint32_t first = fits[0].uFirstDraw / 3;
    for (uint32_t k = 4; k < kSessions; ++k) {
      idsForeseen += own[k].uSessionID == model.Id(first + k);
      // The tick count's part taken from the session before.
      const uint32_t part = own[k - 1].uWindowStart - model.Base(first + k - 1);
      windowsForeseen += own[k].uWindowStart == model.Base(first + k) + part;
    }
  }
  std::printf("former generator: %zu seeds of %u fit the first 4 sessions; of the next %u, ids foreseen %u, "
              "window starts foreseen %u\n",
              fits.size(), kSeedHour + kSeedSlack + 1, kSessions - 4, idsForeseen, windowsForeseen);
  EXPECT_TRUE(fits.empty());
  EXPECT_EQ(idsForeseen, 0u);

  // Serials: the next session's is not the last one's plus one.
  uint32_t inOrder = 0;
  for (uint32_t k = 1; k < kSessions; ++k) inOrder += own[k].uSessionID / 1025 == own[k - 1].uSessionID / 1025 + 1;
  std::printf("serials: %u of %u sessions got the serial after the one before\n", inOrder, kSessions - 1);
  EXPECT_LT(inOrder, kSessions / 4);

  // Window starts uniform over [4074, 15707935 + 0xF1FF + 4074), the ids'
  // random parts over [0, 1024): 20 and 16 classes, thresholds at a chance
  // of 1 in 10 000 for uniform numbers.
  std::vector<uint32_t> windows(20), parts(16);
  uint32_t low = 0xFFFFFFFFu, high = 0;
  for (const CProbe::Reply& r : own) {
    low = std::min(low, r.uWindowStart);
    high = std::max(high, r.uWindowStart);
    if (r.uWindowStart >= kWindowLow && r.uWindowStart < kWindowEnd)
      ++windows[static_cast<uint64_t>(r.uWindowStart - kWindowLow) * 20 / (kWindowEnd - kWindowLow)];
    ++parts[(r.uSessionID % 1025) * 16 / 1024];
  }
  const double xWindows = ChiSquare(windows, kSessions / 20.0), xParts = ChiSquare(parts, kSessions / 16.0);
  std::printf("window starts: lowest %u, highest %u, chi-square over 20 classes %.1f; id random parts: chi-square "
              "over 16 classes %.1f\n",
              low, high, xWindows, xParts);
  EXPECT_GE(low, kWindowLow);
  EXPECT_LT(high, kWindowEnd);
  EXPECT_LT(xWindows, 50.8);  // 19 degrees of freedom
  EXPECT_LT(xParts, 44.3);    // 15
}

TEST_F(ForgedSourceTest, AnOpenForAnAddressThatNeverSpokeFails) {
  CForger forger;
  if (!forger.IsOpen()) GTEST_SKIP() << "forging source addresses needs a raw socket (root or CAP_NET_RAW)";
  StartEcho({"--max-sessions", "2000"});
  const std::vector<CProbe::Reply> learnt = OwnSessions(4);
  ASSERT_EQ(learnt.size(), 4u);
  const std::vector<COldGenerator::Fit> fits = FitSeed(learnt);
  const COldModel model(fits.empty() ? 1 : fits[0].uSeed, 1000);
  std::mt19937 guess(12345);

  // Each attempt: a session of the attacker's own, the forged create request
  // from a silent address, another session of its own; then the opening
  // packet the attacker thinks right, forged from the silent address.
  const uint32_t kAttempts = 40;
  std::vector<std::unique_ptr<CProbe>> victims;
  for (uint32_t i = 0; i < kAttempts; ++i) {
    victims.emplace_back(new CProbe(Loopback(static_cast<uint8_t>(100 + i % 4))));  // never sends
    CProbe& victim = *victims.back();
    CProbe a(Loopback(3)), b(Loopback(4));
    CProbe::Reply ra, rb;
    ASSERT_TRUE(a.Open(m_usPort, &ra));
    char datagram[IM_HEAD_SIZE + 8];
    BuildCreateRequest(datagram, 1);
    ASSERT_TRUE(forger.Send(Loopback(static_cast<uint8_t>(100 + i % 4)), victim.LocalPort(), m_usPort, datagram,
                            IM_HEAD_SIZE));
    ASSERT_TRUE(b.Open(m_usPort, &rb));
    uint32_t id, windowStart;
    const uint32_t serial = ra.uSessionID / 1025 + 1;
    if (!fits.empty()) {
      // Between two sessions of its own: the serial between theirs, the
      // tick count's part of the later one.
      id = model.Id(serial);
      windowStart = model.Base(serial) + (rb.uWindowStart - model.Base(serial + 1));
    } else {
      id = serial * 1025 + guess() % 1024;
      windowStart = kWindowLow + guess() % (kWindowEnd - kWindowLow);
    }
    BuildSinglePacketHead(datagram, id, 0x0101, true, windowStart);
    std::memcpy(datagram + IM_HEAD_SIZE, "opened!", 8);
    ASSERT_TRUE(forger.Send(Loopback(static_cast<uint8_t>(100 + i % 4)), victim.LocalPort(), m_usPort, datagram,
                            sizeof datagram));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint32_t opened = 0, answers = 0, answerBytes = 0;
  for (auto& v : victims) {
    bool echoed = false;
    for (const std::string& d : v->Receive()) {
      ++answers;
      answerBytes += static_cast<uint32_t>(d.size());
      if (d.size() >= IM_HEAD_SIZE && LoadHead(d.data()).usCmd == 0x0101) echoed = true;
    }
    opened += echoed;
  }
  std::printf("sessions opened for addresses that never spoke: %u of %u (the silent addresses received %u "
              "datagrams, %u bytes; seed %s)\n",
              opened, kAttempts, answers, answerBytes, fits.empty() ? "not found" : "found");
  EXPECT_EQ(opened, 0u);
}

TEST_F(ForgedSourceTest, InjectionIntoAnotherAddressesSessionFailsWithinABoundedNumberOfTries) {
  CForger forger;
  if (!forger.IsOpen()) GTEST_SKIP() << "forging source addresses needs a raw socket (root or CAP_NET_RAW)";
  // Ten times faster: the guard's ten seconds take one.
  StartEcho({"--max-sessions", "2000", "--time-scale", "10"});
  const std::vector<CProbe::Reply> learnt = OwnSessions(4);
  ASSERT_EQ(learnt.size(), 4u);
  const std::vector<COldGenerator::Fit> fits = FitSeed(learnt);

  // The victim: a peer of the peer library, on 127.0.0.1, connected between
  // two sessions of the attacker's own. Its keep-alives keep pace with the
  // host's faster clock.
  CProbe a(Loopback(3)), b(Loopback(4));
  CProbe::Reply ra, rb;
  ASSERT_TRUE(a.Open(m_usPort, &ra));
  dgfclient::ClientConfig config;
  config.uKeepAliveSendMs = 300;
  dgfclient::CClientPeer victim(config);
  ASSERT_TRUE(victim.Connect(dgfclient::MakeIPv4(127, 0, 0, 1), m_usPort, 7, "hi", 2));
  uint32_t sent = 0, echoed = 0, injected = 0, streamsEchoed = 0;
  bool connected = false;
  auto service = [&] {
    dgfclient::ClientEvent ev;
    while (victim.Service(0, &ev) == 1) {
      if (ev.eType == dgfclient::CLIENT_EVENT_CONNECTED) connected = true;
      if (ev.eType == dgfclient::CLIENT_EVENT_PACKET && ev.usCmd == kInjectedCmd) ++injected;
      if (ev.eType == dgfclient::CLIENT_EVENT_PACKET && ev.usCmd == 8) ++echoed;
      if (ev.eType == dgfclient::CLIENT_EVENT_STREAM && ev.usCmd == 9) ++streamsEchoed;
    }
  };
  for (int64_t end = NowMs() + 5000; !connected && NowMs() < end;) {
    service();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(b.Open(m_usPort, &rb));
  const uint32_t trueID = victim.SessionID();
  const uint16_t victimPort = victim.LocalPort();

  // The ids to try: the one the former generator foretells when a seed fit,
  // then every id of every serial near the attacker's own two but theirs.
  std::vector<uint32_t> candidates;
  if (!fits.empty()) candidates.push_back(COldModel(fits[0].uSeed, 1000).Id(ra.uSessionID / 1025 + 1));
  const uint32_t sa = ra.uSessionID / 1025, sb = rb.uSessionID / 1025;
  for (uint32_t s = std::min(sa, sb) < 64 ? 0 : std::min(sa, sb) - 64; s <= std::max(sa, sb) + 64; ++s)
    if (s != sa && s != sb)
      for (uint32_t r = 0; r < 1024; ++r) candidates.push_back(s * 1025 + r);
  const size_t truePlace = std::find(candidates.begin(), candidates.end(), trueID) - candidates.begin();

  // Each try a whole message: a stream's only key packet, twice, from the
  // victim's address. In rounds of 256 tries; between them the victim's own
  // single packets, each sent once the one before was echoed, 50 at most
  // (the host takes 200 data datagrams per session in two minutes, and the
  // peer library keeps to that).
  const int64_t attackStart = NowMs();
  size_t tries = 0;
  uint32_t echoedBefore = echoed;
  for (; tries < candidates.size() && injected == 0; ++tries) {
    char key[IM_HEAD_SIZE + 8];
    BuildKeyPacketHead(key, candidates[tries], kInjectedCmd, 777, 0, true);
    std::memcpy(key + IM_HEAD_SIZE, "injected", 8);
    for (int copy = 0; copy < 2; ++copy) forger.Send(Loopback(1), victimPort, m_usPort, key, sizeof key);
    if (tries % 256 == 255) {
      service();
      if (sent == echoed && sent < 50 && victim.SendPacket(8, "legit", 5, true)) ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const int64_t attackMs = NowMs() - attackStart;
  for (int64_t end = NowMs() + 500; NowMs() < end;) {
    service();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("injection: %zu tries in %lld ms (%zu candidate ids, the victim's at place %zu; seed %s), messages "
              "injected %u; the victim's single packets echoed during the attack %u of %u\n",
              tries, static_cast<long long>(attackMs), candidates.size(), truePlace,
              fits.empty() ? "not found" : "found", injected, echoed - echoedBefore, sent);
  // Had the victim's id been among the first 16 tries, it would have got in.
  EXPECT_EQ(injected, truePlace < 16 ? injected : 0u);
  EXPECT_GT(echoed - echoedBefore, 0u) << "single packets pass a session on guard";

  // After the attack the session goes on: a stream to the host and back.
  const std::string stream(3000, 's');
  ASSERT_NE(victim.SendStream(9, stream.data(), static_cast<uint32_t>(stream.size())), 0u);
  for (int64_t end = NowMs() + 15000; streamsEchoed == 0 && NowMs() < end;) {
    service();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(streamsEchoed, 1u) << "the victim's stream is echoed once the guessing has stopped";
  m_pEcho->Drain(1);
}
