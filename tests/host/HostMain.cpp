// SPDX-License-Identifier: MIT
// dgf_host: runs one case of the host harness (see HostRun.h).
//
// usage: dgf_host <case> | --list
#include <cstdio>
#include <string>

#include "host/HostRun.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string name = argc > 1 ? argv[1] : "";
  if (name == "--list") {
    for (const std::string& n : HostCaseNames()) std::printf("%s\n", n.c_str());
    return 0;
  }
  HostCaseFunc run = FindHostCase(name);
  if (run == nullptr) {
    std::printf("FAILED: no case \"%s\" (dgf_host --list names them)\n", name.c_str());
    return 2;
  }
  CHostRun host(name);
  run(host);
  const bool passed = host.Failures() == 0;
  std::printf("%s\n", passed ? "host: all steps passed" : "host: some steps failed");
  return passed ? 0 : 1;
}
