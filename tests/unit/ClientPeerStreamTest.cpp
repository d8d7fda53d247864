// SPDX-License-Identifier: MIT
// The peer library's streams against a scripted server (the fixture:
// tests/support/ClientPeerFixture.h): its own streams cut into segments,
// resent selectively and on their timers, and the server's streams
// reassembled and answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/ClientPeerFixture.h"

using namespace clientpeertest;

namespace {

// ---- Streams to the server ------------------------------------------------------------

struct Segment {
  std::vector<Dgram> packets;
};

TEST_F(ClientPeerTest, StreamsAreCutIntoSegmentsOfEightDataPackets) {
  struct Case {
    uint32_t len;
    std::vector<uint32_t> segmentData;  // data packets per segment
  } cases[] = {
      {449, {1}},          // a data packet and a 1-byte key packet
      {9 * 448, {8}},      // 8 data packets and a full key packet, the last
      {9 * 448 + 1, {8, 0}},
      {65536, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 2}},
  };
  for (const Case& c : cases) {
    CClientPeer peer(Config());
    Handshake(peer);
    const std::string msg = Pattern(c.len, c.len);
    const uint32_t id = peer.SendStream(33, msg.data(), c.len);
    ASSERT_NE(id, 0u);
    std::string got;
    for (size_t s = 0; s < c.segmentData.size(); ++s) {
      const std::vector<Dgram> seg = RecvAll();
      ASSERT_EQ(seg.size(), c.segmentData[s] + 1) << c.len << " segment " << s;
      for (uint32_t i = 0; i < c.segmentData[s]; ++i) {
        EXPECT_EQ(seg[i].Kind(), DGRAM_DATA_PACKET);
        EXPECT_EQ(seg[i].head.uSeq, i);
        EXPECT_EQ(seg[i].head.ucFlags, 0);
        EXPECT_EQ(seg[i].bytes.size(), 464u);
      }
      const Dgram& key = seg.back();
      const bool last = s + 1 == c.segmentData.size();
      EXPECT_EQ(key.Kind(), DGRAM_KEY_PACKET);
      EXPECT_EQ(key.head.uSeq, c.segmentData[s]);
      EXPECT_EQ(key.head.ucFlags, last ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET);
      for (const Dgram& p : seg) {
        EXPECT_EQ(p.head.uStreamID, id);
        EXPECT_EQ(p.head.usCmd, 33);
        EXPECT_EQ(p.head.cCmdType, IM_TYPE_STREAM);
        got += p.Payload();
      }
      uint8_t buf[16];
      Send(buf, BuildMaskAck(buf, kSession, id, (1u << c.segmentData[s]) - 1));
      const std::vector<Ev> ev = Events(peer);
      if (last) {
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_SENT);
        EXPECT_EQ(ev[0].stream, id);
        EXPECT_EQ(ev[0].code, STREAM_DELIVERED);
      } else {
        EXPECT_TRUE(ev.empty());
      }
    }
    EXPECT_EQ(got, msg);
    EXPECT_EQ(peer.PendingSends(), 0u);
  }
}

TEST_F(ClientPeerTest, StreamResendsSelectivelyAndOnItsTimer) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(5 * 448 + 10, 3);  // 5 data packets and a key packet
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 6u);
  // No answer: the key packet alone is resent at each firing.
  Advance(1000);
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_KEY_PACKET);
  // Mask without slots 1 and 3: those two go again, marked as resent.
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, id, 0x15));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].head.uSeq, 1u);
  EXPECT_EQ(d[1].head.uSeq, 3u);
  for (const Dgram& p : d) EXPECT_EQ(p.head.ucFlags, IM_FLAG_RESENT);
  EXPECT_EQ(d[1].Payload(), msg.substr(3 * 448, 448));
  Send(buf, BuildSlotAck(buf, kSession, id, 1));
  Events(peer);
  Advance(1000);
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u) << "the timer resends what is still missing";
  EXPECT_EQ(d[0].head.uSeq, 3u);
  Send(buf, BuildSlotAck(buf, kSession, id, 9));  // outside the segment: ignored
  EXPECT_TRUE(Events(peer).empty());
  Send(buf, BuildSlotAck(buf, kSession, id, 3));
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_SENT);
}

TEST_F(ClientPeerTest, StreamFailsAfterItsFirings) {
  ClientConfig c = Config();
  c.uStreamFirings = 4;
  CClientPeer peer(c);
  Handshake(peer);
  const std::string msg = Pattern(1000, 4);
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  RecvAll();
  for (int i = 1; i < 4; ++i) {
    Advance(1000);
    EXPECT_TRUE(Events(peer).empty());
    EXPECT_EQ(RecvAll().size(), 1u) << "key packet resent at firing " << i;
  }
  Advance(1000);
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_FAILED);
  EXPECT_EQ(ev[0].stream, id);
  EXPECT_EQ(ev[0].code, STREAM_RETRIES_EXHAUSTED);
  EXPECT_TRUE(RecvAll().empty());
}

// Before the mask the key packet keeps the long interval (the module takes a
// key packet resent within 500 ms of its segment's close for the next
// segment's); after it the missing data packets follow the round trip (1 ms
// here) with the floor, doubling up to the long interval, and the segment
// still fails at its deadline.
TEST_F(ClientPeerTest, StreamResendsMissingDataOnTheRoundTripAndTheKeyPacketOnTheInterval) {
  struct Case {
    uint32_t minRetry, retry, firings;
  } cases[] = {
      {40, 1000, 3},    // the floor: 40, 80, 160 ... 1000
      {1, 1000, 3},     // twice the round trip plus 20 ms: 22, 44, ...
      {1000, 1000, 3},  // floor at the interval: one resend per second, as a fixed timer
      {300, 500, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minRetry);
    ClientConfig config = Config();
    config.uStreamMinRetryMs = c.minRetry;
    config.uStreamRetryMs = c.retry;
    config.uStreamFirings = c.firings;
    CClientPeer peer(config);
    Handshake(peer);
    const std::string msg = Pattern(2 * 448 + 10, 8);  // 2 data packets and a key packet
    const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
    ASSERT_EQ(RecvAll().size(), 3u);
    Advance(c.retry - 1);
    EXPECT_TRUE(Events(peer).empty());
    EXPECT_TRUE(RecvAll().empty()) << "no key packet resent before the interval";
    Advance(1);
    Events(peer);
    std::vector<Dgram> d = RecvAll();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Kind(), DGRAM_KEY_PACKET);

    uint8_t buf[16];
    Send(buf, BuildMaskAck(buf, kSession, id, 0x1));  // slot 1 missing: resent at once
    Events(peer);
    ASSERT_EQ(RecvAll().size(), 1u);
    uint32_t now = c.retry;
    const uint32_t deadline = c.retry * c.firings;
    uint32_t interval = std::max(c.minRetry, 2u * 1 + 20);
    while (now + interval < deadline) {
      Advance(interval - 1);
      EXPECT_TRUE(Events(peer).empty());
      EXPECT_TRUE(RecvAll().empty()) << "early at " << now + interval - 1;
      Advance(1);
      now += interval;
      EXPECT_TRUE(Events(peer).empty());
      d = RecvAll();
      ASSERT_EQ(d.size(), 1u) << "resend due at " << now;
      EXPECT_EQ(d[0].head.uSeq, 1u);
      EXPECT_EQ(d[0].head.ucFlags, IM_FLAG_RESENT);
      interval = std::min(2 * interval, c.retry);
    }
    Advance(deadline - now);
    const std::vector<Ev> ev = Events(peer);
    ASSERT_EQ(ev.size(), 1u) << "the segment fails at its deadline";
    EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_FAILED);
    EXPECT_EQ(ev[0].code, STREAM_RETRIES_EXHAUSTED);
    EXPECT_TRUE(RecvAll().empty());
  }
}

TEST_F(ClientPeerTest, SlotAcknowledgementStartsTheResendIntervalsAgain) {
  CClientPeer peer(Config());  // floor 40 ms
  Handshake(peer);
  const std::string msg = Pattern(2 * 448 + 10, 9);
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 3u);
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, id, 0x0));
  Events(peer);
  ASSERT_EQ(RecvAll().size(), 2u);
  Advance(40);
  Events(peer);
  ASSERT_EQ(RecvAll().size(), 2u);  // next after 80 ms
  Advance(50);
  Send(buf, BuildSlotAck(buf, kSession, id, 0));
  Events(peer);
  Send(buf, BuildSlotAck(buf, kSession, id, 0));  // a repeated answer moves nothing
  Events(peer);
  Advance(39);
  Events(peer);
  EXPECT_TRUE(RecvAll().empty()) << "80 ms after the last firing is not the schedule any more";
  Advance(1);
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u) << "40 ms after the answer";
  EXPECT_EQ(d[0].head.uSeq, 1u);
  Send(buf, BuildSlotAck(buf, kSession, id, 1));
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM_SENT);
}

TEST_F(ClientPeerTest, StreamHeldAcknowledgementEndsTheStream) {
  struct Case {
    bool delivered;
    ClientEventType type;
    int32_t code;
  } cases[] = {{true, CLIENT_EVENT_STREAM_SENT, STREAM_DELIVERED},
               {false, CLIENT_EVENT_STREAM_FAILED, STREAM_DROPPED_BY_SERVER}};
  for (const Case& c : cases) {
    CClientPeer peer(Config());
    Handshake(peer);
    const std::string msg = Pattern(20 * 448, 5);
    const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
    RecvAll();
    // A delivered stream is named by uSeq; a dropped one has uSeq 0 and its id in uStreamID.
    SendHead(Head(kSession, 0xFFFF, 0x04, 'c', 0, 99));  // names no stream of ours
    EXPECT_TRUE(Events(peer).empty());
    SendHead(c.delivered ? Head(kSession, 0xFFFF, 0x04, 'c', id, 8)
                         : Head(kSession, 0xFFFF, 0x04, 'c', 0, id));
    const std::vector<Ev> ev = Events(peer);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].code, c.code);
    Advance(5000);
    Events(peer);
    EXPECT_TRUE(RecvAll().empty()) << "nothing left of the stream";
  }
}

TEST_F(ClientPeerTest, NextSegmentWaitsForAnswersToResentKeyPackets) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(12 * 448, 6);  // 8 data + key, then 2 data + key
  const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
  ASSERT_EQ(RecvAll().size(), 9u);
  Advance(1000);
  Events(peer);
  ASSERT_EQ(RecvAll().size(), 1u);  // key packet resent: two answers may come
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, id, 0xFF));
  Events(peer);
  EXPECT_TRUE(RecvAll().empty()) << "the second answer is still on its way";
  Send(buf, BuildMaskAck(buf, kSession, id, 0xFF));  // answer to the resent copy
  Events(peer);
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 3u);
  // Its mask was not taken for the new segment: only a fresh one completes it.
  Send(buf, BuildMaskAck(buf, kSession, id, 0x1));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uSeq, 1u);
}

// A data packet resent again before its answer came: the answer to the other
// copy, still on its way, would be taken for the same slot of the next
// segment, so the next segment waits for it or the settle time (22 ms here).
TEST_F(ClientPeerTest, NextSegmentWaitsForAnswersToResentDataPackets) {
  for (const bool secondAnswer : {true, false}) {
    SCOPED_TRACE(secondAnswer);
    CClientPeer peer(Config());
    Handshake(peer);
    const std::string msg = Pattern(12 * 448, 10);  // 8 data + key, then 2 data + key
    const uint32_t id = peer.SendStream(33, msg.data(), uint32_t(msg.size()));
    ASSERT_EQ(RecvAll().size(), 9u);
    uint8_t buf[16];
    Send(buf, BuildMaskAck(buf, kSession, id, 0xFE));
    Events(peer);
    ASSERT_EQ(RecvAll().size(), 1u);  // slot 0 at once
    Advance(40);
    Events(peer);
    ASSERT_EQ(RecvAll().size(), 1u);  // and again: two answers may come
    Send(buf, BuildSlotAck(buf, kSession, id, 0));
    Events(peer);
    EXPECT_TRUE(RecvAll().empty()) << "the second answer is still on its way";
    if (secondAnswer) {
      Send(buf, BuildSlotAck(buf, kSession, id, 0));
    } else {
      Advance(21);
      Events(peer);
      EXPECT_TRUE(RecvAll().empty());
      Advance(1);
    }
    Events(peer);
    EXPECT_EQ(RecvAll().size(), 3u) << "the next segment goes";
  }
}

TEST_F(ClientPeerTest, AtMostSixStreamsAreInFlight) {
  CClientPeer peer(Config());
  Handshake(peer);
  OpenWindow(peer);
  const std::string msg = Pattern(449, 7);
  uint32_t ids[7];
  for (uint32_t& id : ids) ASSERT_NE(id = peer.SendStream(33, msg.data(), 449), 0u);
  EXPECT_EQ(RecvAll().size(), 12u) << "six streams of two packets";
  uint8_t buf[16];
  Send(buf, BuildMaskAck(buf, kSession, ids[2], 0x1));
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].stream, ids[2]);
  const std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].head.uStreamID, ids[6]);
}

// ---- Streams from the server ------------------------------------------------------------

class ServerStream {
 public:
  ServerStream(uint32_t id, const std::string& msg) : m_id(id), m_msg(msg) {}
  // Packet i of the message as the module cuts it (segments of 32).
  std::vector<uint8_t> Packet(uint32_t i, bool resent = false) const {
    const uint32_t n = (uint32_t(m_msg.size()) + 447) / 448;
    const uint32_t seg = i / 33, slot = i % 33;
    const uint32_t segStart = seg * 33;
    const uint32_t segData = n - segStart - 1 < 32 ? n - segStart - 1 : 32;
    uint8_t b[464];
    IMHead h;
    if (slot == segData) {
      h = Head(kSession(), 40, segStart + segData == n - 1 ? 0x07 : 0x03, 's', segData, m_id);
    } else {
      h = Head(kSession(), 40, resent ? 0x01 : 0x00, 's', slot, m_id);
    }
    StoreHead(b, h);
    const uint32_t off = i * 448;
    const uint32_t len = uint32_t(m_msg.size()) - off < 448 ? uint32_t(m_msg.size()) - off : 448;
    std::memcpy(b + 16, m_msg.data() + off, len);
    return std::vector<uint8_t>(b, b + 16 + len);
  }
  static uint32_t kSession() { return 0x10000401; }

 private:
  uint32_t m_id;
  std::string m_msg;
};

TEST_F(ClientPeerTest, StreamFromTheServerIsReassembledAndAnswered) {
  CClientPeer peer(Config());
  Handshake(peer);
  const std::string msg = Pattern(40 * 448 + 100, 8);  // 41 packets: 32 + key, 7 + key
  ServerStream s(5, msg);
  // Segment 1 out of order, slot 3 missing at first; the key packet last.
  for (int i = 31; i >= 0; --i) {
    if (i == 3) continue;
    const std::vector<uint8_t> p = s.Packet(uint32_t(i));
    Send(p.data(), uint32_t(p.size()));
  }
  std::vector<uint8_t> key = s.Packet(32);
  Send(key.data(), uint32_t(key.size()));
  EXPECT_TRUE(Events(peer).empty());
  std::vector<Dgram> d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_MASK_ACK);
  EXPECT_EQ(d[0].head.uSeq, 5u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFF7u);
  // The key packet again: answered with the same mask.
  Send(key.data(), uint32_t(key.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFF7u);
  // The resend of slot 3 is answered with a slot acknowledgement and closes the segment.
  std::vector<uint8_t> p3 = s.Packet(3, true);
  Send(p3.data(), uint32_t(p3.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_SLOT_ACK);
  EXPECT_EQ(d[0].head.uStreamID, 3u);
  // The key packet resent once more (its answer lost), now that the segment
  // is closed and the next is empty: the full mask of the closed segment.
  Send(key.data(), uint32_t(key.size()));
  Events(peer);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0xFFFFFFFFu);
  // A late resend of slot 3 while the next segment has no key packet: answered, not stored.
  Send(p3.data(), uint32_t(p3.size()));
  Events(peer);
  EXPECT_EQ(RecvAll().size(), 1u);
  // Segment 2.
  for (uint32_t i = 33; i < 41; ++i) {
    const std::vector<uint8_t> p = s.Packet(i);
    Send(p.data(), uint32_t(p.size()));
  }
  const std::vector<Ev> ev = Events(peer);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, CLIENT_EVENT_STREAM);
  EXPECT_EQ(ev[0].stream, 5u);
  EXPECT_EQ(ev[0].cmd, 40);
  EXPECT_EQ(ev[0].data, msg);
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].head.uStreamID, 0x7Fu);
  // A late copy of any packet of the finished stream: the stream-held
  // acknowledgement, and nothing is delivered again.
  const std::vector<uint8_t> last = s.Packet(40);
  Send(last.data(), uint32_t(last.size()));
  EXPECT_TRUE(Events(peer).empty());
  d = RecvAll();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind(), DGRAM_STREAM_HELD_ACK);
  EXPECT_EQ(d[0].head.uSessionID, kSession);
  EXPECT_EQ(d[0].head.uSeq, 5u) << "a delivered stream is named by uSeq";
  EXPECT_EQ(d[0].head.uStreamID, 7u) << "the data count of its last key packet";
}

TEST_F(ClientPeerTest, IncomingStreamsThatTakeTooLongAreDropped) {
  CClientPeer peer(Config());
  Handshake(peer);
  ServerStream s(6, Pattern(3 * 448, 9));
  const std::vector<uint8_t> p0 = s.Packet(0);
  Send(p0.data(), uint32_t(p0.size()));
  Events(peer);
  Advance(65001);
  Events(peer);
  // Its id is finished: a late packet gets the stream-held answer, no delivery.
  for (uint32_t i = 1; i < 3; ++i) {
    const std::vector<uint8_t> p = s.Packet(i);
    Send(p.data(), uint32_t(p.size()));
  }
  EXPECT_TRUE(Events(peer).empty());
  const std::vector<Dgram> d = RecvAllButKeepAlives();
  ASSERT_EQ(d.size(), 2u);
  for (const Dgram& x : d) {
    EXPECT_EQ(x.Kind(), DGRAM_STREAM_HELD_ACK);
    EXPECT_EQ(x.head.uSeq, 0u) << "a dropped stream names no stream by uSeq";
    EXPECT_EQ(x.head.uStreamID, 6u);
  }
}

}  // namespace
