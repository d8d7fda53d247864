// SPDX-License-Identifier: MIT
// Runs a fuzz target on stored inputs, without libFuzzer: every file named
// on the command line, and every file of every directory named (sorted by
// name, dot files skipped). A broken invariant aborts the process, so the
// test fails and names the input. With --require-events the target must also
// have reached every state it names (the seed corpus's purpose).
//
//   fuzz_replay_recv --require-events tests/fuzz/corpus/recv tests/fuzz/regressions/recv
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ListInputs(const std::string& path, std::vector<std::string>* out) {
  if (!IsDirectory(path)) {
    out->push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (!IsDirectory(path + "/" + n)) out->push_back(path + "/" + n);
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  bool requireEvents = false;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--require-events") == 0)
      requireEvents = true;
    else
      ListInputs(argv[i], &inputs);
  }
  for (const std::string& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    // Exactly its size on the heap, as libFuzzer hands it over.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
    bytes.reserve(1);  // a valid pointer even for an empty input
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  std::string missing;
  if (requireEvents && !FuzzRequiredEventsSeen(&missing)) {
    std::printf("the inputs never reached: %s\n", missing.c_str());
    return 1;
  }
  return 0;
}
