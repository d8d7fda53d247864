// SPDX-License-Identifier: MIT
// CStreamReceiver: one stream from the server, reassembled.
//
// The server sends segments of up to 32 data packets (448 bytes each,
// numbered by slot) and a key packet that closes the segment, says how many
// data packets it has and carries the next bytes; the key packet of the last
// segment has the end flag. The receiver writes each payload straight to its
// place in the message (the segment's start plus slot times 448), keeps the
// mask of slots held for the segment in progress, and closes the segment
// when the key packet and every data packet it announces are there.
//
// It also keeps the key packet that closed the previous segment: a copy of
// it arriving while the current segment is still empty is the server
// resending a key packet whose mask answer was lost, and is answered with
// that segment's full mask instead of starting anything.
//
// Thread-safety: none; owned by one CClientPeer.
#ifndef DGRAMFLOW_CLIENT_STREAMRECEIVER_H_
#define DGRAMFLOW_CLIENT_STREAMRECEIVER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/IMHead.h"
#include "protocol/WireRules.h"

namespace dgfclient {

class CStreamReceiver {
 public:
  static constexpr uint32_t kMaxSegmentData = kModuleSegmentDataPackets;

  CStreamReceiver();

  // Starts stream uStreamID at now into pBuffer (emptied, capacity kept).
  void Init(uint32_t uStreamID, uint16_t usCmd, std::unique_ptr<std::vector<uint8_t>> pBuffer,
            uint32_t uMaxBytes, uint32_t now);

  // A data packet of the segment in progress (full 464-byte datagram).
  // False when it was not stored (slot out of range, duplicate, too long).
  bool AddData(const IMHead& head, const uint8_t* pPayload, uint32_t uPayload);
  // The segment's key packet. False when it was not stored.
  bool AddKey(const IMHead& head, const uint8_t* pDatagram, uint32_t uLen);
  bool HasKey() const { return m_bHasKey; }
  bool IsSegmentComplete() const;
  // Closes the complete segment; true when it was the stream's last.
  bool EndSegment();
  // A copy of the key packet that closed the previous segment, arriving
  // while the current one is empty. *pMask gets that segment's full mask.
  bool IsRepeatOfLastKey(const uint8_t* pDatagram, uint32_t uLen, uint32_t* pMask) const;
  // The data count of the key packet that closed the last segment.
  uint32_t LastKeyCount() const { return m_uLastKeyCount; }

  uint32_t RecvMask() const { return m_uRecvMask; }
  uint32_t StreamID() const { return m_uStreamID; }
  uint16_t Cmd() const { return m_usCmd; }
  uint32_t BeginTick() const { return m_uBeginTick; }
  uint32_t Length() const { return m_uSegBase; }
  bool Overflowed() const { return m_bOverflow; }
  // Capacity of the message buffer held (0 once handed over).
  size_t BufferBytes() const { return m_pBuffer ? m_pBuffer->capacity() : 0; }
  // Hands the finished message's buffer over (Length() bytes).
  std::unique_ptr<std::vector<uint8_t>> TakeBuffer() { return std::move(m_pBuffer); }

 private:
  bool Reserve(uint32_t uEnd);

  uint32_t m_uStreamID;
  uint16_t m_usCmd;
  uint32_t m_uBeginTick;
  uint32_t m_uMaxBytes;
  std::unique_ptr<std::vector<uint8_t>> m_pBuffer;
  uint32_t m_uSegBase;   // bytes of the completed segments
  uint32_t m_uRecvMask;  // slots held in the segment in progress
  uint32_t m_uRecvCount;
  bool m_bHasKey;
  bool m_bLastSegment;   // the key packet held has the end flag
  bool m_bOverflow;      // the stream grew past m_uMaxBytes
  uint32_t m_uKeyCount;  // data count announced by the key packet held
  uint32_t m_uKeyPayload;
  uint8_t m_CurKey[IM_MAX_DATAGRAM];   // the key packet held, as received
  uint32_t m_uCurKeyLen;
  uint8_t m_LastKey[IM_MAX_DATAGRAM];  // the key packet that closed the previous segment
  uint32_t m_uLastKeyLen;
  uint32_t m_uLastKeyCount;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_STREAMRECEIVER_H_
