// SPDX-License-Identifier: MIT
// QueueRequest: the records that cross into a send thread's request queue.
//
// Every record starts with the session id and the command code, at the
// offsets where a datagram header has uSessionID and usCmd, so a received
// acknowledgement header can be posted as a record with only its usCmd
// overwritten. Records are plain data copied byte for byte into the ring;
// their sizes follow the pointer size (8, 12, 16 and 32 bytes on a 32-bit
// build).
//
// usCmd holds the command in its low byte and the port index of the
// session in its high byte (RecordCmd). Session ids are unique per port
// only: two sessions of different ports may share one, and a send thread
// tells their queues apart by the id and the port index together.
#ifndef DGRAMFLOW_RUNTIME_QUEUEREQUEST_H_
#define DGRAMFLOW_RUNTIME_QUEUEREQUEST_H_

#include <cstddef>
#include <cstdint>

struct SendPacketBuffer;
class INetSocket;
class IUDPSession;

enum QueueCommand : uint16_t {
  CMD_SEND_PACKET = 0,   // a host's single packet: QueueRequestPacket
  CMD_SEND_STREAM = 1,   // a host's stream chain: QueueRequestPacket
  CMD_ACK = 2,           // an acknowledgement from the peer: QueueRequestAck
  CMD_TICK = 3,          // the one-second tick: QueueRequest (session id = tick count)
  CMD_CREATE_QUEUE = 4,  // create the session's send queue: QueueRequestCreate
  CMD_REMOVE_QUEUE = 5,  // remove the session's send queue: QueueRequest
  CMD_KEEPALIVE = 6,     // a keep-alive from the peer: QueueRequest
  CMD_PEER_GONE = 7,     // the peer did not answer a probe, a new one waits: QueueRequestSession
};

// usCmd of a record for a session of port uPortIndex (0 for CMD_TICK).
inline uint16_t RecordCmd(QueueCommand eCmd, uint8_t uPortIndex) {
  return static_cast<uint16_t>(eCmd | static_cast<uint16_t>(uPortIndex) << 8);
}
// The command and the port index of a record's usCmd.
inline uint16_t RecordCommand(uint16_t usCmd) { return static_cast<uint16_t>(usCmd & 0xFFu); }
inline uint8_t RecordPortIndex(uint16_t usCmd) { return static_cast<uint8_t>(usCmd >> 8); }

// The 8-byte head of every record; alone it is the whole CMD_TICK,
// CMD_REMOVE_QUEUE and CMD_KEEPALIVE record.
struct QueueRequest {
  uint32_t uSessionID;
  uint16_t usCmd;
  uint16_t usSpare;
};

// CMD_SEND_PACKET and CMD_SEND_STREAM: the packet, or the first of a chain.
struct QueueRequestPacket {
  QueueRequest head;
  SendPacketBuffer* pPacket;
};

// CMD_PEER_GONE: the session, which the send thread tells the host of and
// closes (it may have no send queue to find it by).
struct QueueRequestSession {
  QueueRequest head;
  IUDPSession* pSession;
};

// CMD_ACK: the received 16-byte acknowledgement header; usSpare holds the
// header's ucFlags (low byte) and cCmdType (high byte).
struct QueueRequestAck {
  QueueRequest head;
  uint32_t uSeq;
  uint32_t uStreamID;
};

// CMD_CREATE_QUEUE. head.usSpare: 1 + the session's handshake in ms (the
// create reply to the first packet, and the host's delay before it asked for
// the queue), 0 when a second or more: an upper bound of the round trip, the
// fast-recovery mode's first guess until its streams measure one.
struct QueueRequestCreate {
  QueueRequest head;
  uint32_t uUnused;
  uint32_t uPeerIP;
  uint32_t uPeerPort;  // the handler keeps the low 16 bits
  uint32_t uPeerInitSeq;
  INetSocket* pSocket;
  IUDPSession* pSession;
};

static_assert(sizeof(QueueRequest) == 8, "record head");
static_assert(sizeof(QueueRequestAck) == 16, "an acknowledgement record is the 16-byte header");
static_assert(offsetof(QueueRequest, usCmd) == 4, "usCmd where the header has it");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QueueRequestPacket) == 12, "packet record");
static_assert(sizeof(QueueRequestSession) == 12, "session record");
static_assert(sizeof(QueueRequestCreate) == 32, "create record");
#endif

#endif  // DGRAMFLOW_RUNTIME_QUEUEREQUEST_H_
