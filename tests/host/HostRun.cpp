// SPDX-License-Identifier: MIT
#include "host/HostRun.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/ClientSocket.h"
#include "host/HostOs.h"

namespace {

// A function-local static is built on first use, so registrations from other source files can run
// in whatever order static initialisation takes.
std::map<std::string, HostCaseFunc>& Registry() {
  static std::map<std::string, HostCaseFunc> cases;
  return cases;
}

const char* LogDirName(CHostRun::ELog log) {
  return log == CHostRun::kGeneralLog ? "DgramFlowLog" : "DgramFlowMemory";
}

}  // namespace

// A second case with the same name replaces the first.
CHostCaseRegistration::CHostCaseRegistration(const char* pName, HostCaseFunc pRun) { Registry()[pName] = pRun; }

HostCaseFunc FindHostCase(const std::string& name) {
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

std::vector<std::string> HostCaseNames() {
  std::vector<std::string> names;
  for (const auto& entry : Registry()) names.push_back(entry.first);
  return names;
}

// Does not unload: a case that skips Unload keeps the library mapped, which a module thread still
// running after Stop depends on.
CHostRun::~CHostRun() {}

bool CHostRun::Check(bool ok, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!ok) ++m_nFailures;
  // Taken after formatting, so lines from different threads do not mix. The flush keeps finished
  // results visible if the process dies later.
  std::lock_guard<std::mutex> lock(m_printLock);
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", text);
  std::fflush(stdout);
  return ok;
}

bool CHostRun::Load() {
  std::string error;
  m_pLibrary = hostos::LoadModuleLibrary(&error);
  if (!Check(m_pLibrary != nullptr, "the module's library loads%s%s", error.empty() ? "" : ": ", error.c_str()))
    return false;
  // The compiler cannot verify these casts; the signatures must be kept equal to the library's
  // exports by hand.
  m_pCreate = reinterpret_cast<IUDPModule* (*)(INetModule*)>(hostos::FindSymbol(m_pLibrary, "CreateUDPModule"));
  m_pSetTimeScale = reinterpret_cast<void (*)(double)>(hostos::FindSymbol(m_pLibrary, "WirevaleSetTimeScale"));
  // Both results are stored before they are combined, so one missing export does not hide the
  // other's check.
  const bool create = Check(m_pCreate != nullptr, "the library exports CreateUDPModule");
  const bool clock = Check(m_pSetTimeScale != nullptr, "the network library came with it, with its clock");
  return create && clock;
}

void* CHostRun::FindExport(const char* pName) const {
  return m_pLibrary == nullptr ? nullptr : hostos::FindSymbol(m_pLibrary, pName);
}

IUDPModule* CHostRun::CreateModule(INetModule* pNetModule) {
  return m_pCreate == nullptr ? nullptr : m_pCreate(pNetModule);
}

IUDPModule* CHostRun::LoadAndCreateModule() {
  if (!Load()) return nullptr;
  IUDPModule* module = CreateModule();
  Check(module != nullptr, "CreateUDPModule(NULL) returns the module");
  return module;
}

uint16_t CHostRun::StartOnFreePort(IUDPModule* pModule, uint32_t uSendThreads, int32_t nMaxSessions,
                                   IUDPModuleSink* pSink) {
  const uint16_t port = FreeUdpPort();
  pModule->AddPort(port);
  const bool started = Check(pModule->Start(uSendThreads, nMaxSessions, pSink) == 1,
                             "Start(%u, %d) on port %u returns 1", uSendThreads, nMaxSessions, port);
  return started ? port : 0;
}

void CHostRun::SetModuleTimeScale(double scale) {
  if (m_pSetTimeScale != nullptr) m_pSetTimeScale(scale);
}

bool CHostRun::Unload() {
  void* library = m_pLibrary;
  // Cleared before unloading, so a later CreateModule gives null instead of jumping into unmapped
  // code.
  m_pLibrary = nullptr;
  m_pCreate = nullptr;
  m_pSetTimeScale = nullptr;
  return Check(hostos::UnloadModuleLibrary(library), "the library unloads, the network library with it");
}

std::vector<std::string> CHostRun::ReadLog(ELog log) const { return ReadLogIn(hostos::ExecutableDir(), log); }

std::vector<std::string> CHostRun::ReadLogIn(const std::string& parentDir, ELog log) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  const fs::path root = fs::path(parentDir) / LogDirName(log);
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  // <year>-<month>/<day>.log: the order of the paths is the order of days.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find("\r\n", begin);
      end = end == std::string::npos ? text.size() : end + 2;
      lines.push_back(text.substr(begin, end - begin));
      begin = end;
    }
  }
  return lines;
}

bool CHostRun::IsStampedLine(const std::string& line) {
  // 13 is the 11-character stamp, tab included, plus CR LF, so an empty text passes.
  if (line.size() < 13 || line[0] != '[' || line[9] != ']' || line[10] != '\t') return false;
  for (int i : {1, 2, 4, 5, 7, 8}) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  if (line[3] != ':' || line[6] != ':') return false;
  return line.compare(line.size() - 2, 2, "\r\n") == 0;
}

std::string CHostRun::Text(const std::string& line) {
  if (!IsStampedLine(line)) return line;
  // "[12:34:56]\tHi\r\n" has 15 characters, so 2 are taken from index 11: "Hi".
  return line.substr(11, line.size() - 13);
}

size_t CHostRun::CountLines(ELog log, const std::string& text) const {
  size_t n = 0;
  // An unstamped line is compared with its CR LF still on, so it matches only a text that includes
  // it.
  for (const std::string& line : ReadLog(log)) n += Text(line) == text;
  return n;
}

bool CHostRun::WaitForLine(ELog log, const std::string& text, size_t count, int timeoutMs) const {
  return WaitUntil([&] { return CountLines(log, text) >= count; }, timeoutMs);
}

uint16_t CHostRun::FreeUdpPort() { return FreeUdpPorts(1)[0]; }

std::vector<uint16_t> CHostRun::FreeUdpPorts(size_t n) {
  // The probes stay bound until all are picked, so the ports differ.
  std::vector<dgfclient::CClientSocket> probes(n);
  std::vector<uint16_t> ports;
  // A probe that fails to open contributes 0, keeping the result at n entries.
  for (dgfclient::CClientSocket& probe : probes) ports.push_back(probe.Open(0, 0) ? probe.LocalPort() : 0);
  return ports;
}

bool CHostRun::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    // One last try after the deadline credits a condition that came true during the sleep. The
    // time pred itself takes can stretch the wait beyond timeoutMs.
    if (std::chrono::steady_clock::now() >= end) return pred();
    SleepMs(5);
  }
  return true;
}

void CHostRun::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
