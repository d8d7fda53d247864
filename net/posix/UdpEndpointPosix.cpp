// SPDX-License-Identifier: MIT
// POSIX (Linux) side of CUdpEndpoint: a non-blocking receive loop over
// recvmmsg into preallocated slots, ppoll with an eventfd for waiting and
// waking, sendto for single sends and sendmmsg for batches, where runs of
// datagrams to one peer go as one buffer that the system cuts (UDP_SEGMENT).
#include "net/UdpEndpoint.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

struct CUdpEndpoint::State {
  int fd = -1;
  int wakeFd = -1;
  uint32_t uFilled = 0;  // slots filled by the last Receive
  std::atomic<bool> bSegment{true};  // runs are sent with UDP_SEGMENT
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in peers[kBatch];
  uint32_t lengths[kBatch];   // bytes in the slot (a single datagram cut to kSlotSize)
  uint32_t segments[kBatch];  // length of each datagram the slot holds (the last may be shorter)
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
  // kBatch areas of kReceiveBytes, mapped apart: the system writes into a
  // page only when a datagram reaches it.
  char* slots = nullptr;
};

namespace {

// One receive slot holds what the system hands over in one piece: a single
// datagram, or (UDP_GRO) consecutive datagrams of one sender and length,
// up to 64 KiB.
const size_t kReceiveBytes = 65536;

}  // namespace

CUdpEndpoint::CUdpEndpoint() : m_pState(nullptr), m_uLocalPort(0) {}

CUdpEndpoint::~CUdpEndpoint() { Close(); }

bool CUdpEndpoint::Open() {
  if (m_pState != nullptr) return true;
  State* s = new (std::nothrow) State;
  if (s == nullptr) return false;
  s->fd = static_cast<int>(port::OpenUdpSocket(false));
  s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->fd < 0 || s->wakeFd < 0) {
    if (s->fd >= 0) close(s->fd);
    if (s->wakeFd >= 0) close(s->wakeFd);
    delete s;
    return false;
  }
  void* area = mmap(nullptr, kBatch * kReceiveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    close(s->fd);
    close(s->wakeFd);
    delete s;
    return false;
  }
  s->slots = static_cast<char*>(area);
  // Datagrams that arrive back to back from one sender (or that it sent as
  // one buffer with UDP_SEGMENT) are handed over together; Receive cuts
  // them apart again. Without it (older systems) each comes alone.
  const int one = 1;
  setsockopt(s->fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  memset(s->msgs, 0, sizeof(s->msgs));
  for (uint32_t i = 0; i < kBatch; ++i) {
    s->iov[i].iov_base = s->slots + i * kReceiveBytes;
    s->iov[i].iov_len = kReceiveBytes;
    s->msgs[i].msg_hdr.msg_iov = &s->iov[i];
    s->msgs[i].msg_hdr.msg_iovlen = 1;
    s->msgs[i].msg_hdr.msg_name = &s->peers[i];
    s->msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    s->msgs[i].msg_hdr.msg_control = s->control[i];
    s->msgs[i].msg_hdr.msg_controllen = sizeof s->control[i];
  }
  m_pState = s;
  return true;
}

void CUdpEndpoint::Close() {
  if (m_pState == nullptr) return;
  port::CloseSocket(m_pState->fd);
  close(m_pState->wakeFd);
  munmap(m_pState->slots, kBatch * kReceiveBytes);
  delete m_pState;
  m_pState = nullptr;
  m_uLocalPort = 0;
}

port::SocketHandle CUdpEndpoint::Socket() const {
  return m_pState != nullptr ? static_cast<port::SocketHandle>(m_pState->fd) : port::kInvalidSocket;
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

namespace {

// Datagrams of one segmentation run at most, and its bytes at most: the
// limits of older kernels (64 segments) and of one IPv4 datagram's length.
const uint32_t kMaxRunDatagrams = 64;
const uint32_t kMaxRunBytes = 65000;

// How many datagrams from i on form one run that the system may cut from
// one buffer (UDP_SEGMENT): consecutive, to the same address, all of the
// first one's length but a last one that may be shorter (not empty).
uint32_t RunAt(const CUdpEndpoint::OutDatagram* p, uint32_t i, uint32_t uCount) {
  const uint32_t size = p[i].uLen;
  uint32_t n = 1;
  uint32_t bytes = size;
  if (size == 0) return 1;
  while (i + n < uCount && n < kMaxRunDatagrams) {
    const CUdpEndpoint::OutDatagram& d = p[i + n];
    if (d.uIP != p[i].uIP || d.uPort != p[i].uPort || d.uLen == 0 || d.uLen > size ||
        bytes + d.uLen > kMaxRunBytes)
      break;
    bytes += d.uLen;
    n += 1;
    if (d.uLen < size) break;  // a shorter one ends the run
  }
  return n;
}

// Refusals that mean the system (or the route's device) cannot segment at
// all: the endpoint stops trying.
bool SegmentationUnsupported(int error) { return error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP; }

}  // namespace

uint32_t CUdpEndpoint::SendBatch(const OutDatagram* pDatagrams, uint32_t uCount) {
  if (m_pState == nullptr) return 0;
  State* s = m_pState;
  // Headers for one sendmmsg call, on the stack. A message is one datagram,
  // or one run of datagrams that the system cuts with UDP_SEGMENT into the
  // very datagrams it would have sent one by one: what goes on the wire is
  // the same, at a fraction of the cost per datagram.
  const uint32_t kPerCall = 64;
  const uint32_t kIovs = 256;
  mmsghdr msgs[kPerCall];
  sockaddr_in to[kPerCall];
  uint32_t first[kPerCall];
  uint32_t count[kPerCall];
  alignas(cmsghdr) char control[kPerCall][CMSG_SPACE(sizeof(uint16_t))];
  iovec iov[kIovs];
  uint32_t taken = 0;
  uint32_t next = 0;
  uint32_t plainUntil = 0;  // datagrams before this one go one by one
  while (next < uCount) {
    const bool segment = s->bSegment.load(std::memory_order_relaxed);
    uint32_t m = 0;
    uint32_t used = 0;
    for (uint32_t i = next; i < uCount && m < kPerCall;) {
      const uint32_t n = segment && i >= plainUntil ? RunAt(pDatagrams, i, uCount) : 1;
      if (used + n > kIovs) break;
      mmsghdr& msg = msgs[m];
      memset(&msg, 0, sizeof msg);
      FillAddress(&to[m], pDatagrams[i].uIP, pDatagrams[i].uPort);
      for (uint32_t k = 0; k < n; ++k) {
        iov[used + k].iov_base = const_cast<void*>(pDatagrams[i + k].pData);
        iov[used + k].iov_len = pDatagrams[i + k].uLen;
      }
      msg.msg_hdr.msg_name = &to[m];
      msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msg.msg_hdr.msg_iov = &iov[used];
      msg.msg_hdr.msg_iovlen = n;
      if (n > 1) {
        msg.msg_hdr.msg_control = control[m];
        msg.msg_hdr.msg_controllen = sizeof control[m];
        cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(pDatagrams[i].uLen);
        memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      first[m] = i;
      count[m] = n;
      used += n;
      i += n;
      m += 1;
    }
    const int sent = sendmmsg(s->fd, msgs, m, MSG_NOSIGNAL);
    if (sent > 0) {
      for (int k = 0; k < sent; ++k) taken += count[k];
      next = first[sent - 1] + count[sent - 1];
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (count[0] > 1) {
      // A run refused as a whole: its datagrams go again one by one, so
      // that each meets its own fate as a single datagram would.
      if (sent < 0 && SegmentationUnsupported(errno)) s->bSegment.store(false, std::memory_order_relaxed);
      plainUntil = next + count[0];
    } else {
      next += 1;  // the first one was refused (its error is its own): skip it
    }
  }
  return taken;
}

uint32_t CUdpEndpoint::Receive() {
  State* s = m_pState;
  // The system writes msg_namelen and msg_controllen back: reset them in
  // the slots used.
  for (uint32_t i = 0; i < s->uFilled; ++i) {
    s->msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    s->msgs[i].msg_hdr.msg_controllen = sizeof s->control[i];
  }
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
    int segment = 0;
    msghdr& h = s->msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) memcpy(&segment, CMSG_DATA(c), sizeof segment);
    }
    if (segment > 0 && static_cast<uint32_t>(segment) < len && len <= kReceiveBytes) {
      s->lengths[i] = len;
      s->segments[i] = static_cast<uint32_t>(segment);
    } else {
      s->lengths[i] = len > kSlotSize ? kSlotSize : len;
      s->segments[i] = s->lengths[i];
    }
  }
  return s->uFilled;
}

const char* CUdpEndpoint::Data(uint32_t i) const { return m_pState->slots + i * kReceiveBytes; }

uint32_t CUdpEndpoint::Length(uint32_t i) const { return m_pState->lengths[i]; }

uint32_t CUdpEndpoint::SegmentLength(uint32_t i) const { return m_pState->segments[i]; }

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
