// SPDX-License-Identifier: MIT
// CThread: a worker-thread object. It owns one OS thread that runs the
// object's Execute() until the stop flag m_lStop is set, then OnExit().
//
// Threading and ownership: StartThread, StopThread and the destructor run on
// the owner's thread (one thread at a time, never concurrently with each
// other). The worker thread reads m_lStop and writes it once when it ends;
// m_lStop changes only by interlocked exchange.
//
// The handle m_hThread belongs to the object alone: only StartThread,
// StopThread and the destructor read or write it, and only StopThread or the
// destructor close it. The ending thread never touches it; it only marks
// itself ended (m_lStop = 1, and the platform handle's own "done" state). So
// the handle StopThread waits on is never closed under it, and nothing races
// on the field. The platform handle is reference counted, so the ending
// thread dropping its own reference leaves ours valid.
//
// The object must outlive its thread: a derived class whose Execute uses
// members of its own calls StopThread in its destructor, before they go. If
// the thread does not end within the 6000 ms that StopThread waits, the
// destructor lets it run on detached.
#ifndef DGRAMFLOW_RUNTIME_THREAD_H_
#define DGRAMFLOW_RUNTIME_THREAD_H_

#include <cstdint>

#include "platform/Port.h"

class CThread {
 public:
  enum { kStopWaitMs = 6000 };

  CThread();
  // Stops the thread and waits for it (StopThread).
  virtual ~CThread();
  // Kept for the order of the virtual operations; does nothing.
  virtual void Reserved();
  // The thread's body, on the worker thread; loops while m_lStop is 0.
  virtual void Execute() = 0;
  // Runs on the worker thread right after Execute returns.
  virtual void OnExit();

  // Starts the worker thread. False when it cannot be created (no thread is
  // kept) or when the object still has a thread that runs.
  bool StartThread();
  // Asks the thread to stop and waits for it at most 6000 ms. Does nothing
  // when the object has no thread. When the thread has ended its handle is
  // closed; when it has not, the handle stays and a later call waits again.
  void StopThread();

  // True once a stop was asked for or the thread has ended.
  bool IsStopping() const { return port::AtomicLoad(&m_lStop) != 0; }
  // True while the object holds a thread that has not ended.
  bool IsRunning() const;
  // Lets a thread that would not stop run on by itself: the handle is
  // dropped (the thread detached), and the object must live as long as the
  // thread may.
  void ReleaseThread();

 protected:
  volatile int32_t m_lStop;  // 0 while the thread should run
  port::Thread* m_hThread;   // null (the invalid handle) when there is no thread

 private:
  static void ThreadProc(void* object);

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
};

#endif  // DGRAMFLOW_RUNTIME_THREAD_H_
