// SPDX-License-Identifier: MIT
// The real DgramFlow.dll, loaded and unloaded by this process: its entry
// point writes the load and unload notices with their exact bytes to the
// debugger output, opens its logs first and closes them last, and writes
// nothing when threads attach or detach.
#if defined(_WIN32)
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

// Every debugger-output text of this process, as OutputDebugStringA raises
// it, while a DebugTextCapture lives.
std::vector<std::string>* g_texts = nullptr;

LONG CALLBACK OnDebugText(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && g_texts != nullptr)
    g_texts->push_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
  return EXCEPTION_CONTINUE_SEARCH;
}

struct DebugTextCapture {
  DebugTextCapture() : handler(AddVectoredExceptionHandler(1, OnDebugText)) { g_texts = &texts; }
  ~DebugTextCapture() {
    RemoveVectoredExceptionHandler(handler);
    g_texts = nullptr;
  }
  void* handler;
  std::vector<std::string> texts;
};

// Today's day file of a log beside this program.
std::string DayFile(const char* logDir) {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof(exe));
  std::string dir(exe, n);
  dir.resize(dir.rfind('\\') + 1);
  SYSTEMTIME t;
  GetLocalTime(&t);
  char tail[64];
  snprintf(tail, sizeof(tail), "%s\\%04d-%02d\\%02d.log", logDir, t.wYear, t.wMonth, t.wDay);
  return dir + tail;
}

// The texts of the lines appended since `before`, without their time stamps.
std::vector<std::string> NewTexts(const std::string& file, size_t before) {
  std::vector<std::string> texts;
  for (const std::string& line : testutil::SplitLines(testutil::ReadFile(file).substr(before))) {
    const size_t tab = line.find('\t');
    texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return texts;
}

DWORD WINAPI DoNothing(LPVOID) { return 0; }

TEST(LibraryLoadWin32, EntryPointNoticesAndBanners) {
  const std::string general = DayFile("DgramFlowLog"), memory = DayFile("DgramFlowMemory");
  const size_t generalBefore = testutil::ReadFile(general).size();
  const size_t memoryBefore = testutil::ReadFile(memory).size();

  std::vector<std::string> texts;
  {
    DebugTextCapture capture;
    HMODULE dll = LoadLibraryA("DgramFlow.dll");
    ASSERT_NE(dll, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(dll, "CreateUDPModule"), nullptr);
    // A thread that starts and ends while the library is loaded.
    HANDLE thread = CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 6000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(FreeLibrary(dll));
    texts = capture.texts;
  }

  const std::vector<std::string> notices = {
      "DgramFlow.DLL \xD5\xFD\xD4\xDA\xB3\xF5\xCA\xBC\xBB\xAF\xA3\xA1\x0A",
      "DgramFlow.DLL \xD5\xFD\xD4\xDA\xD6\xD5\xD6\xB9\xA3\xA1\x0A"};
  EXPECT_EQ(texts, notices);
  const std::string eq(40, '=');
  EXPECT_EQ(NewTexts(general, generalBefore),
            (std::vector<std::string>{"                 start", eq, eq, "                 end"}));
  EXPECT_EQ(NewTexts(memory, memoryBefore), (std::vector<std::string>{eq, eq}));
}

}  // namespace
#endif  // _WIN32
