// SPDX-License-Identifier: MIT
// POSIX sockets behind client/ClientSocket.h.
#include "client/ClientSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <linux/errqueue.h>
#include <sys/epoll.h>
#endif

#include "platform/Socket.h"

namespace dgfclient {

namespace {

// Takes the port in host order. The address goes in unconverted, in the form ResolveIPv4 yields.
sockaddr_in MakeAddr(uint32_t uIP, uint16_t usPort) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = uIP;  // first octet in the low byte is network order in memory
  sa.sin_port = htons(usPort);
  return sa;
}

// The run of datagrams that a socket of the calling thread holds: to one
// address, all of uSize bytes but a shorter last one (which ends the run).
// One socket holds at a time per thread; another one's send first sends it.
struct HeldRun {
  static const uint32_t kMaxDatagrams = 64;  // what every kernel with UDP_SEGMENT cuts
  // Bounds the whole run. No held datagram can exceed it either, so uSize fits the 16-bit segment
  // size that SendRun hands to the kernel.
  static const uint32_t kMaxBytes = 65000;
  // Null while nothing is held. SendHeld compares it with this, so it leaves another socket's run
  // alone.
  const CClientSocket* pOwner = nullptr;
  int fd = -1;
  sockaddr_in to;
  // Size of the run's first datagram. It is never 0 while a run is held, since the loops in
  // SendRun step by it.
  uint32_t uSize = 0;
  uint32_t uCount = 0;
  uint32_t uBytes = 0;
  // Set by a datagram shorter than uSize. The kernel cuts at multiples of uSize, so nothing can
  // follow a short one.
  bool bClosed = false;
  uint8_t data[kMaxBytes];
};
// Allocated at the thread's first held send, so a thread that never holds does not pay for the
// buffer.
thread_local std::unique_ptr<HeldRun> t_pRun;

// Cleared when the system cannot cut a buffer into datagrams.
std::atomic<bool> g_bSegment{true};

// The header of one recvmsg into buf (capacity bytes), the sender's address
// into *pFrom, ancillary data into control (none when controlLen is 0).
msghdr ReceiveHeader(sockaddr_in* pFrom, iovec* pIov, void* buf, size_t capacity, char* control, size_t controlLen) {
  pIov->iov_base = buf;
  pIov->iov_len = capacity;
  msghdr h;
  std::memset(&h, 0, sizeof h);
  h.msg_name = pFrom;
  h.msg_namelen = sizeof *pFrom;
  h.msg_iov = pIov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = controlLen;
  return h;
}

// Retries only when a signal interrupts the call. On any other error, a full send buffer included,
// it returns false and the datagram is not sent.
bool SendOne(int fd, const void* pData, uint32_t uLen, const sockaddr_in& sa) {
  for (;;) {
    const ssize_t n = sendto(fd, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Sends the thread's held run and empties it.
void SendRun(HeldRun& r) {
  // A lone datagram needs no cutting and takes the plain path. Relaxed order is enough: the flag
  // guards no other data, and a thread that sees the change late just tries once more and falls
  // back.
  if (r.uCount > 1 && g_bSegment.load(std::memory_order_relaxed)) {
    iovec iov;
    iov.iov_base = r.data;
    iov.iov_len = r.uBytes;
    msghdr h;
    std::memset(&h, 0, sizeof h);
    h.msg_name = &r.to;
    h.msg_namelen = sizeof r.to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    std::memset(control, 0, sizeof control);
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    // msg_controllen has to be set by now: CMSG_FIRSTHDR returns null when it is too small for a
    // header.
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(r.uSize);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    ssize_t n;
    do {
      n = sendmsg(r.fd, &h, 0);
    } while (n < 0 && errno == EINTR);
    // These errors are taken to mean that segmentation itself is not available, so all threads
    // stop trying it. Other errors concern this run only and leave the flag set.
    if (n < 0 && (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
      g_bSegment.store(false, std::memory_order_relaxed);
    // Refused as a whole: each datagram again on its own, to meet its own fate.
    if (n < 0) {
      // With uSize 1200 and 3100 bytes held, the pieces start at 0, 1200 and 2400, and the last
      // has 3100 - 2400 = 700 bytes. Results are dropped, as SendTo has already returned true for
      // them.
      for (uint32_t at = 0; at < r.uBytes; at += r.uSize)
        SendOne(r.fd, r.data + at, r.uBytes - at < r.uSize ? r.uBytes - at : r.uSize, r.to);
    }
  } else {
    for (uint32_t at = 0, i = 0; i < r.uCount; ++i, at += r.uSize)
      SendOne(r.fd, r.data + at, r.uBytes - at < r.uSize ? r.uBytes - at : r.uSize, r.to);
  }
  // fd, to and uSize keep their old values; with no owner, SendTo sets them again before they are
  // next used.
  r.pOwner = nullptr;
  r.uCount = 0;
  r.uBytes = 0;
  r.bClosed = false;
}

}  // namespace

CClientSocket::CClientSocket()
    : m_handle(-1), m_usLocalPort(0), m_uHoldDepth(0), m_uPendingAt(0), m_uPendingSegment(0), m_uPendingIP(0),
      m_usPendingPort(0), m_bCoalesced(false) {}

CClientSocket::~CClientSocket() { Close(); }

bool CClientSocket::Open(uint32_t uLocalIP, uint16_t usLocalPort, uint32_t uBufferBytes) {
  Close();
  const port::SocketHandle socket = port::OpenUdpSocket(true);
  if (socket == port::kInvalidSocket) return false;
  if (uBufferBytes != 0) {
    port::SetSocketBuffer(socket, true, static_cast<int32_t>(uBufferBytes));
    port::SetSocketBuffer(socket, false, static_cast<int32_t>(uBufferBytes));
  }
  if (!port::BindUdp(socket, uLocalIP, usLocalPort)) {
    port::CloseSocket(socket);
    return false;
  }
  const int fd = static_cast<int>(socket);
  const int one = 1;
  m_bCoalesced = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  // A port where nothing listens is known at once rather than after the
  // handshake's time-out: RecvFrom reports it.
  port::ReportPortUnreachable(socket);
  m_handle = socket;
  m_usLocalPort = static_cast<uint16_t>(port::LocalPort(socket));
  return true;
}

void CClientSocket::Close() {
  SendHeld();
  m_Pending.clear();
  m_uPendingAt = 0;
  port::CloseSocket(m_handle);
  m_handle = -1;
  m_usLocalPort = 0;
}

// During a hold, true means only that the datagram was copied into the run; a later send error is
// not reported.
bool CClientSocket::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort) {
  if (m_handle < 0) return false;
  const sockaddr_in sa = MakeAddr(uIP, usPort);
  // An empty datagram would make uSize 0 and the loops in SendRun endless, and one above kMaxBytes
  // does not fit the buffer, so both bypass the run.
  if (m_uHoldDepth == 0 || uLen == 0 || uLen > HeldRun::kMaxBytes) {
    SendHeld();  // what is held goes first
    return SendOne(static_cast<int>(m_handle), pData, uLen, sa);
  }
  if (!t_pRun) t_pRun.reset(new HeldRun());
  HeldRun& r = *t_pRun;
  // After 1200, 1200 and 700 bytes to one address the run is closed with uCount 3, and a fourth
  // datagram starts a new run. So does one larger than uSize.
  const bool joins = r.pOwner == this && !r.bClosed && uLen <= r.uSize && r.uCount < HeldRun::kMaxDatagrams &&
                     r.uBytes + uLen <= HeldRun::kMaxBytes && r.to.sin_addr.s_addr == sa.sin_addr.s_addr &&
                     r.to.sin_port == sa.sin_port;
  if (!joins) {
    // The old run may be another socket's; it goes out on its own r.fd. SendRun also zeroes
    // uBytes, so the copy below starts at offset 0.
    if (r.pOwner != nullptr) SendRun(r);
    r.pOwner = this;
    r.fd = static_cast<int>(m_handle);
    r.to = sa;
    r.uSize = uLen;
  }
  std::memcpy(r.data + r.uBytes, pData, uLen);
  r.uBytes += uLen;
  r.uCount += 1;
  if (uLen < r.uSize) r.bClosed = true;
  return true;
}

void CClientSocket::EndHold() {
  // Holds nest, and only the end of the outermost one sends. An unmatched call is ignored, which
  // keeps the unsigned depth from wrapping.
  if (m_uHoldDepth == 0) return;
  if (--m_uHoldDepth == 0) SendHeld();
}

void CClientSocket::SendHeld() {
  if (t_pRun && t_pRun->pOwner == this) SendRun(*t_pRun);
}

int32_t CClientSocket::RecvFrom(void* pBuf, uint32_t uCapacity, uint32_t* pIP, uint16_t* pPort) {
  if (m_handle < 0) return kError;
  if (m_uPendingAt < m_Pending.size()) {
    const uint32_t left = static_cast<uint32_t>(m_Pending.size()) - m_uPendingAt;
    const uint32_t n = left < m_uPendingSegment ? left : m_uPendingSegment;
    std::memcpy(pBuf, m_Pending.data() + m_uPendingAt, n < uCapacity ? n : uCapacity);
    m_uPendingAt += n;
    *pIP = m_uPendingIP;
    *pPort = m_usPendingPort;
    return static_cast<int32_t>(n);
  }
  // A piece of several datagrams needs room for all of them: it lands in
  // the thread's own buffer, and what follows its first datagram is kept.
  static const uint32_t kPieceBytes = 65536;
  thread_local std::unique_ptr<uint8_t[]> t_pPiece;
  if (m_bCoalesced && !t_pPiece) t_pPiece.reset(new uint8_t[kPieceBytes]);
  uint8_t* into = m_bCoalesced ? t_pPiece.get() : static_cast<uint8_t*>(pBuf);
  for (;;) {
    sockaddr_in sa;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr h = ReceiveHeader(&sa, &iov, into, m_bCoalesced ? kPieceBytes : uCapacity, control,
                             m_bCoalesced ? sizeof control : 0);
    // MSG_TRUNC reports the datagram's real length, so oversize input is seen as such.
    const ssize_t n = recvmsg(static_cast<int>(m_handle), &h, MSG_TRUNC);
    if (n >= 0) {
      *pIP = sa.sin_addr.s_addr;
      *pPort = ntohs(sa.sin_port);
      uint32_t len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(n);
      if (!m_bCoalesced) return static_cast<int32_t>(len);
      int segment = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      }
      if (segment > 0 && static_cast<uint32_t>(segment) < len && len <= kPieceBytes) {
        m_Pending.assign(into + segment, into + len);
        m_uPendingAt = 0;
        m_uPendingSegment = static_cast<uint32_t>(segment);
        m_uPendingIP = *pIP;
        m_usPendingPort = *pPort;
        len = static_cast<uint32_t>(segment);
      }
      const uint32_t held = len < kPieceBytes ? len : kPieceBytes;
      std::memcpy(pBuf, into, held < uCapacity ? held : uCapacity);
      return static_cast<int32_t>(len);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    // An ICMP error of an earlier send surfaces here; it says nothing about
    // the next datagram. A port unreachable is reported.
    const int error = errno;
    uint32_t taken = 0;
    if (TakeErrors(pIP, pPort, &taken)) return kRefused;
    if (taken != 0 || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH) continue;
    return kError;
  }
}

// Empties the socket's queue of ICMP errors (IP_RECVERR), which otherwise
// keeps it signalled as in error; *pTaken counts them. True when one of them
// was a port unreachable; *pIP and *pPort are then its datagram's
// destination (the last such one).
bool CClientSocket::TakeErrors(uint32_t* pIP, uint16_t* pPort, uint32_t* pTaken) {
  bool refused = false;
#if defined(__linux__)
  for (*pTaken = 0; *pTaken < 64; ++*pTaken) {
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    uint8_t payload[64];
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
    msghdr h = ReceiveHeader(&to, &iov, payload, sizeof payload, control, sizeof control);
    if (recvmsg(static_cast<int>(m_handle), &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3 && e.ee_code == 3) {  // port unreachable
        refused = true;
        *pIP = h.msg_namelen >= sizeof to ? to.sin_addr.s_addr : 0;
        *pPort = h.msg_namelen >= sizeof to ? ntohs(to.sin_port) : 0;
      }
    }
  }
#else
  (void)pIP;
  (void)pPort;
  *pTaken = 0;
#endif
  return refused;
}

bool CClientSocket::WaitReadable(uint32_t uTimeoutMs) {
  if (m_handle < 0) return false;
  // The awaited answer may depend on what is still held. Pending datagrams have left the kernel,
  // so poll would not report them.
  SendHeld();
  if (m_uPendingAt < m_Pending.size()) return true;
  pollfd p;
  p.fd = static_cast<int>(m_handle);
  p.events = POLLIN;
  p.revents = 0;
  // A larger value would turn negative as an int, which poll takes as no limit. 0xFFFFFFFF thus
  // waits 2147483647 ms, just under 25 days.
  const int timeout = uTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(uTimeoutMs);
  return poll(&p, 1, timeout) > 0 && (p.revents & POLLIN) != 0;
}

#if defined(__linux__)

// On failure the handle is -1; Add then returns false and Wait returns 0 at once.
CSocketPoller::CSocketPoller() : m_handle(epoll_create1(EPOLL_CLOEXEC)) {}

CSocketPoller::~CSocketPoller() {
  if (m_handle >= 0) close(static_cast<int>(m_handle));
}

// pContext is handed back by Wait untouched. A handle that is already in the set is refused.
bool CSocketPoller::Add(intptr_t handle, void* pContext) {
  if (m_handle < 0 || handle < 0) return false;
  epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.ptr = pContext;
  return epoll_ctl(static_cast<int>(m_handle), EPOLL_CTL_ADD, static_cast<int>(handle), &ev) == 0;
}

// Call it before closing the socket: a closed descriptor's number may be reused, and this would
// then remove the new socket.
void CSocketPoller::Remove(intptr_t handle) {
  if (m_handle < 0 || handle < 0) return;
  epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  epoll_ctl(static_cast<int>(m_handle), EPOLL_CTL_DEL, static_cast<int>(handle), &ev);
}

// epoll does not see what RecvFrom keeps in m_Pending, so read a reported socket until
// kWouldBlock. One call reports at most 256 sockets; the others, still readable, come up in later
// calls.
uint32_t CSocketPoller::Wait(uint32_t uTimeoutMs, void** ppContexts, uint32_t uMax) {
  if (m_handle < 0 || uMax == 0) return 0;
  const uint32_t kBatch = 256;
  epoll_event events[kBatch];
  const int max = static_cast<int>(uMax < kBatch ? uMax : kBatch);
  const int timeout = uTimeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(uTimeoutMs);
  const int n = epoll_wait(static_cast<int>(m_handle), events, max, timeout);
  // A time-out, a signal and an error all read as no socket ready.
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) ppContexts[i] = events[i].data.ptr;
  return static_cast<uint32_t>(n);
}

#else
#error "CSocketPoller needs an implementation for this system"
#endif

}  // namespace dgfclient
