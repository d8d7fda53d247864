// SPDX-License-Identifier: MIT
#include "runtime/RequestQueue.h"

#include <cstring>
#include <new>

namespace {

const uint32_t kWordBytes = 4;  // the length word before every payload

inline void PutWord(char* at, uint32_t v) { std::memcpy(at, &v, kWordBytes); }
inline uint32_t GetWord(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, kWordBytes);
  return v;
}

}  // namespace

CRequestQueue::CRequestQueue(uint32_t uCapacity)
    : m_pBuffer(nullptr),
      m_pEnd(nullptr),
      m_pRead(nullptr),
      m_pWrite(nullptr),
      m_uFree(0),
      m_uUsed(0),
      m_uCount(0),
      m_lOpen(1) {
  if (uCapacity == 0) return;
  m_pBuffer = new (std::nothrow) char[static_cast<size_t>(uCapacity) + kSpareBytes];
  if (m_pBuffer == nullptr) return;  // an empty queue without room
  m_pEnd = m_pBuffer + uCapacity;
  m_pRead = m_pBuffer;
  m_pWrite = m_pBuffer;
  m_uFree = uCapacity;
}

CRequestQueue::~CRequestQueue() {
  port::AtomicExchange(&m_lOpen, 0);
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_uFree = 0;
}

bool CRequestQueue::Push(const RequestBuf& rec) {
  if (rec.uLen == 0) return true;
  // A payload so large that its size with the length word wraps 32 bits
  // cannot fit; refuse it before the sum is formed.
  if (rec.uLen > UINT32_MAX - kWordBytes) return false;
  const uint32_t L = rec.uLen + kWordBytes;
  const char* src = static_cast<const char*>(rec.pData);

  port::CAutoLock lock(m_csLock);
  if (m_uFree < L) return false;
  char* const b = m_pBuffer;
  char* const e = m_pEnd;
  char* const w = m_pWrite;
  if (w < m_pRead || L <= static_cast<uint32_t>(e - w)) {
    // A contiguous gap at w.
    PutWord(w, L);
    std::memcpy(w + kWordBytes, src, rec.uLen);
    m_pWrite = w + L;
  } else if (w == e) {
    PutWord(b, L);
    std::memcpy(b + kWordBytes, src, rec.uLen);
    m_pWrite = b + L;
  } else {
    // The record crosses the end. The length word stays whole at w, possibly
    // running into the spare bytes; k payload bytes fit before the end.
    PutWord(w, L);
    const uint32_t left = static_cast<uint32_t>(e - w);
    const uint32_t k = left > kWordBytes ? left - kWordBytes : 0;
    std::memcpy(w + kWordBytes, src, k);
    std::memcpy(b, src + k, rec.uLen - k);
    m_pWrite = b + (rec.uLen - k);
  }
  m_uFree -= L;
  m_uUsed.store(m_uUsed.load(std::memory_order_relaxed) + L, std::memory_order_relaxed);
  m_uCount += 1;
  return true;
}

uint32_t CRequestQueue::Pop(const RequestBuf& area, RequestBuf* pOut, uint32_t uMax) {
  // A stale zero only delays the batch to the next call.
  if (m_uUsed.load(std::memory_order_relaxed) == 0) return 0;

  port::CAutoLock lock(m_csLock);
  // Work on locals: the copies below could alias the members as far as the
  // compiler knows, which would force a reload after every memcpy.
  char* const b = m_pBuffer;
  char* const e = m_pEnd;
  char* r = m_pRead;
  char* d = static_cast<char*>(area.pData);
  uint32_t room = area.uLen;
  uint32_t used = m_uUsed.load(std::memory_order_relaxed);
  uint32_t freed = 0;
  uint32_t n = 0;
  while (n < uMax && used > 0 && room > 0) {
    if (r == e) r = b;
    const uint32_t L = GetWord(r);
    const uint32_t P = L - kWordBytes;
    if (P > room) break;  // stays for a later Pop with more room
    const uint32_t left = static_cast<uint32_t>(e - r);
    if (left <= kWordBytes) {
      // The length word ends at or past the end: the payload is at the start.
      std::memcpy(d, b, P);
      r = b + P;
    } else if (L <= left) {
      std::memcpy(d, r + kWordBytes, P);
      r += L;
    } else {
      const uint32_t k = left - kWordBytes;
      std::memcpy(d, r + kWordBytes, k);
      std::memcpy(d + k, b, P - k);
      r = b + (P - k);
    }
    pOut[n].uLen = P;
    pOut[n].pData = d;
    d += P;
    room -= P;
    n += 1;
    used -= L;
    freed += L;
  }
  if (used == 0) {
    r = b;
    m_pWrite = b;
  }
  m_pRead = r;
  m_uFree += freed;
  m_uCount -= n;
  m_uUsed.store(used, std::memory_order_relaxed);
  return n;
}

bool CRequestQueue::DiscardIdlePages(uint32_t uKeep) {
  port::CAutoLock lock(m_csLock);
  if (m_pBuffer == nullptr || m_uUsed.load(std::memory_order_relaxed) != 0) return false;
  m_pRead = m_pWrite = m_pBuffer;  // as Pop leaves an emptied ring
  const size_t keep = uKeep < static_cast<size_t>(m_pEnd - m_pBuffer) ? uKeep : static_cast<size_t>(m_pEnd - m_pBuffer);
  port::DiscardWholePages(m_pBuffer + keep, m_pEnd);
  return true;
}

uint32_t CRequestQueue::GetCount() {
  port::CAutoLock lock(m_csLock);
  return m_uCount;
}

uint32_t CRequestQueue::GetUsed() {
  port::CAutoLock lock(m_csLock);
  return m_uUsed.load(std::memory_order_relaxed);
}

uint32_t CRequestQueue::GetFree() {
  port::CAutoLock lock(m_csLock);
  return m_uFree;
}
