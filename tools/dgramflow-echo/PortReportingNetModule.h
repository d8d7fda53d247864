// SPDX-License-Identifier: MIT
// The echo host's network module for --port 0: the network library's own
// sockets, handed to the DgramFlow module through a thin wrapper whose Bind
// to port 0 binds a port that the system reports free and remembers which.
// The module's interface says nothing of the port a socket got, and a port
// picked first and bound later may be taken by another program in between:
// the wrapper binds the library's socket itself and, when that fails, picks
// another port, so the port reported is the one the module serves.
//
// Everything else goes straight to the library's socket: the module's
// receive sink is set on it (datagrams never pass through the wrapper), and
// SendTo is one more virtual call.
//
// Threads and ownership: the echo host creates the module object and passes
// it to CreateUDPModule, which neither frees it nor uses it after Release;
// the host frees it after that. CreateUDPSocket and Bind run on the host's
// thread inside Start, BoundPorts after Start on the same thread, so the
// list needs no lock. A socket wrapper belongs to the DgramFlow module and
// goes with its Release; SendTo may come from any thread, as the library's
// socket allows.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_ECHO_PORTREPORTINGNETMODULE_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_ECHO_PORTREPORTINGNETMODULE_H_

#include <cstdint>
#include <vector>

#include "NetInterfaces.h"

class CPortReportingNetModule final : public INetModule {
 public:
  // Over a module of the network library's (CreateNetModule), which this
  // object owns from now on. Null is allowed: every socket is then null.
  explicit CPortReportingNetModule(INetModule* pLibrary) : m_pLibrary(pLibrary) {}
  ~CPortReportingNetModule();
  CPortReportingNetModule(const CPortReportingNetModule&) = delete;
  CPortReportingNetModule& operator=(const CPortReportingNetModule&) = delete;

  // The ports that the Bind calls to port 0 got, in the order of the calls.
  const std::vector<uint16_t>& BoundPorts() const { return m_BoundPorts; }

  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }
  int32_t Reserved3() override { return 0; }
  int32_t Reserved4() override { return 0; }
  INetTimerService* GetTimerService() override;
  // The DgramFlow module never releases a host's network module; the host
  // deletes this object instead.
  void Release() override {}
  INetSocket* CreateUDPSocket(INetThreadSink* pThreadSink) override;

 private:
  class CSocket;
  friend class CSocket;

  INetModule* m_pLibrary;
  std::vector<uint16_t> m_BoundPorts;
};

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_ECHO_PORTREPORTINGNETMODULE_H_
