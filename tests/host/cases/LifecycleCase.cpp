// SPDX-License-Identifier: MIT
// One whole life of the module in a host that knows only the header: load,
// the library's version, CreateUDPModule with the module's own network
// module, AddPort, Start, a few one-second ticks of module time, Stop,
// Release, unload. While the module runs it holds its port; after Stop the
// port is free again. No peer talks to the port, so the sink is never called.
#include <cstring>

#include "client/ClientSocket.h"
#include "host/HostPeer.h"
#include "host/HostRun.h"

namespace {

// True when a socket of this process can bind the port: no one holds it.
bool PortIsFree(uint16_t usPort) {
  dgfclient::CClientSocket probe;
  return probe.Open(0, usPort);
}

}  // namespace

HOST_CASE(Lifecycle) {
  if (!run.Load()) return;
  const auto version = reinterpret_cast<const char* (*)(void)>(run.FindExport("DgramFlowGetVersion"));
  if (run.Check(version != nullptr, "the library exports DgramFlowGetVersion"))
    run.Check(std::strcmp(version(), DGRAMFLOW_VERSION) == 0, "DgramFlowGetVersion() is \"%s\", the header's \"%s\"",
              version(), DGRAMFLOW_VERSION);
  const uint16_t port = CHostRun::FreeUdpPort();
  run.Check(port != 0 && PortIsFree(port), "port %u is free before the module starts", port);

  IUDPModule* module = run.CreateModule();
  if (!run.Check(module != nullptr, "CreateUDPModule(NULL) returns the module")) return;
  run.Check(run.CreateModule() == module, "a second CreateUDPModule returns the same module");
  module->AddPort(port);
  CHostSink sink;
  run.Check(module->Start(2, 100, &sink) == 1, "Start(2, 100, sink) returns 1");
  run.Check(module->Start(2, 100, &sink) == 0, "a second Start returns 0");
  run.Check(!PortIsFree(port), "the started module holds its port");
  // Five seconds of module time in a quarter of a second: the one-second
  // ticks go through both send threads while the module runs.
  run.SetModuleTimeScale(20.0);
  CHostRun::SleepMs(250);
  run.SetModuleTimeScale(1.0);
  run.Check(module->GetSessionCount() == 0, "no session without a peer");
  run.Check(module->Stop() == 1, "Stop returns 1");
  run.Check(module->Stop() == 0, "a second Stop returns 0");
  run.Check(PortIsFree(port), "the stopped module has let its port go");
  run.Check(sink.Calls() == 0, "the sink was never called");
  module->Release();
  run.Unload();
}
