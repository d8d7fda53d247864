// SPDX-License-Identifier: MIT
// CUDPReadStream: reassembles one stream that a peer sends to a session. A
// stream arrives as segments of at most 8 data packets (slots 0 to 7) closed
// by a key packet that carries the segment's data-packet count; the key
// packet of the last segment has IM_FLAG_LAST_SEGMENT. The stream keeps the
// current segment's data packets by slot and its key packet aside; a
// complete segment is appended to the stream's chain (data packets by slot,
// then the key packet), segment after segment, and the session hands the
// whole chain to the host when the last segment is complete.
//
// The read stream does no I/O: the session answers the peer from what the
// add operations report (only what is held is acknowledged).
//
// Segments carry no number. A key packet byte for byte the one that closed
// the previous segment, arriving while the current segment is empty, is a
// resend of it (its mask answer was lost) or the next segment's own key
// packet with its data lost. It is taken for the resend when it comes at
// least kRepeatKeyMs after that segment closed: a resend comes from the
// sender's retransmission timer (1000 ms on the peer library's side,
// 3000 ms on this module's), while a next segment's key packet follows its
// data within a round trip of the previous mask. Sooner, it may still be a
// copy that the network duplicated or held back. When it comes sooner than
// the first packet of any next segment has come after its close (that takes
// a round trip), it is such a copy and is dropped unanswered. Otherwise it
// is stored only tentatively: it is not answered, it completes nothing, a
// different key packet replaces it, and another copy of it (the sender's
// timer resending the next segment's key packet) confirms it.
//
// Ownership and threading: objects of the read queue's m_ReadStreamPool,
// taken and used by one session on its port's receive thread. The buffers
// come from the read queue's locked packet pool; a delivered chain belongs
// to the host.
#ifndef DGRAMFLOW_RECV_UDPREADSTREAM_H_
#define DGRAMFLOW_RECV_UDPREADSTREAM_H_

#include <cstdint>

#include "UDPPacketBuffers.h"
#include "protocol/WireRules.h"
#include "runtime/IObjectPool.h"

class CUDPReadQueue;

class CUDPReadStream {
 public:
  enum : uint32_t {
    kMaxSlots = kPeerSegmentDataPackets,
    // Half the peer library's stream resend interval: longer than a round
    // trip on the links it serves, shorter than any resend.
    kRepeatKeyMs = kKeyRepeatMs,
  };

  // What AddUDPPacket did with a data packet.
  enum DataResult : uint32_t {
    DATA_STORED = 0,     // stored in its slot
    DATA_HELD,           // its slot already holds a copy
    DATA_IGNORED,        // slot 8 or above: never held on this side
    DATA_NO_BUFFER,      // no receive buffer: not stored
  };
  // What AddKeyPacket did with a key packet, and how the session answers it.
  enum KeyResult : uint32_t {
    KEY_STORED = 0,      // stored: answer with the current mask
    KEY_IGNORED,         // a second key packet, a count above 8, or 0 after data:
                         // not stored, still answered with the current mask
    KEY_NO_BUFFER,       // no receive buffer: not stored and not answered (the
                         // sender's timer sends it again)
    KEY_PREVIOUS,        // a repeat of the key packet that closed the previous
                         // segment (its mask answer was lost): not stored,
                         // answered with LastSegmentMask()
    KEY_TENTATIVE,       // the same, sooner than kRepeatKeyMs after that
                         // segment closed: stored tentatively, not answered
    KEY_LATE_COPY,       // the same, sooner after the close than any next
                         // segment came: not stored, not answered
  };

  CUDPReadStream();
  virtual ~CUDPReadStream() {}

  // Prepares a stream just taken from the pool; the slots are not cleared
  // (the mask says which are valid).
  void Reset(CUDPReadQueue* pReadQueue, uint32_t uStreamID);
  // Adds a data packet of uLen bytes (16 to 464), header included.
  DataResult AddUDPPacket(const void* pPacket, uint32_t uLen);
  // Adds the current segment's key packet.
  KeyResult AddKeyPacket(const void* pPacket, uint32_t uLen);
  // True when the key packet is held, confirmed, with exactly the data
  // slots it counts.
  bool IsSegmentComplete();
  // A key packet is held and is not merely tentative.
  bool HasConfirmedKey() const { return m_pKeyPacket != nullptr && !m_bKeyTentative; }
  // Appends the complete current segment to the chain; starts a new segment.
  void EndSegment();
  // Returns every buffer that the stream holds to the read queue.
  void Clean();

  // Full mask of the segment that the chain ends with (0 before the first).
  uint32_t LastSegmentMask() const;
  bool KeyIsLastSegment() const;

  uint32_t m_uRecvMask;                      // bit i: slot i holds a data packet
  uint32_t m_uRecvCount;                     // data packets in the current segment
  UDPPacketBuffer* m_pKeyPacket;             // current segment's key packet, or null
  UDPPacketBuffer* m_pPacketSlot[kMaxSlots]; // valid where the mask bit is set
  UDPPacketBuffer* m_pFirstPacket;           // chain of completed segments
  UDPPacketBuffer* m_pLastPacket;            // its last buffer: always a key packet
  uint32_t m_uPacketCount;                   // buffers added since Reset
  uint32_t m_uByteCount;                     // their uLen summed
  uint32_t m_uStreamID;
  uint32_t m_uBeginTick;                     // tick count at Reset
  CUDPReadQueue* m_pUDPReadQueue;
  uint32_t m_uEndTick;                       // tick count when the last segment closed
  uint32_t m_uMinGap;                        // least ms from a close to the next segment's first packet
  bool m_bKeyTentative;                      // m_pKeyPacket repeats the previous segment's

 private:
  template <class>
  friend class CIObjectPool;
  // A buffer holding a copy of the datagram, or null when none can be had.
  UDPPacketBuffer* CopyPacket(const void* pPacket, uint32_t uLen);
  // The first packet of a segment after a close was stored: learns how soon
  // a next segment can follow.
  void NoteSegmentStart();

  PoolNode* m_pPoolNode;
  uint32_t m_uSerial;
};

#endif  // DGRAMFLOW_RECV_UDPREADSTREAM_H_
