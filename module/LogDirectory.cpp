// SPDX-License-Identifier: MIT
#include "module/LogDirectory.h"

#include <cstdio>
#include <cstring>

#include "DgramFlow.h"
#include "module/UDPModule.h"
#include "platform/Port.h"
#include "runtime/LogFile.h"

const char kLogDirVariable[] = "DGRAMFLOW_LOG_DIR";

namespace {

// The directory that holds both logs (with a trailing separator; "" when
// there is none), and whether their opening banners were written there.
char s_szLogParent[CLogFile::kDirCapacity];
bool s_bLogsWritable = false;

// The executable's directory, with its trailing separator; false when the
// system does not tell it.
bool ExecutableDirectory(char* out, size_t capacity) {
  if (port::GetExecutablePath(out, capacity) == 0) return false;
  char* cut = strrchr(out, port::kPathSeparator);
  if (cut != nullptr) cut[1] = '\0';
  return true;
}

// Opens both logs under dir (null: beside the executable) and remembers
// where and whether they could be written.
bool UseDirectory(const char* dir) {
  char parent[CLogFile::kDirCapacity];
  const bool found = dir == nullptr ? ExecutableDirectory(parent, sizeof parent)
                                    : port::AbsolutePath(dir, parent, sizeof parent) != 0;
  if (!found) {
    // Nowhere to write: every line is dropped until another directory is set.
    g_GeneralLog.Reset();
    g_MemoryLog.Reset();
    s_szLogParent[0] = '\0';
    s_bLogsWritable = false;
    return false;
  }
  if (dir != nullptr) {
    port::MakeDirectory(parent);
    const size_t len = strlen(parent);
    if (parent[len - 1] != port::kPathSeparator && len + 1 < sizeof parent) {
      parent[len] = port::kPathSeparator;
      parent[len + 1] = '\0';
    }
  }
  s_bLogsWritable = OpenModuleLogs(parent);
  std::snprintf(s_szLogParent, sizeof s_szLogParent, "%s", parent);
  if (!s_bLogsWritable) {
    char notice[CLogFile::kDirCapacity + 64];
    std::snprintf(notice, sizeof notice, "DgramFlow: the logs cannot be written in %s\n", parent);
    port::DebugOutput(notice);
  }
  return s_bLogsWritable;
}

}  // namespace

void OpenLogsAtLoad() {
  char value[CLogFile::kDirCapacity];
  const size_t n = port::ReadEnvironment(kLogDirVariable, value, sizeof value);
  if (n >= sizeof value) {
    // Too long to be a log directory: refused rather than cut to another path.
    UseDirectory("");
    port::DebugOutput("DgramFlow: DGRAMFLOW_LOG_DIR is too long: the logs cannot be written\n");
    return;
  }
  UseDirectory(n != 0 ? value : nullptr);
}

extern "C" DGRAMFLOW_API int32_t DgramFlowSetLogDirectory(const char* pszDir) {
  if (CUDPModule::ThreadsMayRun()) return 0;
  return UseDirectory(pszDir != nullptr && pszDir[0] != '\0' ? pszDir : nullptr) ? 1 : 0;
}

extern "C" DGRAMFLOW_API int32_t DgramFlowGetLogDirectory(char* pszBuf, uint32_t uCapacity) {
  if (pszBuf != nullptr && uCapacity != 0) std::snprintf(pszBuf, uCapacity, "%s", s_szLogParent);
  return s_bLogsWritable ? 1 : 0;
}
