// Random streams from a reference peer through a lossy network reach the
// host exactly once, byte for byte, and every buffer comes back.
//
// The reference peer cuts each stream (449 to 65536 bytes) into segments of
// at most 8 data packets and behaves as a stream sender does: it sends a
// segment, waits for the mask answer to its key packet, resends the data
// packets the mask lacks (flag 0x01) until each is acknowledged by a slot
// answer, and resends the key packet or the missing data packets when a
// round brings no answer (its timer). It stops at the last segment's mask
// or at a stream-held answer for the stream.
//
// The network works in rounds: what the peer sends in one round arrives
// shuffled, each datagram lost or (key packets and resends) duplicated at
// random, and the answers come back the same way. The protocol numbers no
// segment, so two things are left out because nothing on the wire can tell
// them apart: a copy of a data packet's first transmission, and any datagram
// held back into a later round (both would be taken for the next segment's),
// and likewise a stale answer reaching the peer after it moved on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/Datagram.h"
#include "support/ReceiveHarness.h"

namespace {

using testutil::CReceiveHarness;
using testutil::CTestPeer;

typedef std::vector<uint8_t> Bytes;

struct Segment {
  std::vector<Bytes> data;  // by slot, flag byte 0
  Bytes key;
  bool last;
};

// The peer's side of one stream.
class CReferenceSender {
 public:
  CReferenceSender(uint32_t uSessionID, uint32_t uStreamID, const Bytes& message, std::mt19937& rng)
      : m_uStreamID(uStreamID) {
    const size_t packets = (message.size() + IM_MAX_PAYLOAD - 1) / IM_MAX_PAYLOAD;
    size_t next = 0, offset = 0;
    while (next < packets) {
      const size_t left = packets - next - 1;  // besides this segment's key packet
      size_t d = std::min<size_t>(left, rng() % 9);
      if (m_Segments.empty() && d == 0 && left > 0) d = 1;  // a stream starts with data
      Segment seg;
      for (size_t i = 0; i < d; ++i) {
        seg.data.push_back(Packet(uSessionID, uStreamID, offset, message, false, static_cast<uint32_t>(i), false));
        offset += IM_MAX_PAYLOAD;
      }
      next += d + 1;
      seg.last = next == packets;
      seg.key = Packet(uSessionID, uStreamID, offset, message, true, static_cast<uint32_t>(d), seg.last);
      offset += IM_MAX_PAYLOAD;
      m_Segments.push_back(seg);
    }
    m_Outgoing = SegmentPackets();
  }

  // What the peer sends this round; with nothing new to send its timer fires.
  std::vector<Bytes> TakeRound() {
    std::vector<Bytes> round;
    round.swap(m_Outgoing);
    if (!round.empty() || m_bDone) return round;
    const Segment& seg = m_Segments[m_uSegment];
    if (!m_bMaskReceived) return {seg.key};
    for (uint32_t i = 0; i < seg.data.size(); ++i)
      if (!(m_uAckMask & (1u << i))) round.push_back(Resent(seg.data[i]));
    return round;
  }

  // One answer; false once the peer has moved past the segment it was for.
  bool OnAnswer(const IMHead& head) {
    if (head.usCmd != IM_CMD_ACK) return true;
    const Segment& seg = m_Segments[m_uSegment];
    const uint32_t count = static_cast<uint32_t>(seg.data.size());
    const uint32_t full = (1u << count) - 1;
    if (head.ucFlags == IM_FLAG_STREAM_HELD_ACK) {
      if (head.uSeq == m_uStreamID) m_bDone = true;
      return !m_bDone;
    }
    if (head.uSeq != m_uStreamID) return true;
    if (head.ucFlags == IM_FLAG_MASK_ACK) {
      if (m_bMaskReceived) return true;
      m_bMaskReceived = true;
      m_uAckMask = head.uStreamID & full;
      for (uint32_t i = 0; i < count; ++i)
        if (!(m_uAckMask & (1u << i))) m_Outgoing.push_back(Resent(seg.data[i]));
      if (m_uAckMask == full) return NextSegment();
    } else if (head.ucFlags == IM_FLAG_SLOT_ACK) {
      if (!m_bMaskReceived || head.uStreamID >= count) return true;
      m_uAckMask |= 1u << head.uStreamID;
      if (m_uAckMask == full) return NextSegment();
    }
    return true;
  }

  bool Done() const { return m_bDone; }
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
  Bytes Resent(Bytes p) const {
    p[6] |= IM_FLAG_RESENT;
    return p;
  }
  std::vector<Bytes> SegmentPackets() const {
    std::vector<Bytes> round = m_Segments[m_uSegment].data;
    round.push_back(m_Segments[m_uSegment].key);
    return round;
  }
  bool NextSegment() {
    if (m_Segments[m_uSegment].last) {
      m_bDone = true;
      return false;
    }
    ++m_uSegment;
    m_bMaskReceived = false;
    m_uAckMask = 0;
    m_Outgoing = SegmentPackets();
    return false;
  }

  uint32_t m_uStreamID;
  std::vector<Segment> m_Segments;
  uint32_t m_uSegment = 0;
  bool m_bMaskReceived = false;
  uint32_t m_uAckMask = 0;
  bool m_bDone = false;
  std::vector<Bytes> m_Outgoing;
};

// Loses each item of a round with pLoss, duplicates the items that may be
// duplicated with pDup, and reorders: every item moves up to `spread`
// places (a spread of the round's size or more shuffles it whole).
template <class T, class MayCopy>
std::vector<T> Network(const std::vector<T>& items, double pLoss, double pDup, double spread, MayCopy mayCopy,
                       std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<double, T>> placed;
  for (size_t i = 0; i < items.size(); ++i) {
    if (u(rng) >= pLoss) placed.emplace_back(i + spread * u(rng), items[i]);
    if (mayCopy(items[i]) && u(rng) < pDup) placed.emplace_back(i + spread * u(rng), items[i]);
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const std::pair<double, T>& a, const std::pair<double, T>& b) { return a.first < b.first; });
  std::vector<T> out;
  for (const auto& p : placed) out.push_back(p.second);
  return out;
}

TEST(UDPStreamProperty, RandomStreamsArriveOnceByteForByte) {
  CReceiveHarness h(1000);
  std::mt19937 rng(20260102);
  const int kTrials = 120;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    // One session per stream keeps each within its 200 data datagrams.
    CTestPeer peer(h, 0x0100007F, 10000 + static_cast<uint32_t>(trial));
    ASSERT_TRUE(peer.Connect());
    h.TakeSent();
    const size_t size = 449 + rng() % (65536 - 449 + 1);
    Bytes message(size);
    for (uint8_t& b : message) b = static_cast<uint8_t>(rng());
    // A session takes 200 data datagrams per period and a stream of 65536
    // bytes is 147 packets: the longer the stream, the milder the network.
    const bool big = size > 16384;
    const double pLoss = (rng() % 4) * (big ? 0.01 : 0.05);
    const double pDup = (rng() % 3) * (big ? 0.02 : 0.05);
    const double spread = big ? 1.5 : 20;
    const uint32_t id = 1 + rng() % 1000;
    CReferenceSender sender(peer.m_uSessionID, id, message, rng);

    size_t dataSent = 0;
    int rounds = 0;
    const size_t before = h.m_Sink.m_Streams.size();
    while (!sender.Done() && rounds++ < 400) {
      const std::vector<Bytes> round = Network(
          sender.TakeRound(), pLoss, pDup, spread, [](const Bytes& p) { return p[6] != 0; }, rng);
      for (const Bytes& p : round) peer.Send(p);
      dataSent += round.size();
      const std::vector<IMHead> answers =
          Network(h.TakeSent(), pLoss, pDup, spread, [](const IMHead&) { return true; }, rng);
      for (const IMHead& a : answers)
        if (!sender.OnAnswer(a)) break;  // later answers of this round are stale
    }
    ASSERT_LT(dataSent, 200u) << size << " bytes: the trial outgrew the session's rate budget";
    ASSERT_TRUE(sender.Done()) << size << " bytes, loss " << pLoss;
    ASSERT_EQ(h.m_Sink.m_Streams.size(), before + 1) << size << " bytes";
    const testutil::CRecordingSink::Stream& got = h.m_Sink.m_Streams.back();
    Bytes joined;
    uint32_t bytes = 0;
    for (const Bytes& b : got.buffers) {
      joined.insert(joined.end(), b.begin() + IM_HEAD_SIZE, b.end());
      bytes += static_cast<uint32_t>(b.size());
    }
    EXPECT_TRUE(joined == message) << size << " bytes";
    EXPECT_EQ(got.uCount, sender.PacketCount());
    EXPECT_EQ(got.uBytes, bytes);
    EXPECT_EQ(got.uBytes, size + IM_HEAD_SIZE * sender.PacketCount());
    EXPECT_EQ(h.BuffersInUse(), 0u);

    // A late copy of the last key packet only gets the stream-held answer.
    h.TakeSent();
    peer.Send(sender.LastKey());
    const std::vector<IMHead> late = h.TakeSent();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].ucFlags, IM_FLAG_STREAM_HELD_ACK);
    EXPECT_EQ(late[0].uSeq, id);
    EXPECT_EQ(late[0].uStreamID, sender.LastCount());
    EXPECT_EQ(h.m_Sink.m_Streams.size(), before + 1);
  }
}

}  // namespace
