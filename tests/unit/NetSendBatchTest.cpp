// SPDX-License-Identifier: MIT
// Held sends of the network library over loopback: what a receive thread
// sends during a batch of callbacks, and what a thread sends between
// WirevaleBeginSendBatch and WirevaleEndSendBatch, arrives whole, once and
// in order per destination; other threads' sends are not held; a callback
// that fails does not keep the batch back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetInterfaces.h"
#include "net/NetSocket.h"
#include "net/SendBatch.h"
#include "platform/FailureGuard.h"
#include "support/NetTestSupport.h"

using namespace nettest;  // NOLINT: the helpers of every test here

namespace {

// Datagram k of a numbered series: "k:" then filler up to uLen bytes.
std::string Numbered(int k, size_t uLen) {
  std::string d = std::to_string(k) + ":";
  while (d.size() < uLen) d.push_back(static_cast<char>('a' + (k + d.size()) % 26));
  return d;
}

std::vector<std::string> Texts(const std::vector<Received>& got) {
  std::vector<std::string> out;
  for (const Received& r : got) out.emplace_back(r.bytes.begin(), r.bytes.end());
  return out;
}

// The series that one test sends: every seventh datagram too long to be
// held, the rest of varied sizes up to the largest that is held.
std::vector<std::string> Series(int n) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    const size_t len = k % 7 == 6 ? CSendBatch::kSlotBytes + 1 : 8 + (k * 97) % (CSendBatch::kSlotBytes - 8);
    out.push_back(Numbered(k, len));
  }
  return out;
}

int* volatile g_null = nullptr;
__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteThroughNull() { *g_null = 1; }

}  // namespace

typedef NetModuleFixture NetSendBatch;

// One callback sends 150 datagrams (more than a batch holds) to two peers
// through two sockets, mixed with datagrams too long to hold: each peer gets
// all of its own, whole and in the order sent.
TEST_F(NetSendBatch, AReceiveBatchKeepsEveryDatagramAndItsOrderPerDestination) {
  RecordingSink serverSink, otherSink, peerA, peerB;
  BoundSocket server(net, &serverSink), other(net, &otherSink), a(net, &peerA), b(net, &peerB);
  ASSERT_TRUE(server.ok() && other.ok() && a.ok() && b.ok());
  const std::vector<std::string> series = Series(150);
  std::vector<std::string> toA, toB, toAFromOther;
  serverSink.onRecv = [&](const char*, uint32_t, uint32_t, uint32_t) {
    for (size_t k = 0; k < series.size(); ++k) {
      const std::string& d = series[k];
      // Runs of one socket and one peer, of varying length.
      CNetSocket* via = k % 11 < 8 ? server.get() : other.get();
      const uint32_t to = k % 5 < 3 ? a.port() : b.port();
      ASSERT_EQ(via->SendTo(d.data(), static_cast<uint32_t>(d.size()), kLoopback, to), 1);
    }
  };
  for (size_t k = 0; k < series.size(); ++k) {
    if (k % 5 >= 3) toB.push_back(series[k]);
    else if (k % 11 < 8) toA.push_back(series[k]);
    else toAFromOther.push_back(series[k]);
  }
  ASSERT_EQ(a->SendTo("go", 2, kLoopback, server.port()), 1);
  ASSERT_TRUE(WaitUntil([&] { return peerA.recvs.load() + peerB.recvs.load() == 150; }));

  std::vector<std::string> gotAFromServer, gotAFromOther;
  for (const Received& r : peerA.Datagrams()) {
    (r.uPort == server.port() ? gotAFromServer : gotAFromOther).emplace_back(r.bytes.begin(), r.bytes.end());
  }
  EXPECT_EQ(gotAFromServer, toA);
  EXPECT_EQ(gotAFromOther, toAFromOther);
  EXPECT_EQ(Texts(peerB.Datagrams()), toB);
}

// A thread's own holding: nested brackets send only at the outermost end,
// everything arrives in order, a datagram that the system refuses does not
// stop the others, and a socket released while its datagrams are held stays
// valid for them.
TEST_F(NetSendBatch, ABracketedThreadSendsAtTheOutermostEnd) {
  RecordingSink peerSink;
  BoundSocket peer(net, &peerSink);
  ASSERT_TRUE(peer.ok());
  INetSocket* s = net->CreateUDPSocket(nullptr);
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> series = Series(100);

  EXPECT_EQ(CSendBatch::Current(), nullptr);
  ASSERT_EQ(WirevaleBeginSendBatch(), 1);
  for (size_t k = 0; k < 50; ++k) {
    ASSERT_EQ(s->SendTo(series[k].data(), static_cast<uint32_t>(series[k].size()), kLoopback, peer.port()), 1);
  }
  ASSERT_EQ(WirevaleBeginSendBatch(), 1);
  // The system refuses a datagram to port 0 when the batch leaves: it is
  // skipped, the rest still go.
  ASSERT_EQ(s->SendTo("refused", 7, kLoopback, 0), 1);
  for (size_t k = 50; k < 100; ++k) {
    ASSERT_EQ(s->SendTo(series[k].data(), static_cast<uint32_t>(series[k].size()), kLoopback, peer.port()), 1);
  }
  WirevaleEndSendBatch();
  EXPECT_NE(CSendBatch::Current(), nullptr) << "the inner end sends nothing";
  s->Release();  // held datagrams keep the socket
  WirevaleEndSendBatch();
  EXPECT_EQ(CSendBatch::Current(), nullptr);
  WirevaleEndSendBatch();  // one too many: harmless

  ASSERT_TRUE(WaitUntil([&] { return peerSink.recvs.load() == 100; }));
  EXPECT_EQ(Texts(peerSink.Datagrams()), series);
}

// Runs of datagrams of one length to one peer (a stream's segment: equal
// data packets, a shorter key packet) leave as one buffer that the system
// cuts, and a receiving socket of the library takes such runs in one piece:
// each datagram still arrives alone, whole and in order - longer than a run
// allows, empty, or around a run that the system refuses.
TEST_F(NetSendBatch, RunsOfEqualDatagramsArriveOneByOne) {
  RecordingSink peerSink;
  BoundSocket peer(net, &peerSink);
  ASSERT_TRUE(peer.ok());
  INetSocket* s = net->CreateUDPSocket(nullptr);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> expected;
  int k = 0;
  auto run = [&](int n, size_t uLen, uint32_t uPort) {
    for (int i = 0; i < n; ++i, ++k) {
      const std::string d = uLen == 0 ? std::string() : Numbered(k, uLen);
      ASSERT_EQ(s->SendTo(d.data(), static_cast<uint32_t>(d.size()), kLoopback, uPort), 1);
      if (uPort != 0) expected.push_back(d);
    }
  };
  ASSERT_EQ(WirevaleBeginSendBatch(), 1);
  run(40, 464, peer.port());  // 40 data packets and their key packet
  run(1, 200, peer.port());
  run(5, 16, 0);  // refused by the system when the batch leaves
  run(6, 16, peer.port());
  run(1, 0, peer.port());
  run(3, 464, peer.port());
  WirevaleEndSendBatch();
  ASSERT_EQ(WirevaleBeginSendBatch(), 1);
  run(120, 464, peer.port());  // more than the batch holds
  WirevaleEndSendBatch();
  s->Release();

  ASSERT_TRUE(WaitUntil([&] { return peerSink.recvs.load() == static_cast<int>(expected.size()); }));
  EXPECT_EQ(Texts(peerSink.Datagrams()), expected);
}

// A callback that throws, or that fails inside a guard as the module's
// callbacks do, still has its datagrams sent, and the next batch is served.
TEST_F(NetSendBatch, AReceiveBatchIsSentEvenWhenACallbackFails) {
  struct Case {
    const char* name;
    void (*fail)();
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("host failure"); }},
      {"fault under a guard", [] { port::CallGuarded([] { WriteThroughNull(); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink serverSink, peerSink;
    BoundSocket server(net, &serverSink), peer(net, &peerSink);
    ASSERT_TRUE(server.ok() && peer.ok());
    serverSink.onRecv = [&](const char* p, uint32_t len, uint32_t ip, uint32_t from) {
      server->SendTo(p, len, ip, from);
      c.fail();
    };
    ASSERT_EQ(peer->SendTo("one", 3, kLoopback, server.port()), 1);
    ASSERT_TRUE(WaitUntil([&] { return peerSink.recvs.load() == 1; }));
    ASSERT_EQ(peer->SendTo("two", 3, kLoopback, server.port()), 1);
    ASSERT_TRUE(WaitUntil([&] { return peerSink.recvs.load() == 2; }));
    EXPECT_EQ(Texts(peerSink.Datagrams()), (std::vector<std::string>{"one", "two"}));
  }
}

typedef NetModuleFixture NetSendBatchConcurrency;

// While the receive thread is inside a callback, with a datagram of its own
// held, another thread's send through the same socket goes out at once.
TEST_F(NetSendBatchConcurrency, ASendFromAnotherThreadIsNotHeldUntilTheBatchEnds) {
  RecordingSink serverSink, peerSink;
  BoundSocket server(net, &serverSink), peer(net, &peerSink);
  ASSERT_TRUE(server.ok() && peer.ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inCallback{false};
  serverSink.onRecv = [&](const char*, uint32_t, uint32_t ip, uint32_t from) {
    server->SendTo("held", 4, ip, from);
    inCallback.store(true);
    released.wait();
  };
  ASSERT_EQ(peer->SendTo("go", 2, kLoopback, server.port()), 1);
  ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
  ASSERT_EQ(server->SendTo("direct", 6, kLoopback, peer.port()), 1);
  const bool directArrived = WaitUntil([&] { return peerSink.recvs.load() == 1; });
  release.set_value();
  EXPECT_TRUE(directArrived);
  ASSERT_TRUE(WaitUntil([&] { return peerSink.recvs.load() == 2; }));
  EXPECT_EQ(Texts(peerSink.Datagrams()), (std::vector<std::string>{"direct", "held"}));
}
