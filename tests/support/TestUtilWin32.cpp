// SPDX-License-Identifier: MIT
// Windows form of the file helpers of TestUtil.h.
#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "support/TestUtil.h"

namespace testutil {

TempDir::TempDir() {
  char base[MAX_PATH + 1];
  // The result is 0 on failure and the size needed when the buffer is too small; both fall back to
  // the current directory.
  const DWORD n = GetTempPathA(sizeof(base), base);
  std::string root = (n > 0 && n < sizeof(base)) ? std::string(base, n) : std::string(".\\");
  if (root.back() != '\\' && root.back() != '/') root += '\\';
  static volatile LONG s_counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates test programs running at once, the shared counter the objects
    // within one. Creation fails on an existing name, so success means the directory is new.
    const std::string candidate = root + "dgftest." + std::to_string(GetCurrentProcessId()) + "." +
                                  std::to_string(InterlockedIncrement(&s_counter));
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      m_path = candidate;
      return;
    }
  }
}

static void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following ".." would climb out of the tree, and "." would recurse without end.
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      // A read-only entry can't be deleted. The directory test below uses the attributes found
      // earlier, so this reset doesn't affect it.
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
      else DeleteFileA(path.c_str());
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  // Works only on an empty directory, hence after the loop.
  RemoveDirectoryA(dir.c_str());
}

TempDir::~TempDir() {
  if (!m_path.empty()) RemoveTree(m_path);
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would accept a missing
  // path.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace testutil
#endif  // _WIN32
