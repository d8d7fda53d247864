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
   * repeated every period while it stays silent. On the send thread. */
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
 * may be read at any time (without a lock: indicative only).
 */
class IUDPModule {
 public:
  /* 1: destroys the module (stopping it first when started). */
  virtual void Release() = 0;
  /* 2: adds a UDP port to serve; only ports added before Start are opened. */
  virtual void AddPort(uint32_t uPort) = 0;
  /* 3: starts uSendThreads send threads, at most nMaxSessions live sessions,
   * callbacks to pSink. 1 started, 0 already started. */
  virtual int32_t Start(uint32_t uSendThreads, int32_t nMaxSessions, IUDPModuleSink* pSink) = 0;
  /* 4: stops everything and forgets the ports. 1 stopped, 0 was not started.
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
