// SPDX-License-Identifier: MIT
// CLogFile: one plain-text log, a directory tree beside the host's executable
// (or under the directory the host chose, module/LogDirectory.h) with one
// file per day grouped in a directory per month:
//   <exe dir>/<name>/<year>-<month>/<day>.log
// Each line is "[hh:mm:ss]\t<text>\r\n" in local time, appended with one write
// call to a file that is opened and closed for that line alone, so lines from
// many threads never interleave and no handle stays open. The log never
// reports a failure: a line that cannot be written is lost.
//
// Two process-wide logs exist while the module is loaded: g_GeneralLog for
// every message of the module, g_MemoryLog for the memory pools' chunk lines.
//
// Thread-safety: after Open, any thread may write at any time; the only state
// is the read-only root path. Open itself runs once, before other threads.
// The class has no destructor, so the logs stay usable while the library's
// other static objects are destroyed and the closing banners are written.
#ifndef DGRAMFLOW_RUNTIME_LOGFILE_H_
#define DGRAMFLOW_RUNTIME_LOGFILE_H_

#include <cstddef>

class CLogFile {
 public:
  enum { kDirCapacity = 324, kMaxText = 2000 };

  // Constant-initialised: the two process-wide logs are set up by the
  // library's load hook, which runs before any dynamic initialisation of the
  // library; a constructor that ran later would clear their roots again.
  constexpr CLogFile() : m_szDir{} {}

  // Sets the log up under the directory of the process's executable: the
  // root is that directory followed by dirName (and a separator), created if
  // missing. False, with the log left closed, when there is no such root.
  bool Open(const char* dirName);
  // Same under an explicit parent directory. A root that would not fit is
  // refused (false, the log closed), never cut to another path.
  bool OpenIn(const char* parentDir, const char* dirName);
  // Forgets the root; later lines are dropped until the next Open.
  void Reset() { m_szDir[0] = '\0'; }

  bool IsOpen() const { return m_szDir[0] != '\0'; }
  const char* Dir() const { return m_szDir; }

 private:
  char m_szDir[kDirCapacity];
};

extern CLogFile g_GeneralLog;
extern CLogFile g_MemoryLog;

// Appends one line; texts longer than 2000 characters are dropped.
void WriteLine(CLogFile* log, const char* text);
// The same, telling whether the line reached the file.
bool AppendLine(CLogFile* log, const char* text);
// printf-style: formats (2000 characters at most, or nothing), then WriteLine.
void LogPrintf(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As LogPrintf, but a format that begins with "Noti" writes nothing.
void LogNotice(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The banners written when the module is loaded and unloaded. Load opens
// g_GeneralLog then g_MemoryLog, under parentDir (null: beside the
// executable); true when both opening banners reached their files. Unload
// closes them in the reverse order.
bool OpenModuleLogs(const char* parentDir = nullptr);
void CloseModuleLogs();

#endif  // DGRAMFLOW_RUNTIME_LOGFILE_H_
