// SPDX-License-Identifier: MIT
// The counters read in a loop by host threads while the module is started
// and stopped again and again, with sessions on two ports and four send
// threads: they may be read at any time, during Start and Stop included.
#include <atomic>
#include <thread>
#include <vector>

#include "host/HostPeer.h"
#include "host/HostRun.h"

HOST_CASE(CountersDuringStartAndStop) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  CHostSink sink;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<int> negative{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int32_t sessions = module->GetSessionCount();
        const int32_t receive = module->GetReadBufferCount();
        const int32_t send = module->GetSendBufferCount();
        if (sessions < 0 || receive < 0 || send < 0) ++negative;
        ++reads;
      }
    });
  }

  const int kCycles = 25;
  int started = 0, stopped = 0, connected = 0, uncounted = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    run.CreateModule();  // the same module, with a network module of its own again
    const std::vector<uint16_t> ports = CHostRun::FreeUdpPorts(2);
    module->AddPort(ports[0]);
    module->AddPort(ports[1]);
    started += module->Start(4, 200, &sink) == 1;
    CHostPeer peer;
    if (peer.Connect(ports[cycle % 2], 1, 5000) && peer.Send(7, "counted", true)) {
      connected += 1;
      peer.Run(20);
    }
    stopped += module->Stop() == 1;
    uncounted += module->GetSessionCount() == 0;
  }
  done = true;
  for (std::thread& t : readers) t.join();

  run.Check(started == kCycles && stopped == kCycles, "every Start and Stop returned 1 (%d, %d of %d)", started,
            stopped, kCycles);
  run.Check(connected == kCycles, "a peer connected in every cycle (%d of %d)", connected, kCycles);
  run.Check(uncounted == kCycles, "no session counted after any Stop (%d of %d)", uncounted, kCycles);
  run.Check(reads.load() > kCycles, "the counters were read %ld times meanwhile", reads.load());
  run.Check(negative.load() == 0, "no counter was ever negative");
  module->Release();
  run.Unload();
}
