// SPDX-License-Identifier: MIT
// Win32 side of platform/Process.h.
#include "platform/Process.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace port {

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// Sockets are handles, bounded by memory rather than by a per-process limit.
FileLimit GetFileLimit() { return FileLimit{UINT64_MAX, UINT64_MAX, 0}; }
uint64_t RaiseFileLimit(uint64_t) { return UINT64_MAX; }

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

// No program of this tree measures memory on Windows.
uint64_t ProcessRssBytes(int) { return 0; }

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

}  // namespace port
