// SPDX-License-Identifier: MIT
// Where the logs go, as a host meets it through the real library: the
// directory named by DGRAMFLOW_LOG_DIR when the library is loaded (relative
// to the current directory then), DgramFlowSetLogDirectory before Start
// (refused while the module runs), and what DgramFlowGetLogDirectory says
// when that directory cannot be written or the name is too long. The value
// is a path and nothing else: format characters in it are characters of the
// directory's name.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/HostOs.h"
#include "host/HostPeer.h"
#include "host/HostRun.h"

namespace {

#if defined(_WIN32)
const char kSep[] = "\\";
#else
const char kSep[] = "/";
#endif
const char kVariable[] = "DGRAMFLOW_LOG_DIR";

typedef int32_t (*GetLogDirectoryFunc)(char*, uint32_t);
typedef int32_t (*SetLogDirectoryFunc)(const char*);

struct LogCalls {
  GetLogDirectoryFunc get = nullptr;
  SetLogDirectoryFunc set = nullptr;
  // What DgramFlowGetLogDirectory says: the directory and whether it is written.
  std::string Where(int32_t* pWritable) const {
    char dir[512] = "?";
    *pWritable = get(dir, sizeof dir);
    return dir;
  }
};

// Loads the library with the variable set to value (null: unset) and finds
// the two calls.
bool LoadWith(CHostRun& run, const char* value, LogCalls* calls) {
  hostos::SetEnvironment(kVariable, value);
  if (!run.Load()) return false;
  calls->get = reinterpret_cast<GetLogDirectoryFunc>(run.FindExport("DgramFlowGetLogDirectory"));
  calls->set = reinterpret_cast<SetLogDirectoryFunc>(run.FindExport("DgramFlowSetLogDirectory"));
  return run.Check(calls->get != nullptr && calls->set != nullptr,
                   "the library exports DgramFlowGetLogDirectory and DgramFlowSetLogDirectory");
}

// Both logs under dir, from the opening banners to the closing ones.
void CheckBanners(CHostRun& run, const std::string& dir) {
  const std::string equals(40, '=');
  const std::vector<std::string> general = CHostRun::ReadLogIn(dir, CHostRun::kGeneralLog);
  run.Check(general.size() >= 4 && CHostRun::Text(general.front()) == "                 start" &&
                CHostRun::Text(general.back()) == "                 end",
            "the general log under %s opens and closes with its banners (%u lines)", dir.c_str(),
            static_cast<unsigned>(general.size()));
  const std::vector<std::string> memory = CHostRun::ReadLogIn(dir, CHostRun::kMemoryLog);
  run.Check(memory.size() >= 2 && CHostRun::Text(memory.front()) == equals && CHostRun::Text(memory.back()) == equals,
            "the memory log under %s opens and closes with its banner (%u lines)", dir.c_str(),
            static_cast<unsigned>(memory.size()));
}

}  // namespace

HOST_CASE(LogDirectory) {
  namespace fs = std::filesystem;
  const std::string exe = hostos::ExecutableDir();  // also the current directory
  LogCalls calls;
  int32_t writable = -1;

  // The variable, relative, read at load: the logs go there and nowhere
  // else, the module runs as usual, and the directory cannot change under it.
  if (!LoadWith(run, "chosen", &calls)) return;
  const std::string chosen = exe + "chosen" + kSep;
  std::string where = calls.Where(&writable);
  run.Check(writable == 1 && where == chosen, "the logs go to %s (said: %s, %d)", chosen.c_str(), where.c_str(),
            writable);
  IUDPModule* module = run.CreateModule();
  if (!run.Check(module != nullptr, "CreateUDPModule(NULL) returns the module")) return;
  CHostSink sink;
  run.StartOnFreePort(module, 1, 10, &sink);
  run.Check(calls.set((exe + "elsewhere").c_str()) == 0 && calls.Where(&writable) == chosen,
            "DgramFlowSetLogDirectory is refused while the module runs");
  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  if (!run.Unload()) return;
  CheckBanners(run, chosen);
  run.Check(!fs::exists(exe + "DgramFlowLog") && !fs::exists(exe + "DgramFlowMemory") && !fs::exists(exe + "elsewhere"),
            "nothing is written beside the executable");

  // A directory that cannot be written (its parent is a file) is said so;
  // DgramFlowSetLogDirectory then moves both logs to one that can.
  { std::ofstream(exe + "plain-file") << "not a directory"; }
  const std::string blocked = exe + "plain-file" + kSep + "logs" + kSep;
  if (!LoadWith(run, blocked.c_str(), &calls)) return;
  where = calls.Where(&writable);
  run.Check(writable == 0 && where == blocked, "a directory that cannot be written is reported (said: %s, %d)",
            where.c_str(), writable);
  const std::string moved = exe + "moved" + kSep;
  run.Check(calls.set((exe + "moved").c_str()) == 1 && calls.Where(&writable) == moved && writable == 1,
            "DgramFlowSetLogDirectory moves the logs to %s", moved.c_str());
  if (!run.Unload()) return;
  CheckBanners(run, moved);

  // Too long a name is refused, not cut to another directory.
  const std::string tooLong = exe + std::string(400, 'x');
  if (!LoadWith(run, tooLong.c_str(), &calls)) return;
  where = calls.Where(&writable);
  run.Check(writable == 0 && where.empty(), "a name too long is refused (said: \"%s\", %d)", where.c_str(), writable);
  if (!run.Unload()) return;
  bool made = false;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(exe, ec))
    made = made || e.path().filename().string().compare(0, 3, "xxx") == 0;
  run.Check(!made, "nothing is made for it");

  // Format characters are characters of the name.
  const std::string odd = exe + "%s%n%x" + kSep;
  if (!LoadWith(run, "%s%n%x", &calls)) return;
  where = calls.Where(&writable);
  run.Check(writable == 1 && where == odd, "a name with format characters is a name (said: %s, %d)", where.c_str(),
            writable);
  if (!run.Unload()) return;
  CheckBanners(run, odd);
  hostos::SetEnvironment(kVariable, nullptr);
}
