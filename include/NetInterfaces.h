// SPDX-License-Identifier: MIT
/*
 * Wirevale: the UDP network library's interfaces.
 *
 * A host (or DgramFlow) calls CreateNetModule() and gets an INetModule, the
 * factory of UDP sockets (INetSocket) and periodic timers (INetTimerService).
 * The library calls back through three sink interfaces that the user
 * implements: INetSocketSink (datagrams and periodic time-outs of one socket),
 * INetThreadSink (enter and leave of every library thread that makes socket
 * callbacks) and INetTimerSink (timer ticks).
 *
 * Binary layout. These are binary interfaces: the order of the virtual
 * operations is fixed and never changes; positions that carry no operation
 * are filled with ReservedN operations so that every named operation keeps
 * its slot. The three objects the library hands out (INetModule, INetSocket,
 * INetTimerService) have no virtual destructor: Release() frees them. Only
 * the sinks that the user implements have one, as their last slot.
 *
 * Peer addresses. uIP is an IPv4 address with its first octet in the low
 * byte: the four bytes of sin_addr.s_addr read as a little-endian 32-bit
 * value, so 127.0.0.1 is 0x0100007F and 10.1.2.3 is 0x0302010A. uPort is the
 * UDP port number in host order, 0 to 65535. OnRecv delivers the sender in
 * this form and SendTo takes the same values, so a user can pass them back
 * unchanged.
 *
 * Results. Operations that can fail return 1 on success and 0 on failure;
 * factories return null when they cannot create their object.
 *
 * Time. Every period of the library (a socket's OnTimeOut, a timer's OnTimer)
 * runs on module time: real time multiplied by the time scale of
 * WirevaleClock.h (WirevaleSetTimeScale), read afresh for every period. The
 * manual clock of WirevaleClock.h does not stop the library's periods; tests
 * that need full control over time drive the sinks by hand instead.
 *
 * Buffer sizes. The send and receive buffer options (SetOption with level
 * 0xFFFF and option 0x1001 or 0x1002) are minimum requests, on POSIX and on
 * Windows alike: the library never shrinks a buffer below the size it has
 * (the system default), and it raises a requested receive buffer to at
 * least 64 MiB - past the system maximum where the process may
 * (SO_RCVBUFFORCE, with CAP_NET_ADMIN), otherwise as far as the maximum
 * allows. The environment variable WIREVALE_RECEIVE_BUFFER, a byte count
 * from 4096 to 1 GiB read once per process, replaces that floor. The kernel
 * charges a buffer only for the datagrams it holds. Measured with the echo
 * host and the load tool on loopback, every session sending its 200
 * messages at once: with 1 000 sessions the host socket's drop counter read
 * 99 k at 4 MiB, 82 k at 16 MiB, 61 k at 32 MiB, 0 and 1 k at 64 MiB, 0 at
 * 128 MiB (then all 200 000 echoes came back within about 2 s); with 10 000
 * sessions (2 million datagrams) it read 1.2 to 1.6 million at every size
 * up to 128 MiB: a burst of that size needs peers that pace themselves. A
 * 16 KiB receive buffer holds only a few dozen datagrams on Linux
 * (bench/bench_net.cpp, BM_BurstDrops).
 */
#ifndef WIREVALE_NET_INTERFACES_H_
#define WIREVALE_NET_INTERFACES_H_

#include <stdint.h>

#include "InterfaceLayout.h"
#include "WirevaleClock.h" /* WIREVALE_API */

class INetSocket;

/*
 * Callbacks of one socket, implemented by the user and set with
 * INetSocket::SetSink. All of them run on the socket's receive thread, one at
 * a time, never two at once, so a sink needs no lock for state that only its
 * callbacks touch. A C++ exception thrown out of a callback is caught by the
 * library and the receive thread goes on (the datagram is lost). The sink is
 * not owned by the library: the user keeps it alive until Shutdown of its
 * socket has returned.
 */
class INetSocketSink {
 public:
  /* 1. One datagram. pData holds uLen bytes and is valid only during the
   * call. A datagram longer than the library's receive slot (2048 bytes) is
   * cut to the slot and delivered with uLen equal to the slot size, so its
   * length is never smaller than that of any datagram cut short, and never
   * larger than the bytes at pData. uIP and uPort name the sender (see the
   * address convention above). */
  virtual void OnRecv(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) = 0;
  /* 2. Not called by this library; kept for the binary layout. */
  virtual void OnReserved(uint32_t uParam1, uint32_t uParam2) {
    (void)uParam1;
    (void)uParam2;
  }
  /* 3. Periodic call without data, every 100 ms of module time while the
   * socket receives, under load too (then between two batches of at most 64
   * datagrams). uValue is the tick count (WirevaleGetTickCount) at the call. */
  virtual void OnTimeOut(uint32_t uValue) = 0;
  /* 4. Called once on the receive thread after its OnThreadEnter and before
   * the first OnRecv or OnTimeOut: the place to set socket options. */
  virtual void OnConfigure() = 0;
  /* 5. Destructor (see InterfaceLayout.h). */
  DGF_DESTRUCTOR_SLOT(INetSocketSink)
  DGF_DESTRUCTOR_TAIL(INetSocketSink)
};

/*
 * Thread callbacks, implemented by the user and passed to CreateUDPSocket.
 * OnThreadEnter runs first on every library thread that makes callbacks of
 * that socket, before any of them; OnThreadLeave runs last on it, after the
 * last callback. Not owned by the library: keep it alive until the socket's
 * Shutdown has returned.
 */
class INetThreadSink {
 public:
  /* 1. */
  virtual void OnThreadEnter() = 0;
  /* 2. */
  virtual void OnThreadLeave() = 0;
  /* 3. Destructor (see InterfaceLayout.h). */
  DGF_DESTRUCTOR_SLOT(INetThreadSink)
  DGF_DESTRUCTOR_TAIL(INetThreadSink)
};

/*
 * A periodic callback, implemented by the user and registered with
 * INetTimerService::Register. Not owned by the library: keep it alive until
 * Unregister has returned (or the service has been released).
 */
class INetTimerSink {
 public:
  /* 1. One tick, on the timer service's thread. uValue is the tick count
   * (WirevaleGetTickCount) at the call. */
  virtual void OnTimer(uint32_t uValue) = 0;
  /* 2. The interval in milliseconds that the user wants; the library does
   * not call it (Register takes the interval). */
  virtual uint32_t GetInterval() = 0;

 protected:
  ~INetTimerSink() {}
};

/*
 * A UDP socket over IPv4 with its own receive thread. Created unbound by
 * INetModule::CreateUDPSocket; Bind starts receiving; Shutdown stops every
 * callback; Release frees it. SendTo may be called from any number of threads
 * at once; the other operations are meant for the owner's thread and must not
 * overlap Release. The user owns the socket until it calls Release.
 */
class INetSocket {
 public:
  /* 1. Sets the sink that gets every later callback. Call it before Bind:
   * the receive thread reads the sink for every callback, and without a sink
   * datagrams are dropped. pSink may be null. */
  virtual void SetSink(INetSocketSink* pSink) = 0;
  /* 2. Reserved; returns 0. */
  virtual int32_t Reserved2() = 0;
  /* 3. Binds the socket to UDP port uPort on every local IPv4 address (0: a
   * port that the system chooses) and starts its receive thread, which calls
   * the thread sink's OnThreadEnter, then the sink's OnConfigure, then
   * OnRecv for every datagram and OnTimeOut periodically, and the thread
   * sink's OnThreadLeave at its end. 1 on success; 0 when the port cannot be
   * bound, the socket is bound already, shut down, or the thread cannot start. */
  virtual int32_t Bind(uint32_t uPort) = 0;
  /* 4. Reserved; returns 0. */
  virtual int32_t Reserved4() = 0;
  /* 5. Sets a socket option. Supported: nLevel 0xFFFF (socket level) with
   * nName 0x1001 (send buffer size) or 0x1002 (receive buffer size), pValue
   * pointing to a 32-bit byte count and nLen 4. Sizes are minimum requests on
   * POSIX (see Buffer sizes above). 1 when the option was applied, 0 for any
   * other option or a bad argument. Safe on the receive thread (from
   * OnConfigure) and on the owner's thread. */
  virtual int32_t SetOption(int32_t nLevel, int32_t nName, const void* pValue, int32_t nLen) = 0;
  /* 6. Shuts the socket down (see Shutdown) if that has not happened and
   * frees it; the pointer is invalid afterwards. May be called from inside a
   * callback of this socket: the object then goes once that callback has
   * returned. No other thread may use the socket during or after Release. */
  virtual void Release() = 0;
  /* 7. Reserved; returns 0. */
  virtual int32_t Reserved7() = 0;
  /* 8. Stops the socket. When Shutdown returns, the receive thread has ended
   * (OnThreadLeave included) and no callback reaches the sink any more.
   * Called from inside a callback of this socket, it cannot wait for that
   * callback: it returns at once, and no further callback starts after the
   * current one. Later SendTo calls send nothing and return 0. The port stays
   * bound until Release. Safe to call more than once. */
  virtual void Shutdown() = 0;
  /* 9. Sends one datagram of uLen bytes to uIP:uPort. The bytes are copied
   * before it returns, so the caller may reuse pData at once. Safe from any
   * number of threads at once, callbacks included. 1 when the system (or the
   * calling thread's batch, see below) took the datagram; 0 when the socket
   * is shut down, uPort is above 65535, or the system refused it.
   *
   * Batched sends. On the socket's receive thread, the datagrams sent during
   * one batch of callbacks (the OnRecv calls for one receive system call, or
   * one OnTimeOut) are held, in order, and leave together when that batch
   * ends - also when a callback threw - with one system call per socket
   * where the system has one for many datagrams (sendmmsg on Linux; one
   * sendto each on Windows). A thread that called WirevaleBeginSendBatch
   * (below) holds its sends the same way until WirevaleEndSendBatch. At most
   * 64 datagrams are held (a full batch leaves before the next is held);
   * datagrams longer than 1472 bytes are not held (what is held leaves
   * first, then that one). Sends of every other thread go out at once and
   * are never delayed by a held batch; so a datagram that another thread
   * sends while this thread holds its own may leave before them. */
  virtual int32_t SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) = 0;

 protected:
  ~INetSocket() {}
};

/*
 * Periodic timers on one library thread per service. The service is the
 * caller's, from GetTimerService to Release. Register, Unregister and
 * Release may be called from any thread, OnTimer callbacks included.
 */
class INetTimerService {
 public:
  /* 1. Calls pSink->OnTimer every uInterval ms of module time (interval /
   * time scale of real time) on the service's thread, the first call one
   * interval after Register. Ticks of all sinks of one service come one at a
   * time; a sink registered again gets the new interval. 1 on success, 0 when
   * pSink is null, uInterval is 0 or the thread cannot start. */
  virtual int32_t Register(INetTimerSink* pSink, uint32_t uInterval) = 0;
  /* 2. Stops the calls to pSink. When Unregister returns, no call to pSink
   * runs or will start: it waits for a call in flight to end, unless it is
   * called from inside a timer callback of this service, where that call is
   * its caller. 1 when pSink was registered, else 0. */
  virtual int32_t Unregister(INetTimerSink* pSink) = 0;
  /* 3. Unregisters every sink (with Unregister's guarantee) and frees the
   * service; the pointer is invalid afterwards. From inside a timer callback
   * of this service the object goes once that callback has returned. */
  virtual void Release() = 0;

 protected:
  ~INetTimerService() {}
};

/*
 * The library's factory object, from CreateNetModule. Every call may come
 * from any thread. Sockets and timer services that it created belong to the
 * caller and stay valid after the module's Release.
 */
class INetModule {
 public:
  /* 1-4. Reserved; return 0. */
  virtual int32_t Reserved1() = 0;
  virtual int32_t Reserved2() = 0;
  virtual int32_t Reserved3() = 0;
  virtual int32_t Reserved4() = 0;
  /* 5. A new timer service for the caller, who frees it with its Release.
   * Every call returns a service of its own (so a user that gets one at each
   * start and releases it at each stop stays sound). Null on failure. */
  virtual INetTimerService* GetTimerService() = 0;
  /* 6. Frees the module object. */
  virtual void Release() = 0;
  /* 7. A new, unbound UDP socket whose receive thread reports to
   * pThreadSink (may be null). Null when the system gives no socket. */
  virtual INetSocket* CreateUDPSocket(INetThreadSink* pThreadSink) = 0;

 protected:
  ~INetModule() {}
};

/* A new network module; every call makes another. Null on failure. */
extern "C" WIREVALE_API INetModule* CreateNetModule();

/*
 * Held sends of the calling thread (see INetSocket::SendTo). After
 * WirevaleBeginSendBatch, every SendTo that the calling thread makes on a
 * socket of this library is held until the matching WirevaleEndSendBatch,
 * which sends them all, in order. Calls nest; only the outermost End sends.
 * Begin returns 1, or 0 when no batch could be had (the sends then go out
 * one by one; End must still be called). Keep the bracket short: a held
 * datagram waits for the End. Meant for a thread that sends many datagrams
 * in a burst and then waits (DgramFlow's send threads bracket each batch of
 * records with them). Sockets stay valid while a batch holds datagrams for
 * them, even if they are released meanwhile.
 */
extern "C" WIREVALE_API int32_t WirevaleBeginSendBatch(void);
extern "C" WIREVALE_API void WirevaleEndSendBatch(void);

#endif /* WIREVALE_NET_INTERFACES_H_ */
