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

// Appends src and a trailing separator to dst (capacity cap), truncating.
void AppendDir(char* dst, size_t cap, const char* src) {
  size_t len = strlen(dst);
  for (; *src != '\0' && len + 1 < cap; ++src) dst[len++] = *src;
  if (len > 0 && dst[len - 1] != port::kPathSeparator && len + 1 < cap) dst[len++] = port::kPathSeparator;
  dst[len] = '\0';
}

}  // namespace

void CLogFile::OpenIn(const char* parentDir, const char* dirName) {
  m_szDir[0] = '\0';
  AppendDir(m_szDir, sizeof(m_szDir), parentDir);
  AppendDir(m_szDir, sizeof(m_szDir), dirName);
  port::MakeDirectory(m_szDir);
}

void CLogFile::Open(const char* dirName) {
  char exe[261];
  if (port::GetExecutablePath(exe, sizeof(exe)) == 0) {
    m_szDir[0] = '\0';
    return;
  }
  char* cut = strrchr(exe, port::kPathSeparator);
  if (cut != nullptr) cut[1] = '\0';
  OpenIn(exe, dirName);
}

void WriteLine(CLogFile* log, const char* text) {
  if (log == nullptr || text == nullptr || !log->IsOpen()) return;
  const size_t textLen = strnlen(text, CLogFile::kMaxText + 1);
  if (textLen > CLogFile::kMaxText) return;

  port::LocalDateTime t;
  port::GetLocalDateTime(&t);

  char path[512];
  int n = snprintf(path, sizeof(path), "%s%.2d-%.2d", log->Dir(), t.year, t.month);
  if (n < 0 || n >= static_cast<int>(sizeof(path))) return;
  port::MakeDirectory(path);
  int m = snprintf(path + n, sizeof(path) - n, "%c%.2d.log", port::kPathSeparator, t.day);
  if (m < 0 || n + m >= static_cast<int>(sizeof(path))) return;

  port::FileHandle file = port::OpenForAppend(path);
  if (file == port::kInvalidFile) return;
  char line[2048];
  int len = snprintf(line, sizeof(line), "[%.2d:%.2d:%.2d]\t%s\r\n", t.hour, t.minute, t.second, text);
  if (len > 0 && len < static_cast<int>(sizeof(line))) port::WriteOnce(file, line, static_cast<size_t>(len));
  port::CloseFile(file);
}

static void FormatAndWrite(CLogFile* log, const char* format, va_list args) {
  char text[2048];
  int n = vsnprintf(text, CLogFile::kMaxText + 1, format, args);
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
  if (format == nullptr || strncmp(format, "Noti", 4) == 0) return;
  va_list args;
  va_start(args, format);
  FormatAndWrite(log, format, args);
  va_end(args);
}

void OpenModuleLogs() {
  g_GeneralLog.Open("DgramFlowLog");
  WriteLine(&g_GeneralLog, kStart);
  WriteLine(&g_GeneralLog, kEquals);
  g_MemoryLog.Open("DgramFlowMemory");
  WriteLine(&g_MemoryLog, kEquals);
}

void CloseModuleLogs() {
  WriteLine(&g_MemoryLog, kEquals);
  WriteLine(&g_GeneralLog, kEquals);
  WriteLine(&g_GeneralLog, kEnd);
}
