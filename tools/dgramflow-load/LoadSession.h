// SPDX-License-Identifier: MIT
// CLoadSession: one session of the load tool, through one CClientPeer.
//
// It sends the session's messages in one sequence, the streams spread evenly
// among the single packets (each session's pattern turned by its index, so
// that the sessions' streams do not all start together); message k travels
// with usCmd kCmdBase + k (the echo keeps it) and a payload made from the
// session and k, so every echo is checked exactly. At most --window messages are in flight (0: all at once);
// with --duration, message k also waits for its slot in the schedule.
//
// A session whose server falls silent for three keep-alive periods (the
// server's own time-out, 84 s) has timed out: its messages that were not
// echoed are lost with it, and the summary counts them apart. With
// --reconnect such a session opens a new one from a new socket (so a new
// peer address, which a balancer may send to another server) and goes on
// with the messages that were not echoed; a try that the server's system
// refuses at once (nothing listens) is followed by the next one only when a
// try without an answer would have ended, so that a restarting server has
// the same time to come back.
//
// With --lifetime a session comes and goes: once its lifetime is up it sends
// no new message, and when every message in flight is echoed or given up it
// leaves without a word (the server times it out) and a new session from a
// new socket goes on with the messages still to send. The first lifetime is
// cut short by the session's phase (its index among the sessions), so that
// departures spread evenly over time. The socket that left is closed; a
// new session given its port by the system is served once the server has
// found the departed session's peer gone (within seconds).
//
// Thread-safety: none; owned and driven by one worker thread.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_LOADSESSION_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_LOADSESSION_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "tools/dgramflow-load/Options.h"
#include "tools/dgramflow-load/Totals.h"

namespace dgfload {

// Microseconds of the steady clock.
uint64_t NowUs();

// Running figures of all sessions for the progress lines, read by the main
// thread while the workers run (relaxed: indicative only; the report uses
// the Totals).
struct LiveCounters {
  std::atomic<uint64_t> resends{0};        // packets and stream packets resent
  std::atomic<uint64_t> missing{0};        // acknowledged packets and streams given up
  std::atomic<uint64_t> unackedLost{0};    // unacknowledged packets whose echo did not come
  std::atomic<uint64_t> departures{0};     // sessions that left (--lifetime)
  std::atomic<uint64_t> joins{0};          // sessions connected, new ones after departures included
};

class CLoadSession {
 public:
  // kOverBudget: a stream that failed once the session's rate budget was
  // spent (its resends could not go out): beyond the protocol's limit, not
  // lost by the server.
  enum MsgState : uint8_t { kUnsent, kInFlight, kEchoed, kGivenUp, kOverBudget };

  CLoadSession(uint32_t index, const Options& o, const dgfclient::ClientConfig& config,
               LiveCounters* pLive = nullptr);

  // Starts the handshake to ip:port, its socket registered with poller
  // under pContext (again after each reconnect). False (counted as a
  // connect failure) when the peer library refused.
  bool Start(uint32_t ip, uint64_t startUs, Totals& t, dgfclient::CSocketPoller* poller, void* pContext);

  dgfclient::CClientPeer& Peer() { return m_peer; }
  // Every message echoed or given up, or the session never connected or
  // timed out for good.
  bool Done() const {
    return m_failed || m_timedOut || (m_connected && m_next == m_total && m_inFlight == 0);
  }

  // Handles every event ready and sends what the window and the schedule
  // allow. Returns the session's datagram counters so the worker can tell
  // when the server was last heard and when we last sent it data.
  struct Traffic {
    uint64_t received;
    uint64_t dataSent;
  };
  Traffic Service(Totals& t, std::atomic<uint64_t>& echoes);
  // When the session next needs a Service without a datagram to read
  // (microseconds of NowUs; UINT64_MAX: only a datagram can give it work):
  // the peer's timers, the next slot of the schedule, the expiry of an
  // unacknowledged packet, the end of the quiet time. Valid after Service.
  uint64_t NextDeadlineUs(uint64_t now);

  // Adds the session's counters and losses to t and disconnects.
  void Finish(Totals& t);

 private:
  bool IsStream(uint32_t k) const;
  bool IsAcked(uint32_t k) const;
  uint32_t Length(uint32_t k) const { return IsStream(k) ? m_o.streamBytes : m_o.size; }
  void Handle(const dgfclient::ClientEvent& ev, Totals& t, std::atomic<uint64_t>& echoes);
  void Echo(const dgfclient::ClientEvent& ev, Totals& t, std::atomic<uint64_t>& echoes);
  void GiveUp(uint32_t k);
  void OnServerTimeOut(Totals& t);
  bool AllEchoed() const;
  bool Reconnect(Totals& t);
  void ExpireUnacked(uint64_t now);
  void SendMore(uint64_t now, Totals& t);
  uint64_t DueUs(uint32_t k) const;
  uint64_t QuietSinceUs() const;
  uint64_t QuietUs() const;
  bool LifetimeUp(uint64_t now) const { return m_o.lifetime > 0 && m_connected && now >= m_leaveUs; }
  void Depart(Totals& t);
  void CountLive(std::atomic<uint64_t> LiveCounters::*counter) {
    if (m_pLive) (m_pLive->*counter).fetch_add(1, std::memory_order_relaxed);
  }

  static const uint32_t kStreamSlots = 1024;  // stream id -> message, for failures
  static const uint32_t kMaxReconnects = 10;

  const uint32_t m_index;
  const Options& m_o;
  dgfclient::CClientPeer m_peer;
  const uint32_t m_uConnectTimeoutMs;
  const bool m_bTimeline;  // --report: the samples' times and the per-tick series are kept
  uint32_t m_total = 0;
  std::vector<uint8_t> m_state;
  std::vector<uint64_t> m_sentUs;
  std::vector<uint8_t> m_scratch;
  // Stream id -> its message, and the peer's count of budget waits when
  // the stream was handed over (low 16 bits), to tell a failure caused by
  // the budget.
  struct StreamSlot {
    uint16_t usMsg;
    uint16_t usStalls;
  };
  std::vector<StreamSlot> m_streamMsg;  // kStreamSlots when the workload has streams, else empty
  uint64_t m_startUs = 0, m_connectUs = 0, m_lastProgressUs = 0;
  // When a data datagram of the session last left (a send that waited for
  // the budget, a resend; m_seen shows the count): quiet time counts from
  // then, not from when the send was handed to the peer.
  uint64_t m_lastLeftUs = 0;
  uint32_t m_next = 0, m_oldest = 0, m_inFlight = 0;
  bool m_connected = false, m_failed = false, m_timedOut = false;
  bool m_sendRefused = false;  // the peer's queues were full at the last SendMore
  uint32_t m_ip = 0, m_reconnects = 0;
  // --reconnect: when the last try began, and when the next one is due
  // after a try the server's system refused (0: none waits).
  uint64_t m_attemptUs = 0, m_reconnectAtUs = 0;
  dgfclient::CSocketPoller* m_poller = nullptr;
  void* m_pPollContext = nullptr;
  LiveCounters* const m_pLive;
  // The peer's counters at the last service: what changed since is new
  // data sent, resends for m_pLive and the per-tick series.
  dgfclient::ClientStats m_seen;
  uint64_t m_leaveUs = 0;      // --lifetime: when the session stops taking new messages
  uint32_t m_generation = 0;   // sessions opened after departures
  bool m_rejoining = false;    // connecting anew after a departure
};

// The payload of message k of session s: reproducible, different per message.
void FillPayload(uint32_t s, uint32_t k, uint8_t* p, uint32_t len);

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_LOADSESSION_H_
