// SPDX-License-Identifier: MIT
// Small helpers shared by the tests: temporary directories, file reading,
// debug-output capture.
#ifndef DGRAMFLOW_TESTS_SUPPORT_TESTUTIL_H_
#define DGRAMFLOW_TESTS_SUPPORT_TESTUTIL_H_

#include <mutex>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
std::string ReadFile(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text, const std::string& sep = "\r\n");

// Captures everything written to the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::string Text();

 private:
  static void Hook(const char* text, void* ctx);
  std::mutex m_mu;
  std::string m_text;
};

}  // namespace testutil

#endif  // DGRAMFLOW_TESTS_SUPPORT_TESTUTIL_H_
