// SPDX-License-Identifier: MIT
#include "client/EventQueue.h"

#include <cstring>

namespace dgfclient {

namespace {

const uint32_t kStreamBufferReserve = 65536;

}  // namespace

CEventQueue::CEventQueue() : m_uHead(0), m_uCount(0), m_uLimit(4096) {}

// The limit is not enforced here; HasRoom only reports it. The returned slot pointer lasts until a
// later Push grows the ring.
CEventQueue::Slot* CEventQueue::Push(ClientEventType eType) {
  if (m_uCount == m_Slots.size()) {  // grow the ring, oldest first
    std::vector<Slot> bigger(m_Slots.empty() ? 16 : m_Slots.size() * 2);
    for (uint32_t i = 0; i < m_uCount; ++i) {
      Slot& from = m_Slots[(m_uHead + i) % m_Slots.size()];
      bigger[i].ev = from.ev;
      // A longer length belongs to a stream event, whose bytes are in pBuffer, so nothing is
      // copied from the payload array.
      std::memcpy(bigger[i].payload, from.payload, from.ev.uLength <= IM_MAX_PAYLOAD ? from.ev.uLength : 0);
      bigger[i].pBuffer = std::move(from.pBuffer);
    }
    m_Slots.swap(bigger);
    m_uHead = 0;
  }
  Slot& slot = m_Slots[(m_uHead + m_uCount) % m_Slots.size()];
  ++m_uCount;
  slot.ev = ClientEvent();
  slot.ev.eType = eType;
  slot.pBuffer.reset();
  return &slot;
}

bool CEventQueue::Pop(ClientEvent* pEvent) {
  // Done before the empty test, so a Pop that returns false also ends the validity of the previous
  // event's data.
  ReleaseHanded();
  if (m_uCount == 0) return false;
  Slot& slot = m_Slots[m_uHead];
  m_uHead = (m_uHead + 1) % m_Slots.size();
  --m_uCount;
  *pEvent = slot.ev;
  if (slot.ev.eType == CLIENT_EVENT_PACKET) {
    // Copied out because the slot is already free and the next Push may overwrite it while the
    // application still reads.
    std::memcpy(m_HandedPayload, slot.payload, slot.ev.uLength);
    pEvent->pData = m_HandedPayload;
  } else if (slot.pBuffer) {
    m_pHandedBuffer = std::move(slot.pBuffer);
    pEvent->pData = m_pHandedBuffer->data();
  }
  return true;
}

void CEventQueue::ReleaseHanded() {
  if (m_pHandedBuffer) GiveBuffer(std::move(m_pHandedBuffer));
}

void CEventQueue::Clear() {
  ReleaseHanded();
  for (uint32_t i = 0; i < m_uCount; ++i) {
    Slot& slot = m_Slots[(m_uHead + i) % m_Slots.size()];
    if (slot.pBuffer) GiveBuffer(std::move(slot.pBuffer));
  }
  // The slots stay allocated, so the next connection starts with the ring at its grown size.
  m_uHead = m_uCount = 0;
}

void CEventQueue::CountBuffers(uint32_t* pCount, uint64_t* pBytes) const {
  auto add = [&](const Buffer& p) {
    if (!p) return;
    ++*pCount;
    *pBytes += p->capacity();
  };
  add(m_pHandedBuffer);
  for (uint32_t i = 0; i < m_uCount; ++i) add(m_Slots[(m_uHead + i) % m_Slots.size()].pBuffer);
  for (const Buffer& p : m_BufferPool) add(p);
}

CEventQueue::Buffer CEventQueue::TakeBuffer() {
  if (m_BufferPool.empty()) {
    Buffer p(new std::vector<uint8_t>());
    p->reserve(kStreamBufferReserve);
    return p;
  }
  Buffer p = std::move(m_BufferPool.back());
  m_BufferPool.pop_back();
  return p;
}

void CEventQueue::GiveBuffer(Buffer p) {
  if (p) m_BufferPool.push_back(std::move(p));
}

}  // namespace dgfclient
