// SPDX-License-Identifier: MIT
// The input format of the peer library's fuzz target: a small script of what
// the server and the application do to one CClientPeer. ClientPeerFuzzer.cpp
// decodes it; CClientScript writes it (for the seed corpus, MakeSeeds.cpp).
//
// Byte 0 sets the run up:
//   bits 0-1  limits: 0 and 3 the library's defaults; 1 tiny (4 events,
//             4 queued packets, 2 queued streams, 2 incoming streams of at
//             most 4 KiB); 2 small (32, 64, 8, 4, 64 KiB)
//   bits 2-3  rate budget: 0 and 3 the default (200 per 150 s); 1 tight
//             (12 per 6 s); 2 off
//   bit  4    report acknowledged packets (ClientConfig::bReportAcks)
//   bit  5    the manual clock starts 40 s before the 32-bit tick counter wraps
//   bit  6    a quarter of what the peer sends is lost on the way
//   bit  7    the peer's seed (its first expected server number)
// The peer then connects (opening packet cmd 1, "fuzz"), and operations
// follow until the input ends, each an opcode byte (op << 5 | arg) and the
// bytes it names. Every datagram goes to the peer as if from the server,
// unless the operation says otherwise.
//   RAW       arg bits 0-1 the source: 1 another port, 2 another address,
//             else the server; bit 2 the header's uSessionID becomes the
//             session's; bit 3 length 256 + L (else L); byte L; L bytes
//   CLOCK     arg < 16: the clock moves (arg + 1) x 250 ms, else
//             (arg - 15) x 10 s; then one Service(0)
//   APP       arg & 7: 0 SendPacket acknowledged, 1 unacknowledged (byte:
//             payload length), 2 SendStream (byte b: 449 + 257 b bytes, at
//             most 65536), 3 take every event (CheckEvents), 4 Service(0)
//             until it has nothing, 5 Disconnect, 6 Connect when
//             disconnected, 7 Flush(0); the sends are made (arg >> 3) + 1
//             times
//   SERVER    arg & 7: 0 the create reply (byte: the window start), 1 a
//             create reply that echoes another uSeq, 2 one with another
//             session id, 3 the single ack of the opening packet, 4 a
//             keep-alive, 5 the single ack of the peer's (arg >> 3)-th most
//             recent single packet, 6 single acks of all its recent ones, 7
//             the create reply again (the session's id, the right echo)
//   STREAM_ACK arg & 3: the peer's stream, most recent first; arg >> 2: 0 a
//             full mask (by its last key packet's count), 1 the mask of
//             byte b, 2 the slot ack of slot b, 3 stream held (delivered),
//             4 stream held (dropped), 5 a full mask for the id after it,
//             6 mask 0, 7 slot acks of every slot of its last key packet
//   SINGLE    the server's single packet: arg & 1 acknowledged; arg >> 1
//             its number: 0 and 10-15 the next, 1 the last again, 2 the one
//             before it, 3/4/5 64/65/66 past the next, 6/7 129/130 past,
//             8 4097 behind, 9 four bytes of raw number; byte: payload
//             16 + b bytes (at most 448)
//   STREAM    a stream packet of the server: arg & 3 the stream; arg >> 2:
//             0 data packet of slot b, 1 the same resent, 2 key packet of
//             count b & 63, 3 the same ending the stream, 4 a whole segment
//             of (b & 31) + 1 data packets and its key packet, 5 the same
//             ending the stream, 6 the last key packet of this stream again,
//             7 the stream takes a new id; key packets take one more byte:
//             payload 16 + b bytes (at most 448)
//   REPEAT    the next operation runs arg + 2 times (not nested)
// Built packets carry usCmd kBuiltCmd and a tagged payload (see the target),
// so that what the peer delivers can be checked byte for byte; RAW datagrams
// never carry that cmd or a built stream's id.
#ifndef DGRAMFLOW_TESTS_FUZZ_CLIENTPEERSCRIPT_H_
#define DGRAMFLOW_TESTS_FUZZ_CLIENTPEERSCRIPT_H_

#include <cstdint>
#include <vector>

namespace clientfuzz {

enum Op : uint8_t {
  OP_RAW = 0,
  OP_CLOCK = 1,
  OP_APP = 2,
  OP_SERVER = 3,
  OP_STREAM_ACK = 4,
  OP_SINGLE = 5,
  OP_STREAM = 6,
  OP_REPEAT = 7,
};

enum : uint8_t {
  APP_SEND_ACKED = 0,
  APP_SEND_UNACKED = 1,
  APP_SEND_STREAM = 2,
  APP_TAKE_EVENTS = 3,
  APP_SERVICE = 4,
  APP_DISCONNECT = 5,
  APP_CONNECT = 6,
  APP_FLUSH = 7,
};
enum : uint8_t {
  SRV_CREATE_REPLY = 0,
  SRV_CREATE_REPLY_WRONG_ECHO = 1,
  SRV_CREATE_REPLY_OTHER_ID = 2,
  SRV_OPENING_ACK = 3,
  SRV_KEEPALIVE = 4,
  SRV_ACK_RECENT = 5,
  SRV_ACK_ALL_RECENT = 6,
  SRV_CREATE_REPLY_AGAIN = 7,
};
enum : uint8_t {
  SACK_FULL = 0,
  SACK_MASK = 1,
  SACK_SLOT = 2,
  SACK_HELD_DELIVERED = 3,
  SACK_HELD_DROPPED = 4,
  SACK_FULL_OTHER_ID = 5,
  SACK_EMPTY = 6,
  SACK_EVERY_SLOT = 7,
};
enum : uint8_t {
  SEQ_NEXT = 0,
  SEQ_LAST = 1,
  SEQ_BEFORE_LAST = 2,
  SEQ_PLUS_64 = 3,
  SEQ_PLUS_65 = 4,
  SEQ_PLUS_66 = 5,
  SEQ_PLUS_129 = 6,
  SEQ_PLUS_130 = 7,
  SEQ_BEHIND = 8,
  SEQ_RAW = 9,
};
enum : uint8_t {
  STR_DATA = 0,
  STR_DATA_RESENT = 1,
  STR_KEY = 2,
  STR_KEY_LAST = 3,
  STR_SEGMENT = 4,
  STR_SEGMENT_LAST = 5,
  STR_KEY_AGAIN = 6,
  STR_NEW_ID = 7,
};

enum : uint8_t { RAW_OTHER_PORT = 1, RAW_OTHER_IP = 2, RAW_FIX_ID = 4, RAW_LONG = 8 };

// Writes a script, operation by operation.
class CClientScript {
 public:
  explicit CClientScript(uint8_t config = 0) { m_Bytes.push_back(config); }

  CClientScript& Raw(uint8_t arg, const std::vector<uint8_t>& bytes) {
    const bool longer = bytes.size() >= 256;
    Put(OP_RAW, static_cast<uint8_t>(arg | (longer ? RAW_LONG : 0)));
    m_Bytes.push_back(static_cast<uint8_t>(longer ? bytes.size() - 256 : bytes.size()));
    m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // A 16-byte header from its fields, little-endian.
  CClientScript& Head(uint8_t arg, uint32_t uSessionID, uint16_t usCmd, uint8_t ucFlags, char cCmdType,
                      uint32_t uSeq, uint32_t uStreamID) {
    std::vector<uint8_t> h(16);
    Le32(&h[0], uSessionID);
    h[4] = static_cast<uint8_t>(usCmd);
    h[5] = static_cast<uint8_t>(usCmd >> 8);
    h[6] = ucFlags;
    h[7] = static_cast<uint8_t>(cCmdType);
    Le32(&h[8], uSeq);
    Le32(&h[12], uStreamID);
    return Raw(arg, h);
  }
  CClientScript& Clock(uint8_t arg) { return Put(OP_CLOCK, arg); }
  // Moves the clock by s seconds, in steps of at most 160 s.
  CClientScript& Seconds(uint32_t s) {
    while (s >= 10) {
      const uint32_t tens = s / 10 > 16 ? 16 : s / 10;
      Clock(static_cast<uint8_t>(15 + tens));
      s -= tens * 10;
    }
    while (s > 0) {
      const uint32_t quarters = s * 4 > 16 ? 16 : s * 4;
      Clock(static_cast<uint8_t>(quarters - 1));
      s -= quarters / 4;
    }
    return *this;
  }
  CClientScript& App(uint8_t action, uint8_t times = 1) {
    return Put(OP_APP, static_cast<uint8_t>((times - 1) << 3 | action));
  }
  CClientScript& SendPacket(bool bAcked, uint8_t len, uint8_t times = 1) {
    App(bAcked ? APP_SEND_ACKED : APP_SEND_UNACKED, times);
    return Byte(len);
  }
  CClientScript& SendStream(uint8_t b, uint8_t times = 1) { return App(APP_SEND_STREAM, times).Byte(b); }
  CClientScript& Server(uint8_t action, uint8_t k = 0) { return Put(OP_SERVER, static_cast<uint8_t>(k << 3 | action)); }
  CClientScript& CreateReply(uint8_t windowStart = 0) { return Server(SRV_CREATE_REPLY).Byte(windowStart); }
  // The whole handshake: the create reply and the ack of the opening packet.
  CClientScript& Handshake(uint8_t windowStart = 0) { return CreateReply(windowStart).Server(SRV_OPENING_ACK); }
  CClientScript& StreamAck(uint8_t stream, uint8_t kind, uint8_t b = 0) {
    Put(OP_STREAM_ACK, static_cast<uint8_t>(kind << 2 | (stream & 3)));
    if (kind == SACK_MASK || kind == SACK_SLOT) Byte(b);
    return *this;
  }
  CClientScript& Single(bool bAcked, uint8_t mode = SEQ_NEXT, uint8_t payload = 32) {
    Put(OP_SINGLE, static_cast<uint8_t>(mode << 1 | (bAcked ? 1 : 0)));
    return Byte(payload);
  }
  CClientScript& SingleRaw(bool bAcked, uint32_t uSeq, uint8_t payload = 32) {
    Put(OP_SINGLE, static_cast<uint8_t>(SEQ_RAW << 1 | (bAcked ? 1 : 0)));
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(uSeq >> (8 * i)));
    return Byte(payload);
  }
  CClientScript& Stream(uint8_t stream, uint8_t kind, uint8_t b = 0, uint8_t keyPayload = 200) {
    Put(OP_STREAM, static_cast<uint8_t>(kind << 2 | (stream & 3)));
    if (kind != STR_KEY_AGAIN && kind != STR_NEW_ID) Byte(b);
    if (kind == STR_KEY || kind == STR_KEY_LAST || kind == STR_SEGMENT || kind == STR_SEGMENT_LAST)
      Byte(keyPayload);
    return *this;
  }
  // A segment of n (1 to 32) data packets and its key packet.
  CClientScript& Segment(uint8_t stream, uint8_t n, bool bLast, uint8_t keyPayload = 200) {
    return Stream(stream, bLast ? STR_SEGMENT_LAST : STR_SEGMENT, static_cast<uint8_t>(n - 1), keyPayload);
  }
  CClientScript& Repeat(uint8_t times) { return Put(OP_REPEAT, static_cast<uint8_t>(times - 2)); }
  CClientScript& Byte(uint8_t b) {
    m_Bytes.push_back(b);
    return *this;
  }

  const std::vector<uint8_t>& Bytes() const { return m_Bytes; }

 private:
  CClientScript& Put(uint8_t op, uint8_t arg) {
    m_Bytes.push_back(static_cast<uint8_t>(op << 5 | (arg & 31)));
    return *this;
  }
  static void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> m_Bytes;
};

}  // namespace clientfuzz

#endif  // DGRAMFLOW_TESTS_FUZZ_CLIENTPEERSCRIPT_H_
