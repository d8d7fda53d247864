// SPDX-License-Identifier: MIT
// The parts of CUdpEndpoint that are the same on every system: the receive
// buffer floor, binding and buffer sizes (through the OS layer).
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

bool CUdpEndpoint::Bind(uint32_t uPort) {
  const port::SocketHandle socket = Socket();
  if (!port::BindUdp(socket, 0, uPort)) return false;
  m_uLocalPort = port::LocalPort(socket);
  return true;
}

uint32_t CUdpEndpoint::LocalPort() const { return m_pState != nullptr ? m_uLocalPort : 0; }

int32_t CUdpEndpoint::GetBufferSize(bool bReceive) const { return port::GetSocketBuffer(Socket(), bReceive); }

bool CUdpEndpoint::SetBufferSize(bool bReceive, int32_t nBytes) {
  if (nBytes < 0) return false;
  const int32_t nFloor = ReceiveBufferFloor();
  return port::RaiseSocketBuffer(Socket(), bReceive, bReceive && nBytes < nFloor ? nFloor : nBytes);
}
