// SPDX-License-Identifier: MIT
// Acknowledged single packets sent in bursts far beyond the 17 a session
// keeps pending, over a lossy (and delaying) link to a reference peer with
// a sequence window: each one is delivered once or the host is told it was
// given up, never neither. A packet is reported given up exactly when none
// of its acknowledgements reached the module, so "both" happens only when
// the link lost every acknowledgement of a delivered packet. The numbers go
// out contiguous, never more than 17 ahead of the oldest pending one, so
// none falls outside the peer's window. Afterwards everything is back in
// the handler's pools.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/SendPathSupport.h"
#include "tests/support/SinglePeer.h"
#include "tests/support/StreamLink.h"

using sendtest::FakeUDPSession;
using sendtest::HostCall;
using sendtest::LinkConditions;
using sendtest::SendHarness;

namespace {

struct Outcome {
  uint32_t acknowledged = 0;  // acknowledged packets the host sent
  uint32_t undelivered = 0;   // of them, never delivered
  uint32_t reported = 0;      // OnSessionPacketTimeOut calls
  uint32_t refused = 0;       // of them, at once: the session's backlog was full
  uint32_t both = 0;          // delivered, and no answer came in time (at most)
  uint32_t late = 0;          // answered only after the last transmission
};

void RunPackets(const LinkConditions& conditions, uint32_t uSeed, Outcome* pOut) {
  Outcome& out = *pOut;
  SCOPED_TRACE("loss " + std::to_string(conditions.toPeer.dLoss) +
               (conditions.toModule.dHoldBack > 0 ? " delayed" : "") + ", seed " + std::to_string(uSeed));
  std::mt19937 rng(uSeed);
  SendHarness h(64);
  sendtest::CapturingSocket socket;
  sendtest::SinglePeer peer;
  sendtest::LossyLink link(&h.handler(), &socket, &peer, conditions, uSeed * 31u + 7);
  link.KeepHistory();
  const uint32_t kFirstSeq[] = {0, 1000, 0xFFFFFFF0u};  // the last one wraps
  std::vector<FakeUDPSession> sessions;
  for (uint32_t i = 0; i < 3; ++i) sessions.emplace_back(40 + i);
  for (uint32_t i = 0; i < 3; ++i) {
    h.Post(sendtest::CreateRecord(&sessions[i], &socket, 1, 2, kFirstSeq[i]));
    peer.AddSession(sessions[i].GetSessionID(), kFirstSeq[i]);
  }

  // Per session three bursts of 60 to 200 messages, 25 s apart; one in six
  // unacknowledged.
  std::vector<std::vector<bool>> acked(sessions.size()), refusedNow(sessions.size());
  auto burst = [&] {
    for (size_t s = 0; s < sessions.size(); ++s) {
      const uint32_t n = 60 + rng() % 141;
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t message = static_cast<uint32_t>(acked[s].size());
        const bool ack = rng() % 6 != 0;
        acked[s].push_back(ack);
        out.acknowledged += ack;
        SendPacketBuffer* p = h.thread.AllocPacketBuffer(&sessions[s], 7, 20, ack ? 1 : 0);
        ASSERT_NE(p, nullptr);
        std::memcpy(p->data + IM_HEAD_SIZE, &message, sizeof message);
        const size_t calls = h.sink.Count();
        h.Post(sendtest::PacketRecord(sessions[s].GetSessionID(), CMD_SEND_PACKET, p));
        // A full backlog refuses the packet at once, and says so.
        const bool refused = h.sink.Count() > calls;
        refusedNow[s].push_back(refused);
        out.refused += refused;
      }
    }
  };
  for (int b = 0; b < 3; ++b) {
    burst();
    link.Advance(25000);
  }
  // Every packet is acknowledged or given up within about 21 s of its first
  // send, and the last of a burst of 200 starts after 12 rounds of 17.
  for (int i = 0; i < 400 && !(h.AllReturned() && link.Idle()); ++i) link.Advance(1000);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(peer.Outside(), 0u) << "no number ran past the peer's window";

  const std::vector<HostCall> calls = h.sink.Calls();
  for (size_t s = 0; s < sessions.size(); ++s) {
    SCOPED_TRACE("session " + std::to_string(s));
    const uint32_t id = sessions[s].GetSessionID();
    CUDPSendQueue* queue = h.handler().FindSendQueue(id, 0);
    ASSERT_NE(queue, nullptr);
    uint32_t numbered = 0;
    for (uint32_t m = 0; m < acked[s].size(); ++m) numbered += acked[s][m] && !refusedNow[s][m];
    EXPECT_EQ(queue->GetNextSeq() - kFirstSeq[s], numbered) << "every number used once, none skipped";

    // When each number first went out, and when its first acknowledgement
    // reached the module.
    std::map<uint32_t, uint64_t> firstSent, firstAnswered;
    for (const sendtest::LossyLink::Timed& t : link.Sent())
      if (t.head.uSessionID == id && t.head.ucFlags == IM_FLAG_ACK_WANTED && t.head.uStreamID == 0)
        firstSent.insert(std::make_pair(t.head.uSeq, t.uTime));
    for (const sendtest::LossyLink::Timed& t : link.AnswersDelivered())
      if (t.head.uSessionID == id) firstAnswered.insert(std::make_pair(t.head.uSeq, t.uTime));
    std::set<uint32_t> ackedMessages, lateMessages;
    for (const auto& a : firstAnswered) {
      const int64_t m = peer.MessageOf(id, a.first);
      ASSERT_GE(m, 0) << "an acknowledgement for a number never received";
      ackedMessages.insert(static_cast<uint32_t>(m));
      // The sixth transmission goes out at the give-up itself: its answer,
      // or a late one, comes too late to count.
      if (a.second - firstSent.at(a.first) >= 19000) lateMessages.insert(static_cast<uint32_t>(m));
    }
    uint32_t reported = 0;
    for (const HostCall& c : calls) {
      EXPECT_NE(c.kind, HostCall::kStreamEvent);
      if (c.kind != HostCall::kPacketTimeOut) continue;  // the peer sends no keep-alives
      EXPECT_EQ(c.nValue, 0);
      reported += c.pSession == &sessions[s];
    }
    uint32_t unanswered = 0, late = 0;
    for (uint32_t m = 0; m < acked[s].size(); ++m) {
      const int deliveries = peer.Deliveries(id, m);
      EXPECT_LE(deliveries, 1) << "message " << m;
      if (!acked[s][m]) continue;
      if (refusedNow[s][m]) {
        EXPECT_EQ(deliveries, 0) << "a refused packet is not sent";
        ++unanswered;
        continue;
      }
      const bool answered = ackedMessages.count(m) != 0;
      unanswered += !answered;
      late += lateMessages.count(m);
      out.undelivered += deliveries == 0;
      out.both += deliveries == 1 && (!answered || lateMessages.count(m));
    }
    // Never neither: the refused ones and every packet without an answer
    // are reported. Never both, but where the link kept every answer back.
    EXPECT_GE(reported, unanswered);
    EXPECT_LE(reported, unanswered + late);
    out.reported += reported;
    out.late += late;
  }
  for (FakeUDPSession& s : sessions) h.Remove(&s);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 0u);
  EXPECT_TRUE(h.AllReturned());
}

}  // namespace

TEST(AcknowledgedPacketProperty, EachIsDeliveredOrReportedNeverNeither) {
  for (const double loss : {0.0, 0.05, 0.20})
    for (const bool delayed : {false, true})
      for (uint32_t seed : {1u, 2u}) {
        Outcome out;
        RunPackets(delayed ? LinkConditions::Delayed(loss) : LinkConditions::Loss(loss), seed, &out);
        // Not delivered: reported. Delivered and reported only when no
        // acknowledgement came in time, which at these rates is rare.
        EXPECT_GE(out.reported, out.undelivered + out.refused);
        EXPECT_LE(out.reported, out.undelivered + out.refused + out.both);
        if (loss < 0.1) {
          EXPECT_EQ(out.both, 0u);
        }
        if (loss == 0 && !delayed) {
          EXPECT_EQ(out.late, 0u);
        }
        if (loss == 0) {
          EXPECT_EQ(out.reported, 0u);
        }
      }
}
