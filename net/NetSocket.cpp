// SPDX-License-Identifier: MIT
#include "net/NetSocket.h"

#include <cstring>
#include <new>

#include "net/NetTime.h"

namespace {

// The socket whose receive thread is the calling thread, if any: Shutdown
// cannot wait for the thread it runs on.
thread_local const CNetSocket* t_pServing = nullptr;

}  // namespace

CNetSocket* CNetSocket::Create(INetThreadSink* pThreadSink) {
  CNetSocket* socket = new (std::nothrow) CNetSocket(pThreadSink);
  if (socket == nullptr) return nullptr;
  if (!socket->m_Endpoint.Open()) {
    delete socket;
    return nullptr;
  }
  return socket;
}

CNetSocket::CNetSocket(INetThreadSink* pThreadSink)
    : m_pThreadSink(pThreadSink), m_pSink(nullptr), m_bStop(false), m_lRefs(1), m_pRecvBatch(nullptr),
      m_pThread(nullptr), m_bShutdown(false) {}

CNetSocket::~CNetSocket() {
  // May run on the receive thread itself, when that drops the last reference, so the thread is not
  // waited for here.
  if (m_pThread != nullptr) port::CloseThread(m_pThread);
  m_Endpoint.Close();
  CSendBatch::Destroy(m_pRecvBatch);
}

void CNetSocket::SetSink(INetSocketSink* pSink) { m_pSink.store(pSink, std::memory_order_release); }

int32_t CNetSocket::Bind(uint32_t uPort) {
  port::CAutoLock lock(m_csState);
  if (m_bShutdown || m_pThread != nullptr) return 0;
  if (!m_Endpoint.Bind(uPort)) return 0;
  if (m_pRecvBatch == nullptr) m_pRecvBatch = CSendBatch::Create();
  // Counted before the thread exists, because it could end and drop its reference before
  // CreateThread returns.
  m_lRefs.fetch_add(1, std::memory_order_relaxed);  // the receive thread's
  m_pThread = port::CreateThread(&CNetSocket::ThreadMain, this);
  if (m_pThread == nullptr) {
    m_lRefs.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  return 1;
}

int32_t CNetSocket::SetOption(int32_t nLevel, int32_t nName, const void* pValue, int32_t nLen) {
  if (nLevel != kSocketLevel || pValue == nullptr || nLen != 4) return 0;
  if (nName != kSendBuffer && nName != kReceiveBuffer) return 0;
  int32_t nBytes;
  memcpy(&nBytes, pValue, sizeof(nBytes));
  return m_Endpoint.SetBufferSize(nName == kReceiveBuffer, nBytes) ? 1 : 0;
}

void CNetSocket::Shutdown() {
  m_bStop.store(true, std::memory_order_release);
  port::Thread* thread;
  {
    port::CAutoLock lock(m_csState);
    // Set under the lock, so a Bind running at the same time has either stored its thread for the
    // wait below or will refuse to start one.
    m_bShutdown = true;
    thread = m_pThread;
  }
  if (thread == nullptr) return;
  m_Endpoint.Wake();
  if (t_pServing == this) return;  // inside a callback: the loop ends after it
  while (!port::WaitThread(thread, 1000)) {
  }
}

void CNetSocket::Release() {
  Shutdown();
  DropRef();
}

void CNetSocket::DropRef() {
  if (m_lRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t CNetSocket::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  if (m_bStop.load(std::memory_order_acquire)) return 0;
  if (uPort > 0xFFFF || (pData == nullptr && uLen != 0)) return 0;
  CSendBatch* batch = CSendBatch::Current();
  // Hold sends what it held before refusing an oversized datagram, so the direct send below keeps
  // the order. A result of 1 here means held, not yet sent.
  if (batch != nullptr && batch->Hold(this, pData, uLen, uIP, uPort)) return 1;
  return m_Endpoint.SendTo(pData, uLen, uIP, uPort) ? 1 : 0;
}

void CNetSocket::ThreadMain(void* pArg) {
  CNetSocket* self = static_cast<CNetSocket*>(pArg);
  t_pServing = self;
  CSendBatch::Adopt(self->m_pRecvBatch);
  self->ReceiveLoop();
  // Must precede DropRef, which may destroy the batch along with the socket.
  CSendBatch::Adopt(nullptr);
  t_pServing = nullptr;
  self->DropRef();
}

// A sink's exception must not end the receive thread; the call is lost.
#define NET_CALLBACK(call) \
  do {                     \
    try {                  \
      call;                \
    } catch (...) {        \
    }                      \
  } while (0)

void CNetSocket::ReceiveLoop() {
  if (m_pThreadSink != nullptr) NET_CALLBACK(m_pThreadSink->OnThreadEnter());
  INetSocketSink* sink = m_pSink.load(std::memory_order_acquire);
  if (sink != nullptr && !m_bStop.load(std::memory_order_acquire)) NET_CALLBACK(sink->OnConfigure());

  uint64_t uLastTimeOut = NetNowMicros();
  while (!m_bStop.load(std::memory_order_acquire)) {
    const uint32_t uCount = m_Endpoint.Receive();
    if (uCount > 0) Deliver(uCount);
    // Computed again each round, so a changed time scale takes effect. At scale 2 the 100 ms
    // period is 50000 microseconds; with 30000 gone and nothing received, Wait is given 20000.
    const uint64_t uPeriod = NetScaledMicros(kTimeOutPeriodMs);
    const uint64_t uNow = NetNowMicros();
    const uint64_t uSince = uNow - uLastTimeOut;
    if (uSince >= uPeriod) {
      if (m_bStop.load(std::memory_order_acquire)) break;
      uLastTimeOut = uNow;
      TimeOut();
    } else if (uCount == 0) {
      m_Endpoint.Wait(uPeriod - uSince);
    }
  }

  if (m_pThreadSink != nullptr) NET_CALLBACK(m_pThreadSink->OnThreadLeave());
}

void CNetSocket::Deliver(uint32_t uCount) {
  CSendBatch::CScope hold;
  for (uint32_t i = 0; i < uCount; ++i) {
    // A slot may hold several datagrams of one sender: one call each.
    const char* data = m_Endpoint.Data(i);
    const uint32_t len = m_Endpoint.Length(i);
    const uint32_t segment = m_Endpoint.SegmentLength(i) != 0 ? m_Endpoint.SegmentLength(i) : len;
    uint32_t at = 0;
    // With length 3000 and segment 1400 (kSlotSize being no smaller), the calls start at 0, 1400
    // and 2800, the last with 200 bytes. An empty datagram still makes one call, of length 0.
    do {
      if (m_bStop.load(std::memory_order_acquire)) return;
      uint32_t piece = len - at < segment ? len - at : segment;
      if (piece > CUdpEndpoint::kSlotSize) piece = CUdpEndpoint::kSlotSize;
      INetSocketSink* sink = m_pSink.load(std::memory_order_acquire);
      if (sink != nullptr)
        NET_CALLBACK(sink->OnRecv(data + at, piece, m_Endpoint.PeerIP(i), m_Endpoint.PeerPort(i)));
      at += segment;
    } while (at < len);
  }
}

void CNetSocket::TimeOut() {
  INetSocketSink* sink = m_pSink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  CSendBatch::CScope hold;
  NET_CALLBACK(sink->OnTimeOut(port::GetTickCount()));
}
