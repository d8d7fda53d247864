// SPDX-License-Identifier: MIT
// The peer library alone, as a client application links it: no module, no
// network library. It connects to a UDP port where nothing answers and
// expects the handshake to give up: with CONNECT_REFUSED where nothing
// listens, CONNECT_NO_REPLY where the port is bound but silent.
#include <cstdio>
#include <cstdlib>

#include "ClientPeer.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  dgfclient::ClientConfig config;
  config.uConnectRetryMs = 100;
  config.uConnectTimeoutMs = 500;
  dgfclient::CClientPeer peer(config);
  if (!peer.Connect(dgfclient::MakeIPv4(127, 0, 0, 1), uint16_t(port))) return 1;
  dgfclient::ClientEvent ev;
  for (int i = 0; i < 100; ++i) {
    const int r = peer.Service(50, &ev);
    if (r == 1 && ev.eType == dgfclient::CLIENT_EVENT_CONNECT_FAILED &&
        (ev.nCode == dgfclient::CONNECT_REFUSED || ev.nCode == dgfclient::CONNECT_NO_REPLY)) {
      std::printf("client alone ok (%llu datagrams sent)\n",
                  static_cast<unsigned long long>(peer.Stats().uDatagramsSent));
      return 0;
    }
    if (r < 0) break;
  }
  std::fprintf(stderr, "clientonly: FAILED\n");
  return 1;
}
