// SPDX-License-Identifier: MIT
// The DgramFlow side of the comparison: one connection of the peer library
// through its public interface (client/ClientPeer.h, included here only).
//
// Messages of up to 448 bytes go as acknowledged single packets, longer
// ones as streams. Loss is injected by the peer library's own link
// conditions: independent per datagram, each direction, seeded per session.
//
// The peer library offers its socket (for readiness) and the time of its
// next timer (NextTimerMs), so the worker services a link when its socket is
// readable and when that time has come, not at every sweep.
#include <memory>
#include <vector>

#include "bench/compare/ProcStats.h"
#include "bench/compare/SessionLink.h"
#include "client/ClientPeer.h"

namespace dgfcompare {

namespace {

const uint16_t kOpenCmd = 1;
const uint16_t kMessageCmd = 16;
const uint32_t kMaxSinglePayload = 448;  // longer messages go as streams

class CDgramFlowLink final : public ISessionLink {
 public:
  bool Connect(const LinkSettings& settings) override {
    dgfclient::ClientConfig config;
    config.uSocketBufferBytes = settings.uSocketBufferBytes;
    config.sendConditions.fLoss = settings.fLoss;
    config.recvConditions.fLoss = settings.fLoss;
    config.uConditionSeed = settings.uSeed;
    config.bFastRecovery = settings.bFastRecovery;
    config.uSeed = 0x5EED0000ull + settings.uSeed;
    m_pPeer.reset(new dgfclient::CClientPeer(config));
    return m_pPeer->Connect(settings.uServerIP, settings.usServerPort, kOpenCmd, nullptr, 0);
  }

  int Fd() const override { return static_cast<int>(m_pPeer->SocketHandle()); }

  void Service(ILinkEvents& events) override {
    // One Service reads what waits and queues its events; CheckEvents takes
    // the rest without reading the socket again.
    dgfclient::ClientEvent ev;
    for (int r = m_pPeer->Service(0, &ev); r == 1; r = m_pPeer->CheckEvents(&ev)) {
      switch (ev.eType) {
        case dgfclient::CLIENT_EVENT_CONNECTED:
          events.OnConnected();
          break;
        case dgfclient::CLIENT_EVENT_CONNECT_FAILED:
          events.OnConnectFailed();
          return;
        case dgfclient::CLIENT_EVENT_PACKET:
          if (ev.usCmd == kMessageCmd) events.OnMessage(ev.pData, ev.uLength);
          break;  // the echo of the opening packet is not a message
        case dgfclient::CLIENT_EVENT_STREAM:
          events.OnMessage(ev.pData, ev.uLength);
          break;
        case dgfclient::CLIENT_EVENT_PACKET_TIMEOUT:
          events.OnMessageFailed(ev.uTag);
          break;
        case dgfclient::CLIENT_EVENT_STREAM_FAILED:
          for (size_t i = 0; i < m_Streams.size(); ++i) {
            if (m_Streams[i].uStreamID != ev.uStreamID) continue;
            events.OnMessageFailed(m_Streams[i].uTag);
            m_Streams[i] = m_Streams.back();
            m_Streams.pop_back();
            break;
          }
          break;
        case dgfclient::CLIENT_EVENT_STREAM_SENT:
          for (size_t i = 0; i < m_Streams.size(); ++i) {
            if (m_Streams[i].uStreamID != ev.uStreamID) continue;
            events.OnMessageDelivered(m_Streams[i].uTag);
            m_Streams[i] = m_Streams.back();
            m_Streams.pop_back();
            break;
          }
          break;
        case dgfclient::CLIENT_EVENT_TIMEOUT:
          events.OnLost();
          return;
        default:
          break;
      }
    }
  }

  bool Send(const uint8_t* pData, uint32_t uLen, uint32_t uTag) override {
    if (uLen <= kMaxSinglePayload) return m_pPeer->SendPacket(kMessageCmd, pData, uLen, true, uTag);
    const uint32_t id = m_pPeer->SendStream(kMessageCmd, pData, uLen);
    if (id == 0) return false;
    m_Streams.push_back(Stream{id, uTag});
    return true;
  }

  void Flush() override {}  // the peer library sends at once

  uint32_t MsUntilTimer() override { return m_pPeer->NextTimerMs(); }

  LinkCounters Counters() override {
    LinkCounters c;
    const dgfclient::ClientStats& st = m_pPeer->Stats();
    c.uDatagramsSent = st.uDatagramsSent;
    c.uDatagramsReceived = st.uDatagramsReceived;
    c.uResends = st.uPacketResends + st.uStreamResends;
    c.uInjectedLosses = st.uInjectedSendLosses + st.uInjectedRecvLosses;
    if (m_pPeer->SocketHandle() >= 0) c.uKernelDrops = SocketDrops(Fd());
    return c;
  }

 private:
  struct Stream {
    uint32_t uStreamID;
    uint32_t uTag;
  };
  std::unique_ptr<dgfclient::CClientPeer> m_pPeer;
  std::vector<Stream> m_Streams;  // streams not settled yet
};

}  // namespace

std::unique_ptr<ISessionLink> MakeDgramFlowLink() { return std::unique_ptr<ISessionLink>(new CDgramFlowLink()); }

}  // namespace dgfcompare
