// CUDPSendQueueThread: one send thread. It owns a request queue into which
// any thread posts records, and the handler that processes them; its worker
// thread pops the records in batches and hands each one to the handler.
//
// Owned by the module. Initialize runs on the module's thread before the
// worker thread starts; PostRequest may be called from any thread; Execute
// runs on the worker thread. The destructor stops the worker thread (waiting
// at most 6000 ms) before it destroys the queue and the handler.
#ifndef DGRAMFLOW_SEND_UDPSENDQUEUETHREAD_H_
#define DGRAMFLOW_SEND_UDPSENDQUEUETHREAD_H_

#include <cstdint>

#include "runtime/RequestQueue.h"
#include "runtime/Thread.h"
#include "send/ModuleState.h"
#include "send/SendQueueHandler.h"

class IUDPSession;
struct SendPacketBuffer;

class CUDPSendQueueThread : public CThread {
 public:
  enum {
    kQueueCapacity = 1048576,
    kBatchRecords = 8,
    kBatchBytes = 32768,
    kIdleSleepMs = 10,
    kRetrySleepMs = 20,
    kSlowRecordMs = 500,
  };

  explicit CUDPSendQueueThread(CModuleState* pModule);
  ~CUDPSendQueueThread() override;

  // Creates the handler and the request queue and sets the handler up, so
  // that records posted from now on find it ready.
  void Initialize();

  // Posts one record; while the queue is full and still open, waits 20 ms
  // and tries again. False when the queue is closed (the module is stopping)
  // and the record was dropped.
  bool PostRequest(const void* pRecord, uint32_t uLen);

  // Pops and processes one batch; returns the number of records handled.
  // Execute loops over it; tests call it directly.
  uint32_t ProcessBatch();

  // A send buffer for one single packet of the session (null when refused),
  // and the two forms that cut a stream into packets and post it (1 posted,
  // 0 refused). They run on the caller's thread.
  SendPacketBuffer* AllocPacketBuffer(IUDPSession* pSession, uint16_t usType, uint32_t uTotalLength,
                                      int32_t bAcknowledged);
  int32_t PushMultipleBuffer(IUDPSession* pSession, uint32_t uStreamID, uint16_t usType, const void* pData,
                             uint32_t uLength, int32_t bLastPush);
  int32_t PushMultipleBuffer(IUDPSession* pSession, uint32_t uStreamID, uint16_t usType, const void* pHead,
                             uint32_t uHeadLength, const void* pBody, uint32_t uBodyLength, int32_t bLastPush);

  CSendQueueHandler* GetHandler() const { return m_pQueueHandler; }
  CRequestQueue* GetRequestQueue() const { return m_pRequestQueue; }
  // Asks the worker thread to stop (interlocked), without waiting.
  void RequestStop() { port::AtomicExchange(&m_lStop, 1); }

 protected:
  void Execute() override;

 private:
  void ProcessRequest(const RequestBuf& rec);

  CModuleState* m_pModule;
  CSendQueueHandler* m_pQueueHandler = nullptr;
  CRequestQueue* m_pRequestQueue = nullptr;
  alignas(16) char m_RequestBuffer[kBatchBytes];  // records stay aligned: their sizes are multiples of 4 (8)
};

#endif  // DGRAMFLOW_SEND_UDPSENDQUEUETHREAD_H_
