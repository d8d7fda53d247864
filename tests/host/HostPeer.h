// SPDX-License-Identifier: MIT
// CHostPeer: one peer of the host's own over loopback - a client session of
// the peer library that the case drives from its thread - and CHostSink, a
// host sink that gives back every buffer it is handed and counts the calls.
// Cases derive their sinks from CHostSink and override what they test.
//
// Threading: a CHostPeer belongs to the case's thread. CHostSink's
// callbacks come from the module's receive and send threads, several at
// once; its counters are atomic.
#ifndef DGRAMFLOW_TESTS_HOST_HOSTPEER_H_
#define DGRAMFLOW_TESTS_HOST_HOSTPEER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DgramFlow.h"
#include "client/ClientPeer.h"

class CHostPeer {
 public:
  struct Event {
    dgfclient::ClientEventType eType;
    uint16_t usCmd;
    uint32_t uStreamID;
    int32_t nCode;
    std::string data;
  };

  CHostPeer();
  // The handshake with the module on usPort; the opening packet carries
  // usOpenCmd. True once the module acknowledged it.
  bool Connect(uint16_t usPort, uint16_t usOpenCmd = 1, int timeoutMs = 10000);
  bool Send(uint16_t usCmd, const std::string& data, bool bAcknowledged = false);
  // Runs the connection for about ms milliseconds, collecting its events.
  void Run(int ms);
  // Runs it until `count` events of this type have come in all, or
  // timeoutMs passed.
  bool WaitFor(dgfclient::ClientEventType type, int timeoutMs, size_t count = 1);
  size_t Count(dgfclient::ClientEventType type) const;
  const std::vector<Event>& Events() const { return m_events; }
  dgfclient::CClientPeer& Peer() { return m_peer; }

 private:
  bool ServiceOnce(uint32_t uWaitMs);

  dgfclient::CClientPeer m_peer;
  std::vector<Event> m_events;
};

class CHostSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override;
  void OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t uCount,
                           uint32_t uBytes) override;
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override;
  void OnSessionStreamEvent(IUDPSession* pSession, uint32_t uStreamID, int32_t nCode) override;
  void OnSessionTimeOut(IUDPSession* pSession) override;
  void OnSessionPacketTimeOut(IUDPSession* pSession, uint32_t uValue) override;

  int Calls() const { return m_nCalls.load(); }

 protected:
  static void FreeChain(IUDPSession* pSession, UDPPacketBuffer* pFirst);
  void Count() { ++m_nCalls; }

 private:
  std::atomic<int> m_nCalls{0};
};

// The usCmd of the datagram in a receive buffer.
uint16_t PacketCmd(const UDPPacketBuffer* pPacket);

// A deliberate fault in host code: a write through a null pointer that
// neither the compiler nor the sanitizers see coming.
void HostWriteThroughNull();

// Recursion without end in host code, until the thread's stack runs out.
void HostRecurseWithoutEnd();

#endif  // DGRAMFLOW_TESTS_HOST_HOSTPEER_H_
