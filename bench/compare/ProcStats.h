// SPDX-License-Identifier: MIT
// What the comparison reads from the Linux kernel: kernel drop counters of
// sockets, a process's CPU time, the machine's load, and the limits that
// decide how many sessions fit (open files, ephemeral ports). Resident
// memory and the file limit itself come from the OS layer
// (platform/Process.h).
//
// Thread-safety: every function may be called from any thread.
#ifndef DGRAMFLOW_BENCH_COMPARE_PROCSTATS_H_
#define DGRAMFLOW_BENCH_COMPARE_PROCSTATS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dgfcompare {

// Datagrams the kernel dropped on this socket (receive buffer full), or 0
// when the kernel does not say.
uint64_t SocketDrops(int fd);
// The same summed over every UDP socket bound to local port usPort (in this
// network namespace), read from /proc/net/udp.
uint64_t UdpPortDrops(uint16_t usPort);

// CPU seconds (user and system) process pid has used so far.
double ProcessCpuSeconds(pid_t pid);
// The same for this process, all threads.
double SelfCpuSeconds();

// The machine's load as uptime(1) prints it, and the number of CPUs.
std::string MachineLoad();
unsigned CpuCount();

// Raises the open-file limit to the hard limit; false (with the reason in
// *pWhy) when uFiles descriptors still do not fit.
bool EnsureFileLimit(uint64_t uFiles, std::string* pWhy);
// Client sockets that can be bound at once to an ephemeral port.
uint32_t EphemeralPortCount();

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_PROCSTATS_H_
