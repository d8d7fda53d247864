// SPDX-License-Identifier: MIT
// POSIX side of platform/ChildProcess.h: posix_spawn, a pipe for stdout,
// signals to stop it.
#include "platform/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace port {

namespace {
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

CChildProcess::~CChildProcess() {
  if (m_pid > 0) Stop(5000);
  if (m_fd >= 0) close(m_fd);
}

bool CChildProcess::Start(const std::string& path, const std::vector<std::string>& args, const char* pszStderrPath,
                          std::string* pError) {
  // A child of an earlier Start is stopped and forgotten.
  if (m_pid > 0) Stop(5000);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_partial.clear();
  m_lines.clear();
  m_scan = 0;
  m_exit = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (pError != nullptr) *pError = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pszStderrPath != nullptr)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, pszStderrPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (pError != nullptr) *pError = "cannot start " + path + ": " + std::strerror(rc);
    return false;
  }
  m_pid = pid;
  m_fd = fds[0];
  return true;
}

bool CChildProcess::ReadSome(int timeoutMs) {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(m_fd, buf, sizeof buf);
  if (n <= 0) {
    close(m_fd);
    m_fd = -1;
    return false;
  }
  m_partial.append(buf, size_t(n));
  size_t nl;
  while ((nl = m_partial.find('\n')) != std::string::npos) {
    m_lines.push_back(m_partial.substr(0, nl));
    m_partial.erase(0, nl + 1);
  }
  return true;
}

std::string CChildProcess::WaitLine(const std::string& prefix, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    for (; m_scan < m_lines.size(); ++m_scan) {
      if (m_lines[m_scan].compare(0, prefix.size(), prefix) == 0) return m_lines[m_scan++];
    }
    const int64_t left = end - NowMs();
    if (left <= 0 || m_fd < 0) return std::string();
    ReadSome(int(left));
  }
}

void CChildProcess::Drain(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (NowMs() < end && ReadSome(int(end - NowMs()))) {
  }
}

void CChildProcess::Pause() {
  if (m_pid > 0) kill(m_pid, SIGSTOP);
}

void CChildProcess::Resume() {
  if (m_pid > 0) kill(m_pid, SIGCONT);
}

int CChildProcess::Reap(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return m_exit;
    }
    if (NowMs() >= end) return -1;
    Drain(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int CChildProcess::Stop(int timeoutMs) {
  if (m_pid <= 0) return m_exit;
  kill(m_pid, SIGCONT);
  kill(m_pid, SIGTERM);
  const int code = Reap(timeoutMs);
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    Reap(5000);
  }
  return code;
}

int CChildProcess::Wait(int timeoutMs) {
  if (m_pid <= 0) return m_exit;
  return Reap(timeoutMs);
}

}  // namespace port
