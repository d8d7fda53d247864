// SPDX-License-Identifier: MIT
// The Wirevale network library over loopback: binding, receiving and
// sending, the order of callbacks, oversize datagrams, the periodic
// time-out, Shutdown, many senders at once, and the timer service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "NetInterfaces.h"
#include "net/NetSocket.h"
#include "net/UdpEndpoint.h"
#include "platform/Port.h"
#include "support/NetTestSupport.h"

using nettest::BoundSocket;
using nettest::kLoopback;
using nettest::NetModuleFixture;
using nettest::Received;
using nettest::RecordingSink;
using nettest::WaitUntil;

namespace {

// ---- Binary layout ----------------------------------------------------------

static_assert(!std::has_virtual_destructor<INetModule>::value, "Release frees it");
// These objects are ended through Release. A virtual destructor would add vtable entries of its
// own and could move the operations behind it.
static_assert(!std::has_virtual_destructor<INetSocket>::value, "Release frees it");
static_assert(!std::has_virtual_destructor<INetTimerService>::value, "Release frees it");
static_assert(!std::has_virtual_destructor<INetTimerSink>::value, "no destructor slot");
// The two sinks below do have a virtual destructor, and it has to stay behind the callbacks so
// that their slot numbers do not move.
static_assert(std::has_virtual_destructor<INetSocketSink>::value, "slot 5");
static_assert(std::has_virtual_destructor<INetThreadSink>::value, "slot 3");

#if defined(__GNUC__) && !defined(_WIN32)
// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 +
// the byte offset of its vtable slot.
template <class F>
size_t SlotOf(F f) {
  uintptr_t raw;
  static_assert(sizeof(F) >= sizeof(raw), "member function pointer");
  // The member function pointer is wider than one word, so only its first word is copied out; a
  // cast to an integer is not allowed.
  memcpy(&raw, &f, sizeof(raw));
  // With 8-byte pointers the third virtual function lies at offset 16 and is stored as 17, so (17
  // - 1) / 8 + 1 gives slot 3.
  return (raw - 1) / sizeof(void*) + 1;
}

// Callers compiled against these interfaces reach an operation by its position in the vtable.
// Inserting, removing or reordering a virtual function changes that position without any compile
// error, which is what this test catches.
TEST(NetInterfaces, VirtualOperationsKeepTheirSlots) {
  EXPECT_EQ(SlotOf(&INetModule::Reserved1), 1u);
  EXPECT_EQ(SlotOf(&INetModule::Reserved4), 4u);
  EXPECT_EQ(SlotOf(&INetModule::GetTimerService), 5u);
  EXPECT_EQ(SlotOf(&INetModule::Release), 6u);
  EXPECT_EQ(SlotOf(&INetModule::CreateUDPSocket), 7u);

  EXPECT_EQ(SlotOf(&INetSocket::SetSink), 1u);
  EXPECT_EQ(SlotOf(&INetSocket::Reserved2), 2u);
  EXPECT_EQ(SlotOf(&INetSocket::Bind), 3u);
  EXPECT_EQ(SlotOf(&INetSocket::Reserved4), 4u);
  EXPECT_EQ(SlotOf(&INetSocket::SetOption), 5u);
  EXPECT_EQ(SlotOf(&INetSocket::Release), 6u);
  EXPECT_EQ(SlotOf(&INetSocket::Reserved7), 7u);
  EXPECT_EQ(SlotOf(&INetSocket::Shutdown), 8u);
  EXPECT_EQ(SlotOf(&INetSocket::SendTo), 9u);

  EXPECT_EQ(SlotOf(&INetTimerService::Register), 1u);
  EXPECT_EQ(SlotOf(&INetTimerService::Unregister), 2u);
  EXPECT_EQ(SlotOf(&INetTimerService::Release), 3u);

  EXPECT_EQ(SlotOf(&INetSocketSink::OnRecv), 1u);
  EXPECT_EQ(SlotOf(&INetSocketSink::OnReserved), 2u);
  EXPECT_EQ(SlotOf(&INetSocketSink::OnTimeOut), 3u);
  EXPECT_EQ(SlotOf(&INetSocketSink::OnConfigure), 4u);  // destructor after it

  EXPECT_EQ(SlotOf(&INetTimerSink::OnTimer), 1u);
  EXPECT_EQ(SlotOf(&INetTimerSink::GetInterval), 2u);

  EXPECT_EQ(SlotOf(&INetThreadSink::OnThreadEnter), 1u);
  EXPECT_EQ(SlotOf(&INetThreadSink::OnThreadLeave), 2u);  // destructor after it
}
#endif

// ---- Sockets ----------------------------------------------------------------

typedef NetModuleFixture NetSocket;

TEST_F(NetSocket, BindSucceedsOnceAndFailsOnATakenOrInvalidPort) {
  RecordingSink sink;
  BoundSocket a(net, &sink);
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a.port(), 0u);
  EXPECT_EQ(a->Bind(0), 0) << "a socket binds once";

  INetSocket* b = net->CreateUDPSocket(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Bind(a.port()), 0) << "port taken";
  // 0x10000 is 65536, one above the largest port. Cut to 16 bits it would become 0 and bind to
  // some free port.
  EXPECT_EQ(b->Bind(0x10000), 0);
  b->Shutdown();
  // Port 0 lets the system choose a free port, so this refusal cannot come from a conflict like
  // the one above.
  EXPECT_EQ(b->Bind(0), 0) << "no bind after Shutdown";
  b->Release();

  INetSocket* unbound = net->CreateUDPSocket(nullptr);
  ASSERT_NE(unbound, nullptr);
  unbound->Release();  // never bound: no thread to stop
  EXPECT_EQ(net->Reserved1() + net->Reserved4() + a->Reserved2() + a->Reserved4() + a->Reserved7(), 0);
}

TEST_F(NetSocket, DeliversDatagramsAfterEnterAndConfigureAndEchoesToTheSender) {
  RecordingSink serverSink;
  BoundSocket server(net, &serverSink);
  ASSERT_TRUE(server.ok());
  // No datagram has been sent yet, so the first receive callback already finds the echo in place.
  // The reply is sent from within that callback.
  serverSink.onRecv = [&](const char* p, uint32_t len, uint32_t ip, uint32_t peerPort) {
    server->SendTo(p, len, ip, peerPort);  // the sender's values, passed back unchanged
  };
  RecordingSink clientSink;
  BoundSocket client(net, &clientSink);
  ASSERT_TRUE(client.ok());

  // The empty message matters: a datagram of length zero is still a datagram and has to reach the
  // callback and come back like the others.
  const std::string messages[] = {"first", std::string(464, 'x'), "", "third"};
  for (const std::string& m : messages) {
    ASSERT_EQ(client->SendTo(m.data(), static_cast<uint32_t>(m.size()), kLoopback, server.port()), 1);
  }
  // Four echoes at the client mean that the server's callback has run for all four messages, so
  // its records can be compared now.
  ASSERT_TRUE(WaitUntil([&] { return clientSink.recvs.load() == 4; }));

  const std::vector<Received> got = serverSink.Datagrams();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(got[i].bytes.begin(), got[i].bytes.end()), messages[i]);
    EXPECT_EQ(got[i].uLen, messages[i].size());
    EXPECT_EQ(got[i].uIP, kLoopback);
    EXPECT_EQ(got[i].uPort, client.port());
  }
  const std::vector<Received> echoed = clientSink.Datagrams();
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(std::string(echoed[1].bytes.begin(), echoed[1].bytes.end()), messages[1]);
  EXPECT_EQ(echoed[1].uPort, server.port());

  // The sink notes a letter for each callback: E for thread enter, C for configure, L for thread
  // leave. L must not appear while the socket is still open.
  const std::string order = serverSink.Order();
  EXPECT_EQ(order.substr(0, 2), "EC") << order;
  EXPECT_EQ(order.find('L'), std::string::npos);
  server->Shutdown();
  EXPECT_EQ(serverSink.Order().back(), 'L') << "OnThreadLeave last, before Shutdown returns";
}

TEST_F(NetSocket, DatagramsQueuedBeforeConfigureWaitForIt) {
  RecordingSink sink;
  INetSocket* s = net->CreateUDPSocket(&sink);
  ASSERT_NE(s, nullptr);
  std::atomic<bool> release{false};
  // Holds the socket's thread inside OnConfigure. Bind has to return meanwhile, because release is
  // set only after the datagrams are sent; a Bind that waited for the configuration would hang
  // here.
  sink.onConfigure = [&] {
    while (!release.load()) port::Sleep(1);
  };
  s->SetSink(&sink);
  ASSERT_EQ(s->Bind(0), 1);
  const uint32_t port = static_cast<CNetSocket*>(s)->GetLocalPort();
  INetSocket* client = net->CreateUDPSocket(nullptr);
  for (int i = 0; i < 3; ++i) client->SendTo("q", 1, kLoopback, port);  // queued while configuring
  release.store(true);
  ASSERT_TRUE(WaitUntil([&] { return sink.recvs.load() == 3; }));
  // There is no Shutdown before this Release, yet the order read afterwards must end in L: Release
  // itself stops the thread and waits for its last callback.
  s->Release();
  client->Release();
  const std::string order = sink.Order();
  EXPECT_EQ(order.substr(0, 2), "EC") << order;
  EXPECT_EQ(order.back(), 'L') << order;
}

TEST_F(NetSocket, OversizeDatagramsAreCutToTheSlotAndNeverLookValid) {
  RecordingSink sink;
  BoundSocket server(net, &sink);
  ASSERT_TRUE(server.ok());
  INetSocket* client = net->CreateUDPSocket(nullptr);
  ASSERT_NE(client, nullptr);

  // The sizes lie on both sides of the slot size and exactly on it. 65507 is the largest UDP
  // payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  const uint32_t sizes[] = {465, 2000, CUdpEndpoint::kSlotSize, CUdpEndpoint::kSlotSize + 1, 5000, 65507};
  for (uint32_t size : sizes) {
    std::vector<char> bytes(size);
    // The pattern depends on the size as well as the position, so bytes left over from another
    // datagram in the same slot would be noticed.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    ASSERT_EQ(client->SendTo(bytes.data(), size, kLoopback, server.port()), 1) << size;
  }
  client->Release();
  ASSERT_TRUE(WaitUntil([&] { return sink.recvs.load() == 6; }));

  const std::vector<Received> got = sink.Datagrams();
  for (size_t k = 0; k < 6; ++k) {
    const uint32_t size = sizes[k];
    const uint32_t expected = size < CUdpEndpoint::kSlotSize ? size : CUdpEndpoint::kSlotSize;
    EXPECT_EQ(got[k].uLen, expected) << size;
    // Cutting must leave the length above 464, so that a receiver checking against that limit
    // still rejects the datagram.
    EXPECT_GT(got[k].uLen, 464u) << size;
    for (uint32_t i = 0; i < got[k].uLen; ++i) {
      if (got[k].bytes[i] != static_cast<char>(i * 7 + size)) {
        ADD_FAILURE() << "byte " << i << " of a " << size << "-byte datagram";
        // One mismatch is reported per datagram, otherwise a shifted payload would produce
        // thousands of failures.
        break;
      }
    }
  }
}

TEST_F(NetSocket, SetOptionTakesTheBufferSizesAsMinimumRequests) {
  RecordingSink sink;
  CNetSocket* s = static_cast<CNetSocket*>(net->CreateUDPSocket(&sink));
  ASSERT_NE(s, nullptr);
  const int32_t sendBefore = s->GetBufferSize(false);
  const int32_t recvBefore = s->GetBufferSize(true);
  // Starts at -1 so that an option call that never ran differs from one that was refused with 0.
  int32_t results[2] = {-1, -1};
  sink.onConfigure = [&] {
    const int32_t value = 16384;  // what the read queue asks for
    results[0] = s->SetOption(0xFFFF, 0x1001, &value, 4);
    results[1] = s->SetOption(0xFFFF, 0x1002, &value, 4);
  };
  s->SetSink(&sink);
  ASSERT_EQ(s->Bind(0), 1);
  // The results are written on the socket's thread, so they are read only after the configuration
  // is over and the thread has been stopped.
  ASSERT_TRUE(WaitUntil([&] { return sink.configured.load(); }));
  s->Shutdown();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  // A request below the current size leaves the buffer as it is, hence the comparison with the
  // sizes read before the bind. They can still be read after Shutdown, until Release.
  EXPECT_GE(s->GetBufferSize(false), sendBefore) << "never shrunk";
  EXPECT_GE(s->GetBufferSize(true), recvBefore) << "never shrunk";
  EXPECT_GE(s->GetBufferSize(true), 2 * 16384);

  const int32_t value = 65536;
  EXPECT_EQ(s->SetOption(0xFFFF, 0x1001, &value, 2), 0) << "length must be 4";
  EXPECT_EQ(s->SetOption(0xFFFF, 0x1001, nullptr, 4), 0);
  EXPECT_EQ(s->SetOption(0xFFFF, 0x0004, &value, 4), 0) << "unsupported option";
  EXPECT_EQ(s->SetOption(6, 0x1002, &value, 4), 0) << "unsupported level";
  s->Release();
}

TEST_F(NetSocket, SendToRefusesAfterShutdownAndOnAPortAbove65535) {
  INetSocket* s = net->CreateUDPSocket(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SendTo("x", 1, kLoopback, 0x10000), 0);
  s->Shutdown();
  // Port 9 is in range, so only the Shutdown explains this refusal; the call above was refused for
  // its port while the socket was open.
  EXPECT_EQ(s->SendTo("x", 1, kLoopback, 9), 0);
  s->Shutdown();  // twice is harmless
  s->Release();
}

// ---- Threads of the socket ------------------------------------------------------

typedef NetModuleFixture NetSocketConcurrency;

// Sends small datagrams to port as fast as it can until stopped.
class Flood {
 public:
  // The thread starts in the constructor body, when the socket pointer and both atomics are
  // initialised, because it uses them at once. The port is captured by value, since the parameter
  // is gone once the constructor returns.
  Flood(INetModule* net, uint32_t port) : m_pSocket(net->CreateUDPSocket(nullptr)) {
    m_thread = std::thread([this, port] {
      char payload[64] = {};
      while (!m_bStop.load()) {
        m_pSocket->SendTo(payload, sizeof(payload), kLoopback, port);
        m_sent.fetch_add(1);
        // Yields after every 64th datagram, so the receiving thread gets processor time even on a
        // machine with few cores.
        if ((m_sent.load() & 63) == 0) std::this_thread::yield();
      }
    });
  }
  ~Flood() {
    m_bStop.store(true);
    // The join has to come before the Release: until then the thread may be inside SendTo on this
    // socket.
    m_thread.join();
    m_pSocket->Release();
  }

 private:
  INetSocket* m_pSocket;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_sent{0};
  std::thread m_thread;
};

TEST_F(NetSocketConcurrency, TimeOutComesPeriodicallyWhetherIdleOrFlooded) {
  RecordingSink sink;
  sink.keep = false;
  BoundSocket server(net, &sink);
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(WaitUntil([&] { return sink.timeouts.load() >= 5; })) << "idle";
  {
    Flood flood(net, server.port());
    ASSERT_TRUE(WaitUntil([&] { return sink.recvs.load() > 1000; }));
    // Read while the flood is already running, so the five further time-outs must come between
    // datagrams and not from the idle phase.
    const int before = sink.timeouts.load();
    EXPECT_TRUE(WaitUntil([&] { return sink.timeouts.load() >= before + 5; })) << "flooded";
  }
}

TEST_F(NetSocketConcurrency, NoCallbackReachesTheSinkAfterShutdownReturns) {
  for (int round = 0; round < 5; ++round) {
    RecordingSink sink;
    sink.keep = false;
    BoundSocket server(net, &sink);
    ASSERT_TRUE(server.ok());
    Flood flood(net, server.port());
    // The threshold grows from 100 to 500 over the rounds, so Shutdown meets the receive thread at
    // different moments.
    ASSERT_TRUE(WaitUntil([&] { return sink.recvs.load() > 100 * (round + 1); }));
    server->Shutdown();
    // The flood goes on sending during and after Shutdown, so a receive thread still alive would
    // raise this count within the pause below. The sink is local to the round, and a late callback
    // would reach a destroyed object.
    const int after = sink.callbacks.load();
    EXPECT_EQ(sink.leaves.load(), 1);
    port::Sleep(30);
    EXPECT_EQ(sink.callbacks.load(), after);
  }
}

TEST_F(NetSocketConcurrency, ShutdownAndReleaseFromInsideACallback) {
  RecordingSink sink;
  sink.keep = false;
  CNetSocket* s = static_cast<CNetSocket*>(net->CreateUDPSocket(&sink));
  ASSERT_NE(s, nullptr);
  std::atomic<int> recvsAfterShutdown{0};
  std::atomic<bool> shut{false};
  sink.onRecv = [&](const char*, uint32_t, uint32_t, uint32_t) {
    // The first datagram shuts the socket; the flag is set before Shutdown, so any datagram
    // delivered later, even from the same batch, is counted instead of releasing the socket twice.
    if (shut.load()) {
      recvsAfterShutdown.fetch_add(1);
      return;
    }
    shut.store(true);
    s->Shutdown();  // returns at once: it cannot wait for its own thread
    s->Release();   // the object goes when this callback has returned
  };
  s->SetSink(&sink);
  ASSERT_EQ(s->Bind(0), 1);
  // Read before the flood starts, because after the first datagram the callback may already have
  // released s. The test makes no Release of its own.
  const uint32_t port = s->GetLocalPort();
  {
    Flood flood(net, port);
    // The leave callback is awaited because the sink and the captured variables are locals of this
    // test and must outlive the socket's thread.
    ASSERT_TRUE(WaitUntil([&] { return sink.leaves.load() == 1; }));
  }
  EXPECT_EQ(recvsAfterShutdown.load(), 0);
}

TEST_F(NetSocketConcurrency, ManyThreadsSendThroughOneSocketAtOnce) {
  const int kThreads = 8;
  const int kPerThread = 500;
  RecordingSink sink;
  BoundSocket server(net, &sink);
  ASSERT_TRUE(server.ok());
  INetSocket* shared = net->CreateUDPSocket(nullptr);
  ASSERT_NE(shared, nullptr);

  // Datagram: thread, sequence, then bytes derived from both.
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        char d[200];
        d[0] = static_cast<char>(t);
        d[1] = static_cast<char>(seq & 0xFF);
        // The sequence does not fit in one byte: 499 is stored as 0xF3 and 1, and read back as 243
        // | 256 = 499.
        d[2] = static_cast<char>(seq >> 8);
        for (size_t i = 3; i < sizeof(d); ++i) d[i] = static_cast<char>(t * 31 + seq + i);
        if (shared->SendTo(d, sizeof(d), kLoopback, server.port()) != 1) ++refused;
        if (seq % 50 == 49) port::Sleep(1);  // let the receiver keep up
      }
    });
  }
  for (std::thread& th : senders) th.join();
  shared->Release();
  // The result is ignored on purpose: where the system drops datagrams the count is never reached,
  // and the checks on content still apply.
  WaitUntil([&] { return sink.recvs.load() >= kThreads * kPerThread; }, 5000);
  server->Shutdown();

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  int corrupt = 0;
  int duplicates = 0;
  for (const Received& r : sink.Datagrams()) {
    const int t = static_cast<unsigned char>(r.bytes[0]);
    // The casts to unsigned char keep a byte such as 0xF3 from becoming negative where char is
    // signed, which would spoil the combined number.
    const int seq = static_cast<unsigned char>(r.bytes[1]) | static_cast<unsigned char>(r.bytes[2]) << 8;
    // The range checks come first, because t and seq later index the table of seen datagrams.
    bool ok = r.uLen == 200 && t < kThreads && seq < kPerThread;
    for (size_t i = 3; ok && i < 200; ++i) ok = r.bytes[i] == static_cast<char>(t * 31 + seq + i);
    if (!ok) {
      ++corrupt;
      continue;
    }
    if (seen[t][seq]) ++duplicates;
    seen[t][seq] = true;
  }
  // A full send buffer makes a send wait, never refuses the datagram.
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(duplicates, 0);
  // Loopback loses nothing while the receive buffer holds the whole burst
  // (the library raises it to 64 MiB, stored doubled; a system that allows
  // less may drop, but never corrupts).
  if (server->GetBufferSize(true) >= 2 * CUdpEndpoint::kReceiveBufferFloor) {
    // All 8 * 500 = 4000 datagrams are expected.
    EXPECT_EQ(sink.recvs.load(), kThreads * kPerThread);
  }
}

// ---- Timer service ----------------------------------------------------------------

class CountingTimer : public INetTimerSink {
 public:
  // Runs on the service's thread. inCall covers the whole call including the hook, and calls rises
  // only after the tick is stored and the hook has returned, so a test that sees calls reach n
  // finds at least n ticks.
  void OnTimer(uint32_t uValue) override {
    inCall.store(true);
    {
      std::lock_guard<std::mutex> lock(mu);
      ticks.push_back(uValue);
    }
    // Called with the mutex already released, so a slow hook does not block a thread that reads
    // Ticks.
    if (onTimer) onTimer();
    calls.fetch_add(1);
    inCall.store(false);
  }
  uint32_t GetInterval() override { return 1000; }
  std::vector<uint32_t> Ticks() {
    std::lock_guard<std::mutex> lock(mu);
    return ticks;
  }

  std::function<void()> onTimer;
  std::atomic<int> calls{0};
  std::atomic<bool> inCall{false};

 private:
  std::mutex mu;
  std::vector<uint32_t> ticks;
};

typedef NetModuleFixture NetTimerServiceConcurrency;

TEST_F(NetTimerServiceConcurrency, CallsEveryRegisteredSinkUntilUnregistered) {
  INetTimerService* timers = net->GetTimerService();
  ASSERT_NE(timers, nullptr);
  CountingTimer a, b;
  EXPECT_EQ(timers->Register(nullptr, 10), 0);
  // An interval of 0 is refused, just as a null sink is; the same sink is then accepted with 5.
  EXPECT_EQ(timers->Register(&a, 0), 0);
  ASSERT_EQ(timers->Register(&a, 5), 1);
  ASSERT_EQ(timers->Register(&b, 7), 1);
  ASSERT_TRUE(WaitUntil([&] { return a.calls.load() >= 3 && b.calls.load() >= 3; }));

  EXPECT_EQ(timers->Unregister(&a), 1);
  const int frozen = a.calls.load();
  EXPECT_FALSE(a.inCall.load());
  const int bBefore = b.calls.load();
  // Three more calls of b show that the service still runs, and give a wrongly kept registration
  // of a the time to show itself.
  ASSERT_TRUE(WaitUntil([&] { return b.calls.load() >= bBefore + 3; })) << "b goes on";
  EXPECT_EQ(a.calls.load(), frozen) << "no call after Unregister returned";
  EXPECT_EQ(timers->Unregister(&a), 0) << "not registered any more";
  // b is still registered here: Release ends its calls without an Unregister, and waits as
  // Unregister does.
  timers->Release();
  const int bFrozen = b.calls.load();
  port::Sleep(30);
  EXPECT_EQ(b.calls.load(), bFrozen) << "no call after Release returned";
}

TEST_F(NetTimerServiceConcurrency, UnregisterWaitsForTheCallInFlight) {
  INetTimerService* timers = net->GetTimerService();
  CountingTimer slow;
  std::atomic<bool> entered{false};
  slow.onTimer = [&] {
    entered.store(true);
    port::Sleep(50);
  };
  ASSERT_EQ(timers->Register(&slow, 1), 1);
  // Waits until the 50 ms call has begun, so that Unregister is made while it is still running.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  timers->Unregister(&slow);
  EXPECT_FALSE(slow.inCall.load()) << "Unregister returned while OnTimer still ran";
  timers->Release();
}

TEST_F(NetTimerServiceConcurrency, UnregisterAndReleaseFromInsideACallback) {
  INetTimerService* timers = net->GetTimerService();
  CountingTimer self, other;
  std::atomic<int> released{0};
  // Unregister waits for a call in flight, but here it is made from that very call, and must
  // return without waiting for itself.
  self.onTimer = [&] { timers->Unregister(&self); };
  other.onTimer = [&] {
    if (released.fetch_add(1) == 0) timers->Release();  // freed after this call returns
  };
  ASSERT_EQ(timers->Register(&self, 1), 1);
  // self has to be finished with the service before other is registered, since the first call of
  // other releases it.
  ASSERT_TRUE(WaitUntil([&] { return self.calls.load() == 1; }));
  ASSERT_EQ(timers->Register(&other, 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return other.calls.load() == 1; }));
  // At an interval of 1 ms this leaves room for many more calls, so a registration that survived
  // would raise the counts.
  port::Sleep(20);
  EXPECT_EQ(self.calls.load(), 1);
  EXPECT_EQ(other.calls.load(), 1);
}

TEST_F(NetTimerServiceConcurrency, EachGetTimerServiceIsAServiceOfItsOwn) {
  INetTimerService* first = net->GetTimerService();
  INetTimerService* second = net->GetTimerService();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  CountingTimer a, b;
  ASSERT_EQ(first->Register(&a, 2), 1);
  ASSERT_EQ(second->Register(&b, 2), 1);
  first->Release();  // as a module's Stop does
  ASSERT_TRUE(WaitUntil([&] { return b.calls.load() >= 3; })) << "the other service goes on";
  second->Release();
  INetTimerService* third = net->GetTimerService();  // as the next Start does
  // a was registered with the first service when that was released; a new service accepts it
  // again, and the count goes on from its old value.
  ASSERT_EQ(third->Register(&a, 2), 1);
  const int before = a.calls.load();
  EXPECT_TRUE(WaitUntil([&] { return a.calls.load() >= before + 3; }));
  third->Release();
}

TEST_F(NetTimerServiceConcurrency, HonoursTheTimeScale) {
  port::SetTimeScale(20.0);
  INetTimerService* timers = net->GetTimerService();
  CountingTimer t;
  // Both start times are taken before Register, so the measured spans can only be longer than the
  // true ones, which suits checks of lower bounds.
  const uint64_t start = static_cast<uint64_t>(port::GetTickCount());
  const auto realStart = std::chrono::steady_clock::now();
  ASSERT_EQ(timers->Register(&t, 200), 1);  // 10 ms of real time at scale 20
  ASSERT_TRUE(WaitUntil([&] { return t.calls.load() >= 5; }));
  const auto realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();
  timers->Release();

  // Lower bounds only: never early, on either clock. The tick counter reads
  // in steps of up to scale ms, hence the slack.
  EXPECT_GE(realMs, 5 * 10 - 1);
  const std::vector<uint32_t> ticks = t.Ticks();
  // The slack of 40 is two steps of 20 ms, one for each reading of the tick counter, so the first
  // call may show 160 at the least.
  EXPECT_GE(port::Elapsed(ticks[0], static_cast<uint32_t>(start)), 200u - 40u);
  // Measured from the registration: a late first call may be followed by
  // calls that catch up with the schedule, but none comes before its time.
  EXPECT_GE(port::Elapsed(ticks[4], static_cast<uint32_t>(start)), 5u * 200u - 40u);
}

}  // namespace
