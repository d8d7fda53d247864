// CUDPReadQueue: the sink of one port's socket. Every datagram of the port
// arrives in OnRecv on the network library's receive thread for that port,
// and OnTimeOut is called there periodically.
//
// Owned by the module, one per port; constructed and initialised while the
// module starts, destroyed after its socket was shut down.
#ifndef DGRAMFLOW_RECV_UDPREADQUEUE_H_
#define DGRAMFLOW_RECV_UDPREADQUEUE_H_

#include <cstdint>

#include "NetInterfaces.h"
#include "send/ModuleState.h"

class CUDPReadQueue : public INetSocketSink {
 public:
  CUDPReadQueue(CModuleState* pModule, uint8_t uPortIndex, uint32_t uPort);
  ~CUDPReadQueue() override;

  void Init(INetSocket* pSocket);

  void OnRecv(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override;
  void OnTimeOut(uint32_t uValue) override;
  void OnConfigure() override;

  uint32_t GetPort() const { return m_uPort; }
  uint8_t GetPortIndex() const { return m_uPortIndex; }
  // Receive packet buffers in use (read without a lock: indicative only).
  uint32_t GetPacketBufferCount() const { return 0; }

 private:
  CModuleState* m_pModule;
  INetSocket* m_pSocket = nullptr;
  uint32_t m_uPort;
  uint8_t m_uPortIndex;
};

#endif  // DGRAMFLOW_RECV_UDPREADQUEUE_H_
