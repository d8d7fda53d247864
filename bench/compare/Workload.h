// SPDX-License-Identifier: MIT
// The workloads of the comparison (one row of the table each) and the
// payloads their messages carry.
//
// Every message is acknowledged (reliable) and echoed by the server. Its
// payload starts with the session and message numbers, the rest is made from
// both, so every echo is checked byte for byte and counted once.
//
// Thread-safety: plain data and pure functions.
#ifndef DGRAMFLOW_BENCH_COMPARE_WORKLOAD_H_
#define DGRAMFLOW_BENCH_COMPARE_WORKLOAD_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dgfcompare {

struct Workload {
  std::string key;    // for --rows: "msg-1k", "idle", ...
  std::string title;  // the table's first column
  uint32_t uSessions = 0;
  uint32_t uMessages = 0;  // per session; 0: idle sessions, memory only
  uint32_t uBytes = 0;     // per message
  uint32_t uWindow = 1;    // messages in flight per session; 0: all at once
  double fLoss = 0.0;      // injected at the client, each direction
  bool bFastRecovery = false;  // DgramFlow: the server and its peers in the fast-recovery mode

  bool IsIdle() const { return uMessages == 0; }
  bool IsBulk() const { return uBytes > 448; }  // reported in MB/s
};

// The rows, in table order; idle sessions with uIdleSessions sessions.
std::vector<Workload> StandardWorkloads(uint32_t uIdleSessions);

// ENet serves at most this many peers per host.
const uint32_t kEnetMaxPeers = 4095;

// The payload of message k of session s (uLen at least kPayloadIdBytes).
const uint32_t kPayloadIdBytes = 8;
void FillPayload(uint32_t uSession, uint32_t uMessage, uint8_t* pData, uint32_t uLen);
// The session and message numbers a payload says it carries; false when it
// is too short to say.
bool PayloadIds(const uint8_t* pData, uint32_t uLen, uint32_t* pSession, uint32_t* pMessage);

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_WORKLOAD_H_
