// SPDX-License-Identifier: MIT
// Winsock side of platform/Socket.h: starting Winsock, opening and closing,
// the buffer policy and the port probe.
#include "platform/Socket.h"

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace port {

bool StartSockets() {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return started;
}

SocketHandle OpenUdpSocket(bool bNonBlocking) {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // A socket handle is inheritable by default: a child process the host
  // starts would hold the port open after we close it.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (bNonBlocking) {
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
  }
  // Without this, an ICMP "port unreachable" answering one of our datagrams
  // makes the next recvfrom fail with WSAECONNRESET instead of delivering.
  BOOL reportReset = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof(reportReset), nullptr, 0, &bytes, nullptr, nullptr);
  return static_cast<SocketHandle>(s);
}

bool ReportPortUnreachable(SocketHandle hSocket) {
  BOOL reportReset = TRUE;
  DWORD bytes = 0;
  return hSocket != kInvalidSocket &&
         WSAIoctl(static_cast<SOCKET>(hSocket), SIO_UDP_CONNRESET, &reportReset, sizeof(reportReset), nullptr, 0,
                  &bytes, nullptr, nullptr) == 0;
}

void CloseSocket(SocketHandle hSocket) {
  if (hSocket != kInvalidSocket) closesocket(static_cast<SOCKET>(hSocket));
}

// Winsock keeps and reports the size as requested.
bool RaiseSocketBuffer(SocketHandle hSocket, bool bReceive, int32_t nBytes) {
  if (hSocket == kInvalidSocket || nBytes < 0) return false;
  if (GetSocketBuffer(hSocket, bReceive) >= nBytes) return true;  // never shrink
  return SetSocketBuffer(hSocket, bReceive, nBytes);
}

bool ProbeUdpPort(uint16_t usPort, char* pError) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::snprintf(pError, 64, "winsock did not start");
    return false;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  bool ok = false;
  if (s != INVALID_SOCKET) {
    // Without exclusive use Windows lets a second socket bind the same port.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    ok = BindUdp(static_cast<SocketHandle>(s), 0, usPort);
    if (!ok) std::snprintf(pError, 64, "winsock error %d", WSAGetLastError());
    closesocket(s);
  } else {
    std::snprintf(pError, 64, "winsock error %d", WSAGetLastError());
  }
  WSACleanup();
  return ok;
}

}  // namespace port
