// SPDX-License-Identifier: MIT
// CUDPModule: the module object behind IUDPModule, a process-wide singleton
// made by CreateUDPModule and destroyed by Release.
//
// It owns the send threads, one read queue per port (with the sockets of the
// network module), the one-second timer registration and, when it created
// it, the network module. The host calls it on threads of its own; Create,
// AddPort, Start, Stop and Release must not overlap one another (no lock is
// taken for them), while the counters may be read at any time, from any
// thread: the lists they walk change only under m_csCounters, which Start
// and Stop hold just while they add or take out objects, never while they
// wait.
//
// Stop and Release called from inside a module callback (on a receive or a
// send thread) are refused with a line in the general log: both wait for
// the module's threads, the calling one among them, and free what it runs
// on. A send thread that has not ended 6000 ms after Stop asked it to (a
// host callback holds it) is detached and left alive with everything it may
// still touch - its handler and queue, and the read queues with the
// sessions - a bounded leak instead of a use after free.
//
// The timer sink runs on the network library's timer thread and posts one
// CMD_TICK to every send thread each second; the thread sink runs on every
// network-library thread and seeds that thread's random generator.
#ifndef DGRAMFLOW_MODULE_UDPMODULE_H_
#define DGRAMFLOW_MODULE_UDPMODULE_H_

#include <cstdint>
#include <vector>

#include "DgramFlow.h"
#include "IUDPModule.h"
#include "NetInterfaces.h"
#include "platform/Port.h"
#include "runtime/ModuleState.h"

class CUDPReadQueue;
class CUDPSendQueueThread;

class CUDPModule : public IUDPModule, public CModuleState {
 public:
  // The singleton: creates it when there is none, then takes pNetModule (or
  // creates a network module of its own when pNetModule is null).
  static CUDPModule* Create(INetModule* pNetModule);
  static CUDPModule* Instance() { return s_pInstance; }
  // True while threads of the module may run (and write the logs): the
  // module is started, or a Stop left send threads running.
  static bool ThreadsMayRun();

  void Release() override;
  void AddPort(uint32_t uPort) override;
  int32_t Start(uint32_t uSendThreads, int32_t nMaxSessions, IUDPModuleSink* pSink) override;
  int32_t Stop() override;
  int32_t Reserved(uint32_t a, uint32_t b, uint32_t c) override;
  int32_t GetSessionCount() override;
  int32_t GetReadBufferCount() override;
  int32_t GetSendBufferCount() override;
  // The read queues' counters summed (DgramFlowGetCounters); false, and
  // nothing counted, while no port is served. Any thread.
  bool GetCounters(DgramFlowCounters* pCounters);
  ~CUDPModule() override;

  bool IsStarted() const { return m_bStarted != 0; }
  bool OwnsNetModule() const { return m_bOwnNetModule; }
  INetModule* GetNetModule() const { return m_pNetModule; }
  const std::vector<CUDPReadQueue*>& ReadQueues() const { return m_ReadQueues; }
  // The send threads as what they are: the module made every one of them.
  CUDPSendQueueThread* SendThread(size_t uIndex) const;
  std::vector<CUDPSendQueueThread*> SendThreads() const;
  INetTimerSink* TimerSink() { return &m_TimerSink; }
  INetThreadSink* ThreadSink() { return &m_ThreadSink; }

 private:
  // Posts CMD_TICK to every send thread; one caller at a time.
  class CTimerSink : public INetTimerSink {
   public:
    explicit CTimerSink(CUDPModule* pModule) : m_pModule(pModule) {}
    void OnTimer(uint32_t uValue) override;
    uint32_t GetInterval() override { return 1000; }

   private:
    CUDPModule* m_pModule;
    volatile int32_t m_lInTimer = 0;
  };

  class CThreadSink : public INetThreadSink {
   public:
    void OnThreadEnter() override;
    void OnThreadLeave() override {}
  };

  CUDPModule() : m_TimerSink(this) {}
  void TakeNetModule(INetModule* pNetModule);
  void ReleaseNetModule(INetModule* pNetModule);
  void StartSendThreads(uint32_t uSendThreads);
  void OpenPort(size_t uIndex);
  // Stops and destroys the send threads; returns those that did not end in
  // time, detached and left alive.
  static std::vector<CUDPSendQueueThread*> StopSendThreads(const std::vector<ISendThread*>& threads);

  static CUDPModule* s_pInstance;

  INetModule* m_pNetModule = nullptr;
  std::vector<CUDPReadQueue*> m_ReadQueues;
  std::vector<INetSocket*> m_Sockets;  // one per read queue, same order
  int32_t m_bStarted = 0;
  CThreadSink m_ThreadSink;
  INetTimerService* m_pTimerService = nullptr;
  CTimerSink m_TimerSink;
  bool m_bOwnNetModule = false;
  // An owned network module replaced while the module ran; released at Stop.
  INetModule* m_pRetiredNetModule = nullptr;
  // Guards the structure of m_SendThreads, m_ReadQueues and m_Sockets
  // against the counters.
  port::CCriticalSection m_csCounters;
};

#endif  // DGRAMFLOW_MODULE_UDPMODULE_H_
