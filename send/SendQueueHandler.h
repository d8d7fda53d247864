// CSendQueueHandler: the send-side state of one send thread. It receives
// every request record that the thread pops.
//
// Owned by its CUDPSendQueueThread; set up (Init) before the thread starts,
// then used only on that send thread.
#ifndef DGRAMFLOW_SEND_SENDQUEUEHANDLER_H_
#define DGRAMFLOW_SEND_SENDQUEUEHANDLER_H_

#include <cstdint>

#include "send/ModuleState.h"

class CSendQueueHandler {
 public:
  explicit CSendQueueHandler(CModuleState* pModule) : m_pModule(pModule) {}

  // Sets the handler up; runs once, before any record can arrive.
  void Init();
  // Handles one record popped from the thread's request queue.
  void ReadQueue(const void* pRecord, uint32_t uLen);

  // Send packet buffers in use (read without a lock: indicative only).
  uint32_t GetPacketBufferCount() const { return 0; }
  // Number of CMD_TICK records handled so far.
  uint32_t GetTickCount() const { return m_uTicks; }

 private:
  CModuleState* m_pModule;
  uint32_t m_uTicks = 0;
};

#endif  // DGRAMFLOW_SEND_SENDQUEUEHANDLER_H_
