// POSIX sockets behind client/ClientSocket.h.
#include "client/ClientSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/epoll.h>
#endif

namespace dgfclient {

namespace {

sockaddr_in MakeAddr(uint32_t uIP, uint16_t usPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = uIP;  // first octet in the low byte is network order in memory
  sa.sin_port = htons(usPort);
  return sa;
}

}  // namespace

bool ResolveIPv4(const char* host, uint32_t* pIP) {
  if (host == nullptr || pIP == nullptr) return false;
  in_addr a;
  if (inet_pton(AF_INET, host, &a) == 1) {
    *pIP = a.s_addr;
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *pIP = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

void FormatIPv4(uint32_t uIP, char* buf) {
  std::snprintf(buf, 16, "%u.%u.%u.%u", uIP & 0xFF, (uIP >> 8) & 0xFF, (uIP >> 16) & 0xFF,
                (uIP >> 24) & 0xFF);
}

CClientSocket::CClientSocket() : m_handle(-1), m_usLocalPort(0) {}

CClientSocket::~CClientSocket() { Close(); }

bool CClientSocket::Open(uint32_t uLocalIP, uint16_t usLocalPort, uint32_t uBufferBytes) {
  Close();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (uBufferBytes != 0) {
    const int size = static_cast<int>(uBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_in sa = MakeAddr(uLocalIP, usLocalPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  m_handle = fd;
  m_usLocalPort = ntohs(sa.sin_port);
  return true;
}

void CClientSocket::Close() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
  m_handle = -1;
  m_usLocalPort = 0;
}

bool CClientSocket::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort) {
  if (m_handle < 0) return false;
  const sockaddr_in sa = MakeAddr(uIP, usPort);
  for (;;) {
    const ssize_t n = sendto(static_cast<int>(m_handle), pData, uLen, 0,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

int32_t CClientSocket::RecvFrom(void* pBuf, uint32_t uCapacity, uint32_t* pIP, uint16_t* pPort) {
  if (m_handle < 0) return kError;
  for (;;) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    // MSG_TRUNC reports the datagram's real length, so oversize input is seen as such.
    const ssize_t n = recvfrom(static_cast<int>(m_handle), pBuf, uCapacity, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      *pIP = sa.sin_addr.s_addr;
      *pPort = ntohs(sa.sin_port);
      return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    // An ICMP error of an earlier send (port unreachable) surfaces here on
    // Linux; it says nothing about the next datagram.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return kError;
  }
}

bool CClientSocket::WaitReadable(uint32_t uTimeoutMs) {
  if (m_handle < 0) return false;
  pollfd p;
  p.fd = static_cast<int>(m_handle);
  p.events = POLLIN;
  p.revents = 0;
  const int timeout = uTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(uTimeoutMs);
  return poll(&p, 1, timeout) > 0 && (p.revents & POLLIN) != 0;
}

#if defined(__linux__)

CSocketPoller::CSocketPoller() : m_handle(epoll_create1(EPOLL_CLOEXEC)) {}

CSocketPoller::~CSocketPoller() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
}

bool CSocketPoller::Add(intptr_t handle, void* pContext) {
  if (m_handle < 0 || handle < 0) return false;
  epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.ptr = pContext;
  return epoll_ctl(static_cast<int>(m_handle), EPOLL_CTL_ADD, static_cast<int>(handle), &ev) == 0;
}

void CSocketPoller::Remove(intptr_t handle) {
  if (m_handle < 0 || handle < 0) return;
  epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  epoll_ctl(static_cast<int>(m_handle), EPOLL_CTL_DEL, static_cast<int>(handle), &ev);
}

uint32_t CSocketPoller::Wait(uint32_t uTimeoutMs, void** ppContexts, uint32_t uMax) {
  if (m_handle < 0 || uMax == 0) return 0;
  const uint32_t kBatch = 256;
  epoll_event events[kBatch];
  const int max = static_cast<int>(uMax < kBatch ? uMax : kBatch);
  const int timeout = uTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(uTimeoutMs);
  const int n = epoll_wait(static_cast<int>(m_handle), events, max, timeout);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) ppContexts[i] = events[i].data.ptr;
  return static_cast<uint32_t>(n);
}

#else
#error "CSocketPoller needs an implementation for this system"
#endif

}  // namespace dgfclient
