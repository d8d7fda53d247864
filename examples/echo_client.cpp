// SPDX-License-Identifier: MIT
// A client of a DgramFlow server: it connects, sends one acknowledged single
// packet and one 64 KiB stream, prints their echoes and exits 0 once both
// came back exactly (1 when they did not, within a minute).
//
//   usage: echo_client [HOST [PORT]]   (default 127.0.0.1 7400)
//
// Run it against examples/echo_host or dgramflow-echo (which echo the opening
// packet too).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ClientPeer.h"
using namespace dgfclient;

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const long port = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 7400;
  if (argc > 3 || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: echo_client [HOST [PORT]]\n");
    return 2;
  }
  std::vector<char> big(65536);  // a stream: 449 to 65536 bytes
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);

  CClientPeer peer;  // ClientConfig() for the defaults
  if (!peer.Connect(host, uint16_t(port), 1, "hello", 5)) {  // usCmd and payload of the opening packet
    std::fprintf(stderr, "echo_client: cannot connect to %s\n", host);
    return 1;
  }
  bool packetBack = false, streamBack = false, failed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  ClientEvent ev;
  while (!(packetBack && streamBack) && !failed && std::chrono::steady_clock::now() < deadline) {
    const int r = peer.Service(100, &ev);
    if (r < 0) break;     // -1: disconnected, no event left
    if (r == 0) continue;  // 0: nothing happened within 100 ms
    switch (ev.eType) {
      case CLIENT_EVENT_CONNECTED:
        peer.SendPacket(7, "ping", 4, /*acknowledged=*/true);
        peer.SendStream(8, big.data(), uint32_t(big.size()));
        break;
      case CLIENT_EVENT_PACKET:  // ev.usCmd, ev.pData, ev.uLength: valid until the next Service call
        if (ev.usCmd == 7) packetBack = ev.uLength == 4 && std::memcmp(ev.pData, "ping", 4) == 0;
        std::printf("packet echoed: cmd %u, %u bytes \"%.*s\"\n", ev.usCmd, ev.uLength, int(ev.uLength),
                    reinterpret_cast<const char*>(ev.pData));
        break;
      case CLIENT_EVENT_STREAM:  // ev.uStreamID, ev.usCmd, ev.pData, ev.uLength
        streamBack = ev.usCmd == 8 && ev.uLength == big.size() && std::memcmp(ev.pData, big.data(), big.size()) == 0;
        std::printf("stream echoed: cmd %u, %u bytes, %s\n", ev.usCmd, ev.uLength, streamBack ? "as sent" : "WRONG");
        break;
      case CLIENT_EVENT_CONNECT_FAILED:  // ev.nCode: CONNECT_NO_REPLY, _NOT_ACCEPTED, _REFUSED
      case CLIENT_EVENT_TIMEOUT:         // the server has been silent for ~84 s
      case CLIENT_EVENT_PACKET_TIMEOUT:  // the packet was given up (ev.uTag)
      case CLIENT_EVENT_STREAM_FAILED:   // ev.uStreamID, ev.nCode
        std::printf("echo_client: failed (event %d, code %d)\n", int(ev.eType), ev.nCode);
        failed = true;
        break;
      default:  // STREAM_SENT: the server holds the whole stream
        break;
    }
  }
  std::printf("echo_client: peer library %s, session %u, reply time %u ms\n", GetVersion(), peer.SessionID(),
              peer.Stats().uReplyMs);
  peer.Disconnect();  // nothing goes on the wire: the server times the session out
  return packetBack && streamBack ? 0 : 1;
}
