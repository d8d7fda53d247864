// SPDX-License-Identifier: MIT
// CModuleState: what the receive and send paths need to know of the running
// module: the host's sink, the session limit, the live-session count, the
// send threads (as ISendThread: recv/ posts records to them and knows
// nothing else of the send side) and the number of ports.
//
// Owned by the module object (CUDPModule derives from it); read queues,
// sessions and send handlers keep a pointer to it for their whole life.
// Written only while the module starts and stops; while it runs the fields
// are read without a lock, except m_lSessionCount, which changes only by
// interlocked increment and decrement on the receive threads.
#ifndef DGRAMFLOW_RUNTIME_MODULESTATE_H_
#define DGRAMFLOW_RUNTIME_MODULESTATE_H_

#include <cstdint>
#include <vector>

class IUDPModuleSink;
class ISendThread;

struct CModuleState {
  IUDPModuleSink* m_pSink = nullptr;
  int32_t m_nMaxSessions = 0;
  std::vector<ISendThread*> m_SendThreads;
  std::vector<uint32_t> m_Ports;
  volatile int32_t m_lSessionCount = 0;
  // Receive buffers that all ports together may have in use (0: no limit);
  // set when the module starts.
  uint32_t m_uReceiveBudgetBuffers = 0;
  // Once three quarters of the sessions are live, a source address that
  // holds this share of a port's sessions (1/m_uAddressShare of the port
  // share) gets no further session there (0: no such limit); set when the
  // module starts.
  uint32_t m_uAddressShare = 0;

  // Maximum live sessions per port and per send thread (integer division;
  // 0 when there is nothing to divide by).
  uint32_t PortShare() const {
    return m_Ports.empty() ? 0 : static_cast<uint32_t>(m_nMaxSessions) / static_cast<uint32_t>(m_Ports.size());
  }
  // This port's part of the receive budget, in buffers (0: no limit).
  uint32_t PortBudget() const {
    return m_Ports.empty() || m_uReceiveBudgetBuffers == 0
               ? 0
               : m_uReceiveBudgetBuffers / static_cast<uint32_t>(m_Ports.size());
  }
  uint32_t ThreadShare() const {
    return m_SendThreads.empty() ? 0
                                 : static_cast<uint32_t>(m_nMaxSessions) / static_cast<uint32_t>(m_SendThreads.size());
  }
};

#endif  // DGRAMFLOW_RUNTIME_MODULESTATE_H_
