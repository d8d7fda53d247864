// SPDX-License-Identifier: MIT
// The UDP socket services that the network library, the peer library and
// the tools share: opening, binding and closing an IPv4 UDP socket, its
// local port and buffer sizes, name resolution and address text. What each
// of them does with its socket (batched sends and receives, waiting) stays
// with it.
//
// Addresses are IPv4 in the network library's form: the first octet of the
// address in the low byte of a 32-bit value (so 127.0.0.1 is 0x0100007F);
// ports in host order.
//
// Thread-safety: every function may be called from any thread; a socket is
// used by one thread at a time unless the caller says otherwise.
#ifndef DGRAMFLOW_PLATFORM_SOCKET_H_
#define DGRAMFLOW_PLATFORM_SOCKET_H_

#include <cstdint>

namespace port {

// A file descriptor on POSIX, a SOCKET on Windows.
typedef intptr_t SocketHandle;
const SocketHandle kInvalidSocket = -1;

// Starts the system's socket library for the process, once, and leaves it
// running (Winsock; nothing to do on POSIX). False when it cannot start.
bool StartSockets();

// A new IPv4 UDP socket, closed on exec, non-blocking when asked. On Windows
// an ICMP "port unreachable" answering one of its datagrams is not reported
// as an error of the next receive. The socket library must be started (by
// the caller, or StartSockets). kInvalidSocket on failure.
SocketHandle OpenUdpSocket(bool bNonBlocking);
// Has the system report an ICMP "port unreachable" that answers one of the
// socket's datagrams, as an error of the next receive: on Linux queued with
// the datagram's destination (IP_RECVERR; the next receive fails with
// ECONNREFUSED, and the queue is read with MSG_ERRQUEUE), on Windows as
// WSAECONNRESET. For a socket that must know at once that nothing listens
// where it sends. False when the system cannot.
bool ReportPortUnreachable(SocketHandle hSocket);
void CloseSocket(SocketHandle hSocket);

// Binds to uIP:uPort (0: every local address; port 0: one the system
// picks). False when uPort is above 65535 or the address is taken.
bool BindUdp(SocketHandle hSocket, uint32_t uIP, uint32_t uPort);
// The port the socket is bound to, 0 when it is not bound or unknown.
uint32_t LocalPort(SocketHandle hSocket);

// The send or receive buffer size that the system reports (bytes), -1 on
// failure.
int32_t GetSocketBuffer(SocketHandle hSocket, bool bReceive);
// Asks the system for a buffer of nBytes, as it is.
bool SetSocketBuffer(SocketHandle hSocket, bool bReceive, int32_t nBytes);
// Makes the buffer hold at least nBytes and never shrinks it: past the
// system's maximum where the process may do so (Linux, CAP_NET_ADMIN),
// otherwise up to it.
bool RaiseSocketBuffer(SocketHandle hSocket, bool bReceive, int32_t nBytes);

// The IPv4 address of a dotted quad or a host name. False when there is none.
bool ResolveIPv4(const char* pHost, uint32_t* pIP);
// True when pHost is an IPv6 address (bracketed or not) or a name that has
// IPv6 addresses only: what to tell a user whose host an IPv4 program cannot
// resolve.
bool IsIPv6Host(const char* pHost);
// The address as a dotted quad into buf (16 bytes).
void FormatIPv4(uint32_t uIP, char* buf);

// True when UDP port usPort can be bound on every local IPv4 address right
// now (a probe socket is bound, for exclusive use, and closed again). On
// false, pError (64 bytes) says why.
bool ProbeUdpPort(uint16_t usPort, char* pError);
// A UDP port that is free right now: a probe socket bound to port 0 on every
// local IPv4 address, the port the system chose read back, the probe closed.
// 0 when there is none. Another program may take it before the caller binds
// it.
uint32_t PickFreeUdpPort();

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_SOCKET_H_
