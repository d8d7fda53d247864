#include "send/UDPSendQueueThread.h"

#include "platform/FailureGuard.h"
#include "platform/Port.h"
#include "runtime/LogFile.h"
#include "send/QueueRequest.h"

CUDPSendQueueThread::CUDPSendQueueThread(CModuleState* pModule) : m_pModule(pModule) {}

CUDPSendQueueThread::~CUDPSendQueueThread() {
  // The worker thread uses the queue and the handler: it must be gone first.
  StopThread();
  delete m_pRequestQueue;
  delete m_pQueueHandler;
}

void CUDPSendQueueThread::Initialize() {
  m_pQueueHandler = new CSendQueueHandler(m_pModule);
  m_pQueueHandler->Init();
  m_pRequestQueue = new CRequestQueue(kQueueCapacity);
}

bool CUDPSendQueueThread::PostRequest(const void* pRecord, uint32_t uLen) {
  if (m_pRequestQueue == nullptr) return false;
  RequestBuf rec;
  rec.uLen = uLen;
  rec.pData = const_cast<char*>(static_cast<const char*>(pRecord));
  while (!m_pRequestQueue->Push(rec)) {
    if (!m_pRequestQueue->IsOpen()) return false;
    port::Sleep(kRetrySleepMs);
  }
  return true;
}

void CUDPSendQueueThread::ProcessRequest(const RequestBuf& rec) {
  const uint32_t start = port::GetTickCount();
  m_pQueueHandler->ReadQueue(rec.pData, rec.uLen);
  const uint32_t used = port::Elapsed(port::GetTickCount(), start);
  if (used > kSlowRecordMs) {
    LogPrintf(&g_GeneralLog, "Error! CUDPSendQueueThread ProcessRequest time out use: %d cmd:%d",
              static_cast<int>(used), static_cast<const QueueRequest*>(static_cast<void*>(rec.pData))->usCmd);
  }
}

uint32_t CUDPSendQueueThread::ProcessBatch() {
  RequestBuf area;
  area.uLen = kBatchBytes;
  area.pData = m_RequestBuffer;
  RequestBuf records[kBatchRecords];
  const uint32_t n = m_pRequestQueue->Pop(area, records, kBatchRecords);
  for (uint32_t i = 0; i < n; ++i) {
    const RequestBuf& rec = records[i];
    // A failure ends the batch: the records after it are dropped.
    if (!port::CallGuarded([&] { ProcessRequest(rec); })) {
      uint16_t cmd = 0xFFFF;
      if (rec.uLen >= sizeof(QueueRequest)) cmd = static_cast<const QueueRequest*>(static_cast<void*>(rec.pData))->usCmd;
      LogPrintf(&g_GeneralLog, "Error! CUDPSendQueueThread::Execute Cmd:%d Exception", cmd);
      break;
    }
  }
  return n;
}

void CUDPSendQueueThread::Execute() {
  while (port::AtomicLoad(&m_lStop) == 0) {
    if (ProcessBatch() == 0) port::Sleep(kIdleSleepMs);
  }
}

// Not built yet: nothing can be sent.
SendPacketBuffer* CUDPSendQueueThread::AllocPacketBuffer(IUDPSession*, uint16_t, uint32_t, int32_t) {
  return nullptr;
}
int32_t CUDPSendQueueThread::PushMultipleBuffer(IUDPSession*, uint32_t, uint16_t, const void*, uint32_t, int32_t) {
  return 0;
}
int32_t CUDPSendQueueThread::PushMultipleBuffer(IUDPSession*, uint32_t, uint16_t, const void*, uint32_t,
                                                const void*, uint32_t, int32_t) {
  return 0;
}
