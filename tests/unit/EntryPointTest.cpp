// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "module/EntryPoint.h"
#include "platform/Port.h"
#include "runtime/LogFile.h"
#include "support/TestUtil.h"

namespace {

std::string ExeDir() {
  char exe[512];
  port::GetExecutablePath(exe, sizeof(exe));
  std::string dir(exe);
  // Keeps the trailing separator, so names can be appended directly. With no separator, npos + 1
  // wraps to 0 and the result is empty.
  return dir.substr(0, dir.rfind(port::kPathSeparator) + 1);
}

// Load and unload as the shared library does them: logs first and last,
// banners in their order, notices with their exact bytes.
TEST(EntryPoint, LoadAndUnloadWriteBannersAndNotices) {
  const CLogFile savedGeneral = g_GeneralLog, savedMemory = g_MemoryLog;
  port::LocalDateTime when = {2031, 2, 3, 4, 5, 6};  // a day no other run writes
  port::SetLocalDateTimeOverride(&when);
  const std::string general = ExeDir() + "DgramFlowLog/2031-02/03.log";
  const std::string memory = ExeDir() + "DgramFlowMemory/2031-02/03.log";
  // The fixed date gives the same paths in each run, so files left by an earlier one must go
  // first.
  remove(general.c_str());
  remove(memory.c_str());

  std::string notices;
  {
    testutil::DebugCapture capture;
    OnProcessAttach();
    OnProcessDetach();
    notices = capture.Text();
  }
  port::SetLocalDateTimeOverride(nullptr);
  g_GeneralLog = savedGeneral;
  g_MemoryLog = savedMemory;

  const std::string eq(40, '=');
  EXPECT_EQ(testutil::ReadFile(general),
            "[04:05:06]\t                 start\r\n"
            "[04:05:06]\t" + eq + "\r\n"
            "[04:05:06]\t" + eq + "\r\n"
            "[04:05:06]\t                 end\r\n");
  EXPECT_EQ(testutil::ReadFile(memory), "[04:05:06]\t" + eq + "\r\n[04:05:06]\t" + eq + "\r\n");
  EXPECT_EQ(notices,
            "DgramFlow.DLL \xD5\xFD\xD4\xDA\xB3\xF5\xCA\xBC\xBB\xAF\xA3\xA1\x0A"
            "DgramFlow.DLL \xD5\xFD\xD4\xDA\xD6\xD5\xD6\xB9\xA3\xA1\x0A");
}

}  // namespace
