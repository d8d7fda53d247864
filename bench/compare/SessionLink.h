// SPDX-License-Identifier: MIT
// ISessionLink: one client connection of the comparison, over a UDP socket
// of its own, behind one interface for both systems compared: an ENet host
// with one peer (EnetLink.cpp) or a DgramFlow peer-library connection
// (DgramFlowLink.cpp). The workload code (CompareSession.h) sees only this.
//
// A link sends acknowledged messages: up to 448 bytes one reliable datagram,
// longer ones (up to 64 KiB) as the backend's large-message form (an ENet
// reliable packet, fragmented by ENet; a DgramFlow stream). Loss is injected
// by the link itself, per datagram in each direction, seeded per session.
//
// Thread-safety: none. A link is driven by one worker thread at a time.
#ifndef DGRAMFLOW_BENCH_COMPARE_SESSIONLINK_H_
#define DGRAMFLOW_BENCH_COMPARE_SESSIONLINK_H_

#include <cstdint>
#include <memory>
#include <string>

namespace dgfcompare {

enum Backend { BACKEND_ENET = 0, BACKEND_DGRAMFLOW = 1 };
const char* BackendName(Backend eBackend);

struct LinkSettings {
  uint32_t uServerIP = 0x0100007F;  // first octet in the low byte: 127.0.0.1
  uint16_t usServerPort = 0;
  uint32_t uSocketBufferBytes = 256 * 1024;  // kernel send and receive buffer, requested
  double fLoss = 0.0;                        // injected loss, each direction
  uint64_t uSeed = 1;                        // of the injected loss
  bool bFastRecovery = false;                // DgramFlow: the server runs the fast-recovery mode
};

// What a link reports from Service, on the thread that services it.
class ILinkEvents {
 public:
  virtual void OnConnected() = 0;
  virtual void OnConnectFailed() = 0;
  // One message came back; the data is valid during the call only.
  virtual void OnMessage(const uint8_t* pData, uint32_t uLen) = 0;
  // The backend gave up one message (uTag as given to Send).
  virtual void OnMessageFailed(uint32_t uTag) = 0;
  // The server holds the whole message (uTag as given to Send): reported by
  // DgramFlow for streams (the stream-sent event), so that a round trip
  // splits into its two directions; not by ENet.
  virtual void OnMessageDelivered(uint32_t uTag) = 0;
  // The connection ended: nothing more comes on it.
  virtual void OnLost() = 0;

 protected:
  ~ILinkEvents() = default;
};

struct LinkCounters {
  uint64_t uDatagramsSent = 0;      // by the client, on the wire or lost to injection
  uint64_t uDatagramsReceived = 0;  // by the client, past injected loss
  uint64_t uResends = 0;            // the client's own retransmissions, where the backend counts them
  uint64_t uKernelDrops = 0;        // datagrams the kernel dropped on the client's socket
  uint64_t uInjectedLosses = 0;
};

class ISessionLink {
 public:
  virtual ~ISessionLink() = default;
  // Opens the socket and starts the handshake. False when that fails at once.
  virtual bool Connect(const LinkSettings& settings) = 0;
  // The socket's descriptor: readable when datagrams wait.
  virtual int Fd() const = 0;
  // Reads what waits, runs the backend's timers and reports every event.
  virtual void Service(ILinkEvents& events) = 0;
  // Sends one acknowledged message. False when the backend refuses it now.
  virtual bool Send(const uint8_t* pData, uint32_t uLen, uint32_t uTag) = 0;
  // Puts what Send queued on the wire (ENet sends only from its service
  // and flush calls; the peer library sends at once).
  virtual void Flush() = 0;
  // Counters so far; the kernel's drop count is read from the socket.
  virtual LinkCounters Counters() = 0;
  // Milliseconds until the backend has timer work (resends, keep-alives,
  // pings), when it says: the worker's sweep passes over the link until
  // then. 0 when it has work now or does not say (ENet), UINT32_MAX when
  // only a datagram can give it any.
  virtual uint32_t MsUntilTimer() = 0;
};

std::unique_ptr<ISessionLink> MakeEnetLink();
std::unique_ptr<ISessionLink> MakeDgramFlowLink();
inline std::unique_ptr<ISessionLink> MakeLink(Backend eBackend) {
  return eBackend == BACKEND_ENET ? MakeEnetLink() : MakeDgramFlowLink();
}

// Initialises ENet for the process and says which version is linked.
bool InitEnet(std::string* pVersion);
// ENet's send-side loss injection replaces libenet's socket send call; false
// when this build's libenet does not go through it (then ENet runs with
// loss cannot be measured). Checked once, before any worker starts.
bool EnetSendLossWorks();

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_SESSIONLINK_H_
