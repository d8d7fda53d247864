// SPDX-License-Identifier: MIT
#include "support/TestUtil.h"

#if !defined(_WIN32)  // the Windows form is in TestUtilWin32.cpp
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>

#include "platform/Port.h"

namespace testutil {

#if !defined(_WIN32)

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dgftest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure m_path stays empty, which tells the destructor there is nothing to remove.
  if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0755);
  return remove(path);
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, since remove() fails on a non-empty one;
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  if (!m_path.empty()) nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
#endif  // !_WIN32

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text, const std::string& sep) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find(sep, pos);
    if (next == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    // Empty lines inside the text are kept, a final separator adds none: "a\r\n\r\nb\r\n" gives
    // "a", "", "b".
    lines.push_back(text.substr(pos, next - pos));
    pos = next + sep.size();
  }
  return lines;
}

DebugCapture::DebugCapture() { port::SetDebugOutputHook(&DebugCapture::Hook, this); }
DebugCapture::~DebugCapture() { port::SetDebugOutputHook(nullptr, nullptr); }

std::string DebugCapture::Text() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_text;
}

void DebugCapture::Hook(const char* text, void* ctx) {
  DebugCapture* self = static_cast<DebugCapture*>(ctx);
  std::lock_guard<std::mutex> lock(self->m_mu);
  self->m_text += text;
}

}  // namespace testutil
