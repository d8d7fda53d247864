// SPDX-License-Identifier: MIT
#include "net/SendBatch.h"

#include <cstring>
#include <new>

#include "NetInterfaces.h"
#include "net/NetSocket.h"
#include "platform/Port.h"

namespace {

// The calling thread's holding: the batch in use while uDepth > 0, and the
// batch of its own that a receive thread adopted.
struct ThreadHolding {
  CSendBatch* pBatch;
  CSendBatch* pOwn;
  uint32_t uDepth;
};
thread_local ThreadHolding t_Holding = {nullptr, nullptr, 0};

}  // namespace

// Batches of threads that hold their sends now and then (the module's send
// threads): taken at Begin, given back at End, freed when the library goes.
// The free list is linked through the batches themselves.
class CSendBatchPool {
 public:
  ~CSendBatchPool() {
    // Under the lock: a send thread left running by Stop (a host callback
    // held it) may have given its batch back just before the process ends.
    port::CAutoLock lock(m_cs);
    while (m_pFree != nullptr) {
      CSendBatch* next = m_pFree->m_pNextFree;
      CSendBatch::Destroy(m_pFree);
      m_pFree = next;
    }
  }
  CSendBatch* Take() {
    {
      port::CAutoLock lock(m_cs);
      if (m_pFree != nullptr) {
        CSendBatch* batch = m_pFree;
        m_pFree = batch->m_pNextFree;
        return batch;
      }
    }
    return CSendBatch::Create();
  }
  void Give(CSendBatch* pBatch) {
    port::CAutoLock lock(m_cs);
    pBatch->m_pNextFree = m_pFree;
    m_pFree = pBatch;
  }

 private:
  port::CCriticalSection m_cs;
  CSendBatch* m_pFree = nullptr;  // guarded by m_cs
};

namespace {

CSendBatchPool& Pool() {
  static CSendBatchPool pool;
  return pool;
}

}  // namespace

CSendBatch* CSendBatch::Create() { return new (std::nothrow) CSendBatch; }

void CSendBatch::Destroy(CSendBatch* pBatch) { delete pBatch; }

bool CSendBatch::Begin() {
  ThreadHolding& h = t_Holding;
  if (h.uDepth == 0) {
    CSendBatch* batch = h.pOwn != nullptr ? h.pOwn : Pool().Take();
    if (batch == nullptr) return false;
    h.pBatch = batch;
  }
  h.uDepth += 1;
  return true;
}

void CSendBatch::End() {
  ThreadHolding& h = t_Holding;
  if (h.uDepth == 0) return;
  h.uDepth -= 1;
  if (h.uDepth != 0) return;
  CSendBatch* batch = h.pBatch;
  h.pBatch = nullptr;
  batch->Flush();
  if (batch != h.pOwn) Pool().Give(batch);
}

CSendBatch* CSendBatch::Current() {
  const ThreadHolding& h = t_Holding;
  return h.uDepth != 0 ? h.pBatch : nullptr;
}

void CSendBatch::Adopt(CSendBatch* pBatch) {
  ThreadHolding& h = t_Holding;
  if (h.uDepth == 0) h.pOwn = pBatch;
}

bool CSendBatch::Hold(CNetSocket* pSocket, const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  if (uLen > kSlotBytes) {
    Flush();
    return false;
  }
  if (m_uCount == kSlots) Flush();
  Slot& slot = m_Slots[m_uCount];
  // The copy comes first: if reading the caller's bytes fails, nothing of the
  // batch has changed.
  if (uLen != 0) memcpy(m_Bytes + m_uBytes, pData, uLen);
  slot.uOffset = m_uBytes;
  slot.uLen = uLen;
  slot.uIP = uIP;
  slot.uPort = uPort;
  if (m_uRuns == 0 || m_Runs[m_uRuns - 1].pSocket != pSocket) {
    pSocket->AddRef();
    m_Runs[m_uRuns] = Run{pSocket, m_uCount, 0};
    m_uRuns += 1;
  }
  m_Runs[m_uRuns - 1].uCount += 1;
  m_uCount += 1;
  m_uBytes += uLen;
  return true;
}

void CSendBatch::Flush() {
  CUdpEndpoint::OutDatagram out[kSlots];
  for (uint32_t r = 0; r < m_uRuns; ++r) {
    const Run& run = m_Runs[r];
    for (uint32_t i = 0; i < run.uCount; ++i) {
      const Slot& slot = m_Slots[run.uFirst + i];
      out[i] = CUdpEndpoint::OutDatagram{m_Bytes + slot.uOffset, slot.uLen, slot.uIP, slot.uPort};
    }
    run.pSocket->SendHeld(out, run.uCount);
    run.pSocket->DropRef();
  }
  m_uRuns = 0;
  m_uCount = 0;
  m_uBytes = 0;
}

extern "C" WIREVALE_API int32_t WirevaleBeginSendBatch(void) { return CSendBatch::Begin() ? 1 : 0; }

extern "C" WIREVALE_API void WirevaleEndSendBatch(void) { CSendBatch::End(); }
