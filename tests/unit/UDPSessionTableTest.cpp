// SPDX-License-Identifier: MIT
// The session table: session ids, the peer-address map and the live count,
// also with a port share too small for the map's bucket formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "recv/UDPSessionTable.h"
#include "runtime/ModuleState.h"
#include "support/ReceiveHarness.h"

namespace {

CModuleState StateWith(int32_t nMaxSessions, uint32_t uPorts) {
  CModuleState state;
  state.m_nMaxSessions = nMaxSessions;
  for (uint32_t i = 0; i < uPorts; ++i) state.m_Ports.push_back(7000 + i);
  return state;
}

TEST(UDPSessionTable, IdsCarryThePortIndexAndTheObjectsSerial) {
  CModuleState state = StateWith(100, 1);
  CUDPSessionTable t0(&state, 0), t16(&state, 16), t3(&state, 3);
  // id = random part (below 1024) + serial x 1025: every live session of a
  // table has a serial of its own, and so an id of its own.
  std::vector<CUDPSession*> live;
  std::set<uint32_t> serials;
  std::vector<uint32_t> inOrder;
  for (int i = 0; i < 100; ++i) {
    CUDPSession* s = t0.AllocSession();
    ASSERT_NE(s, nullptr);
    EXPECT_LT(s->GetSessionID() % 1025u, 1024u);
    serials.insert(s->GetSessionID() / 1025u);
    inOrder.push_back(s->GetSessionID() / 1025u);
    live.push_back(s);
  }
  EXPECT_EQ(serials.size(), 100u);
  EXPECT_LT(*serials.rbegin(), 100u + 64u) << "taken among the next 64 free objects";
  EXPECT_FALSE(std::is_sorted(inOrder.begin(), inOrder.end())) << "not handed out in address order";
  CUDPSession* c = t16.AllocSession();
  CUDPSession* d = t3.AllocSession();
  EXPECT_EQ(c->GetSessionID() >> 28, 0u);  // index 16 keeps only its low four bits
  EXPECT_EQ(d->GetSessionID() >> 28, 3u);
  EXPECT_EQ(state.m_lSessionCount, 102);

  // An object used again keeps its serial: only the random part changes.
  CUDPSession* b = live[1];
  const uint32_t old = b->GetSessionID();
  t0.FreeSession(b);
  t0.FreeSession(b);  // a second free changes nothing
  EXPECT_EQ(state.m_lSessionCount, 101);
  live.erase(live.begin() + 1);
  CUDPSession* e = nullptr;
  while ((e = t0.AllocSession()) != b) live.push_back(e);
  EXPECT_EQ(e->GetSessionID() / 1025u, old / 1025u);
  live.push_back(e);
  for (CUDPSession* s : live) t0.FreeSession(s);
  t16.FreeSession(c);
  t3.FreeSession(d);
  EXPECT_EQ(state.m_lSessionCount, 0);
}

TEST(UDPSessionTable, AddressMapKeysOnIPAndPort) {
  // 10:20, 20:10 and 30:0 fall into one bucket (IP + port); each is its own
  // session, and a datagram reaches only the session of its sender.
  testutil::CReceiveHarness h;
  testutil::CTestPeer a(h, 10, 20), b(h, 20, 10), c(h, 30, 0);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  ASSERT_TRUE(c.Connect());
  EXPECT_NE(a.Session(), b.Session());
  EXPECT_NE(b.Session(), c.Session());
  EXPECT_EQ(h.m_pQueue->GetSessionTable()->FindSession(10, 30), nullptr);
  b.Single(0, "to b");
  ASSERT_EQ(h.m_Sink.m_Packets.size(), 1u);
  EXPECT_EQ(h.m_Sink.m_Packets[0].pSession, b.Session());
  // Another session's id from this address is dropped.
  b.m_uSessionID = a.m_uSessionID;
  b.Single(0, "wrong id");
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 1u);
}

// A port share of 0 or 1 leaves the formula's bucket count at 0 or wrapped;
// the map gets one bucket and sessions work.
TEST(UDPSessionTable, TinyPortShareStillServes) {
  struct Case {
    int32_t nMaxSessions;
    uint32_t uPorts;
  };
  for (const Case& c : {Case{1, 1}, Case{1, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.nMaxSessions * 10 + c.uPorts);
    testutil::CReceiveHarness h(c.nMaxSessions, c.uPorts);
    testutil::CTestPeer peer(h, 0x0100007F, 4000);
    EXPECT_EQ(peer.Connect(), c.nMaxSessions > 0);
    EXPECT_EQ(h.LiveSessions(), c.nMaxSessions > 0 ? 1 : 0);
  }
}

}  // namespace
