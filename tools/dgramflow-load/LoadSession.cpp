// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/LoadSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace dgfload {

using namespace dgfclient;

namespace {

const uint16_t kOpenCmd = 1;
const uint64_t kUnackedExpiryUs = 3000000;  // an unacknowledged message's echo counts as lost after this
// Once a session has nothing left to send or resend, the server's own
// resends of its echoes end within about 21 s of protocol time: echoes
// missing after this much quiet are lost.
const double kQuietSeconds = 30.0;

std::string OpeningText(uint32_t index) { return "dgramflow-load " + std::to_string(index); }

}  // namespace

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void FillPayload(uint32_t s, uint32_t k, uint8_t* p, uint32_t len) {
  uint64_t x = (uint64_t(s) << 32 | k) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (uint32_t i = 0; i < len; ++i) {
    if ((i & 7) == 0) {
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      x ^= x >> 29;
    }
    p[i] = uint8_t(x >> (8 * (i & 7)));
  }
}

CLoadSession::CLoadSession(uint32_t index, const Options& o, const ClientConfig& config, LiveCounters* pLive)
    : m_index(index),
      m_o(o),
      m_peer(config),
      m_uConnectTimeoutMs(config.uConnectTimeoutMs),
      m_bTimeline(!o.report.empty()),
      m_pLive(pLive) {
  m_total = o.Messages();
  m_state.assign(m_total, kUnsent);
  m_sentUs.assign(m_total, 0);
  if (o.streams != 0) m_streamMsg.assign(kStreamSlots, StreamSlot{0, 0});
}

bool CLoadSession::Start(uint32_t ip, uint64_t startUs, Totals& t, CSocketPoller* poller, void* pContext) {
  m_ip = ip;
  m_poller = poller;
  m_pPollContext = pContext;
  m_startUs = startUs;
  m_connectUs = NowUs();
  const std::string open = OpeningText(m_index);
  if (!m_peer.Connect(ip, uint16_t(m_o.port), kOpenCmd, open.data(), uint32_t(open.size()))) {
    m_failed = true;
    ++t.connectRefused;
    return false;
  }
  m_poller->Add(m_peer.SocketHandle(), m_pPollContext);
  return true;
}

CLoadSession::Traffic CLoadSession::Service(Totals& t, std::atomic<uint64_t>& echoes) {
  ClientEvent ev;
  while (m_peer.Service(0, &ev) == 1) Handle(ev, t, echoes);
  const uint64_t now = NowUs();
  if (m_reconnectAtUs != 0 && now >= m_reconnectAtUs) {
    m_reconnectAtUs = 0;
    if (!Reconnect(t)) m_timedOut = true;
  }
  ExpireUnacked(now);
  if (m_connected) SendMore(now, t);
  if (LifetimeUp(now) && m_next < m_total && m_inFlight == 0 && m_peer.PendingSends() == 0) Depart(t);
  const ClientStats& st = m_peer.Stats();
  if (st.uDataDatagramsSent != m_seen.uDataDatagramsSent) m_lastLeftUs = now;
  const uint64_t quietSince = QuietSinceUs();
  if (quietSince != 0 && now - quietSince > QuietUs()) {
    for (uint32_t k = m_oldest; k < m_total; ++k) GiveUp(k);
  }
  if (m_pLive) {
    const uint64_t resends = (st.uPacketResends - m_seen.uPacketResends) + (st.uStreamResends - m_seen.uStreamResends);
    if (resends != 0) m_pLive->resends.fetch_add(resends, std::memory_order_relaxed);
  }
  if (m_bTimeline) {
    // What the peer did since the last service, filed under now.
    const uint64_t atMs = (now - m_startUs) / 1000;
    Totals::AddAt(&t.packetResendsPerTick, atMs, st.uPacketResends - m_seen.uPacketResends);
    Totals::AddAt(&t.streamResendsPerTick, atMs, st.uStreamResends - m_seen.uStreamResends);
    Totals::AddAt(&t.budgetWaitsPerTick, atMs, st.uBudgetStalls - m_seen.uBudgetStalls);
  }
  m_seen = st;
  return Traffic{st.uDatagramsReceived, st.uDataDatagramsSent};
}

// Everything has been handed over, settled with the peer and has left, and
// echoes are still out: when the session last made progress (an echo, a
// send handed over, a datagram that left). 0 when the quiet time does not
// run.
uint64_t CLoadSession::QuietSinceUs() const {
  if (!m_connected || m_next != m_total || m_inFlight == 0 || m_peer.PendingSends() != 0) return 0;
  return std::max(m_lastProgressUs, m_lastLeftUs);
}

uint64_t CLoadSession::QuietUs() const { return uint64_t(kQuietSeconds * 1e6 / m_o.timeScale); }

uint64_t CLoadSession::NextDeadlineUs(uint64_t now) {
  uint64_t due = UINT64_MAX;
  const uint32_t ms = m_peer.NextTimerMs();  // milliseconds of the (possibly scaled) tick counter
  if (ms != UINT32_MAX) due = now + uint64_t(double(ms) * 1000.0 / m_o.timeScale);
  if (m_reconnectAtUs != 0) due = std::min(due, m_reconnectAtUs);
  if (!m_connected) return due;
  const bool leaving = LifetimeUp(now);  // sends nothing new; leaves once what is in flight settles
  if (m_o.lifetime > 0 && !leaving) due = std::min(due, m_leaveUs);
  const bool windowOpen = m_o.window == 0 || m_inFlight < m_o.window;
  // A refused send waits for the peer's queue, which its own timers drain.
  if (m_o.duration > 0 && m_next < m_total && windowOpen && !m_sendRefused && !leaving)
    due = std::min(due, DueUs(m_next));
  if (m_oldest < m_next && m_state[m_oldest] == kInFlight && !IsStream(m_oldest) && !IsAcked(m_oldest))
    due = std::min(due, m_sentUs[m_oldest] + kUnackedExpiryUs);
  if (const uint64_t quiet = QuietSinceUs()) due = std::min(due, quiet + QuietUs() + 1);
  return due;
}

uint64_t CLoadSession::DueUs(uint32_t k) const {
  // Message k's slot in the schedule, each session at its own phase.
  const double slot = m_o.duration * 1e6 / m_total;
  return m_startUs + uint64_t(slot * (k + double(m_index) / m_o.sessions));
}

// The lifetime is up and nothing is in flight: the session vanishes (no
// datagram tells the server) and a new one from a new socket takes its
// place. The peer's counters go on across its connections.
void CLoadSession::Depart(Totals& t) {
  ++t.departures;
  CountLive(&LiveCounters::departures);
  m_connected = false;
  m_rejoining = true;
  ++m_generation;
  m_peer.Disconnect();
  const std::string open = OpeningText(m_index);
  if (!m_peer.Connect(m_ip, uint16_t(m_o.port), kOpenCmd, open.data(), uint32_t(open.size()))) {
    ++t.rejoinFailures;
    m_failed = true;
    return;
  }
  m_poller->Add(m_peer.SocketHandle(), m_pPollContext);
  m_lastProgressUs = NowUs();
}

void CLoadSession::Finish(Totals& t) {
  const ClientStats& st = m_peer.Stats();
  t.packetResends += st.uPacketResends;
  t.streamResends += st.uStreamResends;
  t.dataDatagrams += st.uDataDatagramsSent;
  t.injectedLosses += st.uInjectedSendLosses + st.uInjectedRecvLosses;
  if (st.uBudgetStalls != 0) ++t.budgetWaits;
  t.badDatagrams += st.uBadDatagrams;
  t.repeatedFromServer += st.uDuplicatePackets;
  if (m_connected) {
    t.ackRoundTripMsSum += st.uRoundTripMs;
    t.replyMsSum += st.uReplyMs;
    ++t.figureSessions;
  }
  for (uint32_t k = 0; k < m_total; ++k) {
    if (m_state[k] == kEchoed) continue;
    if (m_state[k] == kOverBudget) {
      ++t.overBudget;
      continue;
    }
    if (m_timedOut) ++t.lostToTimeout;
    if (IsStream(k) || IsAcked(k))
      ++t.lostAcked;
    else
      ++t.lostUnacked;
  }
  t.messages += m_total;
  m_peer.Disconnect();
}

bool CLoadSession::IsStream(uint32_t k) const {
  const uint64_t s = m_o.streams, n = m_total;
  if (s == 0) return false;
  // The pattern turned by the session's place among the sessions: on a
  // schedule their streams then start spread out, not all in the same slot.
  const uint64_t j = (k + uint64_t(m_index) * n / m_o.sessions) % n;
  return (j + 1) * s / n != j * s / n;
}

bool CLoadSession::IsAcked(uint32_t k) const {
  const double f = std::fmod((k + 1) * 0.6180339887498949 + m_index * 0.3819660112501051, 1.0);
  return f < m_o.ackedShare;
}

void CLoadSession::Handle(const ClientEvent& ev, Totals& t, std::atomic<uint64_t>& echoes) {
  switch (ev.eType) {
    case CLIENT_EVENT_CONNECTED:
      m_connected = true;
      CountLive(&LiveCounters::joins);
      if (m_o.lifetime > 0) {
        // The first lifetime is cut to the session's phase, so departures spread evenly.
        const double life = m_generation == 0 ? m_o.lifetime * (m_index + 0.5) / m_o.sessions : m_o.lifetime;
        m_leaveUs = NowUs() + uint64_t(life * 1e6);  // real time, as --duration
      }
      if (m_rejoining) {
        m_rejoining = false;
        ++t.rejoined;
        break;
      }
      if (m_reconnects != 0) break;  // counted as a reconnect
      ++t.opened;
      t.connectRtt.push_back(uint32_t(std::min<uint64_t>(NowUs() - m_connectUs, UINT32_MAX)));
      break;
    case CLIENT_EVENT_CONNECT_FAILED:
      if (m_rejoining) {  // the new session after a departure got no answer
        ++t.rejoinFailures;
        m_failed = true;
        break;
      }
      if (m_reconnects != 0) {
        // Refused at once (the server is not up yet): the next try waits
        // as long as a try without an answer would have taken.
        if (ev.nCode == CONNECT_REFUSED) {
          m_reconnectAtUs = m_attemptUs + uint64_t(m_uConnectTimeoutMs * 1000.0 / m_o.timeScale);
          break;
        }
        if (!Reconnect(t)) m_timedOut = true;  // lost for good after its time-out
        break;
      }
      m_failed = true;
      if (ev.nCode == CONNECT_NO_REPLY)
        ++t.connectNoReply;
      else if (ev.nCode == CONNECT_REFUSED)
        ++t.connectUnreachable;
      else
        ++t.connectNotAccepted;
      break;
    case CLIENT_EVENT_PACKET:
    case CLIENT_EVENT_STREAM:
      Echo(ev, t, echoes);
      break;
    case CLIENT_EVENT_PACKET_TIMEOUT:
      ++t.packetTimeouts;
      GiveUp(ev.uTag);
      break;
    case CLIENT_EVENT_STREAM_FAILED: {
      ++t.streamFailures;
      if (m_streamMsg.empty()) break;  // not one of ours: no stream was sent
      const StreamSlot slot = m_streamMsg[ev.uStreamID % kStreamSlots];
      GiveUp(slot.usMsg);
      // Failed for the budget: its resends could not go out (retries run
      // out with the budget spent), or it waited for the budget past the
      // server's 65 s (the server dropped it).
      const bool waited = uint16_t(m_peer.Stats().uBudgetStalls) != slot.usStalls;
      const bool overBudget = (ev.nCode == STREAM_RETRIES_EXHAUSTED && m_peer.BudgetAvailable() == 0) ||
                              (ev.nCode == STREAM_DROPPED_BY_SERVER && waited);
      if (overBudget && slot.usMsg < m_total && m_state[slot.usMsg] == kGivenUp) m_state[slot.usMsg] = kOverBudget;
      break;
    }
    case CLIENT_EVENT_TIMEOUT:
      ++t.serverTimeouts;
      OnServerTimeOut(t);
      break;
    default:
      break;
  }
}

void CLoadSession::Echo(const ClientEvent& ev, Totals& t, std::atomic<uint64_t>& echoes) {
  if (ev.usCmd == kOpenCmd && ev.eType == CLIENT_EVENT_PACKET) {
    const std::string open = OpeningText(m_index);
    if (ev.uLength != open.size() || std::memcmp(ev.pData, open.data(), open.size()) != 0) ++t.wrong;
    return;
  }
  const uint32_t k = uint32_t(ev.usCmd) - kCmdBase;
  if (ev.usCmd < kCmdBase || k >= m_total || IsStream(k) != (ev.eType == CLIENT_EVENT_STREAM) ||
      m_state[k] == kUnsent) {
    ++t.wrong;
    return;
  }
  if (m_state[k] == kEchoed) {
    ++t.duplicated;
    return;
  }
  const uint32_t len = Length(k);
  m_scratch.resize(len);
  FillPayload(m_index, k, m_scratch.data(), len);
  if (ev.uLength != len || std::memcmp(ev.pData, m_scratch.data(), len) != 0) {
    ++t.wrong;
    return;
  }
  if (m_state[k] == kInFlight) --m_inFlight;
  m_state[k] = kEchoed;
  const uint64_t now = NowUs();
  m_lastProgressUs = now;
  const uint32_t rtt = uint32_t(std::min<uint64_t>(now - m_sentUs[k], UINT32_MAX));
  ++t.echoed;
  t.bytesEchoed += len;
  const uint32_t atMs = uint32_t((now - m_startUs) / 1000);
  if (IsStream(k)) {
    ++t.streamsEchoed;
    t.streamBytesEchoed += len;
    t.streamRtt.push_back(rtt);
    if (m_bTimeline) t.streamRttAt.push_back(atMs);
  } else {
    ++t.packetsEchoed;
    t.packetRtt.push_back(rtt);
    if (m_bTimeline) t.packetRttAt.push_back(atMs);
  }
  t.lastEchoUs = std::max(t.lastEchoUs, now);
  t.echoAt.push_back(atMs);
  echoes.fetch_add(1, std::memory_order_relaxed);
}

// The server has been silent for three keep-alive periods: the session is
// lost. With --reconnect, and messages left, a new one takes over.
void CLoadSession::OnServerTimeOut(Totals& t) {
  if (m_o.reconnect && !AllEchoed() && Reconnect(t)) return;
  for (uint32_t k = m_oldest; k < m_next; ++k) GiveUp(k);
  m_timedOut = true;
}

bool CLoadSession::AllEchoed() const {
  for (uint32_t k = 0; k < m_total; ++k)
    if (m_state[k] != kEchoed) return false;
  return true;
}

// A new session from a new socket (a new peer address); every message that
// was not echoed is sent again on it, in order. False after kMaxReconnects,
// or when the socket cannot be opened.
bool CLoadSession::Reconnect(Totals& t) {
  if (m_reconnects >= kMaxReconnects) return false;
  ++m_reconnects;
  ++t.reconnects;
  m_connected = false;
  m_inFlight = 0;
  for (uint32_t k = 0; k < m_total; ++k)
    if (m_state[k] != kEchoed) m_state[k] = kUnsent;
  m_next = 0;
  while (m_next < m_total && m_state[m_next] == kEchoed) ++m_next;
  m_oldest = m_next;
  m_peer.Disconnect();
  const std::string open = OpeningText(m_index);
  m_attemptUs = NowUs();
  if (!m_peer.Connect(m_ip, uint16_t(m_o.port), kOpenCmd, open.data(), uint32_t(open.size()))) return false;
  m_poller->Add(m_peer.SocketHandle(), m_pPollContext);
  m_lastProgressUs = NowUs();
  return true;
}

void CLoadSession::GiveUp(uint32_t k) {
  if (k < m_total && m_state[k] == kInFlight) {
    m_state[k] = kGivenUp;
    --m_inFlight;
    CountLive(IsStream(k) || IsAcked(k) ? &LiveCounters::missing : &LiveCounters::unackedLost);
  }
}

// An unacknowledged packet whose echo has not come back in time is lost as
// far as the window goes (a late echo still counts).
void CLoadSession::ExpireUnacked(uint64_t now) {
  while (m_oldest < m_next) {
    const uint32_t k = m_oldest;
    if (m_state[k] == kInFlight) {
      if (IsStream(k) || IsAcked(k) || now - m_sentUs[k] < kUnackedExpiryUs) return;
      GiveUp(k);
    }
    ++m_oldest;
  }
}

void CLoadSession::SendMore(uint64_t now, Totals& t) {
  m_sendRefused = false;
  if (LifetimeUp(now)) return;  // the session is about to leave
  while (m_next < m_total && (m_o.window == 0 || m_inFlight < m_o.window)) {
    const uint32_t k = m_next;
    if (m_state[k] == kEchoed) {  // echoed before a reconnect
      ++m_next;
      continue;
    }
    if (m_o.duration > 0 && now < DueUs(k)) return;
    const uint32_t len = Length(k);
    m_scratch.resize(len);
    FillPayload(m_index, k, m_scratch.data(), len);
    const uint16_t cmd = uint16_t(kCmdBase + k);
    if (IsStream(k)) {
      const uint32_t id = m_peer.SendStream(cmd, m_scratch.data(), len);
      if (id == 0) {  // queue full: later
        m_sendRefused = true;
        return;
      }
      m_streamMsg[id % kStreamSlots] = StreamSlot{uint16_t(k), uint16_t(m_peer.Stats().uBudgetStalls)};
    } else if (!m_peer.SendPacket(cmd, m_scratch.data(), len, IsAcked(k), k)) {
      m_sendRefused = true;
      return;
    }
    m_state[k] = kInFlight;
    ++t.sent;
    m_sentUs[k] = now;
    m_lastProgressUs = now;
    t.firstSendUs = std::min(t.firstSendUs, now);
    t.lastSendUs = std::max(t.lastSendUs, now);
    ++m_inFlight;
    ++m_next;
  }
}

}  // namespace dgfload
