// SPDX-License-Identifier: MIT
// CPeerCore: Service, CheckEvents and Flush; waiting, reading the socket,
// sorting datagrams by kind, the timers and the next deadline.
#include <cstring>

#include "client/PeerCore.h"
#include "platform/Port.h"

namespace dgfclient {

namespace {

// Caps one round of ReadSocket, so that timers and Dispatch still get their turn while datagrams
// keep arriving. Whatever is left waits in the socket for the next round.
const uint32_t kMaxDatagramsPerPump = 512;

}  // namespace

// Returns 1 with an event, 0 when the time is up and -1 once disconnected with no event left. An
// event already queued is handed out at once, without touching the socket or the timers, so only a
// call that finds the queue empty runs a round.
int CPeerCore::Service(uint32_t uTimeoutMs, ClientEvent* pEvent) {
  *pEvent = ClientEvent();
  if (m_Events.Pop(pEvent)) return 1;
  if (m_eState == CLIENT_DISCONNECTED) return -1;
  // Service(0) never waits: it needs no start time.
  const auto start = uTimeoutMs != 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  for (;;) {
    Pump(port::GetTickCount());
    if (m_Events.Pop(pEvent)) return 1;
    // Tested after Pop, so that events queued by the round that ended the connection still reach
    // the caller before -1 does.
    if (m_eState == CLIENT_DISCONNECTED) return -1;
    if (!WaitForWork(start, uTimeoutMs)) return 0;
  }
}

// Runs no round: it only hands out what earlier calls have queued, so nothing is read, resent or
// timed out here.
int CPeerCore::CheckEvents(ClientEvent* pEvent) {
  *pEvent = ClientEvent();
  return m_Events.Pop(pEvent) ? 1 : 0;
}

// Runs rounds until PendingSends reaches 0. A timeout of 0 still gives one full round. The result
// is false when the time ran out or the connection ended with something still pending.
bool CPeerCore::Flush(uint32_t uTimeoutMs) {
  m_Events.ReleaseHanded();
  const auto start = std::chrono::steady_clock::now();
  // This loop takes no events out of the queue. If EventRoom turned false meanwhile, ReadSocket
  // would stop before the acknowledgements that PendingSends is waiting for.
  m_bIgnoreEventLimit = true;
  bool settled = false;
  for (;;) {
    Pump(port::GetTickCount());
    settled = PendingSends() == 0;
    if (settled || m_eState == CLIENT_DISCONNECTED) break;
    if (!WaitForWork(start, uTimeoutMs)) break;
  }
  m_bIgnoreEventLimit = false;
  return settled;
}

// False means the datagram was not consumed and the caller still has it to offer again. True means
// it was dealt with, even if it was only counted as bad. It goes straight to HandleDatagram,
// bypassing m_RecvLink.
bool CPeerCore::FeedDatagram(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort) {
  if (!EventRoom()) return false;  // as ReadSocket: the datagram stays unread
  m_uNow = port::GetTickCount();
  if (uLen > IM_MAX_DATAGRAM) {
    ++m_Stats.uBadDatagrams;  // as ReadSocket: oversize is not read further
    return true;
  }
  CClientSocket::CHold hold(m_Socket);
  uint8_t copy[IM_MAX_DATAGRAM];
  if (uLen != 0) std::memcpy(copy, pData, uLen);  // an empty datagram may come without a buffer
  HandleDatagram(copy, uLen, uIP, usPort, m_uNow);
  RunTimers(m_uNow);
  if (m_eState == CLIENT_CONNECTED) Dispatch(m_uNow);
  return true;
}

// False ends the caller's loop; true asks for another round, whether or not anything arrived. With
// a timeout of 200 ms, 180 elapsed and the next timer 5 ms away, it waits 5 ms rather than the
// remaining 20.
bool CPeerCore::WaitForWork(std::chrono::steady_clock::time_point start, uint32_t uTimeoutMs) {
  if (uTimeoutMs == 0) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (elapsed >= static_cast<int64_t>(uTimeoutMs)) return false;
  uint64_t wait = uTimeoutMs - static_cast<uint64_t>(elapsed);
  // Timers run on the (possibly scaled or manual) tick counter, the wait on
  // real time: wake at the next timer, and at least every 50 ms so that a
  // clock moved by hand is noticed.
  const uint32_t ticks = MsUntilNextWork(port::GetTickCount());
  if (!port::IsManualClock() && ticks != UINT32_MAX) {
    const double scale = port::GetTimeScale();
    // Ticks become real milliseconds: 30 ticks at scale 2 are 15 ms. The fraction is dropped, so
    // the wait can end slightly early, which merely costs another round.
    const uint64_t real = static_cast<uint64_t>(static_cast<double>(ticks) / scale);
    if (real < wait) wait = real;
  }
  if (wait > 50) wait = 50;
  if (wait == 0) return true;
  m_Socket.WaitReadable(static_cast<uint32_t>(wait));
  return true;
}

void CPeerCore::Pump(uint32_t now) {
  // What one round sends (a segment, the answers to what it read) leaves
  // together at its end.
  CClientSocket::CHold hold(m_Socket);
  m_uNow = now;
  FlushDelayed(now);
  ReadSocket(now);
  // Timers follow reading, so that an acknowledgement that has just come in releases its packet
  // before RunPacketResends would send it again. Dispatch comes last and gets the budget that
  // resends have left.
  RunTimers(now);
  if (m_eState == CLIENT_CONNECTED) Dispatch(now);
}

void CPeerCore::ReadSocket(uint32_t now) {
  for (uint32_t n = 0; n < kMaxDatagramsPerPump && m_Socket.IsOpen(); ++n) {
    if (!EventRoom()) return;
    uint32_t ip = 0;
    uint16_t port = 0;
    const int32_t len = m_Socket.RecvFrom(m_RecvBuf, sizeof m_RecvBuf, &ip, &port);
    if (len == CClientSocket::kRefused) {
      if (OnRefused(ip, port)) return;
      continue;
    }
    if (len < 0) return;
    if (static_cast<uint32_t>(len) > IM_MAX_DATAGRAM) {
      ++m_Stats.uBadDatagrams;  // oversize: not read further
      continue;
    }
    if (!m_RecvLink.Pass(m_RecvBuf, static_cast<uint32_t>(len))) continue;
    if (m_RecvLink.Delays())
      m_RecvLink.Hold(m_RecvBuf, static_cast<uint32_t>(len), ip, port, now);
    else
      HandleDatagram(m_RecvBuf, static_cast<uint32_t>(len), ip, port, now);
  }
}

void CPeerCore::FlushDelayed(uint32_t now) {
  uint32_t len = 0;
  uint32_t ip = 0;
  uint16_t port = 0;
  while (const uint8_t* p = m_SendLink.PeekDue(now, &len, &ip, &port)) {
    m_Socket.SendTo(p, len, ip, port);
    m_SendLink.PopDue();
  }
  while (EventRoom()) {
    const uint8_t* p = m_RecvLink.PeekDue(now, &len, &ip, &port);
    if (p == nullptr) break;
    // The copy lets the entry be popped before it is handled. It fits because ReadSocket drops
    // anything above IM_MAX_DATAGRAM before Hold.
    uint8_t copy[IM_MAX_DATAGRAM];
    std::memcpy(copy, p, len);
    m_RecvLink.PopDue();
    HandleDatagram(copy, len, ip, port, now);
  }
}

void CPeerCore::HandleDatagram(const uint8_t* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort,
                               uint32_t now) {
  if (uIP != m_uServerIP || usPort != m_usServerPort || uLen < IM_HEAD_SIZE ||
      m_eState == CLIENT_DISCONNECTED) {
    ++m_Stats.uBadDatagrams;
    return;
  }
  const IMHead head = LoadHead(pData);
  if (m_eState == CLIENT_CONNECTING) {
    HandleHandshake(head, uLen, now);
    return;
  }
  if (head.uSessionID != m_uSessionID) {
    ++m_Stats.uBadDatagrams;
    return;
  }
  ++m_Stats.uDatagramsReceived;
  if (head.usCmd == IM_CMD_CREATE_REPLY) return;  // a repeated reply to a resent request
  const DatagramKind kind = ClassifyHead(head);
  if (m_eState == CLIENT_OPENING) {
    // The acknowledgement of the opening packet, or anything else the
    // session sends once it is established, completes the handshake.
    BecomeConnected(now);
    if (kind == DGRAM_SINGLE_ACK && head.uSeq == m_uWindowStart) return;
  }
  ServerHeard();
  switch (kind) {
    case DGRAM_MASK_ACK:
    case DGRAM_SLOT_ACK:
    case DGRAM_STREAM_HELD_ACK:
    case DGRAM_SINGLE_ACK:
      if (uLen != IM_HEAD_SIZE) {
        ++m_Stats.uBadDatagrams;
        return;
      }
      if (kind == DGRAM_SINGLE_ACK)
        HandleSingleAck(head, now);
      else
        HandleStreamAck(head, kind, now);
      return;
    case DGRAM_KEEPALIVE:
      SendKeepAlive(now);  // answered at once
      return;
    case DGRAM_SINGLE_PACKET:
      HandleSingle(head, pData, uLen, now);
      return;
    case DGRAM_KEY_PACKET:
    case DGRAM_DATA_PACKET:
      HandleStreamPacket(head, pData, uLen, now);
      return;
    default:
      ++m_Stats.uBadDatagrams;
      return;
  }
}

void CPeerCore::RunTimers(uint32_t now) {
  if (m_eState == CLIENT_CONNECTING || m_eState == CLIENT_OPENING) {
    RunConnectTimers(now);
    return;
  }
  if (m_eState != CLIENT_CONNECTED) return;
  RunKeepAlives(now);
  RunPacketResends(now);
  RunStreamTimers(now);
}

uint32_t CPeerCore::NextTimerMs() { return MsUntilNextWork(port::GetTickCount()); }

// The smallest wait over all deadlines: 0 means work is due now, UINT32_MAX that nothing is
// scheduled.
uint32_t CPeerCore::MsUntilNextWork(uint32_t now) {
  uint32_t ms = UINT32_MAX;
  auto take = [&ms](uint32_t v) {
    if (v < ms) ms = v;
  };
  take(m_SendLink.MsUntilDue(now));
  take(m_RecvLink.MsUntilDue(now));
  if (m_eState == CLIENT_CONNECTING || m_eState == CLIENT_OPENING) {
    take(MsUntil(now, m_uNextConnectSend));
    take(MsUntil(now, m_uConnectStart + m_Config.uConnectTimeoutMs));
    return ms;
  }
  if (m_eState != CLIENT_CONNECTED) return ms;
  take(MsUntil(now, m_uNextKeepAlive));
  take(MsUntil(now, m_uNextKeepAliveSend));
  const uint32_t budgetWait = m_Budget.WaitFor(now, 1);
  // ReleaseInFlight only marks the earliest resend as stale; the search is put off until the value
  // is needed here.
  if (m_uInFlightCount != 0 && m_bEarliestResendStale) RefreshEarliestResend();
  if (m_uInFlightCount != 0 && !Due(now, m_uEarliestResend)) {
    take(MsUntil(now, m_uEarliestResend));  // nothing due: no need to look at each
  } else if (m_uInFlightCount != 0) {
    for (const InFlight* p : m_InFlightBySeq) {
      if (p == nullptr) continue;
      const uint32_t due = MsUntil(now, p->uNextResend);
      // A due resend can't leave before the budget allows it, so reporting 0 would make
      // WaitForWork spin. With budget 7 ms away it reports 7. A packet out of retries needs no
      // budget to time out, so it reports 0.
      take(due == 0 && p->uResends < m_Config.uPacketRetries ? budgetWait : due);
    }
  }
  for (const auto& s : m_ActiveStreams) {
    const uint32_t due = s->MsUntilDue(now);
    take(due == 0 ? budgetWait : due);
  }
  // With budget free, what is queued is held back by a window or the stream limit, which an
  // incoming datagram opens rather than a timer; the 1000 is just a fallback.
  if (m_uOutCount != 0 || !m_StreamQueue.empty()) take(budgetWait == 0 ? 1000 : budgetWait);
  if (!m_InStreams.empty()) take(1000);
  return ms;
}

// An unfinished handshake counts as one, so Flush waits for it too. Unacknowledged packets stop
// counting once sent.
uint32_t CPeerCore::PendingSends() const {
  uint32_t n = m_uOutCount + m_uInFlightCount;
  n += static_cast<uint32_t>(m_StreamQueue.size() + m_ActiveStreams.size());
  if (m_eState == CLIENT_CONNECTING || m_eState == CLIENT_OPENING) ++n;
  return n;
}

CPeerCore::Footprint CPeerCore::GetFootprint() const {
  Footprint f = Footprint();
  f.uEvents = m_Events.Count();
  f.uEventSlots = m_Events.SlotCount();
  m_Events.CountBuffers(&f.uStreamBuffers, &f.uStreamBufferBytes);
  for (const auto& r : m_InStreams) {
    if (r->BufferBytes() == 0) continue;
    ++f.uStreamBuffers;
    f.uStreamBufferBytes += r->BufferBytes();
  }
  f.uInStreams = static_cast<uint32_t>(m_InStreams.size());
  f.uReceivers = static_cast<uint32_t>(m_InStreams.size() + m_ReceiverPool.size());
  f.uSenders = static_cast<uint32_t>(m_StreamQueue.size() + m_ActiveStreams.size() + m_SenderPool.size());
  // Counts the records waiting in m_InFlightFree as well as those in use.
  f.uInFlightRecords = static_cast<uint32_t>(m_InFlightStore.size());
  f.uOutSlots = static_cast<uint32_t>(m_OutRing.size());
  return f;
}

// The loss figures are brought up to date only by this call; the other fields change as the peer
// runs, also through a reference kept from earlier.
const ClientStats& CPeerCore::Stats() {
  m_Stats.uInjectedSendLosses = m_SendLink.Dropped();
  m_Stats.uInjectedRecvLosses = m_RecvLink.Dropped();
  return m_Stats;
}

}  // namespace dgfclient
