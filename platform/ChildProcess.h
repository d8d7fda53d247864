// SPDX-License-Identifier: MIT
// CChildProcess: a program run as a child process by the tests and the
// benchmarks - its standard output read line by line, its standard input
// empty, its standard error inherited or sent to a file; paused, resumed,
// stopped with a signal and its exit code collected. A child still running
// when the object goes is stopped (SIGTERM, then SIGKILL after 5 s) and
// reaped.
//
// POSIX only: no program of this tree starts children on Windows.
//
// Thread-safety: none; owned by the thread that runs the child.
#ifndef DGRAMFLOW_PLATFORM_CHILDPROCESS_H_
#define DGRAMFLOW_PLATFORM_CHILDPROCESS_H_

#include <string>
#include <vector>

namespace port {

class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Starts path with args (a child of an earlier Start is stopped first);
  // stdout is captured, stderr goes to pszStderrPath (appended) or, when
  // null, where this process's goes. False when it cannot be started
  // (*pError, when given, says why).
  bool Start(const std::string& path, const std::vector<std::string>& args, const char* pszStderrPath = nullptr,
             std::string* pError = nullptr);
  // Reads stdout until a line starting with prefix arrives or timeoutMs has
  // passed; returns that line, or "" on time-out or end of output.
  std::string WaitLine(const std::string& prefix, int timeoutMs);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return m_lines; }
  // True once its stdout has ended (it closed it, or exited).
  bool OutputEnded() const { return m_fd < 0; }
  // Reads what is there without waiting longer than timeoutMs.
  void Drain(int timeoutMs);
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  // Sends SIGTERM (unless it has ended) and waits; returns the exit code, or
  // -1 when it did not exit normally within timeoutMs (it is killed then).
  int Stop(int timeoutMs = 10000);
  // Waits for it to end on its own; exit code or -1.
  int Wait(int timeoutMs);
  int Pid() const { return m_pid; }

 private:
  bool ReadSome(int timeoutMs);
  int Reap(int timeoutMs);

  int m_pid = -1;
  int m_fd = -1;
  std::string m_partial;
  std::vector<std::string> m_lines;
  size_t m_scan = 0;
  int m_exit = -1;
};

}  // namespace port

#endif  // DGRAMFLOW_PLATFORM_CHILDPROCESS_H_
