// SPDX-License-Identifier: MIT
// Winsock side of CUdpEndpoint: a non-blocking recvfrom loop into
// preallocated slots, an event for "datagram queued" (WSAEventSelect) and
// another for waking, both waited on together, sendto for sending (waiting
// for room when the send buffer is full).
#include "net/UdpEndpoint.h"

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <string.h>

#include <new>

namespace {
// Longest wait for room in the send buffer before sendto is tried again.
const long kSendRetryWaitMicros = 50000;
}  // namespace

struct CUdpEndpoint::State {
  SOCKET sock = INVALID_SOCKET;
  HANDLE readable = nullptr;  // auto-reset: set by Winsock when a datagram is queued
  HANDLE wake = nullptr;      // manual-reset: set once by Wake, never cleared
  bool started = false;       // WSAStartup succeeded
  uint32_t uFilled = 0;
  sockaddr_in peers[kBatch];
  uint32_t lengths[kBatch];
  char slots[kBatch][kSlotSize];

  ~State() {
    port::CloseSocket(static_cast<port::SocketHandle>(sock));
    if (readable != nullptr) CloseHandle(readable);
    if (wake != nullptr) CloseHandle(wake);
    if (started) WSACleanup();
  }
};

CUdpEndpoint::CUdpEndpoint() : m_pState(nullptr), m_uLocalPort(0) {}

CUdpEndpoint::~CUdpEndpoint() { Close(); }

bool CUdpEndpoint::Open() {
  if (m_pState != nullptr) return true;
  State* s = new (std::nothrow) State;
  if (s == nullptr) return false;
  WSADATA wsa;
  s->started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  if (s->started) s->sock = static_cast<SOCKET>(port::OpenUdpSocket(false));
  s->readable = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  s->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // WSAEventSelect also makes the socket non-blocking.
  if (s->sock == INVALID_SOCKET || s->readable == nullptr || s->wake == nullptr ||
      WSAEventSelect(s->sock, s->readable, FD_READ) != 0) {
    delete s;
    return false;
  }
  memset(s->slots, 0, sizeof(s->slots));
  m_pState = s;
  return true;
}

void CUdpEndpoint::Close() {
  if (m_pState == nullptr) return;
  delete m_pState;
  m_pState = nullptr;
  m_uLocalPort = 0;
}

port::SocketHandle CUdpEndpoint::Socket() const {
  return m_pState != nullptr ? static_cast<port::SocketHandle>(m_pState->sock) : port::kInvalidSocket;
}

bool CUdpEndpoint::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  if (m_pState == nullptr || uPort > 0xFFFF || (pData == nullptr && uLen != 0) || uLen > 0x7FFFFFFF) return false;
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(uPort));
  const unsigned char ip[4] = {static_cast<unsigned char>(uIP), static_cast<unsigned char>(uIP >> 8),
                               static_cast<unsigned char>(uIP >> 16), static_cast<unsigned char>(uIP >> 24)};
  memcpy(&to.sin_addr.s_addr, ip, 4);
  // WSAEventSelect made the socket non-blocking, so a full send buffer
  // refuses the datagram with WSAEWOULDBLOCK (Wine does so under any burst).
  // Wait until the socket can send and try again: a send blocks, as on the
  // POSIX side, rather than losing the datagram.
  for (;;) {
    const int sent = sendto(m_pState->sock, static_cast<const char*>(pData), static_cast<int>(uLen), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != SOCKET_ERROR) return static_cast<uint32_t>(sent) == uLen;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(m_pState->sock, &writable);
    timeval wait = {0, kSendRetryWaitMicros};
    if (select(0, nullptr, &writable, nullptr, &wait) == SOCKET_ERROR) return false;
  }
}

// Winsock has no call that sends several datagrams: one sendto each.
uint32_t CUdpEndpoint::SendBatch(const OutDatagram* pDatagrams, uint32_t uCount) {
  uint32_t taken = 0;
  for (uint32_t i = 0; i < uCount; ++i) {
    const OutDatagram& d = pDatagrams[i];
    if (SendTo(d.pData, d.uLen, d.uIP, d.uPort)) ++taken;
  }
  return taken;
}

uint32_t CUdpEndpoint::Receive() {
  State* s = m_pState;
  uint32_t n = 0;
  while (n < kBatch) {
    int fromLen = sizeof(sockaddr_in);
    const int got = recvfrom(s->sock, s->slots[n], static_cast<int>(kSlotSize), 0,
                             reinterpret_cast<sockaddr*>(&s->peers[n]), &fromLen);
    if (got != SOCKET_ERROR) {
      s->lengths[n++] = static_cast<uint32_t>(got);
      continue;
    }
    const int err = WSAGetLastError();
    if (err == WSAEMSGSIZE) {  // longer than the slot: its beginning fills the slot
      s->lengths[n++] = kSlotSize;
      continue;
    }
    if (err == WSAECONNRESET) continue;  // an ICMP report, not a datagram
    break;                               // WSAEWOULDBLOCK: nothing more queued
  }
  s->uFilled = n;
  return n;
}

const char* CUdpEndpoint::Data(uint32_t i) const { return m_pState->slots[i]; }

uint32_t CUdpEndpoint::Length(uint32_t i) const { return m_pState->lengths[i]; }

uint32_t CUdpEndpoint::SegmentLength(uint32_t i) const { return m_pState->lengths[i]; }

uint32_t CUdpEndpoint::PeerIP(uint32_t i) const {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&m_pState->peers[i].sin_addr.s_addr);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint32_t CUdpEndpoint::PeerPort(uint32_t i) const { return ntohs(m_pState->peers[i].sin_port); }

void CUdpEndpoint::Wait(uint64_t uMicros) {
  const uint64_t ms = (uMicros + 999u) / 1000u;
  HANDLE events[2] = {m_pState->readable, m_pState->wake};
  WaitForMultipleObjects(2, events, FALSE, ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
}

void CUdpEndpoint::Wake() { SetEvent(m_pState->wake); }
