// SPDX-License-Identifier: MIT
// The parts of platform/Socket.h that are the same BSD socket calls on every
// system; what differs (opening, closing, buffer policy, the port probe) is
// in platform/posix/SocketPosix.cpp and platform/win32/SocketWin32.cpp.
#include "platform/Socket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET NativeSocket;
typedef int AddressLength;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
typedef int NativeSocket;
typedef socklen_t AddressLength;
#endif

#include <cstdio>
#include <cstring>
#include <string>

namespace port {

namespace {

NativeSocket Native(SocketHandle hSocket) { return static_cast<NativeSocket>(hSocket); }

}  // namespace

bool BindUdp(SocketHandle hSocket, uint32_t uIP, uint32_t uPort) {
  if (hSocket == kInvalidSocket || uPort > 0xFFFF) return false;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = uIP;  // first octet in the low byte: network order in memory
  addr.sin_port = htons(static_cast<uint16_t>(uPort));
  return bind(Native(hSocket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

uint32_t LocalPort(SocketHandle hSocket) {
  if (hSocket == kInvalidSocket) return 0;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  AddressLength len = sizeof addr;
  if (getsockname(Native(hSocket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

uint32_t PickFreeUdpPort() {
  if (!StartSockets()) return 0;
  const SocketHandle probe = OpenUdpSocket(false);
  if (probe == kInvalidSocket) return 0;
  const uint32_t picked = BindUdp(probe, 0, 0) ? LocalPort(probe) : 0;
  CloseSocket(probe);
  return picked;
}

int32_t GetSocketBuffer(SocketHandle hSocket, bool bReceive) {
  if (hSocket == kInvalidSocket) return -1;
  int value = 0;
  AddressLength len = sizeof value;
  if (getsockopt(Native(hSocket), SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF, reinterpret_cast<char*>(&value),
                 &len) != 0) {
    return -1;
  }
  return value;
}

bool SetSocketBuffer(SocketHandle hSocket, bool bReceive, int32_t nBytes) {
  if (hSocket == kInvalidSocket) return false;
  const int value = nBytes;
  return setsockopt(Native(hSocket), SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF,
                    reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool IsIPv6Host(const char* pHost) {
  if (pHost == nullptr || *pHost == '\0' || !StartSockets()) return false;
  std::string name = pHost;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // Every address of the name, or the address itself: IPv6 ones and no IPv4.
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  bool v6 = false, v4 = false;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
    for (const addrinfo* r = res; r != nullptr; r = r->ai_next) {
      v6 = v6 || r->ai_family == AF_INET6;
      v4 = v4 || r->ai_family == AF_INET;
    }
    freeaddrinfo(res);
  }
  return v6 && !v4;
}

bool ResolveIPv4(const char* pHost, uint32_t* pIP) {
  if (pHost == nullptr || pIP == nullptr || !StartSockets()) return false;
  in_addr a;
  if (inet_pton(AF_INET, pHost, &a) == 1) {
    *pIP = a.s_addr;
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(pHost, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *pIP = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

void FormatIPv4(uint32_t uIP, char* buf) {
  std::snprintf(buf, 16, "%u.%u.%u.%u", unsigned(uIP & 0xFF), unsigned((uIP >> 8) & 0xFF),
                unsigned((uIP >> 16) & 0xFF), unsigned((uIP >> 24) & 0xFF));
}

}  // namespace port
