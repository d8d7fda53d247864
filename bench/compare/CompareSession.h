// SPDX-License-Identifier: MIT
// CCompareSession: one session of a workload, the same for both systems:
// it connects its link, waits for the start signal, keeps the workload's
// window of messages in flight, checks every echo byte for byte and times
// each message from the send call to its echo.
//
// Every message ends echoed or failed (given up by the backend, or lost with
// its connection); messages never sent because the session did not connect
// count as failed too. Nothing is counted as missing here: the driver counts
// what did not come back when the row ends.
//
// Thread-safety: none. A session and its link are driven by the worker that
// owns them; the worker's LiveCounters are the only things other threads
// read while it runs.
#ifndef DGRAMFLOW_BENCH_COMPARE_COMPARESESSION_H_
#define DGRAMFLOW_BENCH_COMPARE_COMPARESESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/compare/SessionLink.h"
#include "bench/compare/Workload.h"

namespace dgfcompare {

// What a worker publishes while a row runs (written by the worker, read by
// the driver's thread).
struct alignas(64) LiveCounters {
  std::atomic<uint64_t> uConnected{0};
  std::atomic<uint64_t> uConnectFailed{0};
  std::atomic<uint64_t> uSettled{0};  // messages echoed or failed
  std::atomic<uint64_t> uLastProgressUs{0};
};

// What a worker gathers over a row, read once it has ended.
struct WorkerResult {
  std::vector<uint32_t> rttUs;  // one per echoed message
  // Where the backend says when the server held the message (DgramFlow
  // streams): send to then, and then to the echo.
  std::vector<uint32_t> upUs, downUs;
  uint64_t uEchoed = 0;
  uint64_t uBytesEchoed = 0;
  uint64_t uFailed = 0;
  uint64_t uWrong = 0;       // echoes that match no message in flight or differ from it
  uint64_t uDuplicated = 0;  // echoes of a message already echoed
  uint64_t uLate = 0;        // echoes of a message the backend had given up
  uint64_t uSessionsLost = 0;
  uint64_t uFirstSendUs = UINT64_MAX;
  uint64_t uLastEchoUs = 0;
  LinkCounters link;  // summed over the worker's sessions
};

uint64_t NowUs();

class CCompareSession final : private ILinkEvents {
 public:
  CCompareSession(uint32_t uIndex, const Workload& workload, Backend eBackend, LiveCounters* pLive,
                  WorkerResult* pResult);

  bool Connect(const LinkSettings& settings);
  int Fd() const { return m_pLink->Fd(); }
  // The start signal: from now on the session sends.
  void Begin();
  // Services the link and sends what the window allows.
  void Pump();
  // When Pump last ran (NowUs).
  uint64_t LastPumpUs() const { return m_uLastPumpUs; }
  // When the link has timer work next (NowUs; 0: at every sweep), as it said
  // at the end of the last Pump.
  uint64_t TimerDueUs() const { return m_uTimerDueUs; }
  // Adds the link's counters to the worker's result (the socket is still open).
  void CollectCounters();

 private:
  enum MessageState : uint8_t { kUnsent, kInFlight, kEchoed, kFailed };

  void OnConnected() override;
  void OnConnectFailed() override;
  void OnMessage(const uint8_t* pData, uint32_t uLen) override;
  void OnMessageFailed(uint32_t uTag) override;
  void OnMessageDelivered(uint32_t uTag) override;
  void OnLost() override;

  void SendMore();
  void Settle(uint32_t uCount);
  void FailAllUnsettled();

  const uint32_t m_uIndex;
  const Workload& m_Workload;
  std::unique_ptr<ISessionLink> m_pLink;
  LiveCounters* const m_pLive;
  WorkerResult* const m_pResult;
  std::vector<uint8_t> m_State;   // per message
  std::vector<uint64_t> m_SentUs;  // per message
  std::vector<uint64_t> m_DeliveredUs;  // per message: when the server held it (0: not said)
  uint32_t m_uNext = 0;            // next message to send
  uint32_t m_uInFlight = 0;
  uint64_t m_uLastPumpUs = 0;
  uint64_t m_uTimerDueUs = 0;
  bool m_bConnected = false;
  bool m_bBegun = false;
  bool m_bOver = false;    // failed to connect or lost: nothing more to do
  bool m_bUnflushed = false;
};

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_COMPARESESSION_H_
