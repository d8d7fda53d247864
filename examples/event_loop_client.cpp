// SPDX-License-Identifier: MIT
// Clients of a DgramFlow server driven from the application's own event
// loop, as a program that waits on many things at once does: no peer blocks
// in Service. The loop waits with poll() on every peer's socket
// (SocketHandle) for no longer than the earliest peer timer (NextTimerMs) or
// the application's own, then services the peers with Service(0, ...)
// until they have no event left.
//
// Four peers connect; on the application's timer, every 100 ms, each sends
// the next of its 5 acknowledged packets. It exits 0 once every echo came
// back, 1 when one did not (within a minute).
//
//   usage: event_loop_client [HOST [PORT]]   (default 127.0.0.1 7400)
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ClientPeer.h"
using namespace dgfclient;

namespace {

const int kPeers = 4;
const uint32_t kPackets = 5;
const uint32_t kSendEveryMs = 100;

// The application's side of one connection.
struct Connection {
  CClientPeer peer;
  bool connected = false;
  uint32_t sent = 0;
  uint32_t echoed = 0;  // bit n: packet n came back
  bool failed = false;
};

uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// What the application does with one event of a peer.
void HandleEvent(int i, Connection& c, const ClientEvent& ev) {
  switch (ev.eType) {
    case CLIENT_EVENT_CONNECTED:
      c.connected = true;
      std::printf("peer %d: connected, session %u, local port %u\n", i, c.peer.SessionID(), c.peer.LocalPort());
      break;
    case CLIENT_EVENT_PACKET: {  // packet n travels with usCmd 16 + n and n as its payload
      uint32_t n = 0;
      if (ev.uLength == sizeof n) std::memcpy(&n, ev.pData, sizeof n);
      if (ev.uLength == sizeof n && n < kPackets && ev.usCmd == 16 + n) c.echoed |= 1u << n;
      break;
    }
    case CLIENT_EVENT_CONNECT_FAILED:
    case CLIENT_EVENT_TIMEOUT:
    case CLIENT_EVENT_PACKET_TIMEOUT:
      std::printf("peer %d: failed (event %d, code %d)\n", i, int(ev.eType), ev.nCode);
      c.failed = true;
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const long port = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 7400;
  if (argc > 3 || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: event_loop_client [HOST [PORT]]\n");
    return 2;
  }
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kPeers; ++i) {
    conns.emplace_back(new Connection);
    if (!conns.back()->peer.Connect(host, uint16_t(port))) {
      std::fprintf(stderr, "event_loop_client: cannot connect to %s\n", host);
      return 1;
    }
  }
  const uint64_t deadline = NowMs() + 60000;
  uint64_t nextSend = NowMs() + kSendEveryMs;
  std::vector<pollfd> fds(kPeers);  // one per peer, refilled before each poll
  for (;;) {
    bool done = true, failed = false;
    for (auto& c : conns) {
      done = done && c->echoed == (1u << kPackets) - 1;
      failed = failed || c->failed;
    }
    if (done || failed || NowMs() >= deadline) break;

    // Wait for a datagram on any peer's socket, the earliest peer timer or
    // the application's own timer, whichever comes first.
    uint64_t wait = nextSend > NowMs() ? nextSend - NowMs() : 0;
    for (int i = 0; i < kPeers; ++i) {
      fds[i] = pollfd{int(conns[i]->peer.SocketHandle()), POLLIN, 0};
      wait = std::min<uint64_t>(wait, conns[i]->peer.NextTimerMs());  // UINT32_MAX: no timer
    }
    poll(fds.data(), fds.size(), int(wait));

    // Service every peer whose socket is readable or whose timer has come,
    // and take its events until it has none left.
    for (int i = 0; i < kPeers; ++i) {
      Connection& c = *conns[i];
      if (!(fds[i].revents & POLLIN) && c.peer.NextTimerMs() != 0) continue;
      ClientEvent ev;
      while (c.peer.Service(0, &ev) == 1) HandleEvent(i, c, ev);
    }

    // The application's timer: each connected peer sends its next packet.
    if (NowMs() >= nextSend) {
      nextSend += kSendEveryMs;
      for (auto& c : conns) {
        if (!c->connected || c->sent == kPackets) continue;
        const uint32_t n = c->sent++;
        c->peer.SendPacket(uint16_t(16 + n), &n, sizeof n, /*acknowledged=*/true);
      }
    }
  }
  int missing = 0;
  for (int i = 0; i < kPeers; ++i) {
    int echoed = 0;
    for (uint32_t n = 0; n < kPackets; ++n) echoed += (conns[i]->echoed >> n) & 1;
    std::printf("peer %d: %d of %u packets echoed\n", i, echoed, kPackets);
    missing += int(kPackets) - echoed;
    conns[i]->peer.Disconnect();
  }
  std::printf("event_loop_client: peer library %s, %d echoes missing\n", GetVersion(), missing);
  return missing == 0 ? 0 : 1;
}
