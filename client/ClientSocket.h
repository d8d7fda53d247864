// SPDX-License-Identifier: MIT
// The peer library's socket: one non-blocking UDP socket per connection
// (opened, bound and sized through the OS layer, platform/Socket.h; its
// sends held into runs and its receives cut apart are its own), and a
// readiness poller for programs that drive many connections from one
// thread. The POSIX implementation is in client/posix/, the Winsock one in
// client/win32/; nothing else in client/ includes an OS header.
//
// Addresses are IPv4 in the network library's form: the first octet of the
// address in the low byte of a 32-bit value (so 127.0.0.1 is 0x0100007F),
// ports in host order. ResolveIPv4, FormatIPv4 and MakeIPv4 are declared in
// the public header, client/ClientPeer.h; the first two come from the OS
// layer.
//
// Thread-safety: a CClientSocket or CSocketPoller belongs to one thread at a
// time; the free functions may be called from any thread.
#ifndef DGRAMFLOW_CLIENT_CLIENTSOCKET_H_
#define DGRAMFLOW_CLIENT_CLIENTSOCKET_H_

#include <cstdint>
#include <vector>

#include "client/ClientPeer.h"

namespace dgfclient {

class CClientSocket {
 public:
  // Results of RecvFrom besides a datagram length.
  enum { kWouldBlock = -1, kError = -2, kRefused = -3 };

  CClientSocket();
  ~CClientSocket();
  CClientSocket(const CClientSocket&) = delete;
  CClientSocket& operator=(const CClientSocket&) = delete;

  // Opens a non-blocking UDP socket bound to uLocalIP:uLocalPort (0 and 0:
  // any address, an ephemeral port) with uBufferBytes of kernel send and
  // receive buffer (0: the system default). False on failure.
  bool Open(uint32_t uLocalIP = 0, uint16_t usLocalPort = 0, uint32_t uBufferBytes = 0);
  void Close();
  bool IsOpen() const { return m_handle >= 0; }

  // Sends one datagram. False when the system refused it (buffer full,
  // unreachable); UDP gives no other promise anyway. While the socket holds
  // its sends it always returns true.
  bool SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort);
  // Holds the datagrams sent from now on until the matching EndHold, in
  // order: on Linux, a run of them to one address, all of one length but a
  // shorter last one (a stream's segment), then leaves as one buffer that
  // the system cuts into the very same datagrams (UDP_SEGMENT), for a
  // fraction of the system calls. Holdings nest; the outermost EndHold (or
  // Close) sends what is held. Elsewhere sends are not held.
  void BeginHold() { ++m_uHoldDepth; }
  void EndHold();
  class CHold {
   public:
    explicit CHold(CClientSocket& socket) : m_Socket(socket) { m_Socket.BeginHold(); }
    ~CHold() { m_Socket.EndHold(); }
    CHold(const CHold&) = delete;
    CHold& operator=(const CHold&) = delete;

   private:
    CClientSocket& m_Socket;
  };
  // Receives one datagram into pBuf. Returns its full length, which may be
  // larger than uCapacity (the rest is cut off and the caller must treat the
  // datagram as oversize), kWouldBlock when none is waiting, kError on a
  // socket error, kRefused when the system reports that nothing listens
  // where an earlier datagram went (an ICMP port unreachable came back):
  // *pIP and *pPort are then that destination, or 0 when the system does
  // not say which. Other ICMP errors are passed over (a datagram may still
  // be lost on the way; UDP says nothing else either). On Linux the system
  // may hand over consecutive datagrams
  // of one sender in one piece (UDP_GRO): the socket keeps the rest and
  // hands them out one by one in the next calls.
  int32_t RecvFrom(void* pBuf, uint32_t uCapacity, uint32_t* pIP, uint16_t* pPort);
  // Waits at most uTimeoutMs (real time) until a datagram can be read.
  bool WaitReadable(uint32_t uTimeoutMs);

  uint16_t LocalPort() const { return m_usLocalPort; }
  intptr_t Handle() const { return m_handle; }

 private:
  // Sends the run held for this socket, if any.
  void SendHeld();
  // Takes the system's pending reports of ICMP errors (*pTaken of them);
  // true when one says nothing listens where a datagram went (its
  // destination in *pIP, *pPort).
  bool TakeErrors(uint32_t* pIP, uint16_t* pPort, uint32_t* pTaken);

  intptr_t m_handle;
  uint16_t m_usLocalPort;
  uint32_t m_uHoldDepth;
  // Datagrams received in one piece and not handed out yet: from
  // m_uPendingAt on, m_uPendingSegment bytes each (the last may be shorter).
  std::vector<uint8_t> m_Pending;
  uint32_t m_uPendingAt;
  uint32_t m_uPendingSegment;
  uint32_t m_uPendingIP;
  uint16_t m_usPendingPort;
  bool m_bCoalesced;  // the system hands runs over in one piece
};

// Waits for many sockets at once (epoll on Linux). Each socket is registered
// with a context pointer that Wait hands back when the socket is readable.
class CSocketPoller {
 public:
  CSocketPoller();
  ~CSocketPoller();
  CSocketPoller(const CSocketPoller&) = delete;
  CSocketPoller& operator=(const CSocketPoller&) = delete;

  // A socket by its handle (CClientSocket::Handle, CClientPeer::SocketHandle).
  bool Add(intptr_t handle, void* pContext);
  void Remove(intptr_t handle);
  // Waits at most uTimeoutMs for readable sockets; writes up to uMax
  // contexts and returns how many. 0 on time-out or error.
  uint32_t Wait(uint32_t uTimeoutMs, void** ppContexts, uint32_t uMax);

 private:
  intptr_t m_handle;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_CLIENTSOCKET_H_
