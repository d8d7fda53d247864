// SPDX-License-Identifier: MIT
#include "FloodPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

namespace e2e {

namespace {
const uint16_t kFloodType = 0x0102;
const uint32_t kSegmentDatagrams = 9;  // 8 data packets and the key packet
const uint32_t kStreams = 6;           // the server's streams in progress per session
}  // namespace

const uint32_t CFloodPeers::kStreamDatagrams;
const uint32_t CFloodPeers::kStreamBurst;

CFloodPeers::CFloodPeers(EMode eMode, uint16_t usServerPort) : m_eMode(eMode), m_usServerPort(usServerPort) {}

CFloodPeers::~CFloodPeers() {
  for (Peer& p : m_Peers)
    if (p.fd >= 0) close(p.fd);
}

bool CFloodPeers::RoomForSockets(uint32_t uSockets) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = uSockets + 256;  // and what the test has open besides
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool CFloodPeers::AddSockets(const std::string& sourceIP, uint32_t uCount) {
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, sourceIP.c_str(), &local.sin_addr) != 1) return false;
  for (uint32_t i = 0; i < uCount; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return false;
    }
    Peer peer;
    peer.fd = fd;
    m_Peers.push_back(peer);
  }
  return true;
}

void CFloodPeers::Send(Peer& peer, const void* pData, uint32_t uLen) {
  sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(m_usServerPort);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sendto(peer.fd, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) != static_cast<ssize_t>(uLen))
    return;  // a full socket buffer: not sent, not counted
  ++peer.uSent;
  peer.uSentBytes += uLen;
  m_uSent.fetch_add(1, std::memory_order_relaxed);
  m_uSentBytes.fetch_add(uLen, std::memory_order_relaxed);
}

void CFloodPeers::Read(Peer& peer) {
  char buffer[2048];
  for (;;) {
    const ssize_t n = recv(peer.fd, buffer, sizeof buffer, 0);
    if (n < 0) break;
    const uint64_t len = static_cast<uint64_t>(n);
    ++peer.uAnswers;
    peer.uAnswerBytes += len;
    m_uAnswers.fetch_add(1, std::memory_order_relaxed);
    m_uAnswerBytes.fetch_add(len, std::memory_order_relaxed);
    uint64_t largest = m_uLargest.load(std::memory_order_relaxed);
    while (len > largest && !m_uLargest.compare_exchange_weak(largest, len)) {
    }
    if (len < IM_HEAD_SIZE) continue;
    const IMHead head = LoadHead(buffer);
    if (head.usCmd != IM_CMD_CREATE_REPLY) continue;
    m_uCreateReplies.fetch_add(1, std::memory_order_relaxed);
    peer.bSession = true;
    peer.uSessionID = head.uSessionID;
    peer.uWindowStart = head.uStreamID;
  }
}

void CFloodPeers::SendStreamDatagram(Peer& peer) {
  // Segment g goes to stream g mod 6 (ids 1 to 6): each stream's segments
  // follow one another, complete, and none is ever the last.
  const uint32_t segment = peer.uStreamSent / kSegmentDatagrams, slot = peer.uStreamSent % kSegmentDatagrams;
  const uint32_t stream = segment % kStreams + 1;
  char datagram[IM_MAX_DATAGRAM];
  if (slot < 8) {
    BuildDataPacketHead(datagram, peer.uSessionID, kFloodType, stream, slot, false);
    std::memset(datagram + IM_HEAD_SIZE, 'f', IM_MAX_DATAGRAM - IM_HEAD_SIZE);
    Send(peer, datagram, IM_MAX_DATAGRAM);
  } else {
    BuildKeyPacketHead(datagram, peer.uSessionID, kFloodType, stream, 8, false);
    Send(peer, datagram, IM_HEAD_SIZE);
  }
  ++peer.uStreamSent;
}

void CFloodPeers::Act(Peer& peer) {
  char datagram[IM_HEAD_SIZE];
  if (m_eMode == kCreateFlood || !peer.bSession) {
    // A create flood resends whatever happened: the sender cannot tell a
    // session it holds from one the server gave to someone else.
    BuildCreateRequest(datagram, 1);
    Send(peer, datagram, IM_HEAD_SIZE);
    return;
  }
  if (!peer.bEstablished) {
    BuildSinglePacketHead(datagram, peer.uSessionID, kFloodType, true, peer.uWindowStart);
    Send(peer, datagram, IM_HEAD_SIZE);
    peer.bEstablished = true;
    return;
  }
  // A few at a time: the server's socket buffer is small, and what it drops
  // would pin nothing.
  for (uint32_t i = 0; i < kStreamBurst && peer.uStreamSent < kStreamDatagrams; ++i) SendStreamDatagram(peer);
}

void CFloodPeers::Run(uint32_t uRoundMs) {
  // A steady flood: each round is cut into steps of 5 ms, and each step
  // serves its slice of the sockets, so that the datagrams do not come in
  // one burst per round.
  const uint32_t kStepMs = 5;
  const size_t steps = uRoundMs > kStepMs ? uRoundMs / kStepMs : 1;
  const size_t perStep = (m_Peers.size() + steps - 1) / steps;
  auto next = std::chrono::steady_clock::now();
  size_t i = 0;
  while (!m_bStop.load()) {
    for (size_t k = 0; k < perStep && !m_Peers.empty(); ++k, i = (i + 1) % m_Peers.size()) {
      Read(m_Peers[i]);
      Act(m_Peers[i]);
    }
    next += std::chrono::milliseconds(uRoundMs / steps);
    std::this_thread::sleep_until(next);
  }
  uint64_t over = 0;
  for (Peer& peer : m_Peers) {
    Read(peer);
    over += peer.uAnswers > peer.uSent || peer.uAnswerBytes > peer.uSentBytes;
  }
  m_uOverAnswered.store(over);
}

CFloodPeers::Totals CFloodPeers::GetTotals() const {
  Totals t;
  t.uSent = m_uSent.load();
  t.uSentBytes = m_uSentBytes.load();
  t.uAnswers = m_uAnswers.load();
  t.uAnswerBytes = m_uAnswerBytes.load();
  t.uLargestAnswer = m_uLargest.load();
  t.uCreateReplies = m_uCreateReplies.load();
  t.uSocketsOverAnswered = m_uOverAnswered.load();
  return t;
}


}  // namespace e2e
