// SPDX-License-Identifier: MIT
// Wirevale over loopback.
//
// BM_Recv*: datagrams per second handed to the consumer, from sender threads
// flooding one port. BM_RecvWirevale counts OnRecv calls of a library socket;
// BM_RecvRecvfrom and BM_RecvRecvmmsg are plain loops written here, the
// machine's limit, run in the same process for comparison.
//
// BM_BurstDrops: a burst from 1000 sender sockets into one receiving socket,
// under each way of mapping the read queue's 16 KiB buffer request onto
// Linux. Counters: sent, dropped (sent - received; loopback loses nothing
// else), kernel_drops (raw sockets: the socket's own drop counter,
// SO_RXQ_OVFL, as carried by the last datagram received, so a lower bound)
// and the receive buffer size the kernel reports. work_ns is the busy work
// per datagram of the consumer, per_sender the datagrams of each sender.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "NetInterfaces.h"
#include "net/NetSocket.h"
#include "platform/Port.h"

namespace {

const uint32_t kLoopback = 0x0100007Fu;
const int kDatagram = 64;

int OpenBound(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in LoopbackTo(uint16_t port) {
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

// A receive batch of the benchmark's own loops: 64 slots of 2048 bytes with
// sender addresses and room for control messages. One per receive thread.
struct RecvBatch {
  static const int kBatch = 64;
  char slots[kBatch][2048];
  alignas(8) char control[kBatch][64];
  sockaddr_in from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];

  RecvBatch() {
    memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = slots[i];
      iov[i].iov_len = sizeof(slots[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Resets the value-result fields before a recvmmsg call.
  void Reset(bool withControl) {
    for (int i = 0; i < kBatch; ++i) {
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      msgs[i].msg_hdr.msg_control = withControl ? control[i] : nullptr;
      msgs[i].msg_hdr.msg_controllen = withControl ? sizeof(control[i]) : 0;
    }
  }
};

// Sender threads that flood a port with sendmmsg until destroyed.
class Flood {
 public:
  Flood(uint16_t port, int threads) {
    for (int t = 0; t < threads; ++t) {
      m_threads.emplace_back([this, port] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = LoopbackTo(port);
        char payload[kDatagram] = {};
        const int kBatch = 32;
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        memset(msgs, 0, sizeof(msgs));
        for (int i = 0; i < kBatch; ++i) {
          iov[i].iov_base = payload;
          iov[i].iov_len = sizeof(payload);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &to;
          msgs[i].msg_hdr.msg_namelen = sizeof(to);
        }
        while (!m_bStop.load(std::memory_order_relaxed)) sendmmsg(fd, msgs, kBatch, 0);
        close(fd);
      });
    }
  }
  ~Flood() {
    m_bStop.store(true);
    for (std::thread& t : m_threads) t.join();
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::vector<std::thread> m_threads;
};

// Waits until the receiver has counted `per` more datagrams, per iteration.
void MeasureDelivery(benchmark::State& state, const std::atomic<uint64_t>& counter) {
  const uint64_t per = 20000;
  for (auto _ : state) {
    const uint64_t target = counter.load() + per;
    while (counter.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per));
}

class CountingSink : public INetSocketSink {
 public:
  void OnRecv(const char* pData, uint32_t uLen, uint32_t, uint32_t) override {
    benchmark::DoNotOptimize(pData[uLen > 0 ? uLen - 1 : 0]);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void OnTimeOut(uint32_t) override {}
  void OnConfigure() override {
    const int32_t value = 16384;  // as the read queue does
    socket->SetOption(0xFFFF, 0x1001, &value, 4);
    socket->SetOption(0xFFFF, 0x1002, &value, 4);
    configured.store(true);
  }
  INetSocket* socket = nullptr;
  std::atomic<bool> configured{false};
  std::atomic<uint64_t> count{0};
};

void BM_RecvWirevale(benchmark::State& state) {
  INetModule* net = CreateNetModule();
  CountingSink sink;
  CNetSocket* s = static_cast<CNetSocket*>(net->CreateUDPSocket(nullptr));
  sink.socket = s;
  s->SetSink(&sink);
  s->Bind(0);
  {
    Flood flood(static_cast<uint16_t>(s->GetLocalPort()), static_cast<int>(state.range(0)));
    MeasureDelivery(state, sink.count);
  }
  s->Release();
  net->Release();
}

// A receive thread of the benchmark's own on a raw socket.
template <class Loop>
void RunRawReceiver(benchmark::State& state, Loop loop) {
  uint16_t port;
  const int fd = OpenBound(&port);
  int size = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] { loop(fd, count, stop); });
  {
    Flood flood(port, static_cast<int>(state.range(0)));
    MeasureDelivery(state, count);
  }
  stop.store(true);
  shutdown(fd, SHUT_RDWR);  // wakes a blocked receive
  receiver.join();
  close(fd);
}

void BM_RecvRecvfrom(benchmark::State& state) {
  RunRawReceiver(state, [](int fd, std::atomic<uint64_t>& count, std::atomic<bool>& stop) {
    char buf[2048];
    sockaddr_in from;
    while (!stop.load(std::memory_order_relaxed)) {
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) count.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

void BM_RecvRecvmmsg(benchmark::State& state) {
  RunRawReceiver(state, [](int fd, std::atomic<uint64_t>& count, std::atomic<bool>& stop) {
    std::unique_ptr<RecvBatch> b(new RecvBatch);
    while (!stop.load(std::memory_order_relaxed)) {
      b->Reset(false);
      const int n = recvmmsg(fd, b->msgs, RecvBatch::kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) count.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
}

// ---- Burst from 1000 senders ------------------------------------------------

enum Mapping { kLiteral16K, kSystemDefault, kWirevale };
const char* const kMappingNames[] = {"raw socket, literal 16 KiB", "raw socket, system default",
                                     "Wirevale socket (>= default, receive >= 64 MiB)"};

// Spins for ns nanoseconds: what a consumer does with a datagram.
void BusyWork(int64_t ns) {
  if (ns <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Receives until the socket has been quiet for 100 ms; workNs of busy work
// per datagram stands for what the consumer does with it. Returns the
// datagrams received and the socket's last drop counter.
void DrainBurst(int fd, int64_t workNs, std::atomic<bool>& started, uint64_t* received, uint32_t* drops) {
  std::unique_ptr<RecvBatch> b(new RecvBatch);
  mmsghdr* msgs = b->msgs;
  started.store(true);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return;
    b->Reset(true);
    const int n = recvmmsg(fd, msgs, RecvBatch::kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) memcpy(drops, CMSG_DATA(c), 4);
      }
      BusyWork(workNs);
    }
    if (n > 0) *received += static_cast<uint64_t>(n);
  }
}

// OnRecv with workNs of busy work, counting, on a library socket configured
// by OnConfigure as the read queue does.
class BurstSink : public CountingSink {
 public:
  void OnRecv(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override {
    BusyWork(workNs);
    CountingSink::OnRecv(pData, uLen, uIP, uPort);
  }
  int64_t workNs = 0;
};

void BM_BurstDrops(benchmark::State& state) {
  const Mapping mapping = static_cast<Mapping>(state.range(0));
  const int64_t workNs = state.range(1);
  const int kSenders = 1000;
  const int kPerSender = static_cast<int>(state.range(2));
  const int kSenderThreads = 4;
  double sent = 0, dropped = 0, kernelDrops = 0, rcvbuf = 0;

  for (auto _ : state) {
    state.PauseTiming();
    // The receiving socket: a library socket for Wirevale's mapping, a raw
    // one set up by hand for the others.
    INetModule* net = CreateNetModule();
    CNetSocket* lib = nullptr;
    BurstSink sink;
    sink.workNs = workNs;
    uint16_t port = 0;
    int fd = -1;
    std::thread receiver;
    uint64_t received = 0;
    uint32_t drops = 0;
    if (mapping == kWirevale) {
      lib = static_cast<CNetSocket*>(net->CreateUDPSocket(nullptr));
      sink.socket = lib;
      lib->SetSink(&sink);
      lib->Bind(0);
      port = static_cast<uint16_t>(lib->GetLocalPort());
      while (!sink.configured.load()) std::this_thread::yield();
      rcvbuf = lib->GetBufferSize(true);
    } else {
      fd = OpenBound(&port);
      if (mapping == kLiteral16K) {
        int size = 16384;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      }
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one));
      int got = 0;
      socklen_t gl = sizeof(got);
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gl);
      rcvbuf = got;
      std::atomic<bool> started{false};
      receiver = std::thread([&] { DrainBurst(fd, workNs, started, &received, &drops); });
      while (!started.load()) std::this_thread::yield();
    }
    std::vector<int> senders(kSenders);
    for (int& s : senders) s = socket(AF_INET, SOCK_DGRAM, 0);
    state.ResumeTiming();

    const sockaddr_in to = LoopbackTo(port);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenderThreads; ++t) {
      threads.emplace_back([&, t] {
        char payload[100] = {};
        for (int round = 0; round < kPerSender; ++round) {
          for (int s = t; s < kSenders; s += kSenderThreads) {
            sendto(senders[s], payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    if (lib != nullptr) {
      // Quiet for 100 ms: everything that got in has been delivered.
      uint64_t last = ~0ull;
      while (sink.count.load() != last) {
        last = sink.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      received = last;
    } else {
      receiver.join();
    }

    state.PauseTiming();
    sent += kSenders * kPerSender;
    const double lost = kSenders * kPerSender - static_cast<double>(received);
    dropped += lost;
    kernelDrops += lib != nullptr ? lost : drops;
    for (int s : senders) close(s);
    if (fd >= 0) close(fd);
    if (lib != nullptr) lib->Release();
    net->Release();
    state.ResumeTiming();
  }
  state.SetLabel(kMappingNames[mapping]);
  // Means over the iterations.
  state.counters["sent"] = benchmark::Counter(sent, benchmark::Counter::kAvgIterations);
  state.counters["dropped"] = benchmark::Counter(dropped, benchmark::Counter::kAvgIterations);
  state.counters["kernel_drops"] = benchmark::Counter(kernelDrops, benchmark::Counter::kAvgIterations);
  state.counters["rcvbuf"] = rcvbuf;
}

}  // namespace

BENCHMARK(BM_RecvRecvfrom)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecvRecvmmsg)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecvWirevale)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstDrops)
    ->ArgsProduct({{kLiteral16K, kSystemDefault, kWirevale}, {0, 500, 2000}, {1, 8}})
    ->ArgNames({"mapping", "work_ns", "per_sender"})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
