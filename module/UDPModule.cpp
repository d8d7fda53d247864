#include "module/UDPModule.h"

#include <new>

#include "DgramFlow.h"
#include "platform/FailureGuard.h"
#include "platform/Port.h"
#include "recv/UDPReadQueue.h"
#include "runtime/LogFile.h"
#include "send/QueueRequest.h"
#include "send/UDPSendQueueThread.h"

CUDPModule* CUDPModule::s_pInstance = nullptr;

namespace {
const uint32_t kStopTimerPauseMs = 20;
const uint32_t kStopSocketPauseMs = 30;
const uint32_t kStopThreadPauseMs = 30;
}  // namespace

CUDPModule* CUDPModule::Create(INetModule* pNetModule) {
  if (s_pInstance == nullptr) {
    s_pInstance = new (std::nothrow) CUDPModule();
    if (s_pInstance == nullptr) return nullptr;
  }
  s_pInstance->TakeNetModule(pNetModule);
  return s_pInstance;
}

void CUDPModule::TakeNetModule(INetModule* pNetModule) {
  INetModule* previous = m_bOwnNetModule ? m_pNetModule : nullptr;
  if (pNetModule != nullptr) {
    m_pNetModule = pNetModule;
    m_bOwnNetModule = false;  // the host's module is never released by us
  } else {
    m_pNetModule = CreateNetModule();
    m_bOwnNetModule = m_pNetModule != nullptr;
  }
  if (previous != nullptr && previous != m_pNetModule) {
    // Sockets of a running module still belong to the old network module.
    if (m_bStarted) {
      ReleaseNetModule(m_pRetiredNetModule);
      m_pRetiredNetModule = previous;
    } else {
      previous->Release();
    }
  }
}

void CUDPModule::ReleaseNetModule(INetModule* pNetModule) {
  if (pNetModule != nullptr) pNetModule->Release();
}

void CUDPModule::Release() {
  CUDPModule* instance = s_pInstance;
  if (instance == nullptr) return;
  s_pInstance = nullptr;
  delete instance;
}

CUDPModule::~CUDPModule() {
  Stop();
  // A module released without a Start still holds the network module it made.
  if (m_bOwnNetModule) ReleaseNetModule(m_pNetModule);
  m_pNetModule = nullptr;
}

void CUDPModule::AddPort(uint32_t uPort) { m_Ports.push_back(uPort); }

int32_t CUDPModule::Start(uint32_t uSendThreads, int32_t nMaxSessions, IUDPModuleSink* pSink) {
  if (m_bStarted) return 0;
  // A second Start after Stop released our own network module has none.
  if (m_pNetModule == nullptr) {
    m_pNetModule = CreateNetModule();
    m_bOwnNetModule = m_pNetModule != nullptr;
    if (m_pNetModule == nullptr) return 0;
  }
  m_pSink = pSink;
  m_nMaxSessions = nMaxSessions;

  // Every session is bound to one send thread: there must be at least one.
  if (uSendThreads == 0) uSendThreads = 1;
  for (uint32_t i = 0; i < uSendThreads; ++i) m_SendThreads.push_back(new CUDPSendQueueThread(this));
  for (CUDPSendQueueThread* thread : m_SendThreads) {
    thread->Initialize();
    thread->StartThread();
  }

  for (size_t i = 0; i < m_Ports.size(); ++i) {
    INetSocket* socket = m_pNetModule->CreateUDPSocket(&m_ThreadSink);
    if (socket == nullptr) {
      LogPrintf(&g_GeneralLog, "CUDPModule::Start CreateUDPSocket Fail port:%d", static_cast<int>(m_Ports[i]));
      continue;
    }
    CUDPReadQueue* queue = new CUDPReadQueue(this, static_cast<uint8_t>(i), m_Ports[i]);
    m_ReadQueues.push_back(queue);
    m_Sockets.push_back(socket);
    queue->Init(socket);
    socket->SetSink(queue);
    socket->Bind(m_Ports[i]);
  }

  m_pTimerService = m_pNetModule->GetTimerService();
  if (m_pTimerService != nullptr) m_pTimerService->Register(&m_TimerSink, m_TimerSink.GetInterval());
  m_bStarted = 1;
  return 1;
}

int32_t CUDPModule::Stop() {
  if (!m_bStarted) return 0;
  if (m_pTimerService != nullptr) m_pTimerService->Unregister(&m_TimerSink);
  port::Sleep(kStopTimerPauseMs);

  for (INetSocket* socket : m_Sockets) {
    socket->Shutdown();
    port::Sleep(kStopSocketPauseMs);
  }
  for (CUDPSendQueueThread* thread : m_SendThreads) {
    thread->RequestStop();
    thread->GetRequestQueue()->Close();  // posters waiting for room give up
    port::Sleep(kStopThreadPauseMs);
    delete thread;
  }
  for (size_t i = 0; i < m_ReadQueues.size(); ++i) {
    m_Sockets[i]->Release();
    delete m_ReadQueues[i];
  }
  std::vector<CUDPSendQueueThread*>().swap(m_SendThreads);
  std::vector<CUDPReadQueue*>().swap(m_ReadQueues);
  std::vector<INetSocket*>().swap(m_Sockets);
  std::vector<uint32_t>().swap(m_Ports);

  if (m_pTimerService != nullptr) m_pTimerService->Release();
  m_pTimerService = nullptr;
  m_bStarted = 0;
  ReleaseNetModule(m_pRetiredNetModule);
  m_pRetiredNetModule = nullptr;
  if (m_bOwnNetModule) {
    ReleaseNetModule(m_pNetModule);
    m_pNetModule = nullptr;
  }
  return 1;
}

int32_t CUDPModule::Reserved(uint32_t, uint32_t, uint32_t) { return 0; }

int32_t CUDPModule::GetSessionCount() { return m_lSessionCount; }

int32_t CUDPModule::GetReadBufferCount() {
  int32_t total = 0;
  for (CUDPReadQueue* queue : m_ReadQueues) total += static_cast<int32_t>(queue->GetPacketBufferCount());
  return total;
}

int32_t CUDPModule::GetSendBufferCount() {
  int32_t total = 0;
  for (CUDPSendQueueThread* thread : m_SendThreads) {
    CSendQueueHandler* handler = thread->GetHandler();
    if (handler != nullptr) total += static_cast<int32_t>(handler->GetPacketBufferCount());
  }
  return total;
}

void CUDPModule::CTimerSink::OnTimer(uint32_t) {
  if (port::AtomicExchange(&m_lInTimer, 1) == 1) return;  // an earlier tick still runs
  QueueRequest tick;
  tick.uSessionID = port::GetTickCount();
  tick.usCmd = CMD_TICK;
  tick.usSpare = 0;
  // PostRequest waits (20 ms steps) while a queue is full and open.
  const bool ok = port::CallGuarded([&] {
    for (CUDPSendQueueThread* thread : m_pModule->m_SendThreads) thread->PostRequest(&tick, sizeof(tick));
  });
  // The flag is cleared whatever happened, so the next second ticks again.
  port::AtomicExchange(&m_lInTimer, 0);
  if (!ok) WriteLine(&g_GeneralLog, "Error! CUDPModule::OnTimer Exception");
}

void CUDPModule::CThreadSink::OnThreadEnter() { port::SeedRandom(port::CalendarTime()); }

extern "C" DGRAMFLOW_API IUDPModule* CreateUDPModule(INetModule* pNetModule) { return CUDPModule::Create(pNetModule); }
