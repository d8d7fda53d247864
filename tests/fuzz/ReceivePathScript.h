// SPDX-License-Identifier: MIT
// The input format of the receive-path fuzz target: a small script of what
// peers and the host do to one read queue. ReceivePathFuzzer.cpp decodes it;
// CRecvScript writes it (for the seed corpus, MakeSeeds.cpp).
//
// Byte 0 sets the run up:
//   bits 0-1  session limit: 2, 3, 8 or 100
//   bit  2    the manual clock starts 40 s before the 32-bit tick counter wraps
//   bits 3-7  seed of the numbers behind session ids and window starts
// Then operations follow until the input ends, each an opcode byte
// (op << 5 | arg) and the bytes it names:
//   DGRAM_SHORT  arg = fix << 3 | src; length byte L; L datagram bytes
//   DGRAM_LONG   same with length 256 + L (so 464 and 465 are reachable)
//   DGRAM_HEAD   same with length 16 and no length byte
//                fix bit 0: the header's uSessionID becomes the id the
//                module gave this source; bit 1: its uSeq becomes the
//                source's next single-packet number (which then moves on)
//   CLOCK        arg < 16: the clock moves (arg + 1) s, else (arg - 15) x 15 s;
//                then the read queue's periodic call
//   HOST         arg = k << 2 | action: 0 give back every buffer held;
//                1 switch between giving buffers back at once and holding
//                them; 2 close open session k & 3 (twice when k & 4);
//                3 switch closing the session from inside its callbacks
//   TIMEOUT      the periodic call alone; with arg & 1, first switch the
//                heap between giving and refusing the pools' growth
//   STREAM       arg = stream << 3 | src; byte b: uSeq = b & 15, 0x10 key
//                packet, 0x20 last segment, 0x40 resent, 0x80 four bytes of
//                raw stream id follow (else the id is 1 + stream); byte p:
//                payload of min(2p, 448) bytes (a fixed pattern)
//   SINGLE       arg = ack << 3 | src; byte m: payload of min(8 (m >> 2), 448)
//                bytes; its number by m & 3: 0 the source's next number
//                (which then moves on), 1 the one before it, 2 64 past it,
//                3 65 past it (outside the window)
// src picks one of 8 peer addresses (4 IPv4 addresses, 2 ports). Datagrams
// built by STREAM and SINGLE carry the source's session id.
#ifndef DGRAMFLOW_TESTS_FUZZ_RECEIVEPATHSCRIPT_H_
#define DGRAMFLOW_TESTS_FUZZ_RECEIVEPATHSCRIPT_H_

#include <cstdint>
#include <vector>

namespace recvfuzz {

enum Op : uint8_t {
  OP_DGRAM_SHORT = 0,
  OP_DGRAM_LONG = 1,
  OP_DGRAM_HEAD = 2,
  OP_CLOCK = 3,
  OP_HOST = 4,
  OP_TIMEOUT = 5,
  OP_STREAM = 6,
  OP_SINGLE = 7,
};

enum : uint8_t { FIX_ID = 1, FIX_SEQ = 2 };
enum : uint8_t { HOST_FREE_HELD = 0, HOST_TOGGLE_HOLD = 1, HOST_CLOSE = 2, HOST_TOGGLE_CLOSE_IN_CALLBACK = 3 };
enum : uint8_t { STREAM_KEY = 0x10, STREAM_LAST = 0x20, STREAM_RESENT = 0x40, STREAM_RAW_ID = 0x80 };
enum : uint8_t { SINGLE_NEXT = 0, SINGLE_PREVIOUS = 1, SINGLE_EDGE = 2, SINGLE_OUTSIDE = 3 };

constexpr uint32_t kSources = 8;
constexpr uint32_t kNearWrapStart = 0xFFFFFFFFu - 40000u;
constexpr uint32_t kNormalStart = 1000000u;

inline int32_t SessionLimit(uint8_t config) {
  static const int32_t limits[4] = {2, 3, 8, 100};
  return limits[config & 3];
}

// Writes a script, operation by operation.
class CRecvScript {
 public:
  explicit CRecvScript(uint8_t limitIndex = 3, bool bNearWrap = false, uint8_t seed = 1) {
    m_Bytes.push_back(static_cast<uint8_t>((limitIndex & 3) | (bNearWrap ? 4 : 0) | (seed & 31) << 3));
  }

  CRecvScript& Raw(uint8_t src, uint8_t fix, const void* data, uint32_t len) {
    const uint8_t arg = static_cast<uint8_t>((fix & 3) << 3 | (src & 7));
    if (len == 16) {
      Put(OP_DGRAM_HEAD, arg);
    } else if (len < 256) {
      Put(OP_DGRAM_SHORT, arg);
      m_Bytes.push_back(static_cast<uint8_t>(len));
    } else {
      Put(OP_DGRAM_LONG, arg);
      m_Bytes.push_back(static_cast<uint8_t>(len - 256));
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_Bytes.insert(m_Bytes.end(), p, p + len);
    return *this;
  }
  // A 16-byte header from its fields, little-endian.
  CRecvScript& Head(uint8_t src, uint8_t fix, uint32_t uSessionID, uint16_t usCmd, uint8_t ucFlags, char cCmdType,
                    uint32_t uSeq, uint32_t uStreamID) {
    uint8_t h[16];
    Le32(h, uSessionID);
    h[4] = static_cast<uint8_t>(usCmd);
    h[5] = static_cast<uint8_t>(usCmd >> 8);
    h[6] = ucFlags;
    h[7] = static_cast<uint8_t>(cCmdType);
    Le32(h + 8, uSeq);
    Le32(h + 12, uStreamID);
    return Raw(src, fix, h, 16);
  }
  CRecvScript& Create(uint8_t src, uint32_t uPeerSeq = 500) { return Head(src, 0, 0, 0, 0, 'C', uPeerSeq, 0); }
  CRecvScript& KeepAlive(uint8_t src) { return Head(src, FIX_ID, 0, 0, 0, 'S', 0, 0); }
  CRecvScript& Ack(uint8_t src, uint8_t ucFlags, uint32_t uSeq, uint32_t uStreamID) {
    return Head(src, FIX_ID, 0, 0xFFFF, ucFlags, ucFlags ? 'c' : 'S', uSeq, uStreamID);
  }
  CRecvScript& Single(uint8_t src, bool bAck, uint8_t mode = SINGLE_NEXT, uint8_t payloadEighths = 2) {
    Put(OP_SINGLE, static_cast<uint8_t>((bAck ? 8 : 0) | (src & 7)));
    m_Bytes.push_back(static_cast<uint8_t>(payloadEighths << 2 | (mode & 3)));
    return *this;
  }
  CRecvScript& Stream(uint8_t src, uint8_t stream, uint8_t uSeq, uint8_t flags, uint8_t payloadHalf = 224) {
    Put(OP_STREAM, static_cast<uint8_t>((stream & 3) << 3 | (src & 7)));
    m_Bytes.push_back(static_cast<uint8_t>((uSeq & 15) | flags));
    m_Bytes.push_back(payloadHalf);
    return *this;
  }
  CRecvScript& StreamWithID(uint8_t src, uint32_t uStreamID, uint8_t uSeq, uint8_t flags, uint8_t payloadHalf = 224) {
    Put(OP_STREAM, src & 7);
    m_Bytes.push_back(static_cast<uint8_t>((uSeq & 15) | flags | STREAM_RAW_ID));
    for (int i = 0; i < 4; ++i) m_Bytes.push_back(static_cast<uint8_t>(uStreamID >> (8 * i)));
    m_Bytes.push_back(payloadHalf);
    return *this;
  }
  // One whole segment of n data packets and its key packet.
  CRecvScript& Segment(uint8_t src, uint8_t stream, uint8_t n, bool bLast, uint8_t lastPayloadHalf = 224) {
    for (uint8_t i = 0; i < n; ++i) Stream(src, stream, i, 0);
    return Stream(src, stream, n, static_cast<uint8_t>(STREAM_KEY | (bLast ? STREAM_LAST : 0)), lastPayloadHalf);
  }
  CRecvScript& Clock(uint8_t arg) { return Put(OP_CLOCK, arg & 31); }
  CRecvScript& Seconds(uint32_t s) {  // in steps of at most 16 s
    while (s > 0) {
      const uint32_t step = s > 16 ? 16 : s;
      Clock(static_cast<uint8_t>(step - 1));
      s -= step;
    }
    return *this;
  }
  CRecvScript& Host(uint8_t action, uint8_t k = 0) { return Put(OP_HOST, static_cast<uint8_t>((k & 7) << 2 | (action & 3))); }
  CRecvScript& TimeOut() { return Put(OP_TIMEOUT, 0); }
  CRecvScript& ToggleHeapFailure() { return Put(OP_TIMEOUT, 1); }

  const std::vector<uint8_t>& Bytes() const { return m_Bytes; }

 private:
  CRecvScript& Put(uint8_t op, uint8_t arg) {
    m_Bytes.push_back(static_cast<uint8_t>(op << 5 | (arg & 31)));
    return *this;
  }
  static void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> m_Bytes;
};

}  // namespace recvfuzz

#endif  // DGRAMFLOW_TESTS_FUZZ_RECEIVEPATHSCRIPT_H_
