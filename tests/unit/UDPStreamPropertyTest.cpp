// SPDX-License-Identifier: MIT
// Streams from a reference peer through a lossy, delaying network reach the
// host exactly once, byte for byte, or not at all; never short, duplicated
// or wrong. Every buffer comes back.
//
// The reference peer cuts each stream into segments of 0 to 8 data packets
// (never two key packets in a row that are byte for byte the same) and
// behaves as a sound stream sender does: it sends a segment, waits for the
// mask answer to its key packet, resends the data packets the mask lacks
// (flag 0x01) until each is acknowledged by a slot answer, and resends the
// key packet or the missing data packets when its 1000 ms timer fires,
// failing at the tenth firing. Answers name no segment, so after a segment
// with copies still unanswered it waits until every copy is answered or
// 6000 ms have passed before it starts the next one.
//
// The network runs on the manual clock. Either it delays every datagram by
// 20 ms plus up to 30 ms of jitter (datagrams overtake each other) and
// duplicates one key packet or resend in a hundred, or it also holds a
// tenth of the answers back 3.1 to 5.5 s, past the peer's resend interval;
// each at 0, 5 and 20 % loss in both directions. Payloads are random,
// zero-filled or one repeated block.
//
// Answers are not duplicated: a second copy of an answer that reaches the
// peer after its segment has moved on is as stale as a held-back one, and
// counting answers cannot tell. One case stays open on the module's side: a
// duplicate of the key packet that closes a stream's first segment, while
// that packet's mask answer is lost, is taken for the next segment's key
// packet once the peer resends it (no round trip has been seen yet by which
// to tell a duplicate from a next segment).
//
// Every case runs in both timings. In the fast-recovery mode the reference
// peer resends its key packet and missing data after the round-trip time-out
// of protocol/FastRecovery.h (twice its smoothed round trip plus 20 ms,
// doubling without progress), settles for a few round trips, fails a segment
// 10 s after it first went out, and the delaying link holds a tenth of the
// answers back 60 to 150 ms instead of seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "protocol/FastRecovery.h"
#include "support/ReceiveHarness.h"
#include "tests/support/DelayLine.h"

namespace {

using sendtest::CDelayLine;
using sendtest::LinkConditions;
using testutil::CReceiveHarness;
using testutil::CTestPeer;

typedef std::vector<uint8_t> Bytes;

enum Payload { kRandom, kZero, kRepeated };

struct Segment {
  std::vector<Bytes> data;  // by slot, flag byte 0
  Bytes key;
  bool last;
};

// The peer's side of one stream, on the test's clock (ms).
class CReferenceSender {
 public:
  static constexpr uint64_t kRetryMs = 1000, kSettleMs = 6000;
  static constexpr uint32_t kMaxFirings = 10;
  static constexpr uint64_t kFastSegmentMs = kRetryMs * kMaxFirings;

  CReferenceSender(uint32_t uSessionID, uint32_t uStreamID, const Bytes& message, std::mt19937& rng, bool bFast)
      : m_uStreamID(uStreamID), m_bFast(bFast) {
    const size_t packets = (message.size() + IM_MAX_PAYLOAD - 1) / IM_MAX_PAYLOAD;
    size_t next = 0, offset = 0;
    while (next < packets) {
      const size_t left = packets - next - 1;  // besides this segment's key packet
      size_t d = std::min<size_t>(left, rng() % 9);
      if (m_Segments.empty() && d == 0 && left > 0) d = 1;  // a stream starts with data
      Segment seg;
      for (;;) {
        seg.last = next + d + 1 == packets;
        seg.key = Packet(uSessionID, uStreamID, offset + d * IM_MAX_PAYLOAD, message, true, static_cast<uint32_t>(d),
                         seg.last);
        if (m_Segments.empty() || seg.key != m_Segments.back().key) break;
        d = d > 0 ? d - 1 : d + 1;  // another cut gives another key packet
      }
      for (size_t i = 0; i < d; ++i) {
        seg.data.push_back(Packet(uSessionID, uStreamID, offset, message, false, static_cast<uint32_t>(i), false));
        offset += IM_MAX_PAYLOAD;
      }
      offset += IM_MAX_PAYLOAD;
      next += d + 1;
      m_Segments.push_back(seg);
    }
  }

  // What the peer sends at now: a new segment, resends of its timer, data
  // it owes.
  std::vector<Bytes> Pump(uint64_t now) {
    std::vector<Bytes> out;
    if (m_bDone || m_bFailed) return out;
    if (m_bSettling) {
      if (now < m_uSettleUntil) return out;
      NextSegment();
      if (m_bDone) return out;
    }
    const Segment& seg = m_Segments[m_uSegment];
    if (!m_bStarted) {
      m_bStarted = true;
      out = seg.data;
      out.push_back(seg.key);
      m_uKeySends = 1;
      m_uSegmentStart = now;
      m_uNextFire = now + RetryMs();
      return out;
    }
    if (now >= m_uNextFire) {
      ++m_uFirings;
      m_uNextFire = now + RetryMs();
      if (m_bFast ? now - m_uSegmentStart >= kFastSegmentMs : m_uFirings >= kMaxFirings) {
        m_bFailed = true;
        return out;
      }
      if (!m_bMaskReceived) {
        out.push_back(seg.key);
        ++m_uKeySends;
        return out;
      }
      SendMissing(seg, &out);
    }
    if (m_bResendOwed) SendMissing(seg, &out);
    return out;
  }

  void OnAnswer(const IMHead& head, uint64_t now) {
    if (head.usCmd != IM_CMD_ACK || m_bDone || m_bFailed) return;
    if (head.ucFlags == IM_FLAG_STREAM_HELD_ACK) {
      if (head.uSeq == m_uStreamID) m_bDone = true;
      return;
    }
    if (head.uSeq != m_uStreamID) return;
    const uint32_t count = static_cast<uint32_t>(m_Segments[m_uSegment].data.size());
    const uint32_t full = (1u << count) - 1;
    if (head.ucFlags == IM_FLAG_MASK_ACK) {
      ++m_uMaskAnswers;
      if (m_bSettling) return SettleCheck();
      if (m_bMaskReceived) return;
      m_bMaskReceived = true;
      if (m_uKeySends == 1) {
        const uint32_t sample = static_cast<uint32_t>(now - m_uSegmentStart);
        m_uRoundTripMs = m_uRoundTripMs == fastrecovery::kNoRoundTrip ? sample : (7 * m_uRoundTripMs + sample + 4) / 8;
      }
      Progress(now);
      m_uAckMask = head.uStreamID & full;
      m_bResendOwed = m_uAckMask != full;
      if (m_uAckMask == full) SegmentDone(now);
    } else if (head.ucFlags == IM_FLAG_SLOT_ACK) {
      if (m_bSettling) {
        ++m_uSlotAnswers;
        return SettleCheck();
      }
      if (!m_bMaskReceived || head.uStreamID >= count) return;
      ++m_uSlotAnswers;
      if (!(m_uAckMask & (1u << head.uStreamID))) Progress(now);
      m_uAckMask |= 1u << head.uStreamID;
      if (m_uAckMask == full) SegmentDone(now);
    }
  }

  bool Done() const { return m_bDone; }
  bool Failed() const { return m_bFailed; }
  uint32_t LastCount() const { return static_cast<uint32_t>(m_Segments.back().data.size()); }
  const Bytes& LastKey() const { return m_Segments.back().key; }
  size_t PacketCount() const {
    size_t n = 0;
    for (const Segment& s : m_Segments) n += s.data.size() + 1;
    return n;
  }

 private:
  // One packet: the header, then the message's bytes from offset (448 of
  // them, or the rest).
  static Bytes Packet(uint32_t uSessionID, uint32_t uStreamID, size_t offset, const Bytes& message, bool bKey,
                      uint32_t uSeq, bool bLast) {
    const size_t len = std::min<size_t>(IM_MAX_PAYLOAD, message.size() - offset);
    Bytes p(IM_HEAD_SIZE + len);
    if (bKey)
      BuildKeyPacketHead(p.data(), uSessionID, 0x0303, uStreamID, uSeq, bLast);
    else
      BuildDataPacketHead(p.data(), uSessionID, 0x0303, uStreamID, uSeq, false);
    std::copy(message.begin() + offset, message.begin() + offset + len, p.begin() + IM_HEAD_SIZE);
    return p;
  }
  static Bytes Resent(Bytes p) {
    p[6] |= IM_FLAG_RESENT;
    return p;
  }
  void SendMissing(const Segment& seg, std::vector<Bytes>* pOut) {
    m_bResendOwed = false;
    for (uint32_t i = 0; i < seg.data.size(); ++i)
      if (!(m_uAckMask & (1u << i))) {
        pOut->push_back(Resent(seg.data[i]));
        ++m_uResends;
      }
  }
  void SegmentDone(uint64_t now) {
    if (m_Segments[m_uSegment].last) {
      m_bDone = true;
      return;
    }
    m_bSettling = true;
    m_uSettleUntil = now + (m_bFast ? fastrecovery::SettleMs(m_uRoundTripMs) : kSettleMs);
    SettleCheck();
  }
  // The time-out of the next firing: fixed, or in the fast mode from the
  // round trip, backing off with the firings since the last progress.
  uint64_t RetryMs() const { return m_bFast ? fastrecovery::RetryMs(m_uRoundTripMs, m_uFirings) : kRetryMs; }
  void Progress(uint64_t now) {
    if (!m_bFast) return;
    m_uFirings = 0;
    m_uNextFire = now + RetryMs();
  }
  void SettleCheck() {
    if (m_uMaskAnswers >= m_uKeySends && m_uSlotAnswers >= m_uResends) NextSegment();
  }
  void NextSegment() {
    ++m_uSegment;
    m_bSettling = m_bStarted = m_bMaskReceived = m_bResendOwed = false;
    m_uAckMask = m_uKeySends = m_uMaskAnswers = m_uResends = m_uSlotAnswers = m_uFirings = 0;
  }

  uint32_t m_uStreamID;
  bool m_bFast;
  uint32_t m_uRoundTripMs = fastrecovery::kNoRoundTrip;
  uint64_t m_uSegmentStart = 0;
  std::vector<Segment> m_Segments;
  uint32_t m_uSegment = 0;
  bool m_bStarted = false, m_bMaskReceived = false, m_bResendOwed = false, m_bSettling = false;
  bool m_bDone = false, m_bFailed = false;
  uint32_t m_uAckMask = 0, m_uKeySends = 0, m_uMaskAnswers = 0, m_uResends = 0, m_uSlotAnswers = 0;
  uint32_t m_uFirings = 0;
  uint64_t m_uNextFire = 0, m_uSettleUntil = 0;
};

struct Totals {
  int delivered = 0, failed = 0;
  int wrong = 0, duplicated = 0;  // deliveries not byte for byte the stream sent, and second ones
  int falseSuccess = 0;           // the peer was told the whole stream is held, and it was not delivered
};

// One trial per stream, each from a session of its own (a session takes
// 200 data datagrams per counting period).
void RunStreams(double dLoss, bool bHoldBack, Payload payload, uint32_t uSeed, bool bFast, Totals* pTotals) {
  Totals& totals = *pTotals;
  SCOPED_TRACE("loss " + std::to_string(dLoss) + (bHoldBack ? " held back" : " duplicated") + ", payload " +
               std::to_string(payload) + ", seed " + std::to_string(uSeed) + (bFast ? ", fast recovery" : ""));
  CReceiveHarness h(1000);
  h.m_State.m_bFastRecovery = bFast;
  std::mt19937 rng(uSeed);
  LinkConditions link = bFast ? LinkConditions::DelayedFast(dLoss) : LinkConditions::Delayed(dLoss);
  if (!bHoldBack) link.toModule.dHoldBack = 0;
  const double pDup = bHoldBack ? 0 : 0.01;
  // The longer the stream, the more of the rate budget its losses take.
  // Reordering costs resends too: a key packet that overtakes data packets
  // is answered with a mask that lacks them.
  const size_t maxSize = dLoss == 0 ? 32768 : dLoss < 0.1 ? 24576 : 12288;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    CTestPeer peer(h, 0x0100007F, 10000 + uSeed * 100 + static_cast<uint32_t>(trial));
    // The handshake crosses the link too: at least its two base delays.
    if (!peer.Connect(500, 2 * link.toPeer.uDelayMs)) {
      ADD_FAILURE() << "no session";
      continue;
    }
    h.TakeSent();
    const size_t size = 449 + rng() % (maxSize - 449 + 1);
    Bytes message(size);
    for (size_t k = 0; k < size; ++k)
      message[k] = payload == kRandom ? static_cast<uint8_t>(rng()) : payload == kZero ? 0 : static_cast<uint8_t>(k % 100);
    const uint32_t id = 1 + rng() % 1000;
    CReferenceSender sender(peer.m_uSessionID, id, message, rng, bFast);
    CDelayLine<Bytes> toModule(rng());
    CDelayLine<IMHead> toPeer(rng());
    std::uniform_real_distribution<double> u(0, 1);
    const size_t before = h.m_Sink.m_Streams.size();

    uint64_t now = 0, quietSince = 0;
    for (; now < 200000; now += 10) {
      for (const Bytes& p : sender.Pump(now)) {
        toModule.Put(now, link.toPeer, p);
        if (p[6] != 0 && u(rng) < pDup) toModule.Put(now, link.toPeer, p);  // key packets and resends
      }
      uint64_t due;
      Bytes p;
      while (toModule.PopDue(now, &due, &p)) peer.Send(p);
      for (const IMHead& a : h.TakeSent()) toPeer.Put(now, link.toModule, a);
      IMHead a;
      while (toPeer.PopDue(now, &due, &a)) sender.OnAnswer(a, now);
      if (!sender.Done() && !sender.Failed()) quietSince = now;
      if (now - quietSince > 10000 && toModule.Empty() && toPeer.Empty()) break;
      h.Advance(10);
    }
    EXPECT_TRUE(sender.Done() || sender.Failed()) << size << " bytes";

    const size_t got = h.m_Sink.m_Streams.size() - before;
    EXPECT_LE(got, 1u) << "delivered once at most";
    totals.duplicated += got > 1;
    if (sender.Done()) {
      EXPECT_EQ(got, 1u) << "the peer was told the stream is held";
      totals.falseSuccess += got == 0;
    }
    if (got == 0) {
      ++totals.failed;
      continue;
    }
    ++totals.delivered;
    const testutil::CRecordingSink::Stream& stream = h.m_Sink.m_Streams.back();
    Bytes joined;
    uint32_t bytes = 0;
    for (const Bytes& b : stream.buffers) {
      joined.insert(joined.end(), b.begin() + IM_HEAD_SIZE, b.end());
      bytes += static_cast<uint32_t>(b.size());
    }
    EXPECT_EQ(joined.size(), message.size()) << "never short or longer";
    EXPECT_TRUE(joined == message) << size << " bytes";
    totals.wrong += joined != message;
    EXPECT_EQ(stream.uCount, sender.PacketCount());
    EXPECT_EQ(stream.uBytes, bytes);
    EXPECT_EQ(stream.uBytes, size + IM_HEAD_SIZE * sender.PacketCount());

    // A late copy of the last key packet only gets the stream-held answer.
    peer.Send(sender.LastKey());
    const std::vector<IMHead> late = h.TakeSent();
    if (late.size() != 1) {
      ADD_FAILURE() << late.size() << " answers to a late key packet";
      continue;
    }
    EXPECT_EQ(late[0].ucFlags, IM_FLAG_STREAM_HELD_ACK);
    EXPECT_EQ(late[0].uSeq, id);
    EXPECT_EQ(late[0].uStreamID, sender.LastCount());
    EXPECT_EQ(h.m_Sink.m_Streams.size(), before + 1);
  }
  // Streams that were not delivered are dropped by the session's time-out
  // and give every buffer back.
  h.Run(70000);
  h.Run(70000);
  EXPECT_EQ(h.BuffersInUse(), 0u);
  EXPECT_EQ(totals.wrong + totals.duplicated + totals.falseSuccess, 0)
      << totals.wrong << " wrong, " << totals.duplicated << " duplicated of " << totals.delivered << " delivered, "
      << totals.falseSuccess << " told held but not delivered";
}

const Payload kPayloads[] = {kRandom, kZero, kRepeated};

}  // namespace

TEST(UDPStreamProperty, StreamsArriveOnceByteForByteWithoutLoss) {
  for (const bool fast : {false, true})
    for (Payload payload : kPayloads)
      for (bool holdBack : {false, true}) {
        Totals t;
        RunStreams(0, holdBack, payload, 1 + payload, fast, &t);
        EXPECT_EQ(t.failed, 0);
      }
}

TEST(UDPStreamProperty, StreamsArriveOnceByteForByteUnderFivePercentLoss) {
  for (const bool fast : {false, true})
    for (Payload payload : kPayloads)
      for (bool holdBack : {false, true}) {
        Totals t;
        RunStreams(0.05, holdBack, payload, 11 + payload, fast, &t);
        EXPECT_GE(t.delivered * 10, (t.delivered + t.failed) * 9) << t.delivered << " delivered, " << t.failed << " not";
      }
}

TEST(UDPStreamProperty, StreamsArriveOnceByteForByteOrNotAtAllUnderTwentyPercentLoss) {
  for (const bool fast : {false, true})
    for (Payload payload : kPayloads)
      for (bool holdBack : {false, true}) {
        Totals t;
        RunStreams(0.20, holdBack, payload, 21 + payload, fast, &t);
      }
}
