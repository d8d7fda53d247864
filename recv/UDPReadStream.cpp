// SPDX-License-Identifier: MIT
#include "recv/UDPReadStream.h"

#include <cstring>

#include "platform/Port.h"
#include "protocol/IMHead.h"
#include "recv/UDPReadQueue.h"
#include "runtime/LogFile.h"

namespace {
constexpr uint32_t kNoGap = 0xFFFFFFFFu;  // no next segment seen yet
uint32_t FullMask(uint32_t n) { return (1u << n) - 1; }  // n <= 8
// uSeq is the slot number in a data packet but the count of data packets in a key packet.
uint32_t SeqOf(const void* pPacket) { return LoadHead(pPacket).uSeq; }
}  // namespace

CUDPReadStream::CUDPReadStream()
    : m_uRecvMask(0), m_uRecvCount(0), m_pKeyPacket(nullptr), m_pPacketSlot(),
      m_pFirstPacket(nullptr), m_pLastPacket(nullptr), m_uPacketCount(0), m_uByteCount(0),
      m_uStreamID(0), m_uBeginTick(0), m_pUDPReadQueue(nullptr), m_uEndTick(0), m_uMinGap(kNoGap), m_bKeyTentative(false) {}

// Pointers are dropped, not freed, so Clean must have run before. m_uEndTick may stay stale: it is
// read only once m_pLastPacket is set, and EndSegment sets both.
void CUDPReadStream::Reset(CUDPReadQueue* pReadQueue, uint32_t uStreamID) {
  m_pUDPReadQueue = pReadQueue;
  m_uRecvCount = 0;
  m_pKeyPacket = nullptr;
  m_uRecvMask = 0;
  m_pFirstPacket = m_pLastPacket = nullptr;
  m_uPacketCount = m_uByteCount = 0;
  m_uStreamID = uStreamID;
  m_uBeginTick = port::GetTickCount();
  m_uMinGap = kNoGap;
  m_bKeyTentative = false;
}

void CUDPReadStream::NoteSegmentStart() {
  // A sum of 1 means the packet just stored opened the segment, so callers store first. Data
  // arriving behind a tentative key makes it 2 and teaches nothing.
  if (m_pLastPacket == nullptr || m_uRecvCount + (m_pKeyPacket != nullptr ? 1 : 0) != 1) return;
  const uint32_t gap = port::Elapsed(port::GetTickCount(), m_uEndTick);
  if (gap < m_uMinGap) m_uMinGap = gap;
}

UDPPacketBuffer* CUDPReadStream::CopyPacket(const void* pPacket, uint32_t uLen) {
  UDPPacketBuffer* buffer = m_pUDPReadQueue->AllocUDPPacket();
  if (buffer == nullptr) return nullptr;
  buffer->pNext = nullptr;
  std::memcpy(buffer->data, pPacket, uLen);
  buffer->uLen = uLen;
  ++m_uPacketCount;
  m_uByteCount += uLen;
  return buffer;
}

CUDPReadStream::DataResult CUDPReadStream::AddUDPPacket(const void* pPacket, uint32_t uLen) {
  const uint32_t slot = SeqOf(pPacket);
  // Must precede the mask test, since shifting by 32 or more is undefined.
  if (slot >= kMaxSlots) return DATA_IGNORED;
  if (m_uRecvMask & (1u << slot)) return DATA_HELD;
  if (m_uRecvCount >= kMaxSlots) return DATA_IGNORED;  // cannot happen: 8 held fill every slot
  UDPPacketBuffer* buffer = CopyPacket(pPacket, uLen);
  if (buffer == nullptr) {
    if (m_pUDPReadQueue->TakeNoBufferLine())
      WriteLine(&g_GeneralLog, "CUDPReadStream::AddUDPPacket m_pUDPReadQueue->AllocUDPPacket NULL");
    return DATA_NO_BUFFER;
  }
  m_pPacketSlot[slot] = buffer;
  ++m_uRecvCount;
  m_uRecvMask |= 1u << slot;
  NoteSegmentStart();
  return DATA_STORED;
}

CUDPReadStream::KeyResult CUDPReadStream::AddKeyPacket(const void* pPacket, uint32_t uLen, uint32_t uRepeatKeyMs,
                                                      bool bFastRecovery) {
  const uint32_t n = SeqOf(pPacket);
  if (m_pKeyPacket != nullptr) {
    if (!m_bKeyTentative) return KEY_IGNORED;
    if (m_pKeyPacket->uLen == uLen && std::memcmp(m_pKeyPacket->data, pPacket, uLen) == 0) {
      // Sent again: the sender has no answer to it, so it is this
      // segment's key packet.
      m_bKeyTentative = false;
      return KEY_STORED;
    }
    if (n > kMaxSlots || (n == 0 && m_uRecvCount > 0)) return KEY_IGNORED;
    // Another key packet: the tentative one was a late copy of the previous
    // segment's. This one takes its buffer.
    m_uByteCount += uLen - m_pKeyPacket->uLen;
    std::memcpy(m_pKeyPacket->data, pPacket, uLen);
    m_pKeyPacket->uLen = uLen;
    m_bKeyTentative = false;
    return KEY_STORED;
  }
  const bool repeat = m_uRecvCount == 0 && m_pLastPacket != nullptr && m_pLastPacket->uLen == uLen &&
                      std::memcmp(m_pLastPacket->data, pPacket, uLen) == 0;
  if (repeat) {
    const uint32_t since = port::Elapsed(port::GetTickCount(), m_uEndTick);
    if (since >= uRepeatKeyMs) return KEY_PREVIOUS;
    if (bFastRecovery || (m_uMinGap != kNoGap && since < m_uMinGap)) return KEY_LATE_COPY;
  }
  if (n > kMaxSlots) return KEY_IGNORED;
  if (n == 0 && m_uRecvCount > 0) return KEY_IGNORED;
  UDPPacketBuffer* buffer = CopyPacket(pPacket, uLen);
  if (buffer == nullptr) return KEY_NO_BUFFER;
  m_pKeyPacket = buffer;
  m_bKeyTentative = repeat;
  if (repeat) return KEY_TENTATIVE;
  NoteSegmentStart();
  return KEY_STORED;
}

bool CUDPReadStream::IsSegmentComplete() {
  if (m_pKeyPacket == nullptr || m_bKeyTentative) return false;
  const uint32_t n = SeqOf(m_pKeyPacket->data);
  if (n == 0) return m_uRecvCount == 0;
  // A count of 3 needs mask 7. A slot beyond the count also fails: count 2 with slots 0 to 2 gives
  // 7, not 3.
  if (m_uRecvMask != FullMask(n)) return false;
  if (m_uRecvCount != n)
    LogPrintf(&g_GeneralLog, "key packetcount:%d real read packetcount:%d", static_cast<int>(n),
              static_cast<int>(m_uRecvCount));
  return true;
}

// Needs a complete segment: the key packet is used unchecked and slots 0 to n-1 must be filled.
// For n = 3 the links run 0, 1, 2, key.
void CUDPReadStream::EndSegment() {
  UDPPacketBuffer* key = m_pKeyPacket;
  key->pNext = nullptr;
  UDPPacketBuffer* first = key;
  const uint32_t n = m_uRecvCount;
  if (n > 0) {
    first = m_pPacketSlot[0];
    for (uint32_t i = 0; i + 1 < n; ++i) m_pPacketSlot[i]->pNext = m_pPacketSlot[i + 1];
    m_pPacketSlot[n - 1]->pNext = key;
  }
  if (m_pFirstPacket == nullptr) m_pFirstPacket = first;
  if (m_pLastPacket != nullptr) m_pLastPacket->pNext = first;
  m_pLastPacket = key;
  m_uRecvCount = 0;
  m_pKeyPacket = nullptr;
  m_uRecvMask = 0;
  m_uEndTick = port::GetTickCount();
}

// Frees all that m_pFirstPacket still reaches, so a chain given to the host must be unhooked
// first. Reset is needed before reuse, as m_pLastPacket and the totals are kept.
void CUDPReadStream::Clean() {
  uint32_t chain = 0;
  for (UDPPacketBuffer* p = m_pFirstPacket; p != nullptr;) {
    // Read before the release, after which another thread may get the buffer.
    UDPPacketBuffer* next = p->pNext;
    m_pUDPReadQueue->FreeUDPPacket(p);
    p = next;
    ++chain;
  }
  uint32_t local = 0;
  if (m_uRecvCount > 0) {
    for (uint32_t i = 0; i < kMaxSlots; ++i) {
      // Slots without a mask bit can hold stale pointers.
      if (!(m_uRecvMask & (1u << i))) continue;
      m_pUDPReadQueue->FreeUDPPacket(m_pPacketSlot[i]);
      ++local;
    }
  }
  if (local != m_uRecvCount)
    LogPrintf(&g_GeneralLog, "Clean Local Packet fail read:%d free:%d",
              static_cast<int>(m_uRecvCount), static_cast<int>(local));
  if (m_pKeyPacket != nullptr) {
    m_pUDPReadQueue->FreeUDPPacket(m_pKeyPacket);
    ++chain;
  }
  const uint32_t total = chain + local;
  if (total != m_uPacketCount)
    LogPrintf(&g_GeneralLog, "Clean All Packet fail read:%d free:%d  Local Read:%d Local free:%d ",
              static_cast<int>(m_uPacketCount), static_cast<int>(total),
              static_cast<int>(m_uRecvCount), static_cast<int>(local));
  m_pKeyPacket = nullptr;
  m_bKeyTentative = false;
  m_pFirstPacket = nullptr;
  m_uRecvCount = 0;
  m_uRecvMask = 0;
}

uint32_t CUDPReadStream::LastSegmentMask() const {
  return m_pLastPacket == nullptr ? 0 : FullMask(SeqOf(m_pLastPacket->data));
}

// True for a tentative key packet too, and false once EndSegment has cleared it, so ask before
// closing the segment.
bool CUDPReadStream::KeyIsLastSegment() const {
  return m_pKeyPacket != nullptr && (LoadHead(m_pKeyPacket->data).ucFlags & IM_FLAG_LAST_SEGMENT);
}
