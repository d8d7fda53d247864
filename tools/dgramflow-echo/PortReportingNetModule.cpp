// SPDX-License-Identifier: MIT
#include "tools/dgramflow-echo/PortReportingNetModule.h"

#include "platform/Socket.h"

namespace {

// Free ports tried for one Bind to port 0 before it fails: each is taken
// from under the probe only when another program binds that very port in
// the moment between the probe and the bind.
const int kBindAttempts = 32;

}  // namespace

class CPortReportingNetModule::CSocket final : public INetSocket {
 public:
  CSocket(CPortReportingNetModule* pOwner, INetSocket* pSocket) : m_pOwner(pOwner), m_pSocket(pSocket) {}

  void SetSink(INetSocketSink* pSink) override { m_pSocket->SetSink(pSink); }
  int32_t Reserved2() override { return 0; }
  int32_t Bind(uint32_t uPort) override {
    if (uPort != 0) return m_pSocket->Bind(uPort);
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
      const uint32_t port = port::PickFreeUdpPort();
      if (port == 0) return 0;
      if (m_pSocket->Bind(port) != 0) {
        m_pOwner->m_BoundPorts.push_back(static_cast<uint16_t>(port));
        return 1;
      }
    }
    return 0;
  }
  int32_t Reserved4() override { return 0; }
  int32_t SetOption(int32_t nLevel, int32_t nName, const void* pValue, int32_t nLen) override {
    return m_pSocket->SetOption(nLevel, nName, pValue, nLen);
  }
  void Release() override {
    m_pSocket->Release();
    delete this;
  }
  int32_t Reserved7() override { return 0; }
  void Shutdown() override { m_pSocket->Shutdown(); }
  int32_t SendTo(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override {
    return m_pSocket->SendTo(pData, uLen, uIP, uPort);
  }

 private:
  ~CSocket() = default;

  CPortReportingNetModule* const m_pOwner;
  INetSocket* const m_pSocket;
};

CPortReportingNetModule::~CPortReportingNetModule() {
  if (m_pLibrary != nullptr) m_pLibrary->Release();
}

INetTimerService* CPortReportingNetModule::GetTimerService() {
  return m_pLibrary != nullptr ? m_pLibrary->GetTimerService() : nullptr;
}

INetSocket* CPortReportingNetModule::CreateUDPSocket(INetThreadSink* pThreadSink) {
  INetSocket* socket = m_pLibrary != nullptr ? m_pLibrary->CreateUDPSocket(pThreadSink) : nullptr;
  return socket != nullptr ? new CSocket(this, socket) : nullptr;
}
