// A simulated link between a hand-driven send handler and a StreamPeer:
// CapturingSocket collects what the handler sends; LossyLink carries those
// datagrams to the peer and the peer's answers back (as CMD_ACK records, the
// way the receive path posts them), dropping each datagram in either
// direction with a seeded probability, until nothing is left in flight.
//
// Header-only and free of test-framework includes (benchmarks use it).
// Single-threaded: the handler must not run on a thread of its own.
#ifndef DGRAMFLOW_TESTS_SUPPORT_STREAMLINK_H_
#define DGRAMFLOW_TESTS_SUPPORT_STREAMLINK_H_

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "NetInterfaces.h"
#include "protocol/IMHead.h"
#include "send/QueueRequest.h"
#include "send/SendQueueHandler.h"
#include "tests/support/NullNetSocket.h"
#include "tests/support/StreamPeer.h"

namespace sendtest {

// An endpoint that keeps every datagram sent through it, in order.
class CapturingSocket : public NullNetSocket {
 public:
  int32_t SendTo(const void* pData, uint32_t uLen, uint32_t, uint32_t) override {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_Datagrams.emplace_back(p, p + uLen);
    return 1;
  }
  // Hands over what was sent since the last call.
  std::vector<std::vector<uint8_t>> Take() {
    std::vector<std::vector<uint8_t>> out;
    out.swap(m_Datagrams);
    return out;
  }

 private:
  std::vector<std::vector<uint8_t>> m_Datagrams;
};

class LossyLink {
 public:
  LossyLink(CSendQueueHandler* pHandler, CapturingSocket* pSocket, StreamPeer* pPeer, double dLoss, uint32_t uSeed)
      : m_pHandler(pHandler), m_pSocket(pSocket), m_pPeer(pPeer), m_dLoss(dLoss), m_Rng(uSeed) {}

  // Delivers everything in flight, and what the handler sends in answer,
  // until the handler sends nothing more.
  void Pump() {
    for (std::vector<std::vector<uint8_t>> batch = m_pSocket->Take(); !batch.empty(); batch = m_pSocket->Take())
      for (const std::vector<uint8_t>& d : batch) {
        ++m_uTransmissions;
        m_uBytesSent += d.size();
        const IMHead h = LoadHead(d.data());
        if (Lost()) {
          ++m_Drops[Key(h.uSessionID, h.uStreamID)];
          continue;
        }
        std::vector<IMHead> answers;
        m_pPeer->OnDatagram(d.data(), static_cast<uint32_t>(d.size()), &answers);
        for (IMHead a : answers) {
          if (Lost()) {
            ++m_Drops[Key(a.uSessionID, a.uSeq)];
            continue;
          }
          a.usCmd = CMD_ACK;
          QueueRequestAck rec;
          StoreHead(&rec, a);
          m_pHandler->ReadQueue(&rec, sizeof rec);
        }
      }
  }

  // Datagrams the handler sent, and their bytes.
  uint64_t Transmissions() const { return m_uTransmissions; }
  uint64_t BytesSent() const { return m_uBytesSent; }
  // Datagrams of a stream lost in either direction.
  uint32_t Drops(uint32_t uSessionID, uint32_t uStreamID) const {
    auto it = m_Drops.find(Key(uSessionID, uStreamID));
    return it == m_Drops.end() ? 0 : it->second;
  }

 private:
  static uint64_t Key(uint32_t uSessionID, uint32_t uStreamID) {
    return static_cast<uint64_t>(uSessionID) << 32 | uStreamID;
  }
  bool Lost() { return m_dLoss > 0 && std::uniform_real_distribution<double>(0, 1)(m_Rng) < m_dLoss; }

  CSendQueueHandler* m_pHandler;
  CapturingSocket* m_pSocket;
  StreamPeer* m_pPeer;
  double m_dLoss;
  std::mt19937 m_Rng;
  uint64_t m_uTransmissions = 0, m_uBytesSent = 0;
  std::map<uint64_t, uint32_t> m_Drops;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_STREAMLINK_H_
