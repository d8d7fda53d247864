// SPDX-License-Identifier: MIT
// Totals: what the sessions of one worker counted; the workers' totals are
// added up for the report. Each worker owns its own, so no lock is needed.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_TOTALS_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_TOTALS_H_

#include <cstdint>
#include <vector>

namespace dgfload {

struct Totals {
  uint64_t opened = 0;
  uint64_t connectNoReply = 0, connectNotAccepted = 0, connectRefused = 0;  // see ConnectFailures()
  uint64_t connectUnreachable = 0;
  uint64_t messages = 0, sent = 0, echoed = 0, packetsEchoed = 0, streamsEchoed = 0, bytesEchoed = 0;
  uint64_t streamBytesEchoed = 0;
  uint64_t lostAcked = 0, lostUnacked = 0, wrong = 0, duplicated = 0;
  uint64_t packetResends = 0, streamResends = 0, packetTimeouts = 0, streamFailures = 0;
  uint64_t serverTimeouts = 0, dataDatagrams = 0, injectedLosses = 0, budgetWaits = 0;
  uint64_t badDatagrams = 0, repeatedFromServer = 0;
  uint64_t departures = 0, rejoined = 0, rejoinFailures = 0;  // --lifetime: sessions left, new ones in, not in
  uint64_t reconnects = 0, lostToTimeout = 0;  // lostToTimeout: not echoed, in sessions that timed out
  uint64_t overBudget = 0;  // streams that failed with their session's budget spent (not counted as lost)
  uint64_t ackRoundTripMsSum = 0, replyMsSum = 0, figureSessions = 0;  // the peers' own figures
  uint64_t firstSendUs = UINT64_MAX, lastSendUs = 0, lastEchoUs = 0;
  std::vector<uint32_t> packetRtt, streamRtt, connectRtt;  // microseconds
  std::vector<uint32_t> echoAt;                            // milliseconds from the start to each echo
  // For the HTML report (--report) only, else empty: when each sample of
  // packetRtt and streamRtt was taken (milliseconds from the start, in the
  // same order), and the peers' resends and waits for the rate budget per
  // tenth of a second of the run.
  std::vector<uint32_t> packetRttAt, streamRttAt;
  std::vector<uint32_t> packetResendsPerTick, streamResendsPerTick, budgetWaitsPerTick;
  static const uint32_t kTickMs = 100;

  // Sessions that never connected: no create reply, the opening packet
  // never acknowledged, the peer library refused to start (no socket), or
  // nothing listened on the server's port (port unreachable).
  uint64_t ConnectFailures() const { return connectNoReply + connectNotAccepted + connectRefused + connectUnreachable; }
  void Add(const Totals& x);
  // Adds n to the tick of series that holds atMs (milliseconds from the start).
  static void AddAt(std::vector<uint32_t>* pSeries, uint64_t atMs, uint64_t n);
};

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_TOTALS_H_
