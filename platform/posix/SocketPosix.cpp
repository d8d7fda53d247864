// SPDX-License-Identifier: MIT
// POSIX side of platform/Socket.h: opening and closing, the buffer policy of
// Linux and the port probe.
#include "platform/Socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace port {

bool StartSockets() { return true; }

SocketHandle OpenUdpSocket(bool bNonBlocking) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (bNonBlocking ? SOCK_NONBLOCK : 0), 0);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

bool ReportPortUnreachable(SocketHandle hSocket) {
#if defined(IP_RECVERR)
  const int one = 1;
  return hSocket != kInvalidSocket &&
         setsockopt(static_cast<int>(hSocket), IPPROTO_IP, IP_RECVERR, &one, sizeof one) == 0;
#else
  (void)hSocket;
  return false;
#endif
}

void CloseSocket(SocketHandle hSocket) {
  if (hSocket != kInvalidSocket) close(static_cast<int>(hSocket));
}

// Linux stores twice the requested size (the other half pays for its
// bookkeeping) and reports the stored value; a request is therefore met when
// the stored size is at least twice the request.
bool RaiseSocketBuffer(SocketHandle hSocket, bool bReceive, int32_t nBytes) {
  if (hSocket == kInvalidSocket || nBytes < 0) return false;
  const int fd = static_cast<int>(hSocket);
  int want = nBytes;
  const int before = GetSocketBuffer(hSocket, bReceive);
  if (before >= 0 && before / 2 >= want) return true;  // never shrink
  // Past the system maximum where the process may do so (CAP_NET_ADMIN),
  // otherwise up to the maximum.
  if (setsockopt(fd, SOL_SOCKET, bReceive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &want, sizeof(want)) != 0 &&
      setsockopt(fd, SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF, &want, sizeof(want)) != 0) {
    return false;
  }
  // A system maximum below the default would have shrunk the buffer: put the
  // old size back.
  if (GetSocketBuffer(hSocket, bReceive) < before) {
    int old = before / 2;
    setsockopt(fd, SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF, &old, sizeof(old));
  }
  return true;
}

bool ProbeUdpPort(uint16_t usPort, char* pError) {
  const SocketHandle probe = OpenUdpSocket(false);
  if (probe == kInvalidSocket) {
    std::snprintf(pError, 64, "%s", std::strerror(errno));
    return false;
  }
  const bool ok = BindUdp(probe, 0, usPort);
  if (!ok) std::snprintf(pError, 64, "%s", std::strerror(errno));
  CloseSocket(probe);
  return ok;
}

}  // namespace port
