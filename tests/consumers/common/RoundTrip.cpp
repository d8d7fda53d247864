// SPDX-License-Identifier: MIT
// A program as a user of the installed library writes it: a host of the
// module (with the examples' EchoSink, in this process) on the UDP port given
// as the argument, and a client peer that connects to it and checks one
// acknowledged packet and one stream coming back. Exit code 0 and "round
// trip ok" when both came back exactly.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ClientPeer.h"
#include "DgramFlow.h"
#include "EchoSink.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: roundtrip PORT\n");
    return 2;
  }
  static EchoSink sink;
  IUDPModule* module = CreateUDPModule(nullptr);
  module->AddPort(uint32_t(port));
  if (module->Start(2, 100, &sink) != 1) {
    std::fprintf(stderr, "roundtrip: the module did not start\n");
    return 1;
  }

  std::string stream(3000, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = char(i * 7 + 3);
  dgfclient::CClientPeer peer;
  bool packetBack = false, streamBack = false, ok = peer.Connect("127.0.0.1", uint16_t(port), 1, "hello", 5);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  dgfclient::ClientEvent ev;
  while (ok && !(packetBack && streamBack) && std::chrono::steady_clock::now() < end) {
    const int r = peer.Service(100, &ev);
    if (r < 0) break;
    if (r == 0) continue;
    switch (ev.eType) {
      case dgfclient::CLIENT_EVENT_CONNECTED:
        ok = peer.SendPacket(7, "ping", 4, true) && peer.SendStream(8, stream.data(), uint32_t(stream.size())) != 0;
        break;
      case dgfclient::CLIENT_EVENT_PACKET:
        if (ev.usCmd == 7) packetBack = ev.uLength == 4 && std::memcmp(ev.pData, "ping", 4) == 0;
        break;
      case dgfclient::CLIENT_EVENT_STREAM:
        streamBack = ev.usCmd == 8 && ev.uLength == stream.size() &&
                     std::memcmp(ev.pData, stream.data(), stream.size()) == 0;
        break;
      case dgfclient::CLIENT_EVENT_CONNECT_FAILED:
      case dgfclient::CLIENT_EVENT_TIMEOUT:
        ok = false;
        break;
      default:
        break;
    }
  }
  const uint32_t replyMs = peer.Stats().uReplyMs;
  peer.Disconnect();
  module->Stop();
  module->Release();
  if (!(ok && packetBack && streamBack)) {
    std::fprintf(stderr, "roundtrip: FAILED (packet %s, stream %s)\n", packetBack ? "back" : "missing",
                 streamBack ? "back" : "missing");
    return 1;
  }
  std::printf("round trip ok (DgramFlow %s, reply %u ms)\n", DGRAMFLOW_VERSION, replyMs);
  return 0;
}
