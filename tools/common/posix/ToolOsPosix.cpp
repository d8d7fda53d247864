// SPDX-License-Identifier: MIT
#include "tools/common/ToolOs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace toolos {

bool ProbeUdpPort(uint16_t usPort, char* pError) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::snprintf(pError, 64, "%s", std::strerror(errno));
    return false;
  }
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(usPort);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok) std::snprintf(pError, 64, "%s", std::strerror(errno));
  close(fd);
  return ok;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void RaiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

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

void ProcessCpuSeconds(double* pUser, double* pSystem) {
  rusage ru;
  std::memset(&ru, 0, sizeof ru);
  getrusage(RUSAGE_SELF, &ru);
  *pUser = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
  *pSystem = double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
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

}  // namespace toolos
