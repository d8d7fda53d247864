// SPDX-License-Identifier: MIT
// CServerSequence: judges the sequence numbers of the server's acknowledged
// single packets, so that each is delivered once and every copy is
// answered.
//
// The module's window (CSequenceWindow, shared with the peer) accepts a
// number at most 65 past the lowest one missing, and moving on there gives
// that one up. The server's send side does not hold back for it: it goes on
// numbering while an older packet is being resent for some 20 s. So this
// class keeps the numbers its window gave up (for kGivenUpLifeMs) and
// reports them new once, when their resends come; and a number a little
// beyond the window (up to 64 more) moves the window there instead of being
// dropped, which would leave the window stuck once the server gives up the
// packet that would have moved it. Numbers a little behind the window that
// were never given up were received long ago: they are reported repeated,
// so that the server gets its lost acknowledgement again.
//
// Thread-safety: none; owned by one CPeerCore.
#ifndef DGRAMFLOW_CLIENT_SERVERSEQUENCE_H_
#define DGRAMFLOW_CLIENT_SERVERSEQUENCE_H_

#include <cstdint>

#include "protocol/SequenceWindow.h"

namespace dgfclient {

class CServerSequence {
 public:
  static constexpr uint32_t kGivenUpLifeMs = 60000;
  // How far behind the window a repeat is still answered.
  static constexpr uint32_t kRecentBehind = 4096;

  CServerSequence();

  // Starts at uFirst, the first number expected, with nothing given up.
  void Reset(uint32_t uFirst);
  // SEQ_NEW (deliver and answer), SEQ_REPEATED (answer only) or
  // SEQ_OUTSIDE (drop) for uSeq arriving at tick now.
  uint32_t Check(uint32_t uSeq, uint32_t now);

 private:
  enum { kFree = 0, kMissing, kDelivered };
  struct GivenUp {
    uint32_t uSeq;
    uint32_t uTick;
    uint8_t ucState;
  };
  enum { kGivenUpSlots = 256 };

  void JumpWindow(uint32_t uSeq, uint32_t now);
  void RememberGivenUp(uint32_t uSeq, uint32_t now);
  // SEQ_NEW the first time a given-up number arrives, SEQ_REPEATED after
  // that, SEQ_OUTSIDE for a number that was never given up.
  uint32_t CheckGivenUp(uint32_t uSeq, uint32_t now);

  CSequenceWindow m_Window;
  GivenUp m_GivenUp[kGivenUpSlots];
  uint32_t m_uGivenUpNext;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_SERVERSEQUENCE_H_
