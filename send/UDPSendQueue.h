// SPDX-License-Identifier: MIT
// CUDPSendQueue: the send side of one session. It knows where the peer is,
// numbers the session's acknowledged single packets and keeps them (at most
// 17) until they are acknowledged, holds the session's send streams by
// stream id, sends a keep-alive every 28 s and tells the host when the peer
// has fallen silent or a stream has ended.
//
// Acknowledged packets are numbered in order and a number is given only
// while it stays within 17 of the oldest pending one: the numbers on the
// wire are contiguous and never run past the peer's 65-wide window. A packet
// that cannot be numbered yet waits in the queue's backlog, in order, linked
// through its pNext, and is numbered and sent when a pending one is
// acknowledged or given up. The backlog holds at most kMaxWaiting packets;
// beyond that an acknowledged packet is refused: the host gets
// OnSessionPacketTimeOut(session, 0) and the packet goes back to its pool.
// Unacknowledged packets are never held.
//
// Ownership and threading: a block of its handler's m_SendQueuePool, live
// from the session's CMD_CREATE_QUEUE to its CMD_REMOVE_QUEUE and reachable
// by session id in between. Every operation runs on the handler's send
// thread (timer callbacks inside CMD_TICK); no lock is taken. The endpoint
// and the session are not owned. The two maps and the backlog live in a
// CSendQueueMaps block of the handler's pool that the queue holds only while
// something is pending, waiting or streaming: an idle session's queue is
// the fields below alone.
#ifndef DGRAMFLOW_SEND_UDPSENDQUEUE_H_
#define DGRAMFLOW_SEND_UDPSENDQUEUE_H_

#include <cstdint>

#include "UDPPacketBuffers.h"
#include "runtime/FastHashMap.h"
#include "runtime/FastTimer.h"

class CSendDgramFlow;
class CSendQueueHandler;
class CSendQueueMaps;
class INetSocket;
class IUDPSession;
struct QueueRequestCreate;

class CUDPSendQueue : public IFastTimerClient {
 public:
  typedef CFastHashMap<uint32_t, SendPacketBuffer*> PendingMap;
  typedef CFastHashMap<uint32_t, CSendDgramFlow*> StreamMap;
  enum : uint32_t {
    kPendingBuckets = 13,
    kStreamBuckets = 11,
    kMaxPending = 17,
    // Acknowledged packets waiting for a number, per session: 256 of them
    // are 128 KiB of packet buffers and, as 17 are resolved every 4 to 21 s,
    // at most about five minutes of sending.
    kMaxWaiting = 256,
    kKeepAliveMs = 28000,
  };
  enum : int32_t { kKeepAliveCount = 3 };
  // m_usRoundTripMs: no sample yet, or (kGuess set) the handshake's guess,
  // which the first sample replaces.
  enum : uint16_t { kNoSample = 0xFFFF, kGuess = 0x8000 };

  CUDPSendQueue();

  // Keep-alive timer: one firing every 28 s for as long as the queue lives.
  void OnTimer(bool* pKeep) override;
  // Never reached: the keep-alive timer has no limit.
  void OnEnd() override {}
  ~CUDPSendQueue() override {}

  // Fills the queue for the session of a CMD_CREATE_QUEUE record.
  void Setup(CSendQueueHandler* pHandler, const QueueRequestCreate& rec);

  // True when the next number is within 17 of the oldest pending one, so
  // that the next acknowledged packet may be numbered now.
  bool CanNumberNext() const;
  // Numbers an acknowledged single packet and enters it into the pending
  // map; only when CanNumberNext. False when no map entry can be had (the
  // number is used up all the same).
  bool AddQueue(SendPacketBuffer* pPacket);
  // The backlog of acknowledged packets that wait for a number, in order.
  // PushWaiting is false when it holds kMaxWaiting already.
  bool HasWaiting() const;
  bool PushWaiting(SendPacketBuffer* pPacket);
  SendPacketBuffer* PopWaiting();
  // The peer acknowledged the single packet numbered uSeq: it and its event
  // go back to their pools. Unknown numbers change nothing.
  void AckSinglePacket(uint32_t uSeq);
  // Takes the pending packet numbered uSeq out of the map (with its
  // retransmission timer left alone). Null when not pending.
  SendPacketBuffer* TakePending(uint32_t uSeq);
  // Starts sending a chain built by PushMultipleBuffer. False when the
  // stream id has a push in flight or no stream object can be had; the
  // caller then reports -1 and releases the chain.
  bool SendStream(SendPacketBuffer* pChain);
  void KeepAliveSeen() { m_nKeepAlive = kKeepAliveCount; }

  // OnSessionStreamEvent for the stream's current key packet, unguarded:
  // the caller guards it with its own line.
  void DoStreamEvent(int32_t nCode, CSendDgramFlow* pStream);
  // OnSessionStreamEvent under a guard of its own; used where a host failure
  // must not stop the release that follows.
  void ReportStreamEvent(uint32_t uStreamID, int32_t nCode);
  // OnSessionPacketTimeOut(session, 0), unguarded (the caller guards it).
  void ReportPacketTimeOut();
  // The same under a guard of its own, for a refused packet.
  void ReportPacketRefused();
  // Removes one stream: map entry, packets, object.
  void CleanAll(CSendDgramFlow* pStream);
  // Releases every pending and waiting packet, every stream and the
  // keep-alive timer, without telling the host; the queue then goes back to
  // its pool.
  void ClearQueue();

  // Sends one datagram of the session to the peer.
  void SendDatagram(const void* pData, uint32_t uLen);
  void SendPacket(const SendPacketBuffer* pPacket) { SendDatagram(pPacket->data, pPacket->uLen); }
  CSendDgramFlow* FindStream(uint32_t uStreamID) const;
  bool RemoveStream(uint32_t uStreamID);

  CSendQueueHandler* GetHandler() const { return m_pHandler; }
  IUDPSession* GetSession() const { return m_pSession; }
  uint32_t GetSessionID() const { return m_uSessionID; }
  // The index of the session's port (from the create record's usCmd): with
  // the id, what the handler's table finds the queue by.
  uint8_t GetPortIndex() const { return m_uPortIndex; }
  uint32_t GetNextSeq() const { return m_uNextSeq; }
  int32_t GetKeepAlive() const { return m_nKeepAlive; }
  uint32_t GetPendingCount() const;
  uint32_t GetWaitingCount() const;
  uint32_t GetStreamCount() const;
  bool HasMaps() const { return m_pMaps != nullptr; }
  // The smoothed round trip of the session's streams and acknowledged
  // packets, for the fast-recovery mode's time-outs: before the first sample
  // the handshake's, when the session gave one, else fastrecovery::kNoRoundTrip.
  uint32_t GetRoundTrip() const;
  void NoteRoundTrip(uint32_t uMs);
  // A time the round trip is known to be below: the guess while there is
  // neither a sample nor a smaller guess.
  void NoteRoundTripBound(uint32_t uMs);

  // The next queue in the same bucket of the handler's CSendQueueTable.
  CUDPSendQueue* m_pNextInTable;

 private:
  // The maps block, taken from the handler when the queue has none; null
  // when the pool cannot grow.
  CSendQueueMaps* Maps();
  // Gives the maps block back once nothing is pending, waiting or streaming.
  void ReleaseMapsIfIdle();
  void ReleaseMaps();

  uint32_t m_uNextSeq;    // number of the next acknowledged single packet
  uint32_t m_uSessionID;
  uint32_t m_uPeerIP;     // as SendTo takes it
  uint16_t m_usPeerPort;
  uint16_t m_usRoundTripMs;  // kNoSample, kGuess | ms, or ms; fits where padding was
  int32_t m_nKeepAlive;   // keep-alive countdown, 3 after each peer keep-alive
  uint8_t m_uPortIndex;
  INetSocket* m_pSocket;
  IUDPSession* m_pSession;
  CSendQueueHandler* m_pHandler;
  CSendQueueMaps* m_pMaps;  // null while the queue is idle
};

// The maps and the backlog of one send queue that has something pending,
// waiting or streaming; a block of its handler's m_QueueMapsPool. A block
// keeps its maps' buckets, empty, from one use to the next.
//
// Threading: the handler's send thread only.
class CSendQueueMaps {
 public:
  CSendQueueMaps() : m_pWaitFirst(nullptr), m_pWaitLast(nullptr), m_uWaitCount(0), m_PendingBuckets(), m_StreamBuckets() {}

  bool IsIdle() const {
    return m_PendingMap.GetCount() == 0 && m_StreamMap.GetCount() == 0 && m_pWaitFirst == nullptr;
  }

  CUDPSendQueue::PendingMap m_PendingMap;  // sequence number -> waiting acknowledged packet
  CUDPSendQueue::StreamMap m_StreamMap;    // stream id -> send stream
  SendPacketBuffer* m_pWaitFirst;          // backlog of acknowledged packets, through pNext
  SendPacketBuffer* m_pWaitLast;
  uint32_t m_uWaitCount;
  // The two maps' buckets, inside the object: the maps make no heap call,
  // and the whole object is one block of its pool.
  CUDPSendQueue::PendingMap::Entry* m_PendingBuckets[CUDPSendQueue::kPendingBuckets];
  CUDPSendQueue::StreamMap::Entry* m_StreamBuckets[CUDPSendQueue::kStreamBuckets];
};

// The queue's small accessors, inline on the per-packet paths.
inline bool CUDPSendQueue::HasWaiting() const { return m_pMaps != nullptr && m_pMaps->m_pWaitFirst != nullptr; }
inline uint32_t CUDPSendQueue::GetPendingCount() const { return m_pMaps ? m_pMaps->m_PendingMap.GetCount() : 0; }
inline uint32_t CUDPSendQueue::GetWaitingCount() const { return m_pMaps ? m_pMaps->m_uWaitCount : 0; }
inline uint32_t CUDPSendQueue::GetStreamCount() const { return m_pMaps ? m_pMaps->m_StreamMap.GetCount() : 0; }
inline void CUDPSendQueue::ReleaseMapsIfIdle() {
  if (m_pMaps != nullptr && m_pMaps->IsIdle()) ReleaseMaps();
}

#endif  // DGRAMFLOW_SEND_UDPSENDQUEUE_H_
