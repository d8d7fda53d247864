// SPDX-License-Identifier: MIT
// NullNetSocket: an endpoint that does nothing; SendTo reports success.
// Fakes derive from it and override SendTo. Header-only and free of
// test-framework includes, so benchmarks can use it too.
#ifndef DGRAMFLOW_TESTS_SUPPORT_NULLNETSOCKET_H_
#define DGRAMFLOW_TESTS_SUPPORT_NULLNETSOCKET_H_

#include <cstdint>

#include "NetInterfaces.h"

namespace sendtest {

class NullNetSocket : public INetSocket {
 public:
  void SetSink(INetSocketSink*) override {}
  int32_t Reserved2() override { return 0; }
  int32_t Bind(uint32_t) override { return 1; }
  int32_t Reserved4() override { return 0; }
  int32_t SetOption(int32_t, int32_t, const void*, int32_t) override { return 1; }
  void Release() override {}
  int32_t Reserved7() override { return 0; }
  void Shutdown() override {}
  int32_t SendTo(const void*, uint32_t, uint32_t, uint32_t) override { return 1; }

 protected:
  ~NullNetSocket() = default;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_NULLNETSOCKET_H_
