// SPDX-License-Identifier: MIT
// CStreamSender: one stream from the peer to the server.
//
// The message (449 to 65536 bytes) is cut into packets of 448 bytes, the
// last one carrying the rest, and sent in segments of at most 8 data
// packets followed by a key packet whose uSeq is the segment's data count
// (the module's receiving side holds no more than 8 per segment). A segment
// goes out whole; the server answers the key packet with the mask of data
// packets it holds; missing ones are resent with the resend flag and each is
// answered with a slot acknowledgement; then the next segment follows.
//
// The timer. Before the mask it resends the key packet every uRetryMs from
// its first send: the module takes a copy of the key packet that closed a
// segment, when it comes within 500 ms of that close, for the next
// segment's key packet whose data was lost, so a key packet is never resent
// sooner. Against a module in the fast-recovery mode the first resend comes
// after uKeyRetryMs, a round-trip-based time-out, then after twice the
// previous interval each time, at most uRetryMs. After the mask it resends the missing data packets, which the
// module stores only while their segment is open: first uFirstRetryMs after
// the mask (a round-trip-based time-out chosen by the connection), then
// after twice the previous interval each time, at most uRetryMs. A lost
// data packet or slot acknowledgement thus costs about a round trip, not a
// fixed second, and a server that stops answering sees the resends thin out
// to one per uRetryMs. Every slot acknowledgement starts the intervals again
// from the first. A segment still incomplete uRetryMs x uMaxFirings after
// its key packet's first send fails the stream.
//
// Stale answers. The protocol's acknowledgements name the stream but not the
// segment, so an answer to a resent key packet of a finished segment, still
// on its way, would be taken for the next segment's mask, and one to a resent
// data packet for the next segment's slot. After a segment with copies still
// unanswered (a key packet sent more than once, a data packet resent again
// before its answer came), the sender therefore waits until every copy is
// answered or a settle time has passed since the last one before it starts
// the next segment.
//
// A segment whose key packet would be byte for byte the one that closed the
// previous segment (uniform payloads) goes as two: its last data packet
// closes a segment of its own and the key packet follows alone, so that the
// receiver never has to tell such a key packet from a resend.
//
// Every transmission is a data datagram of the module's rate budget: the
// sender asks its link before each one and keeps what it could not send
// owed until the budget has room again.
//
// Thread-safety: none; owned by one CClientPeer.
#ifndef DGRAMFLOW_CLIENT_STREAMSENDER_H_
#define DGRAMFLOW_CLIENT_STREAMSENDER_H_

#include <cstdint>
#include <vector>

#include "protocol/WireRules.h"

namespace dgfclient {

// What a stream sender needs from its connection.
class IStreamLink {
 public:
  // True when the rate budget has room for one more data datagram now.
  virtual bool CanSendData() = 0;
  // Sends one data datagram and spends one unit of the budget.
  virtual void SendData(const void* pData, uint32_t uLen) = 0;
  virtual uint32_t LinkSessionID() const = 0;
  // Round-trip sample of a first transmission answered without a resend.
  virtual void OnRoundTrip(uint32_t uMs) = 0;

 protected:
  ~IStreamLink() {}
};

struct StreamTiming {
  uint32_t uFirstRetryMs;  // the first resend of missing data packets
  uint32_t uKeyRetryMs;    // the first resend of the key packet (uRetryMs but in the fast-recovery mode)
  uint32_t uRetryMs;       // the key packet's resend interval, the longest of all
  uint32_t uMaxFirings;    // the segment's time is uRetryMs x uMaxFirings
  uint32_t uSettleMs;
};

class CStreamSender {
 public:
  static constexpr uint32_t kMaxSegmentData = kPeerSegmentDataPackets;
  enum State { kIdle, kSending, kSettling, kDelivered, kFailed };

  CStreamSender();

  // Takes a copy of the message. uTicket orders it among the connection's
  // sends.
  void Init(uint32_t uStreamID, uint16_t usCmd, const void* pData, uint32_t uLength,
            uint32_t uTicket);
  // Sends the first segment (as far as the budget allows) at now.
  void Start(IStreamLink& link, uint32_t now, const StreamTiming& timing);

  // Sends what is owed while the budget allows; runs the timer and the
  // settle time. Call on every service round.
  void Pump(IStreamLink& link, uint32_t now, const StreamTiming& timing);

  void OnMaskAck(IStreamLink& link, uint32_t uMask, uint32_t now, const StreamTiming& timing);
  void OnSlotAck(IStreamLink& link, uint32_t uSlot, uint32_t now, const StreamTiming& timing);
  // The server holds the whole stream already (stream-held acknowledgement).
  void MarkDelivered() { m_eState = kDelivered; }
  void Fail(int32_t nCode) {
    m_eState = kFailed;
    m_nFailCode = nCode;
  }

  State GetState() const { return m_eState; }
  int32_t FailCode() const { return m_nFailCode; }
  uint32_t StreamID() const { return m_uStreamID; }
  uint32_t Ticket() const { return m_uTicket; }
  uint32_t Length() const { return m_uLength; }
  uint32_t PacketCount() const { return m_uPackets; }
  // First transmissions still to come: budget the connection keeps for it.
  uint32_t UnsentPackets() const { return m_uPackets - m_uFirstSent; }
  uint64_t Resends() const { return m_uResends; }
  // Milliseconds from now until the sender needs Pump again (UINT32_MAX:
  // only an answer moves it).
  uint32_t MsUntilDue(uint32_t now) const;

  static uint32_t PacketCountFor(uint32_t uLength) { return (uLength + 447) / 448; }

 private:
  void StartSegment();
  // The key packet at uIndex closing uCount data packets would be the same
  // datagram as the one at uOther closing uOtherCount.
  bool SameKey(uint32_t uIndex, uint32_t uCount, uint32_t uOther, uint32_t uOtherCount) const;
  // Where packet uIndex's payload starts in the stream, and its length.
  static uint32_t OffsetOf(uint32_t uIndex) { return uIndex * 448; }
  uint32_t PayloadOf(uint32_t uIndex) const {
    return m_uLength - OffsetOf(uIndex) < 448 ? m_uLength - OffsetOf(uIndex) : 448;
  }
  void SegmentDone(uint32_t now, const StreamTiming& timing);
  bool AnswersOutstanding() const {
    return m_uMaskAnswers < m_uKeySends || m_uSlotAnswers < m_uDataResends;
  }
  void NextSegment();
  uint32_t FullMask() const { return m_uSegData == 0 ? 0 : ((1u << m_uSegData) - 1); }
  void SendPacket(IStreamLink& link, uint32_t uIndex, bool bResent);
  // Arms the timer's next firing from now (see the class comment); never
  // past the deadline.
  void ArmTimer(uint32_t now, const StreamTiming& timing);

  uint32_t m_uStreamID;
  uint16_t m_usCmd;
  uint32_t m_uTicket;
  std::vector<uint8_t> m_Data;  // the message; capacity kept across uses
  uint32_t m_uLength;
  uint32_t m_uPackets;
  uint32_t m_uFirstSent;        // packets sent at least once
  uint64_t m_uResends;

  State m_eState;
  int32_t m_nFailCode;
  // The segment in flight: data packets m_uSegFirst .. + m_uSegData - 1, then its key packet.
  uint32_t m_uSegFirst;
  uint32_t m_uSegData;
  uint32_t m_uOwedMask;   // data slots to send
  bool m_bOweKey;
  bool m_bKeySent;        // the key packet went out at least once
  bool m_bMaskReceived;
  uint32_t m_uAckMask;
  uint32_t m_uFirings;      // since the key packet or the last answer
  uint32_t m_uNextFire;
  uint32_t m_uDeadline;     // the segment fails here
  uint32_t m_uKeySends;     // copies of this segment's key packet sent
  uint32_t m_uMaskAnswers;  // mask answers seen for them
  uint32_t m_uDataResends;  // copies of data packets resent after the mask
  uint32_t m_uSlotAnswers;  // slot answers seen for them
  uint32_t m_uFirstKeySend;
  uint32_t m_uLastKeySend;
  uint32_t m_uLastDataResend;
  uint32_t m_uSettleUntil;
  // The key packet that closed the previous segment (for the split), and
  // whether the next segment is the key packet that a split left alone.
  bool m_bHaveLastKey;
  bool m_bKeyAloneNext;
  uint32_t m_uLastKeyIndex;
  uint32_t m_uLastKeyCount;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_STREAMSENDER_H_
