// SPDX-License-Identifier: MIT
// CUdpEndpoint: the operating-system side of one Wirevale socket - an IPv4
// UDP socket, a wake-up channel for its receive thread, and a preallocated
// batch of receive slots filled by one system call. Binding and buffer
// sizes go through the OS layer (platform/Socket.h) and live in
// net/UdpEndpoint.cpp; the I/O loops are the network library's own: the
// POSIX version in net/posix/UdpEndpointPosix.cpp, the Winsock one in
// net/win32/UdpEndpointWin32.cpp (one recvfrom per datagram there).
//
// Thread-safety: SendTo, SendBatch and Wake may be called from any thread at once;
// Receive, Wait and the slot accessors belong to the receive thread; Open,
// Bind and Close to the owner, while no other thread uses the endpoint.
// SetBufferSize may run on the owner's or the receive thread.
#ifndef WIREVALE_NET_UDPENDPOINT_H_
#define WIREVALE_NET_UDPENDPOINT_H_

#include <cstdint>

#include "platform/Socket.h"

class CUdpEndpoint {
 public:
  // Receive slots filled per Receive call, and the bytes a datagram is cut
  // to. That is far above the 464 bytes of a valid datagram, so a datagram
  // cut to it never looks valid.
  static const uint32_t kBatch = 64;
  static const uint32_t kSlotSize = 2048;
  // The smallest receive buffer that SetBufferSize leaves on a socket,
  // unless the environment variable WIREVALE_RECEIVE_BUFFER names another
  // (ReceiveBufferFloor).
  static const int32_t kReceiveBufferFloor = 64 * 1024 * 1024;
  // WIREVALE_RECEIVE_BUFFER when it holds a byte count from 4096 to 1 GiB,
  // read once; kReceiveBufferFloor otherwise.
  static int32_t ReceiveBufferFloor();

  CUdpEndpoint();
  ~CUdpEndpoint();
  CUdpEndpoint(const CUdpEndpoint&) = delete;
  CUdpEndpoint& operator=(const CUdpEndpoint&) = delete;

  // Creates the socket, the wake-up channel and the slots. False on failure.
  bool Open();
  void Close();
  // Binds to uPort on every local address. False if the port is taken.
  bool Bind(uint32_t uPort);
  // The bound local port, 0 before Bind.
  uint32_t LocalPort() const;

  // Applies a requested send or receive buffer size as a minimum (never
  // below the system default; receive buffers at least ReceiveBufferFloor()).
  bool SetBufferSize(bool bReceive, int32_t nBytes);
  // The buffer size that the system reports now (bytes), -1 on failure.
  int32_t GetBufferSize(bool bReceive) const;

  bool SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort);

  // One datagram of a SendBatch call; uPort at most 65535.
  struct OutDatagram {
    const void* pData;
    uint32_t uLen;
    uint32_t uIP;
    uint32_t uPort;
  };
  // Sends uCount datagrams in order, with as few system calls as the system
  // allows (sendmmsg on Linux, one sendto each on Windows). A datagram that
  // the system refuses is skipped and the rest still go. Returns how many
  // the system took.
  uint32_t SendBatch(const OutDatagram* pDatagrams, uint32_t uCount);

  // Takes the datagrams queued now, up to kBatch slots, without waiting.
  // Returns how many slots were filled (0 when none was queued). A slot
  // holds one datagram, or on Linux consecutive datagrams of one sender that
  // the system hands over as one piece (UDP_GRO): all of SegmentLength bytes
  // but the last, which may be shorter.
  uint32_t Receive();
  // Slot i of the last Receive: its bytes, and the length of each datagram
  // in it. A slot of one datagram has SegmentLength equal to Length, at
  // most kSlotSize.
  const char* Data(uint32_t i) const;
  uint32_t Length(uint32_t i) const;
  uint32_t SegmentLength(uint32_t i) const;
  uint32_t PeerIP(uint32_t i) const;
  uint32_t PeerPort(uint32_t i) const;

  // Waits up to uMicros for a datagram or a Wake, whichever comes first.
  void Wait(uint64_t uMicros);
  // Ends the current and every later Wait at once.
  void Wake();

 private:
  struct State;
  // The socket, port::kInvalidSocket while the endpoint is closed.
  port::SocketHandle Socket() const;

  State* m_pState;
  uint32_t m_uLocalPort;
};

#endif  // WIREVALE_NET_UDPENDPOINT_H_
