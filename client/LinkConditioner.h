// SPDX-License-Identifier: MIT
// CLinkConditioner: seeded loss and delay for one direction of a
// connection, for tests and the load tool.
//
// Loss drops each datagram with probability fLoss, from a generator seeded
// by the caller, so a run can be repeated. uMaxRepeatDrops bounds how often
// one datagram may be lost in a row: a resend is recognised by its content
// (the session id and the resend flag of a data packet left out) and passes
// once the same content was dropped that many times running. A sender with
// a fixed retry budget (the module gives up after five resends) then always
// gets through, which is what an end-to-end test at high loss needs; 0 means
// plain independent loss.
//
// Delay holds each datagram for uDelayMs plus up to uJitterMs. Jitter alone
// never reorders: datagrams leave in the order they came.
//
// Reordering is separate and bounded: each datagram is held back, with
// probability fReorder, uReorderMs longer than its place in the order, and
// the datagrams behind it overtake it. The protocol's streams carry no
// segment number, so a copy later than a round trip could land in the next
// segment; keep uReorderMs under the path's round trip (twice uDelayMs) to
// stay within what the wire can tell apart.
//
// LinkConditions is declared in the public header (ClientConfig holds two).
//
// Thread-safety: none; owned by one CPeerCore.
#ifndef DGRAMFLOW_CLIENT_LINKCONDITIONER_H_
#define DGRAMFLOW_CLIENT_LINKCONDITIONER_H_

#include <cstdint>
#include <vector>

#include "client/ClientPeer.h"
#include "protocol/IMHead.h"

namespace dgfclient {

class CLinkConditioner {
 public:
  CLinkConditioner();

  void Configure(const LinkConditions& conditions, uint64_t uSeed);
  bool Delays() const {
    return m_Conditions.uDelayMs != 0 || m_Conditions.uJitterMs != 0 || Reorders();
  }

  // Decides the fate of one datagram: false when it is to be lost.
  bool Pass(const void* pData, uint32_t uLen);

  // Delay queue. Hold keeps a copy of a datagram (at most IM_MAX_DATAGRAM
  // bytes) with its address until it is due.
  void Hold(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort, uint32_t now);
  // The held datagram due first when it is due at now, else null.
  const uint8_t* PeekDue(uint32_t now, uint32_t* pLen, uint32_t* pIP, uint16_t* pPort) const;
  void PopDue();
  // Milliseconds until the next held datagram is due; UINT32_MAX when none.
  uint32_t MsUntilDue(uint32_t now) const;
  uint32_t HeldCount() const { return m_InOrder.uCount + m_HeldBack.uCount; }

  uint64_t Dropped() const { return m_uDropped; }
  uint64_t Reordered() const { return m_uReordered; }

 private:
  struct Held {
    uint32_t uDue;
    uint32_t uLen;
    uint32_t uIP;
    uint16_t usPort;
    uint8_t data[IM_MAX_DATAGRAM];
  };
  // FIFO of held datagrams whose due times never decrease; grows by
  // doubling, so it reaches its size once and allocates no more.
  struct Ring {
    std::vector<Held> slots;
    uint32_t uHead = 0;
    uint32_t uCount = 0;
    Held& PushBack();
    const Held* Front() const { return uCount != 0 ? &slots[uHead] : nullptr; }
    void PopFront();
    void Clear() {
      slots.clear();
      uHead = uCount = 0;
    }
  };
  struct Repeat {
    uint32_t uHash;
    uint32_t uDrops;
  };
  enum { kRepeatSlots = 1024 };

  bool Reorders() const { return m_Conditions.fReorder > 0.0 && m_Conditions.uReorderMs != 0; }
  // The ring whose front is due first (m_InOrder when both are empty).
  const Ring& Next() const;
  Ring& Next() { return const_cast<Ring&>(static_cast<const CLinkConditioner*>(this)->Next()); }
  double NextUnit();
  static uint32_t ContentHash(const void* pData, uint32_t uLen);

  LinkConditions m_Conditions;
  uint64_t m_uState;
  uint64_t m_uDropped;
  std::vector<Repeat> m_Repeats;  // direct-mapped by content hash; sized when bounded
  uint64_t m_uReordered;
  Ring m_InOrder;   // datagrams in the order they came
  Ring m_HeldBack;  // datagrams held back uReorderMs past their place
  uint32_t m_uLastDue;  // due time of the last datagram held, before any holding back
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_LINKCONDITIONER_H_
