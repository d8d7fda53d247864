// SPDX-License-Identifier: MIT
// The peer library's socket over loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"

using namespace dgfclient;

namespace {

const uint32_t kLocalhost = MakeIPv4(127, 0, 0, 1);

}  // namespace

// A holding socket sends runs of equal datagrams to one address (a stream's
// segment) as one buffer, and a receiving socket that takes such a run in
// one piece hands its datagrams out one by one: every datagram arrives
// whole and in order - a shorter last one, runs longer than one buffer
// takes, datagrams to another address in between, an oversize one that is
// never held.
TEST(ClientSocketTest, HeldRunsArriveOneByOneInOrder) {
  CClientSocket tx, rxA, rxB;
  ASSERT_TRUE(tx.Open(kLocalhost, 0, 1 << 20));
  ASSERT_TRUE(rxA.Open(kLocalhost, 0, 1 << 20));
  ASSERT_TRUE(rxB.Open(kLocalhost, 0, 1 << 20));
  std::vector<std::string> toA, toB;
  int k = 0;
  auto send = [&](int n, size_t uLen, bool bToA) {
    for (int i = 0; i < n; ++i, ++k) {
      std::string d = std::to_string(k) + ":";
      while (d.size() < uLen) d.push_back(static_cast<char>('a' + (k + d.size()) % 26));
      ASSERT_TRUE(tx.SendTo(d.data(), static_cast<uint32_t>(d.size()), kLocalhost,
                            bToA ? rxA.LocalPort() : rxB.LocalPort()));
      (bToA ? toA : toB).push_back(d);
    }
  };
  {
    CClientSocket::CHold hold(tx);
    send(8, 464, true);
    send(1, 300, true);  // the key packet closes the run
    send(3, 16, false);
    send(150, 464, true);
    {
      CClientSocket::CHold inner(tx);
      send(2, 16, true);
    }
    send(1, 3000, true);
    send(5, 464, true);
  }
  auto receive = [](CClientSocket& rx, size_t uCount) {
    std::vector<std::string> got;
    char buf[2048];
    while (got.size() < uCount && rx.WaitReadable(2000)) {
      uint32_t ip = 0;
      uint16_t port = 0;
      int32_t n;
      while ((n = rx.RecvFrom(buf, sizeof buf, &ip, &port)) >= 0)
        got.emplace_back(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf);
    }
    return got;
  };
  std::vector<std::string> gotA = receive(rxA, toA.size());
  ASSERT_EQ(gotA.size(), toA.size());
  for (size_t i = 0; i < toA.size(); ++i) EXPECT_EQ(gotA[i], toA[i].substr(0, 2048)) << i;
  EXPECT_EQ(receive(rxB, toB.size()), toB);
}
