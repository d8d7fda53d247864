// SPDX-License-Identifier: MIT
// A tool run as a child process for black-box tests: its stdout is read line
// by line, it is stopped with a signal and its exit code collected.
#ifndef DGRAMFLOW_TESTS_E2E_CHILDPROCESS_H_
#define DGRAMFLOW_TESTS_E2E_CHILDPROCESS_H_

#include <string>
#include <vector>

namespace e2e {

class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Starts path with args; stdout is captured, stderr inherited.
  bool Start(const std::string& path, const std::vector<std::string>& args);
  // Reads stdout until a line starting with prefix arrives or timeoutMs has
  // passed; returns that line, or "" on time-out or end of output.
  std::string WaitLine(const std::string& prefix, int timeoutMs);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return m_lines; }
  // Reads what is there without waiting longer than timeoutMs.
  void Drain(int timeoutMs);
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT
  // Sends SIGTERM (unless it has ended) and waits; returns the exit code, or
  // -1 when it did not exit normally within timeoutMs.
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

}  // namespace e2e

#endif  // DGRAMFLOW_TESTS_E2E_CHILDPROCESS_H_
