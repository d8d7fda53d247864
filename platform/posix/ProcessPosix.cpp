// SPDX-License-Identifier: MIT
// POSIX side of platform/Process.h.
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace port {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

FileLimit GetFileLimit() {
  FileLimit f = {UINT64_MAX, UINT64_MAX, 0};
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur != RLIM_INFINITY) f.uSoft = uint64_t(rl.rlim_cur);
    if (rl.rlim_max != RLIM_INFINITY) f.uHard = uint64_t(rl.rlim_max);
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++f.uOpen;
    closedir(dir);
    if (f.uOpen > 0) --f.uOpen;  // the directory's own descriptor
  } else {
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) != -1) ++f.uOpen;
  }
  return f;
}

uint64_t RaiseFileLimit(uint64_t uWant) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < uWant) {
    const rlimit raised = {static_cast<rlim_t>(uWant), static_cast<rlim_t>(uWant)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return uWant;
  }
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(rl.rlim_cur);
}

void ProcessCpuSeconds(double* pUser, double* pSystem) {
  rusage ru;
  std::memset(&ru, 0, sizeof ru);
  getrusage(RUSAGE_SELF, &ru);
  *pUser = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
  *pSystem = double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

uint64_t ProcessRssBytes(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) break;
  std::fclose(f);
  return uint64_t(kb) * 1024;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

uint64_t AddressSpaceBytes() {
  rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) return uint64_t(rl.rlim_cur);
  return sizeof(void*) == 4 ? (3ull << 30) : UINT64_MAX;
}

}  // namespace port
