// SPDX-License-Identifier: MIT
#include "bench/compare/ProcStats.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Process.h"

namespace dgfcompare {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

uint64_t SocketDrops(int fd) {
  // The socket's memory counters (Linux 4.12 on), the drop count among them.
  uint32_t info[SK_MEMINFO_VARS];
  std::memset(info, 0, sizeof info);
  socklen_t len = sizeof info;
  // The kernel writes back how many bytes it filled. The drop count is entry 8, so a length of 32
  // bytes or less means it was not delivered.
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return info[SK_MEMINFO_DROPS];
}

uint64_t UdpPortDrops(uint16_t usPort) {
  // Lines: "sl local_address rem_address st ... inode ref pointer drops",
  // local_address as hex "AAAAAAAA:PPPP".
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the column names
  uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local;
    ss >> sl >> local;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port follows the colon in hex: "0100007F:1DB0" is port 7600.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != usPort) continue;
    // The drop count is the last column, so keeping the last word read avoids counting the columns
    // before it.
    std::string field, last;
    while (ss >> field) last = field;
    drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

double ProcessCpuSeconds(pid_t pid) {
  // /proc/<pid>/stat: the command name in parentheses may hold spaces; user
  // and system time are fields 14 and 15, counted from the start.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself contain ')', so the last one in the text ends it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the first word read field 3, which is where the loop's count starts.
  std::istringstream ss(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  double user = 0, system = 0;
  port::ProcessCpuSeconds(&user, &system);
  return user + system;
}

std::string MachineLoad() {
  std::string text;
  if (FILE* p = popen("uptime 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    pclose(p);
  }
  if (text.empty()) text = "load average " + ReadFile("/proc/loadavg");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

unsigned CpuCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool EnsureFileLimit(uint64_t uFiles, std::string* pWhy) {
  const uint64_t limit = port::RaiseFileLimit();
  if (limit != 0 && limit < uFiles) {
    *pWhy = "needs " + std::to_string(uFiles) + " open files (a socket per session), the limit is " +
            std::to_string(static_cast<unsigned long long>(limit)) + ": raise the hard limit (ulimit -Hn) as root";
    return false;
  }
  return true;
}

uint32_t EphemeralPortCount() {
  std::istringstream ss(ReadFile("/proc/sys/net/ipv4/ip_local_port_range"));
  uint32_t lo = 0, hi = 0;
  if (!(ss >> lo >> hi) || hi < lo) return 28232;  // Linux's default range
  // Both ends belong to the range: 32768 to 60999 gives 28232 ports.
  return hi - lo + 1;
}

}  // namespace dgfcompare
