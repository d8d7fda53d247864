// SPDX-License-Identifier: MIT
// The ENet side of the comparison: one ENet host with one peer per session
// (so one socket per session, as the peer library has), one channel, every
// message a reliable packet; ENet fragments those longer than its MTU.
//
// Loss is injected like the peer library injects it: independent per
// datagram, each direction, seeded per session. Received datagrams are
// dropped through ENet's intercept callback. ENet has no hook on the send
// side, so this program defines enet_socket_send itself: libenet calls it
// through its procedure linkage table, the program's definition takes
// precedence, drops what the dice say and hands the rest to libenet's own
// (found with dlsym(RTLD_NEXT)). EnetSendLossWorks checks that this holds.
// Sockets of lossy links are found by descriptor in a table, so the
// replacement costs a lookup and nothing else for every other socket.
#include <dlfcn.h>
#include <enet/enet.h>

#include <atomic>
#include <memory>

#include "bench/compare/ProcStats.h"
#include "bench/compare/SessionLink.h"

namespace dgfcompare {

namespace {

// Independent loss with probability fLoss from a seeded generator.
class CLossDice {
 public:
  void Seed(uint64_t uSeed, double fLoss) {
    m_uState = uSeed * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull;
    m_fLoss = fLoss;
  }
  bool Drop() {
    if (m_fLoss <= 0.0) return false;
    uint64_t z = (m_uState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0) >= m_fLoss) return false;
    ++m_uDropped;
    return true;
  }
  uint64_t Dropped() const { return m_uDropped; }

 private:
  uint64_t m_uState = 0;
  double m_fLoss = 0.0;
  uint64_t m_uDropped = 0;
};

struct LossState {
  CLossDice send;
  CLossDice recv;
};

// Lossy sockets by descriptor. An entry is written by the worker that
// connects the link and cleared when the link closes; only that link's
// thread reads it in between.
const int kMaxLossyFd = 1 << 18;
LossState* g_LossByFd[kMaxLossyFd];

std::atomic<bool> g_bProbing{false};
std::atomic<uint64_t> g_uProbeSends{0};

LossState* LossFor(ENetSocket socket) {
  return socket >= 0 && socket < kMaxLossyFd ? g_LossByFd[socket] : nullptr;
}

int ENET_CALLBACK InterceptReceive(ENetHost* host, ENetEvent*) {
  LossState* loss = LossFor(host->socket);
  return loss != nullptr && loss->recv.Drop() ? 1 : 0;
}

class CEnetLink final : public ISessionLink {
 public:
  ~CEnetLink() override {
    if (m_pHost == nullptr) return;
    if (LossFor(m_pHost->socket) == &m_Loss) g_LossByFd[m_pHost->socket] = nullptr;
    enet_host_destroy(m_pHost);
  }

  bool Connect(const LinkSettings& settings) override {
    m_pHost = enet_host_create(nullptr, 1, 1, 0, 0);
    if (m_pHost == nullptr) return false;
    const int size = static_cast<int>(settings.uSocketBufferBytes);
    enet_socket_set_option(m_pHost->socket, ENET_SOCKOPT_RCVBUF, size);
    enet_socket_set_option(m_pHost->socket, ENET_SOCKOPT_SNDBUF, size);
    if (settings.fLoss > 0.0) {
      if (m_pHost->socket >= kMaxLossyFd) return false;
      m_Loss.send.Seed(settings.uSeed * 2, settings.fLoss);
      m_Loss.recv.Seed(settings.uSeed * 2 + 1, settings.fLoss);
      g_LossByFd[m_pHost->socket] = &m_Loss;
      m_pHost->intercept = InterceptReceive;
    }
    ENetAddress address;
    address.host = settings.uServerIP;  // network order, as ours
    address.port = settings.usServerPort;
    m_pPeer = enet_host_connect(m_pHost, &address, 1, 0);
    if (m_pPeer == nullptr) return false;
    enet_host_flush(m_pHost);
    return true;
  }

  int Fd() const override { return static_cast<int>(m_pHost->socket); }

  void Service(ILinkEvents& events) override {
    ENetEvent ev;
    while (m_pPeer != nullptr && enet_host_service(m_pHost, &ev, 0) > 0) {
      switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT:
          m_bConnected = true;
          events.OnConnected();
          break;
        case ENET_EVENT_TYPE_RECEIVE:
          events.OnMessage(ev.packet->data, static_cast<uint32_t>(ev.packet->dataLength));
          enet_packet_destroy(ev.packet);
          break;
        case ENET_EVENT_TYPE_DISCONNECT:
          m_pPeer = nullptr;
          if (m_bConnected)
            events.OnLost();
          else
            events.OnConnectFailed();
          return;
        default:
          break;
      }
    }
  }

  bool Send(const uint8_t* pData, uint32_t uLen, uint32_t) override {
    if (m_pPeer == nullptr || m_pPeer->state != ENET_PEER_STATE_CONNECTED) return false;
    ENetPacket* packet = enet_packet_create(pData, uLen, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return false;
    if (enet_peer_send(m_pPeer, 0, packet) < 0) {
      enet_packet_destroy(packet);
      return false;
    }
    return true;
  }

  void Flush() override { enet_host_flush(m_pHost); }

  uint32_t MsUntilTimer() override { return 0; }  // ENet does not say: swept every time

  LinkCounters Counters() override {
    LinkCounters c;
    if (m_pHost == nullptr) return c;
    c.uDatagramsSent = m_pHost->totalSentPackets;
    c.uDatagramsReceived = m_pHost->totalReceivedPackets - m_Loss.recv.Dropped();
    c.uInjectedLosses = m_Loss.send.Dropped() + m_Loss.recv.Dropped();
    c.uKernelDrops = SocketDrops(Fd());
    return c;
  }

 private:
  ENetHost* m_pHost = nullptr;
  ENetPeer* m_pPeer = nullptr;
  bool m_bConnected = false;
  LossState m_Loss;
};

}  // namespace

std::unique_ptr<ISessionLink> MakeEnetLink() { return std::unique_ptr<ISessionLink>(new CEnetLink()); }

bool InitEnet(std::string* pVersion) {
  const ENetVersion v = enet_linked_version();
  *pVersion = std::to_string(ENET_VERSION_GET_MAJOR(v)) + "." + std::to_string(ENET_VERSION_GET_MINOR(v)) + "." +
              std::to_string(ENET_VERSION_GET_PATCH(v));
  return enet_initialize() == 0;
}

bool EnetSendLossWorks() {
  // A connect request to the discard port goes out through the replacement
  // if libenet calls it.
  ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
  if (host == nullptr) return false;
  ENetAddress address;
  address.host = 0x0100007F;
  address.port = 9;
  g_uProbeSends = 0;
  g_bProbing = true;
  if (enet_host_connect(host, &address, 1, 0) != nullptr) enet_host_flush(host);
  g_bProbing = false;
  enet_host_destroy(host);
  return g_uProbeSends.load() != 0;
}

}  // namespace dgfcompare

// Default visibility: the build hides symbols unless told otherwise.
extern "C" __attribute__((visibility("default"))) int enet_socket_send(ENetSocket socket, const ENetAddress* address, const ENetBuffer* buffers,
                                size_t bufferCount) {
  using SendFn = int (*)(ENetSocket, const ENetAddress*, const ENetBuffer*, size_t);
  static const SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "enet_socket_send"));
  if (dgfcompare::g_bProbing.load(std::memory_order_relaxed)) ++dgfcompare::g_uProbeSends;
  dgfcompare::LossState* loss = dgfcompare::LossFor(socket);
  if (loss != nullptr && loss->send.Drop()) {
    size_t total = 0;
    for (size_t i = 0; i < bufferCount; ++i) total += buffers[i].dataLength;
    return static_cast<int>(total);  // as if sent: the network lost it
  }
  return real != nullptr ? real(socket, address, buffers, bufferCount) : -1;
}
