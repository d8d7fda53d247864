// SPDX-License-Identifier: MIT
#include "runtime/Thread.h"

#include "platform/FailureGuard.h"

CThread::CThread() : m_lStop(0), m_hThread(nullptr) {}

CThread::~CThread() {
  StopThread();
  // Still running after the bounded wait: drop our reference and let it go on.
  if (m_hThread != nullptr) {
    port::CloseThread(m_hThread);
    m_hThread = nullptr;
  }
}

void CThread::Reserved() {}

void CThread::OnExit() {}

bool CThread::IsRunning() const {
  return m_hThread != nullptr && !port::WaitThread(m_hThread, 0);
}

bool CThread::StartThread() {
  if (m_hThread != nullptr) {
    if (IsRunning()) return false;
    port::CloseThread(m_hThread);  // an ended thread: reap it before starting anew
    m_hThread = nullptr;
  }
  // The flag is cleared here rather than by the new thread, so a stop asked for
  // before the thread gets to run is not lost.
  port::AtomicExchange(&m_lStop, 0);
  m_hThread = port::CreateThread(&CThread::ThreadProc, this);
  return m_hThread != nullptr;
}

void CThread::StopThread() {
  if (m_hThread == nullptr) return;
  port::AtomicExchange(&m_lStop, 1);
  if (port::WaitThread(m_hThread, kStopWaitMs)) {
    port::CloseThread(m_hThread);
    m_hThread = nullptr;
  }
}

void CThread::ReleaseThread() {
  if (m_hThread == nullptr) return;
  port::CloseThread(m_hThread);
  m_hThread = nullptr;
}

void CThread::ThreadProc(void* object) {
  CThread* self = static_cast<CThread*>(object);
  port::DebugOutput("CThread Enter\r\n");
  // A failure inside either step ends that step quietly.
  port::CallGuarded([self] { self->Execute(); });
  port::CallGuarded([self] { self->OnExit(); });
  port::DebugOutput("CThread Quit\r\n");
  // The last touch of the object; StopThread's wait ends once this returns.
  port::AtomicExchange(&self->m_lStop, 1);
}
