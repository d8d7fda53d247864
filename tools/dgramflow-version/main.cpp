// SPDX-License-Identifier: MIT
// Prints the library version and checks that libDgramFlow loads and hands
// out its entry point.
#include <cstdio>

#include "DgramFlow.h"

int main() {
  IUDPModule* module = CreateUDPModule(nullptr);
  std::printf("DgramFlow %s (module object: %s)\n", DGRAMFLOW_VERSION, module ? "available" : "not yet built");
  return 0;
}
