// SPDX-License-Identifier: MIT
//
// CUDPPeerProbe: tells a restarted peer from a forger. A create request with
// session id 0 and another uSeq than the one that opened the session, from
// the address of an established session, comes from a peer that restarted
// on the same address (a crashed game client behind a NAT that keeps its
// port, the kernel giving a new socket a port whose old session the server
// still holds) - or from someone who forges that address. The request
// itself is never answered while the old session lives; but the old session
// is ended, so that the new peer gets in within seconds instead of after the
// old one's time-out, when the evidence says its peer is gone:
//
//   - the read queue's first such request starts a probe: a keep-alive of
//     the old session goes to the address at once, and again every
//     kProbeIntervalMs, kProbeCount in all;
//   - any datagram with the old session's id from that address ends the
//     probe: the peer is alive (a live peer answers a keep-alive with one of
//     its own), and for kQuietMs from then on create requests start none;
//   - a session that heard nothing from its peer in the kProbeWaitMs since
//     the probe began is over: it goes to its send thread as CMD_PEER_GONE,
//     which tells the host as of any silent peer (OnSessionTimeOut) and
//     closes it. When its release pass takes it out of the table, the newest
//     create request from the address is served at once.
//
// A forger who cannot read what is sent to the address it forges costs a
// live peer one keep-alive to answer, at most once a second; it cannot end
// the session. A session that the host has closed is left to its release
// pass, unprobed (one it closes while probed is not probed further, and its
// release pass serves the new peer); so are copies of the old create
// request (same uSeq).
//
// Ownership and threading: a member of its read queue, used only on the
// port's receive thread. The probe list links sessions through their own
// fields (no allocation); a session leaves it when it is answered, found
// gone, or released.
#ifndef DGRAMFLOW_RECV_UDPPEERPROBE_H_
#define DGRAMFLOW_RECV_UDPPEERPROBE_H_

#include <atomic>
#include <cstdint>

#include "protocol/IMHead.h"
#include "recv/UDPSession.h"

class CUDPPeerProbe {
 public:
  enum : uint32_t {
    kProbeWaitMs = 1000,      // no datagram of the session in this long after the probe began: gone
    kProbeIntervalMs = 300,   // between two keep-alives of one probe
    kProbeCount = 3,          // keep-alives of one probe, so that one lost one ends nothing
    kQuietMs = 1000,          // after an answer, create requests start no probe for this long
  };
  // A session's m_uProbe.
  enum : uint8_t { kNone = 0, kProbing, kAnswered, kGone };

  CUDPPeerProbe() : m_pFirst(nullptr), m_uProbes(0), m_uGone(0) {}
  CUDPPeerProbe(const CUDPPeerProbe&) = delete;
  CUDPPeerProbe& operator=(const CUDPPeerProbe&) = delete;

  // A datagram from pSession's address with session id 0 and another id
  // than the session's (the caller checked both): a probe starts when it is
  // a create request of a restarted peer and the rules above allow one.
  void OnCreateRequest(CUDPSession* pSession, const IMHead& head);
  // A datagram with the session's id came from its address.
  void Heard(CUDPSession* pSession) {
    if (pSession->m_uProbe == kProbing) Answered(pSession);
  }
  // Periodic (the read queue's OnTimeOut): sends the probes that are due and
  // gives up the sessions whose peers did not answer.
  void OnTimeOut(uint32_t uNow);
  // The session is released: off the list. True, with the newest create
  // request's uSeq in *pSeq, when it was ended for a restarted peer, who is
  // then to be served.
  bool OnRelease(CUDPSession* pSession, uint32_t* pSeq);

  // Probes begun and sessions ended, since the read queue started (read
  // from any thread).
  uint64_t GetProbeCount() const { return m_uProbes.load(std::memory_order_relaxed); }
  uint64_t GetGoneCount() const { return m_uGone.load(std::memory_order_relaxed); }

 private:
  void Answered(CUDPSession* pSession);
  void SendProbe(CUDPSession* pSession);
  void PeerGone(CUDPSession* pSession);
  void Link(CUDPSession* pSession);
  void Unlink(CUDPSession* pSession);

  CUDPSession* m_pFirst;  // sessions being probed, in no particular order
  // Written on the receive thread only, read by the module's counters.
  std::atomic<uint64_t> m_uProbes;
  std::atomic<uint64_t> m_uGone;
};

#endif  // DGRAMFLOW_RECV_UDPPEERPROBE_H_
