// SPDX-License-Identifier: MIT
// dgramflow-echo: an example host that loads libDgramFlow and echoes every
// message back to the peer that sent it. It is the main job's server and the
// target of the black-box tests; its output lines are a contract:
//
//   listening <port> [<port> ...]          once every port is bound and the module runs;
//                                          for --port 0 the port the system chose
//   open <sessionid> <ip>:<port>           a new session
//   stream-event <sessionid> <streamid> <code>
//   timeout <sessionid>                    the peer fell silent; the session is closed
//   packet-timeout <sessionid>
//   stats sessions <n> receive-buffers <n> send-buffers <n> refused-full <n> refused-share <n>
//         displaced <n> probes <n> restarts <n> wrong-ids <n> guarded <n> held-back <n>
//                                          every --stats milliseconds: the module's counters, then
//                                          what it refused, replaced and dropped (DgramFlowGetCounters;
//                                          wrong-ids: datagrams with a wrong session id, guarded and
//                                          held-back: sessions put on guard, datagrams held back)
//
// --quiet silences all but "listening" and "stats". On standard error: where
// the module's logs go (and a warning when they cannot be written there),
// and on exit a summary with the CPU time used.
//
// Threads: the module calls the sink on its receive threads (open, packets,
// streams) and send threads (events, time-outs), several at once; the sink
// keeps no state but counters and the continuations of long streams, which
// a mutex guards.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DgramFlow.h"
#include "WirevaleClock.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tools/common/Args.h"
#include "tools/dgramflow-echo/PortReportingNetModule.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const uint32_t kMaxPush = 65536;  // the module's largest stream per push

// Length of the next push of a long message: at most kMaxPush, and never
// leaving a last piece of 448 bytes or less, which no push takes.
size_t NextPiece(size_t uRemaining) {
  if (uRemaining <= kMaxPush) return uRemaining;
  if (uRemaining - kMaxPush > IM_MAX_PAYLOAD) return kMaxPush;
  return uRemaining - (IM_MAX_PAYLOAD + 1);
}

class CEchoSink : public IUDPModuleSink {
 public:
  explicit CEchoSink(bool bQuiet) : m_bQuiet(bQuiet) {}

  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    pSession->CreateSendQueue();
    ++m_Opened;
    if (!m_bQuiet) {
      const uint32_t ip = pSession->GetPeerIP();
      Print("open %u %u.%u.%u.%u:%u\n", pSession->GetSessionID(), ip & 0xFF, (ip >> 8) & 0xFF,
            (ip >> 16) & 0xFF, ip >> 24, pSession->GetPeerPort());
    }
    EchoPacket(pSession, pPacket);
  }

  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    EchoPacket(pSession, pPacket);
  }

  void OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t, uint32_t) override {
    // One buffer per receive thread for the concatenated message.
    thread_local std::vector<char> message;
    message.clear();
    const uint16_t cmd = GetPacketCmd(pFirst);
    for (UDPPacketBuffer* p = pFirst; p != nullptr;) {
      UDPPacketBuffer* next = p->pNext;
      message.insert(message.end(), GetPayload(p), GetPayload(p) + GetPayloadLength(p));
      pSession->FreeUDPPacket(p);
      p = next;
    }
    ++m_StreamsIn;
    const uint32_t len = static_cast<uint32_t>(message.size());
    if (len <= IM_MAX_PAYLOAD) {
      SendSingle(pSession, cmd, message.data(), len, true);
      return;
    }
    const uint32_t id = pSession->NextStreamID();
    if (len <= kMaxPush) {
      if (!pSession->PushMultipleBuffer(id, cmd, message.data(), len, 1)) ++m_SendFailures;
      return;
    }
    // Longer than one push: the rest follows each time the module reports the
    // previous push delivered (code 1); a push before that would be refused.
    const size_t first = NextPiece(len);
    std::vector<char> rest(message.begin() + static_cast<std::ptrdiff_t>(first), message.end());
    {
      std::lock_guard<std::mutex> lock(m_ContinuationLock);
      m_Continuations[std::make_pair(pSession, id)] = Continuation{cmd, std::move(rest)};
    }
    if (!pSession->PushMultipleBuffer(id, cmd, message.data(), static_cast<uint32_t>(first), 0)) {
      ++m_SendFailures;
      DropContinuation(pSession, id);
    }
  }

  void OnSessionStreamEvent(IUDPSession* pSession, uint32_t uStreamID, int32_t nCode) override {
    if (!m_bQuiet) Print("stream-event %u %u %d\n", pSession->GetSessionID(), uStreamID, nCode);
    if (nCode == 2) ++m_StreamsOut;
    if (nCode == 1) {
      PushNext(pSession, uStreamID);
    } else {
      DropContinuation(pSession, uStreamID);
    }
  }

  void OnSessionTimeOut(IUDPSession* pSession) override {
    if (!m_bQuiet) Print("timeout %u\n", pSession->GetSessionID());
    ++m_TimedOut;
    DropContinuations(pSession);  // closing drops its streams without events
    pSession->Close();
  }

  void OnSessionPacketTimeOut(IUDPSession* pSession, uint32_t) override {
    if (!m_bQuiet) Print("packet-timeout %u\n", pSession->GetSessionID());
  }

  // The stats line: the module's counters, which may be read at any time.
  void PrintStats(IUDPModule* pModule) {
    DgramFlowCounters c;
    DgramFlowGetCounters(&c, sizeof c);
    Print("stats sessions %d receive-buffers %d send-buffers %d refused-full %llu refused-share %llu displaced %llu "
          "probes %llu restarts %llu wrong-ids %llu guarded %llu held-back %llu\n",
          pModule->GetSessionCount(), pModule->GetReadBufferCount(), pModule->GetSendBufferCount(),
          static_cast<unsigned long long>(c.uCreateRefusedFull), static_cast<unsigned long long>(c.uCreateRefusedShare),
          static_cast<unsigned long long>(c.uDisplaced), static_cast<unsigned long long>(c.uRestartProbes),
          static_cast<unsigned long long>(c.uRestarts), static_cast<unsigned long long>(c.uWrongSessionIDs),
          static_cast<unsigned long long>(c.uGuardsRaised), static_cast<unsigned long long>(c.uGuardHeldBack));
  }

  // The buffers still in use when the host stops are not lost: they belong
  // to messages still under way, and Stop frees them with the pools. Send
  // buffers hold echoes that the module keeps resending until their peers
  // acknowledge them (after a lost acknowledgement, or to a peer that has
  // gone) or it gives them up; receive buffers hold the packets of streams
  // that peers have not finished sending.
  void PrintSummary(double seconds, int32_t nReadBuffers, int32_t nSendBuffers) {
    double user = 0, sys = 0;
    port::ProcessCpuSeconds(&user, &sys);
    std::string inUse;
    if (nSendBuffers != 0) inUse = "send buffers of echoes still awaiting their peers' acknowledgement";
    if (nReadBuffers != 0)
      inUse += std::string(inUse.empty() ? "" : ", ") + "receive buffers of streams still arriving";
    if (!inUse.empty()) inUse = " (in flight, not lost: " + inUse + "; Stop frees them)";
    std::fprintf(stderr,
                 "dgramflow-echo: ran %.1f s; sessions %llu, timed out %llu; packets echoed %llu; "
                 "streams received %llu, delivered back %llu; send refusals %llu; "
                 "buffers in use at stop: receive %d, send %d%s; "
                 "cpu user %.2f s, system %.2f s (%.1f %% of one core)\n",
                 seconds, ull(m_Opened), ull(m_TimedOut), ull(m_Packets), ull(m_StreamsIn),
                 ull(m_StreamsOut), ull(m_SendFailures), nReadBuffers, nSendBuffers, inUse.c_str(), user, sys,
                 seconds > 0 ? 100.0 * (user + sys) / seconds : 0.0);
  }

 private:
  struct Continuation {
    uint16_t usCmd;
    std::vector<char> data;
  };

  static unsigned long long ull(const std::atomic<uint64_t>& v) { return v.load(); }

  void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    std::lock_guard<std::mutex> lock(m_PrintLock);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
  }

  // The same usCmd and payload back, acknowledged if and only if the peer
  // asked for an acknowledgement.
  void EchoPacket(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
    if (pPacket->uLen >= IM_HEAD_SIZE && pPacket->uLen <= IM_MAX_DATAGRAM)
      SendSingle(pSession, GetPacketCmd(pPacket), GetPayload(pPacket), GetPayloadLength(pPacket),
                 IsAckWanted(pPacket));
    pSession->FreeUDPPacket(pPacket);
    ++m_Packets;
  }

  void SendSingle(IUDPSession* pSession, uint16_t usCmd, const char* pData, uint32_t uLen, bool bAck) {
    SendPacketBuffer* out = pSession->AllocPacketBuffer(usCmd, IM_HEAD_SIZE + uLen, bAck ? 1 : 0);
    if (out == nullptr) {
      ++m_SendFailures;
      return;
    }
    if (uLen != 0) std::memcpy(GetPayload(out), pData, uLen);
    if (!pSession->SendPacket(out)) ++m_SendFailures;
  }

  void PushNext(IUDPSession* pSession, uint32_t uStreamID) {
    std::vector<char> chunk;
    uint16_t cmd = 0;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(m_ContinuationLock);
      auto it = m_Continuations.find(std::make_pair(pSession, uStreamID));
      if (it == m_Continuations.end()) return;
      Continuation& c = it->second;
      cmd = c.usCmd;
      const size_t n = NextPiece(c.data.size());
      chunk.assign(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n));
      c.data.erase(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n));
      last = c.data.empty();
      if (last) m_Continuations.erase(it);
    }
    if (!pSession->PushMultipleBuffer(uStreamID, cmd, chunk.data(), static_cast<uint32_t>(chunk.size()),
                                      last ? 1 : 0)) {
      ++m_SendFailures;
      DropContinuation(pSession, uStreamID);
    }
  }

  void DropContinuations(IUDPSession* pSession) {
    std::lock_guard<std::mutex> lock(m_ContinuationLock);
    auto it = m_Continuations.lower_bound(std::make_pair(pSession, 0u));
    while (it != m_Continuations.end() && it->first.first == pSession) it = m_Continuations.erase(it);
  }

  void DropContinuation(IUDPSession* pSession, uint32_t uStreamID) {
    std::lock_guard<std::mutex> lock(m_ContinuationLock);
    m_Continuations.erase(std::make_pair(pSession, uStreamID));
  }

  const bool m_bQuiet;
  std::mutex m_PrintLock;
  std::mutex m_ContinuationLock;
  std::map<std::pair<IUDPSession*, uint32_t>, Continuation> m_Continuations;
  std::atomic<uint64_t> m_Opened{0};
  std::atomic<uint64_t> m_TimedOut{0};
  std::atomic<uint64_t> m_Packets{0};
  std::atomic<uint64_t> m_StreamsIn{0};
  std::atomic<uint64_t> m_StreamsOut{0};
  std::atomic<uint64_t> m_SendFailures{0};
};

// What the module takes per session of --max-sessions when it starts: its
// pools, maps and wheels are sized then (resident memory after Start on
// x86-64: 1.58 GB for 1 000 000 sessions, the same for 1 or 16 send threads
// and 1 or 2 ports), plus what the process takes anyway.
const uint64_t kBytesPerSession = 1600;
const uint64_t kBaseBytes = 20u << 20;

// The usage: on stdout for --help, on stderr after a bad argument.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: dgramflow-echo [--port N]... [--send-threads N] [--max-sessions N]\n"
               "                      [--time-scale X] [--duration SECONDS] [--stats MS]\n"
               "                      [--recv-budget-mb N] [--address-share N] [--fast-recovery]\n"
               "                      [--log-dir DIR] [--quiet]\n"
               "       dgramflow-echo --help | --version\n"
               "Options take their value as the next word or after '=' (--port=7400).\n"
               "  --port N          UDP port to serve, 0 to 65535 (repeatable; default 7400); 0: a free\n"
               "                    port that the system chooses, named on the listening line\n"
               "  --send-threads N  module send threads, 1 to 256 (default 4)\n"
               "  --max-sessions N  live sessions at most, 2 to 10000000 (default 10000); the module\n"
               "                    reserves about %llu bytes per session when it starts\n"
               "  --time-scale X    run the module's clock X times faster, 0.001 to 100000 (default 1)\n"
               "  --duration S      stop after S seconds of real time (default: until SIGINT/SIGTERM)\n"
               "  --stats MS        print the module's counters every MS milliseconds of real time,\n"
               "                    10 to 3600000\n"
               "  --recv-budget-mb N  receive buffer budget in MiB, 0 for none, 0 to 1048576 (default %u)\n"
               "  --address-share N  once 3/4 of the sessions are live, an address holding 1/N of a\n"
               "                    port's sessions gets no more; 0 for no such limit (behind a balancer),\n"
               "                    0 to 1000000 (default %u)\n"
               "  --fast-recovery   streams resend and settle on the measured round trip instead of\n"
               "                    fixed seconds (peers must run the peer library's mode too)\n"
               "  --log-dir DIR     write the module's logs (DgramFlowLog/, DgramFlowMemory/) under DIR\n"
               "                    (default: $DGRAMFLOW_LOG_DIR, else beside this program)\n"
               "  --quiet           print only the listening and stats lines\n"
               "  --help            this text;  --version  the version of the tool and of the module\n",
               static_cast<unsigned long long>(kBytesPerSession),
               static_cast<unsigned>(DGRAMFLOW_DEFAULT_RECEIVE_BUDGET_MIB),
               static_cast<unsigned>(DGRAMFLOW_DEFAULT_ADDRESS_SHARE));
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "dgramflow-echo: %s\n", what.c_str());
  Usage(stderr);
  return 2;
}

// Says on stderr where the module's logs go, and warns when they cannot be
// written there (the module then goes on without them).
void ReportLogDirectory() {
  char dir[512] = "";
  const bool writable = DgramFlowGetLogDirectory(dir, sizeof dir) == 1;
  if (writable) {
    std::fprintf(stderr, "dgramflow-echo: the module's logs go to %sDgramFlowLog and %sDgramFlowMemory\n", dir, dir);
    return;
  }
  if (dir[0] == '\0') {
    std::fprintf(stderr, "dgramflow-echo: warning: the module's logs have no directory (is DGRAMFLOW_LOG_DIR too "
                         "long?): their lines are lost; choose one with --log-dir\n");
    return;
  }
  std::fprintf(stderr,
               "dgramflow-echo: warning: the module's logs cannot be written in %s: their lines are lost; choose "
               "another directory with --log-dir or DGRAMFLOW_LOG_DIR\n",
               dir);
}

// Warns when the session limit would take more memory than the machine has
// (or the process may address): the module reserves its pools for all of
// them at Start, and what it cannot get it goes without.
void WarnAboutMemory(uint32_t uMaxSessions) {
  const uint64_t need = kBaseBytes + kBytesPerSession * uMaxSessions;
  uint64_t have = port::PhysicalMemoryBytes();
  const char* what = "this machine has";
  const uint64_t space = port::AddressSpaceBytes();
  if (have == 0 || space < have) {
    have = space;
    what = "this process may address";
  }
  if (have == 0 || need <= have) return;
  std::fprintf(stderr,
               "dgramflow-echo: warning: --max-sessions %u needs about %.1f GB when the module starts "
               "(about %llu bytes per session); %s %.1f GB\n",
               uMaxSessions, need / 1e9, static_cast<unsigned long long>(kBytesPerSession), what, have / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> ports;
  uint32_t sendThreads = 4;
  uint32_t maxSessions = 10000;
  double timeScale = 1.0;
  double duration = 0.0;
  uint32_t statsMs = 0;
  uint32_t budgetMiB = DgramFlowGetReceiveBudget();
  uint32_t addressShare = DgramFlowGetAddressShare();
  bool quiet = false;
  std::string logDir;
  bool logDirGiven = false;
  bool fastRecovery = false;
  using namespace toolargs;
  const std::vector<Option> table = {
      UnsignedList("--port", &ports, 0, 65535),
      Unsigned("--send-threads", &sendThreads, 1, 256),
      Unsigned("--max-sessions", &maxSessions, 2, 10000000),
      Real("--time-scale", &timeScale, 0.001, 100000.0),
      Real("--duration", &duration, 0.001, 1e9),
      Unsigned("--stats", &statsMs, 10, 3600000),
      Unsigned("--recv-budget-mb", &budgetMiB, 0, 1048576),
      Unsigned("--address-share", &addressShare, 0, 1000000),
      Text("--log-dir", &logDir, &logDirGiven),
      Flag("--fast-recovery", &fastRecovery),
      Flag("--quiet", &quiet),
  };
  std::string error;
  switch (Parse(argc, argv, table, &error)) {
    case kHelp:
      Usage(stdout);
      return 0;
    case kVersion:
      // The tool's own version, and the module's as the library loaded says.
      std::printf("dgramflow-echo %s (module %s)\n", DGRAMFLOW_VERSION, DgramFlowGetVersion());
      return 0;
    case kBadArguments:
      return Fail(error);
    case kParsed:
      break;
  }
  for (size_t i = 0; i < ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (ports[i] != 0 && ports[i] == ports[j]) return Fail("port given twice: " + std::to_string(ports[i]));
  if (logDirGiven && logDir.empty()) return Fail("--log-dir needs a directory");
  if (ports.empty()) ports.push_back(7400);
  // The module sizes its per-port tables from the session limit divided by
  // the number of ports and needs at least two sessions per port.
  if (maxSessions / ports.size() < 2)
    return Fail("--max-sessions must allow two sessions per port (at least " + std::to_string(2 * ports.size()) +
                " for " + std::to_string(ports.size()) + " ports)");
  WarnAboutMemory(maxSessions);

  // The module binds without reporting failures: try every port first. A
  // port 0 is bound by the network module below, which reports the port.
  bool anyFree = false;
  for (uint32_t p : ports) {
    char err[64] = "";
    anyFree |= p == 0;
    if (p == 0) continue;
    if (!port::ProbeUdpPort(static_cast<uint16_t>(p), err)) {
      std::fprintf(stderr, "dgramflow-echo: cannot bind UDP port %u: %s\n", p, err);
      return 1;
    }
  }

  if (logDirGiven) DgramFlowSetLogDirectory(logDir.c_str());
  ReportLogDirectory();
  WirevaleSetTimeScale(timeScale);
  DgramFlowSetReceiveBudget(budgetMiB);
  DgramFlowSetAddressShare(addressShare);
  DgramFlowSetFastRecovery(fastRecovery ? 1 : 0);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // With --port 0 the module gets the network library's sockets through a
  // wrapper that tells which port each got; else its own network module.
  std::unique_ptr<CPortReportingNetModule> net;
  if (anyFree) net.reset(new CPortReportingNetModule(CreateNetModule()));
  IUDPModule* module = CreateUDPModule(net.get());
  if (module == nullptr) {
    std::fprintf(stderr, "dgramflow-echo: the module could not be created\n");
    return 1;
  }
  for (uint32_t p : ports) module->AddPort(p);
  CEchoSink sink(quiet);
  if (module->Start(sendThreads, static_cast<int32_t>(maxSessions), &sink) != 1) {
    std::fprintf(stderr, "dgramflow-echo: the module did not start\n");
    module->Release();
    return 1;
  }
  std::string line = "listening";
  size_t nextFree = 0;
  for (uint32_t p : ports) {
    if (p == 0 && nextFree == net->BoundPorts().size()) {
      std::fprintf(stderr, "dgramflow-echo: cannot bind a free UDP port\n");
      module->Stop();
      module->Release();
      return 1;
    }
    line += " " + std::to_string(p != 0 ? p : net->BoundPorts()[nextFree++]);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double nextStats = statsMs / 1000.0;
  while (!g_stop && (duration <= 0.0 || elapsed() < duration)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(statsMs != 0 && statsMs < 20 ? statsMs : 20));
    if (statsMs != 0 && elapsed() >= nextStats) {
      nextStats += statsMs / 1000.0;
      sink.PrintStats(module);
    }
  }

  // Every receive buffer the module handed over has been given back; send
  // buffers still in use belong to echoes waiting for an acknowledgement.
  const int32_t readBuffers = module->GetReadBufferCount();
  const int32_t sendBuffers = module->GetSendBufferCount();
  module->Stop();
  module->Release();
  sink.PrintSummary(elapsed(), readBuffers, sendBuffers);
  return 0;
}
