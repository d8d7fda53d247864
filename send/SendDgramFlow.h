// SPDX-License-Identifier: MIT
// CSendDgramFlow: delivers one host stream to the peer, one segment at a
// time, with selective retransmission. A push arrives as a chain of packets
// cut by PushMultipleBuffer: segments of up to 32 data packets (slots 0 to
// 31), each closed by a key packet that carries the segment's data-packet
// count. The stream sends a whole segment, waits for the peer's mask of the
// data packets that arrived, resends what is missing (flag 0x01) until every
// data packet is acknowledged, then moves on. Each segment has a budget of
// five firings of a 3000 ms timer; when it runs out the host gets -2 and
// everything is released. A push that does not end the stream leaves the
// object idle in its queue's stream map for the next push of the same id.
//
// Answers name the stream but not the segment, so the stream guards against
// answers that arrive after their segment has moved on. It counts the
// copies of the segment's key packet and, slot by slot, of its resent data
// packets, and the mask and slot answers. Answers later than kSettleMs
// after the last copy of their kind went out are taken as lost.
//   - Masks: when a segment is through while copies of its key packet are
//     unanswered, the next segment (or the first one of the next push) waits
//     until every copy is answered or kSettleMs have passed since the last
//     copy went out. A late mask could otherwise release packets of the next
//     segment that the peer never got.
//   - Slot answers: unanswered resent copies do not hold the next segment
//     back. Their number per slot goes into a ledger, and in the following
//     segments a slot answer counts for a slot only when more of them have
//     come than the ledger says may still be late, and only for a slot
//     resent in that segment; its mask vouches for every slot anyway. The
//     next segment waits only for the unanswered copies to have reached the
//     peer or been lost: until a round trip has passed since the last one
//     went out. Datagrams on one path differ in their delay by less than a
//     round trip, the limit below which the wire can tell segments apart at
//     all (a first copy of a data packet is never answered); a late copy
//     could otherwise fill the same slot of the next segment at the peer.
//   - A segment whose key packet would be byte for byte the one that closed
//     the previous segment (uniform payloads) goes as two segments: its last
//     data packet becomes its key packet and the old key packet follows
//     alone. A receiver cannot tell such a key packet from a resend of the
//     previous one.
//
// Ownership and threading: an object of its handler's m_KeyPacketPool, held
// in its send queue's stream map by stream id. Everything runs on the
// handler's send thread (timer callbacks inside CMD_TICK), without locks;
// packets go back to the shared packet pool through the handler's locked
// FreeUDPPacket.
#ifndef DGRAMFLOW_SEND_SENDDGRAMFLOW_H_
#define DGRAMFLOW_SEND_SENDDGRAMFLOW_H_

#include <cstdint>

#include "UDPPacketBuffers.h"
#include "platform/Port.h"
#include "protocol/WireRules.h"
#include "runtime/FastTimer.h"
#include "runtime/IObjectPool.h"

class CUDPSendQueue;

class CSendDgramFlow : public IFastTimerClient {
 public:
  enum : uint32_t {
    kMaxSegmentPackets = kModuleSegmentDataPackets,
    // How long a segment's unanswered copies are waited for: two resend
    // intervals.
    kSettleMs = 6000,
    kNoRoundTrip = 0xFFFFFFFFu,
  };

  CSendDgramFlow();

  // Retransmission timer: before the mask, the key packet again; after it,
  // the missing data packets. The fifth firing ends the segment (OnEnd).
  void OnTimer(bool* pKeep) override;
  // The segment ran out of firings: host code -2, everything released.
  void OnEnd() override;
  ~CSendDgramFlow() override {}

  // Makes the stream busy and sends the first segment of a new push; true
  // when it went out, and the send queue then arms the timer. False while
  // the previous push's last segment still waits for answers: the push goes
  // out when that wait ends.
  bool StartPush(CUDPSendQueue* pSendQueue, SendPacketBuffer* pChain);
  // Sends the segment at the head of pChain and keeps its packets; the
  // caller has cleared the segment state.
  void AddStream(SendPacketBuffer* pChain);
  // True while no push is in flight: the stream takes the next push.
  bool GetSegmentEnd() const { return m_bSegmentEnd != 0; }

  // The peer's mask of the data packets of the segment in flight.
  void OnSegmentAck(uint32_t uMask);
  // The peer acknowledged one resent data packet.
  void OnPacketAck(uint32_t uSlot);
  // The peer holds the whole stream already: code 2, everything released.
  void OnStreamAck();

  // Returns every packet the stream still holds to the packet pool.
  void FreePackets();
  // Clears the segment in flight (count, mask, key packet, slots, copies).
  void ClearSegment();
  // Forgets the previous segments: their key packet and the answers that
  // may still come for them (a new stream).
  void ClearHistory();

  // Stream id of the segment in flight (0 when none is in flight).
  uint32_t GetStreamID() const;
  CUDPSendQueue* GetSendQueue() const { return m_pSendQueue; }
  SendPacketBuffer* GetKeyPacket() const { return m_pUDPPacket; }
  uint32_t GetPacketCount() const { return m_uUDPPacketCount; }
  uint32_t GetAckMask() const { return m_uAckMask; }
  bool IsMaskReceived() const { return m_bMaskReceived != 0; }
  // The segment is through and the next one waits for answers.
  bool IsSettling() const { return m_bSettling != 0; }
  // Slot answers that may still come for earlier segments' copies of slot i.
  uint32_t GetLateSlotAnswers(uint32_t i) const { return m_ucLateSlots[i]; }

  // Full mask of a segment of n data packets (1 <= n <= 32), and the bit of
  // slot i (0 <= i < 32).
  static uint32_t FullMask(uint32_t n) { return s_FullMask[n]; }
  static uint32_t SlotBit(uint32_t i) { return s_SlotBit[i]; }

 private:
  // Every data packet of the segment is acknowledged: the next segment, or
  // the end of the push, at once or once the segment's copies are answered.
  void NextSegment();
  // The segment's copies are answered or given up on: its key packet goes
  // back and the next segment, if any, goes out with a fresh timer.
  void BeginNext();
  // True while the next segment must wait: copies of the key packet are
  // unanswered, or copies of data packets may still be on their way.
  bool MustWait(uint32_t uNow) const;
  bool SlotCopiesUnanswered() const;
  // Moves the segment's unanswered resent copies into the ledger.
  void RecordLateSlots();
  // Empties the ledger once its answers are taken as lost.
  void ExpireLate(uint32_t uNow);
  void NoteCopy() { m_uLastCopyTick = port::GetTickCount(); }
  // Resends the data packets the segment still lacks.
  void ResendMissing();
  // Cuts the segment at the head of pChain in two when its key packet would
  // repeat the previous segment's.
  void SplitRepeatedKey(SendPacketBuffer* pChain);
  // The stream leaves its queue (map entry, packets, timer, object) after
  // the host was told nCode.
  void Finish(int32_t nCode);
  void SendPacket(const SendPacketBuffer* pPacket);
  void FreePacket(SendPacketBuffer* pPacket);

  static const uint32_t s_SlotBit[kMaxSegmentPackets];
  static const uint32_t s_FullMask[kMaxSegmentPackets + 1];

  uint32_t m_uAckMask;         // bit i: data packet i of the segment acknowledged
  uint32_t m_uUDPPacketCount;  // data packets of the segment in flight, 0 to 32
  uint8_t m_bMaskReceived;     // the peer's mask for the segment has arrived
  uint8_t m_bSegmentEnd;       // no push in flight
  CUDPSendQueue* m_pSendQueue;
  SendPacketBuffer* m_pUDPPacket;  // key packet of the segment in flight; the unsent tail hangs off it
  SendPacketBuffer* m_pUDPPacketArray[kMaxSegmentPackets];
  uint32_t m_uKeySends;     // copies of the segment's key packet sent
  uint32_t m_uMaskAnswers;  // mask answers received for them
  uint8_t m_ucResends[kMaxSegmentPackets];      // per slot: copies resent
  uint8_t m_ucSlotAnswers[kMaxSegmentPackets];  // per slot: slot answers received
  uint8_t m_ucLateSlots[kMaxSegmentPackets];    // per slot: earlier segments' copies unanswered
  uint8_t m_bLate;          // the ledger holds something
  uint8_t m_bSettling;      // through; the next segment waits for the answers
  uint8_t m_bHaveLastKey;   // m_uLastKeyHash holds the previous key packet's
  uint32_t m_uSettleTicks;  // ticks waited so far
  uint32_t m_uKeyTick;      // when the segment's key packet first went out
  uint32_t m_uLastKeyTick;  // when it last went out
  uint32_t m_uLastCopyTick; // when the last resent copy of the segment went out
  uint32_t m_uLateUntil;    // the ledger's answers are taken as lost from then on
  uint32_t m_uRoundTripMs;  // smoothed first-mask round trip; kNoRoundTrip until measured
  uint64_t m_uLastKeyHash;  // hash of the key packet that closed the previous segment

 public:
  PoolNode* m_pPoolNode;
  uint32_t m_uSerial;
};

#endif  // DGRAMFLOW_SEND_SENDDGRAMFLOW_H_
