// SPDX-License-Identifier: MIT
// Points g_MemoryLog at a fresh directory for the lifetime of the object, with
// a fixed local time, so a test can read back the pool lines written meanwhile.
#ifndef DGRAMFLOW_TESTS_SUPPORT_MEMORYLOGCAPTURE_H_
#define DGRAMFLOW_TESTS_SUPPORT_MEMORYLOGCAPTURE_H_

#include <string>
#include <vector>

#include "platform/Port.h"
#include "runtime/LogFile.h"
#include "support/TestUtil.h"

namespace testutil {

class MemoryLogCapture {
 public:
  MemoryLogCapture() : m_saved(g_MemoryLog) {
    port::SetLocalDateTimeOverride(&kTime);
    g_MemoryLog.OpenIn(m_dir.path().c_str(), "DgramFlowMemory");
  }
  ~MemoryLogCapture() {
    g_MemoryLog = m_saved;
    port::SetLocalDateTimeOverride(nullptr);
  }
  MemoryLogCapture(const MemoryLogCapture&) = delete;
  MemoryLogCapture& operator=(const MemoryLogCapture&) = delete;

  // The lines written so far, without the time stamp.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines =
        SplitLines(ReadFile(m_dir.path() + "/DgramFlowMemory/2026-01/02.log"));
    for (std::string& line : lines) line.erase(0, line.find('\t') + 1);
    return lines;
  }

 private:
  static constexpr port::LocalDateTime kTime = {2026, 1, 2, 3, 4, 5};
  TempDir m_dir;
  CLogFile m_saved;
};

// "<name> alloc size:<size> blocksize:<block> allSize:<total> " as the pools write it.
inline std::string PoolLine(const char* name, long size, long block, long total) {
  return std::string(name) + " alloc size:" + std::to_string(size) +
         " blocksize:" + std::to_string(block) + " allSize:" + std::to_string(total) + " ";
}

}  // namespace testutil

#endif  // DGRAMFLOW_TESTS_SUPPORT_MEMORYLOGCAPTURE_H_
