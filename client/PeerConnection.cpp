// SPDX-License-Identifier: MIT
// CPeerCore: Connect, Disconnect, the handshake, keep-alives and the
// server's silence.
#include <cstring>

#include "client/PeerCore.h"
#include "platform/Port.h"

namespace dgfclient {

namespace {

// The splitmix64 step: seeds that differ in a few bits come out unrelated.
uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

CPeerCore::CPeerCore(const ClientConfig& config)
    : m_Config(config),
      m_bIgnoreEventLimit(false),
      m_eState(CLIENT_DISCONNECTED),
      m_uServerIP(0),
      m_usServerPort(0),
      m_uSessionID(0),
      m_uInitSeq(0),
      m_uWindowStart(0),
      m_uConnectStart(0),
      m_uConnectCount(0),
      m_uNextConnectSend(0),
      m_uOpeningSends(0),
      m_uOpeningFirstSend(0),
      m_usOpenCmd(1),
      m_uOpenLength(0),
      m_uNextKeepAlive(0),
      m_uNextKeepAliveSend(0),
      m_nKeepAliveCount(3),
      m_bTimeoutReported(false),
      m_uTicket(0),
      m_uNow(0),
      m_bBudgetStalled(false),
      m_bAwaitingReply(false),
      m_uAwaitingSince(0),
      m_uNextSeq(0),
      m_uOutHead(0),
      m_uOutCount(0),
      m_uInFlightCount(0),
      m_uOldestInFlight(0),
      m_uEarliestResend(0),
      m_bEarliestResendStale(false),
      m_uNextStreamID(1),
      m_uFinishedNext(0) {
  if (m_Config.uConnectRetryMs == 0) m_Config.uConnectRetryMs = 1;
  if (m_Config.uPacketRetryMs == 0) m_Config.uPacketRetryMs = 1;
  if (m_Config.uStreamRetryMs == 0) m_Config.uStreamRetryMs = 1;
  if (m_Config.uStreamFirings == 0) m_Config.uStreamFirings = 1;
  if (m_Config.uKeepAliveMs == 0) m_Config.uKeepAliveMs = 28000;
  if (m_Config.uKeepAliveSendMs == 0) m_Config.uKeepAliveSendMs = m_Config.uKeepAliveMs;
  m_Events.SetLimit(m_Config.uMaxEvents);
  m_Budget.Init(m_Config.uRateLimit, m_Config.uRateWindowMs);
  std::memset(m_InFlightBySeq, 0, sizeof m_InFlightBySeq);
  std::memset(m_Finished, 0, sizeof m_Finished);
}

CPeerCore::~CPeerCore() = default;

bool CPeerCore::Connect(uint32_t uIP, uint16_t usPort, uint16_t usOpenCmd, const void* pOpenData,
                        uint32_t uOpenLength) {
  if (m_eState != CLIENT_DISCONNECTED) return false;
  if (usOpenCmd == IM_CMD_KEEPALIVE || usOpenCmd == IM_CMD_ACK) return false;
  if (uOpenLength > IM_MAX_PAYLOAD || (uOpenLength != 0 && pOpenData == nullptr)) return false;
  if (usPort == 0) return false;
  ResetSession();
  if (!m_Socket.Open(m_Config.uLocalIP, m_Config.usLocalPort, m_Config.uSocketBufferBytes)) return false;

  const uint32_t now = port::GetTickCount();
  m_uNow = now;
  m_uServerIP = uIP;
  m_usServerPort = usPort;
  m_usOpenCmd = usOpenCmd;
  m_uOpenLength = uOpenLength;
  if (uOpenLength != 0) std::memcpy(m_OpenData, pOpenData, uOpenLength);
  m_SendLink.Configure(m_Config.sendConditions, m_Config.uConditionSeed * 2);
  m_RecvLink.Configure(m_Config.recvConditions, m_Config.uConditionSeed * 2 + 1);
  // A fixed seed gives each Connect of this peer the next number of the
  // seed's sequence, not the same one again: the server takes a create
  // request with the number that opened the session it still holds for the
  // address for a copy of that request and leaves it unanswered, and a new
  // socket may get the port of this peer's earlier session (or bind the
  // same usLocalPort). The step keeps the sequences of neighbouring seeds
  // (s, s + 1, ...) apart.
  const uint64_t seed = m_Config.uSeed != 0
                            ? m_Config.uSeed + 0x9E3779B97F4A7C15ull * m_uConnectCount
                            : (uint64_t(now) << 32) ^ reinterpret_cast<uintptr_t>(this) ^
                                  (uint64_t(m_Socket.LocalPort()) << 16) ^ uint64_t(port::Random());
  ++m_uConnectCount;
  m_uInitSeq = static_cast<uint32_t>(Mix(seed));
  m_ServerSeq.Reset(m_uInitSeq);

  m_eState = CLIENT_CONNECTING;
  m_uConnectStart = now;
  uint8_t buf[IM_HEAD_SIZE];
  SendRaw(buf, BuildCreateRequest(buf, m_uInitSeq));
  m_uNextConnectSend = now + m_Config.uConnectRetryMs;
  return true;
}

// Unlike FailConnect, this also discards the queued events and ends the validity of the one handed
// out last.
void CPeerCore::Disconnect() {
  ResetSession();
  m_Events.Clear();
}

// Back to disconnected: the socket closed, every send and every incoming
// stream dropped. Events already queued stay (a CONNECT_FAILED or the
// events before it must still reach the application).
void CPeerCore::ResetSession() {
  m_Socket.Close();
  m_eState = CLIENT_DISCONNECTED;
  m_uSessionID = 0;
  m_Budget.Clear();
  m_Window.Reset();
  m_bAwaitingReply = false;
  ClearPackets();
  ClearStreams();
  m_nKeepAliveCount = 3;
  m_bTimeoutReported = false;
}

void CPeerCore::HandleHandshake(const IMHead& head, uint32_t uLen, uint32_t now) {
  // The reply must echo the number of this connection's create request, so one meant for an
  // earlier attempt is only counted as bad.
  if (head.usCmd != IM_CMD_CREATE_REPLY || head.uSeq != m_uInitSeq || uLen != IM_HEAD_SIZE) {
    ++m_Stats.uBadDatagrams;
    return;
  }
  ++m_Stats.uDatagramsReceived;
  m_uSessionID = head.uSessionID;
  // In a create reply the stream ID field carries the server's window start.
  m_uWindowStart = head.uStreamID;
  m_eState = CLIENT_OPENING;
  m_uOpeningSends = 0;
  SendOpening(now);
}

void CPeerCore::BecomeConnected(uint32_t now) {
  m_eState = CLIENT_CONNECTED;
  // The opening packet used the window start itself: with a start of 100 it was number 100, and
  // the next single packet is 101.
  m_uNextSeq = m_uWindowStart + 1;
  m_uNextKeepAlive = now + m_Config.uKeepAliveMs;
  m_uNextKeepAliveSend = now + m_Config.uKeepAliveSendMs;
  m_nKeepAliveCount = 3;
  // Only an opening sent once gives a round trip; after a resend the answer could belong to either
  // copy.
  if (m_uOpeningSends == 1) OnRoundTrip(now - m_uOpeningFirstSend);
  m_Events.Push(CLIENT_EVENT_CONNECTED);
}

// The system says nothing listens where a datagram of ours went (an ICMP
// port unreachable). During the handshake, at the server's address (or an
// address the system does not name: the socket sends to the server alone),
// the connect fails at once instead of after its time-out. Once connected
// it changes nothing: the server may be restarting, and the time-out of
// its silence decides. True when the peer is disconnected now.
bool CPeerCore::OnRefused(uint32_t uIP, uint16_t usPort) {
  if (m_eState != CLIENT_CONNECTING && m_eState != CLIENT_OPENING) return false;
  if (uIP != 0 && (uIP != m_uServerIP || usPort != m_usServerPort)) return false;
  FailConnect(CONNECT_REFUSED);
  return true;
}

void CPeerCore::FailConnect(int32_t nCode) {
  // The reset comes first and leaves the event queue alone, so the application finds the peer
  // already disconnected when it reads the failure and may call Connect again.
  ResetSession();
  m_Events.Push(CLIENT_EVENT_CONNECT_FAILED)->ev.nCode = nCode;
}

// Every copy carries the same sequence number, the window start.
void CPeerCore::SendOpening(uint32_t now) {
  uint8_t buf[IM_MAX_DATAGRAM];
  BuildSinglePacketHead(buf, m_uSessionID, m_usOpenCmd, true, m_uWindowStart);
  if (m_uOpenLength != 0) std::memcpy(buf + IM_HEAD_SIZE, m_OpenData, m_uOpenLength);
  // The module does not count the datagram that establishes the session,
  // but does count copies that reach it once established: of all the copies
  // sent, exactly one goes free, so the first is sent outside the budget.
  if (m_uOpeningSends++ == 0) {
    m_uOpeningFirstSend = now;
    NoteMessageSent(now);
    ++m_Stats.uDataDatagramsSent;
    SendRaw(buf, IM_HEAD_SIZE + m_uOpenLength);
  } else {
    SendData(buf, IM_HEAD_SIZE + m_uOpenLength);
  }
  m_uNextConnectSend = now + m_Config.uConnectRetryMs;
}

void CPeerCore::RunConnectTimers(uint32_t now) {
  // The limit runs from Connect and covers both phases. The unsigned difference holds across the
  // tick's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  if (now - m_uConnectStart >= m_Config.uConnectTimeoutMs) {
    FailConnect(m_eState == CLIENT_CONNECTING ? CONNECT_NO_REPLY : CONNECT_NOT_ACCEPTED);
    return;
  }
  if (!Due(now, m_uNextConnectSend)) return;
  if (m_eState == CLIENT_CONNECTING) {
    uint8_t buf[IM_HEAD_SIZE];
    SendRaw(buf, BuildCreateRequest(buf, m_uInitSeq));
    m_uNextConnectSend = now + m_Config.uConnectRetryMs;
  } else if (CanSendData()) {
    SendOpening(now);
  }
}

// Silence as the module judges it: the count falls by one a period and
// starts again whenever the server is heard; at 0 the time-out.
void CPeerCore::RunKeepAlives(uint32_t now) {
  while (Due(now, m_uNextKeepAlive)) {
    m_uNextKeepAlive += m_Config.uKeepAliveMs;
    if (--m_nKeepAliveCount <= 0 && !m_bTimeoutReported) {
      m_bTimeoutReported = true;
      m_Events.Push(CLIENT_EVENT_TIMEOUT);
    }
    if (m_nKeepAliveCount < -1000) m_nKeepAliveCount = -1000;
  }
  if (Due(now, m_uNextKeepAliveSend)) SendKeepAlive(now);
}

void CPeerCore::SendKeepAlive(uint32_t now) {
  uint8_t buf[IM_HEAD_SIZE];
  SendRaw(buf, BuildKeepAlive(buf, m_uSessionID));
  m_uNextKeepAliveSend = now + m_Config.uKeepAliveSendMs;
}

// Any datagram of the session shows the server is alive.
void CPeerCore::ServerHeard() {
  // The check deadline is not moved, so with a count of 3 the time-out comes between two and three
  // periods after the server was last heard: 56 to 84 s at 28000 ms.
  m_nKeepAliveCount = 3;
  // Lets a later silence report its own time-out.
  m_bTimeoutReported = false;
}

}  // namespace dgfclient
