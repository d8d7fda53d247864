// SPDX-License-Identifier: MIT
// The worker threads of the load tool. Each owns its share of the sessions
// and drives them alone, from readiness and deadlines: it waits on all their
// sockets (epoll on Linux) until the earliest deadline of its timer wheel,
// then services the sessions whose sockets are readable and those whose
// deadline has come (the peer's timers, the schedule, the expiry of an
// unacknowledged packet, the quiet time), and files each under its next
// deadline again. A session nobody talks to costs nothing until its next
// keep-alive, so the worker's cost follows the traffic, not the number of
// sessions. Finished sessions stay connected until the end, keeping their
// keep-alives going like any well-behaved client.
//
// Threads: the main thread reads the counters of Shared and of each
// WorkerStatus while the workers run (atomics, relaxed: indicative only) and
// sets Shared::stop; a worker's Totals are read only after it is joined.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_WORKER_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_WORKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/dgramflow-load/LoadSession.h"
#include "tools/dgramflow-load/Totals.h"

namespace dgfload {

struct Shared {
  std::atomic<uint64_t> echoes{0};
  std::atomic<uint32_t> opened{0};
  std::atomic<uint32_t> finished{0};
  std::atomic<bool> stop{false};
};

// What one worker last saw of the server, for the main thread's silence
// watch: when a datagram last came from the server, and when one of its
// sessions last sent a data datagram (microseconds of NowUs, 0: never).
struct WorkerStatus {
  std::atomic<uint64_t> lastHeardUs{0};
  std::atomic<uint64_t> lastDataSentUs{0};
};

// Runs the sessions until all are done, the deadline has passed or
// shared->stop is set; then adds every session to *totals and disconnects it.
void RunWorker(std::vector<std::unique_ptr<CLoadSession>>* sessions, uint32_t ip, uint64_t startUs,
               uint64_t deadlineUs, Shared* shared, WorkerStatus* status, Totals* totals);

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_WORKER_H_
