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

TEST(UDPReceiveLoopback, HandshakeAndAcknowledgedSinglePackets) {
  // A free port: the system picks one for a probe socket.
  uint32_t port = 0;
  {
    CUdpEndpoint probe;
    ASSERT_TRUE(probe.Open());
    ASSERT_TRUE(probe.Bind(0));
    port = probe.LocalPort();
  }
  CLoopbackSink sink;
  IUDPModule* module = CreateUDPModule(nullptr);
  ASSERT_NE(module, nullptr);
  module->AddPort(port);
  ASSERT_EQ(module->Start(1, 16, &sink), 1);

  CUdpEndpoint peer;
  ASSERT_TRUE(peer.Open());
  ASSERT_TRUE(peer.Bind(0));
  char request[IM_HEAD_SIZE];
  BuildCreateRequest(request, 9000);
  IMHead reply = {};
  // The module's receive thread may still be starting: ask again until answered.
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    peer.SendTo(request, sizeof request, kLoopback, port);
    answered = Receive(peer, &reply);
  }
  ASSERT_TRUE(answered);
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
  module->Release();
}

}  // namespace
