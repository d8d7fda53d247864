// SPDX-License-Identifier: MIT
// Test entry point: the module's logs go to a temporary directory for the
// whole run, so tests never write beside the test program.
#include <gtest/gtest.h>

#include "runtime/LogFile.h"
#include "support/TestUtil.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork from a process that may run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir logs;
  g_GeneralLog.OpenIn(logs.path().c_str(), "DgramFlowLog");
  g_MemoryLog.OpenIn(logs.path().c_str(), "DgramFlowMemory");
  return RUN_ALL_TESTS();
}
