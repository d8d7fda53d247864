/*
 * Runs the client end of one datagram session: handshake, single packets with optional
 * acknowledgement, and multi-packet streams in both directions. Progress happens inside Pump,
 * which Service and Flush call in a loop: it reads what has arrived, runs the timers, then lets
 * Dispatch send queued work in the order it was accepted. SendPacket and SendStream queue their
 * data and dispatch at once if connected. Results come back through an event ring that Service and
 * CheckEvents empty. Data datagrams share one rate budget and one clock reading, m_uNow, which
 * must be set before sending. Nothing here takes a lock, so calls must come one at a time.
 */
#include "client/ClientPeer.h"

#include <chrono>
#include <cstring>

#include "platform/Port.h"
#include "protocol/Datagram.h"

namespace dgfclient {

// A single packet waiting in m_OutRing. It has no sequence number yet; SendFirst assigns one when
// it leaves, so waiting packets take up no room in the window.
struct CClientPeer::OutPacket {
  // Drawn from the same counter as the stream tickets, so that Dispatch can merge the two queues
  // in the order the host called.
  uint32_t uTicket;
  uint32_t uTag;
  uint16_t usCmd;
  bool bAck;
  uint32_t uLen;
  uint8_t data[IM_MAX_PAYLOAD];
};

// An acknowledged packet that has been sent and not yet answered. The complete datagram is kept,
// head included, so that a resend repeats the same bytes under the same number.
struct CClientPeer::InFlight {
  uint32_t uSeq;
  uint32_t uTag;
  uint32_t uLen;
  uint32_t uFirstSend;
  uint32_t uNextResend;
  uint32_t uResends;
  uint8_t datagram[IM_MAX_DATAGRAM];
};

// One queued event. A single packet's bytes lie in payload; a stream's bytes are owned through
// pBuffer, which is null for other events.
struct CClientPeer::EventSlot {
  ClientEvent ev;
  uint8_t payload[IM_MAX_PAYLOAD];
  std::unique_ptr<std::vector<uint8_t>> pBuffer;
};

namespace {

// The signed difference keeps this right when the tick counter wraps: now = 5 and when =
// 0xFFFFFFFB differ by 10, so the time is due. It holds for times less than 2^31 ms apart.
bool Due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }

// Gives 0 for a time already past, where a plain unsigned subtraction would give a huge wait.
uint32_t MsUntil(uint32_t now, uint32_t when) {
  const int32_t d = static_cast<int32_t>(when - now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d);
}

// Scrambles a seed so that neighbouring seeds lead to very different numbers, while the same seed
// gives the same result again.
uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Budget kept free beside a stream's own packets for its resends, so that a
// stream starts only when it can most likely finish within the window.
uint32_t StreamReserve(uint32_t uPackets) { return uPackets / 8 + 1; }

const uint32_t kIncomingStreamTimeoutMs = 65000;  // as the module drops its incoming streams
const uint32_t kFinishedLifeMs = 120000;          // as long as the module remembers finished streams
const uint32_t kStreamBufferReserve = 65536;
// Bounds one read round, so that a steady flow of datagrams cannot keep the timers and Dispatch
// from their turn.
const uint32_t kMaxDatagramsPerPump = 512;

}  // namespace

CClientPeer::CClientPeer(const ClientConfig& config)
    : m_Config(config),
      m_eState(CLIENT_DISCONNECTED),
      m_uServerIP(0),
      m_usServerPort(0),
      m_uSessionID(0),
      m_uInitSeq(0),
      m_uWindowStart(0),
      m_uNextSeq(0),
      m_uConnectStart(0),
      m_uNextConnectSend(0),
      m_uOpeningSends(0),
      m_uOpeningFirstSend(0),
      m_uTicket(0),
      m_usOpenCmd(1),
      m_uOpenLength(0),
      m_uOutHead(0),
      m_uOutCount(0),
      m_uInFlightCount(0),
      m_uOldestInFlight(0),
      m_uNextStreamID(1),
      m_uFinishedNext(0),
      m_uGivenUpNext(0),
      m_uNextKeepAlive(0),
      m_uNextKeepAliveSend(0),
      m_nKeepAliveCount(3),
      m_bTimeoutReported(false),
      m_uEventHead(0),
      m_uEventCount(0),
      m_bIgnoreEventLimit(false),
      m_uNow(0),
      m_bBudgetStalled(false) {
  // A retry time of 0 would leave resends due again at once, and the wait between rounds would
  // shrink to nothing.
  if (m_Config.uConnectRetryMs == 0) m_Config.uConnectRetryMs = 1;
  if (m_Config.uPacketRetryMs == 0) m_Config.uPacketRetryMs = 1;
  if (m_Config.uStreamRetryMs == 0) m_Config.uStreamRetryMs = 1;
  if (m_Config.uStreamFirings == 0) m_Config.uStreamFirings = 1;
  // RunTimers adds this period in a loop until the next time lies ahead, so with 0 that loop would
  // not end.
  if (m_Config.uKeepAliveMs == 0) m_Config.uKeepAliveMs = 28000;
  if (m_Config.uKeepAliveSendMs == 0) m_Config.uKeepAliveSendMs = m_Config.uKeepAliveMs;
  // EventRoom wants two free places before a datagram is read. A limit below 2 would stop reading
  // altogether.
  if (m_Config.uMaxEvents < 4) m_Config.uMaxEvents = 4;
  m_Budget.Init(m_Config.uRateLimit, m_Config.uRateWindowMs);
  std::memset(m_InFlightBySeq, 0, sizeof m_InFlightBySeq);
  std::memset(m_Finished, 0, sizeof m_Finished);
  std::memset(m_GivenUp, 0, sizeof m_GivenUp);
}

// Defined here because destroying the containers of OutPacket, InFlight and EventSlot needs the
// complete types above.
CClientPeer::~CClientPeer() = default;

// ---- Connection ------------------------------------------------------------

bool CClientPeer::Connect(const char* host, uint16_t usPort, uint16_t usOpenCmd,
                          const void* pOpenData, uint32_t uOpenLength) {
  uint32_t ip = 0;
  if (!ResolveIPv4(host, &ip)) return false;
  return Connect(ip, usPort, usOpenCmd, pOpenData, uOpenLength);
}

bool CClientPeer::Connect(uint32_t uIP, uint16_t usPort, uint16_t usOpenCmd, const void* pOpenData,
                          uint32_t uOpenLength) {
  // The argument checks come before ResetSession, so a call refused by them leaves the peer as it
  // was.
  if (m_eState != CLIENT_DISCONNECTED) return false;
  // These two commands belong to the protocol itself; a host packet using one would be taken for a
  // keep-alive or an acknowledgement.
  if (usOpenCmd == IM_CMD_KEEPALIVE || usOpenCmd == IM_CMD_ACK) return false;
  if (uOpenLength > IM_MAX_PAYLOAD || (uOpenLength != 0 && pOpenData == nullptr)) return false;
  if (usPort == 0) return false;
  // Events of an earlier session that the host has not fetched yet survive this; Disconnect is
  // what discards them.
  ResetSession();
  if (!m_Socket.Open(0, 0, m_Config.uSocketBufferBytes)) return false;

  const uint32_t now = port::GetTickCount();
  m_uNow = now;
  m_uServerIP = uIP;
  m_usServerPort = usPort;
  m_usOpenCmd = usOpenCmd;
  m_uOpenLength = uOpenLength;
  if (uOpenLength != 0) std::memcpy(m_OpenData, pOpenData, uOpenLength);
  // Doubling the seed and adding 1 for the other direction gives the two links different seeds,
  // both reproducible from the one configured value.
  m_SendLink.Configure(m_Config.sendConditions, m_Config.uConditionSeed * 2);
  m_RecvLink.Configure(m_Config.recvConditions, m_Config.uConditionSeed * 2 + 1);
  // A configured seed makes the start number repeatable. Otherwise time, object address, local
  // port and a random value are combined; the port is why the socket is opened first.
  const uint64_t seed = m_Config.uSeed != 0
                            ? m_Config.uSeed
                            : (uint64_t(now) << 32) ^ reinterpret_cast<uintptr_t>(this) ^
                                  (uint64_t(m_Socket.LocalPort()) << 16) ^ uint64_t(port::Random());
  m_uInitSeq = static_cast<uint32_t>(Mix(seed));
  // The number sent in the create request is also where the window for the server's numbered
  // packets starts, so both must use the same value.
  m_RecvWindow.Reset(m_uInitSeq);

  m_eState = CLIENT_CONNECTING;
  m_uConnectStart = now;
  uint8_t buf[IM_HEAD_SIZE];
  SendRaw(buf, BuildCreateRequest(buf, m_uInitSeq));
  m_uNextConnectSend = now + m_Config.uConnectRetryMs;
  return true;
}

// Ends the session locally without sending the server a notice. Unfetched events are dropped and
// the stream buffer last handed to the host goes back to the pool, so its data pointer must not be
// used afterwards.
void CClientPeer::Disconnect() {
  ResetSession();
  ReleaseHandedEvent();
  for (uint32_t i = 0; i < m_uEventCount; ++i) {
    EventSlot& slot = m_Events[(m_uEventHead + i) % m_Events.size()];
    if (slot.pBuffer) GiveBuffer(std::move(slot.pBuffer));
  }
  m_uEventHead = m_uEventCount = 0;
}

// Returns the session's objects to their pools for the next connection. Queued events and
// statistics stay, and the ticket and stream ID counters run on, so a new session does not start
// again at the stream IDs of the last one.
void CClientPeer::ResetSession() {
  m_Socket.Close();
  m_eState = CLIENT_DISCONNECTED;
  m_uSessionID = 0;
  m_Budget.Clear();
  m_uOutHead = m_uOutCount = 0;
  // The table holds plain pointers and m_InFlightStore owns the objects, so clearing a slot must
  // also put its packet on the free list or it would not be used again.
  for (InFlight*& p : m_InFlightBySeq) {
    if (p != nullptr) m_InFlightFree.push_back(p);
    p = nullptr;
  }
  m_uInFlightCount = 0;
  while (!m_StreamQueue.empty()) {
    m_SenderPool.push_back(std::move(m_StreamQueue.front()));
    m_StreamQueue.pop_front();
  }
  for (auto& s : m_ActiveStreams) m_SenderPool.push_back(std::move(s));
  m_ActiveStreams.clear();
  for (auto& r : m_InStreams) {
    GiveBuffer(r->TakeBuffer());
    m_ReceiverPool.push_back(std::move(r));
  }
  m_InStreams.clear();
  // A zero stream ID marks an empty slot, so clearing the table forgets the finished streams of
  // the old session.
  std::memset(m_Finished, 0, sizeof m_Finished);
  m_uFinishedNext = 0;
  std::memset(m_GivenUp, 0, sizeof m_GivenUp);
  m_uGivenUpNext = 0;
  m_nKeepAliveCount = 3;
  m_bTimeoutReported = false;
}

void CClientPeer::BecomeConnected(uint32_t now) {
  m_eState = CLIENT_CONNECTED;
  // The opening packet used m_uWindowStart itself, so the next packet takes the number after it.
  m_uNextSeq = m_uWindowStart + 1;
  m_uNextKeepAlive = now + m_Config.uKeepAliveMs;
  m_uNextKeepAliveSend = now + m_Config.uKeepAliveSendMs;
  m_nKeepAliveCount = 3;
  // With more than one copy sent there is no telling which one was answered, so only a single send
  // yields a usable round trip.
  if (m_uOpeningSends == 1) OnRoundTrip(now - m_uOpeningFirstSend);
  PushEvent(CLIENT_EVENT_CONNECTED);
}

// The event is pushed after the reset, and Service looks for events before it looks at the state:
// the host gets the reason first and -1 on the next call.
void CClientPeer::FailConnect(int32_t nCode) {
  ResetSession();
  PushEvent(CLIENT_EVENT_CONNECT_FAILED)->ev.nCode = nCode;
}

// Sends the packet that establishes the session, under the first number the server allotted.
// RunTimers calls this again until the server answers or the connect time runs out.
void CClientPeer::SendOpening(uint32_t now) {
  uint8_t buf[IM_MAX_DATAGRAM];
  BuildSinglePacketHead(buf, m_uSessionID, m_usOpenCmd, true, m_uWindowStart);
  if (m_uOpenLength != 0) std::memcpy(buf + IM_HEAD_SIZE, m_OpenData, m_uOpenLength);
  // The module does not count the datagram that establishes the session,
  // but does count copies that reach it once established: of all the copies
  // sent, exactly one goes free, so the first is sent outside the budget.
  if (m_uOpeningSends++ == 0) {
    m_uOpeningFirstSend = now;
    ++m_Stats.uDataDatagramsSent;
    SendRaw(buf, IM_HEAD_SIZE + m_uOpenLength);
  } else {
    SendData(buf, IM_HEAD_SIZE + m_uOpenLength);
  }
  m_uNextConnectSend = now + m_Config.uConnectRetryMs;
}

// ---- Service -----------------------------------------------------------------

int CClientPeer::Service(uint32_t uTimeoutMs, ClientEvent* pEvent) {
  // Data from the previous event is valid only until this point; a stream's buffer may be filled
  // again by a later stream.
  ReleaseHandedEvent();
  // Events already waiting are handed out before the state is checked, so those left from a
  // session that has ended still reach the host.
  if (PopEvent(pEvent)) return 1;
  if (m_eState == CLIENT_DISCONNECTED) return -1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Runs at least once even with a time-out of 0, which makes Service usable as a poll.
    Pump(port::GetTickCount());
    if (PopEvent(pEvent)) return 1;
    if (m_eState == CLIENT_DISCONNECTED) return -1;
    if (!WaitForWork(start, uTimeoutMs)) return 0;
  }
}

// Takes an event already queued, without reading the socket or running timers. A host that calls
// only this makes no progress.
int CClientPeer::CheckEvents(ClientEvent* pEvent) {
  ReleaseHandedEvent();
  return PopEvent(pEvent) ? 1 : 0;
}

// Works until nothing is left to send, and returns true then. Packets and streams that were given
// up count as settled too; their events tell the outcome.
bool CClientPeer::Flush(uint32_t uTimeoutMs) {
  ReleaseHandedEvent();
  const auto start = std::chrono::steady_clock::now();
  // No event is fetched while this loop runs. Under the usual limit a full queue would stop
  // reading, and the acknowledgements waited for would stay in the socket.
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

// Sleeps until a datagram, the next timer or the time-out. Returns false when the time is used up
// and true when the caller should pump again.
bool CClientPeer::WaitForWork(std::chrono::steady_clock::time_point start, uint32_t uTimeoutMs) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (elapsed >= static_cast<int64_t>(uTimeoutMs)) return false;
  uint64_t wait = uTimeoutMs - static_cast<uint64_t>(elapsed);
  // Timers run on the (possibly scaled or manual) tick counter, the wait on
  // real time: wake at the next timer, and at least every 50 ms so that a
  // clock moved by hand is noticed.
  uint32_t ticks = MsUntilNextWork(port::GetTickCount());
  // Ticks are divided by the scale to get real time: at scale 4, 100 ticks pass in 25 ms. A manual
  // clock has no such relation, so only the 50 ms cap applies.
  if (!port::IsManualClock() && ticks != UINT32_MAX) {
    const double scale = port::GetTimeScale();
    const uint64_t real = static_cast<uint64_t>(static_cast<double>(ticks) / scale);
    if (real < wait) wait = real;
  }
  if (wait > 50) wait = 50;
  // A timer is due already, so the next round should start without touching the socket.
  if (wait == 0) return true;
  m_Socket.WaitReadable(static_cast<uint32_t>(wait));
  return true;
}

void CClientPeer::Pump(uint32_t now) {
  // What one round sends (a segment, the answers to what it read) leaves
  // together at its end.
  CClientSocket::CHold hold(m_Socket);
  // SendRaw, SendData and CanSendData take the time from here and not from a parameter, so it must
  // be current before anything is sent.
  m_uNow = now;
  FlushDelayed(now);
  // Reading comes before the timers so that an acknowledgement already in the socket prevents a
  // needless resend.
  ReadSocket(now);
  RunTimers(now);
  // Dispatch comes last: it can use the room that acknowledgements have just freed, and due
  // resends have had first claim on the budget.
  if (m_eState == CLIENT_CONNECTED) Dispatch(now);
}

void CClientPeer::ReadSocket(uint32_t now) {
  for (uint32_t n = 0; n < kMaxDatagramsPerPump && m_Socket.IsOpen(); ++n) {
    // What is not read stays in the socket, so a host slow to fetch events holds up reading
    // instead of growing the queue.
    if (!EventRoom()) return;
    uint32_t ip = 0;
    uint16_t port = 0;
    const int32_t len = m_Socket.RecvFrom(m_RecvBuf, sizeof m_RecvBuf, &ip, &port);
    if (len < 0) return;
    if (static_cast<uint32_t>(len) > IM_MAX_DATAGRAM) {
      ++m_Stats.uBadDatagrams;  // oversize: not read further
      continue;
    }
    // The configured link conditions may discard the datagram here, as if it had been lost on the
    // way.
    if (!m_RecvLink.Pass(m_RecvBuf, static_cast<uint32_t>(len))) continue;
    if (m_RecvLink.Delays())
      m_RecvLink.Hold(m_RecvBuf, static_cast<uint32_t>(len), ip, port, now);
    else
      HandleDatagram(m_RecvBuf, static_cast<uint32_t>(len), ip, port, now);
  }
}

void CClientPeer::FlushDelayed(uint32_t now) {
  uint32_t len = 0;
  uint32_t ip = 0;
  uint16_t port = 0;
  while (const uint8_t* p = m_SendLink.PeekDue(now, &len, &ip, &port)) {
    // Goes straight to the socket: SendRaw already counted this datagram and applied the loss when
    // it was put on hold.
    m_Socket.SendTo(p, len, ip, port);
    m_SendLink.PopDue();
  }
  while (EventRoom()) {
    const uint8_t* p = m_RecvLink.PeekDue(now, &len, &ip, &port);
    if (p == nullptr) break;
    // The bytes belong to the link until PopDue. Copying them lets the entry be removed before the
    // datagram is handled.
    uint8_t copy[IM_MAX_DATAGRAM];
    std::memcpy(copy, p, len);
    m_RecvLink.PopDue();
    HandleDatagram(copy, len, ip, port, now);
  }
}

// ---- Receiving -----------------------------------------------------------------

void CClientPeer::HandleDatagram(const uint8_t* pData, uint32_t uLen, uint32_t uIP,
                                 uint16_t usPort, uint32_t now) {
  // Only the server's address and port are accepted, and the length must cover a head before
  // LoadHead reads one.
  if (uIP != m_uServerIP || usPort != m_usServerPort || uLen < IM_HEAD_SIZE ||
      m_eState == CLIENT_DISCONNECTED) {
    ++m_Stats.uBadDatagrams;
    return;
  }
  const IMHead head = LoadHead(pData);
  if (m_eState == CLIENT_CONNECTING) {
    // The reply must repeat the number of our request, so a reply meant for an earlier attempt
    // does not open this one.
    if (head.usCmd != IM_CMD_CREATE_REPLY || head.uSeq != m_uInitSeq || uLen != IM_HEAD_SIZE) {
      ++m_Stats.uBadDatagrams;
      return;
    }
    ++m_Stats.uDatagramsReceived;
    m_uSessionID = head.uSessionID;
    // In a create reply the stream ID field carries the number our own packets are to start with.
    m_uWindowStart = head.uStreamID;
    m_eState = CLIENT_OPENING;
    m_uOpeningSends = 0;
    SendOpening(now);
    return;
  }
  if (head.uSessionID != m_uSessionID) {
    ++m_Stats.uBadDatagrams;
    return;
  }
  ++m_Stats.uDatagramsReceived;
  if (head.usCmd == IM_CMD_CREATE_REPLY) return;  // a repeated reply to a resent request
  if (m_eState == CLIENT_OPENING) {
    // The acknowledgement of the opening packet, or anything else the
    // session sends once it is established, completes the handshake.
    BecomeConnected(now);
    // Anything but this acknowledgement falls through and is handled as usual, so a packet that
    // overtook the acknowledgement is not lost.
    if (ClassifyHead(head) == DGRAM_SINGLE_ACK && head.uSeq == m_uWindowStart) return;
  }
  // Any datagram of the session shows the server is alive.
  m_nKeepAliveCount = 3;
  // Allows a new time-out event if the server falls silent again later.
  m_bTimeoutReported = false;
  switch (ClassifyHead(head)) {
    case DGRAM_MASK_ACK:
    case DGRAM_SLOT_ACK:
    case DGRAM_STREAM_HELD_ACK:
    case DGRAM_SINGLE_ACK:
      // Acknowledgements consist of a head alone; a longer or shorter one is malformed.
      if (uLen != IM_HEAD_SIZE) {
        ++m_Stats.uBadDatagrams;
        return;
      }
      HandleAck(head, now);
      return;
    case DGRAM_KEEPALIVE:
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

// Matches an acknowledgement with what it answers: a packet through the sequence table, a stream
// by its ID. One that matches nothing is ignored, which covers repeats.
void CClientPeer::HandleAck(const IMHead& head, uint32_t now) {
  const DatagramKind kind = ClassifyHead(head);
  if (kind == DGRAM_SINGLE_ACK) {
    InFlight* p = m_InFlightBySeq[head.uSeq % kWindowSpan];
    // A slot is reused by numbers kWindowSpan apart, so the full number must agree too. Repeated
    // acknowledgements of the opening packet also end here.
    if (p == nullptr || p->uSeq != head.uSeq) return;  // late or repeated
    // Packets that were resent are left out, since the answer could belong to either copy.
    if (p->uResends == 0) OnRoundTrip(now - p->uFirstSend);
    if (m_Config.bReportAcks) PushEvent(CLIENT_EVENT_PACKET_ACKED)->ev.uTag = p->uTag;
    ReleaseInFlight(p);
    return;
  }
  // A stream-held acknowledgement names a delivered stream by uSeq; one with
  // uSeq 0 names, by uStreamID, a stream the server dropped.
  const uint32_t id = (kind == DGRAM_STREAM_HELD_ACK && head.uSeq == 0) ? head.uStreamID : head.uSeq;
  if (id == 0) return;
  for (size_t i = 0; i < m_ActiveStreams.size(); ++i) {
    CStreamSender& s = *m_ActiveStreams[i];
    if (s.StreamID() != id) continue;
    const StreamTiming timing = Timing();
    if (kind == DGRAM_MASK_ACK)
      s.OnMaskAck(*this, head.uStreamID, now, timing);
    else if (kind == DGRAM_SLOT_ACK)
      s.OnSlotAck(*this, head.uStreamID, now, timing);
    else if (head.uSeq != 0)
      s.MarkDelivered();
    else
      s.Fail(STREAM_DROPPED_BY_SERVER);
    // An acknowledgement may have ended the stream. Finishing erases entry i from the list, so the
    // loop must not go on after it.
    if (s.GetState() == CStreamSender::kDelivered || s.GetState() == CStreamSender::kFailed)
      FinishOutgoingStream(i);
    return;
  }
}

void CClientPeer::HandleSingle(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now) {
  // Only acknowledged packets are numbered by the server (its others carry
  // uSeq 0), so only they pass the window.
  if (head.ucFlags != 0) {
    const uint32_t r = CheckServerSeq(head.uSeq, now);
    // A number outside the window is not acknowledged, because that would tell the server that a
    // packet we discard has arrived.
    if (r == SEQ_OUTSIDE) {
      ++m_Stats.uBadDatagrams;
      return;
    }
    // Repeats are acknowledged as well: a repeat usually means the first acknowledgement was lost.
    uint8_t ack[IM_HEAD_SIZE];
    SendRaw(ack, BuildSingleAck(ack, m_uSessionID, head.uSeq));
    if (r == SEQ_REPEATED) {
      ++m_Stats.uDuplicatePackets;
      return;
    }
  }
  EventSlot* slot = PushEvent(CLIENT_EVENT_PACKET);
  slot->ev.usCmd = head.usCmd;
  slot->ev.bAcknowledged = head.ucFlags != 0;
  slot->ev.uLength = uLen - IM_HEAD_SIZE;
  std::memcpy(slot->payload, pData + IM_HEAD_SIZE, uLen - IM_HEAD_SIZE);
}

void CClientPeer::HandleStreamPacket(const IMHead& head, const uint8_t* pData, uint32_t uLen,
                                     uint32_t now) {
  const uint32_t id = head.uStreamID;
  uint8_t ack[IM_HEAD_SIZE];
  // A finished stream is answered from the record kept of it. Otherwise a late packet could open
  // it again and deliver it twice.
  if (const Finished* f = FindFinished(id, now)) {
    SendRaw(ack, BuildStreamHeldAck(ack, m_uSessionID, id, f->uHeldValue));
    return;
  }
  const bool key = (head.ucFlags & IM_FLAG_KEY) != 0;
  size_t index = 0;
  while (index < m_InStreams.size() && m_InStreams[index]->StreamID() != id) ++index;
  // A key packet or a first-time data packet may open a stream, so the two can arrive in either
  // order.
  if (index == m_InStreams.size()) {
    // A resent data packet of a stream we do not know belongs to state we no
    // longer have; answering it could close a segment we do not hold.
    if (!key && (head.ucFlags & IM_FLAG_RESENT)) return;
    // At the limit the packet is dropped unanswered, so the server is not led to believe that it
    // is held.
    if (m_InStreams.size() >= m_Config.uMaxIncomingStreams) return;
    std::unique_ptr<CStreamReceiver> r;
    if (m_ReceiverPool.empty()) {
      r.reset(new CStreamReceiver());
    } else {
      r = std::move(m_ReceiverPool.back());
      m_ReceiverPool.pop_back();
    }
    // The receiver owns the buffer from here until FinishIncomingStream takes it back.
    r->Init(id, head.usCmd, TakeBuffer(), m_Config.uMaxIncomingStreamBytes, now);
    m_InStreams.push_back(std::move(r));
  }
  CStreamReceiver& r = *m_InStreams[index];
  if (key) {
    uint32_t mask = 0;
    // The key was resent because our answer went missing or came late. The mask is sent again
    // without adding the key a second time.
    if (r.IsRepeatOfLastKey(pData, uLen, &mask)) {
      SendRaw(ack, BuildMaskAck(ack, m_uSessionID, id, mask));
      return;
    }
    r.AddKey(head, pData, uLen);
    SendRaw(ack, BuildMaskAck(ack, m_uSessionID, id, r.RecvMask()));
  } else {
    // Only resent data packets are answered one by one; for first-time ones the mask sent in
    // answer to the key packet has to do.
    if (head.ucFlags & IM_FLAG_RESENT) {
      SendRaw(ack, BuildSlotAck(ack, m_uSessionID, id, head.uSeq));
      if (!r.HasKey()) return;  // a resend for a segment already closed
    }
    if (!r.AddData(head, pData + IM_HEAD_SIZE, uLen - IM_HEAD_SIZE) && !r.Overflowed())
      return;
  }
  // Too much data ends the stream as dropped. Otherwise EndSegment runs only on a complete
  // segment, and the stream is delivered once it returns true.
  if (r.Overflowed()) {
    FinishIncomingStream(index, false, now);
  } else if (r.IsSegmentComplete() && r.EndSegment()) {
    FinishIncomingStream(index, true, now);
  }
}

// Removes a stream and records its end, so that HandleStreamPacket can answer later packets. A
// dropped stream raises no event. The last entry moves into the gap, so a loop over the list must
// look at the same index again.
void CClientPeer::FinishIncomingStream(size_t uIndex, bool bDelivered, uint32_t now) {
  std::unique_ptr<CStreamReceiver> r = std::move(m_InStreams[uIndex]);
  m_InStreams[uIndex] = std::move(m_InStreams.back());
  m_InStreams.pop_back();
  // The ring overwrites its oldest record, so a stream may be forgotten before kFinishedLifeMs is
  // over if many others finish.
  Finished& f = m_Finished[m_uFinishedNext];
  m_uFinishedNext = (m_uFinishedNext + 1) % kFinishedSlots;
  f.uStreamID = r->StreamID();
  // The top bit keeps the value of a delivered stream apart from 0, which stands for a dropped
  // one: a key count of 3 is stored as 0x80000003.
  f.uHeldValue = bDelivered ? (0x80000000u | r->LastKeyCount()) : 0;
  f.uTick = now;
  if (bDelivered) {
    EventSlot* slot = PushEvent(CLIENT_EVENT_STREAM);
    slot->ev.usCmd = r->Cmd();
    slot->ev.uStreamID = r->StreamID();
    slot->ev.uLength = r->Length();
    // Ownership moves to the event without copying the data; PopEvent passes the buffer on to the
    // host.
    slot->pBuffer = r->TakeBuffer();
  } else {
    GiveBuffer(r->TakeBuffer());
  }
  m_ReceiverPool.push_back(std::move(r));
}

// The module's window (shared by the peer) accepts a number at most 65 past
// the lowest one missing, and moving on there gives that one up. The
// server's send side does not hold back for it: it goes on numbering while
// an older packet is being resent for some 20 s. So the peer keeps the
// numbers its window gave up and delivers them when their resends come, and
// a number a little beyond the window moves the window there instead of
// being dropped (which would leave the window stuck once the server gives
// up the packet that would have moved it).
uint32_t CClientPeer::CheckServerSeq(uint32_t uSeq, uint32_t now) {
  const uint32_t width = CSequenceWindow::kWidth;
  const uint32_t expected = m_RecvWindow.GetExpected();
  const int32_t d = static_cast<int32_t>(uSeq - expected);
  // With the width of 65 described above and 100 expected, 166 to 229 cause a jump. The upper
  // bound also keeps the shifts in JumpWindow below 64.
  if (d > int32_t(width) && d <= int32_t(2 * width - 1)) JumpWindow(uSeq, now);
  uint32_t r = m_RecvWindow.Check(uSeq);
  // A number exactly one width ahead pushes the expected one out. d was taken before any jump, so
  // a jump, which records its own losses, is not recorded again here.
  if (r == SEQ_NEW && d == int32_t(width)) RememberGivenUp(expected, now);
  if (r == SEQ_NEW) return r;
  // Also asked when the window itself calls the number repeated or outside, since a number it gave
  // up may still be owed to the host.
  const uint32_t late = CheckGivenUp(uSeq, now);
  if (late != SEQ_OUTSIDE) return late;
  // Behind the window and not given up: received long ago. Answer it again
  // so that the server stops resending (its acknowledgement was lost).
  if (r == SEQ_OUTSIDE && d < 0 && d >= -int32_t(kRecentBehind)) return SEQ_REPEATED;
  return r;
}

// Moves the window so that uSeq becomes its last number. What is skipped without having been
// received goes on the given-up list. With a width of 65 and 100 expected, 166 moves the start to
// 102, and 100 and 101 are checked.
void CClientPeer::JumpWindow(uint32_t uSeq, uint32_t now) {
  const uint32_t expected = m_RecvWindow.GetExpected();
  const uint64_t mask = m_RecvWindow.GetReceivedMask();  // bit k: expected + 1 + k received
  const uint32_t start = uSeq - (CSequenceWindow::kWidth - 1);
  for (uint32_t x = expected; x != start; ++x) {
    // For x equal to expected this wraps to a huge value; the test on the next line catches that
    // case before the shift.
    const uint32_t k = x - expected - 1;
    if (x == expected || !(mask >> k & 1)) RememberGivenUp(x, now);
  }
  m_RecvWindow.Reset(start);
  // The reset cleared the record of received numbers. Those still inside the window are entered
  // again, or their repeats would be delivered as new.
  for (uint32_t k = 0; k < 64; ++k) {
    const uint32_t x = expected + 1 + k;
    if ((mask >> k & 1) && static_cast<int32_t>(x - start) >= 0) m_RecvWindow.Check(x);
  }
}

// Overwrites the oldest entry when the ring is full. A number lost that way can no longer be
// delivered late.
void CClientPeer::RememberGivenUp(uint32_t uSeq, uint32_t now) {
  GivenUp& g = m_GivenUp[m_uGivenUpNext];
  m_uGivenUpNext = (m_uGivenUpNext + 1) % kGivenUpSlots;
  g.uSeq = uSeq;
  g.uTick = now;
  g.ucState = kGivenUpMissing;
}

// Reports a given-up number as new once and as repeated after that, so a late resend reaches the
// host a single time. The entry expires kGivenUpLifeMs after the number was given up, delivered or
// not.
uint32_t CClientPeer::CheckGivenUp(uint32_t uSeq, uint32_t now) {
  for (GivenUp& g : m_GivenUp) {
    if (g.ucState == kGivenUpFree || g.uSeq != uSeq || now - g.uTick >= kGivenUpLifeMs) continue;
    if (g.ucState == kGivenUpDelivered) return SEQ_REPEATED;
    g.ucState = kGivenUpDelivered;
    return SEQ_NEW;
  }
  return SEQ_OUTSIDE;
}

// Cleared slots hold stream ID 0, so an ID of 0 must not match.
const CClientPeer::Finished* CClientPeer::FindFinished(uint32_t uStreamID, uint32_t now) const {
  for (const Finished& f : m_Finished) {
    if (f.uStreamID == uStreamID && uStreamID != 0 && now - f.uTick < kFinishedLifeMs) return &f;
  }
  return nullptr;
}

// ---- Timers --------------------------------------------------------------------

void CClientPeer::RunTimers(uint32_t now) {
  if (m_eState == CLIENT_CONNECTING || m_eState == CLIENT_OPENING) {
    // One limit covers both handshake phases, counted from Connect; the code in the event tells
    // which phase it ended in.
    if (now - m_uConnectStart >= m_Config.uConnectTimeoutMs) {
      FailConnect(m_eState == CLIENT_CONNECTING ? CONNECT_NO_REPLY : CONNECT_NOT_ACCEPTED);
      return;
    }
    if (Due(now, m_uNextConnectSend)) {
      if (m_eState == CLIENT_CONNECTING) {
        uint8_t buf[IM_HEAD_SIZE];
        // The request repeats the same number, so a reply to any of its copies is accepted.
        SendRaw(buf, BuildCreateRequest(buf, m_uInitSeq));
        m_uNextConnectSend = now + m_Config.uConnectRetryMs;
      } else if (CanSendData()) {
        SendOpening(now);
      }
    }
    return;
  }
  if (m_eState != CLIENT_CONNECTED) return;

  // Silence as the module judges it: the count falls by one a period and
  // starts again whenever the server is heard; at 0 the time-out.
  while (Due(now, m_uNextKeepAlive)) {
    // Adds a period instead of starting from now, so periods missed between two calls are counted
    // as well. Hearing the server resets the count but not this schedule: at 28000 ms the time-out
    // comes 56 to 84 s after the last datagram.
    m_uNextKeepAlive += m_Config.uKeepAliveMs;
    if (--m_nKeepAliveCount <= 0 && !m_bTimeoutReported) {
      // The time-out is only reported. The session stays open and recovers if the server is heard
      // again.
      m_bTimeoutReported = true;
      PushEvent(CLIENT_EVENT_TIMEOUT);
    }
    // Stops a long silence from driving the counter towards overflow.
    if (m_nKeepAliveCount < -1000) m_nKeepAliveCount = -1000;
  }
  if (Due(now, m_uNextKeepAliveSend)) {
    // Starts from now, so a long pause leads to one keep-alive and not a burst of them.
    m_uNextKeepAliveSend = now + m_Config.uKeepAliveSendMs;
    uint8_t buf[IM_HEAD_SIZE];
    SendRaw(buf, BuildKeepAlive(buf, m_uSessionID));
  }

  // Acknowledged single packets.
  for (InFlight* p : m_InFlightBySeq) {
    if (p == nullptr || !Due(now, p->uNextResend)) continue;
    // uPacketRetries counts resends, so a value of 5 means six sends in all. Giving up needs no
    // budget and is therefore checked first.
    if (p->uResends >= m_Config.uPacketRetries) {
      PushEvent(CLIENT_EVENT_PACKET_TIMEOUT)->ev.uTag = p->uTag;
      ReleaseInFlight(p);
      continue;
    }
    if (!CanSendData()) continue;  // due again at the next round
    ++p->uResends;
    ++m_Stats.uPacketResends;
    p->uNextResend = now + m_Config.uPacketRetryMs;
    SendData(p->datagram, p->uLen);
  }

  // Streams to the server.
  const StreamTiming timing = Timing();
  // The index stays where it is after a finished stream, since erasing it moves the next one into
  // its place.
  for (size_t i = 0; i < m_ActiveStreams.size();) {
    CStreamSender& s = *m_ActiveStreams[i];
    s.Pump(*this, now, timing);
    if (s.GetState() == CStreamSender::kDelivered || s.GetState() == CStreamSender::kFailed)
      FinishOutgoingStream(i);
    else
      ++i;
  }

  // Streams from the server that take too long are dropped, as the module does.
  for (size_t i = 0; i < m_InStreams.size();) {
    // The age counts from the start of the stream, not from its last packet, so a stream still
    // making progress is dropped too.
    if (now - m_InStreams[i]->BeginTick() > kIncomingStreamTimeoutMs)
      FinishIncomingStream(i, false, now);
    else
      ++i;
  }
}

// ---- Sending -------------------------------------------------------------------

bool CClientPeer::SendPacket(uint16_t usCmd, const void* pData, uint32_t uLength,
                             bool bAcknowledged, uint32_t uTag) {
  // Packets are accepted during the handshake as well and wait for the connection. True means
  // queued, not sent or delivered.
  if (m_eState == CLIENT_DISCONNECTED) return false;
  if (usCmd == IM_CMD_KEEPALIVE || usCmd == IM_CMD_ACK) return false;
  if (uLength > IM_MAX_PAYLOAD || (uLength != 0 && pData == nullptr)) return false;
  if (m_uOutCount >= m_Config.uMaxQueuedPackets) return false;
  // Doubling copies the packets to the front of the new ring in order; their old positions
  // depended on the old size.
  if (m_uOutCount == m_OutRing.size()) {  // grow the ring, oldest first
    std::vector<OutPacket> bigger(m_OutRing.empty() ? 16 : m_OutRing.size() * 2);
    for (uint32_t i = 0; i < m_uOutCount; ++i)
      bigger[i] = m_OutRing[(m_uOutHead + i) % m_OutRing.size()];
    m_OutRing.swap(bigger);
    m_uOutHead = 0;
  }
  OutPacket& p = m_OutRing[(m_uOutHead + m_uOutCount) % m_OutRing.size()];
  p.uTicket = m_uTicket++;
  p.uTag = uTag;
  p.usCmd = usCmd;
  p.bAck = bAcknowledged;
  p.uLen = uLength;
  if (uLength != 0) std::memcpy(p.data, pData, uLength);
  ++m_uOutCount;
  if (m_eState == CLIENT_CONNECTED) {
    // Holds the socket so that what Dispatch sends leaves together when this goes out of scope.
    CClientSocket::CHold hold(m_Socket);
    m_uNow = port::GetTickCount();
    Dispatch(m_uNow);
  }
  return true;
}

// Returns the ID that later events will name, or 0 when the stream is refused.
uint32_t CClientPeer::SendStream(uint16_t usCmd, const void* pData, uint32_t uLength) {
  if (m_eState == CLIENT_DISCONNECTED) return 0;
  if (usCmd == IM_CMD_KEEPALIVE || usCmd == IM_CMD_ACK) return 0;
  // Data that fits in one datagram is refused here and belongs in SendPacket.
  if (uLength <= IM_MAX_PAYLOAD || uLength > m_Config.uMaxOutgoingStreamBytes || pData == nullptr)
    return 0;
  if (m_StreamQueue.size() >= m_Config.uMaxQueuedStreams) return 0;
  const uint32_t packets = CStreamSender::PacketCountFor(uLength);
  if (m_Budget.Enabled() && packets > m_Budget.Limit()) return 0;  // could never go out
  std::unique_ptr<CStreamSender> s;
  if (m_SenderPool.empty()) {
    s.reset(new CStreamSender());
  } else {
    s = std::move(m_SenderPool.back());
    m_SenderPool.pop_back();
  }
  const uint32_t id = m_uNextStreamID;
  // Skips 0 when the counter wraps, because 0 means a refusal here and no stream in HandleAck.
  m_uNextStreamID = m_uNextStreamID + 1 == 0 ? 1 : m_uNextStreamID + 1;
  s->Init(id, usCmd, pData, uLength, m_uTicket++);
  m_StreamQueue.push_back(std::move(s));
  if (m_eState == CLIENT_CONNECTED) {
    CClientSocket::CHold hold(m_Socket);
    m_uNow = port::GetTickCount();
    Dispatch(m_uNow);
  }
  return id;
}

// Packets that active streams still have to send for the first time. Dispatch sets this share of
// the budget aside, so that new work does not starve streams already begun.
uint32_t CClientPeer::Committed() const {
  uint32_t n = 0;
  for (const auto& s : m_ActiveStreams) n += s->UnsentPackets();
  return n;
}

// Unacknowledged packets use up numbers too and have to wait as well: with 100 still unanswered,
// 164 may go out and 165 may not. This also keeps two packets in flight from sharing a slot of
// m_InFlightBySeq.
bool CClientPeer::WindowAllowsNext() const {
  // No number may go out 65 or more past an acknowledged packet still in
  // flight: the module's window would give that packet up, and its resend
  // would then be acknowledged without ever reaching the host.
  return m_uInFlightCount == 0 || m_uNextSeq - m_uOldestInFlight < kWindowSpan - 1;
}

// Sends strictly in ticket order. If the oldest entry cannot go, nothing behind it goes either, so
// a large stream waiting for budget also holds back later packets.
void CClientPeer::Dispatch(uint32_t now) {
  for (;;) {
    const bool havePacket = m_uOutCount != 0;
    const bool haveStream = !m_StreamQueue.empty();
    if (!havePacket && !haveStream) return;
    const OutPacket* p = havePacket ? &m_OutRing[m_uOutHead] : nullptr;
    // The signed difference keeps the order right when the ticket counter wraps.
    const bool packetFirst =
        havePacket && (!haveStream ||
                       static_cast<int32_t>(p->uTicket - m_StreamQueue.front()->Ticket()) < 0);
    const uint32_t available = m_Budget.Available(now);
    const uint32_t committed = Committed();
    // Available budget can fall below what is committed when resends have used some of it; the
    // test avoids an unsigned underflow.
    const uint32_t free = available > committed ? available - committed : 0;
    if (packetFirst) {
      if (free < 1) {
        NoteBudgetStall();
        return;
      }
      if (!WindowAllowsNext()) return;
      // The packet is read in place, so the head of the ring may move on only after this call.
      SendFirst(*p, now);
      m_uOutHead = (m_uOutHead + 1) % m_OutRing.size();
      --m_uOutCount;
    } else {
      CStreamSender& s = *m_StreamQueue.front();
      if (m_ActiveStreams.size() >= kServerMaxStreams) return;
      if (m_Budget.Enabled()) {
        // A stream of 80 packets asks for 80 + 11 = 91.
        uint32_t need = s.PacketCount() + StreamReserve(s.PacketCount());
        // Without the cap a stream close to the limit could never start: with a limit of 100, 96
        // packets would ask for 109.
        if (need > m_Budget.Limit()) need = m_Budget.Limit();
        if (free < need) {
          NoteBudgetStall();
          return;
        }
      }
      // The stream joins the active list before it starts, so its unsent packets count in
      // Committed on the next pass.
      m_ActiveStreams.push_back(std::move(m_StreamQueue.front()));
      m_StreamQueue.pop_front();
      m_ActiveStreams.back()->Start(*this, now, Timing());
    }
  }
}

// Gives the packet its number and sends it for the first time. An acknowledged one is built in a
// pooled object that stays for resends, an unacknowledged one in a local that is gone on return.
void CClientPeer::SendFirst(const OutPacket& packet, uint32_t now) {
  const uint32_t seq = m_uNextSeq++;
  InFlight scratch;
  InFlight* p = &scratch;
  if (packet.bAck) {
    if (m_InFlightFree.empty()) {
      // Each object is allocated by itself, so the pointers in the table and the free list stay
      // valid when the store grows.
      m_InFlightStore.emplace_back(new InFlight());
      m_InFlightFree.push_back(m_InFlightStore.back().get());
    }
    p = m_InFlightFree.back();
    m_InFlightFree.pop_back();
  }
  // Every single packet of the peer carries the next number of its sequence,
  // acknowledged or not (the module's own unacknowledged ones carry 0).
  IMHead h;
  h.uSessionID = m_uSessionID;
  h.usCmd = packet.usCmd;
  h.ucFlags = packet.bAck ? IM_FLAG_ACK_WANTED : 0;
  h.cCmdType = IM_TYPE_SINGLE;
  h.uSeq = seq;
  h.uStreamID = 0;
  StoreHead(p->datagram, h);
  if (packet.uLen != 0) std::memcpy(p->datagram + IM_HEAD_SIZE, packet.data, packet.uLen);
  p->uLen = IM_HEAD_SIZE + packet.uLen;
  SendData(p->datagram, p->uLen);
  if (!packet.bAck) return;
  p->uSeq = seq;
  p->uTag = packet.uTag;
  p->uFirstSend = now;
  p->uNextResend = now + m_Config.uPacketRetryMs;
  p->uResends = 0;
  m_InFlightBySeq[seq % kWindowSpan] = p;
  // Numbers only go up, so a new packet is the oldest only when nothing else is in flight.
  if (m_uInFlightCount++ == 0) m_uOldestInFlight = seq;
}

// The object is still read after it joins the free list; that works because m_InFlightStore keeps
// it alive. The search for a new oldest packet runs only when the oldest one leaves and others
// remain.
void CClientPeer::ReleaseInFlight(InFlight* p) {
  m_InFlightBySeq[p->uSeq % kWindowSpan] = nullptr;
  m_InFlightFree.push_back(p);
  --m_uInFlightCount;
  if (m_uInFlightCount != 0 && p->uSeq == m_uOldestInFlight) FindOldestInFlight();
}

void CClientPeer::FindOldestInFlight() {
  uint32_t oldestAge = 0;
  for (const InFlight* q : m_InFlightBySeq) {
    if (q == nullptr) continue;
    // The distance back from the next number orders packets correctly across a wrap: with 2 next,
    // 0xFFFFFFFE has age 4 and 1 has age 1.
    const uint32_t age = m_uNextSeq - q->uSeq;
    if (age >= oldestAge) {
      oldestAge = age;
      m_uOldestInFlight = q->uSeq;
    }
  }
}

void CClientPeer::FinishOutgoingStream(size_t uIndex) {
  std::unique_ptr<CStreamSender> s = std::move(m_ActiveStreams[uIndex]);
  // erase keeps the remaining streams in order and shifts the later ones down by one.
  m_ActiveStreams.erase(m_ActiveStreams.begin() + static_cast<std::ptrdiff_t>(uIndex));
  m_Stats.uStreamResends += s->Resends();
  const bool delivered = s->GetState() == CStreamSender::kDelivered;
  EventSlot* slot = PushEvent(delivered ? CLIENT_EVENT_STREAM_SENT : CLIENT_EVENT_STREAM_FAILED);
  slot->ev.uStreamID = s->StreamID();
  slot->ev.nCode = delivered ? STREAM_DELIVERED : s->FailCode();
  m_SenderPool.push_back(std::move(s));
}

// Asks for the whole budget, not what Committed leaves over. Resends may thus draw on the share of
// active streams, which is what StreamReserve allows for.
bool CClientPeer::CanSendData() {
  if (m_Budget.Available(m_uNow) > 0) return true;
  NoteBudgetStall();
  return false;
}

void CClientPeer::NoteBudgetStall() {
  // Counts a stall once, however many rounds it lasts; the next data datagram sent ends it.
  if (!m_bBudgetStalled) ++m_Stats.uBudgetStalls;
  m_bBudgetStalled = true;
}

// For datagrams that count against the rate budget, one unit each whatever their size.
// Acknowledgements, keep-alives and create requests use SendRaw directly.
void CClientPeer::SendData(const void* pData, uint32_t uLen) {
  m_bBudgetStalled = false;
  m_Budget.Spend(m_uNow);
  ++m_Stats.uDataDatagramsSent;
  SendRaw(pData, uLen);
}

void CClientPeer::SendRaw(const void* pData, uint32_t uLen) {
  // Counted before the link conditions apply, so datagrams they discard are included.
  ++m_Stats.uDatagramsSent;
  if (!m_SendLink.Pass(pData, uLen)) return;
  if (m_SendLink.Delays())
    m_SendLink.Hold(pData, uLen, m_uServerIP, m_usServerPort, m_uNow);
  else
    m_Socket.SendTo(pData, uLen, m_uServerIP, m_usServerPort);
}

void CClientPeer::OnRoundTrip(uint32_t uMs) {
  // Each new sample weighs one eighth: 80 followed by 160 gives 90. A stored 0 means nothing
  // measured yet, so a first sample of 0 ms is kept as 1.
  m_Stats.uRoundTripMs = m_Stats.uRoundTripMs == 0 ? (uMs == 0 ? 1 : uMs)
                                                   : (m_Stats.uRoundTripMs * 7 + uMs) / 8;
}

StreamTiming CClientPeer::Timing() const {
  StreamTiming t;
  t.uRetryMs = m_Config.uStreamRetryMs;
  t.uMaxFirings = m_Config.uStreamFirings;
  // Long enough for the answer to a resent key packet to come back.
  uint32_t settle = 2 * m_Stats.uRoundTripMs + 20;
  // A round trip of 40 ms gives 100 ms. The cap keeps the settling time from exceeding the retry
  // time.
  if (settle > t.uRetryMs) settle = t.uRetryMs;
  t.uSettleMs = settle;
  return t;
}

uint32_t CClientPeer::BudgetAvailable() {
  return m_Budget.Enabled() ? m_Budget.Available(port::GetTickCount()) : UINT32_MAX;
}

// Counts what Flush waits for. An unfinished handshake counts as one, so Flush also waits for the
// connection when nothing is queued.
uint32_t CClientPeer::PendingSends() const {
  uint32_t n = m_uOutCount + m_uInFlightCount;
  n += static_cast<uint32_t>(m_StreamQueue.size() + m_ActiveStreams.size());
  if (m_eState == CLIENT_CONNECTING || m_eState == CLIENT_OPENING) ++n;
  return n;
}

// The loss counts are copied at the time of the call; the reference is to the live object, whose
// other counters go on changing.
const ClientStats& CClientPeer::Stats() {
  m_Stats.uInjectedSendLosses = m_SendLink.Dropped();
  m_Stats.uInjectedRecvLosses = m_RecvLink.Dropped();
  return m_Stats;
}

// The time until a round could have something to do, or UINT32_MAX if nothing is scheduled. Coming
// out too early costs an idle round, too late delays a timer.
uint32_t CClientPeer::MsUntilNextWork(uint32_t now) {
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
  for (const InFlight* p : m_InFlightBySeq) {
    if (p == nullptr) continue;
    const uint32_t due = MsUntil(now, p->uNextResend);
    // An overdue resend is held up by the budget, so the wait is for that; answering 0 would make
    // the caller spin. A packet out of retries needs no budget and is handled at once.
    take(due == 0 && p->uResends < m_Config.uPacketRetries ? budgetWait : due);
  }
  for (const auto& s : m_ActiveStreams) {
    const uint32_t due = s->MsUntilDue(now);
    take(due == 0 ? budgetWait : due);
  }
  // With budget free, the head of the queue is waiting for the window, a stream place or a larger
  // share. An arriving datagram usually ends that, so a slow check is enough.
  if (m_uOutCount != 0 || !m_StreamQueue.empty()) take(budgetWait == 0 ? 1000 : budgetWait);
  if (!m_InStreams.empty()) take(1000);
  return ms;
}

// ---- Events --------------------------------------------------------------------

bool CClientPeer::EventRoom() const {
  // Two places, because one datagram can raise two events: the first one after the opening may
  // report the connection and deliver a packet as well. Only reading is limited; events from
  // timers are still queued beyond this.
  return m_bIgnoreEventLimit || m_uEventCount + 2 <= m_Config.uMaxEvents;
}

// Adds an event for the caller to fill in. The returned pointer is good only until the next call,
// which may move the ring to new storage.
CClientPeer::EventSlot* CClientPeer::PushEvent(ClientEventType eType) {
  if (m_uEventCount == m_Events.size()) {  // grow the ring, oldest first
    std::vector<EventSlot> bigger(m_Events.empty() ? 16 : m_Events.size() * 2);
    for (uint32_t i = 0; i < m_uEventCount; ++i) {
      EventSlot& from = m_Events[(m_uEventHead + i) % m_Events.size()];
      bigger[i].ev = from.ev;
      // Longer data belongs to a stream and moves along with pBuffer; copying its length would
      // overrun payload.
      std::memcpy(bigger[i].payload, from.payload, from.ev.uLength <= IM_MAX_PAYLOAD ? from.ev.uLength : 0);
      bigger[i].pBuffer = std::move(from.pBuffer);
    }
    m_Events.swap(bigger);
    m_uEventHead = 0;
  }
  EventSlot& slot = m_Events[(m_uEventHead + m_uEventCount) % m_Events.size()];
  ++m_uEventCount;
  // Slots are reused, so the fields of the previous event are cleared first.
  slot.ev = ClientEvent();
  slot.ev.eType = eType;
  slot.pBuffer.reset();
  return &slot;
}

bool CClientPeer::PopEvent(ClientEvent* pEvent) {
  if (m_uEventCount == 0) return false;
  EventSlot& slot = m_Events[m_uEventHead];
  m_uEventHead = (m_uEventHead + 1) % m_Events.size();
  --m_uEventCount;
  *pEvent = slot.ev;
  if (slot.ev.eType == CLIENT_EVENT_PACKET) {
    // The slot may be overwritten by the next event while the host still reads, so the data is
    // copied to a place of its own.
    std::memcpy(m_HandedPayload, slot.payload, slot.ev.uLength);
    pEvent->pData = m_HandedPayload;
  } else if (slot.pBuffer) {
    // The peer keeps owning the buffer; the host only gets a pointer until ReleaseHandedEvent
    // runs.
    m_pHandedBuffer = std::move(slot.pBuffer);
    pEvent->pData = m_pHandedBuffer->data();
  }
  return true;
}

void CClientPeer::ReleaseHandedEvent() {
  if (m_pHandedBuffer) GiveBuffer(std::move(m_pHandedBuffer));
}

// Reuses a returned buffer together with the capacity it has grown to. Neither this nor GiveBuffer
// clears the old contents.
std::unique_ptr<std::vector<uint8_t>> CClientPeer::TakeBuffer() {
  if (m_BufferPool.empty()) {
    std::unique_ptr<std::vector<uint8_t>> p(new std::vector<uint8_t>());
    p->reserve(kStreamBufferReserve);
    return p;
  }
  std::unique_ptr<std::vector<uint8_t>> p = std::move(m_BufferPool.back());
  m_BufferPool.pop_back();
  return p;
}

// Accepts null, so callers may pass on what a receiver returns without checking it.
void CClientPeer::GiveBuffer(std::unique_ptr<std::vector<uint8_t>> p) {
  if (p) m_BufferPool.push_back(std::move(p));
}

}  // namespace dgfclient
