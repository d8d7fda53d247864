// SPDX-License-Identifier: MIT
#include "bench/compare/Measure.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/compare/CompareSession.h"
#include "bench/compare/ProcStats.h"
#include "bench/compare/ServerProcess.h"
#include "platform/Process.h"

namespace dgfcompare {

namespace {

struct RowControl {
  std::atomic<bool> bGo{false};
  std::atomic<bool> bStop{false};
};

// A worker thread: drives its share of the sessions, each when its socket is
// readable and every one about every sweep interval (for the backends'
// timers: resends, acknowledgements, pings). The sweep goes round in slices
// of a millisecond, so that it never holds up the sessions whose datagrams
// wait for long, and passes over sessions serviced in the last half
// interval: no session waits more than one and a half intervals. It passes
// over a session whose link said when its next timer is due until then
// (DgramFlow's does; ENet's is swept every time).
class CWorker {
 public:
  CWorker(const RowControl* pControl, uint32_t uSweepMs) : m_pControl(pControl), m_uSweepUs(uSweepMs * 1000ull) {}

  void Add(std::unique_ptr<CCompareSession> pSession, const LinkSettings& settings) {
    m_Sessions.push_back(std::move(pSession));
    m_Settings.push_back(settings);
  }

  void Run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < m_Sessions.size(); ++i) {
      CCompareSession* s = m_Sessions[i].get();
      if (!s->Connect(m_Settings[i])) continue;
      epoll_event ev;
      ev.events = EPOLLIN;
      ev.data.ptr = s;
      epoll_ctl(ep, EPOLL_CTL_ADD, s->Fd(), &ev);
    }
    std::vector<epoll_event> ready(512);
    bool begun = false;
    const uint64_t sliceUs = std::min<uint64_t>(1000, m_uSweepUs);
    const size_t slices = static_cast<size_t>(m_uSweepUs / sliceUs);
    const size_t perSlice = (m_Sessions.size() + slices - 1) / slices;
    size_t cursor = 0;
    uint64_t nextSlice = NowUs();
    while (!m_pControl->bStop.load(std::memory_order_relaxed)) {
      uint64_t now = NowUs();
      const int wait = now >= nextSlice ? 0 : static_cast<int>((nextSlice - now + 999) / 1000);
      const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), wait);
      for (int i = 0; i < n; ++i) static_cast<CCompareSession*>(ready[static_cast<size_t>(i)].data.ptr)->Pump();
      if (!begun && m_pControl->bGo.load(std::memory_order_acquire)) {
        begun = true;
        for (auto& s : m_Sessions) s->Begin();
      }
      now = NowUs();
      if (now < nextSlice || m_Sessions.empty()) continue;
      for (size_t k = 0; k < perSlice; ++k) {
        CCompareSession* s = m_Sessions[cursor].get();
        if (now - std::min(now, s->LastPumpUs()) >= m_uSweepUs / 2 && now >= s->TimerDueUs()) s->Pump();
        cursor = cursor + 1 == m_Sessions.size() ? 0 : cursor + 1;
      }
      // Behind by more than a slice (a busy machine): go on from now rather
      // than catch up in a burst.
      nextSlice = std::max(nextSlice + sliceUs, now);
    }
    for (auto& s : m_Sessions) s->CollectCounters();
    close(ep);
  }

  LiveCounters live;
  WorkerResult result;

 private:
  const RowControl* m_pControl;
  const uint64_t m_uSweepUs;
  std::vector<std::unique_ptr<CCompareSession>> m_Sessions;
  std::vector<LinkSettings> m_Settings;
};

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i] / 1000.0;
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ENet's hosts listen on the port and those after it, DgramFlow's server
// 50 above; with port 0 each on ports of the system's choosing.
uint16_t ServerPort(Backend eBackend, const Options& o) {
  if (o.usPort == 0) return 0;
  return static_cast<uint16_t>(eBackend == BACKEND_ENET ? o.usPort : o.usPort + 50);
}

// The ENet server's hosts: one per 4 095 sessions for idle rows; one for
// the others, which then refuse more sessions than that.
uint32_t EnetHosts(const Workload& w) {
  return w.IsIdle() ? (w.uSessions + kEnetMaxPeers - 1) / kEnetMaxPeers : 1;
}

// Each server as its users would size it for the row: ENet's hosts with
// room for the row's sessions (a host allocates its peers when created);
// dgramflow-echo with its default session limit or the row's when larger,
// and for idle rows exactly the row's (its pools are sized from the limit),
// so that both hold the same number of sessions; no address share, as for
// any load from one machine that fills the table (ENet has none). bBare:
// the same server with room for the fewest sessions it takes: the program
// alone.
std::vector<std::string> ServerCommand(const Workload& w, Backend eBackend, const Options& o, bool bBare) {
  if (eBackend == BACKEND_ENET) {
    const uint32_t hosts = bBare ? 1 : EnetHosts(w);
    const uint32_t peers = bBare ? 1 : std::min(kEnetMaxPeers, (w.uSessions + hosts - 1) / hosts);
    return {o.enetServer, "--port", std::to_string(ServerPort(eBackend, o)), "--hosts", std::to_string(hosts), "--peers",
            std::to_string(peers)};
  }
  return {o.dgramflowServer,
          "--port",
          std::to_string(ServerPort(eBackend, o)),
          "--quiet",
          "--address-share",
          "0",
          "--send-threads",
          std::to_string(o.uEchoSendThreads),
          "--max-sessions",
          std::to_string(bBare ? 2 : w.IsIdle() ? std::max<uint32_t>(2, w.uSessions)
                                                : std::max<uint32_t>(10000, w.uSessions))};
}

// Resident memory of the bare server, idle.
uint64_t BareRss(const Workload& w, Backend eBackend, const Options& o, std::string* pWhy) {
  CServerProcess server;
  if (!server.Start(ServerCommand(w, eBackend, o, true), o.serverLog.empty() ? nullptr : o.serverLog.c_str(), 10000,
                    pWhy))
    return 0;
  SleepMs(300);
  return port::ProcessRssBytes(server.Pid());
}

}  // namespace

Measurement Measure(const Workload& w, Backend eBackend, const Options& o) {
  Measurement m;
  m.uSessions = w.uSessions;
  m.uExpected = uint64_t(w.uSessions) * w.uMessages;
  const uint32_t hosts = eBackend == BACKEND_ENET ? EnetHosts(w) : 1;
  if (eBackend == BACKEND_ENET && w.uSessions > kEnetMaxPeers * hosts) {
    m.skipped = "ENet serves at most 4 095 peers per host";
    return m;
  }
  if (eBackend == BACKEND_ENET && w.fLoss > 0 && !EnetSendLossWorks()) {
    m.skipped = "loss cannot be injected on ENet's send path with this libenet";
    return m;
  }
  std::string why;
  if (!EnsureFileLimit(uint64_t(w.uSessions) + 64, &why)) {
    m.skipped = why;
    return m;
  }
  const uint32_t ports = EphemeralPortCount();
  if (w.uSessions + 64 > ports) {
    m.skipped = "needs " + std::to_string(w.uSessions) + " client ports, the ephemeral range has " +
                std::to_string(ports) + " (widen net.ipv4.ip_local_port_range)";
    return m;
  }

  if (w.IsIdle()) {
    m.uRssBare = BareRss(w, eBackend, o, &why);
    if (m.uRssBare == 0) {
      m.skipped = why;
      return m;
    }
  }
  CServerProcess server;
  if (!server.Start(ServerCommand(w, eBackend, o, false), o.serverLog.empty() ? nullptr : o.serverLog.c_str(), 10000,
                    &why)) {
    m.skipped = why;
    return m;
  }
  const std::vector<uint16_t>& serverPorts = server.Ports();
  if (serverPorts.size() != hosts) {
    m.skipped = "the server named " + std::to_string(serverPorts.size()) + " ports for " + std::to_string(hosts) +
                " hosts";
    return m;
  }
  SleepMs(300);
  m.uRssBefore = port::ProcessRssBytes(server.Pid());

  RowControl control;
  std::vector<std::unique_ptr<CWorker>> workers;
  for (uint32_t t = 0; t < o.uThreads; ++t) workers.emplace_back(new CWorker(&control, o.uSweepMs));
  for (uint32_t i = 0; i < w.uSessions; ++i) {
    CWorker& worker = *workers[i % o.uThreads];
    LinkSettings settings;
    settings.usServerPort = serverPorts[i % hosts];
    settings.uSocketBufferBytes = o.uSocketBufferBytes;
    settings.fLoss = w.fLoss;
    settings.uSeed = 1000 + i;
    worker.Add(std::unique_ptr<CCompareSession>(new CCompareSession(i, w, eBackend, &worker.live, &worker.result)),
               settings);
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back(&CWorker::Run, worker.get());

  auto sum = [&workers](std::atomic<uint64_t> LiveCounters::*field) {
    uint64_t n = 0;
    for (auto& worker : workers) n += (worker->live.*field).load(std::memory_order_relaxed);
    return n;
  };

  // Every session connects (or fails) first, so that all start together.
  const uint64_t connectStart = NowUs();
  while (sum(&LiveCounters::uConnected) + sum(&LiveCounters::uConnectFailed) < w.uSessions &&
         NowUs() - connectStart < uint64_t(o.fConnectS * 1e6))
    SleepMs(10);

  const pid_t pid = server.Pid();
  const double serverCpu0 = ProcessCpuSeconds(pid);
  const double selfCpu0 = SelfCpuSeconds();
  const uint64_t goUs = NowUs();
  if (w.IsIdle()) {
    SleepMs(2000);  // let both sides settle: the server's first timers, the clients' first pings
    m.endedBy = "idle";
  } else {
    control.bGo.store(true, std::memory_order_release);
    for (;;) {
      SleepMs(10);
      if (sum(&LiveCounters::uSettled) >= m.uExpected) {
        m.endedBy = "all settled";
        break;
      }
      uint64_t last = goUs;
      for (auto& worker : workers) last = std::max(last, worker->live.uLastProgressUs.load(std::memory_order_relaxed));
      const uint64_t now = std::max(NowUs(), last);  // a worker's clock reading may be later than ours
      if (now - last > uint64_t(o.fQuietS * 1e6)) {
        m.endedBy = "quiet";
        break;
      }
      if (now - goUs > uint64_t(o.fMaxRunS * 1e6)) {
        m.endedBy = "time cap";
        break;
      }
    }
  }
  const uint64_t endUs = NowUs();
  m.fRunS = (endUs - goUs) / 1e6;
  m.fServerCores = m.fRunS > 0 ? (ProcessCpuSeconds(pid) - serverCpu0) / m.fRunS : 0;
  m.fGeneratorCores = m.fRunS > 0 ? (SelfCpuSeconds() - selfCpu0) / m.fRunS : 0;
  m.uRssAfter = port::ProcessRssBytes(pid);
  for (uint16_t p : serverPorts) m.uServerDrops += UdpPortDrops(p);
  m.load = LoadAverage();

  control.bStop = true;
  for (auto& t : threads) t.join();
  server.Stop();

  std::vector<uint32_t> rtt;
  uint64_t firstSend = UINT64_MAX, lastEcho = 0;
  for (auto& worker : workers) {
    const WorkerResult& r = worker->result;
    m.uConnected += worker->live.uConnected.load();
    m.uConnectFailed += worker->live.uConnectFailed.load();
    m.uSessionsLost += r.uSessionsLost;
    m.uEchoed += r.uEchoed;
    m.uBytesEchoed += r.uBytesEchoed;
    m.uFailed += r.uFailed;
    m.uWrong += r.uWrong;
    m.uDuplicated += r.uDuplicated;
    m.uLate += r.uLate;
    m.link.uDatagramsSent += r.link.uDatagramsSent;
    m.link.uDatagramsReceived += r.link.uDatagramsReceived;
    m.link.uResends += r.link.uResends;
    m.link.uKernelDrops += r.link.uKernelDrops;
    m.link.uInjectedLosses += r.link.uInjectedLosses;
    firstSend = std::min(firstSend, r.uFirstSendUs);
    lastEcho = std::max(lastEcho, r.uLastEchoUs);
    rtt.insert(rtt.end(), r.rttUs.begin(), r.rttUs.end());
  }
  workers.clear();  // closes the client sockets

  m.bRan = true;
  m.uClientDrops = m.link.uKernelDrops;
  m.uMissing = m.uExpected - m.uEchoed;
  m.fActiveS = lastEcho > firstSend && firstSend != UINT64_MAX ? (lastEcho - firstSend) / 1e6 : 0;
  if (m.fActiveS > 0) m.fRate = w.IsBulk() ? m.uBytesEchoed / m.fActiveS / 1e6 : m.uEchoed / m.fActiveS;
  m.fP50Ms = Percentile(rtt, 0.50);
  m.fP99Ms = Percentile(rtt, 0.99);
  m.fMaxMs = Percentile(rtt, 1.0);
  if (m.uConnected != 0 && m.uRssAfter > m.uRssBare)
    m.fRssPerSession = double(m.uRssAfter - m.uRssBare) / double(m.uConnected);
  if (w.IsIdle() && m.uConnected < w.uSessions) m.endedBy = "connect";
  return m;
}

}  // namespace dgfcompare
