// SPDX-License-Identifier: MIT
/*
 * IUDPSession: the host's handle on one session (one peer address on one
 * port). The host receives it in IUDPModuleSink::OnSessionOpen and may call
 * it from any thread until the session is released (see Close).
 */
#ifndef DGRAMFLOW_IUDPSESSION_H_
#define DGRAMFLOW_IUDPSESSION_H_

#include <stdint.h>

#include "InterfaceLayout.h"
#include "UDPPacketBuffers.h"

class IUDPSession {
 public:
  /* 1-2: a pointer-sized value of the host's own; the module never reads it. */
  virtual void SetUserData(void* pUserData) = 0;
  virtual void* GetUserData() = 0;

  /* 3: closes the session: its send queue is removed and the session is
   * released at the read queue's next release pass (within about 3 s). It
   * goes on receiving until then. Do not use the session after that pass:
   * the object may already serve another peer. Calling it twice is harmless. */
  virtual void Close() = 0;

  /* Call CreateSendQueue (4) first, normally in OnSessionOpen. Sends on a
   * session without a send queue are accepted (11 to 14 return 1) and then
   * dropped by the send thread, which writes a line to the general log. */

  /* 4: creates the session's send queue on its send thread. Nothing can be
   * sent, and no keep-alive or time-out is reported, before this is called.
   * 1 when posted, 0 when the module is stopping (or the queue is full and
   * the call comes from a send thread's callback, see IUDPModuleSink). */
  virtual int32_t CreateSendQueue() = 0;

  /* 5-6: the session id (in every datagram of the session) and the local UDP
   * port the session belongs to. */
  virtual uint32_t GetSessionID() = 0;
  virtual uint32_t GetLocalPort() = 0;

  /* 7: gives back one buffer that the module delivered. Any thread. For a
   * stream, give back every buffer of the chain, one at a time. */
  virtual void FreeUDPPacket(UDPPacketBuffer* pPacket) = 0;

  /* 8-9: the peer's address as the network library reports it: uIP has the
   * first octet of the IPv4 address in its low byte, the port is in host
   * order. */
  virtual uint32_t GetPeerIP() = 0;
  virtual uint32_t GetPeerPort() = 0;

  /* 10: the next stream id of this session: 1, 2, ..., skipping 0 on wrap. */
  virtual uint32_t NextStreamID() = 0;

  /* 11: sends uLength bytes (449 to 65536) as stream uStreamID, every packet
   * with usCmd usType; bLastPush non-zero ends the stream. The bytes are
   * copied before the call returns. 1 when posted, 0 when refused (length out
   * of range, no buffers, module stopping, queue full on a send thread). The outcome comes later through
   * IUDPModuleSink::OnSessionStreamEvent.
   * 12: the same for a head (at most 448 bytes) followed by a body, sent as
   * if concatenated.
   * Microsoft's compiler lays overloads out in the reverse order of their
   * declaration (see InterfaceLayout.h): for it, 12 is declared first. */
#if defined(_MSC_VER)
  virtual int32_t PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pHead, uint32_t uHeadLength,
                                     const void* pBody, uint32_t uBodyLength, int32_t bLastPush) = 0;
  virtual int32_t PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pData, uint32_t uLength,
                                     int32_t bLastPush) = 0;
#else
  virtual int32_t PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pData, uint32_t uLength,
                                     int32_t bLastPush) = 0;
  virtual int32_t PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pHead, uint32_t uHeadLength,
                                     const void* pBody, uint32_t uBodyLength, int32_t bLastPush) = 0;
#endif

  /* 13: a send buffer for one single packet of uTotalLength bytes including
   * the 16-byte header (16 to 464), with usCmd usType; acknowledged packets
   * are resent until the peer acknowledges them. Null when the length is out
   * of range or no buffer can be had. Fill the payload from data + 16, then
   * pass it to SendPacket. */
  virtual SendPacketBuffer* AllocPacketBuffer(uint16_t usType, uint32_t uTotalLength, int32_t bAcknowledged) = 0;
  /* 14: sends a buffer from AllocPacketBuffer; the module owns it from now
   * on, even when the send is refused. 1 when posted, 0 when the module is
   * stopping (or the queue is full on a send thread). */
  virtual int32_t SendPacket(SendPacketBuffer* pPacket) = 0;

  /* 15: destructor (see InterfaceLayout.h); destroyed only by the module. */
  DGF_DESTRUCTOR_SLOT(IUDPSession)

  /* 16: refused, and kept in its slot for hosts built against it: the
   * session goes on unchanged, and the general log gets "CUDPSession::Reset
   * Refused: Session <id> Is Open (Asked For Id <new id>)". Every session a
   * host holds is open until its release, and its id is what its peer
   * sends and what its send queue, keep-alives and time-outs are found by,
   * so a new id would leave them behind. To start afresh, Close the session
   * and let the peer connect again. */
  virtual void Reset(uint32_t uSessionID) = 0;

  DGF_DESTRUCTOR_TAIL(IUDPSession)
};

#endif /* DGRAMFLOW_IUDPSESSION_H_ */
