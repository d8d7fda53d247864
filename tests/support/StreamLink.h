// SPDX-License-Identifier: MIT
// A simulated link between a hand-driven send handler and a reference peer:
// CapturingSocket collects what the handler sends; LossyLink carries those
// datagrams to the peer and the peer's answers back (as CMD_ACK records, the
// way the receive path posts them) on two delay lines (DelayLine.h) that
// lose, delay, jitter and hold back datagrams as its conditions say. The
// link has its own clock in milliseconds and posts the send thread's
// CMD_TICK at every whole second of it (and, in the fast-recovery mode,
// runs the handler's fast timers every 10 ms, as the send thread does), so
// the handler's timers and the peer's time-dependent rules run on the same
// simulated time.
//
// Header-only and free of test-framework includes (benchmarks use it).
// Single-threaded: the handler must not run on a thread of its own.
#ifndef DGRAMFLOW_TESTS_SUPPORT_STREAMLINK_H_
#define DGRAMFLOW_TESTS_SUPPORT_STREAMLINK_H_

#include <cstdint>
#include <map>
#include <vector>

#include "NetInterfaces.h"
#include "platform/Port.h"
#include "protocol/IMHead.h"
#include "runtime/QueueRequest.h"
#include "send/SendQueueHandler.h"
#include "tests/support/DelayLine.h"
#include "tests/support/NullNetSocket.h"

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

// The peer's side of the link: takes one datagram at the link's time now
// and appends its answers (as headers).
class LinkPeer {
 public:
  virtual void OnDatagram(const uint8_t* pData, uint32_t uLen, uint64_t now, std::vector<IMHead>* pAnswers) = 0;

 protected:
  ~LinkPeer() {}
};

class LossyLink {
 public:
  static constexpr uint32_t kTickMs = 1000;
  // The tick counter's value at the link's time 0: close to the 32-bit wrap,
  // which the send stream's times must survive.
  static constexpr uint32_t kClockStart = 0xFFFF0000u;

  LossyLink(CSendQueueHandler* pHandler, CapturingSocket* pSocket, LinkPeer* pPeer, const LinkConditions& conditions,
            uint32_t uSeed)
      : m_pHandler(pHandler), m_pSocket(pSocket), m_pPeer(pPeer), m_Conditions(conditions), m_ToPeer(uSeed),
        m_ToModule(uSeed * 2654435761u + 1) {
    port::SetManualClock(kClockStart);
    pHandler->SyncFastClock();
  }
  ~LossyLink() { port::SetRealClock(); }
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;
  // Loss alone: every datagram arrives at once or never.
  LossyLink(CSendQueueHandler* pHandler, CapturingSocket* pSocket, LinkPeer* pPeer, double dLoss, uint32_t uSeed)
      : LossyLink(pHandler, pSocket, pPeer, LinkConditions::Loss(dLoss), uSeed) {}

  // Delivers everything that is due now, and what it causes, without
  // moving the clock.
  void Pump() { Advance(0); }
  // Moves the clock on by ms, delivering every datagram on its due time and
  // posting CMD_TICK at each whole second.
  void Advance(uint64_t ms) {
    const uint64_t until = m_uNow + ms;
    Collect();
    for (;;) {
      uint64_t next = m_uNextTick;
      const bool fast = m_pHandler->IsFastRecovery();
      if (fast && m_uNextFast < next) next = m_uNextFast;
      if (!m_ToPeer.Empty() && m_ToPeer.NextDue() < next) next = m_ToPeer.NextDue();
      if (!m_ToModule.Empty() && m_ToModule.NextDue() < next) next = m_ToModule.NextDue();
      if (next > until) break;
      port::AdvanceClock(static_cast<uint32_t>(next - m_uNow));
      m_uNow = next;
      std::vector<uint8_t> d;
      IMHead a;
      uint64_t due;
      if (fast && m_uNow == m_uNextFast) {
        m_pHandler->RunFastTimers(port::GetTickCount());
        m_uNextFast += CSendQueueHandler::kFastGranularityMs;
      } else if (m_ToPeer.PopDue(m_uNow, &due, &d)) {
        std::vector<IMHead> answers;
        m_pPeer->OnDatagram(d.data(), static_cast<uint32_t>(d.size()), m_uNow, &answers);
        for (const IMHead& answer : answers)
          if (!m_ToModule.Put(m_uNow, m_Conditions.toModule, answer)) ++m_Drops[Key(answer.uSessionID, answer.uSeq)];
      } else if (m_ToModule.PopDue(m_uNow, &due, &a)) {
        if (m_bKeepHistory) m_Answers.push_back(Timed{m_uNow, a});
        a.usCmd = RecordCmd(CMD_ACK, 0);
        QueueRequestAck rec;
        StoreHead(&rec, a);
        m_pHandler->ReadQueue(&rec, sizeof rec);
      } else {
        QueueRequest tick;
        tick.uSessionID = 0;
        tick.usCmd = RecordCmd(CMD_TICK, 0);
        tick.usSpare = 0;
        m_pHandler->ReadQueue(&tick, sizeof tick);
        m_uNextTick += kTickMs;
      }
      Collect();
    }
    port::AdvanceClock(static_cast<uint32_t>(until - m_uNow));
    m_uNow = until;
  }
  // Moves the clock to the next whole second: one CMD_TICK.
  void Tick() { Advance(m_uNextTick - m_uNow); }

  uint64_t Now() const { return m_uNow; }
  // True when nothing is in flight in either direction.
  bool Idle() const { return m_ToPeer.Empty() && m_ToModule.Empty(); }
  // Datagrams the handler sent, and their bytes.
  uint64_t Transmissions() const { return m_uTransmissions; }
  uint64_t BytesSent() const { return m_uBytesSent; }
  // Datagrams of a stream lost in either direction (the answers count by
  // the stream id they carry in uSeq).
  uint32_t Drops(uint32_t uSessionID, uint32_t uStreamID) const {
    auto it = m_Drops.find(Key(uSessionID, uStreamID));
    return it == m_Drops.end() ? 0 : it->second;
  }
  // Keeps the header of every datagram the handler sends and of every answer
  // that reaches it, with the time, in order.
  struct Timed {
    uint64_t uTime;
    IMHead head;
  };
  void KeepHistory() { m_bKeepHistory = true; }
  const std::vector<Timed>& Sent() const { return m_Sent; }
  const std::vector<Timed>& AnswersDelivered() const { return m_Answers; }

 private:
  static uint64_t Key(uint32_t uSessionID, uint32_t uStreamID) {
    return static_cast<uint64_t>(uSessionID) << 32 | uStreamID;
  }
  // Puts what the handler sent on the line to the peer.
  void Collect() {
    for (const std::vector<uint8_t>& d : m_pSocket->Take()) {
      ++m_uTransmissions;
      m_uBytesSent += d.size();
      if (m_bKeepHistory) m_Sent.push_back(Timed{m_uNow, LoadHead(d.data())});
      if (!m_ToPeer.Put(m_uNow, m_Conditions.toPeer, d)) {
        const IMHead h = LoadHead(d.data());
        ++m_Drops[Key(h.uSessionID, h.uStreamID)];
      }
    }
  }

  CSendQueueHandler* m_pHandler;
  CapturingSocket* m_pSocket;
  LinkPeer* m_pPeer;
  LinkConditions m_Conditions;
  CDelayLine<std::vector<uint8_t>> m_ToPeer;
  CDelayLine<IMHead> m_ToModule;
  uint64_t m_uNow = 0;
  uint64_t m_uNextTick = kTickMs;
  uint64_t m_uNextFast = CSendQueueHandler::kFastGranularityMs;
  uint64_t m_uTransmissions = 0, m_uBytesSent = 0;
  std::map<uint64_t, uint32_t> m_Drops;
  bool m_bKeepHistory = false;
  std::vector<Timed> m_Sent, m_Answers;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_STREAMLINK_H_
