// SPDX-License-Identifier: MIT
// The read queue: datagram limits, session creation and its create reply,
// the session limit, release passes and the wheel's own time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/Datagram.h"
#include "recv/UDPSessionTable.h"
#include "support/HeapFailure.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;

const uint32_t kIP = 0x0100007F;

std::vector<uint8_t> CreateRequest(uint32_t uLen, uint32_t uPeerSeq = 77) {
  std::vector<uint8_t> bytes(uLen, 0);
  char head[IM_HEAD_SIZE];
  BuildCreateRequest(head, uPeerSeq);
  if (uLen > 0) std::memcpy(bytes.data(), head, uLen < IM_HEAD_SIZE ? uLen : IM_HEAD_SIZE);
  return bytes;
}

TEST(UDPReadQueue, DatagramLengthDecidesBeforeTheHeaderIsRead) {
  struct Case {
    uint32_t uLen;
    bool bAnswered;
  };
  // Datagrams shorter than a header sit in buffers of their exact size, so
  // the address sanitizer sees any byte read past their end.
  const Case cases[] = {{464, true}, {465, false}, {16, true}, {15, false}, {1, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uLen);
    CReceiveHarness h;
    std::vector<uint8_t> bytes = CreateRequest(c.uLen);
    h.Inject(c.uLen == 0 ? nullptr : bytes.data(), c.uLen, kIP, 4000);
    EXPECT_EQ(h.TakeSent().size(), c.bAnswered ? 1u : 0u);
    EXPECT_EQ(h.LiveSessions(), c.bAnswered ? 1 : 0);
  }
}

TEST(UDPReadQueue, CreateRequestOpensASessionAndIsAnswered) {
  CReceiveHarness h(100, 2, 1);
  CTestPeer peer(h, kIP, 4000);
  ASSERT_TRUE(peer.Open(0x12345678));
  const std::vector<IMHead> sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const IMHead& reply = sent[0];
  EXPECT_EQ(reply.usCmd, IM_CMD_CREATE_REPLY);
  EXPECT_EQ(reply.ucFlags, 0);
  EXPECT_EQ(reply.cCmdType, IM_TYPE_SINGLE);
  EXPECT_EQ(reply.uSeq, 0x12345678u);
  EXPECT_EQ(reply.uSessionID >> 28, 1u);  // the port index
  EXPECT_GE(reply.uStreamID, 4074u);
  EXPECT_LT(reply.uStreamID, 15707935u + 0xF1FFu + 4074u);

  CUDPSession* session = peer.Session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->GetSessionID(), reply.uSessionID);
  EXPECT_EQ(session->GetRecvWindow().GetExpected(), reply.uStreamID);
  EXPECT_FALSE(session->IsEstablished());
  EXPECT_EQ(h.LiveSessions(), 1);
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 1u);
  EXPECT_EQ(h.m_pQueue->GetTimer().GetTimerCount(), 1u);

  // Not create requests: another letter, or a session id.
  IMHead head = LoadHead(CreateRequest(16).data());
  head.cCmdType = IM_TYPE_SINGLE;
  std::vector<uint8_t> other = testutil::Datagram(head, "");
  h.Inject(other.data(), 16, kIP, 4001);
  head.cCmdType = IM_TYPE_CREATE;
  head.uSessionID = 5;
  other = testutil::Datagram(head, "");
  h.Inject(other.data(), 16, kIP, 4002);
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_EQ(h.LiveSessions(), 1);
}

TEST(UDPReadQueue, SessionLimitOfEstablishedSessionsRefusesWithoutAnswer) {
  CReceiveHarness h(2);
  CTestPeer a(h, kIP, 1), b(h, kIP, 2), c(h, kIP, 3);
  EXPECT_TRUE(a.Connect());
  EXPECT_TRUE(b.Connect());
  h.TakeSent();
  EXPECT_FALSE(c.Open());
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_EQ(h.LiveSessions(), 2);
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 2u);
  EXPECT_EQ(c.Session(), nullptr);
}

// A create flood fills the table with sessions that never complete their
// handshake. On a full table a create request takes the place of the
// oldest of them that is not closing, once it is 1000 ms old; younger ones
// and established ones stay.
TEST(UDPReadQueue, AFullTableMakesRoomFromItsOldestHalfOpenSession) {
  CReceiveHarness h(4);
  CTestPeer settled(h, NetIPv4(10, 0, 0, 1), 1);
  ASSERT_TRUE(settled.Connect());
  CTestPeer closing(h, NetIPv4(10, 0, 0, 2), 1), older(h, NetIPv4(10, 0, 0, 3), 1),
      newer(h, NetIPv4(10, 0, 0, 4), 1);
  ASSERT_TRUE(closing.Open());
  ASSERT_TRUE(older.Open());
  port::AdvanceClock(400);
  ASSERT_TRUE(newer.Open());
  // A wrong first packet closes a session: it waits for the release pass
  // on the release list and is not displaced.
  closing.m_uNextSeq += 5;
  closing.Single();
  ASSERT_TRUE(closing.Session()->IsClosing());
  h.TakeSent();
  h.TakePosted();

  // `older` is 999 ms old: its peer's opening packet may be on its way.
  CTestPeer late(h, NetIPv4(10, 0, 0, 5), 1);
  port::AdvanceClock(599);
  EXPECT_FALSE(late.Open());
  EXPECT_TRUE(h.TakeSent().empty());
  port::AdvanceClock(1);
  ASSERT_TRUE(late.Open());  // answered at once, in the place of `older`
  EXPECT_EQ(older.Session(), nullptr);
  EXPECT_NE(closing.Session(), nullptr);
  EXPECT_NE(newer.Session(), nullptr);
  EXPECT_EQ(h.LiveSessions(), 4);
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 4u);
  // The displaced session's timer passed to the new one: no node left dead
  // on the wheel.
  EXPECT_EQ(h.m_pQueue->GetTimer().GetTimerCount(), 4u);
  // Never shown to the host, nothing on its send thread: nothing posted.
  EXPECT_TRUE(h.TakePosted().empty());
  // The displaced peer's packet finds no session.
  h.TakeSent();
  older.Single();
  EXPECT_TRUE(h.TakeSent().empty());

  // The late peer completes its handshake and is served; `newer` (600 ms
  // old) stays until it is 1000 ms old, then makes room, and then nothing
  // is left to displace.
  late.Single(IM_FLAG_ACK_WANTED, "first");
  EXPECT_TRUE(late.Session()->IsEstablished());
  CTestPeer next(h, NetIPv4(10, 0, 0, 6), 1);
  EXPECT_FALSE(next.Open());
  port::AdvanceClock(400);
  ASSERT_TRUE(next.Connect());
  EXPECT_EQ(newer.Session(), nullptr);
  port::AdvanceClock(5000);
  EXPECT_FALSE(CTestPeer(h, NetIPv4(10, 0, 0, 7), 1).Open());
  h.Advance(3000);  // the release pass takes the closing one
  EXPECT_EQ(h.LiveSessions(), 3);
  EXPECT_TRUE(CTestPeer(h, NetIPv4(10, 0, 0, 7), 1).Connect());
  EXPECT_EQ(h.m_Sink.m_Opened.size(), 4u);  // settled, late, next and the last: every established one served
  EXPECT_EQ(settled.Session()->GetSessionID(), settled.m_uSessionID);
  EXPECT_EQ(h.m_pQueue->GetSessionTable()->GetHalfOpenCount(), 0u);
  const CUDPReadQueue::Counters c = h.m_pQueue->GetCounters();
  EXPECT_EQ(c.uDisplaced, 2u);
  EXPECT_EQ(c.uRefusedFull, 3u);
}

// A session that took over the armed timer of the one it displaced meets
// that timer's next firing early, and is closed only at a check at least
// 30 s after its creation, as every session that never completes its
// handshake. (Timers armed at creation fire at the third wheel tick, 45 s.)
TEST(UDPReadQueue, ASessionInADisplacedOnesPlaceIsCheckedNoEarlierThan30s) {
  CReceiveHarness h(2);
  CTestPeer first(h, NetIPv4(10, 0, 0, 1), 1), second(h, NetIPv4(10, 0, 0, 2), 1), late(h, NetIPv4(10, 0, 0, 3), 1);
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open());
  h.Run(40000);
  ASSERT_TRUE(late.Open());  // in the place of `first`, with its timer
  EXPECT_EQ(first.Session(), nullptr);
  h.Advance(5000);  // the wheel's third tick: both timers fire
  EXPECT_TRUE(second.Session()->IsClosing());
  EXPECT_FALSE(late.Session()->IsClosing());  // 5 s old
  h.Run(30000);
  ASSERT_NE(late.Session(), nullptr);
  EXPECT_TRUE(late.Session()->IsClosing());  // 35 s old at the next firing
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 1u);
}

// While the table has room nothing limits an address: 200 peers of one
// address whose sessions are created first and opened later all get in
// (a limit of 1 024 keeps the table below three quarters).
TEST(UDPReadQueue, AnAddressIsNotLimitedWhileTheTableHasRoom) {
  CReceiveHarness h(1024);
  std::vector<CTestPeer> peers;
  for (uint32_t i = 0; i < 200; ++i) peers.emplace_back(h, kIP, 1000 + i);
  for (CTestPeer& p : peers) ASSERT_TRUE(p.Open());
  port::AdvanceClock(3000);
  for (CTestPeer& p : peers) p.Single();
  EXPECT_EQ(h.m_Sink.m_Opened.size(), 200u);
  EXPECT_EQ(h.m_pQueue->GetSessionTable()->HalfOpenCount(kIP), 0u);
}

// On a full table an address that holds half-open sessions waits longer
// for a place - a second more for each - and one that holds its share of
// them (an eighth of the port's sessions, 12 of 100 here; closing ones
// count until released) takes none. The share of sessions near a full
// table is off here, so that one address can fill the table.
TEST(UDPReadQueue, OnAFullTableAnAddressWithHalfOpenSessionsWaitsLongerAndHoldsItsShareAtMost) {
  CReceiveHarness h(100, 1, 0, 0, 0);
  const CUDPSessionTable* table = h.m_pQueue->GetSessionTable();
  ASSERT_EQ(table->HalfOpenLimit(), 12u);
  const uint32_t other = NetIPv4(10, 0, 0, 9);
  std::vector<CTestPeer> peers;
  for (uint32_t i = 0; i < 100; ++i) peers.emplace_back(h, other, 1000 + i);
  for (CTestPeer& p : peers) ASSERT_TRUE(p.Open());
  port::AdvanceClock(1000);
  // kIP holds nothing: the oldest half-open session, 1000 ms old, is enough.
  std::vector<CTestPeer> mine;
  for (uint32_t i = 0; i < 13; ++i) mine.emplace_back(h, kIP, 2000 + i);
  ASSERT_TRUE(mine[0].Open());
  EXPECT_FALSE(mine[1].Open());  // holding one, it waits for a session 2000 ms old
  port::AdvanceClock(1000);
  ASSERT_TRUE(mine[1].Open());
  EXPECT_TRUE(CTestPeer(h, NetIPv4(10, 0, 0, 10), 1).Open());  // holding none
  port::AdvanceClock(100000);
  for (uint32_t i = 2; i < 12; ++i) ASSERT_TRUE(mine[i].Open()) << i;
  EXPECT_EQ(table->HalfOpenCount(kIP), 12u);
  EXPECT_FALSE(mine[12].Open());  // its share
  EXPECT_EQ(h.m_pQueue->GetCounters().uRefusedShare, 1u);

  mine[0].Single();  // established: no longer half-open
  ASSERT_TRUE(mine[12].Open());
  EXPECT_FALSE(CTestPeer(h, kIP, 3000).Open());
  mine[1].m_uNextSeq += 1;
  mine[1].Single();  // closed: still counted until it is released
  EXPECT_FALSE(CTestPeer(h, kIP, 3000).Open());
  h.Advance(3000);
  EXPECT_EQ(table->HalfOpenCount(kIP), 11u);
  EXPECT_TRUE(CTestPeer(h, kIP, 3000).Open());
  EXPECT_EQ(h.LiveSessions(), 100);
}

// Once three quarters of the sessions are live, an address holding an
// eighth of the port's sessions (25 of 200), established or half-open,
// gets no further session: one address fills three quarters of the table
// and the last quarter is left to others. A host can change the share or
// turn it off.
TEST(UDPReadQueue, NearAFullTableAnAddressGetsNoMoreThanItsShare) {
  struct Case {
    uint32_t uDivisor;  // the host's setting, 0: off
    uint32_t uFromA;    // sessions the first address gets of 210 tries
    uint32_t uFromB;    // and then the second of 60
  };
  for (const Case& c : {Case{8, 150, 25}, Case{4, 150, 50}, Case{1, 200, 0}, Case{0, 200, 0}}) {
    SCOPED_TRACE(c.uDivisor);
    CReceiveHarness h(200, 1, 0, 0, c.uDivisor);
    uint32_t tries = 0, got[3] = {0, 0, 0};
    const uint32_t counts[3] = {210, 60, 60};
    for (uint32_t a = 0; a < 3; ++a) {
      for (uint32_t i = 0; i < counts[a]; ++i, ++tries) {
        CTestPeer peer(h, NetIPv4(10, 0, 1, static_cast<uint8_t>(a + 1)), 1000 + i);
        if (!peer.Open()) continue;
        ++got[a];
        if (i % 2 == 0) peer.Single();  // established or half-open: both count
      }
    }
    EXPECT_EQ(got[0], c.uFromA);
    EXPECT_EQ(got[1], c.uFromB);
    EXPECT_EQ(got[2], 200 - c.uFromA - c.uFromB);  // the rest of the last quarter
    EXPECT_EQ(h.LiveSessions(), 200);
    const CUDPReadQueue::Counters n = h.m_pQueue->GetCounters();
    EXPECT_EQ(n.uRefusedShare + n.uRefusedFull, tries - 200);
  }
}

TEST(UDPReadQueue, CreateReplyIsRepeatedOnlyWithinTwentySeconds) {
  for (const uint32_t age : {19999u, 20000u}) {
    SCOPED_TRACE(age);
    CReceiveHarness h;
    CTestPeer peer(h, kIP, 4000);
    ASSERT_TRUE(peer.Open(100));
    const uint32_t id = peer.m_uSessionID, start = peer.m_uWindowStart;
    port::AdvanceClock(age);
    const bool repeated = peer.Open(200);
    EXPECT_EQ(repeated, age < 20000);
    if (repeated) {
      EXPECT_EQ(peer.m_uSessionID, id);
      EXPECT_EQ(peer.m_uWindowStart, start);
      const std::vector<IMHead> sent = h.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].uSeq, 200u);  // this request's uSeq echoed
    }
    EXPECT_EQ(h.LiveSessions(), 1);
    // The session keeps the first request's uSeq for its send queue.
    peer.m_uSessionID = id;
    peer.m_uNextSeq = start;
    peer.Single();
    ASSERT_TRUE(peer.Session()->IsEstablished());
    h.TakePosted();
    peer.Session()->CreateSendQueue();
    const std::vector<testutil::PostedRecord> posted = h.TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    QueueRequestCreate rec;
    std::memcpy(&rec, posted[0].bytes.data(), sizeof rec);
    EXPECT_EQ(rec.uPeerInitSeq, 100u);
  }
}

TEST(UDPReadQueue, EstablishedAddressGetsNoSecondSession) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, 4000);
  ASSERT_TRUE(peer.Connect());
  h.TakeSent();
  CTestPeer again(h, kIP, 4000);
  EXPECT_FALSE(again.Open());
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_EQ(h.LiveSessions(), 1);
}

TEST(UDPReadQueue, ClosedSessionIsServedUntilTheReleasePassAndReleasedOnce) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, 4000);
  ASSERT_TRUE(peer.Connect());
  CUDPSession* session = peer.Session();
  session->Close();
  session->Close();
  h.Advance(2999);  // no release pass yet: 2999 ms since Init
  peer.Single(IM_FLAG_ACK_WANTED, "still here");
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 1u);
  EXPECT_EQ(h.TakeSent().size(), 2u);  // the create reply and the acknowledgement

  h.Advance(1);
  EXPECT_EQ(peer.Session(), nullptr);
  EXPECT_EQ(h.LiveSessions(), 0);
  EXPECT_EQ(h.m_pQueue->GetSessionTable()->GetUsedCount(), 0u);
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 0u);
  peer.Single(IM_FLAG_ACK_WANTED, "gone");
  EXPECT_EQ(h.m_Sink.m_Packets.size(), 1u);
  EXPECT_TRUE(h.TakeSent().empty());

  // The address opens a new session afterwards.
  EXPECT_TRUE(peer.Connect());
  EXPECT_EQ(h.LiveSessions(), 1);
}

TEST(UDPReadQueue, ReleasePassAndWheelTickKeepTheirOwnTimes) {
  CReceiveHarness h;
  std::vector<int> released, ticks;
  uint32_t lastTicks = h.m_pQueue->GetTimer().GetTickCount();
  for (uint32_t call = 1; call <= 12; ++call) {
    CTestPeer peer(h, kIP, call);
    ASSERT_TRUE(peer.Open());
    peer.Session()->Close();
    h.Advance(2999);
    if (peer.Session() == nullptr) released.push_back(static_cast<int>(call));
    if (h.m_pQueue->GetTimer().GetTickCount() != lastTicks) ticks.push_back(static_cast<int>(call));
    lastTicks = h.m_pQueue->GetTimer().GetTickCount();
  }
  // A pass at every second call; the wheel at the first call 15000 ms or
  // more after its own last tick (6 x 2999 = 17994, then 12 x 2999).
  EXPECT_EQ(released, (std::vector<int>{2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(ticks, (std::vector<int>{6, 12}));
}

TEST(UDPReadQueue, SessionNeverEstablishedIsClosedAtItsFirstCheckAndReleasedAfter) {
  CReceiveHarness h;
  CTestPeer peer(h, kIP, 4000);
  ASSERT_TRUE(peer.Open());
  h.TakePosted();
  h.Run(30000);  // two wheel ticks: the 30 s timer fires at the third
  EXPECT_FALSE(peer.Session()->IsClosing());
  EXPECT_TRUE(h.TakePosted().empty());
  h.Advance(15000);
  ASSERT_NE(peer.Session(), nullptr);  // closed at this check, released at the next pass
  EXPECT_TRUE(peer.Session()->IsClosing());
  const std::vector<testutil::PostedRecord> posted = h.TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Cmd(), CMD_REMOVE_QUEUE);
  EXPECT_EQ(posted[0].SessionID(), peer.m_uSessionID);
  EXPECT_EQ(posted[0].bytes.size(), 8u);
  h.Advance(3000);
  EXPECT_EQ(peer.Session(), nullptr);
  EXPECT_EQ(h.LiveSessions(), 0);
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 0u);
}

TEST(UDPReadQueue, SessionThatCannotBeEnteredIsUndone) {
  // The counts per source address come from a map with a pool of its own
  // (4000 entries at first); with the heap refusing growth a session from a
  // 4001st address cannot be entered although its object, timer event and
  // wheel node are at hand.
  CReceiveHarness h(5000);
  for (uint32_t i = 0; i < 4000; ++i)
    ASSERT_TRUE(
        CTestPeer(h, NetIPv4(10, 0, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)), 1000).Open())
        << i;
  h.TakeSent();
  {
    testutil::CHeapFailure noHeap;
    CTestPeer last(h, kIP, 60000);
    EXPECT_FALSE(last.Open());
    EXPECT_GT(testutil::CHeapFailure::RefusedCount(), 0u);
  }
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_EQ(h.LiveSessions(), 4000);
  EXPECT_EQ(h.m_pQueue->GetSessionTable()->GetUsedCount(), 4000u);
  EXPECT_EQ(h.m_pQueue->GetSessionTimerCount(), 4000u);
  // Once the heap gives again the address opens a session.
  EXPECT_TRUE(CTestPeer(h, kIP, 60000).Open());
  EXPECT_EQ(h.LiveSessions(), 4001);
}

TEST(UDPReadQueue, ConfigureSetsBothBufferSizes) {
  CReceiveHarness h;
  ASSERT_TRUE(h.m_pSocket->Configure());
  const std::vector<OptionCall> options = h.m_pSocket->Options();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].nLevel, 0xFFFF);
  EXPECT_EQ(options[0].nName, 0x1001);
  EXPECT_EQ(options[1].nName, 0x1002);
  for (const OptionCall& o : options) {
    EXPECT_EQ(o.nLen, 4);
    EXPECT_EQ(o.Value32(), 16384);
  }
}

}  // namespace
