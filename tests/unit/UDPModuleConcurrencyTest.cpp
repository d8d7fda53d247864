// SPDX-License-Identifier: MIT
// The whole module with its own network library, real threads and peers of
// the peer library over loopback: Stop with traffic in flight, the counters
// during Start and Stop, a host callback in flight during Stop, host calls
// made from inside callbacks, Close racing sends, and session objects used
// again after release. After each case every pool of every read queue and
// send thread is back to 0 in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DgramFlow.h"
#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "module/UDPModule.h"
#include "platform/Port.h"
#include "protocol/IMHead.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPSessionTable.h"
#include "runtime/LogFile.h"
#include "send/UDPSendQueueThread.h"

using dgfclient::CClientPeer;
using dgfclient::ClientEvent;

namespace {

const uint32_t kLoopback = dgfclient::MakeIPv4(127, 0, 0, 1);
const double kTimeScale = 10.0;  // release passes every 300 ms of real time
const std::string kStream(2000, 'q');

template <class Pred>
bool WaitFor(Pred pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<uint16_t> FreePorts(size_t n) {
  std::vector<dgfclient::CClientSocket> probes(n);
  std::vector<uint16_t> ports;
  for (dgfclient::CClientSocket& probe : probes) ports.push_back(probe.Open(0, 0) ? probe.LocalPort() : 0);
  return ports;
}

uint16_t CmdOf(const UDPPacketBuffer* p) {
  IMHead head;
  std::memcpy(&head, p->data, sizeof head);
  return head.usCmd;
}

// The host: opens a send queue for every session and echoes every single
// packet and every stream back on it, from inside the receive callbacks.
// Cases add behaviour through the hooks, which run on the module's threads.
class CEchoSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override {
    s->CreateSendQueue();
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_Sessions.push_back(s);
    }
    s->FreeUDPPacket(p);
    ++m_nOpened;
  }
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override {
    const uint16_t cmd = CmdOf(p);
    SendPacketBuffer* echo = s->AllocPacketBuffer(cmd, p->uLen, 1);
    if (echo != nullptr) {
      std::memcpy(echo->data + IM_HEAD_SIZE, p->data + IM_HEAD_SIZE, p->uLen - IM_HEAD_SIZE);
      s->SendPacket(echo);
    }
    s->FreeUDPPacket(p);
    if (onPacket) onPacket(s, cmd);
  }
  void OnSessionStreamRead(IUDPSession* s, UDPPacketBuffer* p, uint32_t, uint32_t) override {
    std::string bytes;
    const uint16_t cmd = CmdOf(p);
    while (p != nullptr) {
      UDPPacketBuffer* next = p->pNext;
      bytes.append(p->data + IM_HEAD_SIZE, p->uLen - IM_HEAD_SIZE);
      s->FreeUDPPacket(p);
      p = next;
    }
    s->PushMultipleBuffer(s->NextStreamID(), cmd, bytes.data(), static_cast<uint32_t>(bytes.size()), 1);
  }
  void OnSessionStreamEvent(IUDPSession* s, uint32_t uStreamID, int32_t nCode) override {
    if (onStreamEvent) onStreamEvent(s, uStreamID, nCode);
  }
  void OnSessionTimeOut(IUDPSession* s) override { s->Close(); }
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}

  std::vector<IUDPSession*> TakeSessions() {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<IUDPSession*> out;
    out.swap(m_Sessions);
    return out;
  }

  std::function<void(IUDPSession*, uint16_t)> onPacket;
  std::function<void(IUDPSession*, uint32_t, int32_t)> onStreamEvent;
  std::atomic<int> m_nOpened{0};

 private:
  std::mutex m_mu;
  std::vector<IUDPSession*> m_Sessions;
};

// A peer of the peer library with what came back to it.
struct CTestClient {
  CClientPeer peer;
  bool connected = false;
  int packets = 0;
  int streams = 0;
  std::string lastPacket;

  bool Connect(uint16_t usPort, int timeoutMs = 10000) {
    if (!peer.Connect(kLoopback, usPort)) return false;
    return Service(timeoutMs, [&] { return connected; });
  }
  // Runs the peer until done() holds or timeoutMs passed; counts what came
  // back. Returns done().
  bool Service(int timeoutMs, const std::function<bool()>& done) {
    const int64_t end = NowMs() + timeoutMs;
    ClientEvent ev;
    while (!(done && done()) && NowMs() < end) {
      const int r = peer.Service(5, &ev);
      if (r < 0) break;
      if (r == 0) continue;
      connected = connected || ev.eType == dgfclient::CLIENT_EVENT_CONNECTED;
      if (ev.eType == dgfclient::CLIENT_EVENT_PACKET) {
        ++packets;
        lastPacket.assign(reinterpret_cast<const char*>(ev.pData), ev.uLength);
      }
      streams += ev.eType == dgfclient::CLIENT_EVENT_STREAM;
    }
    return done && done();
  }
  void Run(int ms) { Service(ms, nullptr); }
  // Sends a single packet and waits for the host's echo of it.
  bool Echo(const std::string& text, int timeoutMs = 10000) {
    const int before = packets;
    peer.SendPacket(9, text.data(), static_cast<uint32_t>(text.size()), true);
    return Service(timeoutMs, [&] { return packets > before; }) && lastPacket == text;
  }
};

// Peers that talk to the module from a thread of their own until stopped:
// every round each sends an acknowledged single packet, and every fourth
// round a stream, and takes in what comes back.
class CTrafficThread {
 public:
  CTrafficThread(const std::vector<uint16_t>& ports, int nPeers) {
    m_Thread = std::thread([this, ports, nPeers] {
      std::vector<std::unique_ptr<CTestClient>> clients;
      for (int i = 0; i < nPeers; ++i) {
        clients.emplace_back(new CTestClient);
        if (clients.back()->Connect(ports[i % ports.size()])) ++m_nConnected;
      }
      for (int round = 0; !m_bStop.load(); ++round) {
        for (auto& c : clients) {
          c->peer.SendPacket(9, "traffic", 7, true);
          if (round % 4 == 0) c->peer.SendStream(10, kStream.data(), static_cast<uint32_t>(kStream.size()));
          c->Run(2);
        }
        int echoes = 0;
        for (auto& c : clients) echoes += c->packets + c->streams;
        m_nEchoes = echoes;
      }
    });
  }
  ~CTrafficThread() { Stop(); }
  void Stop() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }
  std::atomic<int> m_nConnected{0};
  std::atomic<int> m_nEchoes{0};

 private:
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};

// Drops the general log's lines while it lives: the floods of records below
// make tens of thousands of "ProcessCreateQueue Queue Exists" lines, each a
// file opened and closed. Made and destroyed while no module thread runs.
class CQuietGeneralLog {
 public:
  CQuietGeneralLog() : m_saved(g_GeneralLog) { g_GeneralLog.Reset(); }
  ~CQuietGeneralLog() { g_GeneralLog = m_saved; }

 private:
  CLogFile m_saved;
};

class UDPModuleConcurrency : public testing::Test {
 protected:
  void SetUp() override { port::SetTimeScale(kTimeScale); }
  void TearDown() override {
    if (CUDPModule::Instance() != nullptr) CUDPModule::Instance()->Release();
    port::SetTimeScale(1.0);
  }

  // A module with its own network library on nPorts free ports.
  CUDPModule* StartModule(uint32_t uThreads, int32_t nMaxSessions, size_t nPorts) {
    m_Sink.TakeSessions();  // the sessions of an earlier start are gone
    IUDPModule* module = CreateUDPModule(nullptr);
    m_Ports = FreePorts(nPorts);
    for (uint16_t p : m_Ports) module->AddPort(p);
    EXPECT_EQ(module->Start(uThreads, nMaxSessions, &m_Sink), 1);
    return CUDPModule::Instance();
  }

  // The host closes every session it was given; once they are released,
  // every buffer is back and the send threads have taken every record, the
  // receive and send threads are ended and every pool of the module is read:
  // nothing may be left in use.
  void CloseAllAndExpectIdle(CUDPModule* module) {
    for (IUDPSession* s : m_Sink.TakeSessions()) s->Close();
    const auto drained = [&] {
      for (CUDPSendQueueThread* t : module->SendThreads()) {
        if (t->GetRequestQueue()->GetCount() != 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
          return module->GetSessionCount() == 0 && module->GetReadBufferCount() == 0 &&
                 module->GetSendBufferCount() == 0 && drained();
        },
        20000))
        << "sessions " << module->GetSessionCount() << ", receive buffers " << module->GetReadBufferCount()
        << ", send buffers " << module->GetSendBufferCount();
    for (CUDPReadQueue* q : module->ReadQueues()) q->GetSocket()->Shutdown();
    for (CUDPSendQueueThread* t : module->SendThreads()) t->StopThread();
    for (CUDPReadQueue* q : module->ReadQueues()) {
      EXPECT_EQ(q->GetPacketBufferCount(), 0u) << "port " << q->GetPort();
      EXPECT_EQ(q->GetSessionTimerCount(), 0u);
      EXPECT_EQ(q->GetSessionTable()->GetUsedCount(), 0u);
      EXPECT_EQ(q->GetReadStreamPool().GetUsedCount(), 0u);
    }
    for (CUDPSendQueueThread* t : module->SendThreads()) {
      CSendQueueHandler* h = t->GetHandler();
      EXPECT_EQ(h->GetPacketBufferCount(), 0u);
      EXPECT_EQ(h->GetSendQueueCount(), 0u);
      EXPECT_EQ(h->GetSendQueuesInUse(), 0u);
      EXPECT_EQ(h->GetDgramFlowsInUse(), 0u);
      EXPECT_EQ(h->GetPacketEventsInUse(), 0u);
      EXPECT_EQ(h->GetPendingEntriesInUse(), 0u);
      EXPECT_EQ(h->GetStreamEntriesInUse(), 0u);
    }
    EXPECT_EQ(module->Stop(), 1);
  }

  // Declared first: destroyed last, after TearDown has released the module.
  std::unique_ptr<CQuietGeneralLog> m_pQuiet;
  CEchoSink m_Sink;
  std::vector<uint16_t> m_Ports;
};

TEST_F(UDPModuleConcurrency, StopWithTrafficInFlightOnSeveralPortsAndSendThreads) {
  CUDPModule* module = StartModule(4, 300, 3);
  {
    std::vector<std::unique_ptr<CTrafficThread>> traffic;
    for (int i = 0; i < 4; ++i) traffic.emplace_back(new CTrafficThread(m_Ports, 5));
    ASSERT_TRUE(WaitFor([&] {
      int echoes = 0;
      for (auto& t : traffic) echoes += t->m_nEchoes;
      return echoes >= 100;
    }, 30000));
    EXPECT_EQ(module->Stop(), 1);  // the peers go on sending meanwhile
    EXPECT_EQ(module->GetSessionCount(), 0);
    EXPECT_EQ(module->GetReadBufferCount(), 0);
    EXPECT_EQ(module->GetSendBufferCount(), 0);
    for (auto& t : traffic) EXPECT_EQ(t->m_nConnected.load(), 5);
  }
  // Started again, the module serves as before.
  module = StartModule(4, 300, 3);
  CTestClient client;
  ASSERT_TRUE(client.Connect(m_Ports[2]));
  EXPECT_TRUE(client.Echo("again"));
  CloseAllAndExpectIdle(module);
}

TEST_F(UDPModuleConcurrency, CountersAreReadInALoopDuringStartAndStop) {
  IUDPModule* module = CreateUDPModule(nullptr);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        EXPECT_GE(module->GetSessionCount(), 0);
        EXPECT_GE(module->GetReadBufferCount(), 0);
        EXPECT_GE(module->GetSendBufferCount(), 0);
        ++reads;
      }
    });
  }
  for (int cycle = 0; cycle < 8; ++cycle) {
    CreateUDPModule(nullptr);
    m_Ports = FreePorts(2);
    for (uint16_t p : m_Ports) module->AddPort(p);
    ASSERT_EQ(module->Start(4, 200, &m_Sink), 1);
    CTestClient client;
    EXPECT_TRUE(client.Connect(m_Ports[cycle % 2]));
    EXPECT_EQ(module->Stop(), 1);
    EXPECT_EQ(module->GetSessionCount(), 0);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 8);
  CloseAllAndExpectIdle(StartModule(2, 20, 1));
}

// A send-thread callback that does not return within Stop's 6000 ms wait
// (a host lock held by the thread that calls Stop): the thread is left
// running, detached, with what it uses; the callback may use its session
// after Stop and Release.
TEST_F(UDPModuleConcurrency, AHostCallbackInFlightDuringStop) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false}, left{false};
  std::atomic<int> eventsAfter{0};
  m_Sink.onStreamEvent = [&](IUDPSession* s, uint32_t, int32_t code) {
    if (left) ++eventsAfter;
    if (code != 2 || entered.exchange(true)) return;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    s->PushMultipleBuffer(s->NextStreamID(), 3, kStream.data(), static_cast<uint32_t>(kStream.size()), 1);
    s->GetLocalPort();
    s->Close();
    left = true;
  };
  CUDPModule* module = StartModule(2, 50, 1);
  CTestClient client;
  ASSERT_TRUE(client.Connect(m_Ports[0]));
  client.peer.SendStream(4, kStream.data(), static_cast<uint32_t>(kStream.size()));  // echoed as a stream
  ASSERT_TRUE(client.Service(10000, [&] { return entered.load(); }));

  const int64_t start = NowMs();
  EXPECT_EQ(module->Stop(), 1);
  EXPECT_GE(NowMs() - start, 6000);
  EXPECT_EQ(module->GetSessionCount(), 0);
  module->Release();
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return left.load(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(eventsAfter.load(), 0) << "a detached thread calls the host no more";

  CloseAllAndExpectIdle(StartModule(2, 20, 1));
}

// Inside callbacks: Stop and Release are refused on the receive and on the
// send thread; a send thread that fills its own queue is refused instead of
// waiting, and serves on.
TEST_F(UDPModuleConcurrency, HostCallsFromInsideCallbacks) {
  std::atomic<int> stopOnReceive{-1}, stopOnSend{-1}, floodEnded{0};
  std::atomic<long> posted{0};
  m_Sink.onPacket = [&](IUDPSession*, uint16_t cmd) {
    if (cmd != 77) return;
    stopOnReceive = CUDPModule::Instance()->Stop();
    CUDPModule::Instance()->Release();
  };
  m_Sink.onStreamEvent = [&](IUDPSession* s, uint32_t, int32_t code) {
    if (code != 2 || floodEnded) return;
    stopOnSend = CUDPModule::Instance()->Stop();
    CUDPModule::Instance()->Release();
    long n = 0;
    while (s->CreateSendQueue() == 1) ++n;  // records for this very thread
    posted = n;
    floodEnded = 1;
  };
  m_pQuiet.reset(new CQuietGeneralLog);
  CUDPModule* module = StartModule(1, 50, 1);
  CTestClient client;
  ASSERT_TRUE(client.Connect(m_Ports[0]));
  client.peer.SendPacket(77, "stop", 4, true);
  client.peer.SendStream(4, kStream.data(), static_cast<uint32_t>(kStream.size()));
  ASSERT_TRUE(client.Service(20000, [&] { return floodEnded.load() == 1; }));
  EXPECT_EQ(stopOnReceive.load(), 0);
  EXPECT_EQ(stopOnSend.load(), 0);
  EXPECT_EQ(CUDPModule::Instance(), module);
  EXPECT_GT(posted.load(), 1000);
  // The thread goes through the records it posted, then serves on.
  client.Run(100);
  EXPECT_TRUE(client.Echo("after", 20000));
  CloseAllAndExpectIdle(module);
}

// Two send threads, each inside a callback, each posting to the other's full
// queue: before, each waited for the other for ever; now both are refused.
TEST_F(UDPModuleConcurrency, SendThreadsPostingToEachOthersFullQueuesDoNotWait) {
  std::mutex mu;
  std::map<IUDPSession*, std::thread::id> threadOf;
  std::atomic<IUDPSession*> first{nullptr}, second{nullptr};
  std::atomic<int> arrived{0}, finished{0};
  m_Sink.onStreamEvent = [&](IUDPSession* s, uint32_t, int32_t code) {
    if (code != 2) return;
    IUDPSession* other = s == first.load() ? second.load() : s == second.load() ? first.load() : nullptr;
    if (other == nullptr) {
      std::lock_guard<std::mutex> lock(mu);
      threadOf[s] = std::this_thread::get_id();
      return;
    }
    ++arrived;
    WaitFor([&] { return arrived.load() == 2; }, 5000);  // both threads are held in the host now
    while (other->CreateSendQueue() == 1) {
    }
    ++finished;
    // Stay in the host until the other thread is refused too: a thread that
    // returned would drain its own queue, and the other would never find it
    // full.
    WaitFor([&] { return finished.load() == 2; }, 20000);
  };
  m_pQuiet.reset(new CQuietGeneralLog);
  CUDPModule* module = StartModule(2, 64, 1);
  std::vector<std::unique_ptr<CTestClient>> clients;
  // Sessions until two of them are bound to different send threads.
  IUDPSession* pair[2] = {nullptr, nullptr};
  for (int i = 0; i < 16 && pair[1] == nullptr; ++i) {
    clients.emplace_back(new CTestClient);
    ASSERT_TRUE(clients.back()->Connect(m_Ports[0]));
    clients.back()->peer.SendStream(4, kStream.data(), static_cast<uint32_t>(kStream.size()));
    clients.back()->Service(10000, [&] {
      std::lock_guard<std::mutex> lock(mu);
      return threadOf.size() == clients.size();
    });
    std::lock_guard<std::mutex> lock(mu);
    for (auto& a : threadOf) {
      for (auto& b : threadOf) {
        if (a.second != b.second) {
          pair[0] = a.first;
          pair[1] = b.first;
        }
      }
    }
  }
  ASSERT_NE(pair[1], nullptr);
  first = pair[0];
  second = pair[1];
  // Another stream to each of the two: the peers' acknowledgements bring
  // both events at once.
  for (IUDPSession* s : pair)
    s->PushMultipleBuffer(s->NextStreamID(), 5, kStream.data(), static_cast<uint32_t>(kStream.size()), 1);
  const int64_t end = NowMs() + 20000;
  while (finished.load() < 2 && NowMs() < end) {
    for (auto& c : clients) c->Run(2);
  }
  EXPECT_EQ(finished.load(), 2);
  for (int i = 0; i < 20; ++i) {
    for (auto& c : clients) c->Run(5);
  }
  CloseAllAndExpectIdle(module);
}

// Host threads send on sessions while another host thread closes them.
TEST_F(UDPModuleConcurrency, CloseRacesSends) {
  CUDPModule* module = StartModule(2, 100, 1);
  std::vector<std::unique_ptr<CTestClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back(new CTestClient);
    ASSERT_TRUE(clients.back()->Connect(m_Ports[0]));
  }
  ASSERT_TRUE(WaitFor([&] { return m_Sink.m_nOpened.load() == 8; }, 10000));
  const std::vector<IUDPSession*> sessions = m_Sink.TakeSessions();
  port::SetTimeScale(1.0);  // no release pass while the senders run
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t round = 0; !stop; ++round) {
        for (IUDPSession* s : sessions) {
          if (SendPacketBuffer* p = s->AllocPacketBuffer(11, IM_HEAD_SIZE + 4, (round + t) % 2)) {
            std::memcpy(p->data + IM_HEAD_SIZE, "race", 4);
            s->SendPacket(p);
          }
          // Stream ids from a range of each thread's own.
          if (round % 8 == 0) s->PushMultipleBuffer((t + 1) << 24 | round, 12, kStream.data(), 600, 1);
        }
      }
    });
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (IUDPSession* s : sessions) s->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  for (int i = 0; i < 20; ++i) {
    for (auto& c : clients) c->Run(3);
  }
  closer.join();
  for (std::thread& t : senders) t.join();
  port::SetTimeScale(kTimeScale);
  CloseAllAndExpectIdle(module);
}

// Released sessions go back to the pool and serve new peers: four rounds of
// as many sessions as the limit, more in all than the pool's first chunk
// holds (the limit and 64 more), so the last round gets objects used before.
TEST_F(UDPModuleConcurrency, SessionObjectsAreUsedAgainAfterRelease) {
  const int kLimit = 25;
  // Every peer comes from 127.0.0.1 and the table fills, as behind a
  // balancer: no address share.
  DgramFlowSetAddressShare(0);
  CUDPModule* module = StartModule(2, kLimit, 1);
  DgramFlowSetAddressShare(DGRAMFLOW_DEFAULT_ADDRESS_SHARE);
  std::vector<IUDPSession*> firstRound;
  size_t reused = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < kLimit; ++i) {
      clients.emplace_back(new CTestClient);
      ASSERT_TRUE(clients.back()->Connect(m_Ports[0])) << "round " << round << " peer " << i;
      EXPECT_TRUE(clients.back()->Echo("r" + std::to_string(round) + "p" + std::to_string(i)));
    }
    EXPECT_EQ(module->GetSessionCount(), kLimit);
    const std::vector<IUDPSession*> sessions = m_Sink.TakeSessions();
    for (IUDPSession* s : sessions) {
      if (round == 0) firstRound.push_back(s);
      reused += round == 3 && std::find(firstRound.begin(), firstRound.end(), s) != firstRound.end();
      s->Close();
    }
    ASSERT_TRUE(WaitFor([&] { return module->GetSessionCount() == 0; }, 20000)) << "round " << round;
  }
  EXPECT_GT(reused, 0u);
  CloseAllAndExpectIdle(module);
}

}  // namespace
