// SPDX-License-Identifier: MIT
// A host of the DgramFlow module: it serves one UDP port with EchoSink,
// which echoes everything back, until Ctrl-C (SIGINT) or SIGTERM.
//
//   usage: echo_host [PORT]        (default 7400)
//
// The module writes its logs beside this program (DgramFlowLog/). A port that
// cannot be bound is left out with a line there; dgramflow-echo, the
// complete echo host, checks its ports before it starts.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "DgramFlow.h"
#include "EchoSink.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 7400;
  if (argc > 2 || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: echo_host [PORT]\n");
    return 2;
  }
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  static EchoSink sink;  // outlives the module
  IUDPModule* module = CreateUDPModule(nullptr);  // null: the module makes its own network module
  module->AddPort(uint32_t(port));
  if (module->Start(4, 10000, &sink) != 1) {  // 4 send threads, at most 10 000 live sessions
    std::fprintf(stderr, "echo_host: the module did not start\n");
    return 1;
  }
  std::printf("echo_host: DgramFlow %s serving UDP port %ld; Ctrl-C stops it\n", DgramFlowGetVersion(), port);
  std::fflush(stdout);

  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::printf("echo_host: stopping, sessions open: %d\n", int(module->GetSessionCount()));
  module->Stop();
  module->Release();
  return 0;
}
