// SPDX-License-Identifier: MIT
// CNetModule: Wirevale's INetModule, the factory of sockets and timer
// services. It holds no state: what it creates belongs to the caller and
// outlives it. Thread-safety: every operation may be called from any thread.
#ifndef WIREVALE_NET_NETMODULE_H_
#define WIREVALE_NET_NETMODULE_H_

#include "NetInterfaces.h"

class CNetModule final : public INetModule {
 public:
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }
  int32_t Reserved3() override { return 0; }
  int32_t Reserved4() override { return 0; }
  INetTimerService* GetTimerService() override;
  void Release() override;
  INetSocket* CreateUDPSocket(INetThreadSink* pThreadSink) override;
};

#endif  // WIREVALE_NET_NETMODULE_H_
