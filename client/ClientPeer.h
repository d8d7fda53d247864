// CClientPeer: one connection from a client application to a server that
// runs the DgramFlow module.
//
// It speaks the module's protocol from the peer's side: the handshake, single
// packets both ways (acknowledged or not), streams both ways, keep-alives and
// the time-out. It has no thread of its own. The application calls
// Service(timeout) from its loop; Service reads the socket, runs the timers,
// sends what is due and hands back one event at a time:
//
//   dgfclient::CClientPeer peer;
//   peer.Connect("127.0.0.1", 7400);
//   dgfclient::ClientEvent ev;
//   while (peer.Service(100, &ev) >= 0) {
//     switch (ev.eType) {
//       case dgfclient::CLIENT_EVENT_CONNECTED: peer.SendPacket(7, "hi", 2, true); break;
//       case dgfclient::CLIENT_EVENT_PACKET: /* ev.usCmd, ev.pData, ev.uLength */ break;
//       ...
//     }
//   }
//
// Service(0, ...) never blocks (for a game loop); Service(ms, ...) waits up to
// ms for something to happen. The data of a PACKET or STREAM event stays
// valid until the next call of Service, CheckEvents or Flush.
//
// Rate budget. The module drops a session's data datagrams (single, data and
// key packets, resends included) beyond 200 per counting period of 120 s and
// more. The peer counts its own: at most ClientConfig::uRateLimit in any
// uRateWindowMs (150 s by default, longer than the module's longest period).
// Sends beyond the budget are not lost: they wait in the peer's queues, in
// the order they were made, and go out as the window frees room (pacing).
// SendPacket and SendStream refuse (return false / 0) only when those queues
// are full, or a stream is larger than the whole budget. BudgetAvailable()
// tells how much can go out at once.
//
// Thread-safety: none. One thread at a time drives a peer; different peers
// may run on different threads. Times come from port::GetTickCount(), so the
// manual clock and the time scale of the platform layer apply.
#ifndef DGRAMFLOW_CLIENT_CLIENTPEER_H_
#define DGRAMFLOW_CLIENT_CLIENTPEER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "client/ClientSocket.h"
#include "client/LinkConditioner.h"
#include "client/RateBudget.h"
#include "client/StreamReceiver.h"
#include "client/StreamSender.h"
#include "protocol/SequenceWindow.h"

namespace dgfclient {

enum ClientEventType {
  CLIENT_EVENT_NONE = 0,
  CLIENT_EVENT_CONNECTED,       // session established: the opening packet was acknowledged
  CLIENT_EVENT_CONNECT_FAILED,  // nCode: CONNECT_NO_REPLY or CONNECT_NOT_ACCEPTED
  CLIENT_EVENT_PACKET,          // single packet: usCmd, pData, uLength, bAcknowledged
  CLIENT_EVENT_STREAM,          // complete stream: uStreamID, usCmd, pData, uLength
  CLIENT_EVENT_PACKET_ACKED,    // an acknowledged packet arrived (ClientConfig::bReportAcks): uTag
  CLIENT_EVENT_PACKET_TIMEOUT,  // an acknowledged packet was given up after its last resend: uTag
  CLIENT_EVENT_STREAM_SENT,     // a stream was delivered: uStreamID, nCode STREAM_DELIVERED
  CLIENT_EVENT_STREAM_FAILED,   // a stream was not delivered: uStreamID, nCode below
  CLIENT_EVENT_TIMEOUT,         // the server has been silent for three keep-alive periods
};

// nCode of CLIENT_EVENT_CONNECT_FAILED.
enum {
  CONNECT_NO_REPLY = 1,      // no create reply within the connect time-out
  CONNECT_NOT_ACCEPTED = 2,  // a reply came, but the opening packet was never acknowledged
};

// nCode of CLIENT_EVENT_STREAM_SENT and CLIENT_EVENT_STREAM_FAILED (the
// module's host-side codes where they exist).
enum {
  STREAM_DELIVERED = 2,
  STREAM_RETRIES_EXHAUSTED = -2,  // a segment was not acknowledged within its firings
  STREAM_DROPPED_BY_SERVER = -3,  // the server timed the stream out (it took over 65 s)
};

enum ClientState {
  CLIENT_DISCONNECTED = 0,
  CLIENT_CONNECTING,  // create request sent, waiting for the reply
  CLIENT_OPENING,     // opening packet sent, waiting for its acknowledgement
  CLIENT_CONNECTED,
};

struct ClientEvent {
  ClientEventType eType = CLIENT_EVENT_NONE;
  uint16_t usCmd = 0;
  bool bAcknowledged = false;  // PACKET: the server asked for (and got) an acknowledgement
  uint32_t uStreamID = 0;
  int32_t nCode = 0;
  uint32_t uTag = 0;
  const uint8_t* pData = nullptr;  // PACKET, STREAM: valid until the next Service call
  uint32_t uLength = 0;
};

struct ClientConfig {
  // Handshake: the create request and then the opening packet are resent
  // every uConnectRetryMs; the whole handshake gives up after
  // uConnectTimeoutMs. Keep the time-out under 20 s: the module answers a
  // repeated create request only within 20 s of the first.
  uint32_t uConnectRetryMs = 1000;
  uint32_t uConnectTimeoutMs = 10000;
  // Acknowledged single packets: resent every uPacketRetryMs, uPacketRetries
  // times, then given up one interval later (CLIENT_EVENT_PACKET_TIMEOUT).
  uint32_t uPacketRetryMs = 4000;
  uint32_t uPacketRetries = 5;
  // Streams: a segment's timer fires every uStreamRetryMs; at the
  // uStreamFirings-th firing the stream fails.
  uint32_t uStreamRetryMs = 1000;
  uint32_t uStreamFirings = 10;
  // The module's keep-alive period: the time-out is reported at the third
  // period in which nothing came from the server.
  uint32_t uKeepAliveMs = 28000;
  // How often a keep-alive goes to the server while connected. The module
  // reports a peer silent at its third period without one: on its own terms
  // (one per period) two keep-alives lost in a row end a live session; at
  // two per period it takes five or six.
  uint32_t uKeepAliveSendMs = 14000;
  // The module's rate budget (0 turns pacing off).
  uint32_t uRateLimit = CRateBudget::kModuleLimit;
  uint32_t uRateWindowMs = CRateBudget::kDefaultWindowMs;
  // Queue limits: unsent single packets, unsent streams, undelivered events.
  uint32_t uMaxQueuedPackets = 1024;
  uint32_t uMaxQueuedStreams = 64;
  uint32_t uMaxEvents = 4096;
  // Incoming streams in progress at once, and the largest one accepted.
  uint32_t uMaxIncomingStreams = 16;
  uint32_t uMaxIncomingStreamBytes = 1u << 20;
  // Report CLIENT_EVENT_PACKET_ACKED for every acknowledged packet.
  bool bReportAcks = false;
  // Kernel socket buffer size (0: system default).
  uint32_t uSocketBufferBytes = 1u << 20;
  // Loss and delay injection, per direction, and the seed of both.
  LinkConditions sendConditions;
  LinkConditions recvConditions;
  uint64_t uConditionSeed = 1;
  // Seed of the initial sequence number (0: from the clock and the object).
  uint64_t uSeed = 0;
};

struct ClientStats {
  uint64_t uDatagramsSent = 0;      // including acknowledgements and keep-alives
  uint64_t uDatagramsReceived = 0;  // valid ones
  uint64_t uDataDatagramsSent = 0;  // counted against the rate budget
  uint64_t uPacketResends = 0;      // single packets sent again
  uint64_t uStreamResends = 0;      // stream packets sent again
  uint64_t uBudgetStalls = 0;       // times a send had to wait for the rate budget
  uint64_t uBadDatagrams = 0;       // short, oversize, foreign address or session, malformed
  uint64_t uDuplicatePackets = 0;   // single packets from the server seen before
  uint64_t uInjectedSendLosses = 0;
  uint64_t uInjectedRecvLosses = 0;
  uint32_t uRoundTripMs = 0;        // smoothed round trip of first transmissions
};

class CClientPeer : private IStreamLink {
 public:
  explicit CClientPeer(const ClientConfig& config = ClientConfig());
  ~CClientPeer();
  CClientPeer(const CClientPeer&) = delete;
  CClientPeer& operator=(const CClientPeer&) = delete;

  // Starts the handshake with the server at host:port. The opening single
  // packet (usOpenCmd, not 0 and not 0xFFFF, with up to 448 bytes) is what the
  // server's host receives in OnSessionOpen. False when the address cannot be
  // resolved, the arguments are out of range, the socket cannot be opened or
  // the peer is not disconnected. The outcome comes as CLIENT_EVENT_CONNECTED
  // or CLIENT_EVENT_CONNECT_FAILED.
  bool Connect(const char* host, uint16_t usPort, uint16_t usOpenCmd = 1,
               const void* pOpenData = nullptr, uint32_t uOpenLength = 0);
  bool Connect(uint32_t uIP, uint16_t usPort, uint16_t usOpenCmd = 1,
               const void* pOpenData = nullptr, uint32_t uOpenLength = 0);
  // Forgets the session and everything queued; the protocol has no close
  // datagram (the server times the session out). Queued events are dropped.
  void Disconnect();

  // Runs the connection for at most uTimeoutMs (0: no waiting) and returns 1
  // with *pEvent filled when an event is ready, 0 when none came in time,
  // -1 when the peer is disconnected and has no event left.
  int Service(uint32_t uTimeoutMs, ClientEvent* pEvent);
  // An event already queued, without any I/O: 1 or 0.
  int CheckEvents(ClientEvent* pEvent);
  // Runs the connection until every send is settled (sent and, where asked,
  // acknowledged or given up) or uTimeoutMs has passed. Events stay queued.
  // True when everything is settled.
  bool Flush(uint32_t uTimeoutMs);

  // Sends one single packet: usCmd not 0 and not 0xFFFF (those mean
  // keep-alive and acknowledgement), at most 448 bytes. Acknowledged packets
  // are resent until the server acknowledges them; uTag comes back in their
  // events. Allowed from Connect on (queued until connected). False when
  // refused: arguments out of range, not connecting, queue full.
  bool SendPacket(uint16_t usCmd, const void* pData, uint32_t uLength, bool bAcknowledged,
                  uint32_t uTag = 0);
  // Sends a message of 449 to 65536 bytes as a stream; returns its stream id
  // (the outcome comes as CLIENT_EVENT_STREAM_SENT or _FAILED), or 0 when
  // refused. A message of 448 bytes or less is a single packet: use
  // SendPacket.
  uint32_t SendStream(uint16_t usCmd, const void* pData, uint32_t uLength);

  ClientState State() const { return m_eState; }
  uint32_t SessionID() const { return m_uSessionID; }
  // Data datagrams that may go out right now within the rate budget.
  uint32_t BudgetAvailable();
  // Sends not settled yet: queued, unacknowledged or streams in flight.
  uint32_t PendingSends() const;
  const ClientStats& Stats();
  // The socket, to register with a CSocketPoller when one thread drives
  // many peers.
  const CClientSocket& Socket() const { return m_Socket; }

 private:
  struct OutPacket;
  struct InFlight;
  struct EventSlot;
  struct Finished {
    uint32_t uStreamID;
    uint32_t uHeldValue;  // 0x80000000 | data count of the last key packet, or 0 for a dropped stream
    uint32_t uTick;
  };
  enum { kWindowSpan = 65 };  // acknowledged packets in flight span at most this many numbers
  enum { kServerMaxStreams = 6 };
  enum { kFinishedSlots = 128 };
  // Numbers of the server's acknowledged packets that the window gave up
  // before they arrived, kept for longer than the server resends them.
  enum { kGivenUpFree = 0, kGivenUpMissing, kGivenUpDelivered };
  struct GivenUp {
    uint32_t uSeq;
    uint32_t uTick;
    uint8_t ucState;
  };
  enum { kGivenUpSlots = 256 };
  static constexpr uint32_t kGivenUpLifeMs = 60000;
  // How far behind the window a repeat is still answered.
  static constexpr uint32_t kRecentBehind = 4096;

  // IStreamLink
  bool CanSendData() override;
  void SendData(const void* pData, uint32_t uLen) override;
  uint32_t LinkSessionID() const override { return m_uSessionID; }
  void OnRoundTrip(uint32_t uMs) override;

  void ResetSession();
  void BecomeConnected(uint32_t now);
  void FailConnect(int32_t nCode);
  void SendOpening(uint32_t now);
  bool WaitForWork(std::chrono::steady_clock::time_point start, uint32_t uTimeoutMs);
  void Pump(uint32_t now);
  void ReadSocket(uint32_t now);
  void FlushDelayed(uint32_t now);
  void HandleDatagram(const uint8_t* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort,
                      uint32_t now);
  void HandleAck(const IMHead& head, uint32_t now);
  void HandleSingle(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now);
  uint32_t CheckServerSeq(uint32_t uSeq, uint32_t now);
  void JumpWindow(uint32_t uSeq, uint32_t now);
  void RememberGivenUp(uint32_t uSeq, uint32_t now);
  // SEQ_NEW the first time a given-up number arrives, SEQ_REPEATED after
  // that, SEQ_OUTSIDE for a number that was never given up.
  uint32_t CheckGivenUp(uint32_t uSeq, uint32_t now);
  void HandleStreamPacket(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now);
  void FinishIncomingStream(size_t uIndex, bool bDelivered, uint32_t now);
  const Finished* FindFinished(uint32_t uStreamID, uint32_t now) const;
  void RunTimers(uint32_t now);
  void Dispatch(uint32_t now);
  bool WindowAllowsNext() const;
  void NoteBudgetStall();
  uint32_t Committed() const;
  void SendFirst(const OutPacket& packet, uint32_t now);
  void ReleaseInFlight(InFlight* p);
  void FindOldestInFlight();
  void FinishOutgoingStream(size_t uIndex);
  void SendRaw(const void* pData, uint32_t uLen);
  StreamTiming Timing() const;
  uint32_t MsUntilNextWork(uint32_t now);
  bool EventRoom() const;
  EventSlot* PushEvent(ClientEventType eType);
  bool PopEvent(ClientEvent* pEvent);
  void ReleaseHandedEvent();
  std::unique_ptr<std::vector<uint8_t>> TakeBuffer();
  void GiveBuffer(std::unique_ptr<std::vector<uint8_t>> p);

  ClientConfig m_Config;
  ClientStats m_Stats;
  CClientSocket m_Socket;
  CLinkConditioner m_SendLink;
  CLinkConditioner m_RecvLink;
  CRateBudget m_Budget;

  ClientState m_eState;
  uint32_t m_uServerIP;
  uint16_t m_usServerPort;
  uint32_t m_uSessionID;
  uint32_t m_uInitSeq;     // first number we expect on the server's acknowledged packets
  uint32_t m_uWindowStart; // the server's window start: our opening packet's number
  uint32_t m_uNextSeq;     // number of our next single packet
  uint32_t m_uConnectStart;
  uint32_t m_uNextConnectSend;
  uint32_t m_uOpeningSends;
  uint32_t m_uOpeningFirstSend;
  CSequenceWindow m_RecvWindow;
  uint32_t m_uTicket;      // orders packets and streams as they were submitted

  // The opening packet, kept until acknowledged.
  uint16_t m_usOpenCmd;
  uint8_t m_OpenData[IM_MAX_PAYLOAD];
  uint32_t m_uOpenLength;

  // Single packets not sent yet (ring), and acknowledged ones in flight.
  std::vector<OutPacket> m_OutRing;
  uint32_t m_uOutHead;
  uint32_t m_uOutCount;
  InFlight* m_InFlightBySeq[kWindowSpan];  // indexed by sequence number mod kWindowSpan
  std::vector<std::unique_ptr<InFlight>> m_InFlightStore;
  std::vector<InFlight*> m_InFlightFree;
  uint32_t m_uInFlightCount;
  uint32_t m_uOldestInFlight;  // sequence number, valid while m_uInFlightCount > 0

  // Streams to the server: waiting (FIFO) and in flight (at most 6, the
  // module's limit of streams in progress per session).
  std::deque<std::unique_ptr<CStreamSender>> m_StreamQueue;
  std::vector<std::unique_ptr<CStreamSender>> m_ActiveStreams;
  std::vector<std::unique_ptr<CStreamSender>> m_SenderPool;
  uint32_t m_uNextStreamID;

  // Streams from the server.
  std::vector<std::unique_ptr<CStreamReceiver>> m_InStreams;
  std::vector<std::unique_ptr<CStreamReceiver>> m_ReceiverPool;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> m_BufferPool;
  Finished m_Finished[kFinishedSlots];
  uint32_t m_uFinishedNext;
  GivenUp m_GivenUp[kGivenUpSlots];
  uint32_t m_uGivenUpNext;

  // Keep-alive countdown, as the module keeps it.
  uint32_t m_uNextKeepAlive;      // next silence check
  uint32_t m_uNextKeepAliveSend;  // next keep-alive to the server
  int32_t m_nKeepAliveCount;
  bool m_bTimeoutReported;

  // Events (ring) and the one handed out last.
  std::vector<EventSlot> m_Events;
  uint32_t m_uEventHead;
  uint32_t m_uEventCount;
  std::unique_ptr<std::vector<uint8_t>> m_pHandedBuffer;
  uint8_t m_HandedPayload[IM_MAX_PAYLOAD];
  bool m_bIgnoreEventLimit;  // Flush reads on whatever the queue holds

  uint32_t m_uNow;  // tick of the service round in progress
  bool m_bBudgetStalled;  // a send is waiting for the budget (counted once per wait)

  uint8_t m_RecvBuf[2048];
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_CLIENTPEER_H_
