// SPDX-License-Identifier: MIT
#include "client/StreamReceiver.h"

#include <cstring>

namespace dgfclient {

CStreamReceiver::CStreamReceiver()
    : m_uStreamID(0), m_usCmd(0), m_uBeginTick(0), m_uMaxBytes(0), m_uSegBase(0), m_uRecvMask(0),
      m_uRecvCount(0), m_bHasKey(false), m_bLastSegment(false), m_bOverflow(false),
      m_uKeyCount(0), m_uKeyPayload(0), m_uCurKeyLen(0), m_uLastKeyLen(0), m_uLastKeyCount(0),
      m_uLastEndTick(0) {}

void CStreamReceiver::Init(uint32_t uStreamID, uint16_t usCmd,
                           std::unique_ptr<std::vector<uint8_t>> pBuffer, uint32_t uMaxBytes,
                           uint32_t now) {
  m_uStreamID = uStreamID;
  m_usCmd = usCmd;
  m_uBeginTick = now;
  m_uMaxBytes = uMaxBytes;
  m_pBuffer = std::move(pBuffer);
  m_pBuffer->clear();
  m_uSegBase = 0;
  m_uRecvMask = 0;
  m_uRecvCount = 0;
  m_bHasKey = false;
  m_bLastSegment = false;
  m_bOverflow = false;
  m_uKeyCount = 0;
  m_uKeyPayload = 0;
  m_uCurKeyLen = 0;
  // Length 0 switches the repeat check off, so a pooled receiver cannot match a key packet left
  // over from its previous stream.
  m_uLastKeyLen = 0;
  m_uLastKeyCount = 0;
}

bool CStreamReceiver::Reserve(uint32_t uEnd) {
  if (uEnd > m_uMaxBytes) {
    m_bOverflow = true;
    return false;
  }
  // Grows only: a later slot may arrive first, and the gap before it is filled when the earlier
  // ones come.
  if (m_pBuffer->size() < uEnd) m_pBuffer->resize(uEnd);
  return true;
}

bool CStreamReceiver::AddData(const IMHead& head, const uint8_t* pPayload, uint32_t uPayload) {
  const uint32_t slot = head.uSeq;
  if (slot >= kMaxSegmentData || uPayload != IM_MAX_PAYLOAD) return false;
  if (m_uRecvMask & (1u << slot)) return false;
  if (m_bHasKey && slot >= m_uKeyCount) return false;  // beyond what the key packet announced
  const uint32_t offset = m_uSegBase + slot * IM_MAX_PAYLOAD;
  if (!Reserve(offset + IM_MAX_PAYLOAD)) return false;
  std::memcpy(m_pBuffer->data() + offset, pPayload, IM_MAX_PAYLOAD);
  m_uRecvMask |= 1u << slot;
  ++m_uRecvCount;
  return true;
}

bool CStreamReceiver::AddKey(const IMHead& head, const uint8_t* pDatagram, uint32_t uLen) {
  if (m_bHasKey) return false;  // a repeated key packet is only answered
  const uint32_t count = head.uSeq;
  if (count > kMaxSegmentData) return false;
  if (count == 0 && m_uRecvCount > 0) return false;
  // With slots 0 and 5 held and a count of 4, the shifted mask is 2, so the key packet is refused.
  // A count of 32 skips the test because shifting by the full width is undefined.
  if (count < 32 && (m_uRecvMask >> count) != 0) return false;  // holds slots beyond the count
  // uLen must be at least IM_HEAD_SIZE and at most IM_MAX_DATAGRAM; this subtraction and the copy
  // into m_CurKey rely on it.
  const uint32_t payload = uLen - IM_HEAD_SIZE;
  const uint32_t offset = m_uSegBase + count * IM_MAX_PAYLOAD;
  if (!Reserve(offset + payload)) return false;
  std::memcpy(m_pBuffer->data() + offset, pDatagram + IM_HEAD_SIZE, payload);
  m_bHasKey = true;
  m_bLastSegment = (head.ucFlags & IM_FLAG_LAST_SEGMENT) != 0;
  m_uKeyCount = count;
  m_uKeyPayload = payload;
  std::memcpy(m_CurKey, pDatagram, uLen);
  m_uCurKeyLen = uLen;
  return true;
}

bool CStreamReceiver::IsSegmentComplete() const {
  if (!m_bHasKey) return false;
  if (m_uKeyCount == 0) return m_uRecvCount == 0;
  const uint32_t full = m_uKeyCount == 32 ? 0xFFFFFFFFu : ((1u << m_uKeyCount) - 1);
  return m_uRecvMask == full;
}

bool CStreamReceiver::EndSegment(uint32_t now) {
  m_uLastEndTick = now;
  m_uSegBase += m_uKeyCount * IM_MAX_PAYLOAD + m_uKeyPayload;
  m_pBuffer->resize(m_uSegBase);
  std::memcpy(m_LastKey, m_CurKey, m_uCurKeyLen);
  m_uLastKeyLen = m_uCurKeyLen;
  m_uLastKeyCount = m_uKeyCount;
  m_uRecvMask = 0;
  m_uRecvCount = 0;
  m_bHasKey = false;
  return m_bLastSegment;
}

bool CStreamReceiver::IsRepeatOfLastKey(const uint8_t* pDatagram, uint32_t uLen,
                                        uint32_t* pMask) const {
  // Once the segment in progress holds anything, the datagram is no longer taken for a copy of the
  // previous key packet.
  if (m_uLastKeyLen == 0 || m_bHasKey || m_uRecvCount != 0) return false;
  if (uLen != m_uLastKeyLen || std::memcmp(pDatagram, m_LastKey, uLen) != 0) return false;
  *pMask = m_uLastKeyCount == 32 ? 0xFFFFFFFFu
                                 : (m_uLastKeyCount == 0 ? 0 : ((1u << m_uLastKeyCount) - 1));
  return true;
}

}  // namespace dgfclient
