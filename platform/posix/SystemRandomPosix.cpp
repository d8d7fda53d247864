// SPDX-License-Identifier: MIT
// The POSIX system generator behind port::FillSystemRandom: the kernel's
// getrandom, or /dev/urandom where the kernel lacks it (before 3.17).
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/SystemRandomOs.h"

namespace port {

namespace {
bool FillFromDevice(unsigned char* out, size_t len) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (len > 0) {
    const ssize_t got = read(fd, out, len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out += got;
    len -= static_cast<size_t>(got);
  }
  close(fd);
  return len == 0;
}
}  // namespace

bool FillFromSystem(void* pBuffer, size_t uLen) {
  unsigned char* out = static_cast<unsigned char*>(pBuffer);
  while (uLen > 0) {
    // Blocks only until the kernel's pool is first seeded, early at boot.
    const long got = syscall(SYS_getrandom, out, uLen, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOSYS) return FillFromDevice(out, uLen);
    if (got <= 0) return false;
    out += got;
    uLen -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace port
