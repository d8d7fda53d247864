// dgf_win32_host: a Windows host of DgramFlow.dll that knows nothing of the
// library but its header: it loads the DLL with LoadLibraryA, looks up
// CreateUDPModule with GetProcAddress, and runs the module through one whole
// life on a port of its own:
//
//   create (with the module's own network module) -> AddPort -> Start(2, 100)
//   -> a few one-second ticks of module time -> Stop -> Release -> FreeLibrary
//
// While the module runs the port is taken (a socket of our own cannot bind
// it); after Stop it is free again. Nothing calls the sink: no peer talks to
// the port. Exit status 0 when every step went as expected, 1 otherwise, with
// one line per failed step on stdout.
//
// usage: dgf_win32_host [udp-port]
//
// Single-threaded; the sink's callbacks, if any came, would run on the
// module's threads and only count.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "DgramFlow.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    ++g_failures;
    printf("FAILED: %s\n", what);
  } else {
    printf("ok: %s\n", what);
  }
}

// Counts every callback; a host that no peer talks to gets none.
class CCountingSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    Count();
    pSession->FreeUDPPacket(pPacket);
  }
  void OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t, uint32_t) override {
    Count();
    while (pFirst != nullptr) {
      UDPPacketBuffer* next = pFirst->pNext;
      pSession->FreeUDPPacket(pFirst);
      pFirst = next;
    }
  }
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    Count();
    pSession->FreeUDPPacket(pPacket);
  }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override { Count(); }
  void OnSessionTimeOut(IUDPSession*) override { Count(); }
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override { Count(); }

  LONG Calls() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_lCalls), 0, 0); }

 private:
  void Count() { InterlockedIncrement(&m_lCalls); }
  volatile LONG m_lCalls = 0;
};

// True when a UDP socket of this process can bind uPort on every address,
// i.e. no one else holds the port.
bool PortIsFree(uint16_t uPort) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  // Exclusive use: the bind fails while any socket holds the port, whatever
  // options that socket set.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(uPort);
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  closesocket(s);
  return bound;
}

typedef IUDPModule* (*CreateUDPModuleFn)(INetModule*);
typedef void (*SetTimeScaleFn)(double);

}  // namespace

int main(int argc, char** argv) {
  const uint16_t port = static_cast<uint16_t>(argc > 1 ? atoi(argv[1]) : 17481);
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    printf("FAILED: WSAStartup\n");
    return 1;
  }
  Check(PortIsFree(port), "the port is free before the module starts");

  HMODULE dll = LoadLibraryA("DgramFlow.dll");
  Check(dll != nullptr, "LoadLibraryA(\"DgramFlow.dll\")");
  if (dll == nullptr) return 1;
  CreateUDPModuleFn create = reinterpret_cast<CreateUDPModuleFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(dll, "CreateUDPModule")));
  Check(create != nullptr, "GetProcAddress(\"CreateUDPModule\")");
  // The network library came in as DgramFlow.dll's import; its clock runs
  // the timer that sends the module's ticks.
  HMODULE net = GetModuleHandleA("Wirevale.dll");
  SetTimeScaleFn setScale = net == nullptr ? nullptr
                                           : reinterpret_cast<SetTimeScaleFn>(reinterpret_cast<void (*)()>(
                                                 GetProcAddress(net, "WirevaleSetTimeScale")));
  Check(setScale != nullptr, "Wirevale.dll is loaded with DgramFlow.dll and exports its clock");
  if (create == nullptr || setScale == nullptr) return 1;

  IUDPModule* module = create(nullptr);
  Check(module != nullptr, "CreateUDPModule(NULL) returns the module");
  if (module == nullptr) return 1;
  module->AddPort(port);
  CCountingSink sink;
  Check(module->Start(2, 100, &sink) == 1, "Start(2, 100, sink) returns 1");
  Check(module->Start(2, 100, &sink) == 0, "a second Start returns 0");
  Check(!PortIsFree(port), "the started module holds its port");
  // Five seconds of module time in a quarter of a second: the timer's
  // one-second ticks go through both send threads while the module runs.
  setScale(20.0);
  Sleep(250);
  setScale(1.0);
  Check(module->GetSessionCount() == 0, "no session without a peer");
  Check(module->Stop() == 1, "Stop returns 1");
  Check(module->Stop() == 0, "a second Stop returns 0");
  Check(PortIsFree(port), "the stopped module has let its port go");
  Check(sink.Calls() == 0, "the sink was never called");
  module->Release();
  Check(FreeLibrary(dll) != 0, "FreeLibrary");
  Check(GetModuleHandleA("DgramFlow.dll") == nullptr, "DgramFlow.dll is unloaded");
  WSACleanup();
  printf("%s\n", g_failures == 0 ? "host: all steps passed" : "host: some steps failed");
  return g_failures == 0 ? 0 : 1;
}
