// SPDX-License-Identifier: MIT
#include "protocol/Datagram.h"

DatagramKind Classify(const void* data, uint32_t len) {
  if (len > IM_MAX_DATAGRAM) return DGRAM_OVERSIZE;
  if (len < IM_HEAD_SIZE) return DGRAM_TOO_SHORT;
  return ClassifyHead(LoadHead(data));
}

uint32_t BuildCreateRequest(void* out, uint32_t uPeerWindowStart) {
  return BuildHead(out, 0, 0, 0, IM_TYPE_CREATE, uPeerWindowStart, 0);
}

uint32_t BuildCreateReply(void* out, uint32_t uSessionID, uint32_t uEchoSeq,
                          uint32_t uWindowStart) {
  return BuildHead(out, uSessionID, IM_CMD_CREATE_REPLY, 0, IM_TYPE_SINGLE, uEchoSeq, uWindowStart);
}

uint32_t BuildSinglePacketHead(void* out, uint32_t uSessionID, uint16_t usType, bool bAckWanted,
                               uint32_t uSeq) {
  return BuildHead(out, uSessionID, usType, bAckWanted ? IM_FLAG_ACK_WANTED : 0, IM_TYPE_SINGLE,
                   bAckWanted ? uSeq : 0, 0);
}

uint32_t BuildSingleAck(void* out, uint32_t uEchoSessionID, uint32_t uEchoSeq) {
  return BuildHead(out, uEchoSessionID, IM_CMD_ACK, 0, IM_TYPE_SINGLE, uEchoSeq, 0);
}

uint32_t BuildDataPacketHead(void* out, uint32_t uSessionID, uint16_t usType, uint32_t uStreamID,
                             uint32_t uSlot, bool bResent) {
  return BuildHead(out, uSessionID, usType, bResent ? IM_FLAG_RESENT : 0, IM_TYPE_STREAM, uSlot, uStreamID);
}

uint32_t BuildKeyPacketHead(void* out, uint32_t uSessionID, uint16_t usType, uint32_t uStreamID,
                            uint32_t uDataCount, bool bLastSegment) {
  return BuildHead(out, uSessionID, usType, bLastSegment ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET,
                   IM_TYPE_STREAM, uDataCount, uStreamID);
}

uint32_t BuildMaskAck(void* out, uint32_t uEchoSessionID, uint32_t uStreamID, uint32_t uMask) {
  return BuildHead(out, uEchoSessionID, IM_CMD_ACK, IM_FLAG_MASK_ACK, IM_TYPE_STREAM_ACK, uStreamID, uMask);
}

uint32_t BuildSlotAck(void* out, uint32_t uEchoSessionID, uint32_t uStreamID, uint32_t uSlot) {
  return BuildHead(out, uEchoSessionID, IM_CMD_ACK, IM_FLAG_SLOT_ACK, IM_TYPE_STREAM_ACK, uStreamID, uSlot);
}

uint32_t BuildStreamHeldAck(void* out, uint32_t uEchoSessionID, uint32_t uStreamID,
                            uint32_t uHeldValue) {
  if (uHeldValue & 0x80000000u)
    return BuildHead(out, uEchoSessionID, IM_CMD_ACK, IM_FLAG_STREAM_HELD_ACK, IM_TYPE_STREAM_ACK, uStreamID,
                     uHeldValue & 0x7FFFFFFFu);
  return BuildHead(out, uEchoSessionID, IM_CMD_ACK, IM_FLAG_STREAM_HELD_ACK, IM_TYPE_STREAM_ACK, 0, uStreamID);
}

uint32_t BuildKeepAlive(void* out, uint32_t uSessionID) {
  return BuildHead(out, uSessionID, IM_CMD_KEEPALIVE, 0, IM_TYPE_SINGLE, 0, 0);
}
