// SPDX-License-Identifier: MIT
// idle_sessions: the memory an idle session costs the host. It starts the
// example echo host (dgramflow-echo) with room for the sessions, opens that
// many sessions against it from several client threads over raw UDP sockets
// (one socket per session: a session is one peer address and port), keeps
// them alive with keep-alives, and reports the host's resident memory per
// session:
//
//   (VmRSS with the sessions open - VmRSS of the same host just started) / N
//   (VmRSS with the sessions open - VmRSS of a bare host) / N
//
// where the bare host is the same program started with room for two
// sessions only: the second figure also charges the pools that the session
// limit sizes at start-up. It also prints the bytes of the module's pool
// chunks, summed from the chunk lines the host wrote to its memory log.
//
// One process may open only as many sockets as its limit of open files
// allows (the soft limit is raised to the hard one): the sessions are then
// spread over several client processes, each with its client threads.
//
// The handshake is the peer's side of the wire protocol, written out here so
// that the tool depends on nothing but the header builders: create request,
// create reply, an acknowledged opening packet, whose echo is acknowledged in
// turn. Sessions are spread over several local source addresses (127.0.0.x)
// because one address has fewer ephemeral ports than the sessions.
//
// Linux only. Run it inside a private network namespace:
//   unshare -n sh -c 'ip link set lo up && build/bench/idle_sessions --sessions 100000'
//
// Processes and threads: the main process starts and measures the host; each
// client thread owns its sessions, sockets and epoll set alone. They share
// only atomic counters and the stop flag, in a shared anonymous mapping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

namespace {

struct Options {
  std::string echo;              // path of dgramflow-echo
  uint32_t uSessions = 100000;
  uint32_t uThreads = 8;         // client threads
  uint32_t uPort = 0;  // 0: the echo host's choice, read from its listening line
  uint32_t uSendThreads = 4;     // the host's send threads
  uint32_t uMaxSessions = 0;     // the host's session limit; 0: the sessions
  uint32_t uAddresses = 0;       // source addresses; 0: one per 20 000 sessions
  uint32_t uWindow = 64;         // handshakes in flight per client thread
  double fHoldS = 5.0;           // seconds held open, kept alive, before the sample
  double fOpenTimeoutS = 300.0;  // give up when the sessions are not open by then
};

const uint32_t kSessionsPerAddress = 20000;
const uint64_t kSpareFiles = 64;     // files a client process keeps beside its sockets
const uint32_t kMaxProcesses = 64;
const uint32_t kRetryMs = 1000;      // a handshake step unanswered this long is sent again
const uint32_t kMaxTries = 20;
const uint32_t kKeepAliveMs = 10000; // well inside the host's 84 s of tolerated silence
const uint16_t kOpenType = 1;        // host type of the opening packet

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SleepMs(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- The host process -------------------------------------------------------

// The memory log the host writes today: beside its program, one file a day.
std::string MemoryLogPath(const std::string& echo) {
  const size_t cut = echo.rfind('/');
  const std::string dir = cut == std::string::npos ? "." : echo.substr(0, cut);
  const std::time_t now = std::time(nullptr);
  std::tm t;
  localtime_r(&now, &t);
  char tail[64];
  std::snprintf(tail, sizeof tail, "/DgramFlowMemory/%.4d-%.2d/%.2d.log", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  return dir + tail;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Sum of the chunk sizes in the memory log's chunk lines from byte `from`.
uint64_t PoolBytesSince(const std::string& path, uint64_t from) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  std::fseek(f, static_cast<long>(from), SEEK_SET);
  char line[512];
  uint64_t total = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strstr(line, "Over Count") != nullptr) continue;
    const char* p = std::strstr(line, " alloc size:");
    if (p != nullptr) total += std::strtoull(p + 12, nullptr, 10);
  }
  std::fclose(f);
  return total;
}

class CHost {
 public:
  ~CHost() { Stop(); }

  // Starts the echo host and waits for its "listening" line.
  bool Start(const Options& o, uint32_t uMaxSessions) {
    m_LogPath = MemoryLogPath(o.echo);
    m_uLogFrom = FileSize(m_LogPath);
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string port = std::to_string(o.uPort), threads = std::to_string(o.uSendThreads),
                      limit = std::to_string(uMaxSessions);
    m_Pid = fork();
    if (m_Pid < 0) return false;
    if (m_Pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // No address share: a few local addresses fill the whole table.
      execl(o.echo.c_str(), o.echo.c_str(), "--port", port.c_str(), "--send-threads", threads.c_str(),
            "--max-sessions", limit.c_str(), "--address-share", "0", "--quiet", static_cast<char*>(nullptr));
      std::perror("idle_sessions: exec of the echo host");
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = "";
    const bool ok = out != nullptr && std::fgets(line, sizeof line, out) != nullptr &&
                    std::strncmp(line, "listening ", 10) == 0;
    if (ok) m_uPort = static_cast<uint32_t>(std::strtoul(line + 10, nullptr, 10));
    if (out != nullptr) std::fclose(out);  // --quiet: nothing more is written
    if (!ok) {
      std::fprintf(stderr, "idle_sessions: the echo host did not start (%s)\n", o.echo.c_str());
      Stop();
    }
    return ok;
  }

  void Stop() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(m_Pid, &status, WNOHANG) == 0; ++i) SleepMs(50);
    if (waitpid(m_Pid, &status, WNOHANG) == 0) {
      kill(m_Pid, SIGKILL);
      waitpid(m_Pid, &status, 0);
    }
    m_Pid = -1;
  }

  uint64_t Rss() const { return port::ProcessRssBytes(m_Pid); }
  // The port it serves, from its listening line.
  uint32_t Port() const { return m_uPort; }
  uint64_t PoolBytes() const {
    // A run across midnight goes on in the next day's file.
    const std::string now = MemoryLogPath(m_LogPath.substr(0, m_LogPath.find("/DgramFlowMemory")) + "/x");
    return PoolBytesSince(m_LogPath, m_uLogFrom) + (now != m_LogPath ? PoolBytesSince(now, 0) : 0);
  }
  bool Alive() const { return m_Pid > 0 && waitpid(m_Pid, nullptr, WNOHANG) == 0; }

 private:
  pid_t m_Pid = -1;
  uint32_t m_uPort = 0;
  std::string m_LogPath;
  uint64_t m_uLogFrom = 0;
};

// ---- The peers ---------------------------------------------------------------

struct Counters {
  std::atomic<uint32_t> uOpen{0};
  std::atomic<uint32_t> uFailed{0};
  std::atomic<uint64_t> uKeepAlivesOut{0};
  std::atomic<uint64_t> uKeepAlivesIn{0};
  std::atomic<uint64_t> uRetries{0};
};

struct Shared {
  Counters counters;
  std::atomic<bool> bStop{false};
};

enum State : uint8_t { kNew, kCreating, kOpening, kOpen, kFailed };

struct Peer {
  int fd = -1;
  State eState = kNew;
  uint8_t uTries = 0;
  uint32_t uSessionID = 0;
  uint32_t uWindowStart = 0;
  uint64_t uLastSendMs = 0;
};

// The sessions [uFirst, uFirst + uCount) of one client thread.
class CClient {
 public:
  CClient(const Options& o, uint32_t uFirst, uint32_t uCount, Counters* pCounters, std::atomic<bool>* pStop)
      : m_O(o), m_uFirst(uFirst), m_Peers(uCount), m_pCounters(pCounters), m_pStop(pStop) {}
  ~CClient() {
    for (Peer& p : m_Peers)
      if (p.fd >= 0) close(p.fd);
    if (m_iEpoll >= 0) close(m_iEpoll);
  }

  // Opens and binds every socket; false with a message when one fails.
  bool OpenSockets(uint32_t uAddresses, std::string* pWhy) {
    m_iEpoll = epoll_create1(0);
    if (m_iEpoll < 0) return Fail("epoll_create1", pWhy);
    for (uint32_t i = 0; i < m_Peers.size(); ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return Fail("socket", pWhy);
      m_Peers[i].fd = fd;
      sockaddr_in local = {};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(0x7F000001u + (m_uFirst + i) % uAddresses);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fail("bind", pWhy);
      epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.u32 = i;
      if (epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail("epoll_ctl", pWhy);
    }
    return true;
  }

  void Run() {
    m_Server.sin_family = AF_INET;
    m_Server.sin_port = htons(static_cast<uint16_t>(m_O.uPort));
    m_Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint64_t lastRetryScan = 0;
    epoll_event events[256];
    while (!m_pStop->load(std::memory_order_relaxed)) {
      const uint64_t now = NowMs();
      while (m_InFlight.size() < m_O.uWindow && m_uNext < m_Peers.size()) StartHandshake(m_uNext++, now);
      if (now - lastRetryScan >= 100) {
        lastRetryScan = now;
        RetryStale(now);
      }
      while (!m_KeepAlive.empty() && m_Peers[m_KeepAlive.front()].uLastSendMs + kKeepAliveMs <= now) {
        const uint32_t i = m_KeepAlive.front();
        m_KeepAlive.pop_front();
        char out[IM_HEAD_SIZE];
        Send(i, out, BuildKeepAlive(out, m_Peers[i].uSessionID), now);
        m_pCounters->uKeepAlivesOut.fetch_add(1, std::memory_order_relaxed);
        m_KeepAlive.push_back(i);
      }
      const int n = epoll_wait(m_iEpoll, events, 256, 5);
      for (int e = 0; e < n; ++e) Receive(events[e].data.u32);
    }
  }

 private:
  static bool Fail(const char* what, std::string* pWhy) {
    *pWhy = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  void Send(uint32_t i, const char* pData, uint32_t uLen, uint64_t now) {
    sendto(m_Peers[i].fd, pData, uLen, 0, reinterpret_cast<const sockaddr*>(&m_Server), sizeof m_Server);
    m_Peers[i].uLastSendMs = now;
  }

  void SendCreate(uint32_t i, uint64_t now) {
    char out[IM_HEAD_SIZE];
    Send(i, out, BuildCreateRequest(out, 1000), now);
  }

  void SendOpening(uint32_t i, uint64_t now) {
    char out[IM_HEAD_SIZE];
    Send(i, out, BuildSinglePacketHead(out, m_Peers[i].uSessionID, kOpenType, true, m_Peers[i].uWindowStart), now);
  }

  void StartHandshake(uint32_t i, uint64_t now) {
    m_Peers[i].eState = kCreating;
    m_InFlight.push_back(i);
    SendCreate(i, now);
  }

  // Sends the step of every handshake unanswered for kRetryMs again, and
  // gives up a session after kMaxTries; drops finished ones from the list.
  void RetryStale(uint64_t now) {
    size_t keep = 0;
    for (size_t k = 0; k < m_InFlight.size(); ++k) {
      const uint32_t i = m_InFlight[k];
      Peer& p = m_Peers[i];
      if (p.eState != kCreating && p.eState != kOpening) continue;
      if (now - p.uLastSendMs >= kRetryMs) {
        if (++p.uTries >= kMaxTries) {
          p.eState = kFailed;
          m_pCounters->uFailed.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        m_pCounters->uRetries.fetch_add(1, std::memory_order_relaxed);
        if (p.eState == kCreating)
          SendCreate(i, now);
        else
          SendOpening(i, now);
      }
      m_InFlight[keep++] = i;
    }
    m_InFlight.resize(keep);
  }

  void Established(uint32_t i) {
    m_Peers[i].eState = kOpen;
    m_KeepAlive.push_back(i);
    m_pCounters->uOpen.fetch_add(1, std::memory_order_relaxed);
  }

  void Receive(uint32_t i) {
    Peer& p = m_Peers[i];
    char buf[IM_MAX_DATAGRAM + 1];
    for (;;) {
      const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(IM_HEAD_SIZE)) {
        if (n < 0) return;  // EAGAIN: read them all
        continue;
      }
      const IMHead h = LoadHead(buf);
      const uint64_t now = NowMs();
      if (p.eState == kCreating && h.usCmd == IM_CMD_CREATE_REPLY && h.cCmdType == IM_TYPE_SINGLE) {
        p.uSessionID = h.uSessionID;
        p.uWindowStart = h.uStreamID;
        p.eState = kOpening;
        p.uTries = 0;
        SendOpening(i, now);
        continue;
      }
      if (h.uSessionID != p.uSessionID || p.eState < kOpening) continue;
      if (h.usCmd == IM_CMD_KEEPALIVE) {
        m_pCounters->uKeepAlivesIn.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const bool ack = h.usCmd == IM_CMD_ACK && h.ucFlags == 0 && h.uSeq == p.uWindowStart;
      const bool echo = h.usCmd == kOpenType;
      if (echo && (h.ucFlags & IM_FLAG_ACK_WANTED)) {
        char out[IM_HEAD_SIZE];
        Send(i, out, BuildSingleAck(out, p.uSessionID, h.uSeq), now);
      }
      if ((ack || echo) && p.eState == kOpening) Established(i);
    }
  }

  const Options& m_O;
  const uint32_t m_uFirst;
  std::vector<Peer> m_Peers;
  Counters* m_pCounters;
  std::atomic<bool>* m_pStop;
  int m_iEpoll = -1;
  sockaddr_in m_Server = {};
  uint32_t m_uNext = 0;
  std::vector<uint32_t> m_InFlight;   // handshakes under way
  std::deque<uint32_t> m_KeepAlive;   // open sessions, oldest keep-alive first
};

// ---- Command line and the run -----------------------------------------------

void Usage() {
  std::fprintf(stderr,
               "usage: idle_sessions [--echo PATH] [--sessions N] [--threads N] [--port N]\n"
               "                     [--send-threads N] [--max-sessions N] [--addresses N]\n"
               "                     [--hold SECONDS]\n"
               "  --echo PATH        the echo host (default: ../tools/dgramflow-echo beside this program)\n"
               "  --sessions N       idle sessions to open (default 100000)\n"
               "  --threads N        client threads (default 8)\n"
               "  --port N           the host's UDP port (default 0: one that the system chooses)\n"
               "  --send-threads N   the host's send threads (default 4)\n"
               "  --max-sessions N   the host's session limit (default: the sessions)\n"
               "  --addresses N      local source addresses 127.0.0.1.. (default: one per 20000 sessions)\n"
               "  --hold S           seconds the open sessions are kept alive before the sample (default 5)\n");
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || i + 1 >= argc) return false;
    const char* v = argv[++i];
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    const bool number = end != v && *end == '\0' && d >= 0;
    const uint32_t u = number && d <= 4e9 ? static_cast<uint32_t>(d) : 0;
    if (a == "--echo") o->echo = v;
    else if (a == "--hold" && number) o->fHoldS = d;
    else if (!number || u == 0) return false;
    else if (a == "--sessions") o->uSessions = u;
    else if (a == "--threads") o->uThreads = u;
    else if (a == "--port" && u <= 65535) o->uPort = u;
    else if (a == "--send-threads") o->uSendThreads = u;
    else if (a == "--max-sessions") o->uMaxSessions = u;
    else if (a == "--addresses" && u <= 254) o->uAddresses = u;
    else return false;
  }
  return true;
}

// One client process: sessions [uFirst, uFirst + uCount) over uThreads
// threads, until the stop flag. Its exit status is 0 when its sockets opened.
int RunClientProcess(const Options& o, uint32_t uFirst, uint32_t uCount, uint32_t uThreads, Shared* sh) {
  std::vector<std::unique_ptr<CClient>> clients;
  for (uint32_t t = 0; t < uThreads; ++t) {
    const uint32_t first = uFirst + static_cast<uint32_t>(uint64_t(uCount) * t / uThreads);
    const uint32_t last = uFirst + static_cast<uint32_t>(uint64_t(uCount) * (t + 1) / uThreads);
    clients.emplace_back(new CClient(o, first, last - first, &sh->counters, &sh->bStop));
    std::string why;
    if (!clients.back()->OpenSockets(o.uAddresses, &why)) {
      std::fprintf(stderr, "idle_sessions: client sockets (%u sessions over %u addresses): %s\n", uCount,
                   o.uAddresses, why.c_str());
      sh->bStop.store(true);
      return 1;
    }
  }
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });
  for (auto& t : threads) t.join();
  return 0;
}

std::string DefaultEcho(const char* argv0) {
  const std::string self = argv0;
  const size_t cut = self.rfind('/');
  return (cut == std::string::npos ? std::string(".") : self.substr(0, cut)) + "/../tools/dgramflow-echo";
}

double PerSession(uint64_t after, uint64_t before, uint32_t sessions) {
  return sessions == 0 ? 0.0 : (static_cast<double>(after) - static_cast<double>(before)) / sessions;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  if (o.echo.empty()) o.echo = DefaultEcho(argv[0]);
  if (o.uMaxSessions == 0) o.uMaxSessions = o.uSessions < 2 ? 2 : o.uSessions;
  if (o.uAddresses == 0) o.uAddresses = (o.uSessions + kSessionsPerAddress - 1) / kSessionsPerAddress;
  if (o.uThreads > o.uSessions) o.uThreads = o.uSessions;
  signal(SIGPIPE, SIG_IGN);

  // One socket per session: when one process may not open them all, the
  // sessions are spread over several client processes, each under its own
  // limit.
  const uint64_t files = port::RaiseFileLimit(static_cast<uint64_t>(o.uSessions) + kSpareFiles);
  if (files <= kSpareFiles) {
    std::fprintf(stderr, "idle_sessions: the limit of open files (%llu) leaves no room for sockets\n",
                 static_cast<unsigned long long>(files));
    return 1;
  }
  const uint32_t perProcess = static_cast<uint32_t>(std::min<uint64_t>(files - kSpareFiles, o.uSessions));
  const uint32_t processes = (o.uSessions + perProcess - 1) / perProcess;
  if (processes > kMaxProcesses) {
    std::fprintf(stderr,
                 "idle_sessions: %u sessions need %u client processes of %u sockets each (the limit of open "
                 "files is %llu); at most %u are started: raise the limit (ulimit -n as root) or open fewer "
                 "sessions\n",
                 o.uSessions, processes, perProcess, static_cast<unsigned long long>(files), kMaxProcesses);
    return 1;
  }
  const uint32_t threadsPerProcess = std::max<uint32_t>(1, (o.uThreads + processes - 1) / processes);

  // The bare host: the program with room for two sessions.
  uint64_t bare = 0;
  {
    CHost host;
    if (!host.Start(o, 2)) return 1;
    SleepMs(1000);
    bare = host.Rss();
  }

  CHost host;
  if (!host.Start(o, o.uMaxSessions)) return 1;
  o.uPort = host.Port();  // the clients' server
  SleepMs(1000);
  const uint64_t before = host.Rss();
  const uint64_t poolBefore = host.PoolBytes();

  // Counters and the stop flag live in memory shared with the client
  // processes.
  void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("idle_sessions: mmap");
    return 1;
  }
  Shared* sh = new (shared) Shared;
  Counters& counters = sh->counters;
  std::vector<pid_t> children;
  for (uint32_t k = 0; k < processes; ++k) {
    const uint32_t first = static_cast<uint32_t>(uint64_t(o.uSessions) * k / processes);
    const uint32_t last = static_cast<uint32_t>(uint64_t(o.uSessions) * (k + 1) / processes);
    const pid_t pid = fork();
    if (pid == 0) _exit(RunClientProcess(o, first, last - first, threadsPerProcess, sh));
    if (pid < 0) {
      std::perror("idle_sessions: fork");
      sh->bStop.store(true);
      break;
    }
    children.push_back(pid);
  }
  const uint64_t t0 = NowMs();
  uint64_t lastReport = t0;
  while (counters.uOpen.load() + counters.uFailed.load() < o.uSessions && !sh->bStop.load() &&
         NowMs() - t0 < static_cast<uint64_t>(o.fOpenTimeoutS * 1000) && host.Alive()) {
    SleepMs(100);
    if (NowMs() - lastReport >= 5000) {
      lastReport = NowMs();
      std::fprintf(stderr, "idle_sessions: %u of %u open after %.0f s\n", counters.uOpen.load(), o.uSessions,
                   (lastReport - t0) / 1000.0);
    }
  }
  const double openS = (NowMs() - t0) / 1000.0;
  SleepMs(static_cast<uint64_t>(o.fHoldS * 1000));
  const uint64_t after = host.Rss();
  const uint64_t poolAfter = host.PoolBytes();
  const uint32_t open = counters.uOpen.load();
  sh->bStop.store(true);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  const bool alive = host.Alive();
  host.Stop();

  std::printf("idle sessions: %u open of %u (%u failed) in %.1f s over %u addresses, %u client threads; "
              "%u client processes; held %.1f s; keep-alives out %llu, in %llu; handshake steps resent %llu\n",
              open, o.uSessions, counters.uFailed.load(), openS, o.uAddresses, threadsPerProcess * processes,
              processes, o.fHoldS,
              static_cast<unsigned long long>(counters.uKeepAlivesOut.load()),
              static_cast<unsigned long long>(counters.uKeepAlivesIn.load()),
              static_cast<unsigned long long>(counters.uRetries.load()));
  std::printf("host: --max-sessions %u --send-threads %u%s\n", o.uMaxSessions, o.uSendThreads,
              alive ? "" : " (it ended before the sample)");
  std::printf("VmRSS: bare %.1f MB, started %.1f MB, with the sessions %.1f MB\n", bare / 1e6, before / 1e6,
              after / 1e6);
  std::printf("RSS per session: %.0f B over the started host, %.0f B over the bare host\n",
              PerSession(after, before, open), PerSession(after, bare, open));
  std::printf("module pool chunks (memory log): %.1f MB at start, %.1f MB with the sessions (%.0f B per session "
              "allowed)\n",
              poolBefore / 1e6, poolAfter / 1e6, o.uMaxSessions ? double(poolAfter) / o.uMaxSessions : 0.0);
  return open == o.uSessions && alive ? 0 : 1;
}
