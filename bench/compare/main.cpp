// SPDX-License-Identifier: MIT
// dgramflow-compare: DgramFlow against ENet on the same workloads, from one
// load generator with a backend for each, measured alternately in one run,
// printed as one table. See bench/compare/README.md.
//
// Threads: the main thread runs the measurements one after the other; each
// measurement starts and joins its own worker threads.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/compare/Measure.h"
#include "bench/compare/ProcStats.h"
#include "bench/compare/Report.h"
#include "bench/compare/SessionLink.h"
#include "bench/compare/Workload.h"
#include "tools/common/Args.h"

using namespace dgfcompare;

namespace {

int Usage(const char* why, const char* arg) {
  if (why != nullptr) std::fprintf(stderr, "dgramflow-compare: %s%s%s\n", why, arg ? ": " : "", arg ? arg : "");
  std::fprintf(stderr,
               "usage: dgramflow-compare [--rounds N] [--rows KEY,...] [--only enet|dgramflow]\n"
               "                         [--idle-sessions N] [--threads N] [--sweep-ms N] [--quiet S]\n"
               "                         [--max-run S] [--socket-buffer BYTES] [--send-threads N] [--port N]\n"
               "                         [--enet-server PATH] [--dgramflow-server PATH] [--server-log PATH]\n"
               "  --rounds N            measurements of each row and system, alternating (default 3)\n"
               "  --rows KEY,...        rows to run (default all): msg-1k msg-4k burst-1k msg-10k bulk\n"
               "                        bulk-loss idle\n"
               "  --only SYSTEM         measure one system only\n"
               "  --idle-sessions N     sessions of the idle row (default 10000)\n"
               "  --threads N           load generator worker threads (default 4)\n"
               "  --sweep-ms N          service every session at least this often (default 10)\n"
               "  --quiet S             a row ends after S seconds without an echo (default 8)\n"
               "  --max-run S           ... or after S seconds (default 120)\n"
               "  --socket-buffer BYTES each client socket's send and receive buffer (default 262144)\n"
               "  --send-threads N      dgramflow-echo's send threads (default 4)\n"
               "  --port N              ENet's first port; DgramFlow's is N+50 (default 0: ports that\n"
               "                        the servers take from the system)\n"
               "  --enet-server PATH    the ENet echo server (default: enet-echo beside this program)\n"
               "  --dgramflow-server P  dgramflow-echo (default: ../../tools/dgramflow-echo from here)\n"
               "  --server-log PATH     append the servers' stderr to PATH\n");
  return why != nullptr ? 2 : 0;
}

// Asks the kernel for the running binary's path, so the default servers are found whatever the
// current directory is. Falls back to "." when the link cannot be read. A binary directly under /
// gives an empty string, which still joins correctly with the leading slash of the default paths.
std::string ProgramDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the length has to come from its result.
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string Now() {
  char buf[64];
  const time_t t = time(nullptr);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", localtime(&t));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  uint32_t rounds = 3, idleSessions = 10000;
  std::string rowList = "all", only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return Usage(nullptr, nullptr);
    if (i + 1 >= argc) return Usage("missing value after", argv[i]);
    const char* v = argv[++i];
    uint32_t n = 0;
    bool ok = true;
    if (a == "--rounds") {
      ok = toolargs::ParseU32(v, 1, 100, &rounds);
    } else if (a == "--rows") {
      rowList = v;
    } else if (a == "--only") {
      only = v;
      ok = only == "enet" || only == "dgramflow";
    } else if (a == "--idle-sessions") {
      ok = toolargs::ParseU32(v, 1, 10000000, &idleSessions);
    } else if (a == "--threads") {
      ok = toolargs::ParseU32(v, 1, 256, &o.uThreads);
    } else if (a == "--sweep-ms") {
      ok = toolargs::ParseU32(v, 1, 1000, &o.uSweepMs);
    } else if (a == "--quiet") {
      ok = toolargs::ParseDouble(v, 0.1, 3600, &o.fQuietS);
    } else if (a == "--max-run") {
      ok = toolargs::ParseDouble(v, 1, 36000, &o.fMaxRunS);
    } else if (a == "--socket-buffer") {
      ok = toolargs::ParseU32(v, 0, 1u << 30, &o.uSocketBufferBytes);
    } else if (a == "--send-threads") {
      ok = toolargs::ParseU32(v, 1, 256, &o.uEchoSendThreads);
    } else if (a == "--port") {
      ok = toolargs::ParseU32(v, 0, 65000, &n);
      o.usPort = static_cast<uint16_t>(n);
    } else if (a == "--enet-server") {
      o.enetServer = v;
    } else if (a == "--dgramflow-server") {
      o.dgramflowServer = v;
    } else if (a == "--server-log") {
      o.serverLog = v;
    } else {
      return Usage("unknown option", a.c_str());
    }
    if (!ok) return Usage("bad value", v);
  }
  if (o.enetServer.empty()) o.enetServer = ProgramDir() + "/enet-echo";
  if (o.dgramflowServer.empty()) o.dgramflowServer = ProgramDir() + "/../../tools/dgramflow-echo";
  for (const std::string* p : {&o.enetServer, &o.dgramflowServer}) {
    if (!Executable(*p)) {
      std::fprintf(stderr, "dgramflow-compare: no server at %s\n", p->c_str());
      return 2;
    }
  }

  std::vector<Workload> selected;
  const std::vector<Workload> all = StandardWorkloads(idleSessions);
  if (rowList == "all") {
    selected = all;
  } else {
    for (size_t start = 0; start <= rowList.size();) {
      const size_t comma = std::min(rowList.find(',', start), rowList.size());
      const std::string key = rowList.substr(start, comma - start);
      bool found = false;
      for (const Workload& w : all) {
        if (w.key != key) continue;
        selected.push_back(w);
        found = true;
      }
      if (!found) return Usage("unknown row", key.c_str());
      start = comma + 1;
    }
  }

  // A socket per session: as many open files as the hard limit allows.
  std::string why;
  EnsureFileLimit(0, &why);

  std::string enetVersion;
  if (!InitEnet(&enetVersion)) {
    std::fprintf(stderr, "dgramflow-compare: enet_initialize failed\n");
    return 1;
  }
  const std::string loadBefore = MachineLoad();
  const std::string started = Now();
  std::fprintf(stderr, "dgramflow-compare: %u round(s) of %zu row(s); load: %s\n", rounds, selected.size(),
               loadBefore.c_str());

  std::vector<RowResults> results;
  for (const Workload& w : selected) {
    RowResults row;
    row.workload = w;
    for (uint32_t r = 0; r < rounds; ++r) {
      std::vector<Measurement> pair(2);
      for (int b = 0; b < 2; ++b) {
        const Backend backend = static_cast<Backend>(b);
        if (!only.empty() && only != (backend == BACKEND_ENET ? "enet" : "dgramflow")) {
          pair[static_cast<size_t>(b)].skipped = "not selected";
          continue;
        }
        pair[static_cast<size_t>(b)] = Measure(w, backend, o);
        std::fprintf(stderr, "[%s %u/%u] %-9s %s\n", w.key.c_str(), r + 1, rounds, BackendName(backend),
                     OneLine(w, pair[static_cast<size_t>(b)]).c_str());
      }
      row.rounds.push_back(pair);
    }
    results.push_back(row);
  }

  std::printf("## DgramFlow against ENet %s\n\n", enetVersion.c_str());
  std::printf("Run %s to %s: %u round(s), each row measured ENet, DgramFlow, ENet, DgramFlow, ..., a fresh "
              "server for every measurement.\n\n",
              started.c_str(), Now().c_str(), rounds);
  std::printf("Machine: %u CPUs. Load before: %s. Load after: %s.\n\n", CpuCount(), loadBefore.c_str(),
              MachineLoad().c_str());
  std::printf("Servers: enet-echo (one thread, peers allocated for the row's sessions, 4 MiB receive buffer) and "
              "dgramflow-echo --quiet (%u send threads, session limit 10 000 or the row's when larger, the row's for "
              "idle rows). "
              "Load generator: one socket per session with %u-byte send and receive buffers requested, %u worker "
              "threads; each session is serviced when its socket is readable (epoll) and at least every %u ms. "
              "A row ends when every message is settled, after %.0f s without an echo, or after %.0f s; what has "
              "not come back then is missing. Round trip: from the send call to the echo's event. Kernel drops: "
              "the server's socket and the clients' sockets. Ratio: DgramFlow ÷ ENet (above 1: DgramFlow is "
              "faster; for memory: uses more).\n\n",
              o.uEchoSendThreads, o.uSocketBufferBytes, o.uThreads, o.uSweepMs, o.fQuietS, o.fMaxRunS);
  PrintSummary(results, stdout);
  std::printf("\n### Every measurement\n\n");
  PrintDetails(results, stdout);
  std::fflush(stdout);
  return 0;
}
