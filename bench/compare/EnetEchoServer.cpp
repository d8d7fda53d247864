// SPDX-License-Identifier: MIT
// enet-echo: the ENet side's server of the comparison. One thread, and ENet
// used the way its documentation shows: a host per port, enet_host_service
// in a loop, every packet received echoed back to its peer on the same
// channel with the same flags (reliable ones reliable).
//
//   enet-echo [--port N] [--hosts K] [--peers N] [--receive-buffer BYTES]
//
// K hosts on ports N to N+K-1 (default 1 on 7600; N 0: each host on a port
// that the system chooses, named on the listening line), each with room for N
// peers (default and most 4 095, ENet's limit per host). The receive buffer
// of each host's socket is raised to BYTES (default 4 MiB, with
// SO_RCVBUFFORCE where permitted, as DgramFlow's network library does for
// its own sockets). Prints "listening <port> ..." once it serves and a
// summary with the CPU time used to stderr when SIGTERM or SIGINT ends it.
#include <enet/enet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/Args.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Counters {
  unsigned long long connects = 0, disconnects = 0, echoed = 0, bytes = 0, refused = 0;
};

void Handle(const ENetEvent& ev, Counters* c) {
  switch (ev.type) {
    case ENET_EVENT_TYPE_CONNECT:
      ++c->connects;
      break;
    case ENET_EVENT_TYPE_RECEIVE: {
      const enet_uint32 flags = ev.packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED);
      ENetPacket* out = enet_packet_create(ev.packet->data, ev.packet->dataLength, flags);
      if (out == nullptr || enet_peer_send(ev.peer, ev.channelID, out) < 0) {
        if (out != nullptr) enet_packet_destroy(out);
        ++c->refused;
      } else {
        ++c->echoed;
        c->bytes += ev.packet->dataLength;
      }
      enet_packet_destroy(ev.packet);
      break;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
      ++c->disconnects;
      break;
    default:
      break;
  }
}

void RaiseReceiveBuffer(ENetSocket socket, int bytes) {
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int Usage(const char* why, const char* arg) {
  if (why != nullptr) std::fprintf(stderr, "enet-echo: %s%s%s\n", why, arg ? ": " : "", arg ? arg : "");
  std::fprintf(stderr,
               "usage: enet-echo [--port N] [--hosts K] [--peers N] [--receive-buffer BYTES]\n"
               "  --port N                first UDP port (default 7600; 0: ports that the system chooses)\n"
               "  --hosts K               hosts on ports N to N+K-1 (default 1)\n"
               "  --peers N               peers per host, 1 to 4095 (default 4095)\n"
               "  --receive-buffer BYTES  each socket's receive buffer (default 4 MiB)\n");
  return why != nullptr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t port = 7600, hosts = 1, peers = ENET_PROTOCOL_MAXIMUM_PEER_ID, receiveBuffer = 4u << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return Usage(nullptr, nullptr);
    if (i + 1 >= argc) return Usage("missing value after", argv[i]);
    const char* v = argv[++i];
    bool ok = false;
    if (a == "--port")
      ok = toolargs::ParseU32(v, 0, 65535, &port);
    else if (a == "--hosts")
      ok = toolargs::ParseU32(v, 1, 1000, &hosts);
    else if (a == "--peers")
      ok = toolargs::ParseU32(v, 1, ENET_PROTOCOL_MAXIMUM_PEER_ID, &peers);
    else if (a == "--receive-buffer")
      ok = toolargs::ParseU32(v, 1024, 1u << 30, &receiveBuffer);
    else
      return Usage("unknown option", a.c_str());
    if (!ok) return Usage("bad value", v);
  }
  if (port + hosts - 1 > 65535) return Usage("ports beyond 65535", nullptr);
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "enet-echo: enet_initialize failed\n");
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  std::vector<ENetHost*> all;
  std::string line = "listening";
  for (uint32_t h = 0; h < hosts; ++h) {
    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(port == 0 ? 0 : port + h);
    ENetHost* host = enet_host_create(&address, peers, 1, 0, 0);
    ENetAddress bound;
    if (host == nullptr || enet_socket_get_address(host->socket, &bound) != 0) {
      std::fprintf(stderr, "enet-echo: cannot serve UDP port %u\n", address.port);
      return 1;
    }
    RaiseReceiveBuffer(host->socket, static_cast<int>(receiveBuffer));
    all.push_back(host);
    line += " " + std::to_string(bound.port);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  Counters c;
  ENetEvent ev;
  if (all.size() == 1) {
    // The usual ENet server loop: the service call waits for a datagram.
    while (!g_stop) {
      const int r = enet_host_service(all[0], &ev, 10);
      if (r > 0) Handle(ev, &c);
      if (r < 0) break;
    }
  } else {
    // Several hosts: wait on all their sockets, then service each.
    std::vector<pollfd> fds;
    for (ENetHost* host : all) fds.push_back(pollfd{host->socket, POLLIN, 0});
    while (!g_stop) {
      poll(fds.data(), fds.size(), 10);
      for (ENetHost* host : all) {
        while (enet_host_service(host, &ev, 0) > 0) Handle(ev, &c);
      }
    }
  }

  rusage ru;
  std::memset(&ru, 0, sizeof ru);
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr,
               "enet-echo: connects %llu, disconnects %llu, packets echoed %llu (%llu bytes), refused %llu; "
               "cpu user %.2f s, system %.2f s\n",
               c.connects, c.disconnects, c.echoed, c.bytes, c.refused,
               ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
  for (ENetHost* host : all) enet_host_destroy(host);
  enet_deinitialize();
  return 0;
}
