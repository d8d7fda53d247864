// SPDX-License-Identifier: MIT
#include "module/UDPModule.h"

#include <atomic>
#include <cstring>
#include <new>

#include "DgramFlow.h"
#include "platform/FailureGuard.h"
#include "platform/Port.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPSessionTable.h"
#include "runtime/CallbackScope.h"
#include "runtime/ISendThread.h"
#include "runtime/LogFile.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"

CUDPModule* CUDPModule::s_pInstance = nullptr;

namespace {
// The receive buffer budget of the next Start, in MiB (DgramFlow.h).
std::atomic<uint32_t> g_uReceiveBudgetMiB{DGRAMFLOW_DEFAULT_RECEIVE_BUDGET_MIB};
std::atomic<int32_t> g_bFastRecovery{0};
// The address share of the next Start (DgramFlow.h).
std::atomic<uint32_t> g_uAddressShare{DGRAMFLOW_DEFAULT_ADDRESS_SHARE};

const uint32_t kStopTimerPauseMs = 20;
const uint32_t kStopSocketPauseMs = 30;
const uint32_t kStopThreadPauseMs = 30;
// Ports beyond the 256th are not opened (OpenPort).
const size_t kMaxPortIndex = 0xFF;

// What Stop left alive around send threads that did not end: the threads
// (with their handlers and queues) and the read queues (with the sessions
// that a host callback still running may use). It outlives the module
// object and is never freed - the threads may run on for ever - but stays
// reachable from here.
struct CLeftRunning {
  std::vector<CUDPSendQueueThread*> threads;
  std::vector<CUDPReadQueue*> queues;
  CLeftRunning* pNext;
};
CLeftRunning* g_pLeftRunning = nullptr;

void LeaveRunning(const std::vector<CUDPSendQueueThread*>& threads, const std::vector<CUDPReadQueue*>& queues) {
  CLeftRunning* left = new (std::nothrow) CLeftRunning;
  if (left == nullptr) return;  // nothing to keep them by: they leak unlisted
  left->threads = threads;
  left->queues = queues;
  left->pNext = g_pLeftRunning;
  g_pLeftRunning = left;
}
}  // namespace

bool CUDPModule::ThreadsMayRun() {
  return (s_pInstance != nullptr && s_pInstance->IsStarted()) || g_pLeftRunning != nullptr;
}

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
  // Destroying the module stops it: refused where Stop would be.
  if (CCallbackScope::InsideCallback()) {
    WriteLine(&g_GeneralLog, "CUDPModule::Release Refused Inside A Module Callback");
    return;
  }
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

CUDPSendQueueThread* CUDPModule::SendThread(size_t uIndex) const {
  return static_cast<CUDPSendQueueThread*>(m_SendThreads[uIndex]);
}

std::vector<CUDPSendQueueThread*> CUDPModule::SendThreads() const {
  std::vector<CUDPSendQueueThread*> threads;
  for (size_t i = 0; i < m_SendThreads.size(); ++i) threads.push_back(SendThread(i));
  return threads;
}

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
  // In buffers, and no more than the counters can hold.
  const uint64_t budget = static_cast<uint64_t>(g_uReceiveBudgetMiB.load()) * (1024 * 1024 / sizeof(UDPPacketBuffer));
  m_uReceiveBudgetBuffers = budget > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(budget);
  m_bFastRecovery = g_bFastRecovery.load() != 0;
  m_uAddressShare = g_uAddressShare.load();
  // Every session is bound to one send thread: there must be at least one.
  StartSendThreads(uSendThreads == 0 ? 1 : uSendThreads);
  for (size_t i = 0; i < m_Ports.size(); ++i) OpenPort(i);

  m_pTimerService = m_pNetModule->GetTimerService();
  if (m_pTimerService != nullptr) m_pTimerService->Register(&m_TimerSink, m_TimerSink.GetInterval());
  m_bStarted = 1;
  return 1;
}

void CUDPModule::StartSendThreads(uint32_t uSendThreads) {
  // Under the counters' lock from creation until every handler is ready, so
  // that a counter never sees a thread half made. The handlers size their
  // pools from the number of threads: all are listed before the first is
  // initialised.
  port::CAutoLock lock(m_csCounters);
  for (uint32_t i = 0; i < uSendThreads; ++i) m_SendThreads.push_back(new CUDPSendQueueThread(this));
  for (CUDPSendQueueThread* thread : SendThreads()) {
    thread->Initialize();
    thread->StartThread();
  }
}

void CUDPModule::OpenPort(size_t uIndex) {
  const uint32_t port = m_Ports[uIndex];
  // The port index is 8 bits wide: records for the send threads carry it
  // beside the session id (ids are unique per port only), and a 257th port
  // would share the first one's index and ids.
  if (uIndex > kMaxPortIndex) {
    LogPrintf(&g_GeneralLog, "CUDPModule::Start Too Many Ports port:%d", static_cast<int>(port));
    return;
  }
  INetSocket* socket = m_pNetModule->CreateUDPSocket(&m_ThreadSink);
  if (socket == nullptr) {
    LogPrintf(&g_GeneralLog, "CUDPModule::Start CreateUDPSocket Fail port:%d", static_cast<int>(port));
    return;
  }
  // The read queue is ready before Bind starts the port's receive thread.
  CUDPReadQueue* queue = new CUDPReadQueue(this, static_cast<uint8_t>(uIndex), port);
  queue->Init(socket);
  socket->SetSink(queue);
  // A port that cannot be bound (in use, say) is left out like one without
  // a socket; the other ports run.
  if (socket->Bind(port) == 0) {
    LogPrintf(&g_GeneralLog, "CUDPModule::Start Bind Fail port:%d", static_cast<int>(port));
    socket->Release();
    delete queue;
    return;
  }
  port::CAutoLock lock(m_csCounters);
  m_ReadQueues.push_back(queue);
  m_Sockets.push_back(socket);
}

int32_t CUDPModule::Stop() {
  if (!m_bStarted) return 0;
  // Stop waits for the module's threads and frees what they run on: from
  // inside a callback it would wait for its own thread and then free it.
  if (CCallbackScope::InsideCallback()) {
    WriteLine(&g_GeneralLog, "CUDPModule::Stop Refused Inside A Module Callback");
    return 0;
  }
  // Posters waiting for room give up from now on. The timer's tick and the
  // receive threads must not go on waiting for a send thread that a host
  // callback holds up while Stop waits for the timer and those threads.
  for (size_t i = 0; i < m_SendThreads.size(); ++i) SendThread(i)->GetRequestQueue()->Close();
  if (m_pTimerService != nullptr) m_pTimerService->Unregister(&m_TimerSink);
  port::Sleep(kStopTimerPauseMs);
  for (INetSocket* socket : m_Sockets) {
    socket->Shutdown();
    port::Sleep(kStopSocketPauseMs);
  }

  // Only host threads and send threads run now. The counters let go of the
  // objects before they are destroyed.
  std::vector<ISendThread*> threads;
  std::vector<CUDPReadQueue*> queues;
  std::vector<INetSocket*> sockets;
  {
    port::CAutoLock lock(m_csCounters);
    threads.swap(m_SendThreads);
    queues.swap(m_ReadQueues);
    sockets.swap(m_Sockets);
  }
  std::vector<CUDPSendQueueThread*> running = StopSendThreads(threads);
  for (size_t i = 0; i < queues.size(); ++i) {
    sockets[i]->Release();
    // The port's sessions end here, every one of them still counted.
    const uint32_t sessions = queues[i]->GetSessionTable()->GetUsedCount();
    port::AtomicExchangeAdd(&m_lSessionCount, -static_cast<int32_t>(sessions));
  }
  if (running.empty()) {
    for (CUDPReadQueue* queue : queues) delete queue;
  } else {
    // A thread left running may still be inside a host callback that uses
    // its session: the sessions stay, with their read queues.
    LeaveRunning(running, queues);
  }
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

std::vector<CUDPSendQueueThread*> CUDPModule::StopSendThreads(const std::vector<ISendThread*>& threads) {
  std::vector<CUDPSendQueueThread*> running;
  for (size_t i = 0; i < threads.size(); ++i) {
    CUDPSendQueueThread* thread = static_cast<CUDPSendQueueThread*>(threads[i]);
    thread->RequestStop();
    port::Sleep(kStopThreadPauseMs);
    thread->StopThread();  // waits at most 6000 ms
    if (!thread->IsRunning()) {
      delete thread;
      continue;
    }
    // Destroying it now would free its handler and queue under it.
    LogPrintf(&g_GeneralLog, "CUDPModule::Stop Send Thread %d Not Ended After %d ms, Left Running", static_cast<int>(i),
              static_cast<int>(CThread::kStopWaitMs));
    thread->Detach();
    thread->ReleaseThread();
    running.push_back(thread);
  }
  return running;
}

int32_t CUDPModule::Reserved(uint32_t, uint32_t, uint32_t) { return 0; }

int32_t CUDPModule::GetSessionCount() { return port::AtomicLoad(&m_lSessionCount); }

int32_t CUDPModule::GetReadBufferCount() {
  port::CAutoLock lock(m_csCounters);
  int32_t total = 0;
  for (CUDPReadQueue* queue : m_ReadQueues) total += static_cast<int32_t>(queue->GetPacketBufferCount());
  return total;
}

int32_t CUDPModule::GetSendBufferCount() {
  port::CAutoLock lock(m_csCounters);
  int32_t total = 0;
  for (size_t i = 0; i < m_SendThreads.size(); ++i) {
    CSendQueueHandler* handler = SendThread(i)->GetHandler();
    if (handler != nullptr) total += static_cast<int32_t>(handler->GetPacketBufferCount());
  }
  return total;
}

bool CUDPModule::GetCounters(DgramFlowCounters* pCounters) {
  port::CAutoLock lock(m_csCounters);
  *pCounters = DgramFlowCounters();
  for (CUDPReadQueue* queue : m_ReadQueues) {
    const CUDPReadQueue::Counters c = queue->GetCounters();
    pCounters->uCreateRefusedFull += c.uRefusedFull;
    pCounters->uCreateRefusedShare += c.uRefusedShare;
    pCounters->uDisplaced += c.uDisplaced;
    pCounters->uRestartProbes += c.uProbes;
    pCounters->uRestarts += c.uRestarts;
    pCounters->uWrongSessionIDs += c.uWrongSessionIDs;
    pCounters->uGuardsRaised += c.uGuardsRaised;
    pCounters->uGuardHeldBack += c.uGuardHeldBack;
  }
  return !m_ReadQueues.empty();
}

void CUDPModule::CTimerSink::OnTimer(uint32_t) {
  if (port::AtomicExchange(&m_lInTimer, 1) == 1) return;  // an earlier tick still runs
  QueueRequest tick;
  tick.uSessionID = port::GetTickCount();
  tick.usCmd = RecordCmd(CMD_TICK, 0);
  tick.usSpare = 0;
  // PostRequest waits (20 ms steps) while a queue is full and open.
  const bool ok = port::CallGuarded([&] {
    for (ISendThread* thread : m_pModule->m_SendThreads) thread->PostRequest(&tick, sizeof(tick));
  });
  // The flag is cleared whatever happened, so the next second ticks again.
  port::AtomicExchange(&m_lInTimer, 0);
  if (!ok) WriteLine(&g_GeneralLog, "Error! CUDPModule::OnTimer Exception");
}

void CUDPModule::CThreadSink::OnThreadEnter() { port::SeedRandom(port::CalendarTime()); }

extern "C" DGRAMFLOW_API IUDPModule* CreateUDPModule(INetModule* pNetModule) { return CUDPModule::Create(pNetModule); }

extern "C" DGRAMFLOW_API void DgramFlowSetReceiveBudget(uint32_t uMiB) { g_uReceiveBudgetMiB.store(uMiB); }

extern "C" DGRAMFLOW_API uint32_t DgramFlowGetReceiveBudget(void) { return g_uReceiveBudgetMiB.load(); }

extern "C" DGRAMFLOW_API void DgramFlowSetFastRecovery(int32_t bOn) { g_bFastRecovery.store(bOn != 0 ? 1 : 0); }

extern "C" DGRAMFLOW_API int32_t DgramFlowGetFastRecovery(void) { return g_bFastRecovery.load(); }

extern "C" DGRAMFLOW_API const char* DgramFlowGetVersion(void) { return DGRAMFLOW_VERSION; }

extern "C" DGRAMFLOW_API void DgramFlowSetAddressShare(uint32_t uDivisor) { g_uAddressShare.store(uDivisor); }

extern "C" DGRAMFLOW_API uint32_t DgramFlowGetAddressShare(void) { return g_uAddressShare.load(); }

extern "C" DGRAMFLOW_API int32_t DgramFlowGetCounters(DgramFlowCounters* pCounters, uint32_t uSize) {
  DgramFlowCounters counters = DgramFlowCounters();
  CUDPModule* module = CUDPModule::Instance();
  const bool running = module != nullptr && module->GetCounters(&counters);
  if (pCounters != nullptr) std::memcpy(pCounters, &counters, uSize < sizeof counters ? uSize : sizeof counters);
  return running ? 1 : 0;
}
