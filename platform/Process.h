// SPDX-License-Identifier: MIT
// What programs (the tools, the tests, the benchmarks) ask of the system
// about processes: the open-file limit, memory and CPU time, and whether
// standard error is a terminal. The libraries use none of it.
//
// Thread-safety: every function may be called from any thread.
#ifndef DGRAMFLOW_PLATFORM_PROCESS_H_
#define DGRAMFLOW_PLATFORM_PROCESS_H_

#include <cstdint>

namespace port {

// True when standard error is a terminal (for live progress lines).
bool StderrIsTerminal();

// The process's limit of open files, soft and hard (UINT64_MAX where the
// system sets none), and how many it has open now. Windows sets none.
struct FileLimit {
  uint64_t uSoft;
  uint64_t uHard;
  uint64_t uOpen;
};
FileLimit GetFileLimit();
// Raises the soft limit of open files to the hard limit and, when the hard
// limit is below uWant and the process may raise it (root), both to uWant.
// Returns the files the process may open now: UINT64_MAX without a limit,
// 0 when unknown.
uint64_t RaiseFileLimit(uint64_t uWant = 0);

// CPU seconds this process has used so far, in user and in system mode.
void ProcessCpuSeconds(double* pUser, double* pSystem);
// Resident memory of process pid in bytes (VmRSS on Linux), 0 when unknown.
uint64_t ProcessRssBytes(int pid);

// Bytes of physical memory of the machine (0 when unknown).
uint64_t PhysicalMemoryBytes();
// Bytes of address space the process may use: its limit (ulimit -v) or, in
// a 32-bit process, what the system gives it. UINT64_MAX when unlimited.
uint64_t AddressSpaceBytes();

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_PROCESS_H_
