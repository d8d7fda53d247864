// SPDX-License-Identifier: MIT
/*
 * The 16-byte header at the start of every DgramFlow datagram, as the module
 * reads and writes it, and small accessors for the packet buffers a host is
 * handed (UDPPacketBuffer) and fills (SendPacketBuffer).
 *
 * Wire layout, little-endian, no padding, the payload directly behind it:
 *
 *   offset 0   4 bytes  uSessionID  the session's id; 0 in a create request
 *   offset 4   2 bytes  usCmd       0xFFFF acknowledgement, 0xFFFE create
 *                                   reply, 0 keep-alive; any other value is
 *                                   a type chosen by the sending host
 *   offset 6   1 byte   ucFlags     IM_FLAG_* bits, read by kind of datagram
 *   offset 7   1 byte   cCmdType    'C', 'S', 's' or 'c' (IM_TYPE_*)
 *   offset 8   4 bytes  uSeq        sequence field, by kind of datagram
 *   offset 12  4 bytes  uStreamID   stream id of a stream packet, 0 in a
 *                                   single packet
 *
 * A datagram is at most 464 bytes: the header and at most 448 bytes of
 * payload. What a host gets in OnSessionPacketRead is a single packet:
 *
 *   void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) {
 *     const uint16_t cmd = GetPacketCmd(p);            // the peer's message type
 *     const bool ackWanted = IsAckWanted(p);           // the peer asked for an acknowledgement
 *     Handle(cmd, GetPayload(p), GetPayloadLength(p));  // your code
 *     s->FreeUDPPacket(p);
 *   }
 *
 * A delivered buffer has at least the 16 header bytes (the module delivers
 * nothing shorter); the accessors read only within uLen. Datagram bytes have
 * no alignment promise, so the header is copied out (LoadHead), never cast.
 *
 * Thread-safety: plain values and pure functions; safe from any thread.
 */
#ifndef DGRAMFLOW_PACKETHEADER_H_
#define DGRAMFLOW_PACKETHEADER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "UDPPacketBuffers.h"

struct IMHead {
  uint32_t uSessionID; /* the session's id; 0 in a create request */
  uint16_t usCmd;      /* IM_CMD_* or a type chosen by the sending host */
  uint8_t ucFlags;     /* IM_FLAG_* bits, read by kind of datagram */
  char cCmdType;       /* IM_TYPE_* letter */
  uint32_t uSeq;       /* sequence field, meaning by kind of datagram */
  uint32_t uStreamID;  /* stream id of a stream packet, 0 in a single packet */
};

static_assert(sizeof(IMHead) == 16, "IMHead is 16 bytes on the wire");
static_assert(offsetof(IMHead, uSessionID) == 0, "IMHead layout");
static_assert(offsetof(IMHead, usCmd) == 4, "IMHead layout");
static_assert(offsetof(IMHead, ucFlags) == 6, "IMHead layout");
static_assert(offsetof(IMHead, cCmdType) == 7, "IMHead layout");
static_assert(offsetof(IMHead, uSeq) == 8, "IMHead layout");
static_assert(offsetof(IMHead, uStreamID) == 12, "IMHead layout");

/* Sizes. Replies, acknowledgements and keep-alives are the header alone. */
constexpr uint32_t IM_HEAD_SIZE = 16;
constexpr uint32_t IM_MAX_PAYLOAD = 448;
constexpr uint32_t IM_MAX_DATAGRAM = IM_HEAD_SIZE + IM_MAX_PAYLOAD; /* 464 */

/* usCmd values with a meaning of their own; every other value is data with
 * a host type. */
constexpr uint16_t IM_CMD_KEEPALIVE = 0;
constexpr uint16_t IM_CMD_CREATE_REPLY = 0xFFFE;
constexpr uint16_t IM_CMD_ACK = 0xFFFF;

/* ucFlags bits. The same three bits mean different things by kind.
 * In a single packet: */
constexpr uint8_t IM_FLAG_ACK_WANTED = 0x01; /* answer with a single acknowledgement */
/* In a stream packet: */
constexpr uint8_t IM_FLAG_RESENT = 0x01;        /* data packet resent after a mask acknowledgement */
constexpr uint8_t IM_FLAG_KEY = 0x02;           /* key packet: closes a segment */
constexpr uint8_t IM_FLAG_LAST_SEGMENT = 0x04;  /* key packet of the stream's last segment */
constexpr uint8_t IM_FLAGS_KEY_PACKET = 0x03;      /* every key packet */
constexpr uint8_t IM_FLAGS_LAST_KEY_PACKET = 0x07; /* key packet that ends the stream */
/* In an acknowledgement (usCmd IM_CMD_ACK), tested in this order; none of
 * them set means a single acknowledgement: */
constexpr uint8_t IM_FLAG_MASK_ACK = 0x01;
constexpr uint8_t IM_FLAG_SLOT_ACK = 0x02;
constexpr uint8_t IM_FLAG_STREAM_HELD_ACK = 0x04;

/* cCmdType letters. The receiving side reads only IM_TYPE_CREATE. */
constexpr char IM_TYPE_CREATE = 'C';     /* create request */
constexpr char IM_TYPE_SINGLE = 'S';     /* create reply, single packets and acks, keep-alives */
constexpr char IM_TYPE_STREAM = 's';     /* stream packets */
constexpr char IM_TYPE_STREAM_ACK = 'c'; /* mask and slot acknowledgements */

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

/* Reads the header from the first 16 bytes at p (any alignment). The caller
 * has checked that 16 bytes are there. */
inline IMHead LoadHead(const void* p) {
  IMHead h;
  memcpy(&h, p, sizeof h);
  return imhead_detail::Swap(h);
}

/* Writes the header as the first 16 bytes at p (any alignment). */
inline void StoreHead(void* p, const IMHead& h) {
  const IMHead wire = imhead_detail::Swap(h);
  memcpy(p, &wire, sizeof wire);
}

/* ---- Accessors for the host's packet buffers ---- */

/* The header of a delivered buffer (zeros if it were shorter than 16). */
inline IMHead GetPacketHead(const UDPPacketBuffer* p) {
  if (p->uLen < IM_HEAD_SIZE) {
    IMHead none = {0, 0, 0, 0, 0, 0};
    return none;
  }
  return LoadHead(p->data);
}
/* usCmd: the message type the peer chose (every buffer of a stream carries
 * the stream's). */
inline uint16_t GetPacketCmd(const UDPPacketBuffer* p) { return GetPacketHead(p).usCmd; }
/* A single packet whose sender asked for an acknowledgement (the module has
 * sent it already). */
inline bool IsAckWanted(const UDPPacketBuffer* p) { return GetPacketHead(p).ucFlags != 0; }
/* The payload behind the header, and its length (0 to 448). */
inline const char* GetPayload(const UDPPacketBuffer* p) { return p->data + IM_HEAD_SIZE; }
inline uint32_t GetPayloadLength(const UDPPacketBuffer* p) {
  return p->uLen > IM_HEAD_SIZE ? p->uLen - IM_HEAD_SIZE : 0;
}

/* Where a host writes the payload of a buffer from AllocPacketBuffer (the
 * module has filled in the header), and the payload length it was sized
 * for. */
inline char* GetPayload(SendPacketBuffer* p) { return p->data + IM_HEAD_SIZE; }
inline uint32_t GetPayloadLength(const SendPacketBuffer* p) {
  return p->uLen > IM_HEAD_SIZE ? p->uLen - IM_HEAD_SIZE : 0;
}

#endif /* DGRAMFLOW_PACKETHEADER_H_ */
