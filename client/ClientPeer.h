// SPDX-License-Identifier: MIT
// ClientPeer.h: the DgramFlow peer library. CClientPeer is one connection
// from a client application to a server that runs the DgramFlow module.
//
// This is the library's only public header and needs nothing else: it is
// installed as <prefix>/include/dgramflow/ClientPeer.h, and the library as
// libdgramflow_client.a (CMake: DgramFlow::client; pkg-config:
// dgramflow-client).
//
// It speaks the module's protocol from the peer's side: the handshake, single
// packets both ways (acknowledged or not), streams both ways, keep-alives and
// the time-out. It has no thread of its own. The application calls
// Service(timeout) from its loop; Service reads the socket, runs the timers,
// sends what is due and hands back at most one event:
//
//   dgfclient::CClientPeer peer;
//   peer.Connect("127.0.0.1", 7400);
//   dgfclient::ClientEvent ev;
//   for (;;) {
//     const int r = peer.Service(100, &ev);
//     if (r < 0) break;       // disconnected, no event left
//     if (r == 0) continue;   // nothing happened in time (ev.eType is NONE)
//     switch (ev.eType) {
//       case dgfclient::CLIENT_EVENT_CONNECTED: peer.SendPacket(7, "hi", 2, true); break;
//       case dgfclient::CLIENT_EVENT_PACKET: /* ev.usCmd, ev.pData, ev.uLength */ break;
//       ...
//     }
//   }
//
// Service(0, ...) never blocks (for a game loop); Service(ms, ...) waits up to
// ms for something to happen. Every call of Service and CheckEvents first
// clears *pEvent (type CLIENT_EVENT_NONE), so an event is never seen twice.
// The data of a PACKET or STREAM event stays valid until the next call of
// Service, CheckEvents, Flush or Disconnect.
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
// Congestion window. Acknowledged packets and streams also wait while the
// peer's congestion window is full: it starts at 2 messages in flight, opens
// with the server's answers and halves on a resend or a growing round trip
// (see docs/client.md), so that a burst from the application reaches the server
// as a flow it can drain.
//
// Closing. The protocol has no close datagram. Disconnect() ends the
// connection on this side at once; the server keeps the session until it
// has heard nothing for three keep-alive periods (about 84 s), then reports
// it silent to its host, which closes it.
//
// Thread-safety: none. One thread at a time drives a peer; different peers
// may run on different threads. Times come from the library's millisecond
// tick counter, the one of WirevaleClock.h (installed beside this header;
// the library carries its own copy of the clock): a program may run it
// faster with WirevaleSetTimeScale, as the tools' --time-scale does.
#ifndef DGRAMFLOW_CLIENT_CLIENTPEER_H_
#define DGRAMFLOW_CLIENT_CLIENTPEER_H_

#include <cstdint>
#include <memory>

namespace dgfclient {

enum ClientEventType {
  CLIENT_EVENT_NONE = 0,        // no event (what Service and CheckEvents leave when they return 0 or -1)
  CLIENT_EVENT_CONNECTED,       // session established: the opening packet was acknowledged
  CLIENT_EVENT_CONNECT_FAILED,  // nCode: CONNECT_NO_REPLY, CONNECT_NOT_ACCEPTED or CONNECT_REFUSED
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
  CONNECT_REFUSED = 3,       // nothing listens on the server's port: its system answered with an
                             // ICMP port unreachable (reported when it comes, not after the time-out)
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

// Loss and delay injected into one direction of a connection, for tests and
// the load tool. Loss drops each datagram with probability fLoss, from a
// seeded generator, so a run can be repeated; uMaxRepeatDrops (0: no bound)
// lets the same content through once it was dropped that many times running,
// so that a sender with a fixed number of resends always gets through.
// Delay holds each datagram for uDelayMs plus up to uJitterMs, never
// reordering. Reordering holds a share fReorder of the datagrams back
// uReorderMs longer, so that the ones behind them overtake them; keep
// uReorderMs under the round trip (streams cannot tell a copy later than
// that from the next segment's).
struct LinkConditions {
  double fLoss = 0.0;            // 0 to 1
  uint32_t uMaxRepeatDrops = 0;  // 0: no bound
  uint32_t uDelayMs = 0;
  uint32_t uJitterMs = 0;
  double fReorder = 0.0;         // 0 to 1
  uint32_t uReorderMs = 0;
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
  // Streams: a segment that is not complete within uStreamRetryMs x
  // uStreamFirings of its key packet's first send fails. Until its mask
  // comes, its key packet is resent every uStreamRetryMs (keep it at 1000 ms
  // or more: the module takes a key packet resent within 500 ms for the next
  // segment's). The data packets the mask reports missing are resent at
  // once, then after a time-out drawn from the measured round trip (twice it
  // plus a margin, at least uStreamMinRetryMs), then after twice the
  // previous interval each time, up to uStreamRetryMs; each slot
  // acknowledgement starts the intervals again from the first.
  uint32_t uStreamRetryMs = 1000;
  uint32_t uStreamFirings = 10;
  uint32_t uStreamMinRetryMs = 40;
  // The server runs the module's fast-recovery mode (DgramFlowSetFastRecovery,
  // the echo host's --fast-recovery): set it on both ends or on neither.
  // Then the key packet and the missing data are resent after the
  // module's fast-recovery time-out (twice the round trip
  // plus 5 ms, at least 5 ms instead of uStreamMinRetryMs, 250 ms before
  // any round trip is measured, doubling up to uStreamRetryMs), and a copy
  // of the key packet that closed the server's previous segment, coming
  // sooner than one and a half round trips plus 2 ms after that segment
  // closed, is taken for a duplicate and not answered. Nothing changes on
  // the wire.
  bool bFastRecovery = false;
  // The module's keep-alive period: the time-out is reported at the third
  // period in which nothing came from the server.
  uint32_t uKeepAliveMs = 28000;
  // How often a keep-alive goes to the server while connected. The module
  // reports a peer silent at its third period without one: on its own terms
  // (one per period) two keep-alives lost in a row end a live session; at
  // two per period it takes five or six.
  uint32_t uKeepAliveSendMs = 14000;
  // The module's rate budget: 200 data datagrams per session per counting
  // period, counted here over a sliding window longer than the module's
  // longest period (0 turns pacing off).
  uint32_t uRateLimit = 200;
  uint32_t uRateWindowMs = 150000;
  // Queue limits: unsent single packets, unsent streams, undelivered events.
  uint32_t uMaxQueuedPackets = 1024;
  uint32_t uMaxQueuedStreams = 64;
  uint32_t uMaxEvents = 4096;
  // The largest stream SendStream takes: the module's hosts push at most
  // 64 KiB at a time, and the rate budget allows about 78 KiB per stream.
  uint32_t uMaxOutgoingStreamBytes = 65536;
  // Incoming streams in progress at once, and the largest one accepted.
  uint32_t uMaxIncomingStreams = 16;
  uint32_t uMaxIncomingStreamBytes = 1u << 20;
  // Report CLIENT_EVENT_PACKET_ACKED for every acknowledged packet.
  bool bReportAcks = false;
  // Kernel socket buffer size (0: system default).
  uint32_t uSocketBufferBytes = 1u << 20;
  // The local address and port the socket binds to at each Connect (0: any
  // address, a port the system picks), in the form Connect takes. A fixed
  // port is how a restarted peer comes back from the address of its old
  // session: the server serves it once the old session's peer is found gone
  // (it probes it; this library answers such probes at once), within about
  // five seconds.
  uint32_t uLocalIP = 0;
  uint16_t usLocalPort = 0;
  // Loss and delay injection, per direction, and the seed of both.
  LinkConditions sendConditions;
  LinkConditions recvConditions;
  uint64_t uConditionSeed = 1;
  // Seed of the initial sequence numbers (0: from the clock, the object and
  // the port). A fixed seed is for tests: each Connect of the peer takes the
  // next number of the seed's sequence, so its reconnects do not repeat one
  // another, but a new peer with the same seed starts the sequence again.
  // The server cannot tell such a peer's create request from a copy of the
  // one its predecessor sent, and does not serve it from the address and
  // port of a session it still holds.
  uint64_t uSeed = 0;
};

// Counters of one connection, kept across Disconnect and Connect. Times are
// milliseconds of the peer's tick counter.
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
  // Transport round trip, smoothed: from the first transmission of an
  // acknowledged packet (or a stream's key packet) to the module's
  // acknowledgement. The module acknowledges on its receive thread as the
  // datagram arrives, so this is the network and the kernel alone: well
  // under a millisecond on loopback. 0 until the first sample.
  uint32_t uRoundTripMs = 0;
  // Reply time, smoothed: from the first transmission of a message (single
  // packet, stream or the opening packet) that nothing from the server has
  // followed yet, to the next single packet or stream from the server. In a
  // request-and-answer exchange this is the round trip the application
  // sees: it includes the server host's handling and the module's send path
  // (the host's answer leaves from a send thread, after what that thread
  // had queued before). 0 until the first sample.
  uint32_t uReplyMs = 0;
};

// The peer library's version, "major.minor.patch" (the module's
// DgramFlowGetVersion tells the module's).
const char* GetVersion();

// Resolves a dotted IPv4 address or a host name to an address in the form
// Connect takes: the first octet in the low byte (127.0.0.1 is 0x0100007F).
// False when it cannot be resolved.
bool ResolveIPv4(const char* host, uint32_t* pIP);
// Writes "a.b.c.d" into buf (at least 16 bytes).
void FormatIPv4(uint32_t uIP, char* buf);
// The address from its four octets.
inline uint32_t MakeIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | (uint32_t(b) << 8) | (uint32_t(c) << 16) | (uint32_t(d) << 24);
}

class CPeerCore;

class CClientPeer {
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

  // Ends the connection on this side, at once, in any state: the socket is
  // closed (no keep-alive or resend goes out any more), everything queued
  // or in flight is dropped without events, and so are the events not yet
  // taken. The peer is disconnected when it returns: it may be destroyed or
  // connected again (with a new socket, so a new session) right away.
  //
  // Nothing goes to the server: the protocol has no close datagram. The
  // server's session stays until the module has heard nothing from it for
  // three keep-alive periods (about 84 s); its host then gets
  // OnSessionTimeOut and closes it. Until then the server's packets to the
  // session go unanswered: its acknowledged ones are resent and then given
  // up (OnSessionPacketTimeOut), its streams fail (code -2).
  void Disconnect();

  // Runs the connection for at most uTimeoutMs (0: no waiting) and returns 1
  // with *pEvent filled when an event is ready, 0 when none came in time,
  // -1 when the peer is disconnected and has no event left. *pEvent is
  // cleared (CLIENT_EVENT_NONE) first, whatever the result.
  int Service(uint32_t uTimeoutMs, ClientEvent* pEvent);
  // An event already queued, without any I/O: 1 or 0. *pEvent is cleared
  // first.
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
  // Sends a message of 449 to 65536 bytes (uMaxOutgoingStreamBytes) as a
  // stream; returns its stream id (the outcome comes as
  // CLIENT_EVENT_STREAM_SENT or _FAILED), or 0 when refused. A message of
  // 448 bytes or less is a single packet: use SendPacket.
  uint32_t SendStream(uint16_t usCmd, const void* pData, uint32_t uLength);

  ClientState State() const;
  uint32_t SessionID() const;
  // Data datagrams that may go out right now within the rate budget.
  uint32_t BudgetAvailable();
  // Sends not settled yet: queued, unacknowledged or streams in flight.
  uint32_t PendingSends() const;
  const ClientStats& Stats();

  // For programs that drive many peers from one readiness loop (epoll,
  // poll, select) instead of calling Service with a time-out on each:
  // the peer's UDP socket (a file descriptor, or a SOCKET on Windows; -1
  // while disconnected) and the local port it is bound to. Call Service(0)
  // whenever the socket is readable and when NextTimerMs() has passed.
  intptr_t SocketHandle() const;
  uint16_t LocalPort() const;
  // Milliseconds of the tick counter until the peer has timer work (a
  // resend, a keep-alive, the end of a wait for the budget, a delayed
  // datagram); 0 when it has work now, UINT32_MAX when only a datagram from
  // the server can give it any.
  uint32_t NextTimerMs();

 private:
  friend class CPeerCore;
  std::unique_ptr<CPeerCore> m_pCore;
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_CLIENTPEER_H_
