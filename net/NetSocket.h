// SPDX-License-Identifier: MIT
// CNetSocket: Wirevale's INetSocket - one UDP endpoint and the receive
// thread that Bind starts, which makes every callback of the socket.
//
// Ownership: reference counted between the user (from CreateUDPSocket to
// Release) and the receive thread (while it runs), so Release from inside a
// callback frees the object only once the thread has left it.
// Threads: SendTo from any thread; callbacks only on the receive thread;
// SetSink, Bind, SetOption, Shutdown, Release on the owner's thread (SetOption
// and Shutdown also from callbacks). m_csState guards the start and stop of
// the thread; the sink and the stop flag are atomics read per callback.
//
// Sends: on the receive thread, every SendTo made during one batch of
// callbacks (the OnRecv calls for one receive system call, or one
// OnTimeOut) is held in the socket's own CSendBatch and sent when the batch
// of callbacks ends, also when a callback threw; a thread that called
// WirevaleBeginSendBatch holds its sends the same way until
// WirevaleEndSendBatch. Every other SendTo goes out at once.
#ifndef WIREVALE_NET_NETSOCKET_H_
#define WIREVALE_NET_NETSOCKET_H_

#include <atomic>
#include <cstdint>

#include "NetInterfaces.h"
#include "net/SendBatch.h"
#include "net/UdpEndpoint.h"
#include "platform/Port.h"

class CNetSocket final : public INetSocket {
 public:
  // Socket-level option names and level of the interface (the values that
  // the socket option calls use on Windows).
  static const int32_t kSocketLevel = 0xFFFF;
  static const int32_t kSendBuffer = 0x1001;
  static const int32_t kReceiveBuffer = 0x1002;
  // Module time between two OnTimeOut calls.
  static const uint32_t kTimeOutPeriodMs = 100;

  // A new socket, or null when the system gives none.
  static CNetSocket* Create(INetThreadSink* pThreadSink);

  void SetSink(INetSocketSink* pSink) override;
  int32_t Reserved2() override { return 0; }
  int32_t Bind(uint32_t uPort) override;
  int32_t Reserved4() override { return 0; }
  int32_t SetOption(int32_t nLevel, int32_t nName, const void* pValue, int32_t nLen) override;
  void Release() override;
  int32_t Reserved7() override { return 0; }
  void Shutdown() override;
  int32_t SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override;

  // The bound local port (0 before Bind), for tests and diagnostics.
  uint32_t GetLocalPort() const { return m_Endpoint.LocalPort(); }
  // The system's current buffer size in bytes (-1 on failure).
  int32_t GetBufferSize(bool bReceive) const { return m_Endpoint.GetBufferSize(bReceive); }

 private:
  explicit CNetSocket(INetThreadSink* pThreadSink);
  ~CNetSocket();

  friend class CSendBatch;
  void AddRef() { m_lRefs.fetch_add(1, std::memory_order_relaxed); }
  // Sends datagrams that a batch held for this socket, in order.
  void SendHeld(const CUdpEndpoint::OutDatagram* pDatagrams, uint32_t uCount) {
    m_Endpoint.SendBatch(pDatagrams, uCount);
  }

  static void ThreadMain(void* pArg);
  void ReceiveLoop();
  void Deliver(uint32_t uCount);
  void TimeOut();
  void DropRef();

  CUdpEndpoint m_Endpoint;
  INetThreadSink* const m_pThreadSink;
  std::atomic<INetSocketSink*> m_pSink;
  std::atomic<bool> m_bStop;
  std::atomic<int32_t> m_lRefs;
  port::CCriticalSection m_csState;
  CSendBatch* m_pRecvBatch;  // the receive thread's held sends; null without memory
  port::Thread* m_pThread;  // guarded by m_csState; set by Bind, closed at destruction
  bool m_bShutdown;         // guarded by m_csState
};

#endif  // WIREVALE_NET_NETSOCKET_H_
