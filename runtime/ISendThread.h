// SPDX-License-Identifier: MIT
// ISendThread: a send thread as the receive path and the module's tick see
// it - somewhere to post request records, and the host's way to packet
// buffers and streams. CUDPSendQueueThread (send/) implements it; a session
// (recv/) holds the one it is bound to and reaches the send side through
// nothing else.
//
// Threading: every operation may be called from any thread at once (the
// send thread's request queue and packet pool have their own locks).
#ifndef DGRAMFLOW_RUNTIME_ISENDTHREAD_H_
#define DGRAMFLOW_RUNTIME_ISENDTHREAD_H_

#include <cstdint>

class IUDPSession;
struct SendPacketBuffer;

class ISendThread {
 public:
  // Posts one record (runtime/QueueRequest.h). False when it was dropped:
  // the queue is closed (the module is stopping), or full while the caller
  // is a send thread itself.
  virtual bool PostRequest(const void* pRecord, uint32_t uLen) = 0;
  // IUDPSession::AllocPacketBuffer and PushMultipleBuffer for pSession;
  // uPortIndex: its port's index, which the stream's record carries with
  // the session id (RecordCmd).
  virtual SendPacketBuffer* AllocPacketBuffer(IUDPSession* pSession, uint16_t usType, uint32_t uTotalLength,
                                              int32_t bAcknowledged) = 0;
  virtual int32_t PushMultipleBuffer(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID, uint16_t usType,
                                     const void* pData, uint32_t uLength, int32_t bLastPush) = 0;
  virtual int32_t PushMultipleBuffer(IUDPSession* pSession, uint8_t uPortIndex, uint32_t uStreamID, uint16_t usType,
                                     const void* pHead, uint32_t uHeadLength, const void* pBody,
                                     uint32_t uBodyLength, int32_t bLastPush) = 0;
  // Gives back a packet of AllocPacketBuffer that was never posted.
  virtual void FreeUDPPacket(SendPacketBuffer* pPacket) = 0;

 protected:
  ~ISendThread() = default;  // owned and destroyed as what it really is
};

#endif  // DGRAMFLOW_RUNTIME_ISENDTHREAD_H_
