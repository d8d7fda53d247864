// SPDX-License-Identifier: MIT
#include "Forgery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

namespace e2e {

namespace {
sockaddr_in ServerAddress(uint16_t usPort) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(usPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}
}  // namespace

CForger::CForger() : m_fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {
  const int on = 1;
  if (m_fd >= 0 && setsockopt(m_fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
    close(m_fd);
    m_fd = -1;
  }
}

CForger::~CForger() {
  if (m_fd >= 0) close(m_fd);
}

bool CForger::Send(uint32_t uSrcIP, uint16_t usSrcPort, uint16_t usDstPort, const void* pData, uint32_t uLen) {
  char packet[sizeof(iphdr) + sizeof(udphdr) + IM_MAX_DATAGRAM + 64];
  if (uLen > sizeof packet - sizeof(iphdr) - sizeof(udphdr)) return false;
  iphdr ip = {};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = uSrcIP;  // the first octet in the low byte is network order on x86
  ip.daddr = htonl(INADDR_LOOPBACK);
  ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + sizeof(udphdr) + uLen));  // the kernel fills the checksum
  udphdr udp = {};
  udp.source = htons(usSrcPort);
  udp.dest = htons(usDstPort);
  udp.len = htons(static_cast<uint16_t>(sizeof udp + uLen));
  udp.check = 0;  // none: optional over IPv4
  std::memcpy(packet, &ip, sizeof ip);
  std::memcpy(packet + sizeof ip, &udp, sizeof udp);
  std::memcpy(packet + sizeof ip + sizeof udp, pData, uLen);
  const sockaddr_in to = ServerAddress(usDstPort);
  const size_t total = sizeof ip + sizeof udp + uLen;
  return sendto(m_fd, packet, total, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(total);
}

CProbe::CProbe(uint32_t uIP) : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), m_usPort(0) {
  if (m_fd < 0) return;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = uIP;
  socklen_t len = sizeof local;
  if (bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    close(m_fd);
    m_fd = -1;
    return;
  }
  m_usPort = ntohs(local.sin_port);
}

CProbe::~CProbe() {
  if (m_fd >= 0) close(m_fd);
}

bool CProbe::Open(uint16_t usServerPort, Reply* pReply, int timeoutMs) {
  char request[IM_HEAD_SIZE];
  BuildCreateRequest(request, 1);
  const sockaddr_in to = ServerAddress(usServerPort);
  if (sendto(m_fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof request)
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buffer[2048];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n < static_cast<ssize_t>(IM_HEAD_SIZE)) continue;
    const IMHead head = LoadHead(buffer);
    if (head.usCmd != IM_CMD_CREATE_REPLY) continue;
    pReply->uSessionID = head.uSessionID;
    pReply->uWindowStart = head.uStreamID;
    return true;
  }
  return false;
}

std::vector<std::string> CProbe::Receive() {
  std::vector<std::string> out;
  char buffer[2048];
  for (;;) {
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0) break;
    out.emplace_back(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::vector<COldGenerator::Fit> COldGenerator::Search(const std::vector<CProbe::Reply>& observed, uint32_t uFromSeed,
                                                      uint32_t uToSeed, uint32_t uMaxStart) {
  std::vector<Fit> fits;
  std::vector<uint32_t> draws(uMaxStart + 3 * observed.size());
  for (uint32_t seed = uFromSeed; seed <= uToSeed; ++seed) {
    COldGenerator gen(seed);
    for (uint32_t& d : draws) d = gen.Next();
    for (uint32_t start = 0; start < uMaxStart; start += 3) {
      bool fit = true;
      for (uint32_t k = 0; k < observed.size() && fit; ++k) {
        const uint32_t serial = start / 3 + k;
        fit = observed[k].uSessionID == Id(serial, draws[start + 3 * k]) &&
              TickPartFits(observed[k].uWindowStart, WindowStartBase(serial, draws[start + 3 * k + 2]));
      }
      if (fit) fits.push_back(Fit{seed, start});
    }
  }
  return fits;
}

}  // namespace e2e
