// Random streams over a lossy link, answered by a reference receiver. Every
// stream ends with exactly one final code; code 2 means the receiver holds
// the bytes exactly once and in order; code -2 happens only to a stream that
// lost datagrams and never yields a second or a wrong delivery. Afterwards
// every packet, stream and event is back in the handler's pools.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/SendPathSupport.h"
#include "tests/support/StreamLink.h"
#include "tests/support/StreamPeer.h"

using sendtest::FakeUDPSession;
using sendtest::HostCall;
using sendtest::SendHarness;

namespace {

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

Outcome RunStreams(double dLoss, uint32_t uSeed) {
  SCOPED_TRACE("loss " + std::to_string(dLoss) + " seed " + std::to_string(uSeed));
  std::mt19937 rng(uSeed);
  SendHarness h(256);
  sendtest::CapturingSocket socket;
  sendtest::StreamPeer peer;
  sendtest::LossyLink link(&h.handler(), &socket, &peer, dLoss, uSeed * 7919u);
  std::vector<FakeUDPSession> sessions;
  for (uint32_t i = 0; i < 4; ++i) sessions.emplace_back(300 + i);
  for (FakeUDPSession& s : sessions) h.Post(sendtest::CreateRecord(&s, &socket, 1, 2, 0));

  std::uniform_int_distribution<uint32_t> size(449, 65536), byte(0, 255), partsOf(1, 10);
  std::vector<PlannedStream> plan(24);
  Outcome out;
  for (size_t i = 0; i < plan.size(); ++i) {
    PlannedStream& st = plan[i];
    st.session = i % sessions.size();
    st.uStreamID = 1 + static_cast<uint32_t>(i);
    const uint32_t p = partsOf(rng);
    st.parts.resize(p <= 7 ? 1 : p - 6);  // most streams in one push, some in 2 to 4
    for (std::vector<uint8_t>& part : st.parts) {
      part.resize(size(rng));
      for (uint8_t& b : part) b = static_cast<uint8_t>(byte(rng));
      out.packets += (part.size() + 447) / 448;
    }
  }
  auto pushNext = [&](PlannedStream& st) {
    const bool last = st.pushed + 1 == st.parts.size();
    EXPECT_EQ(h.Push(&sessions[st.session], st.uStreamID, st.parts[st.pushed], last), 1);
    ++st.pushed;
  };
  for (PlannedStream& st : plan) pushNext(st);

  size_t seen = 0, open = plan.size();
  for (int tick = 0; open > 0 && tick < 2000; ++tick) {
    // Deliver, then answer the host's outcomes (a code 1 starts the next
    // push), until the link is quiet.
    for (;;) {
      link.Pump();
      const std::vector<HostCall> calls = h.sink.Calls();
      if (calls.size() == seen) break;
      for (; seen < calls.size(); ++seen) {
        const HostCall& c = calls[seen];
        EXPECT_EQ(c.kind, HostCall::kStreamEvent);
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
    h.Tick();
  }
  EXPECT_EQ(open, 0u);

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
      EXPECT_EQ(peer.Delivered(sessionID, st.uStreamID), all) << "exact bytes, in order";
    }
    if (final == 2) {
      EXPECT_EQ(st.codes.size(), st.parts.size());
      EXPECT_EQ(deliveries, 1);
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

}  // namespace

TEST(SendDgramFlowProperty, EveryStreamArrivesWithoutLoss) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Outcome out = RunStreams(0.0, seed);
    EXPECT_EQ(out.givenUp, 0);
    EXPECT_EQ(out.transmissions, out.packets) << "nothing is sent twice";
  }
}

TEST(SendDgramFlowProperty, StreamsEndRightUnderFivePercentLoss) {
  int delivered = 0, total = 0;
  for (uint32_t seed : {11u, 12u, 13u}) {
    const Outcome out = RunStreams(0.05, seed);
    delivered += out.delivered;
    total += out.delivered + out.givenUp;
  }
  // Five firings per segment are plenty at this loss: nearly all arrive.
  EXPECT_GE(delivered * 10, total * 9) << delivered << " of " << total;
}

TEST(SendDgramFlowProperty, StreamsEndRightUnderTwentyPercentLoss) {
  for (uint32_t seed : {21u, 22u, 23u}) RunStreams(0.20, seed);
}
