// SPDX-License-Identifier: MIT
// Winsock behind client/ClientSocket.h.
#include "client/ClientSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "platform/Socket.h"

namespace dgfclient {

namespace {

sockaddr_in MakeAddr(uint32_t uIP, uint16_t usPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = uIP;
  sa.sin_port = htons(usPort);
  return sa;
}

// INVALID_SOCKET has all bits set, which is -1 as an intptr_t, so tests for a handle below 0
// recognise it.
SOCKET Sock(intptr_t h) { return static_cast<SOCKET>(h); }

}  // namespace

CClientSocket::CClientSocket()
    : m_handle(-1), m_usLocalPort(0), m_uHoldDepth(0), m_uPendingAt(0), m_uPendingSegment(0), m_uPendingIP(0),
      m_usPendingPort(0), m_bCoalesced(false) {}

// Winsock has no segmentation offload here: sends are never held.
void CClientSocket::EndHold() {
  // An unmatched call must not wrap the unsigned depth.
  if (m_uHoldDepth != 0) --m_uHoldDepth;
}

void CClientSocket::SendHeld() {}

CClientSocket::~CClientSocket() { Close(); }

bool CClientSocket::Open(uint32_t uLocalIP, uint16_t usLocalPort, uint32_t uBufferBytes) {
  Close();
  // Winsock is started once per process, on first use, and left running.
  if (!port::StartSockets()) return false;
  const port::SocketHandle socket = port::OpenUdpSocket(true);
  if (socket == port::kInvalidSocket) return false;
  // An ICMP port unreachable makes the next recvfrom fail with
  // WSAECONNRESET: RecvFrom reports it.
  port::ReportPortUnreachable(socket);
  if (uBufferBytes != 0) {
    port::SetSocketBuffer(socket, true, static_cast<int32_t>(uBufferBytes));
    port::SetSocketBuffer(socket, false, static_cast<int32_t>(uBufferBytes));
  }
  if (!port::BindUdp(socket, uLocalIP, usLocalPort)) {
    port::CloseSocket(socket);
    return false;
  }
  m_handle = socket;
  m_usLocalPort = static_cast<uint16_t>(port::LocalPort(socket));
  return true;
}

void CClientSocket::Close() {
  port::CloseSocket(m_handle);
  m_handle = -1;
  m_usLocalPort = 0;
}

// The datagram goes out at once, whatever the hold depth. Any sendto error, a full send buffer
// included, returns false without a retry.
bool CClientSocket::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort) {
  if (m_handle < 0) return false;
  const sockaddr_in sa = MakeAddr(uIP, usPort);
  return sendto(Sock(m_handle), static_cast<const char*>(pData), static_cast<int>(uLen), 0,
                reinterpret_cast<const sockaddr*>(&sa), sizeof sa) >= 0;
}

int32_t CClientSocket::RecvFrom(void* pBuf, uint32_t uCapacity, uint32_t* pIP, uint16_t* pPort) {
  if (m_handle < 0) return kError;
  for (;;) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    const int n = recvfrom(Sock(m_handle), static_cast<char*>(pBuf), static_cast<int>(uCapacity), 0,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      *pIP = sa.sin_addr.s_addr;
      *pPort = ntohs(sa.sin_port);
      return n;
    }
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return kWouldBlock;
    if (err == WSAEMSGSIZE) {  // cut to the buffer: report it as longer than that
      *pIP = sa.sin_addr.s_addr;
      *pPort = ntohs(sa.sin_port);
      return static_cast<int32_t>(uCapacity) + 1;
    }
    if (err == WSAECONNRESET) {
      // A port unreachable for an earlier send; the address, when the system
      // gives it, is where that send went.
      *pIP = sa.sin_addr.s_addr;
      *pPort = ntohs(sa.sin_port);
      return kRefused;
    }
    if (err == WSAEINTR || err == WSAENETRESET) continue;
    return kError;
  }
}

bool CClientSocket::WaitReadable(uint32_t uTimeoutMs) {
  if (m_handle < 0) return false;
  WSAPOLLFD p;
  p.fd = Sock(m_handle);
  p.events = POLLRDNORM;
  p.revents = 0;
  // As a negative INT the time-out would mean no limit, so it is capped at 2147483647 ms.
  const INT timeout = uTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(uTimeoutMs);
  return WSAPoll(&p, 1, timeout) > 0 && (p.revents & POLLRDNORM) != 0;
}

// Windows has no epoll for UDP sockets: the poller keeps the set and polls
// it whole with WSAPoll.
struct PollSet {
  // One index in both vectors stands for one socket, so an add or a removal must change both
  // alike.
  std::vector<WSAPOLLFD> fds;
  std::vector<void*> contexts;
};

// Here m_handle holds the address of a heap object, not a system handle; the destructor frees it.
CSocketPoller::CSocketPoller() : m_handle(reinterpret_cast<intptr_t>(new PollSet())) {}

CSocketPoller::~CSocketPoller() { delete reinterpret_cast<PollSet*>(m_handle); }

// pContext is only stored, not owned, and comes back from Wait.
bool CSocketPoller::Add(intptr_t handle, void* pContext) {
  if (handle < 0) return false;
  PollSet* set = reinterpret_cast<PollSet*>(m_handle);
  WSAPOLLFD p;
  p.fd = Sock(handle);
  p.events = POLLRDNORM;
  p.revents = 0;
  set->fds.push_back(p);
  set->contexts.push_back(pContext);
  return true;
}

// Call it before the socket is closed, or the dead handle stays in the set and WSAPoll keeps
// flagging it.
void CSocketPoller::Remove(intptr_t handle) {
  if (handle < 0) return;
  PollSet* set = reinterpret_cast<PollSet*>(m_handle);
  for (size_t i = 0; i < set->fds.size(); ++i) {
    if (set->fds[i].fd != Sock(handle)) continue;
    // The last entry fills the gap, so nothing is shifted but the order changes: removing B from
    // A, B, C, D leaves A, D, C.
    set->fds[i] = set->fds.back();
    set->contexts[i] = set->contexts.back();
    set->fds.pop_back();
    set->contexts.pop_back();
    return;
  }
}

uint32_t CSocketPoller::Wait(uint32_t uTimeoutMs, void** ppContexts, uint32_t uMax) {
  PollSet* set = reinterpret_cast<PollSet*>(m_handle);
  // WSAPoll fails on an empty set, so this returns at once without waiting for uTimeoutMs.
  if (set->fds.empty() || uMax == 0) return 0;
  const INT timeout = uTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(uTimeoutMs);
  if (WSAPoll(set->fds.data(), static_cast<ULONG>(set->fds.size()), timeout) <= 0) return 0;
  uint32_t n = 0;
  // The scan stops when ppContexts is full. A readable socket left out is reported by a later
  // call, once those before it are drained.
  for (size_t i = 0; i < set->fds.size() && n < uMax; ++i) {
    // An entry with only an error flag ends the WSAPoll wait but is not reported, so 0 can come
    // back before the time-out.
    if (set->fds[i].revents & POLLRDNORM) ppContexts[n++] = set->contexts[i];
    set->fds[i].revents = 0;
  }
  return n;
}

}  // namespace dgfclient
