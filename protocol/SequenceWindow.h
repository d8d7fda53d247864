// SPDX-License-Identifier: MIT
// CSequenceWindow: accepts each sequence number of a peer's single packets
// once. It is the lowest number not yet received (m_uExpected) plus a 64-bit
// map of the 64 numbers after it; every number before m_uExpected counts as
// received or given up. Packets may arrive out of order: each new number is
// reported new when it arrives, and the window only remembers what it has
// seen. A number 65 past m_uExpected gives m_uExpected up and moves on.
//
// All sequence arithmetic is unsigned 32-bit and wraps; a distance is the
// 32-bit difference read as signed.
//
// Thread-safety: none. Each session owns one and uses it on its port's
// receive thread only.
#ifndef DGRAMFLOW_PROTOCOL_SEQUENCEWINDOW_H_
#define DGRAMFLOW_PROTOCOL_SEQUENCEWINDOW_H_

#include <cstdint>

// Results of CSequenceWindow::Check.
enum {
  SEQ_OUTSIDE = 0,   // more than 65 from m_uExpected: drop, no acknowledgement
  SEQ_NEW = 1,       // first time seen: deliver; acknowledge when asked
  SEQ_REPEATED = 2,  // seen, or behind m_uExpected: do not deliver; acknowledge when asked
};

class CSequenceWindow {
 public:
  enum { kWidth = 65 };

  CSequenceWindow() : m_uExpected(0), m_uWidth(kWidth), m_uReceivedMask(0) {}
  virtual ~CSequenceWindow() {}

  // Starts the window at uStart, empty.
  void Reset(uint32_t uStart) {
    m_uExpected = uStart;
    m_uWidth = kWidth;
    m_uReceivedMask = 0;
  }

  // Judges uSeq (SEQ_OUTSIDE, SEQ_NEW or SEQ_REPEATED) and records it.
  uint32_t Check(uint32_t uSeq);
  // What Check(uSeq) would return, without recording anything: lets the
  // session take a receive buffer before it marks a new number as received.
  uint32_t Peek(uint32_t uSeq) const;

  // The session's first packet carries exactly m_uExpected and is taken
  // without Check, while the map is still empty: move past it.
  void AcceptFirst() { m_uExpected += 1; }

  uint32_t GetExpected() const { return m_uExpected; }
  // Bit k set when m_uExpected + 1 + k has been received.
  uint64_t GetReceivedMask() const { return m_uReceivedMask; }

 private:
  uint32_t m_uExpected;       // lowest number not yet received; never marked in the map
  int32_t m_uWidth;           // 65: the map covers +1 to +64, +65 moves the window
  uint64_t m_uReceivedMask;   // bit k: m_uExpected + 1 + k received
};

#endif  // DGRAMFLOW_PROTOCOL_SEQUENCEWINDOW_H_
