// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DgramFlow.h"
#include "module/UDPModule.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "recv/UDPReadQueue.h"
#include "runtime/RequestQueue.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "support/MemoryNetModule.h"
#include "support/NullModuleSink.h"
#include "support/ReceiveHarness.h"

namespace {

// Every test starts and ends without a module object.
class UDPModuleTest : public testing::Test {
 protected:
  void TearDown() override {
    if (CUDPModule::Instance() != nullptr) CUDPModule::Instance()->Release();
  }
  CUDPModule* Module() { return CUDPModule::Instance(); }

  // Waits until every send thread has handled at least `ticks` ticks.
  static bool WaitForTicks(CUDPModule* module, uint32_t ticks) {
    for (int i = 0; i < 6000; ++i) {
      bool all = true;
      for (CUDPSendQueueThread* t : module->SendThreads()) all = all && t->GetHandler()->GetTickCount() >= ticks;
      if (all) return true;
      port::Sleep(1);
    }
    return false;
  }

  MemoryNetModule m_net;
  NullModuleSink m_sink;
};

TEST_F(UDPModuleTest, CreateReturnsTheSingletonAndReleaseForgetsIt) {
  IUDPModule* a = CreateUDPModule(&m_net);
  IUDPModule* b = CreateUDPModule(&m_net);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(Module()->OwnsNetModule());
  a->Release();
  EXPECT_EQ(Module(), nullptr);
  a = nullptr;
  // Release without a module does nothing; a new Create makes a new object.
  EXPECT_NE(CreateUDPModule(&m_net), nullptr);
}

// The receive budget is a process-wide setting read by Start and split
// between the ports: 3 MiB is 6144 buffers, 3072 per port, of which single
// packets keep an eighth to themselves.
TEST_F(UDPModuleTest, StartSplitsTheReceiveBudgetBetweenThePorts) {
  EXPECT_EQ(DgramFlowGetReceiveBudget(), static_cast<uint32_t>(DGRAMFLOW_DEFAULT_RECEIVE_BUDGET_MIB));
  struct Case {
    uint32_t uMiB, uLimit, uStreamLimit;
  };
  for (const Case& c : {Case{3, 3072, 2688}, Case{0, 0xFFFFFFFFu, 0xFFFFFFFFu},
                        Case{DGRAMFLOW_DEFAULT_RECEIVE_BUDGET_MIB, 65536, 57344}}) {
    SCOPED_TRACE(c.uMiB);
    DgramFlowSetReceiveBudget(c.uMiB);
    EXPECT_EQ(DgramFlowGetReceiveBudget(), c.uMiB);
    IUDPModule* module = CreateUDPModule(&m_net);
    module->AddPort(5000);
    module->AddPort(5001);
    ASSERT_EQ(module->Start(1, 100, &m_sink), 1);
    for (CUDPReadQueue* queue : Module()->ReadQueues()) {
      EXPECT_EQ(queue->GetBufferLimit(), c.uLimit);
      EXPECT_EQ(queue->GetStreamBufferLimit(), c.uStreamLimit);
    }
    EXPECT_EQ(module->Stop(), 1);
  }
}

TEST_F(UDPModuleTest, StartAndStopFollowTheirStates) {
  IUDPModule* module = CreateUDPModule(&m_net);
  module->AddPort(5000);
  module->AddPort(5001);
  EXPECT_EQ(module->Stop(), 0);  // not started
  ASSERT_EQ(module->Start(2, 100, &m_sink), 1);
  module->AddPort(5002);  // too late: not opened
  NullModuleSink other;
  EXPECT_EQ(module->Start(3, 7, &other), 0);
  EXPECT_EQ(Module()->m_pSink, &m_sink);
  EXPECT_EQ(Module()->m_nMaxSessions, 100);
  EXPECT_EQ(Module()->m_SendThreads.size(), 2u);

  // One socket and read queue per port, with port index i for the i-th port.
  ASSERT_EQ(m_net.SocketCount(), 2u);
  ASSERT_EQ(Module()->ReadQueues().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m_net.Socket(i)->Port(), 5000 + i);
    EXPECT_EQ(m_net.Socket(i)->Sink(), Module()->ReadQueues()[i]);
    EXPECT_EQ(Module()->ReadQueues()[i]->GetPortIndex(), i);
    EXPECT_EQ(Module()->ReadQueues()[i]->GetPort(), 5000 + i);
    EXPECT_EQ(m_net.Socket(i)->ThreadSink(), Module()->ThreadSink());
  }
  // The read queue asks for its buffer sizes when the socket starts receiving.
  ASSERT_TRUE(m_net.Socket(0)->StartReceiving());
  const auto options = m_net.Socket(0)->Options();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].nName, 0x1001);
  EXPECT_EQ(options[1].nName, 0x1002);
  EXPECT_EQ(options[1].nLevel, 0xFFFF);
  EXPECT_EQ(options[1].Value32(), 16384);
  ASSERT_EQ(m_net.TimerSinks().size(), 1u);
  EXPECT_EQ(m_net.TimerService(0)->Interval(Module()->TimerSink()), 1000u);

  EXPECT_EQ(module->Stop(), 1);
  EXPECT_EQ(module->Stop(), 0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m_net.Socket(i)->ShutdownCount(), 1);
    EXPECT_EQ(m_net.Socket(i)->ReleaseCount(), 1);
  }
  EXPECT_TRUE(m_net.TimerService(0)->IsReleased());
  EXPECT_TRUE(Module()->m_Ports.empty());
  EXPECT_TRUE(Module()->m_SendThreads.empty());
  EXPECT_EQ(m_net.ReleaseCount(), 0);  // the host's network module stays the host's

  // A new start opens only the ports added since.
  module->AddPort(6000);
  ASSERT_EQ(module->Start(1, 10, &m_sink), 1);
  EXPECT_EQ(m_net.SocketCount(), 3u);
  EXPECT_EQ(m_net.Socket(2)->Port(), 6000u);
}

TEST_F(UDPModuleTest, TheOneSecondTickReachesEverySendThread) {
  IUDPModule* module = CreateUDPModule(&m_net);
  ASSERT_EQ(module->Start(3, 30, &m_sink), 1);  // no port: threads and tick only
  EXPECT_EQ(m_net.SocketCount(), 0u);
  EXPECT_EQ(m_net.FireTimers(), 1);
  EXPECT_TRUE(WaitForTicks(Module(), 1));
  m_net.FireTimers();
  EXPECT_TRUE(WaitForTicks(Module(), 2));
}

TEST_F(UDPModuleTest, OverlappingTimerCallsPostOneSeriesOfTicks) {
  CreateUDPModule(&m_net);
  ASSERT_EQ(Module()->Start(2, 20, &m_sink), 1);
  // Park both send threads so nothing drains their queues, then fill the
  // second queue so that the series stops there and waits for room.
  for (CUDPSendQueueThread* t : Module()->SendThreads()) t->StopThread();
  CRequestQueue* first = Module()->SendThread(0)->GetRequestQueue();
  CRequestQueue* second = Module()->SendThread(1)->GetRequestQueue();
  QueueRequest filler = {0, CMD_KEEPALIVE, 0};
  RequestBuf rec = {sizeof(filler), &filler};
  while (second->Push(rec)) {
  }
  const uint32_t queued = second->GetCount();

  std::thread ticker([&] { Module()->TimerSink()->OnTimer(0); });
  while (first->GetCount() == 0) port::Sleep(1);  // the series is under way
  Module()->TimerSink()->OnTimer(0);              // overlaps: returns at once
  EXPECT_EQ(first->GetCount(), 1u);

  // Make room: the first call finishes its series.
  char area[64];
  RequestBuf popped[1];
  RequestBuf room = {sizeof(area), area};
  ASSERT_EQ(second->Pop(room, popped, 1), 1u);
  ticker.join();
  EXPECT_EQ(first->GetCount(), 1u);
  EXPECT_EQ(second->GetCount(), queued);  // one filler out, one tick in
}

TEST_F(UDPModuleTest, ReleaseOfAStartedModuleStopsItFirst) {
  IUDPModule* module = CreateUDPModule(&m_net);
  module->AddPort(7000);
  ASSERT_EQ(module->Start(2, 10, &m_sink), 1);
  const int32_t sessions = module->GetSessionCount();
  module->Release();
  EXPECT_EQ(Module(), nullptr);
  EXPECT_EQ(m_net.Socket(0)->ShutdownCount(), 1);
  EXPECT_EQ(m_net.Socket(0)->ReleaseCount(), 1);
  EXPECT_EQ(m_net.Socket(0)->CallsAfterRelease(), 0);
  EXPECT_EQ(sessions, 0);
}

TEST_F(UDPModuleTest, UnsettledCasesDoNotCrash) {
  IUDPModule* module = CreateUDPModule(&m_net);
  // A send thread count of 0 still gives every session a send thread.
  ASSERT_EQ(module->Start(0, 10, &m_sink), 1);
  EXPECT_EQ(Module()->m_SendThreads.size(), 1u);
  module->Stop();

  // A socket that cannot be created: that port is left out, the others run.
  m_net.FailNextSockets(1);
  module->AddPort(8000);
  module->AddPort(8001);
  ASSERT_EQ(module->Start(1, 10, &m_sink), 1);
  ASSERT_EQ(Module()->ReadQueues().size(), 1u);
  EXPECT_EQ(Module()->ReadQueues()[0]->GetPort(), 8001u);
  EXPECT_EQ(Module()->ReadQueues()[0]->GetPortIndex(), 1u);
  module->Stop();
}

// The port index is 8 bits wide: a 257th port would share the first one's
// index, and so its session ids. It is left out and named in the log.
TEST_F(UDPModuleTest, PortsAfterThe256thAreLeftOut) {
  testutil::GeneralLogCapture log;
  IUDPModule* module = CreateUDPModule(&m_net);
  for (uint32_t i = 0; i < 258; ++i) module->AddPort(10000 + i);
  ASSERT_EQ(module->Start(1, 258, &m_sink), 1);
  ASSERT_EQ(Module()->ReadQueues().size(), 256u);
  EXPECT_EQ(Module()->ReadQueues()[255]->GetPort(), 10255u);
  EXPECT_EQ(Module()->ReadQueues()[255]->GetPortIndex(), 255u);
  EXPECT_EQ(m_net.SocketCount(), 256u);
  EXPECT_TRUE(log.Contains("CUDPModule::Start Too Many Ports port:10256"));
  EXPECT_TRUE(log.Contains("CUDPModule::Start Too Many Ports port:10257"));
  module->Stop();
}

// The real network library: the module makes and owns it.
TEST_F(UDPModuleTest, OwnNetworkModuleOnRealSockets) {
  const double scale = port::GetTimeScale();
  port::SetTimeScale(50);  // a 1000 ms tick every 20 ms of real time
  IUDPModule* module = CreateUDPModule(nullptr);
  ASSERT_TRUE(Module()->OwnsNetModule());
  ASSERT_NE(Module()->GetNetModule(), nullptr);
  module->AddPort(0);  // any free port
  ASSERT_EQ(module->Start(2, 50, &m_sink), 1);
  EXPECT_TRUE(WaitForTicks(Module(), 2));
  EXPECT_EQ(module->Stop(), 1);
  EXPECT_EQ(Module()->GetNetModule(), nullptr);  // released with the stop

  // Started again without a new Create: a network module is made again.
  ASSERT_EQ(module->Start(1, 10, &m_sink), 1);
  EXPECT_NE(Module()->GetNetModule(), nullptr);
  module->Release();
  port::SetTimeScale(scale);
}

}  // namespace

namespace {

// Every draw of the system generator is the same number while it lives, so
// that every session table hands out the same random parts and serials:
// the sessions of ports 0 and 16 (the same top four bits) get one id.
class CConstantSystemRandom {
 public:
  CConstantSystemRandom() { port::SetSystemRandomHook(&Fill, nullptr); }
  ~CConstantSystemRandom() { port::SetSystemRandomHook(nullptr, nullptr); }

 private:
  static void Fill(void* pBuffer, size_t uLen, void*) { std::memset(pBuffer, 0x21, uLen); }
};

// Opens a send queue for each session and says, in a plain packet, which
// port the session came in on.
class CPortSayingSink : public NullModuleSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    pSession->FreeUDPPacket(pPacket);
    pSession->CreateSendQueue();
    m_Opened.push_back(pSession);
    Say(pSession);
  }
  static void Say(IUDPSession* pSession) {
    const std::string text = "port " + std::to_string(pSession->GetLocalPort());
    SendPacketBuffer* p = pSession->AllocPacketBuffer(7, static_cast<uint32_t>(16 + text.size()), 0);
    if (p == nullptr) return;
    std::memcpy(p->data + 16, text.data(), text.size());
    pSession->SendPacket(p);
  }
  std::vector<IUDPSession*> m_Opened;  // the receive thread (the test's) only
};

}  // namespace

// Through the real ports: 17 ports, one send thread, and sessions on ports
// 0 and 16 that get the same id. Each session's packets leave through its
// own port to its own peer, and closing one leaves the other's queue.
TEST_F(UDPModuleTest, SessionsOfTwoPortsWithOneIdSendToTheirOwnPeers) {
  CConstantSystemRandom constant;
  CPortSayingSink sink;
  IUDPModule* module = CreateUDPModule(&m_net);
  const uint32_t kPorts = 17;
  for (uint32_t i = 0; i < kPorts; ++i) module->AddPort(9000 + i);
  ASSERT_EQ(module->Start(1, static_cast<int32_t>(4 * kPorts), &sink), 1);
  ASSERT_EQ(m_net.SocketCount(), kPorts);

  struct Peer {
    size_t uSocket;
    uint32_t uIP;
    uint32_t uSessionID;
  } peers[] = {{0, NetIPv4(10, 0, 0, 1), 0}, {16, NetIPv4(10, 0, 0, 2), 0}};
  for (Peer& peer : peers) {
    MemoryNetSocket* socket = m_net.Socket(peer.uSocket);
    ASSERT_TRUE(socket->StartReceiving());
    char req[IM_HEAD_SIZE];
    BuildCreateRequest(req, 500);
    m_net.ClearSent();
    ASSERT_TRUE(socket->Inject(req, sizeof req, peer.uIP, 4000));
    ASSERT_EQ(m_net.Sent().size(), 1u);
    const IMHead reply = LoadHead(m_net.Sent()[0].bytes.data());
    ASSERT_EQ(reply.usCmd, IM_CMD_CREATE_REPLY);
    peer.uSessionID = reply.uSessionID;
    char first[IM_HEAD_SIZE + 5];
    StoreHead(first, MakeHead(reply.uSessionID, 0x0101, 0, IM_TYPE_SINGLE, reply.uStreamID, 0));
    std::memcpy(first + IM_HEAD_SIZE, "first", 5);
    ASSERT_TRUE(socket->Inject(first, sizeof first, peer.uIP, 4000));
  }
  ASSERT_EQ(peers[0].uSessionID, peers[1].uSessionID) << "the hook gives both sessions one id";
  ASSERT_EQ(sink.m_Opened.size(), 2u);

  // What the send thread sent: the port's socket, the peer and the text.
  const auto said = [&](size_t uCount) {
    std::vector<std::string> out;
    for (int i = 0; i < 5000; ++i) {
      out.clear();
      for (const SentDatagram& d : m_net.Sent())
        if (d.bytes.size() > IM_HEAD_SIZE && LoadHead(d.bytes.data()).usCmd == 7)
          out.push_back(std::to_string(d.socket) + " " + std::to_string(d.uIP >> 24) + " " +
                        std::string(d.bytes.begin() + IM_HEAD_SIZE, d.bytes.end()));
      if (out.size() >= uCount) break;
      port::Sleep(1);
    }
    return out;
  };
  EXPECT_EQ(said(2), (std::vector<std::string>{"0 1 port 9000", "16 2 port 9016"}));

  // The second session closes; the first still sends, through its own
  // queue.
  m_net.ClearSent();
  sink.m_Opened[1]->Close();
  CPortSayingSink::Say(sink.m_Opened[0]);
  EXPECT_EQ(said(1), (std::vector<std::string>{"0 1 port 9000"}));
  EXPECT_EQ(module->Stop(), 1);
}
