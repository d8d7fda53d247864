// SPDX-License-Identifier: MIT
// CSessionGuard: what a session does when someone guesses at its id.
//
// Datagrams are matched to a session by their source address, and the
// session id is the only proof that one comes from the session's peer. A
// sender that forges the peer's address but cannot read its traffic must
// guess the id, and each guess is a whole datagram sent blind: it never
// learns which one hit. Every datagram from the address with another id is
// counted here (and dropped by the read queue, as always). Those that may
// be guesses - anything but a create request, which a restarted peer sends
// with id 0 - add one to a debt that drains by one every kDrainMs; once it
// reaches kGuessLimit the session is on guard until it has drained below.
//
// On guard the session still takes what needs more than the id to be
// forged: single packets (the sequence window takes only the peer's next
// numbers, 65 of 2^32, which an off-path sender cannot see), single
// acknowledgements (they release only a packet that waits under the number
// they name, from the peer's own numbering) and keep-alives (they carry
// nothing). It holds back the datagrams whose effect the id alone unlocks:
// stream packets and stream acknowledgements, whose stream ids are handed
// out as 1, 2, 3 ... Both ends resend those, so once the guessing stops
// the session goes on where it was, at most kDrainMs later.
//
// Why not end the session, or drop everything from the address: either
// would let anyone who knows a peer's address end its session (the second
// by the keep-alive time-out) with a few datagrams, which today nobody can.
// This way a guesser gets kGuessLimit tries at once and then one per
// kDrainMs, 376 in the first hour, each hitting with a chance of 1 in 1024
// times the session serials it cannot tell apart; and what the peer loses
// meanwhile is time, not its session.
//
// Threading: a member of its session, used on the port's receive thread
// only; the fields are cleared when the session is allocated.
#ifndef DGRAMFLOW_RECV_SESSIONGUARD_H_
#define DGRAMFLOW_RECV_SESSIONGUARD_H_

#include <cstdint>

#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

class CSessionGuard {
 public:
  enum : uint32_t {
    kGuessLimit = 16,   // debt at which the session goes on guard
    kDrainMs = 10000,   // the debt falls by one per this much time
  };

  CSessionGuard() : m_uWrongIDs(0), m_uDebt(0), m_uDrainTick(0), m_bRaised(false) {}
  void Clear() {
    m_uWrongIDs = m_uDebt = m_uDrainTick = 0;
    m_bRaised = false;
  }

  // A datagram from the session's address with another id, at uNow. True
  // when it has just put the session on guard for the first time since the
  // debt was last paid off: a guesser that keeps the guard up at one guess
  // per kDrainMs raises it once.
  bool OnWrongID(const IMHead& head, uint32_t uNow);
  // Whether a datagram with the session's id is to be held back. One
  // comparison while the session is not on guard: the datagram's kind is
  // looked at only on guard.
  bool HoldsBack(const IMHead& head) { return m_uDebt >= kGuessLimit && HoldsBackOnGuard(ClassifySessionHead(head)); }

  // Datagrams with a wrong id since the session was created.
  uint32_t GetWrongIDCount() const { return m_uWrongIDs; }
  bool IsOnGuard(uint32_t uNow);

 private:
  bool HoldsBackOnGuard(DatagramKind kind);
  void Drain(uint32_t uNow);

  uint32_t m_uWrongIDs;
  uint32_t m_uDebt;        // at most kGuessLimit
  uint32_t m_uDrainTick;   // the debt has drained up to this tick count
  bool m_bRaised;          // on guard since the debt was last 0
};

#endif  // DGRAMFLOW_RECV_SESSIONGUARD_H_
