// SPDX-License-Identifier: MIT
#include "runtime/LogFile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Port.h"

CLogFile g_GeneralLog;
CLogFile g_MemoryLog;

namespace {

const char kEquals[] = "========================================";  // 40
const char kStart[] = "                 start";                     // 17 blanks
const char kEnd[] = "                 end";

// Appends src and a trailing separator to dst (capacity cap). False, with
// dst unchanged, when they do not fit.
bool AppendDir(char* dst, size_t cap, const char* src) {
  const size_t len = strlen(dst);
  const size_t add = strlen(src);
  if (len + add == 0) return true;
  const bool separated = (add > 0 ? src[add - 1] : dst[len - 1]) == port::kPathSeparator;
  if (len + add + (separated ? 0 : 1) >= cap) return false;
  memcpy(dst + len, src, add);
  size_t end = len + add;
  if (!separated) dst[end++] = port::kPathSeparator;
  dst[end] = '\0';
  return true;
}

}  // namespace

bool CLogFile::OpenIn(const char* parentDir, const char* dirName) {
  m_szDir[0] = '\0';
  if (!AppendDir(m_szDir, sizeof(m_szDir), parentDir) || !AppendDir(m_szDir, sizeof(m_szDir), dirName)) {
    m_szDir[0] = '\0';
    return false;
  }
  port::MakeDirectory(m_szDir);
  return true;
}

bool CLogFile::Open(const char* dirName) {
  char exe[261];
  if (port::GetExecutablePath(exe, sizeof(exe)) == 0) {
    m_szDir[0] = '\0';
    return false;
  }
  char* cut = strrchr(exe, port::kPathSeparator);
  if (cut != nullptr) cut[1] = '\0';
  return OpenIn(exe, dirName);
}

void WriteLine(CLogFile* log, const char* text) { (void)AppendLine(log, text); }

bool AppendLine(CLogFile* log, const char* text) {
  if (log == nullptr || text == nullptr || !log->IsOpen()) return false;
  const size_t textLen = strnlen(text, CLogFile::kMaxText + 1);
  if (textLen > CLogFile::kMaxText) return false;

  port::LocalDateTime t;
  port::GetLocalDateTime(&t);

  char path[512];
  int n = snprintf(path, sizeof(path), "%s%.2d-%.2d", log->Dir(), t.year, t.month);
  if (n < 0 || n >= static_cast<int>(sizeof(path))) return false;
  port::MakeDirectory(path);
  int m = snprintf(path + n, sizeof(path) - n, "%c%.2d.log", port::kPathSeparator, t.day);
  if (m < 0 || n + m >= static_cast<int>(sizeof(path))) return false;

  port::FileHandle file = port::OpenForAppend(path);
  if (file == port::kInvalidFile) return false;
  char line[2048];
  int len = snprintf(line, sizeof(line), "[%.2d:%.2d:%.2d]\t%s\r\n", t.hour, t.minute, t.second, text);
  const bool written =
      len > 0 && len < static_cast<int>(sizeof(line)) && port::WriteOnce(file, line, static_cast<size_t>(len));
  port::CloseFile(file);
  return written;
}

static void FormatAndWrite(CLogFile* log, const char* format, va_list args) {
  char text[2048];
  int n = vsnprintf(text, CLogFile::kMaxText + 1, format, args);
  // vsnprintf returns the length the whole text needs, so 2001 or more means it was cut; nothing
  // is written then.
  if (n < 0 || n > CLogFile::kMaxText) return;
  WriteLine(log, text);
}

void LogPrintf(CLogFile* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndWrite(log, format, args);
  va_end(args);
}

void LogNotice(CLogFile* log, const char* format, ...) {
  // Tests the format, not the formatted text: "%s" with the argument "Notice" is still written.
  if (format == nullptr || strncmp(format, "Noti", 4) == 0) return;
  va_list args;
  va_start(args, format);
  FormatAndWrite(log, format, args);
  va_end(args);
}

bool OpenModuleLogs(const char* parentDir) {
  const char kGeneral[] = "DgramFlowLog";
  const char kMemory[] = "DgramFlowMemory";
  if (parentDir != nullptr) {
    g_GeneralLog.OpenIn(parentDir, kGeneral);
  } else {
    g_GeneralLog.Open(kGeneral);
  }
  bool written = AppendLine(&g_GeneralLog, kStart);
  written = AppendLine(&g_GeneralLog, kEquals) && written;
  if (parentDir != nullptr) {
    g_MemoryLog.OpenIn(parentDir, kMemory);
  } else {
    g_MemoryLog.Open(kMemory);
  }
  return AppendLine(&g_MemoryLog, kEquals) && written;
}

void CloseModuleLogs() {
  WriteLine(&g_MemoryLog, kEquals);
  WriteLine(&g_GeneralLog, kEquals);
  WriteLine(&g_GeneralLog, kEnd);
}
