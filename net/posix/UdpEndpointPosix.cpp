// POSIX (Linux) side of CUdpEndpoint: a non-blocking receive loop over
// recvmmsg into preallocated slots, ppoll with an eventfd for waiting and
// waking, sendto for sending.
#include "net/UdpEndpoint.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

struct CUdpEndpoint::State {
  int fd = -1;
  int wakeFd = -1;
  uint32_t uLocalPort = 0;
  uint32_t uFilled = 0;  // slots filled by the last Receive
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in peers[kBatch];
  uint32_t lengths[kBatch];
  char slots[kBatch][kSlotSize];
};

CUdpEndpoint::CUdpEndpoint() : m_pState(nullptr) {}

CUdpEndpoint::~CUdpEndpoint() { Close(); }

bool CUdpEndpoint::Open() {
  if (m_pState != nullptr) return true;
  State* s = new (std::nothrow) State;
  if (s == nullptr) return false;
  s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->fd < 0 || s->wakeFd < 0) {
    if (s->fd >= 0) close(s->fd);
    if (s->wakeFd >= 0) close(s->wakeFd);
    delete s;
    return false;
  }
  memset(s->msgs, 0, sizeof(s->msgs));
  memset(s->slots, 0, sizeof(s->slots));
  for (uint32_t i = 0; i < kBatch; ++i) {
    s->iov[i].iov_base = s->slots[i];
    s->iov[i].iov_len = kSlotSize;
    s->msgs[i].msg_hdr.msg_iov = &s->iov[i];
    s->msgs[i].msg_hdr.msg_iovlen = 1;
    s->msgs[i].msg_hdr.msg_name = &s->peers[i];
    s->msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  m_pState = s;
  return true;
}

void CUdpEndpoint::Close() {
  if (m_pState == nullptr) return;
  close(m_pState->fd);
  close(m_pState->wakeFd);
  delete m_pState;
  m_pState = nullptr;
}

bool CUdpEndpoint::Bind(uint32_t uPort) {
  if (m_pState == nullptr || uPort > 0xFFFF) return false;
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(uPort));
  if (bind(m_pState->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  socklen_t len = sizeof(addr);
  if (getsockname(m_pState->fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    m_pState->uLocalPort = ntohs(addr.sin_port);
  }
  return true;
}

uint32_t CUdpEndpoint::LocalPort() const { return m_pState != nullptr ? m_pState->uLocalPort : 0; }

int32_t CUdpEndpoint::GetBufferSize(bool bReceive) const {
  if (m_pState == nullptr) return -1;
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(m_pState->fd, SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF, &value, &len) != 0) return -1;
  return value;
}

// Linux stores twice the requested size (the other half pays for its
// bookkeeping) and reports the stored value; a request is therefore met when
// the stored size is at least twice the request.
bool CUdpEndpoint::SetBufferSize(bool bReceive, int32_t nBytes) {
  if (m_pState == nullptr || nBytes < 0) return false;
  int want = nBytes;
  const int32_t nFloor = ReceiveBufferFloor();
  if (bReceive && want < nFloor) want = nFloor;
  const int before = GetBufferSize(bReceive);
  if (before >= 0 && before / 2 >= want) return true;  // never shrink
  const int fd = m_pState->fd;
  // Past the system maximum where the process may do so (CAP_NET_ADMIN),
  // otherwise up to the maximum.
  if (setsockopt(fd, SOL_SOCKET, bReceive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &want, sizeof(want)) != 0 &&
      setsockopt(fd, SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF, &want, sizeof(want)) != 0) {
    return false;
  }
  // A system maximum below the default would have shrunk the buffer: put the
  // old size back.
  if (GetBufferSize(bReceive) < before) {
    int old = before / 2;
    setsockopt(fd, SOL_SOCKET, bReceive ? SO_RCVBUF : SO_SNDBUF, &old, sizeof(old));
  }
  return true;
}

// The sockaddr of an address in the interface's convention (first octet in
// the low byte).
static void FillAddress(sockaddr_in* to, uint32_t uIP, uint32_t uPort) {
  memset(to, 0, sizeof(*to));
  to->sin_family = AF_INET;
  to->sin_port = htons(static_cast<uint16_t>(uPort));
  const unsigned char ip[4] = {static_cast<unsigned char>(uIP), static_cast<unsigned char>(uIP >> 8),
                               static_cast<unsigned char>(uIP >> 16), static_cast<unsigned char>(uIP >> 24)};
  memcpy(&to->sin_addr.s_addr, ip, 4);
}

bool CUdpEndpoint::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  if (m_pState == nullptr || uPort > 0xFFFF || (pData == nullptr && uLen != 0)) return false;
  sockaddr_in to;
  FillAddress(&to, uIP, uPort);
  for (;;) {
    const ssize_t sent =
        sendto(m_pState->fd, pData, uLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent >= 0) return static_cast<uint32_t>(sent) == uLen;
    if (errno != EINTR) return false;
  }
}

uint32_t CUdpEndpoint::SendBatch(const OutDatagram* pDatagrams, uint32_t uCount) {
  if (m_pState == nullptr) return 0;
  // Headers for one sendmmsg call, on the stack: callers pass at most a few
  // dozen datagrams at a time.
  const uint32_t kPerCall = 64;
  mmsghdr msgs[kPerCall];
  iovec iov[kPerCall];
  sockaddr_in to[kPerCall];
  uint32_t taken = 0;
  uint32_t next = 0;
  while (next < uCount) {
    const uint32_t n = uCount - next < kPerCall ? uCount - next : kPerCall;
    memset(msgs, 0, sizeof(mmsghdr) * n);
    for (uint32_t i = 0; i < n; ++i) {
      const OutDatagram& d = pDatagrams[next + i];
      FillAddress(&to[i], d.uIP, d.uPort);
      iov[i].iov_base = const_cast<void*>(d.pData);
      iov[i].iov_len = d.uLen;
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(m_pState->fd, msgs, n, MSG_NOSIGNAL);
    if (sent > 0) {
      taken += static_cast<uint32_t>(sent);
      next += static_cast<uint32_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      next += 1;  // the first one was refused (its error is its own): skip it
    }
  }
  return taken;
}

uint32_t CUdpEndpoint::Receive() {
  State* s = m_pState;
  // msg_namelen is written back by the system: reset it in the slots used.
  for (uint32_t i = 0; i < s->uFilled; ++i) s->msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  // MSG_TRUNC makes msg_len the datagram's full length, even when the slot
  // held only its beginning.
  const int n = recvmmsg(s->fd, s->msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n <= 0) {
    s->uFilled = 0;
    return 0;
  }
  s->uFilled = static_cast<uint32_t>(n);
  for (uint32_t i = 0; i < s->uFilled; ++i) {
    const uint32_t len = s->msgs[i].msg_len;
    s->lengths[i] = len > kSlotSize ? kSlotSize : len;
  }
  return s->uFilled;
}

const char* CUdpEndpoint::Data(uint32_t i) const { return m_pState->slots[i]; }

uint32_t CUdpEndpoint::Length(uint32_t i) const { return m_pState->lengths[i]; }

uint32_t CUdpEndpoint::PeerIP(uint32_t i) const {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&m_pState->peers[i].sin_addr.s_addr);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint32_t CUdpEndpoint::PeerPort(uint32_t i) const { return ntohs(m_pState->peers[i].sin_port); }

void CUdpEndpoint::Wait(uint64_t uMicros) {
  pollfd fds[2];
  fds[0].fd = m_pState->fd;
  fds[0].events = POLLIN;
  fds[1].fd = m_pState->wakeFd;
  fds[1].events = POLLIN;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(uMicros / 1000000u);
  ts.tv_nsec = static_cast<long>(uMicros % 1000000u) * 1000;
  ppoll(fds, 2, &ts, nullptr);  // EINTR: the caller loops anyway
}

void CUdpEndpoint::Wake() {
  const uint64_t one = 1;
  // The counter is never read back, so every later poll sees it set.
  const ssize_t r = write(m_pState->wakeFd, &one, sizeof(one));
  (void)r;
}
