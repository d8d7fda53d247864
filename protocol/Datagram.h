// SPDX-License-Identifier: MIT
// The kinds of datagram: builders that write each kind into a caller's
// buffer, and the classifier that tells the kind of a received datagram from
// its bytes alone.
//
// Builders write the 16 header bytes at `out` (any alignment, at least 16
// bytes of room) and nothing else; they allocate nothing. The kinds that are
// the header alone return the datagram length, 16. The kinds that carry a
// payload (single, data and key packets) return 16 too, the offset at which
// the caller copies its payload; the datagram length is 16 + payload bytes,
// at most IM_MAX_DATAGRAM.
//
// "Echo" arguments are the fields of the datagram being answered, copied
// unchanged.
//
// Thread-safety: pure functions; safe from any thread.
#ifndef DGRAMFLOW_PROTOCOL_DATAGRAM_H_
#define DGRAMFLOW_PROTOCOL_DATAGRAM_H_

#include <cstdint>

#include "protocol/IMHead.h"

// What a datagram is, judged by its length and header. Whether it is
// welcome depends on the session it reaches, which the receive path decides.
// The four acknowledgements stay next to one another (IsAckKind).
enum DatagramKind {
  DGRAM_OVERSIZE = 0,     // longer than 464 bytes: ignored unread
  DGRAM_TOO_SHORT,        // shorter than the header: ignored unread
  DGRAM_CREATE_REQUEST,   // uSessionID 0 and letter 'C'
  DGRAM_MASK_ACK,         // ack with flag 0x01
  DGRAM_SLOT_ACK,         // ack with 0x02, 0x01 clear
  DGRAM_STREAM_HELD_ACK,  // ack with 0x04, 0x01 and 0x02 clear
  DGRAM_SINGLE_ACK,       // ack with none of the three
  DGRAM_KEEPALIVE,        // usCmd 0
  DGRAM_SINGLE_PACKET,    // data, uStreamID 0
  DGRAM_KEY_PACKET,       // data, uStreamID not 0, flag 0x02
  DGRAM_DATA_PACKET,      // data, uStreamID not 0, flag 0x02 clear
};

// Classifies len bytes at data. Reads no byte when len is above 464 or below
// 16, and never past data + len.
DatagramKind Classify(const void* data, uint32_t len);

// The header part of Classify, for a caller that has loaded the header
// already (a datagram of 16 to 464 bytes), in its two steps: a create
// request, or else the kind of a datagram within a session. The module's
// receive path takes the steps apart - a create request matters only from
// an address without a session, and a datagram that reaches a session with
// its id is that session's (ClassifySessionHead) - and inlines them, so the
// classification costs it nothing beyond the tests it made before.
inline bool IsCreateRequest(const IMHead& head) {
  return head.uSessionID == 0 && head.cCmdType == IM_TYPE_CREATE;
}
inline DatagramKind ClassifySessionHead(const IMHead& head) {
  if (head.usCmd == IM_CMD_ACK) {
    if (head.ucFlags & IM_FLAG_MASK_ACK) return DGRAM_MASK_ACK;
    if (head.ucFlags & IM_FLAG_SLOT_ACK) return DGRAM_SLOT_ACK;
    if (head.ucFlags & IM_FLAG_STREAM_HELD_ACK) return DGRAM_STREAM_HELD_ACK;
    return DGRAM_SINGLE_ACK;
  }
  if (head.usCmd == IM_CMD_KEEPALIVE) return DGRAM_KEEPALIVE;
  if (head.uStreamID == 0) return DGRAM_SINGLE_PACKET;
  return (head.ucFlags & IM_FLAG_KEY) ? DGRAM_KEY_PACKET : DGRAM_DATA_PACKET;
}
inline DatagramKind ClassifyHead(const IMHead& head) {
  return IsCreateRequest(head) ? DGRAM_CREATE_REQUEST : ClassifySessionHead(head);
}

// The four answers that go to the session's send thread as they are.
inline bool IsAckKind(DatagramKind kind) { return kind >= DGRAM_MASK_ACK && kind <= DGRAM_SINGLE_ACK; }

// Single, key and data packets: the kinds that count against a session's
// data-datagram limit and go to the host.
inline bool IsDataKind(DatagramKind kind) {
  return kind == DGRAM_SINGLE_PACKET || kind == DGRAM_KEY_PACKET || kind == DGRAM_DATA_PACKET;
}

// Any header, field by field: the one place where a header's fields are
// filled in. The builders below are BuildHead with the values of their kind;
// tests that forge datagrams of no kind use it directly.
inline IMHead MakeHead(uint32_t uSessionID, uint16_t usCmd, uint8_t ucFlags, char cCmdType, uint32_t uSeq,
                       uint32_t uStreamID) {
  IMHead h;
  h.uSessionID = uSessionID;
  h.usCmd = usCmd;
  h.ucFlags = ucFlags;
  h.cCmdType = cCmdType;
  h.uSeq = uSeq;
  h.uStreamID = uStreamID;
  return h;
}
inline uint32_t BuildHead(void* out, uint32_t uSessionID, uint16_t usCmd, uint8_t ucFlags, char cCmdType,
                          uint32_t uSeq, uint32_t uStreamID) {
  StoreHead(out, MakeHead(uSessionID, usCmd, ucFlags, cCmdType, uSeq, uStreamID));
  return IM_HEAD_SIZE;
}

// Peer to module: opens a session. uPeerWindowStart is the first sequence
// number the peer expects on the module's acknowledged single packets. The
// fields the module does not read are written as 0.
uint32_t BuildCreateRequest(void* out, uint32_t uPeerWindowStart);

// Module to peer: the new session's id, the request's uSeq echoed, and the
// module's window start for the peer's single packets.
uint32_t BuildCreateReply(void* out, uint32_t uSessionID, uint32_t uEchoSeq, uint32_t uWindowStart);

// Header of a single packet of host type usType. An acknowledged packet asks
// for a single acknowledgement and carries its sequence number; an
// unacknowledged one carries uSeq 0.
uint32_t BuildSinglePacketHead(void* out, uint32_t uSessionID, uint16_t usType, bool bAckWanted,
                               uint32_t uSeq);

// Answer to a single packet whose flag byte is not 0.
uint32_t BuildSingleAck(void* out, uint32_t uEchoSessionID, uint32_t uEchoSeq);

// Header of data packet uSlot of its segment (448 payload bytes follow);
// bResent marks a retransmission after a mask acknowledgement.
uint32_t BuildDataPacketHead(void* out, uint32_t uSessionID, uint16_t usType, uint32_t uStreamID,
                             uint32_t uSlot, bool bResent);

// Header of the key packet that closes a segment of uDataCount data packets;
// bLastSegment marks the last segment of the stream.
uint32_t BuildKeyPacketHead(void* out, uint32_t uSessionID, uint16_t usType, uint32_t uStreamID,
                            uint32_t uDataCount, bool bLastSegment);

// Answer to a key packet: bit i of uMask set when data slot i of the
// current segment is held.
uint32_t BuildMaskAck(void* out, uint32_t uEchoSessionID, uint32_t uStreamID, uint32_t uMask);

// Answer to a resent data packet: the slot it carried.
uint32_t BuildSlotAck(void* out, uint32_t uEchoSessionID, uint32_t uStreamID, uint32_t uSlot);

// Module to peer: answer to a packet of a stream the session has already
// ended. uHeldValue is the value the session keeps for that stream:
// 0x80000000 | the data-packet count of its last key packet when it was
// delivered, 0 when it was dropped for taking too long.
//
//   usCmd 0xFFFF, ucFlags IM_FLAG_STREAM_HELD_ACK, cCmdType 'c', and
//   delivered stream: uSeq = uStreamID, uStreamID = the data-packet count;
//   dropped stream:   uSeq = 0,         uStreamID = uStreamID.
//
// The sender looks the stream of such an ack up by its uSeq and closes it as
// delivered. A delivered stream is thus closed exactly; 0 is never a stream
// id, so the ack of a dropped stream names no stream at the sender (whose
// own timer then ends it).
uint32_t BuildStreamHeldAck(void* out, uint32_t uEchoSessionID, uint32_t uStreamID,
                            uint32_t uHeldValue);

// Both directions: tells the other side that this one is alive.
uint32_t BuildKeepAlive(void* out, uint32_t uSessionID);

#endif  // DGRAMFLOW_PROTOCOL_DATAGRAM_H_
