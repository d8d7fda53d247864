// SPDX-License-Identifier: MIT
#include "support/MemoryNetModule.h"

#include <cstring>

typedef std::lock_guard<std::mutex> Lock;

int32_t OptionCall::Value32() const {
  // The two lengths differ when SetOption got a null value with nLen 4: the length is kept but no
  // bytes, and the result is 0.
  if (nLen != 4 || value.size() != 4) return 0;
  int32_t v;
  memcpy(&v, value.data(), 4);
  return v;
}

// ---- MemoryNetSocket ---------------------------------------------------------

MemoryNetSocket::MemoryNetSocket(MemoryNetModule* pNet, size_t uIndex, INetThreadSink* pThreadSink)
    : m_pNet(pNet), m_uIndex(uIndex), m_pThreadSink(pThreadSink) {}

// The caller holds the module's mutex.
void MemoryNetSocket::NoteCall() const {
  if (m_nReleases > 0) ++m_nCallsAfterRelease;
}

void MemoryNetSocket::SetSink(INetSocketSink* pSink) {
  Lock lock(m_pNet->m_mu);
  NoteCall();
  m_pSink = pSink;
}

int32_t MemoryNetSocket::Reserved2() {
  Lock lock(m_pNet->m_mu);
  NoteCall();
  return 0;
}

int32_t MemoryNetSocket::Bind(uint32_t uPort) {
  Lock lock(m_pNet->m_mu);
  NoteCall();
  m_BindPorts.push_back(uPort);
  return 1;
}

// Takes no lock here: Reserved2 locks the mutex, which is not recursive.
int32_t MemoryNetSocket::Reserved4() { return Reserved2(); }

int32_t MemoryNetSocket::SetOption(int32_t nLevel, int32_t nName, const void* pValue, int32_t nLen) {
  OptionCall call{nLevel, nName, nLen, {}};
  // The bytes are copied because the caller's buffer need not outlive the call.
  if (pValue != nullptr && nLen > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(pValue);
    call.value.assign(p, p + nLen);
  }
  Lock lock(m_pNet->m_mu);
  NoteCall();
  m_Options.push_back(call);
  return 1;
}

void MemoryNetSocket::Release() {
  Lock lock(m_pNet->m_mu);
  NoteCall();  // a second Release counts as a use after release
  ++m_nReleases;
}

int32_t MemoryNetSocket::Reserved7() { return Reserved2(); }

void MemoryNetSocket::Shutdown() {
  Lock lock(m_pNet->m_mu);
  NoteCall();
  ++m_nShutdowns;
}

int32_t MemoryNetSocket::SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  SentDatagram d{{}, uIP, uPort, m_uIndex};
  if (pData != nullptr && uLen > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    d.bytes.assign(p, p + uLen);
  }
  Lock lock(m_pNet->m_mu);
  NoteCall();
  // All sockets share one list, which keeps the order of sending across them; the socket index in
  // each entry lets Sent() pick out its own. A send is recorded even after Shutdown or Release.
  m_pNet->m_Sent.push_back(std::move(d));
  return 1;
}

// Decides whether the network may still call this socket: it must be bound and neither shut down
// nor released. The lock ends with the return, before the caller uses the sink.
INetSocketSink* MemoryNetSocket::DeliverableSink() const {
  Lock lock(m_pNet->m_mu);
  NoteCall();
  if (m_nReleases > 0 || m_nShutdowns > 0 || m_BindPorts.empty()) return nullptr;
  return m_pSink;
}

bool MemoryNetSocket::Inject(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  INetSocketSink* sink = DeliverableSink();
  if (sink == nullptr) return false;
  sink->OnRecv(static_cast<const char*>(pData), uLen, uIP, uPort);
  return true;
}

bool MemoryNetSocket::Inject(const std::vector<uint8_t>& bytes, uint32_t uIP, uint32_t uPort) {
  return Inject(bytes.data(), static_cast<uint32_t>(bytes.size()), uIP, uPort);
}

bool MemoryNetSocket::TimeOut(uint32_t uValue) {
  INetSocketSink* sink = DeliverableSink();
  if (sink == nullptr) return false;
  sink->OnTimeOut(uValue);
  return true;
}

bool MemoryNetSocket::Configure() {
  INetSocketSink* sink = DeliverableSink();
  if (sink == nullptr) return false;
  sink->OnConfigure();
  return true;
}

// Unlike the deliveries above, this asks neither for a bind nor for a sink, just for the thread
// sink given at creation.
bool MemoryNetSocket::EnterThread() {
  if (m_pThreadSink == nullptr) return false;
  m_pThreadSink->OnThreadEnter();
  return true;
}

bool MemoryNetSocket::LeaveThread() {
  if (m_pThreadSink == nullptr) return false;
  m_pThreadSink->OnThreadLeave();
  return true;
}

// Follows the order of a starting receive thread: enter, then configure. The result is Configure's
// alone, so it can be false although OnThreadEnter has run.
bool MemoryNetSocket::StartReceiving() {
  EnterThread();
  return Configure();
}

INetSocketSink* MemoryNetSocket::Sink() const {
  Lock lock(m_pNet->m_mu);
  return m_pSink;
}

std::vector<uint32_t> MemoryNetSocket::BindPorts() const {
  Lock lock(m_pNet->m_mu);
  return m_BindPorts;
}

// The latest Bind counts, and Shutdown and Release leave it in place; 0 means never bound.
uint32_t MemoryNetSocket::Port() const {
  Lock lock(m_pNet->m_mu);
  return m_BindPorts.empty() ? 0 : m_BindPorts.back();
}

bool MemoryNetSocket::IsBound() const {
  Lock lock(m_pNet->m_mu);
  return !m_BindPorts.empty();
}

std::vector<OptionCall> MemoryNetSocket::Options() const {
  Lock lock(m_pNet->m_mu);
  return m_Options;
}

std::vector<SentDatagram> MemoryNetSocket::Sent() const {
  Lock lock(m_pNet->m_mu);
  std::vector<SentDatagram> mine;
  for (const SentDatagram& d : m_pNet->m_Sent) {
    if (d.socket == m_uIndex) mine.push_back(d);
  }
  return mine;
}

int MemoryNetSocket::ShutdownCount() const {
  Lock lock(m_pNet->m_mu);
  return m_nShutdowns;
}

int MemoryNetSocket::ReleaseCount() const {
  Lock lock(m_pNet->m_mu);
  return m_nReleases;
}

int MemoryNetSocket::CallsAfterRelease() const {
  Lock lock(m_pNet->m_mu);
  return m_nCallsAfterRelease;
}

// ---- MemoryTimerService --------------------------------------------------------

int32_t MemoryTimerService::Register(INetTimerSink* pSink, uint32_t uInterval) {
  Lock lock(m_pNet->m_mu);
  if (m_nReleases > 0) ++m_nCallsAfterRelease;
  ++m_nRegisters;
  if (pSink == nullptr || uInterval == 0 || m_nReleases > 0) return 0;
  // A sink has at most one entry per service: registering it with 1000 and then 500 leaves one
  // entry with interval 500.
  for (Registration& r : m_Registrations) {
    if (r.pSink == pSink) {
      r.uInterval = uInterval;
      return 1;
    }
  }
  m_Registrations.push_back(Registration{pSink, uInterval});
  return 1;
}

int32_t MemoryTimerService::Unregister(INetTimerSink* pSink) {
  Lock lock(m_pNet->m_mu);
  if (m_nReleases > 0) ++m_nCallsAfterRelease;
  ++m_nUnregisters;
  for (size_t i = 0; i < m_Registrations.size(); ++i) {
    if (m_Registrations[i].pSink == pSink) {
      m_Registrations.erase(m_Registrations.begin() + static_cast<std::ptrdiff_t>(i));
      return 1;
    }
  }
  return 0;
}

void MemoryTimerService::Release() {
  Lock lock(m_pNet->m_mu);
  if (m_nReleases > 0) ++m_nCallsAfterRelease;
  ++m_nReleases;
  // With no entries left, a later Fire reaches no sink.
  m_Registrations.clear();
}

// The caller holds the module's mutex; taking it here would lock it twice in Fire.
bool MemoryTimerService::IsRegistered(INetTimerSink* pSink) const {
  for (const Registration& r : m_Registrations) {
    if (r.pSink == pSink) return true;
  }
  return false;
}

// Calls each registered sink once, whatever its interval, and returns the number of calls. It
// walks a copy, so callbacks may change the registrations: if A unregisters B, the result is 1,
// and a sink added meanwhile waits for the next Fire.
int MemoryTimerService::Fire(uint32_t uValue) {
  const std::vector<INetTimerSink*> sinks = Sinks();
  int calls = 0;
  for (INetTimerSink* sink : sinks) {
    {
      // A sink unregistered by an earlier callback of this round is skipped,
      // as the real service would.
      Lock lock(m_pNet->m_mu);
      if (!IsRegistered(sink)) continue;
    }
    sink->OnTimer(uValue);
    ++calls;
  }
  return calls;
}

std::vector<INetTimerSink*> MemoryTimerService::Sinks() const {
  Lock lock(m_pNet->m_mu);
  std::vector<INetTimerSink*> sinks;
  for (const Registration& r : m_Registrations) sinks.push_back(r.pSink);
  return sinks;
}

uint32_t MemoryTimerService::Interval(INetTimerSink* pSink) const {
  Lock lock(m_pNet->m_mu);
  for (const Registration& r : m_Registrations) {
    if (r.pSink == pSink) return r.uInterval;
  }
  return 0;
}

int MemoryTimerService::RegisterCount() const {
  Lock lock(m_pNet->m_mu);
  return m_nRegisters;
}

int MemoryTimerService::UnregisterCount() const {
  Lock lock(m_pNet->m_mu);
  return m_nUnregisters;
}

int MemoryTimerService::ReleaseCount() const {
  Lock lock(m_pNet->m_mu);
  return m_nReleases;
}

int MemoryTimerService::CallsAfterRelease() const {
  Lock lock(m_pNet->m_mu);
  return m_nCallsAfterRelease;
}

// ---- MemoryNetModule -------------------------------------------------------------

MemoryNetModule::MemoryNetModule() = default;
MemoryNetModule::~MemoryNetModule() = default;

INetTimerService* MemoryNetModule::GetTimerService() {
  Lock lock(m_mu);
  // Each call makes a new service, owned by this module, so the returned pointer stays good as the
  // list grows.
  m_TimerServices.emplace_back(new MemoryTimerService(this));
  return m_TimerServices.back().get();
}

void MemoryNetModule::Release() {
  Lock lock(m_mu);
  ++m_nReleases;
}

INetSocket* MemoryNetModule::CreateUDPSocket(INetThreadSink* pThreadSink) {
  Lock lock(m_mu);
  // A refused creation uses up no index, so Socket(i) counts successful creations only.
  if (m_nFailSockets > 0) {
    --m_nFailSockets;
    return nullptr;
  }
  m_Sockets.emplace_back(new MemoryNetSocket(this, m_Sockets.size(), pThreadSink));
  return m_Sockets.back().get();
}

void MemoryNetModule::FailNextSockets(int n) {
  Lock lock(m_mu);
  // Replaces what was left of an earlier request rather than adding to it; 0 cancels it.
  m_nFailSockets = n;
}

size_t MemoryNetModule::SocketCount() const {
  Lock lock(m_mu);
  return m_Sockets.size();
}

MemoryNetSocket* MemoryNetModule::Socket(size_t i) const {
  Lock lock(m_mu);
  return i < m_Sockets.size() ? m_Sockets[i].get() : nullptr;
}

MemoryNetSocket* MemoryNetModule::SocketOnPort(uint32_t uPort) const {
  Lock lock(m_mu);
  // Searches from the newest socket back, since released ones stay in the list: if sockets 0 and 2
  // were both last bound to the port, 2 is returned.
  for (size_t i = m_Sockets.size(); i-- > 0;) {
    const std::vector<uint32_t>& ports = m_Sockets[i]->m_BindPorts;
    if (!ports.empty() && ports.back() == uPort) return m_Sockets[i].get();
  }
  return nullptr;
}

size_t MemoryNetModule::TimerServiceCount() const {
  Lock lock(m_mu);
  return m_TimerServices.size();
}

MemoryTimerService* MemoryNetModule::TimerService(size_t i) const {
  Lock lock(m_mu);
  return i < m_TimerServices.size() ? m_TimerServices[i].get() : nullptr;
}

// Holds no lock across the loop, as the callbacks need it. The count is read again on each pass,
// so a service created by a callback is fired in the same round.
int MemoryNetModule::FireTimers(uint32_t uValue) {
  int calls = 0;
  for (size_t i = 0; i < TimerServiceCount(); ++i) calls += TimerService(i)->Fire(uValue);
  return calls;
}

// A sink registered with two services appears twice.
std::vector<INetTimerSink*> MemoryNetModule::TimerSinks() const {
  std::vector<INetTimerSink*> all;
  for (size_t i = 0; i < TimerServiceCount(); ++i) {
    const std::vector<INetTimerSink*> sinks = TimerService(i)->Sinks();
    all.insert(all.end(), sinks.begin(), sinks.end());
  }
  return all;
}

std::vector<SentDatagram> MemoryNetModule::Sent() const {
  Lock lock(m_mu);
  return m_Sent;
}

size_t MemoryNetModule::SentCount() const {
  Lock lock(m_mu);
  return m_Sent.size();
}

// Empties the list behind every socket's Sent() as well.
void MemoryNetModule::ClearSent() {
  Lock lock(m_mu);
  m_Sent.clear();
}

int MemoryNetModule::ReleaseCount() const {
  Lock lock(m_mu);
  return m_nReleases;
}
