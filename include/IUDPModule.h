// SPDX-License-Identifier: MIT
/*
 * IUDPModule: the module, as returned by CreateUDPModule; IUDPModuleSink:
 * the callbacks a host implements and passes to Start.
 */
#ifndef DGRAMFLOW_IUDPMODULE_H_
#define DGRAMFLOW_IUDPMODULE_H_

#include <stdint.h>

#include "IUDPSession.h"
#include "InterfaceLayout.h"
#include "UDPPacketBuffers.h"

/*
 * Callbacks of the module to the host. The host's implementation must accept
 * calls from several threads at once. A failure (exception or fault) inside
 * a callback is caught and logged by the module, which goes on.
 *
 * Every UDPPacketBuffer passed in (1 to 3) belongs to the host from the call
 * on; give each one back with IUDPSession::FreeUDPPacket.
 *
 * Inside a callback the host may use the sessions and read the counters,
 * but IUDPModule::Stop and Release are refused there (Stop returns 0). On a
 * send thread (4 to 6), a send whose request queue is full is refused at
 * once (0, as when the module is stopping) instead of waiting for room: the
 * thread that would make room is the one waiting, or another send thread
 * that may be waiting for it in turn.
 */
class IUDPModuleSink {
 public:
  /* 1: a new session: its first packet, in sequence after the handshake.
   * On the port's receive thread. Call session->CreateSendQueue() to be able
   * to send on it. */
  virtual void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) = 0;
  /* 2: a complete stream from the peer: the first buffer of its chain, the
   * number of buffers and the total bytes of the chain, headers included.
   * On the port's receive thread. */
  virtual void OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t uCount,
                                   uint32_t uBytes) = 0;
  /* 3: a single packet from the peer, new within the session's window. On the
   * port's receive thread. */
  virtual void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) = 0;
  /* 4: outcome of a stream the host sent: 1 a push delivered and the stream
   * stays open, 2 the stream delivered and closed, -1 a push refused, -2 a
   * segment's retransmissions exhausted. On the session's send thread. */
  virtual void OnSessionStreamEvent(IUDPSession* pSession, uint32_t uStreamID, int32_t nCode) = 0;
  /* 5: the peer has been silent for three keep-alive periods (about 84 s);
   * repeated every period while it stays silent. Also once when a new peer
   * asked for the session's address (a restart on the same port) and this
   * one answered no probe for a second: the module closes the session right
   * after the call (closing it again here is harmless). On the send thread. */
  virtual void OnSessionTimeOut(IUDPSession* pSession) = 0;
  /* 6: an acknowledged single packet was never acknowledged after its last
   * resend; uValue is always 0. On the send thread. */
  virtual void OnSessionPacketTimeOut(IUDPSession* pSession, uint32_t uValue) = 0;

 protected:
  ~IUDPModuleSink() {}
};

/*
 * The module. CreateUDPModule, AddPort, Start, Stop and Release are called by
 * the host on its own threads and must not overlap one another; the counters
 * may be read at any time, from any thread, Start and Stop included (the
 * buffer counts are indicative only).
 */
class IUDPModule {
 public:
  /* 1: destroys the module (stopping it first when started). Refused, with
   * a line in the general log, inside a callback. */
  virtual void Release() = 0;
  /* 2: adds a UDP port to serve; only ports added before Start are opened. */
  virtual void AddPort(uint32_t uPort) = 0;
  /* 3: starts uSendThreads send threads, at most nMaxSessions live sessions,
   * callbacks to pSink. 1 started, 0 already started. A port that cannot be
   * opened or bound is left out, with a line in the general log naming it,
   * and so is every port after the 256th; the others are served. */
  virtual int32_t Start(uint32_t uSendThreads, int32_t nMaxSessions, IUDPModuleSink* pSink) = 0;
  /* 4: stops everything and forgets the ports. 1 stopped, 0 was not started
   * or called inside a callback (refused, with a line in the general log).
   * A send thread still inside a callback 6 s after Stop asked it to end is
   * left running, detached: it calls the host no more, and the session of
   * that callback stays valid until the callback returns.
   * Before a new Start, call CreateUDPModule and AddPort again. */
  virtual int32_t Stop() = 0;
  /* 5: reserved; returns 0. */
  virtual int32_t Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;
  /* 6-8: live sessions, receive buffers in use, send buffers in use. */
  virtual int32_t GetSessionCount() = 0;
  virtual int32_t GetReadBufferCount() = 0;
  virtual int32_t GetSendBufferCount() = 0;
  /* 9: destructor (see InterfaceLayout.h) */
  DGF_DESTRUCTOR_SLOT(IUDPModule)
  DGF_DESTRUCTOR_TAIL(IUDPModule)
};

#endif /* DGRAMFLOW_IUDPMODULE_H_ */
