// SPDX-License-Identifier: MIT
// Random streams over a lossy link, answered by a reference receiver. Every
// stream ends with exactly one final code; code 2 means the receiver holds
// the bytes exactly once and in order; code -2 happens only to a stream that
// lost datagrams, and whatever the code, the receiver never holds a short,
// duplicated or wrong stream. Afterwards every packet, stream and event is
// back in the handler's pools.
//
// The link either only loses, or also delays and reorders, holding a tenth
// of the answers back past the 3000 ms resend interval: answers then reach
// the stream after the segment they belong to has moved on. Payloads are
// random, zero-filled or one repeated block (so that key packets of
// consecutive segments and of consecutive pushes can be byte for byte the
// same).
//
// Every case runs in both timings: the fixed one, and the fast-recovery
// mode, whose resends and settle time follow the round trip; there the
// delaying link holds answers back 60 to 150 ms, past the first resend
// time-out (the mode's late-answer guards reach a few round trips, not
// seconds).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/SendPathSupport.h"
#include "tests/support/StreamLink.h"
#include "tests/support/StreamPeer.h"

using sendtest::FakeUDPSession;
using sendtest::HostCall;
using sendtest::LinkConditions;
using sendtest::SendHarness;

namespace {

enum Payload { kRandom, kZero, kRepeated };

struct PlannedStream {
  size_t session;
  uint32_t uStreamID;
  std::vector<std::vector<uint8_t>> parts;  // pushed one after another
  size_t pushed = 0;
  std::vector<int32_t> codes;
};

struct Outcome {
  int delivered = 0, givenUp = 0;
  uint64_t transmissions = 0, packets = 0;
};

std::string Describe(const LinkConditions& c, Payload payload, uint32_t uSeed, bool bFast) {
  static const char* const kPayloads[] = {"random", "zero-filled", "repeated"};
  return "loss " + std::to_string(c.toPeer.dLoss) + (c.toModule.dHoldBack > 0 ? " delayed" : "") + ", " +
         kPayloads[payload] + " payloads, seed " + std::to_string(uSeed) + (bFast ? ", fast recovery" : "");
}

// The delaying link of the timing under test.
LinkConditions Delayed(double dLoss, bool bFast) {
  return bFast ? LinkConditions::DelayedFast(dLoss) : LinkConditions::Delayed(dLoss);
}

Outcome RunStreams(const LinkConditions& conditions, Payload payload, uint32_t uSeed, bool bFast) {
  SCOPED_TRACE(Describe(conditions, payload, uSeed, bFast));
  std::mt19937 rng(uSeed);
  SendHarness h(256, bFast);
  sendtest::CapturingSocket socket;
  sendtest::StreamPeer peer(bFast);
  sendtest::LossyLink link(&h.handler(), &socket, &peer, conditions, uSeed * 7919u);
  std::vector<FakeUDPSession> sessions;
  for (uint32_t i = 0; i < 4; ++i) sessions.emplace_back(300 + i);
  for (FakeUDPSession& s : sessions) h.Post(sendtest::CreateRecord(&s, &socket, 1, 2, 0));

  std::uniform_int_distribution<uint32_t> size(449, 65536), smallPart(449, 1400), byte(0, 255), partsOf(1, 10);
  std::vector<PlannedStream> plan(24);
  Outcome out;
  for (size_t i = 0; i < plan.size(); ++i) {
    PlannedStream& st = plan[i];
    st.session = i % sessions.size();
    st.uStreamID = 1 + static_cast<uint32_t>(i);
    const uint32_t p = partsOf(rng);
    st.parts.resize(p <= 7 ? 1 : p - 6);  // most streams in one push, some in 2 to 4
    // With uniform payloads some streams push equal short parts: the key
    // packets of consecutive pushes are then the same.
    const bool equalParts = payload != kRandom && st.parts.size() > 1 && i % 2 == 0;
    const uint32_t equalSize = smallPart(rng);
    for (std::vector<uint8_t>& part : st.parts) {
      part.resize(equalParts ? equalSize : size(rng));
      for (size_t k = 0; k < part.size(); ++k)
        part[k] = payload == kRandom ? static_cast<uint8_t>(byte(rng))
                  : payload == kZero ? 0
                                     : static_cast<uint8_t>(k % 100);
      out.packets += (part.size() + 447) / 448;
    }
  }
  auto pushNext = [&](PlannedStream& st) {
    const bool last = st.pushed + 1 == st.parts.size();
    EXPECT_EQ(h.Push(&sessions[st.session], st.uStreamID, st.parts[st.pushed], last), 1);
    ++st.pushed;
  };
  for (PlannedStream& st : plan) pushNext(st);

  // Steps of 10 ms of link time; after each the host answers the outcomes
  // it was told (a code 1 starts the next push).
  size_t seen = 0, open = plan.size();
  while (open > 0 && link.Now() < 3000 * 1000) {
    link.Advance(10);
    const std::vector<HostCall> calls = h.sink.Calls();
    for (; seen < calls.size(); ++seen) {
      const HostCall& c = calls[seen];
      // The peer sends no keep-alives: after 84 s the sessions time out.
      EXPECT_NE(c.kind, HostCall::kPacketTimeOut);
      if (c.kind != HostCall::kStreamEvent) continue;
      PlannedStream& st = plan.at(c.uStreamID - 1);
      EXPECT_EQ(c.pSession, &sessions[st.session]);
      EXPECT_TRUE(st.codes.empty() || st.codes.back() == 1) << "nothing after a final code";
      st.codes.push_back(c.nValue);
      if (c.nValue == 1)
        pushNext(st);
      else
        --open;
    }
  }
  EXPECT_EQ(open, 0u);
  // Late answers still on the line find no stream and change nothing.
  link.Advance(10000);
  for (const HostCall& c : h.sink.Calls()) EXPECT_TRUE(c.kind != HostCall::kStreamEvent || seen-- > 0);

  for (const PlannedStream& st : plan) {
    SCOPED_TRACE("stream " + std::to_string(st.uStreamID));
    const uint32_t sessionID = sessions[st.session].GetSessionID();
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : st.parts) all.insert(all.end(), part.begin(), part.end());
    EXPECT_FALSE(st.codes.empty());
    if (st.codes.empty()) continue;
    const int32_t final = st.codes.back();
    for (size_t i = 0; i + 1 < st.codes.size(); ++i) EXPECT_EQ(st.codes[i], 1);
    const int deliveries = peer.Deliveries(sessionID, st.uStreamID);
    EXPECT_LE(deliveries, 1);
    if (deliveries == 1) {
      const std::vector<uint8_t> got = peer.Delivered(sessionID, st.uStreamID);
      EXPECT_EQ(got.size(), all.size()) << "never a short or a longer stream";
      EXPECT_TRUE(got == all) << "exact bytes, in order";
    }
    if (final == 2) {
      EXPECT_EQ(st.codes.size(), st.parts.size());
      EXPECT_EQ(deliveries, 1) << "code 2 only for a stream the receiver holds";
      ++out.delivered;
    } else {
      EXPECT_EQ(final, -2);
      EXPECT_GT(link.Drops(sessionID, st.uStreamID), 0u) << "given up without any loss";
      ++out.givenUp;
    }
  }
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(h.handler().GetDgramFlowsInUse(), 0u);
  for (FakeUDPSession& s : sessions) h.Remove(&s);
  EXPECT_EQ(h.handler().GetSendQueuesInUse(), 0u);
  out.transmissions = link.Transmissions();
  return out;
}

const Payload kPayloads[] = {kRandom, kZero, kRepeated};

}  // namespace

TEST(SendDgramFlowProperty, EveryStreamArrivesWithoutLoss) {
  for (const bool fast : {false, true})
    for (Payload payload : kPayloads)
      for (uint32_t seed : {1u, 2u}) {
        const Outcome out = RunStreams(LinkConditions::Loss(0), payload, seed, fast);
        EXPECT_EQ(out.givenUp, 0);
        EXPECT_EQ(out.transmissions, out.packets) << "nothing is sent twice";
        EXPECT_EQ(RunStreams(Delayed(0, fast), payload, seed + 100, fast).givenUp, 0);
      }
}

TEST(SendDgramFlowProperty, StreamsEndRightUnderFivePercentLoss) {
  for (const bool fast : {false, true})
    for (const bool delayed : {false, true}) {
      int delivered = 0, total = 0;
      for (Payload payload : kPayloads)
        for (uint32_t seed : {11u, 12u}) {
          const Outcome out =
              RunStreams(delayed ? Delayed(0.05, fast) : LinkConditions::Loss(0.05), payload, seed, fast);
          delivered += out.delivered;
          total += out.delivered + out.givenUp;
        }
      // A segment's 15 s of resends are plenty at this loss: nearly all arrive.
      EXPECT_GE(delivered * 10, total * 9) << delivered << " of " << total << (delayed ? " delayed" : "")
                                           << (fast ? ", fast recovery" : "");
    }
}

TEST(SendDgramFlowProperty, StreamsEndRightUnderTwentyPercentLoss) {
  for (const bool fast : {false, true})
    for (Payload payload : kPayloads)
      for (uint32_t seed : {21u, 22u}) {
        RunStreams(LinkConditions::Loss(0.20), payload, seed, fast);
        RunStreams(Delayed(0.20, fast), payload, seed + 100, fast);
      }
}

// Late answers and late copies meet the next segment in many ways; a few
// seeds find few of them. Many short runs on the delaying link, at both
// loss rates, in both timings.
TEST(SendDgramFlowProperty, StreamsEndRightOnManyDelayingLinks) {
  for (const bool fast : {false, true})
    for (uint32_t seed = 300; seed < 340; ++seed)
      for (Payload payload : kPayloads) RunStreams(Delayed(seed % 2 == 0 ? 0.05 : 0.20, fast), payload, seed, fast);
}
