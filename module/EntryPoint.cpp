// SPDX-License-Identifier: MIT
#include "module/EntryPoint.h"

#include "module/LogDirectory.h"
#include "platform/Port.h"
#include "runtime/LogFile.h"

// "正在初始化！\n" and "正在终止！\n" in code page 936.
const char kLoadNotice[] = "DgramFlow.DLL \xD5\xFD\xD4\xDA\xB3\xF5\xCA\xBC\xBB\xAF\xA3\xA1\x0A";
// Without the header's extern declarations, these const arrays would be local to this file.
const char kUnloadNotice[] = "DgramFlow.DLL \xD5\xFD\xD4\xDA\xD6\xD5\xD6\xB9\xA3\xA1\x0A";

void OnProcessAttach() {
  OpenLogsAtLoad();
  port::DebugOutput(kLoadNotice);
}

void OnProcessDetach() {
  port::DebugOutput(kUnloadNotice);
  CloseModuleLogs();
}
