// SPDX-License-Identifier: MIT
/*
 * The packet buffers a host reads and fills. Their layout is part of the host
 * interface and is the same on every build as far as the fields go; offsets
 * after a pointer grow on 64-bit builds.
 */
#ifndef DGRAMFLOW_UDPPACKETBUFFERS_H_
#define DGRAMFLOW_UDPPACKETBUFFERS_H_

#include <stddef.h>
#include <stdint.h>

/*
 * One received datagram, handed to the host by IUDPModuleSink. `data` holds
 * the datagram exactly as received (16-byte header, then payload) and `uLen`
 * its length. A stream arrives as a chain of buffers linked by `pNext`, in
 * order, the last one's `pNext` null. The host owns every delivered buffer
 * and gives each one back, one at a time, with IUDPSession::FreeUDPPacket.
 */
struct UDPPacketBuffer {
  char data[496];
  uint32_t uLen;
  UDPPacketBuffer* pNext;
#if UINTPTR_MAX == 0xFFFFFFFFu
  char reserved[8]; /* not used on the receive side */
#endif
};

/*
 * One datagram to send, from IUDPSession::AllocPacketBuffer. The host writes
 * its payload from data + 16 (the header is already filled in) and passes the
 * buffer to IUDPSession::SendPacket, which takes ownership: the module gives
 * it back to its pool once it is sent (or, for an acknowledged packet, once it
 * is acknowledged or given up). `pNext` chains the packets of a stream;
 * `pEvent` is the module's retransmission state; hosts leave both alone.
 */
struct SendPacketBuffer {
  char data[496];
  uint32_t uLen;
  SendPacketBuffer* pNext;
  void* pEvent;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(UDPPacketBuffer) == 512, "receive buffer is one 512-byte block");
static_assert(offsetof(UDPPacketBuffer, uLen) == 496 && offsetof(UDPPacketBuffer, pNext) == 500,
              "receive buffer layout");
static_assert(offsetof(SendPacketBuffer, pNext) == 500 && offsetof(SendPacketBuffer, pEvent) == 504,
              "send buffer layout");
#else
static_assert(sizeof(UDPPacketBuffer) == 512, "receive buffer is one 512-byte block");
static_assert(offsetof(UDPPacketBuffer, uLen) == 496 && offsetof(UDPPacketBuffer, pNext) == 504,
              "receive buffer layout");
#endif

#endif /* DGRAMFLOW_UDPPACKETBUFFERS_H_ */
