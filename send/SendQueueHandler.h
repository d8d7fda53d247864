// SPDX-License-Identifier: MIT
// CSendQueueHandler: the send-side state of one send thread. It owns the
// pool of send packet buffers, the map from session (id and port index) to
// the session's send queue, the pools of send queues, send streams and retransmission events,
// the entry pools of the maps inside the send queues, and the timing wheel
// (1000 ms per slot, one slot per CMD_TICK) that drives every send-side
// timer of the thread. ReadQueue handles one request record. In the
// fast-recovery mode the streams' timers run on a second wheel of 1 ms
// slots instead, which the send thread advances by the clock between
// batches (RunFastTimers).
//
// Ownership and threading: owned by its CUDPSendQueueThread, created and
// set up (Init) on the module's thread before the worker thread starts, then
// used only on that send thread - except the packet pool, which host threads
// use too (AllocUDPPacket, FreeUDPPacket) under m_csPacketPool, the
// handler's only lock, held for the pool operation alone. Destroying the
// handler destroys its pools and everything still in them, without telling
// the host.
#ifndef DGRAMFLOW_SEND_SENDQUEUEHANDLER_H_
#define DGRAMFLOW_SEND_SENDQUEUEHANDLER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "UDPPacketBuffers.h"
#include "platform/Port.h"
#include "protocol/IMHead.h"
#include "protocol/WireRules.h"
#include "runtime/FastHashMap.h"
#include "runtime/FastMemPool.h"
#include "runtime/FastTimer.h"
#include "runtime/IObjectPool.h"
#include "runtime/ModuleState.h"
#include "send/SendDgramFlow.h"
#include "send/SendQueueTable.h"
#include "send/UDPPacketEvent.h"
#include "send/UDPSendQueue.h"

class IUDPModuleSink;
struct QueueRequestCreate;

// One block of the send packet pool. The host and every record see only the
// SendPacketBuffer part (its data address); the dispatch pointer in front of
// it makes the block 512 bytes on a 32-bit build.
class CSendPacketBlock : public SendPacketBuffer {
 public:
  CSendPacketBlock() {
    uLen = 0;
    pNext = nullptr;
    pEvent = nullptr;
  }
  virtual ~CSendPacketBlock() {}

  static CSendPacketBlock* FromPacket(SendPacketBuffer* pPacket) {
    return static_cast<CSendPacketBlock*>(pPacket);
  }
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(CSendPacketBlock) == 512, "a send packet block is 512 bytes");
#endif

class CSendQueueHandler {
 public:
  enum : uint32_t {
    kTimerGranularityMs = 1000,
    kDgramFlowIntervalMs = kSegmentTimerMs,
    kDgramFlowFirings = kSegmentTimerFirings,
    kPacketEventIntervalMs = kPacketResendMs,
    kPacketEventFirings = kPacketResends,
    kFastGranularityMs = 1,
    kTrimPeriodMs = 1000,  // TrimPools runs at a tick at most this often
  };

  explicit CSendQueueHandler(CModuleState* pModule);
  ~CSendQueueHandler();
  CSendQueueHandler(const CSendQueueHandler&) = delete;
  CSendQueueHandler& operator=(const CSendQueueHandler&) = delete;

  // Sizes every pool, the session map and the wheel from the thread share.
  // Runs once, before any record can arrive.
  void Init();
  // Handles one record popped from the thread's request queue.
  void ReadQueue(const void* pRecord, uint32_t uLen);

  // The module lets go of the handler (its thread did not end when stopped):
  // from then on it calls the host no more and sends nothing - the sink and
  // the sockets may be gone - and it no longer reads the module's state.
  void Detach() { m_bDetached.store(true, std::memory_order_release); }
  bool IsDetached() const { return m_bDetached.load(std::memory_order_acquire); }

  // ---- Any thread ----
  // A packet buffer (its data address), or null when the pool cannot grow.
  SendPacketBuffer* AllocUDPPacket();
  // Returns one packet buffer; null is ignored.
  void FreeUDPPacket(SendPacketBuffer* pPacket);
  // Up to uCount packet buffers linked through pNext (the last one's null),
  // taken under one hold of the lock; *pTaken says how many the pool could
  // give (fewer than uCount when it cannot grow). Null when none.
  SendPacketBuffer* AllocUDPPacketChain(uint32_t uCount, uint32_t* pTaken);
  // Returns every packet of a chain, following pNext, under one hold of the
  // lock.
  void FreePacketChain(SendPacketBuffer* pFirst);
  // Send packet buffers in use (read without the lock: indicative only).
  uint32_t GetPacketBufferCount() const { return m_PacketPool.GetUsedCount(); }

  // ---- Send thread only ----
  // A stream object with its segment state cleared, or null (logged).
  CSendDgramFlow* AllocDgramFlow();
  void FreeDgramFlow(CSendDgramFlow* pStream);
  // Arms the stream's retransmission timer: 3000 ms, 5 firings; in the
  // fast-recovery mode its first round-trip-based time-out on the fast
  // wheel (the stream re-arms it itself).
  void AddDgramFlowToTimer(CSendDgramFlow* pStream);
  // The fast-recovery mode (read from the module when Init runs).
  bool IsFastRecovery() const { return m_pFastWheel != nullptr; }
  // Timers (live or not yet collected) are on the fast wheel.
  bool HasFastTimers() const { return m_pFastWheel != nullptr && m_pFastWheel->GetTimerCount() != 0; }
  // The wheel of the streams' timers: the fast one in that mode.
  CFastTimer& GetStreamWheel() { return m_pFastWheel ? *m_pFastWheel : m_TimerWheel; }
  // Fires the fast wheel's timers that are due by uNow; at most one
  // revolution is caught up (a thread that stood still longer fires each
  // timer once). Nothing without the mode.
  void RunFastTimers(uint32_t uNow);
  // A slot of the fast wheel is due by uNow: RunFastTimers would tick it.
  bool FastSlotDue(uint32_t uNow) const {
    return m_pFastWheel != nullptr && port::Elapsed(uNow, m_uFastTickAt) >= kFastGranularityMs;
  }
  // The fast wheel's slots count from now on (a test that switched clocks).
  void SyncFastClock() { m_uFastTickAt = port::GetTickCount(); }
  void FreePacketEvent(CUDPPacketEvent* pEvent) { m_PacketEventPool.ReleaseObj(pEvent); }
  // The maps and backlog of a send queue that needs them, empty; null when
  // the pool cannot grow.
  CSendQueueMaps* FetchQueueMaps();
  void ReleaseQueueMaps(CSendQueueMaps* pMaps) { m_QueueMapsPool.ReleaseObj(pMaps); }
  // The host's sink; null once the handler is detached.
  IUDPModuleSink* GetSink() const { return IsDetached() ? nullptr : m_pModule->m_pSink; }

  // Sends one host packet built by AllocPacketBuffer. An acknowledged one
  // that cannot be numbered yet (or finds others waiting) waits in the
  // queue's backlog, or is refused and reported when the backlog is full;
  // otherwise it is numbered, kept for retransmission when an event, a map
  // entry and a timer can be had, and sent.
  void SendNOKeyUDPPacket(CUDPSendQueue* pQueue, SendPacketBuffer* pPacket);
  // Numbers and sends the waiting acknowledged packets of the queue, in
  // order, as far as the numbering allows.
  void SendWaitingPackets(CUDPSendQueue* pQueue);
  // Dispatches an acknowledgement header from the peer.
  void AckPacket(CUDPSendQueue* pQueue, const IMHead& ack);

  // ---- Inspection (send thread, or tests with the thread not running) ----
  // A session's queue by its id and port index (RecordPortIndex of its
  // records' usCmd), or null.
  CUDPSendQueue* FindSendQueue(uint32_t uSessionID, uint8_t uPortIndex) const;
  uint32_t GetSendQueueCount() const { return m_SendQueueMap.GetCount(); }
  uint32_t GetSendQueuesInUse() const { return m_SendQueuePool.GetUsedCount(); }
  uint32_t GetDgramFlowsInUse() const { return m_KeyPacketPool.GetUsedCount(); }
  uint32_t GetPacketEventsInUse() const { return m_PacketEventPool.GetUsedCount(); }
  uint32_t GetPendingEntriesInUse() const { return m_PendingEntryPool.GetUsedCount(); }
  uint32_t GetStreamEntriesInUse() const { return m_StreamEntryPool.GetUsedCount(); }
  uint32_t GetQueueMapsInUse() const { return m_QueueMapsPool.GetUsedCount(); }
  // CMD_TICK records handled so far; may be read from any thread.
  uint32_t GetTickCount() const { return m_uTicks.load(std::memory_order_relaxed); }
  CFastTimer& GetTimerWheel() { return m_TimerWheel; }
  CUDPSendQueue::PendingMap::EntryPool& GetPendingEntryPool() { return m_PendingEntryPool; }

  // The pools themselves, for tests that take blocks out to drain them.
  CFastMemPool<CUDPPacketEvent>& PacketEventPool() { return m_PacketEventPool; }
  CIObjectPool<CSendDgramFlow>& KeyPacketPool() { return m_KeyPacketPool; }
  CFastMemPool<CUDPSendQueue>& SendQueuePool() { return m_SendQueuePool; }

 private:
  void ReportNoSendQueue(uint32_t uSessionID, const char* pWhat);
  void ProcessCreateQueue(const QueueRequestCreate& rec);
  void ProcessRemoveQueue(uint32_t uSessionID, uint8_t uPortIndex);
  // The receive side found the session's peer gone while a new peer waits
  // for its address: the host hears of it as of a silent peer, then the
  // session closes.
  void ProcessPeerGone(uint32_t uSessionID, uint8_t uPortIndex, IUDPSession* pSession);
  void ProcessSendStream(uint32_t uSessionID, uint8_t uPortIndex, SendPacketBuffer* pChain);
  // At each tick: lets the system take back the pages of pool blocks that a
  // burst left free (packet buffers, events, map entries, send queues and
  // their maps; CFastMemPool::Trim) and of the wheels' free timer nodes
  // (CFastTimer::Compact).
  void TrimPools();
  // Numbers an acknowledged packet, arms its retransmission and sends it;
  // only when the queue can number it.
  void SendAcknowledged(CUDPSendQueue* pQueue, SendPacketBuffer* pPacket);

  CFastMemPool<CSendPacketBlock> m_PacketPool;
  port::CCriticalSection m_csPacketPool;
  CSendQueueTable m_SendQueueMap;
  CFastMemPool<CUDPSendQueue> m_SendQueuePool;
  CIObjectPool<CSendDgramFlow> m_KeyPacketPool;
  CFastMemPool<CUDPPacketEvent> m_PacketEventPool;
  CFastTimer m_TimerWheel;
  std::unique_ptr<CFastTimer> m_pFastWheel;  // fast-recovery mode only
  uint32_t m_uFastTickAt = 0;                // time of the fast wheel's latest slot
  uint32_t m_uTrimTick = 0;                  // time of the latest TrimPools
  CUDPSendQueue::PendingMap::EntryPool m_PendingEntryPool;
  CUDPSendQueue::StreamMap::EntryPool m_StreamEntryPool;
  bool m_bNoQueueReported = false;  // the last session reported by ReportNoSendQueue (send thread)
  uint32_t m_uNoQueueSession = 0;

  CModuleState* m_pModule;
  CFastMemPool<CSendQueueMaps> m_QueueMapsPool;
  std::atomic<uint32_t> m_uTicks{0};  // written by the send thread only
  std::atomic<bool> m_bDetached{false};  // set once, by the module's thread
};

#endif  // DGRAMFLOW_SEND_SENDQUEUEHANDLER_H_
