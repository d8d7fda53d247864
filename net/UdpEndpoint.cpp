// SPDX-License-Identifier: MIT
// The parts of CUdpEndpoint that are the same on every system.
#include "net/UdpEndpoint.h"

#include <stdlib.h>

int32_t CUdpEndpoint::ReceiveBufferFloor() {
  static const int32_t nFloor = [] {
    const char* text = getenv("WIREVALE_RECEIVE_BUFFER");
    if (text == nullptr || *text == '\0') return kReceiveBufferFloor;
    char* end = nullptr;
    const unsigned long long bytes = strtoull(text, &end, 10);
    if (*end != '\0' || bytes < 4096 || bytes > (1ull << 30)) return kReceiveBufferFloor;
    return static_cast<int32_t>(bytes);
  }();
  return nFloor;
}
