// SPDX-License-Identifier: MIT
// The way of a message through an idle module, and the cost of a send.
//
// BM_EchoRoundTrip: one acknowledged single packet at a time from a plain
// blocking UDP socket (no peer library, no polling loop on the client side)
// to a started module whose host echoes it, acknowledged, through the
// session; the time until the echo is back. Counters p50_us and p99_us over
// all iterations. A session's budget is 200 datagrams per counting period,
// so the client opens a new session (a new socket) every 150 messages.
//
// BM_SendDirect / BM_SendHeld: 64-byte datagrams through a library socket to
// a socket that a thread drains; direct sends (one sendto each) against
// sends held between WirevaleBeginSendBatch and WirevaleEndSendBatch, arg
// datagrams per bracket (one sendmmsg each). Time per datagram.
//
// Run inside a private network namespace like every test that opens ports.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "DgramFlow.h"
#include "NetInterfaces.h"
#include "net/NetSocket.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

namespace {

const uint32_t kLoopback = 0x0100007Fu;

// Echoes every single packet back, acknowledged, through its session.
class CEchoSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override {
    s->CreateSendQueue();
    OnSessionPacketRead(s, p);
  }
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override {
    const uint32_t len = p->uLen;
    if (SendPacketBuffer* out = s->AllocPacketBuffer(0x0101, len, 1)) {
      std::memcpy(out->data + IM_HEAD_SIZE, p->data + IM_HEAD_SIZE, len - IM_HEAD_SIZE);
      s->SendPacket(out);
    }
    s->FreeUDPPacket(p);
  }
  void OnSessionStreamRead(IUDPSession* s, UDPPacketBuffer* p, uint32_t, uint32_t) override {
    while (p != nullptr) {
      UDPPacketBuffer* next = p->pNext;
      s->FreeUDPPacket(p);
      p = next;
    }
  }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession* s) override { s->Close(); }
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A blocking socket bound to a system-chosen loopback port; receives give
// up after 2 s so that a lost datagram ends the benchmark instead of
// hanging it.
int OpenBlocking(uint16_t* pPort) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (pPort != nullptr) *pPort = ntohs(a.sin_port);
  timeval limit = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// The peer's side of one session over a blocking socket.
class CRawSession {
 public:
  explicit CRawSession(uint16_t uServerPort) : m_to(Loopback(uServerPort)), m_fd(OpenBlocking(nullptr)) {}
  ~CRawSession() { close(m_fd); }

  bool Open() {
    char request[IM_HEAD_SIZE];
    BuildCreateRequest(request, 1);
    for (int attempt = 0; attempt < 20; ++attempt) {
      Send(request, sizeof request);
      IMHead reply;
      if (Next(&reply) && reply.usCmd == IM_CMD_CREATE_REPLY) {
        m_uSessionID = reply.uSessionID;
        m_uSeq = reply.uStreamID;
        return true;
      }
    }
    return false;
  }

  // Sends one acknowledged packet and waits for its echo (acknowledging the
  // echo in turn). False when something did not come.
  bool Echo() {
    char datagram[IM_HEAD_SIZE + 64];
    BuildSinglePacketHead(datagram, m_uSessionID, 0x0101, true, m_uSeq++);
    memset(datagram + IM_HEAD_SIZE, 'x', 64);
    Send(datagram, sizeof datagram);
    for (;;) {
      IMHead head;
      if (!Next(&head)) return false;
      if (head.usCmd == IM_CMD_ACK) continue;  // the module's answer to our packet
      char ack[IM_HEAD_SIZE];
      BuildSingleAck(ack, head.uSessionID, head.uSeq);
      Send(ack, sizeof ack);
      return true;
    }
  }

 private:
  void Send(const void* p, size_t n) {
    sendto(m_fd, p, n, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
  }
  bool Next(IMHead* pHead) {
    char buf[2048];
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(IM_HEAD_SIZE)) return false;
    *pHead = LoadHead(buf);
    return true;
  }

  sockaddr_in m_to;
  int m_fd;
  uint32_t m_uSessionID = 0;
  uint32_t m_uSeq = 0;
};

void BM_EchoRoundTrip(benchmark::State& state) {
  uint16_t port = 0;
  close(OpenBlocking(&port));  // a free port
  CEchoSink sink;
  IUDPModule* module = CreateUDPModule(nullptr);
  module->AddPort(port);
  module->Start(static_cast<uint32_t>(state.range(0)), 1000, &sink);

  std::vector<double> micros;
  CRawSession* session = nullptr;
  int used = 0;
  bool ok = true;
  for (auto _ : state) {
    if (session == nullptr || used == 150) {
      state.PauseTiming();
      delete session;
      session = new CRawSession(port);
      ok = session->Open();
      used = 0;
      state.ResumeTiming();
      if (!ok) break;
    }
    const auto start = std::chrono::steady_clock::now();
    ok = session->Echo();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    ++used;
    if (!ok) break;
  }
  delete session;
  module->Stop();
  module->Release();
  if (!ok) {
    state.SkipWithError("a datagram did not come back");
    return;
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_EchoRoundTrip)->Arg(1)->Arg(4)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Drains a socket until stopped.
class CDrain {
 public:
  CDrain() : m_fd(OpenBlocking(&m_port)) {
    int size = 64 * 1024 * 1024;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    timeval limit = {0, 50000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    m_thread = std::thread([this] {
      char buf[2048];
      while (!m_bStop.load()) (void)recv(m_fd, buf, sizeof buf, 0);
    });
  }
  ~CDrain() {
    m_bStop.store(true);
    m_thread.join();
    close(m_fd);
  }
  uint16_t Port() const { return m_port; }

 private:
  uint16_t m_port = 0;
  int m_fd;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

void SendDatagrams(benchmark::State& state, bool bHeld) {
  const int perBracket = static_cast<int>(state.range(0));
  CDrain drain;
  INetModule* net = CreateNetModule();
  INetSocket* s = net->CreateUDPSocket(nullptr);
  char payload[64] = {};
  for (auto _ : state) {
    if (bHeld) WirevaleBeginSendBatch();
    for (int i = 0; i < perBracket; ++i) s->SendTo(payload, sizeof payload, kLoopback, drain.Port());
    if (bHeld) WirevaleEndSendBatch();
  }
  state.SetItemsProcessed(state.iterations() * perBracket);
  s->Release();
  net->Release();
}

void BM_SendDirect(benchmark::State& state) { SendDatagrams(state, false); }
void BM_SendHeld(benchmark::State& state) { SendDatagrams(state, true); }
BENCHMARK(BM_SendDirect)->Arg(64)->UseRealTime();
BENCHMARK(BM_SendHeld)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
