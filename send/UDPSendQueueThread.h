// SPDX-License-Identifier: MIT
// CUDPSendQueueThread: one send thread, the ISendThread of the sessions bound
// to it. It owns a request queue (1 MiB ring) into which any thread posts
// records, and the handler that processes them; its worker thread pops the
// records in batches (8 records, 32 KiB at most) and hands each one to the
// handler. Host threads also call it, through
// their session, to turn host data into packets: AllocPacketBuffer for a
// single packet, PushMultipleBuffer to cut a stream and post it.
//
// Ownership and threading: owned by the module. Initialize runs on the
// module's thread before the worker thread starts and makes the handler
// ready (Init), so no record can reach an uninitialised handler. PostRequest,
// AllocPacketBuffer and PushMultipleBuffer may be called from any thread at
// once (the request queue and the handler's packet pool have their own
// locks); Execute runs on the worker thread. The destructor stops the worker
// thread (waiting at most 6000 ms) before it destroys the queue and the
// handler.
//
// Idle wait: when its queue is empty the worker waits on m_WakeEvent for at
// most 10 ms (so ticks and a stop are still seen without a post). It raises
// m_lWaiting first and looks at the queue once more under the queue's lock;
// a poster that finds m_lWaiting raised after its push takes it down and
// sets the event, so a record posted to an idle thread is handled at once,
// the event is set once per wait however many posts follow, and a busy
// thread pays one flag read per post. Each batch's datagrams are held by the
// network library and leave together when the batch ends
// (WirevaleBeginSendBatch, NetInterfaces.h).
#ifndef DGRAMFLOW_SEND_UDPSENDQUEUETHREAD_H_
#define DGRAMFLOW_SEND_UDPSENDQUEUETHREAD_H_

#include <cstdint>

#include "UDPPacketBuffers.h"
#include "protocol/IMHead.h"
#include "protocol/WireRules.h"
#include "runtime/ISendThread.h"
#include "runtime/ModuleState.h"
#include "runtime/RequestQueue.h"
#include "runtime/Thread.h"
#include "send/SendQueueHandler.h"

class IUDPSession;

class CUDPSendQueueThread final : public CThread, public ISendThread {
 public:
  enum {
    kQueueCapacity = 1048576,
    kBatchRecords = 8,
    kBatchBytes = 32768,
    kIdleWaitMs = 10,
    kFastIdleWaitMs = 1,  // while the fast-recovery wheel holds timers
    kRetrySleepMs = 20,
    kSlowRecordMs = 500,
    kRingKeepBytes = 16384,  // of the request ring, kept resident while it is empty
  };
  enum : uint32_t {
    kPacketPayload = IM_MAX_PAYLOAD,
    kMaxStreamBytes = kStreamMaxBytes,
    kSegmentDataPackets = kModuleSegmentDataPackets,
  };

  explicit CUDPSendQueueThread(CModuleState* pModule);
  ~CUDPSendQueueThread() override;

  // Creates the handler and the request queue and sets the handler up, so
  // that records posted from now on find it ready.
  void Initialize();

  // Posts one record; while the queue is full and still open, waits 20 ms
  // and tries again. False when the queue is closed (the module is stopping)
  // and the record was dropped. On a send thread (a host callback posting)
  // a full queue refuses the record at once, with a line in the general log:
  // a send thread that waited would drain nothing.
  bool PostRequest(const void* pRecord, uint32_t uLen) override;

  // A packet buffer for one single packet of uTotalLength bytes, header
  // included (16 to 464), with the header filled in for pSession; the host
  // writes its payload from data + 16. Null when the length is out of range
  // (silently) or no buffer can be had (logged).
  SendPacketBuffer* AllocPacketBuffer(IUDPSession* pSession, uint16_t usType, uint32_t uTotalLength,
                                      int32_t bAcknowledged) override;
  // Cuts uLength bytes (449 to 65 536) into packets of 448 bytes grouped in
  // segments of 32 data packets and a key packet, and posts them as one
  // CMD_SEND_STREAM. 1 when posted; 0 when the length is out of range, the
  // pool runs dry (every packet taken goes back) or the queue is closed.
  int32_t PushMultipleBuffer(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID, uint16_t usType,
                             const void* pData, uint32_t uLength, int32_t bLastPush) override;
  // The same for a head of at most 448 bytes followed by a body, sent as if
  // concatenated (449 to 65 536 bytes in all).
  int32_t PushMultipleBuffer(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID, uint16_t usType,
                             const void* pHead, uint32_t uHeadLength, const void* pBody, uint32_t uBodyLength,
                             int32_t bLastPush) override;
  // A packet of AllocPacketBuffer that was not posted goes back to the
  // handler's pool.
  void FreeUDPPacket(SendPacketBuffer* pPacket) override;

  // Pops and processes one batch; returns the number of records popped.
  // Execute loops over it; tests call it directly.
  uint32_t ProcessBatch();
  // Fast-recovery mode: fires the streams' timers that are due, as one send
  // batch and under a guard (the host may be told a stream's end).
  void RunFastTimers();

  CSendQueueHandler* GetHandler() const { return m_pQueueHandler; }
  CRequestQueue* GetRequestQueue() const { return m_pRequestQueue; }
  // Asks the worker thread to stop (interlocked) and wakes it, without
  // waiting for it.
  void RequestStop();

  // Test hooks: the idle wait's time-out (kIdleWaitMs unless set, before the
  // thread starts); whether the worker waits now; how many idle waits a post
  // (or a stop) has ended before their time-out. IsIdleWaiting turns false
  // as soon as a post has set the event, before the worker wakes.
  void SetIdleWaitMs(uint32_t uMs) { m_uIdleWaitMs = uMs; }
  bool IsIdleWaiting() const { return port::AtomicLoad(&m_lWaiting) != 0; }
  uint32_t GetWakeCount() const { return static_cast<uint32_t>(port::AtomicLoad(&m_lWakeCount)); }
  // For a thread that did not end when stopped (a host callback holds it):
  // from now on its handler calls the host no more and sends nothing, so
  // that the thread, once the callback returns, touches only what it owns.
  // The owner then keeps the object alive instead of destroying it.
  void Detach();

 protected:
  void Execute() override;

 private:
  // Handles one record that began at tick uStart (logging it when it took
  // longer than kSlowRecordMs); returns the tick at its end.
  uint32_t ProcessRequest(const RequestBuf& rec, uint32_t uStart);
  // Waits for a post, a stop or the idle time-out.
  void IdleWait(uint32_t uMs);
  // Once per tick, with the request ring empty: its pages beyond the first
  // kRingKeepBytes go back to the system (a backlog that a burst left).
  void DiscardIdleRing();
  // Cuts the concatenation of head and body (uTotal bytes, range checked by
  // the caller) and posts it.
  int32_t CutAndPost(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID, uint16_t usType,
                     const uint8_t* pHead, uint32_t uHeadLength, const uint8_t* pBody, uint32_t uTotal,
                     int32_t bLastPush);

  CModuleState* m_pModule;
  CSendQueueHandler* m_pQueueHandler = nullptr;
  CRequestQueue* m_pRequestQueue = nullptr;
  port::CEvent m_WakeEvent;             // set by the poster that takes m_lWaiting down
  // 1 while the worker may be in IdleWait and no post has set the event yet.
  volatile int32_t m_lWaiting = 0;
  volatile int32_t m_lWakeCount = 0;    // idle waits ended by the event
  uint32_t m_uIdleWaitMs = kIdleWaitMs;
  uint32_t m_uRingDiscardTicks = 0;     // the handler's tick count at the last DiscardIdleRing
  alignas(16) char m_RequestBuffer[kBatchBytes];  // records stay aligned: their sizes are multiples of 4 (8)
};

#endif  // DGRAMFLOW_SEND_UDPSENDQUEUETHREAD_H_
