// SPDX-License-Identifier: MIT
// One measurement: one workload against one system, from a fresh server
// process to its figures.
//
// The driver starts the server, opens every session (each its own socket,
// dealt out to the worker threads), waits until all are connected, then
// gives the start signal and waits until every message is settled, or no
// echo has come for the quiet time, or the time cap is reached. What has not
// come back then is missing. Idle workloads only connect, wait a moment and
// read the server's resident memory, which they compare with that of the
// same server started bare.
//
// Thread-safety: Measure runs on the caller's thread and starts and joins
// the worker threads itself.
#ifndef DGRAMFLOW_BENCH_COMPARE_MEASURE_H_
#define DGRAMFLOW_BENCH_COMPARE_MEASURE_H_

#include <cstdint>
#include <string>

#include "bench/compare/SessionLink.h"
#include "bench/compare/Workload.h"

namespace dgfcompare {

struct Options {
  std::string enetServer;       // the ENet echo server's executable
  std::string dgramflowServer;  // dgramflow-echo
  std::string serverLog;        // the servers' stderr is appended here ("": dropped)
  uint16_t usPort = 0;          // ENet's first port, DgramFlow's 50 above; 0: the servers' choice
  uint32_t uThreads = 4;        // worker threads of the load generator
  uint32_t uSweepMs = 10;       // every link is serviced at least this often
  double fQuietS = 8.0;         // a row ends when no echo came for this long...
  double fMaxRunS = 120.0;      // ...or after this long
  double fConnectS = 30.0;      // time for every session to connect
  uint32_t uSocketBufferBytes = 256 * 1024;  // each client socket, send and receive
  uint32_t uEchoSendThreads = 4;             // dgramflow-echo --send-threads
};

struct Measurement {
  bool bRan = false;
  std::string skipped;  // why it was not measured
  std::string endedBy;  // "all settled", "quiet", "time cap", "connect"
  uint64_t uSessions = 0, uConnected = 0, uConnectFailed = 0, uSessionsLost = 0;
  uint64_t uExpected = 0, uEchoed = 0, uFailed = 0, uMissing = 0;
  uint64_t uWrong = 0, uDuplicated = 0, uLate = 0;
  uint64_t uBytesEchoed = 0;
  double fActiveS = 0;  // first send to last echo
  double fRunS = 0;     // start signal to the end of the row
  double fRate = 0;     // echoes/s, or MB/s of echoed bytes for bulk rows
  double fP50Ms = 0, fP99Ms = 0, fMaxMs = 0;
  uint64_t uServerDrops = 0, uClientDrops = 0;
  double fServerCores = 0, fGeneratorCores = 0;  // CPU used over the run, in cores
  // Idle rows: the server's resident memory bare (started with room for the
  // fewest sessions), started for the row, and with the sessions open; per
  // session: with the sessions less bare, so that memory set aside for
  // sessions at start counts too.
  uint64_t uRssBare = 0, uRssBefore = 0, uRssAfter = 0;
  double fRssPerSession = 0;
  LinkCounters link;  // summed over the sessions
  std::string load;   // /proc/loadavg at the end
};

Measurement Measure(const Workload& workload, Backend eBackend, const Options& options);

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_MEASURE_H_
