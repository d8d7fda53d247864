// SPDX-License-Identifier: MIT
#include "net/NetTimerService.h"

#include <chrono>

#include "net/NetTime.h"

namespace {

// The service whose thread is the calling thread, if any: it cannot wait for
// the callback it is running.
thread_local const CNetTimerService* t_pServing = nullptr;

}  // namespace

CNetTimerService::CNetTimerService() : m_pInFlight(nullptr), m_bStop(false), m_bFreeOnExit(false), m_pThread(nullptr) {}

CNetTimerService::~CNetTimerService() {
  if (m_pThread != nullptr) port::CloseThread(m_pThread);
}

CNetTimerService::Entry* CNetTimerService::Find(INetTimerSink* pSink) {
  for (Entry& e : m_Entries) {
    if (e.pSink == pSink) return &e;
  }
  return nullptr;
}

int32_t CNetTimerService::Register(INetTimerSink* pSink, uint32_t uInterval) {
  if (pSink == nullptr || uInterval == 0) return 0;
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_bStop) return 0;
  if (m_pThread == nullptr) {
    m_pThread = port::CreateThread(&CNetTimerService::ThreadMain, this);
    if (m_pThread == nullptr) return 0;
  }
  const uint64_t uDue = NetNowMicros() + NetScaledMicros(uInterval);
  // Registering a sink again replaces its interval and restarts its period from now.
  if (Entry* e = Find(pSink)) {
    e->uInterval = uInterval;
    e->uDue = uDue;
  } else {
    m_Entries.push_back(Entry{pSink, uInterval, uDue});
  }
  m_cvWake.notify_all();
  return 1;
}

int32_t CNetTimerService::Unregister(INetTimerSink* pSink) {
  std::unique_lock<std::mutex> lock(m_mu);
  Entry* e = Find(pSink);
  if (e != nullptr) m_Entries.erase(m_Entries.begin() + (e - m_Entries.data()));
  // On other threads, the sink gets no further call once this returns, unless registered again, so
  // its owner may destroy it. The timer thread would wait for itself.
  if (t_pServing != this) {
    while (pSink != nullptr && m_pInFlight == pSink) m_cvDone.wait(lock);
  }
  return e != nullptr ? 1 : 0;
}

void CNetTimerService::Release() {
  port::Thread* thread;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_bStop = true;
    m_Entries.clear();
    if (t_pServing == this) {
      m_bFreeOnExit = true;  // the thread frees the service after this callback
      return;
    }
    thread = m_pThread;
    m_cvWake.notify_all();
  }
  // Waited for without the lock, which the thread needs to leave its loop.
  if (thread != nullptr) {
    while (!port::WaitThread(thread, 1000)) {
    }
  }
  delete this;
}

void CNetTimerService::ThreadMain(void* pArg) {
  CNetTimerService* self = static_cast<CNetTimerService*>(pArg);
  t_pServing = self;
  const bool bFree = self->Run();
  t_pServing = nullptr;
  if (bFree) delete self;
}

bool CNetTimerService::Run() {
  std::unique_lock<std::mutex> lock(m_mu);
  while (!m_bStop) {
    Entry* next = nullptr;
    for (Entry& e : m_Entries) {
      if (next == nullptr || e.uDue < next->uDue) next = &e;
    }
    if (next == nullptr) {
      m_cvWake.wait(lock);
      continue;
    }
    const uint64_t uNow = NetNowMicros();
    if (next->uDue > uNow) {
      m_cvWake.wait_for(lock, std::chrono::microseconds(next->uDue - uNow));
      continue;
    }
    // Keep the cadence from the due time; after a stall, skip the missed
    // ticks instead of firing them in a burst.
    const uint64_t uPeriod = NetScaledMicros(next->uInterval);
    // With a period of 1000000, a call due at 1000000 and made at 1000300 is next due at 2000000;
    // made at 3500000, it moves to 4500000.
    next->uDue += uPeriod;
    if (next->uDue <= uNow) next->uDue = uNow + uPeriod;
    // Copied out because the entry may move or vanish once the lock is released.
    INetTimerSink* sink = next->pSink;
    m_pInFlight = sink;
    lock.unlock();
    try {
      sink->OnTimer(port::GetTickCount());
    } catch (...) {
      // A sink's exception must not end the timer thread.
    }
    lock.lock();
    m_pInFlight = nullptr;
    m_cvDone.notify_all();
  }
  return m_bFreeOnExit;
}
