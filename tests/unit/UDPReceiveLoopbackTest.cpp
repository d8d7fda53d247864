// SPDX-License-Identifier: MIT
// End to end over the real network library on loopback: a plain UDP socket
// in the test performs the handshake with a started module and exchanges
// single packets with acknowledgement.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DgramFlow.h"
#include "module/UDPModule.h"
#include "net/UdpEndpoint.h"
#include "protocol/Datagram.h"

namespace {

const uint32_t kLoopback = 0x0100007F;

// Copies what the module delivers and gives the buffers back. Runs on the
// port's receive thread.
class CLoopbackSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override { Record(s, p); }
  void OnSessionStreamRead(IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t) override {}
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override { Record(s, p); }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}

  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_Payloads.size() >= n; });
  }
  std::vector<std::string> Payloads() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_Payloads;
  }

 private:
  void Record(IUDPSession* s, UDPPacketBuffer* p) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_Payloads.emplace_back(p->data + IM_HEAD_SIZE, p->uLen - IM_HEAD_SIZE);
    }
    s->FreeUDPPacket(p);
    m_cv.notify_all();
  }
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<std::string> m_Payloads;
};

// The next datagram for the raw socket, within 10 s.
bool Receive(CUdpEndpoint& peer, IMHead* pHead) {
  for (int i = 0; i < 1000; ++i) {
    if (peer.Receive() > 0) {
      if (peer.Length(0) < IM_HEAD_SIZE) return false;
      *pHead = LoadHead(peer.Data(0));
      return true;
    }
    peer.Wait(10000);
  }
  return false;
}

void SendSingle(CUdpEndpoint& peer, uint32_t uPort, uint32_t uSessionID, uint32_t uSeq, const std::string& text) {
  char datagram[IM_MAX_DATAGRAM];
  BuildSinglePacketHead(datagram, uSessionID, 0x0101, true, uSeq);
  std::memcpy(datagram + IM_HEAD_SIZE, text.data(), text.size());
  peer.SendTo(datagram, static_cast<uint32_t>(IM_HEAD_SIZE + text.size()), kLoopback, uPort);
}

// A started module on a free port (the system picks one for a probe
// socket) and a raw peer socket that has opened a session with it.
struct LoopbackSession {
  IUDPModule* module = nullptr;
  uint32_t port = 0;
  CUdpEndpoint peer;
  IMHead reply = {};  // the create reply

  // Starts the module with one send thread and asks for a session with
  // uInitSeq until the module answers. False when something failed.
  bool Open(IUDPModuleSink* pSink, uint32_t uInitSeq) {
    {
      CUdpEndpoint probe;
      if (!probe.Open() || !probe.Bind(0)) return false;
      port = probe.LocalPort();
    }
    module = CreateUDPModule(nullptr);
    if (module == nullptr) return false;
    module->AddPort(port);
    if (module->Start(1, 16, pSink) != 1 || !peer.Open() || !peer.Bind(0)) return false;
    char request[IM_HEAD_SIZE];
    BuildCreateRequest(request, uInitSeq);
    // The module's receive thread may still be starting: ask again until answered.
    for (int attempt = 0; attempt < 20; ++attempt) {
      peer.SendTo(request, sizeof request, kLoopback, port);
      if (Receive(peer, &reply)) return true;
    }
    return false;
  }
  ~LoopbackSession() {
    if (module != nullptr) module->Release();
  }
};

TEST(UDPReceiveLoopback, HandshakeAndAcknowledgedSinglePackets) {
  CLoopbackSink sink;
  LoopbackSession ls;
  ASSERT_TRUE(ls.Open(&sink, 9000));
  IUDPModule* module = ls.module;
  CUdpEndpoint& peer = ls.peer;
  const uint32_t port = ls.port;
  const IMHead& reply = ls.reply;
  EXPECT_EQ(reply.usCmd, IM_CMD_CREATE_REPLY);
  EXPECT_EQ(reply.uSeq, 9000u);
  const uint32_t start = reply.uStreamID;

  IMHead ack = {};
  for (uint32_t k = 0; k < 3; ++k) {
    const std::string text = "message " + std::to_string(k);
    SendSingle(peer, port, reply.uSessionID, start + k, text);
    ASSERT_TRUE(Receive(peer, &ack)) << k;
    EXPECT_EQ(ack.usCmd, IM_CMD_ACK);
    EXPECT_EQ(ack.ucFlags, 0);
    EXPECT_EQ(ack.uSessionID, reply.uSessionID);
    EXPECT_EQ(ack.uSeq, start + k);
  }
  ASSERT_TRUE(sink.WaitFor(3));
  EXPECT_EQ(sink.Payloads(), (std::vector<std::string>{"message 0", "message 1", "message 2"}));
  EXPECT_EQ(module->GetSessionCount(), 1);
  EXPECT_EQ(module->GetReadBufferCount(), 0);
}

// Echoes every single packet through its session, then fails as a faulty
// host would: the module's guard catches the fault on the receive thread.
class CFaultingEchoSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* s, UDPPacketBuffer* p) override {
    s->CreateSendQueue();
    s->FreeUDPPacket(p);
  }
  void OnSessionStreamRead(IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t) override {}
  void OnSessionPacketRead(IUDPSession* s, UDPPacketBuffer* p) override {
    const uint32_t len = p->uLen;
    if (SendPacketBuffer* out = s->AllocPacketBuffer(0x0202, len, 0)) {
      std::memcpy(out->data + IM_HEAD_SIZE, p->data + IM_HEAD_SIZE, len - IM_HEAD_SIZE);
      s->SendPacket(out);
    }
    s->FreeUDPPacket(p);
    WriteThroughNull();
  }
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession*) override {}
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}

 private:
  static int* volatile s_pNull;
  __attribute__((no_sanitize("address", "undefined"), noinline)) static void WriteThroughNull() { *s_pNull = 1; }
};
int* volatile CFaultingEchoSink::s_pNull = nullptr;

// The acknowledgement, which the receive thread holds until its batch of
// datagrams ends, still leaves when the host faults after it; the echo, sent
// by the send thread, arrives too; and the next packet is served the same.
TEST(UDPReceiveLoopback, AcknowledgementAndEchoArriveWhenTheHostFaults) {
  CFaultingEchoSink sink;
  LoopbackSession ls;
  ASSERT_TRUE(ls.Open(&sink, 500));
  CUdpEndpoint& peer = ls.peer;
  const uint32_t port = ls.port;
  const IMHead& reply = ls.reply;
  const uint32_t start = reply.uStreamID;
  SendSingle(peer, port, reply.uSessionID, start, "opens the session");
  IMHead head = {};
  ASSERT_TRUE(Receive(peer, &head));
  EXPECT_EQ(head.usCmd, IM_CMD_ACK);

  for (uint32_t k = 1; k <= 2; ++k) {
    SendSingle(peer, port, reply.uSessionID, start + k, "faults " + std::to_string(k));
    bool acked = false, echoed = false;
    for (int wait = 0; wait < 1000 && !(acked && echoed); ++wait) {
      const uint32_t n = peer.Receive();
      if (n == 0) peer.Wait(10000);
      for (uint32_t i = 0; i < n; ++i) {  // both may come in one receive call
        ASSERT_GE(peer.Length(i), IM_HEAD_SIZE);
        head = LoadHead(peer.Data(i));
        if (head.usCmd == IM_CMD_ACK) {
          EXPECT_EQ(head.uSeq, start + k);
          acked = true;
        } else {
          EXPECT_EQ(head.usCmd, 0x0202);
          EXPECT_EQ(std::string(peer.Data(i) + IM_HEAD_SIZE, peer.Length(i) - IM_HEAD_SIZE),
                    "faults " + std::to_string(k));
          echoed = true;
        }
      }
    }
    EXPECT_TRUE(acked && echoed) << "acknowledged " << acked << ", echoed " << echoed;
  }
}

}  // namespace
