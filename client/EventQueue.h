// SPDX-License-Identifier: MIT
// CEventQueue: the events of one connection waiting for the application,
// in the order they happened, and the one handed out last.
//
// A ring of slots that grows by doubling and never shrinks. A PACKET
// event's payload is copied into its slot; a STREAM event carries the
// reassembled message's buffer, which comes from (and goes back to) the
// queue's pool of stream buffers, so that a connection in its steady state
// allocates nothing. The event handed out last keeps its data until the
// next Pop, ReleaseHanded or Clear.
//
// Thread-safety: none; owned by one CPeerCore.
#ifndef DGRAMFLOW_CLIENT_EVENTQUEUE_H_
#define DGRAMFLOW_CLIENT_EVENTQUEUE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "client/ClientPeer.h"
#include "protocol/IMHead.h"

namespace dgfclient {

class CEventQueue {
 public:
  typedef std::unique_ptr<std::vector<uint8_t>> Buffer;

  struct Slot {
    ClientEvent ev;
    uint8_t payload[IM_MAX_PAYLOAD];  // PACKET: the payload, ev.uLength bytes
    Buffer pBuffer;                   // STREAM: the message
  };

  CEventQueue();

  // Events beyond which the connection stops reading (at least 4).
  void SetLimit(uint32_t uMaxEvents) { m_uLimit = uMaxEvents < 4 ? 4 : uMaxEvents; }
  // Room for the events one more datagram can make, within the limit.
  bool HasRoom() const { return m_uCount + 2 <= m_uLimit; }
  uint32_t Count() const { return m_uCount; }
  uint32_t SlotCount() const { return static_cast<uint32_t>(m_Slots.size()); }
  // Stream buffers the queue holds (pooled, in queued events, handed out)
  // and their capacity in bytes, added to *pCount and *pBytes.
  void CountBuffers(uint32_t* pCount, uint64_t* pBytes) const;

  // A new slot at the end, cleared but for its type.
  Slot* Push(ClientEventType eType);
  // Moves the oldest event to *pEvent (its data now valid until the next
  // Pop) and returns true; false when there is none.
  bool Pop(ClientEvent* pEvent);
  // Ends the validity of the event handed out last.
  void ReleaseHanded();
  // Drops every event, the handed one included; their buffers go back to
  // the pool.
  void Clear();

  // Stream buffers: an empty one (capacity kept), and back to the pool.
  Buffer TakeBuffer();
  void GiveBuffer(Buffer p);

 private:
  std::vector<Slot> m_Slots;
  uint32_t m_uHead;
  uint32_t m_uCount;
  uint32_t m_uLimit;
  Buffer m_pHandedBuffer;
  uint8_t m_HandedPayload[IM_MAX_PAYLOAD];
  std::vector<Buffer> m_BufferPool;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_EVENTQUEUE_H_
