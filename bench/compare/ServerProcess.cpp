// SPDX-License-Identifier: MIT
#include "bench/compare/ServerProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace dgfcompare {

namespace {

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

CServerProcess::~CServerProcess() { Stop(); }

bool CServerProcess::Start(const std::vector<std::string>& argv, const char* pszStderrPath,
                           unsigned uTimeoutMs, std::string* pWhy) {
  Stop();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *pWhy = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, pszStderrPath ? pszStderrPath : "/dev/null",
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    m_pid = -1;
    *pWhy = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  m_nStdout = out[0];

  // Wait for the listening line.
  std::string text;
  const long long deadline = NowMs() + uTimeoutMs;
  while (text.find('\n') == std::string::npos) {
    const long long left = deadline - NowMs();
    pollfd p = {m_nStdout, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      *pWhy = argv[0] + " printed no listening line within " + std::to_string(uTimeoutMs / 1000) + " s";
      Stop();
      return false;
    }
    char buf[256];
    const ssize_t n = read(m_nStdout, buf, sizeof buf);
    if (n <= 0) {
      *pWhy = argv[0] + " exited before it was listening (is the port free?)";
      Stop();
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.compare(0, 9, "listening") != 0) {
    *pWhy = argv[0] + " said: " + text.substr(0, text.find('\n'));
    Stop();
    return false;
  }
  return true;
}

void CServerProcess::Stop() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    const long long deadline = NowMs() + 5000;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        break;
      }
      usleep(10000);
    }
    m_pid = -1;
  }
  if (m_nStdout >= 0) close(m_nStdout);
  m_nStdout = -1;
}

}  // namespace dgfcompare
