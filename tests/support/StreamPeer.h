// SPDX-License-Identifier: MIT
// StreamPeer: a reference receiver for the module's send streams, speaking
// the wire protocol from the peer's side. It takes every datagram the module
// sends (stream packets only) and returns the answers a peer gives:
//   - a key packet: the mask of the segment's data slots it holds (every key
//     packet is answered, also a repeated one, except as said below);
//   - a resent data packet (flag 0x01): a slot acknowledgement, and the
//     packet is stored only while the segment's key packet is held;
//   - any packet of a stream it has delivered: the stream-held
//     acknowledgement (uSeq the stream id, uStreamID the data-packet count
//     of its last key packet).
// A segment is complete when its key packet and all the data packets it
// counts are held; the stream is delivered when its last segment (key flag
// 0x04) completes.
//
// The segments carry no number, so a key packet that is byte for byte the
// one that completed the previous segment, arriving while the current
// segment is empty, may be a resend of it (its mask was lost) or the next
// segment's own key packet with its data lost. It is taken for the resend,
// and answered with the previous segment's full mask, when it comes at
// least kRepeatKeyMs after that segment completed (a resend comes from the
// sender's timer). Sooner, it is kept as the next segment's key packet but
// only tentatively and unanswered: a different key packet replaces it (it
// was a late or duplicated copy), another copy of it confirms it (the
// sender's timer resent it: it is the next segment's), and it completes
// nothing until confirmed. The module's receive side follows the same rule.
//
// Header-only and free of test-framework includes (benchmarks use it).
// Not thread-safe: one caller at a time.
#ifndef DGRAMFLOW_TESTS_SUPPORT_STREAMPEER_H_
#define DGRAMFLOW_TESTS_SUPPORT_STREAMPEER_H_

#include <cstdint>
#include <map>
#include <vector>

#include "protocol/Datagram.h"
#include "protocol/IMHead.h"
#include "tests/support/StreamLink.h"

namespace sendtest {

class StreamPeer : public LinkPeer {
 public:
  static constexpr uint64_t kRepeatKeyMs = 500;

  // One datagram from the module at the link's time now; the answers go to
  // pAnswers (as headers).
  void OnDatagram(const uint8_t* pData, uint32_t uLen, uint64_t now, std::vector<IMHead>* pAnswers) override {
    if (uLen < IM_HEAD_SIZE) return;
    const IMHead h = LoadHead(pData);
    if (h.uStreamID == 0 || h.cCmdType != IM_TYPE_STREAM) return;
    const uint32_t id = h.uStreamID;
    const uint64_t key = Key(h.uSessionID, id);
    auto done = m_Finished.find(key);
    if (done != m_Finished.end()) {
      pAnswers->push_back(Answer(h, IM_FLAG_STREAM_HELD_ACK, id, done->second));
      return;
    }
    Stream& st = m_Streams[key];
    const std::vector<uint8_t> bytes(pData, pData + uLen);
    if (h.ucFlags & IM_FLAG_KEY) {
      if (st.bTentative) {
        // Confirmed by another copy, or replaced by a different key packet.
        if (bytes == st.key || h.uSeq <= 32) {
          st.key = bytes;
          st.bTentative = false;
        }
      } else if (!st.bHaveKey && st.uMask == 0 && bytes == st.lastKey) {
        if (now - st.uLastEnd >= kRepeatKeyMs) {
          pAnswers->push_back(Answer(h, IM_FLAG_MASK_ACK, id, FullMask(h.uSeq)));
          return;
        }
        st.bHaveKey = st.bTentative = true;
        st.key = bytes;
        return;
      } else if (!st.bHaveKey && h.uSeq <= 32) {
        st.bHaveKey = true;
        st.key = bytes;
      }
      pAnswers->push_back(Answer(h, IM_FLAG_MASK_ACK, id, st.uMask));
    } else {
      if (h.ucFlags & IM_FLAG_RESENT) {
        pAnswers->push_back(Answer(h, IM_FLAG_SLOT_ACK, id, h.uSeq));
        if (!st.bHaveKey || st.bTentative) return;
      }
      if (h.uSeq < 32 && (st.uMask & (1u << h.uSeq)) == 0) {
        st.uMask |= 1u << h.uSeq;
        st.slots[h.uSeq] = bytes;
      }
    }
    Complete(key, st, now);
  }

  // How often a stream of a session was delivered, and its bytes (empty
  // when never delivered).
  int Deliveries(uint32_t uSessionID, uint32_t uStreamID) const {
    auto it = m_Deliveries.find(Key(uSessionID, uStreamID));
    return it == m_Deliveries.end() ? 0 : it->second;
  }
  std::vector<uint8_t> Delivered(uint32_t uSessionID, uint32_t uStreamID) const {
    auto it = m_Delivered.find(Key(uSessionID, uStreamID));
    return it == m_Delivered.end() ? std::vector<uint8_t>() : it->second;
  }
  // Forgets the delivered streams (their bytes and their finished state).
  void ForgetDelivered() {
    m_Finished.clear();
    m_Delivered.clear();
    m_Deliveries.clear();
  }

 private:
  struct Stream {
    bool bHaveKey = false;
    bool bTentative = false;  // the key packet held awaits confirmation
    uint64_t uLastEnd = 0;    // when the previous segment completed
    uint32_t uMask = 0;
    std::vector<uint8_t> key, lastKey;
    std::vector<uint8_t> slots[32];
    std::vector<uint8_t> bytes;  // completed segments
  };

  static uint32_t FullMask(uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

  static IMHead Answer(const IMHead& to, uint8_t ucFlags, uint32_t uSeq, uint32_t uValue) {
    return MakeHead(to.uSessionID, IM_CMD_ACK, ucFlags, IM_TYPE_STREAM_ACK, uSeq, uValue);
  }

  static uint64_t Key(uint32_t uSessionID, uint32_t uStreamID) {
    return static_cast<uint64_t>(uSessionID) << 32 | uStreamID;
  }

  void Complete(uint64_t key, Stream& st, uint64_t now) {
    if (!st.bHaveKey || st.bTentative) return;
    const IMHead k = LoadHead(st.key.data());
    if (st.uMask != FullMask(k.uSeq)) return;
    for (uint32_t i = 0; i < k.uSeq; ++i) st.bytes.insert(st.bytes.end(), st.slots[i].begin() + 16, st.slots[i].end());
    st.bytes.insert(st.bytes.end(), st.key.begin() + 16, st.key.end());
    st.lastKey = st.key;
    st.uLastEnd = now;
    st.bHaveKey = false;
    st.uMask = 0;
    if (k.ucFlags & IM_FLAG_LAST_SEGMENT) {
      m_Delivered[key] = st.bytes;
      ++m_Deliveries[key];
      m_Finished[key] = k.uSeq;
      m_Streams.erase(key);
    }
  }

  // Keyed by session id and stream id.
  std::map<uint64_t, Stream> m_Streams;
  std::map<uint64_t, uint32_t> m_Finished;  // data count of the delivered stream's last key packet
  std::map<uint64_t, std::vector<uint8_t>> m_Delivered;
  std::map<uint64_t, int> m_Deliveries;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_STREAMPEER_H_
