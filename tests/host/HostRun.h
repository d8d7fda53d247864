// SPDX-License-Identifier: MIT
// The host harness: dgf_host is a server application of the real DgramFlow
// library. It loads the library as a host does (dlopen or LoadLibraryA, then
// the export CreateUDPModule), serves ports on loopback, plays the peers
// itself through the peer library, and checks what a user of the library
// sees: return values, callbacks, counters and the day files of the two logs
// beside its executable.
//
// A case is a function registered with HOST_CASE(Name). `dgf_host <Name>`
// runs that case and prints one line per check, "ok: ..." or "FAILED: ...",
// then "host: all steps passed" or "host: some steps failed" (exit status 0
// or 1); `dgf_host --list` names every case. CTest runs each case in a fresh
// directory of its own (tests/scripts/run_host_case.sh) under Linux and, for
// the Windows build, under Wine, so the logs a case reads are its own.
//
// To add a case: a file in tests/host/cases/ with HOST_CASE(Name) { ... }
// using the CHostRun it is given, and Name in DGF_HOST_CASES in
// tests/CMakeLists.txt.
//
// Threading: a case runs on the program's main thread, which also drives the
// peers; the module calls the case's sinks on its own threads. Check may be
// called from any thread.
#ifndef DGRAMFLOW_TESTS_HOST_HOSTRUN_H_
#define DGRAMFLOW_TESTS_HOST_HOSTRUN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DgramFlow.h"

class CHostRun {
 public:
  enum ELog { kGeneralLog, kMemoryLog };

  explicit CHostRun(const std::string& caseName) : m_caseName(caseName) {}
  ~CHostRun();
  CHostRun(const CHostRun&) = delete;
  CHostRun& operator=(const CHostRun&) = delete;

  // ---- Checks: one printed line each; the case fails if any fails ----
  bool Check(bool ok, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int Failures() const { return m_nFailures.load(); }

  // ---- The library ----
  // Loads it; false (with a failed check) when it cannot be loaded or lacks
  // CreateUDPModule or the network library's clock.
  bool Load();
  // An export of the loaded library (or of the network library it brought),
  // or null.
  void* FindExport(const char* pName) const;
  // CreateUDPModule(pNetModule) of the loaded library.
  IUDPModule* CreateModule(INetModule* pNetModule = nullptr);
  // Load, then CreateUDPModule(NULL): the module with a network module of
  // its own, or null (with a failed check).
  IUDPModule* LoadAndCreateModule();
  // AddPort of a free port, then Start (checked to return 1); the port, or
  // 0 when Start failed.
  uint16_t StartOnFreePort(IUDPModule* pModule, uint32_t uSendThreads, int32_t nMaxSessions,
                           IUDPModuleSink* pSink);
  // Runs the module's clock (and the network library's timers) this many
  // times faster than real time.
  void SetModuleTimeScale(double scale);
  // Unloads it; a failed check unless both libraries are gone afterwards.
  bool Unload();

  // ---- The logs beside the executable ----
  // Every line of every day file of the log, oldest file first, exactly as
  // written (time stamp and CR LF included).
  std::vector<std::string> ReadLog(ELog log) const;
  // The same under another directory than the executable's.
  static std::vector<std::string> ReadLogIn(const std::string& parentDir, ELog log);
  // The text of a line without its "[hh:mm:ss]\t" stamp and its CR LF; the
  // whole line when it has no such form.
  static std::string Text(const std::string& line);
  // True when the line is "[hh:mm:ss]\t<text>\r\n".
  static bool IsStampedLine(const std::string& line);
  // How many lines of the log have exactly this text.
  size_t CountLines(ELog log, const std::string& text) const;
  // Waits until the log holds at least `count` lines with this text.
  bool WaitForLine(ELog log, const std::string& text, size_t count = 1, int timeoutMs = 10000) const;

  // ---- Ports and waiting ----
  // A UDP port nothing is bound to right now; n different ones.
  static uint16_t FreeUdpPort();
  static std::vector<uint16_t> FreeUdpPorts(size_t n);
  // Polls pred every few milliseconds until it holds or timeoutMs passed.
  static bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);
  static void SleepMs(int ms);

 private:
  std::string m_caseName;
  std::atomic<int> m_nFailures{0};
  std::mutex m_printLock;
  void* m_pLibrary = nullptr;
  IUDPModule* (*m_pCreate)(INetModule*) = nullptr;
  void (*m_pSetTimeScale)(double) = nullptr;
};

typedef void (*HostCaseFunc)(CHostRun& run);

// Registers a case at static initialisation of the host program.
struct CHostCaseRegistration {
  CHostCaseRegistration(const char* pName, HostCaseFunc pRun);
};
// The case with this name, or null.
HostCaseFunc FindHostCase(const std::string& name);
std::vector<std::string> HostCaseNames();

#define HOST_CASE(Name)                                                         \
  static void HostCase_##Name(CHostRun& run);                                   \
  static const CHostCaseRegistration g_HostCaseRegistration_##Name(#Name, HostCase_##Name); \
  static void HostCase_##Name(CHostRun& run)

#endif  // DGRAMFLOW_TESTS_HOST_HOSTRUN_H_
