// SPDX-License-Identifier: MIT
// CServerProcess: one echo server under test as a child process, started
// fresh for every measurement so that no session of the one before lingers
// in it (the DgramFlow protocol has no close datagram: the server keeps a
// session until it times out).
//
// Both servers print "listening <port> ..." on stdout once they serve; Start
// waits for that line and keeps its ports (the ones the servers chose when
// given port 0). Stop ends the child with SIGTERM (SIGKILL after 5 s)
// and reaps it; the destructor stops a child still running.
//
// Thread-safety: none; owned by the thread that runs a measurement.
#ifndef DGRAMFLOW_BENCH_COMPARE_SERVERPROCESS_H_
#define DGRAMFLOW_BENCH_COMPARE_SERVERPROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace dgfcompare {

class CServerProcess {
 public:
  CServerProcess() = default;
  CServerProcess(const CServerProcess&) = delete;
  CServerProcess& operator=(const CServerProcess&) = delete;

  // Starts argv[0] with the arguments; its stderr goes to pszStderrPath (or
  // is dropped). False, with the reason in *pWhy, when it does not print its
  // listening line within uTimeoutMs or exits first.
  bool Start(const std::vector<std::string>& argv, const char* pszStderrPath, unsigned uTimeoutMs,
             std::string* pWhy);
  pid_t Pid() const { return m_Child.Pid(); }
  // The ports of its listening line, in order.
  const std::vector<uint16_t>& Ports() const { return m_Ports; }
  void Stop() { m_Child.Stop(5000); }

 private:
  port::CChildProcess m_Child;
  std::vector<uint16_t> m_Ports;
};

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_SERVERPROCESS_H_
