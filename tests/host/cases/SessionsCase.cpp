// SPDX-License-Identifier: MIT
// Sessions and ports as a restarted host sees them: Stop takes the sessions
// it destroys off the count, so a new Start with the same session limit
// accepts as many as before; a port that cannot be bound is left out with a
// line naming it, and the other ports are served.
#include <string>
#include <vector>

#include "client/ClientSocket.h"
#include "host/HostPeer.h"
#include "host/HostRun.h"

HOST_CASE(StopUncountsItsSessions) {
  CHostSink sink;
  const int kLimit = 2;
  IUDPModule* module = nullptr;
  for (int round = 0; round < 2; ++round) {
    module = round == 0 ? run.LoadAndCreateModule() : run.CreateModule();
    if (module == nullptr) return;
    const uint16_t port = run.StartOnFreePort(module, 1, kLimit, &sink);
    CHostPeer first, second, third;
    run.Check(first.Connect(port) && second.Connect(port), "round %d: two peers connect", round);
    run.Check(module->GetSessionCount() == kLimit, "round %d: %d sessions counted", round, kLimit);
    // The limit holds: one more is not answered.
    run.Check(!third.Connect(port, 1, 1500), "round %d: a third peer is refused", round);
    run.Check(module->Stop() == 1, "round %d: Stop returns 1", round);
    run.Check(module->GetSessionCount() == 0, "round %d: no session counted after Stop", round);
  }
  module->Release();
  run.Unload();
}

HOST_CASE(AnUnbindablePortIsLeftOut) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  dgfclient::CClientSocket holder;  // another program's socket on the first port
  run.Check(holder.Open(0, 0), "a socket of the host's own holds a port");
  const uint16_t taken = holder.LocalPort();
  const uint16_t free = CHostRun::FreeUdpPort();
  module->AddPort(taken);
  module->AddPort(free);
  CHostSink sink;
  run.Check(module->Start(1, 10, &sink) == 1, "Start returns 1 with one of its two ports taken");
  const std::string line = "CUDPModule::Start Bind Fail port:" + std::to_string(taken);
  run.Check(run.CountLines(CHostRun::kGeneralLog, line) == 1, "the general log names the port: \"%s\"", line.c_str());
  CHostPeer peer;
  run.Check(peer.Connect(free), "a peer connects on the other port");
  run.Check(module->GetSessionCount() == 1, "its session is counted");
  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  run.Unload();
}
