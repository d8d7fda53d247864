// SPDX-License-Identifier: MIT
// Retransmission of acknowledged single packets: resent every 4000 ms (the
// 5th tick after the send, then every 4th), given up after the fifth resend
// with OnSessionPacketTimeOut, released on acknowledgement or removal.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/IMHead.h"
#include "support/SendPathSupport.h"

using sendtest::FakeUDPSession;
using sendtest::GeneralLogCapture;
using sendtest::HostCall;
using sendtest::SendHarness;

namespace {

// Ticks one by one up to `to` and notes at which ticks the packet went out.
std::vector<int> ResendTicks(SendHarness& h, int to) {
  std::vector<int> ticks;
  for (int t = 1; t <= to; ++t) {
    const size_t before = h.Sent().size();
    h.Tick();
    if (h.Sent().size() > before) ticks.push_back(t);
  }
  return ticks;
}

}  // namespace

TEST(UDPPacketEvent, ANeverAcknowledgedPacketGoesOutSixTimesThenTheHostIsTold) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 40);
  h.SendSingle(&s, true, 100);
  EXPECT_EQ(ResendTicks(h, 28), (std::vector<int>{5, 9, 13, 17, 21}));
  const std::vector<SentDatagram> sent = h.Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (const SentDatagram& d : sent) {
    EXPECT_EQ(d.bytes, sent[0].bytes) << "the same datagram every time";
    EXPECT_EQ(LoadHead(d.bytes.data()).uSeq, 40u);
    EXPECT_EQ(LoadHead(d.bytes.data()).ucFlags, 0x01);
  }
  EXPECT_EQ(h.sink.Calls(), (std::vector<HostCall>{sendtest::PacketTimeOut(&s)}));
  EXPECT_TRUE(h.AllReturned());

  // An acknowledgement after the give-up finds nothing.
  h.Ack(&s, 0, 40, 0);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(h.sink.Count(), 1u);
}

TEST(UDPPacketEvent, AnAcknowledgementBetweenResendsStopsThem) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s, 40);
  h.SendSingle(&s, true);
  h.SendSingle(&s, true);
  h.Tick(9);  // two resends each
  EXPECT_EQ(h.Sent().size(), 6u);
  h.Ack(&s, 0, 41, 0);
  h.ClearSent();
  h.Tick(12);
  ASSERT_EQ(h.Sent().size(), 3u) << "only packet 40 goes on";
  for (const IMHead& x : h.SentHeads()) EXPECT_EQ(x.uSeq, 40u);
  EXPECT_EQ(h.sink.Calls(), (std::vector<HostCall>{sendtest::PacketTimeOut(&s)}));
  EXPECT_TRUE(h.AllReturned());
}

TEST(UDPPacketEvent, RemovalBeforeTheGiveUpTellsTheHostNothing) {
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  h.SendSingle(&s, true);
  h.Tick(6);
  h.Remove(&s);
  EXPECT_TRUE(h.AllReturned());
  h.ClearSent();
  h.Tick(30);
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_TRUE(h.sink.Calls().empty());
}

TEST(UDPPacketEvent, AHostFailureAtTheGiveUpStillReleasesPacketAndEvent) {
  GeneralLogCapture log;
  SendHarness h;
  FakeUDPSession s(5);
  h.Create(&s);
  h.SendSingle(&s, true);
  h.sink.onCall = [](const HostCall&) { throw std::runtime_error("host"); };
  h.Tick(21);
  EXPECT_EQ(h.sink.Count(), 1u);
  EXPECT_TRUE(h.AllReturned());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"exception CUDPPacketEvent::OnEnd"}));
}
