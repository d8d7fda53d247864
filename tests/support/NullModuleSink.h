// SPDX-License-Identifier: MIT
// NullModuleSink: a host sink that ignores every callback. Header-only and
// free of test-framework includes, so benchmarks can use it too.
#ifndef DGRAMFLOW_TESTS_SUPPORT_NULLMODULESINK_H_
#define DGRAMFLOW_TESTS_SUPPORT_NULLMODULESINK_H_

#include <cstdint>

#include "IUDPModule.h"

class NullModuleSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamRead(IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t) override {}
  void OnSessionPacketRead(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}
};

#endif  // DGRAMFLOW_TESTS_SUPPORT_NULLMODULESINK_H_
