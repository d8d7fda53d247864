// SPDX-License-Identifier: MIT
// The few OS services the tools need beyond the C++ library, kept in one
// place as the platform layer does for the libraries: a bind probe, a
// terminal check, the open-file limit, the process's CPU time and the
// machine's memory. POSIX in
// tools/common/posix/, Win32 in tools/common/win32/.
//
// Thread-safety: every function may be called from any thread.
#ifndef DGRAMFLOW_TOOLS_COMMON_TOOLOS_H_
#define DGRAMFLOW_TOOLS_COMMON_TOOLOS_H_

#include <cstdint>

namespace toolos {

// True when UDP port usPort can be bound on every local IPv4 address right
// now (a probe socket is bound and closed again). On false, pError (64
// bytes) says why.
bool ProbeUdpPort(uint16_t usPort, char* pError);

// True when standard error is a terminal (for live progress lines).
bool StderrIsTerminal();

// Raises the limit of open files to the hard limit (many sockets).
void RaiseFileLimit();

// The process's limit of open files, soft and hard (UINT64_MAX where the
// system sets none), and how many it has open now.
struct FileLimit {
  uint64_t uSoft;
  uint64_t uHard;
  uint64_t uOpen;
};
FileLimit GetFileLimit();

// CPU seconds the process has used so far, in user and in system mode.
void ProcessCpuSeconds(double* pUser, double* pSystem);

// Bytes of physical memory of the machine (0 when unknown).
uint64_t PhysicalMemoryBytes();
// Bytes of address space the process may use: its limit (ulimit -v) or, in
// a 32-bit process, what the system gives it. UINT64_MAX when unlimited.
uint64_t AddressSpaceBytes();

}  // namespace toolos

#endif  // DGRAMFLOW_TOOLS_COMMON_TOOLOS_H_
