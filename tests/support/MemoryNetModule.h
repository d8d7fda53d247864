// SPDX-License-Identifier: MIT
// MemoryNetModule: an in-memory network module for tests. It implements the
// Wirevale interfaces (INetModule, INetSocket, INetTimerService) without
// sockets or threads: the test drives every callback by hand and reads back
// what the code under test did.
//
//   MemoryNetModule net;
//   module = CreateUDPModule(&net);  ...  Start(...)
//   MemoryNetSocket* s = net.Socket(0);
//   s->StartReceiving();                       // OnThreadEnter + OnConfigure
//   s->Inject(bytes, len, NetIPv4(10, 0, 0, 1), 4000);  // OnRecv
//   net.FireTimers();                          // OnTimer of every registered sink
//   net.Sent();                                // every SendTo, in order
//
// Callbacks run on the calling thread, without any lock of the fake held, so
// they may call back into the fake. Inject, TimeOut and Configure deliver
// only what the real library would: to a socket that has a sink, is bound
// and is not shut down; they return false (and call nothing) otherwise.
//
// Ownership: the test owns the MemoryNetModule (usually on its stack); it
// owns every socket and timer service it handed out and frees them when it
// goes. Release only records the call, so objects stay readable afterwards,
// and any use of a released object is counted (CallsAfterRelease).
//
// Thread-safety: every operation may be called from any thread at once (the
// records are guarded by one mutex); SendTo in particular is recorded from
// many send threads. The fake does not serialise callbacks: a test that
// injects from two threads at once breaks the one-callback-at-a-time rule of
// the real library.
#ifndef DGRAMFLOW_TESTS_SUPPORT_MEMORYNETMODULE_H_
#define DGRAMFLOW_TESTS_SUPPORT_MEMORYNETMODULE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "NetInterfaces.h"

// uIP of a.b.c.d in the library's convention (first octet in the low byte).
inline uint32_t NetIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

class MemoryNetModule;

struct SentDatagram {
  std::vector<uint8_t> bytes;
  uint32_t uIP;
  uint32_t uPort;
  size_t socket;  // index of the sending socket (MemoryNetModule::Socket)
};

struct OptionCall {
  int32_t nLevel;
  int32_t nName;
  int32_t nLen;
  std::vector<uint8_t> value;  // the nLen bytes at pValue (empty if null)
  // The value as a 32-bit integer (0 unless nLen is 4).
  int32_t Value32() const;
};

class MemoryNetSocket final : public INetSocket {
 public:
  // ---- INetSocket ----
  void SetSink(INetSocketSink* pSink) override;
  int32_t Reserved2() override;
  int32_t Bind(uint32_t uPort) override;  // records the port, returns 1
  int32_t Reserved4() override;
  int32_t SetOption(int32_t nLevel, int32_t nName, const void* pValue, int32_t nLen) override;  // records, 1
  void Release() override;
  int32_t Reserved7() override;
  void Shutdown() override;
  int32_t SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override;  // records, 1

  // ---- Driving the callbacks (as the socket's receive thread would) ----
  bool Inject(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort);
  bool Inject(const std::vector<uint8_t>& bytes, uint32_t uIP, uint32_t uPort);
  bool TimeOut(uint32_t uValue = 0);
  bool Configure();
  // The thread sink's OnThreadEnter / OnThreadLeave on the calling thread
  // (false when the socket has no thread sink).
  bool EnterThread();
  bool LeaveThread();
  // What the real receive thread does first: EnterThread, then Configure.
  bool StartReceiving();

  // ---- What the code under test did ----
  size_t Index() const { return m_uIndex; }
  INetSocketSink* Sink() const;
  INetThreadSink* ThreadSink() const { return m_pThreadSink; }
  std::vector<uint32_t> BindPorts() const;
  uint32_t Port() const;  // the last bound port, 0 if never bound
  bool IsBound() const;
  std::vector<OptionCall> Options() const;
  std::vector<SentDatagram> Sent() const;
  int ShutdownCount() const;
  int ReleaseCount() const;
  bool IsShutdown() const { return ShutdownCount() > 0; }
  bool IsReleased() const { return ReleaseCount() > 0; }
  // Calls of any INetSocket operation after Release: a fault of the caller.
  int CallsAfterRelease() const;

 private:
  friend class MemoryNetModule;
  MemoryNetSocket(MemoryNetModule* pNet, size_t uIndex, INetThreadSink* pThreadSink);
  // The sink when callbacks may be delivered now, else null. Counts a
  // delivery attempt on a released socket as a fault.
  INetSocketSink* DeliverableSink() const;
  void NoteCall() const;  // caller holds the module's lock

  MemoryNetModule* const m_pNet;
  const size_t m_uIndex;
  INetThreadSink* const m_pThreadSink;
  // Guarded by the module's mutex:
  INetSocketSink* m_pSink = nullptr;
  std::vector<uint32_t> m_BindPorts;
  std::vector<OptionCall> m_Options;
  int m_nShutdowns = 0;
  int m_nReleases = 0;
  mutable int m_nCallsAfterRelease = 0;
};

class MemoryTimerService final : public INetTimerService {
 public:
  // ---- INetTimerService ----
  int32_t Register(INetTimerSink* pSink, uint32_t uInterval) override;  // 0 for null sink or 0 ms
  int32_t Unregister(INetTimerSink* pSink) override;
  void Release() override;  // drops every registration

  // ---- Driving and reading ----
  // OnTimer(uValue) of every sink registered now, in registration order.
  // Returns the number of calls.
  int Fire(uint32_t uValue = 0);
  std::vector<INetTimerSink*> Sinks() const;
  uint32_t Interval(INetTimerSink* pSink) const;  // 0 when not registered
  int RegisterCount() const;
  int UnregisterCount() const;
  int ReleaseCount() const;
  bool IsReleased() const { return ReleaseCount() > 0; }
  int CallsAfterRelease() const;

 private:
  friend class MemoryNetModule;
  explicit MemoryTimerService(MemoryNetModule* pNet) : m_pNet(pNet) {}
  bool IsRegistered(INetTimerSink* pSink) const;

  struct Registration {
    INetTimerSink* pSink;
    uint32_t uInterval;
  };
  MemoryNetModule* const m_pNet;
  // Guarded by the module's mutex:
  std::vector<Registration> m_Registrations;
  int m_nRegisters = 0;
  int m_nUnregisters = 0;
  int m_nReleases = 0;
  int m_nCallsAfterRelease = 0;
};

class MemoryNetModule final : public INetModule {
 public:
  MemoryNetModule();
  ~MemoryNetModule();
  MemoryNetModule(const MemoryNetModule&) = delete;
  MemoryNetModule& operator=(const MemoryNetModule&) = delete;

  // ---- INetModule ----
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }
  int32_t Reserved3() override { return 0; }
  int32_t Reserved4() override { return 0; }
  INetTimerService* GetTimerService() override;  // a new MemoryTimerService each call
  void Release() override;                       // recorded only
  INetSocket* CreateUDPSocket(INetThreadSink* pThreadSink) override;

  // ---- Test side ----
  // Makes the next n CreateUDPSocket calls fail (return null).
  void FailNextSockets(int n = 1);
  size_t SocketCount() const;
  MemoryNetSocket* Socket(size_t i) const;  // in creation order; null if out of range
  MemoryNetSocket* SocketOnPort(uint32_t uPort) const;  // the last socket bound to uPort, or null
  size_t TimerServiceCount() const;
  MemoryTimerService* TimerService(size_t i) const;
  // OnTimer of every sink registered on any timer service. Returns the
  // number of calls.
  int FireTimers(uint32_t uValue = 0);
  // Sinks registered now on any timer service.
  std::vector<INetTimerSink*> TimerSinks() const;
  // Every SendTo of every socket, in call order.
  std::vector<SentDatagram> Sent() const;
  size_t SentCount() const;
  void ClearSent();
  int ReleaseCount() const;

 private:
  friend class MemoryNetSocket;
  friend class MemoryTimerService;

  mutable std::mutex m_mu;
  std::vector<std::unique_ptr<MemoryNetSocket>> m_Sockets;
  std::vector<std::unique_ptr<MemoryTimerService>> m_TimerServices;
  std::vector<SentDatagram> m_Sent;
  int m_nFailSockets = 0;
  int m_nReleases = 0;
};

#endif  // DGRAMFLOW_TESTS_SUPPORT_MEMORYNETMODULE_H_
