// IMHead: the 16-byte header at the start of every datagram, and the values
// its fields take on the wire.
//
// The wire is little-endian with no padding. The struct has the same layout
// as the wire on every build; on little-endian machines (x86, x86-64) its
// bytes are the wire bytes. Datagram bytes arrive and leave in plain byte
// buffers with no alignment promise, so code never casts a buffer to
// IMHead*: it copies the header out with LoadHead and back with StoreHead.
//
// Thread-safety: plain values and pure functions; safe from any thread.
#ifndef DGRAMFLOW_PROTOCOL_IMHEAD_H_
#define DGRAMFLOW_PROTOCOL_IMHEAD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

struct IMHead {
  uint32_t uSessionID;  // the session's id; 0 in a create request
  uint16_t usCmd;       // IM_CMD_* or a type chosen by the sending host
  uint8_t ucFlags;      // IM_FLAG_* bits, read by kind of datagram
  char cCmdType;        // IM_TYPE_* letter
  uint32_t uSeq;        // sequence field, meaning by kind of datagram
  uint32_t uStreamID;   // stream id of a stream packet, 0 in a single packet
};

static_assert(sizeof(IMHead) == 16, "IMHead is 16 bytes on the wire");
static_assert(offsetof(IMHead, uSessionID) == 0, "IMHead layout");
static_assert(offsetof(IMHead, usCmd) == 4, "IMHead layout");
static_assert(offsetof(IMHead, ucFlags) == 6, "IMHead layout");
static_assert(offsetof(IMHead, cCmdType) == 7, "IMHead layout");
static_assert(offsetof(IMHead, uSeq) == 8, "IMHead layout");
static_assert(offsetof(IMHead, uStreamID) == 12, "IMHead layout");

// Sizes. Replies, acknowledgements and keep-alives are the header alone.
constexpr uint32_t IM_HEAD_SIZE = 16;
constexpr uint32_t IM_MAX_PAYLOAD = 448;
constexpr uint32_t IM_MAX_DATAGRAM = IM_HEAD_SIZE + IM_MAX_PAYLOAD;  // 464

// usCmd values with a meaning of their own; every other value is data with
// a host type. (The request-record codes CMD_* of the send threads are a
// different numbering.)
constexpr uint16_t IM_CMD_KEEPALIVE = 0;
constexpr uint16_t IM_CMD_CREATE_REPLY = 0xFFFE;
constexpr uint16_t IM_CMD_ACK = 0xFFFF;

// ucFlags bits. The same three bits mean different things by kind.
// In a single packet:
constexpr uint8_t IM_FLAG_ACK_WANTED = 0x01;  // answer with a single ack
// In a stream packet:
constexpr uint8_t IM_FLAG_RESENT = 0x01;        // data packet resent after a mask ack
constexpr uint8_t IM_FLAG_KEY = 0x02;           // key packet: closes a segment
constexpr uint8_t IM_FLAG_LAST_SEGMENT = 0x04;  // key packet of the stream's last segment
constexpr uint8_t IM_FLAGS_KEY_PACKET = 0x03;       // every key packet
constexpr uint8_t IM_FLAGS_LAST_KEY_PACKET = 0x07;  // key packet that ends the stream
// In an acknowledgement (usCmd IM_CMD_ACK), tested in this order; none of
// them set means a single acknowledgement:
constexpr uint8_t IM_FLAG_MASK_ACK = 0x01;
constexpr uint8_t IM_FLAG_SLOT_ACK = 0x02;
constexpr uint8_t IM_FLAG_STREAM_HELD_ACK = 0x04;

// cCmdType letters. The receiving side reads only IM_TYPE_CREATE.
constexpr char IM_TYPE_CREATE = 'C';      // create request
constexpr char IM_TYPE_SINGLE = 'S';      // create reply, single packets and acks, keep-alives
constexpr char IM_TYPE_STREAM = 's';      // stream packets
constexpr char IM_TYPE_STREAM_ACK = 'c';  // mask and slot acknowledgements

namespace imhead_detail {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline IMHead Swap(IMHead h) {
  h.uSessionID = __builtin_bswap32(h.uSessionID);
  h.usCmd = __builtin_bswap16(h.usCmd);
  h.uSeq = __builtin_bswap32(h.uSeq);
  h.uStreamID = __builtin_bswap32(h.uStreamID);
  return h;
}
#else
inline IMHead Swap(const IMHead& h) { return h; }
#endif
}  // namespace imhead_detail

// Reads the header from the first 16 bytes at p (any alignment). The caller
// has checked that 16 bytes are there.
inline IMHead LoadHead(const void* p) {
  IMHead h;
  std::memcpy(&h, p, sizeof h);
  return imhead_detail::Swap(h);
}

// Writes the header as the first 16 bytes at p (any alignment).
inline void StoreHead(void* p, const IMHead& h) {
  const IMHead wire = imhead_detail::Swap(h);
  std::memcpy(p, &wire, sizeof wire);
}

#endif  // DGRAMFLOW_PROTOCOL_IMHEAD_H_
