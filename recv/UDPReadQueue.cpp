#include "recv/UDPReadQueue.h"

CUDPReadQueue::CUDPReadQueue(CModuleState* pModule, uint8_t uPortIndex, uint32_t uPort)
    : m_pModule(pModule), m_uPort(uPort), m_uPortIndex(uPortIndex) {}

CUDPReadQueue::~CUDPReadQueue() {}

void CUDPReadQueue::Init(INetSocket* pSocket) { m_pSocket = pSocket; }

void CUDPReadQueue::OnRecv(const char*, uint32_t, uint32_t, uint32_t) {}

void CUDPReadQueue::OnTimeOut(uint32_t) {}

void CUDPReadQueue::OnConfigure() {
  // Socket level 0xFFFF: send buffer 0x1001, receive buffer 0x1002.
  const int32_t size = 16384;
  m_pSocket->SetOption(0xFFFF, 0x1001, &size, sizeof(size));
  m_pSocket->SetOption(0xFFFF, 0x1002, &size, sizeof(size));
}
