// SPDX-License-Identifier: MIT
#include "tools/common/ToolOs.h"

#include <winsock2.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace toolos {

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
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(usPort);
    ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!ok) std::snprintf(pError, 64, "winsock error %d", WSAGetLastError());
    closesocket(s);
  } else {
    std::snprintf(pError, 64, "winsock error %d", WSAGetLastError());
  }
  WSACleanup();
  return ok;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void RaiseFileLimit() {}

// Sockets are handles, bounded by memory rather than by a per-process limit.
FileLimit GetFileLimit() { return FileLimit{UINT64_MAX, UINT64_MAX, 0}; }

void ProcessCpuSeconds(double* pUser, double* pSystem) {
  FILETIME create, exit, kernel, user;
  *pUser = *pSystem = 0;
  if (!GetProcessTimes(GetCurrentProcess(), &create, &exit, &kernel, &user)) return;
  auto seconds = [](const FILETIME& f) {
    return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
  };
  *pUser = seconds(user);
  *pSystem = seconds(kernel);
}

uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX m;
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? uint64_t(m.ullTotalPhys) : 0;
}

uint64_t AddressSpaceBytes() {
  MEMORYSTATUSEX m;
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? uint64_t(m.ullTotalVirtual) : UINT64_MAX;
}

}  // namespace toolos
