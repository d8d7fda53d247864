// SPDX-License-Identifier: MIT
// Helpers for the tests of the network library over loopback: a sink that
// records every callback of a socket, a socket bound to a system-chosen
// port, and a fixture that makes the network module.
#ifndef DGRAMFLOW_TESTS_SUPPORT_NETTESTSUPPORT_H_
#define DGRAMFLOW_TESTS_SUPPORT_NETTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NetInterfaces.h"
#include "net/NetSocket.h"
#include "platform/Port.h"

namespace nettest {

const uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, first octet in the low byte

// Polls pred until it holds; gives up after a generous bound so that a
// fault fails the test instead of hanging it. Nothing is timed by it.
inline bool WaitUntil(const std::function<bool()>& pred, uint32_t limitMs = 20000) {
  for (uint32_t waited = 0; waited < limitMs; ++waited) {
    if (pred()) return true;
    port::Sleep(1);
  }
  return pred();
}

struct Received {
  std::vector<char> bytes;
  uint32_t uLen;
  uint32_t uIP;
  uint32_t uPort;
};

// Records every callback of a socket, in order. Callbacks come on the
// socket's receive thread; the test thread reads under mu.
class RecordingSink : public INetSocketSink, public INetThreadSink {
 public:
  void OnRecv(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override {
    Note('R');
    {
      std::lock_guard<std::mutex> lock(mu);
      if (keep) received.push_back(Received{std::vector<char>(pData, pData + uLen), uLen, uIP, uPort});
    }
    recvs.fetch_add(1);
    if (onRecv) onRecv(pData, uLen, uIP, uPort);
  }
  void OnTimeOut(uint32_t) override {
    Note('T');
    timeouts.fetch_add(1);
  }
  void OnConfigure() override {
    Note('C');
    if (onConfigure) onConfigure();
    configured.store(true);
  }
  void OnThreadEnter() override { Note('E'); }
  void OnThreadLeave() override {
    Note('L');
    leaves.fetch_add(1);
  }

  std::string Order() {
    std::lock_guard<std::mutex> lock(mu);
    return order;
  }
  std::vector<Received> Datagrams() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }

  std::function<void(const char*, uint32_t, uint32_t, uint32_t)> onRecv;
  std::function<void()> onConfigure;
  bool keep = true;  // set before Bind
  std::atomic<bool> configured{false};
  std::atomic<int> recvs{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> leaves{0};
  std::atomic<int> callbacks{0};

 private:
  void Note(char kind) {
    callbacks.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu);
    // Keep the order of the first events and every non-datagram one.
    if (order.size() < 64 || (kind != 'R' && kind != 'T')) order.push_back(kind);
  }
  std::mutex mu;
  std::string order;
  std::vector<Received> received;
};

// A library socket bound to a system-chosen port, released at the end. Its
// OnConfigure asks for the buffer sizes that the read queue asks for; the
// constructor returns once that has happened.
class BoundSocket {
 public:
  BoundSocket(INetModule* net, RecordingSink* sink) {
    m_pSocket = static_cast<CNetSocket*>(net->CreateUDPSocket(sink));
    if (m_pSocket == nullptr) return;
    CNetSocket* s = m_pSocket;
    sink->onConfigure = [s] {
      const int32_t value = 16384;
      s->SetOption(0xFFFF, 0x1001, &value, 4);
      s->SetOption(0xFFFF, 0x1002, &value, 4);
    };
    m_pSocket->SetSink(sink);
    m_bBound = m_pSocket->Bind(0) == 1 && WaitUntil([sink] { return sink->configured.load(); });
  }
  ~BoundSocket() {
    if (m_pSocket != nullptr) m_pSocket->Release();
  }
  bool ok() const { return m_pSocket != nullptr && m_bBound; }
  CNetSocket* operator->() const { return m_pSocket; }
  CNetSocket* get() const { return m_pSocket; }
  uint32_t port() const { return m_pSocket->GetLocalPort(); }

 private:
  CNetSocket* m_pSocket = nullptr;
  bool m_bBound = false;
};

class NetModuleFixture : public testing::Test {
 protected:
  void SetUp() override {
    net = CreateNetModule();
    ASSERT_NE(net, nullptr);
  }
  void TearDown() override {
    net->Release();
    port::SetTimeScale(1.0);
  }
  INetModule* net = nullptr;
};

}  // namespace nettest

#endif  // DGRAMFLOW_TESTS_SUPPORT_NETTESTSUPPORT_H_
