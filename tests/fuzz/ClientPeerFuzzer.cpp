// SPDX-License-Identifier: MIT
// Fuzz target: the peer library's receive side. One CClientPeer connects to
// a "server" that is this target: what the peer sends arrives on a capture
// socket of the target's own (127.0.0.1, an ephemeral port), and what the
// server sends is handed to the peer through FeedDatagram, from the server's
// address or from others. A script decoded from the input (ClientPeerScript.h)
// plays the server (handshake, acks of the peer's packets and streams, its
// own single packets and streams, raw bytes), the application (sends, taking
// events, service, disconnect and connect) and the manual clock, so the peer
// runs in every state: connecting, opening, established with packets and
// streams of its own in flight, paced by its budget, timed out.
//
// Checked on every step:
//   - an acknowledged server packet is delivered at most once per
//     connection, and every built packet exactly as it was sent;
//   - every delivered stream of a built id is whole: segment after segment,
//     data packets in slot order and then the key packet that counts them,
//     the last key packet at the end; a stream id is not delivered twice
//     while the peer must still remember it as finished;
//   - each acknowledged packet and each stream sent gets at most one
//     outcome, only for sends that were made, only in their connection;
//   - the peer's own datagrams are well formed, carry its session id and
//     keep to its rate budget (no more than the limit in any window);
//   - what the peer holds (events, stream buffers, reassemblers, senders,
//     packet records, rings) stays within bounds set by its config.
// At the end the server falls silent and the clock runs on: every send of
// a live connection settles, one after another, each stream (and, when
// reported, each acknowledged packet) with exactly one outcome.
//
// Everything runs on the fuzzer's thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "client/PeerCore.h"
#include "fuzz/ClientPeerScript.h"
#include "fuzz/FuzzTarget.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"

using namespace clientfuzz;
using namespace dgfclient;

namespace {

const uint16_t kBuiltCmd = 0x7777;
const uint32_t kSession = 0x00C0FFEE;
const uint32_t kTagMagic = 0xD6F1A5E1u;
const uint32_t kBuiltStreamBase = 0x00B10000u;  // built stream ids: base + index + 4 x generation
const uint32_t kNearWrapStart = 0xFFFFFFFFu - 40000u;
const uint32_t kNormalStart = 5000000u;
const uint32_t kOpenCmd = 1;
const char kOpenData[] = "fuzz";
const uint32_t kWindowSpan = 65;       // acknowledged packets in flight at most
const uint32_t kServerMaxStreams = 6;  // streams in flight at most
const uint32_t kFinishedLifeMs = 120000;
const uint32_t kFinishedSlots = 128;

bool IsBuiltStreamID(uint32_t id) { return (id & 0xFFFF0000u) == kBuiltStreamBase; }

// The 16 bytes at the front of every built payload, then a pattern.
enum : uint8_t { TAG_KEY = 1, TAG_LAST = 2, TAG_ACKED = 4 };
struct Tag {
  uint32_t uMagic;
  uint32_t uID;      // stream id, or the single packet's number
  uint32_t uSerial;  // one per built datagram
  uint16_t usLen;    // payload bytes, the tag included
  uint8_t ucSlot;    // data packet: its slot; key packet: its count
  uint8_t ucFlags;
};
static_assert(sizeof(Tag) == 16, "the tag fills the first 16 payload bytes");

uint8_t PatternByte(uint32_t serial, uint32_t i) { return static_cast<uint8_t>(serial * 131u + i * 7u); }

void WriteTagged(uint8_t* p, const Tag& t) {
  std::memcpy(p, &t, sizeof t);
  for (uint32_t i = sizeof t; i < t.usLen; ++i) p[i] = PatternByte(t.uSerial, i);
}

// The tag at p, checked with its pattern; at most `room` bytes there.
Tag ReadTagged(const uint8_t* p, uint32_t room) {
  FUZZ_CHECK(room >= sizeof(Tag), "a built payload holds its tag");
  Tag t;
  std::memcpy(&t, p, sizeof t);
  FUZZ_CHECK(t.uMagic == kTagMagic, "a built payload starts with its tag");
  FUZZ_CHECK(t.usLen >= sizeof t && t.usLen <= IM_MAX_PAYLOAD && t.usLen <= room, "a built payload is whole");
  for (uint32_t i = sizeof t; i < t.usLen; ++i)
    FUZZ_CHECK(p[i] == PatternByte(t.uSerial, i), "built payload bytes arrive unchanged");
  return t;
}

// States the seed corpus must reach (see FuzzRequiredEventsSeen).
enum Event {
  EV_CONNECTED,
  EV_CONNECT_FAILED,
  EV_PACKET,
  EV_STREAM,
  EV_PACKET_ACKED,
  EV_PACKET_TIMEOUT,
  EV_STREAM_SENT,
  EV_STREAM_FAILED,
  EV_SERVER_TIMEOUT,
  EV_SEND_REFUSED,
  EV_BUDGET_STALL,
  EV_EVENTS_FULL,
  EV_REPEAT_ANSWERED,
  EV_HELD_ANSWERED,
  EV_COUNT
};
const char* const kEventNames[EV_COUNT] = {
    "connected",        "connect failed",    "server packet delivered", "server stream delivered",
    "packet acked",     "packet timed out",  "stream sent",             "stream failed",
    "server timed out", "send refused",      "budget stall",            "event queue full",
    "repeat answered",  "finished stream answered as held"};
uint64_t g_Events[EV_COUNT];

// The server's address: a socket of this process that receives what the
// peer sends. One for the process.
CClientSocket* g_pCapture = nullptr;
const uint32_t kLoopback = 0x0100007F;

ClientConfig MakeConfig(uint8_t c) {
  ClientConfig cfg;
  switch (c & 3) {
    case 1:
      cfg.uMaxEvents = 4;
      cfg.uMaxQueuedPackets = 4;
      cfg.uMaxQueuedStreams = 2;
      cfg.uMaxIncomingStreams = 2;
      cfg.uMaxIncomingStreamBytes = 4096;
      break;
    case 2:
      cfg.uMaxEvents = 32;
      cfg.uMaxQueuedPackets = 64;
      cfg.uMaxQueuedStreams = 8;
      cfg.uMaxIncomingStreams = 4;
      cfg.uMaxIncomingStreamBytes = 65536;
      break;
    default:
      break;
  }
  switch ((c >> 2) & 3) {
    case 1:
      cfg.uRateLimit = 12;
      cfg.uRateWindowMs = 6000;
      break;
    case 2:
      cfg.uRateLimit = 0;
      break;
    default:
      break;
  }
  cfg.bReportAcks = (c & 0x10) != 0;
  if (c & 0x40) {
    cfg.sendConditions.fLoss = 0.25;
    cfg.sendConditions.uMaxRepeatDrops = 2;
  }
  cfg.uSeed = (c & 0x80) ? 0x0123456789ABCDEFull : 1;
  cfg.uSocketBufferBytes = 0;
  return cfg;
}

class CPeerRun {
 public:
  explicit CPeerRun(uint8_t config)
      : m_Config(MakeConfig(config)), m_Peer(new CClientPeer(m_Config)), m_Core(CPeerCore::Of(*m_Peer)) {
    port::SetManualClock((config & 0x20) ? kNearWrapStart : kNormalStart);
    m_uEmptyTick = Now();
    DrainCapture();  // anything left from an earlier input
    Connect();
  }

  ~CPeerRun() {
    m_Peer->Disconnect();
    m_Peer.reset();
    DrainCapture();
    port::SetRealClock();
  }

  void Run(CFuzzInput& in) {
    while (!in.Empty()) {
      Step(in, true);
      AfterStep();
    }
    Finish();
  }

 private:
  // A pending outcome: an acknowledged packet or a stream of the peer.
  struct Pending {
    uint32_t uOutcomes = 0;
  };
  // What the peer has sent lately, for the server's answers.
  struct PeerStream {
    uint32_t uID;
    uint32_t uKeyCount;
  };

  uint32_t Now() const { return port::GetTickCount(); }
  uint32_t Session() const { return m_Peer->SessionID() != 0 ? m_Peer->SessionID() : kSession; }

  // ---- The script ----

  void Step(CFuzzInput& in, bool bMayRepeat) {
    const uint8_t code = in.Byte();
    const uint8_t op = code >> 5, arg = code & 31;
    switch (op) {
      case OP_RAW: Raw(in, arg); break;
      case OP_CLOCK:
        port::AdvanceClock(arg < 16 ? (arg + 1u) * 250u : (arg - 15u) * 10000u);
        ServiceOnce();
        break;
      case OP_APP: App(in, arg & 7, (arg >> 3) + 1u); break;
      case OP_SERVER: Server(in, arg & 7, arg >> 3); break;
      case OP_STREAM_ACK: StreamAck(in, arg & 3, arg >> 2); break;
      case OP_SINGLE: ServerSingle(in, (arg & 1) != 0, arg >> 1); break;
      case OP_STREAM: ServerStream(in, arg & 3, arg >> 2); break;
      case OP_REPEAT: {
        if (!bMayRepeat) break;
        CFuzzInput copy = in;
        for (uint32_t i = 0; i < arg + 2u; ++i) {
          copy = in;
          Step(copy, false);
          AfterStep();
        }
        in = copy;
        break;
      }
    }
  }

  void AfterStep() {
    DrainCapture();
    CheckFootprint();
    if (m_Peer->State() == CLIENT_DISCONNECTED) m_bLive = false;
  }

  void Raw(CFuzzInput& in, uint8_t arg) {
    uint32_t len = in.Byte();
    if (arg & RAW_LONG) len += 256;
    std::vector<uint8_t> bytes(len);  // exactly len bytes on the heap, so a read past the end is seen
    in.Fill(bytes.data(), len);
    if (len >= IM_HEAD_SIZE) {
      IMHead h = LoadHead(bytes.data());
      if (arg & RAW_FIX_ID) h.uSessionID = Session();
      // Raw bytes never pass for built ones.
      if (h.usCmd == kBuiltCmd) h.usCmd ^= 1;
      const DatagramKind kind = ClassifyHead(h);
      if ((kind == DGRAM_KEY_PACKET || kind == DGRAM_DATA_PACKET) && IsBuiltStreamID(h.uStreamID))
        h.uStreamID ^= 0x00010000u;
      StoreHead(bytes.data(), h);
    }
    uint32_t ip = m_Core.ServerIP();
    uint16_t portNo = m_Core.ServerPort();
    if ((arg & 3) == RAW_OTHER_PORT) portNo = static_cast<uint16_t>(portNo + 1);
    if ((arg & 3) == RAW_OTHER_IP) ip += 0x01000000u;
    Feed(bytes.data(), len, ip, portNo);
  }

  void App(CFuzzInput& in, uint8_t action, uint32_t times) {
    switch (action) {
      case APP_SEND_ACKED:
      case APP_SEND_UNACKED: {
        const uint32_t len = std::min<uint32_t>(in.Byte() * 2u, IM_MAX_PAYLOAD);
        for (uint32_t i = 0; i < times; ++i) SendPacket(action == APP_SEND_ACKED, len);
        break;
      }
      case APP_SEND_STREAM: {
        const uint32_t len = std::min<uint32_t>(449u + 257u * in.Byte(), 65536u);
        for (uint32_t i = 0; i < times; ++i) SendStream(len);
        break;
      }
      case APP_TAKE_EVENTS: TakeEvents(); break;
      case APP_SERVICE: ServiceAll(); break;
      case APP_DISCONNECT:
        DrainCapture();
        m_Peer->Disconnect();
        NewConnection();
        break;
      case APP_CONNECT:
        if (m_Peer->State() == CLIENT_DISCONNECTED) {
          TakeEvents();  // the last events of the connection before
          DrainCapture();
          NewConnection();
          Connect();
        }
        break;
      case APP_FLUSH: m_Peer->Flush(0); break;
    }
  }

  void Server(CFuzzInput& in, uint8_t action, uint32_t k) {
    uint8_t buf[IM_HEAD_SIZE];
    switch (action) {
      case SRV_CREATE_REPLY: {
        const uint8_t b = in.Byte();
        const uint32_t ws = b < 128 ? 4074u + b * 977u : 0xFFFFFFFFu - (b - 128u);
        const ClientState before = m_Peer->State();
        Feed(buf, BuildCreateReply(buf, kSession, m_Core.InitSeq(), ws));
        if (before == CLIENT_CONNECTING && m_Peer->State() != CLIENT_CONNECTING) m_uWindowStart = ws;
        break;
      }
      case SRV_CREATE_REPLY_WRONG_ECHO:
        Feed(buf, BuildCreateReply(buf, kSession, m_Core.InitSeq() + 1, 4074));
        break;
      case SRV_CREATE_REPLY_OTHER_ID: {
        const ClientState before = m_Peer->State();
        Feed(buf, BuildCreateReply(buf, kSession + 1, m_Core.InitSeq(), 9000));
        if (before == CLIENT_CONNECTING && m_Peer->State() != CLIENT_CONNECTING) m_uWindowStart = 9000;
        break;
      }
      case SRV_OPENING_ACK: Feed(buf, BuildSingleAck(buf, Session(), m_uWindowStart)); break;
      case SRV_KEEPALIVE: Feed(buf, BuildKeepAlive(buf, Session())); break;
      case SRV_ACK_RECENT:
        if (k < m_RecentSingles.size()) Feed(buf, BuildSingleAck(buf, Session(), m_RecentSingles[k]));
        break;
      case SRV_ACK_ALL_RECENT: {
        const std::deque<uint32_t> recent = m_RecentSingles;  // Feed may add to it
        for (uint32_t seq : recent) Feed(buf, BuildSingleAck(buf, Session(), seq));
        break;
      }
      case SRV_CREATE_REPLY_AGAIN: Feed(buf, BuildCreateReply(buf, Session(), m_Core.InitSeq(), m_uWindowStart)); break;
    }
  }

  void StreamAck(CFuzzInput& in, uint32_t which, uint8_t kind) {
    PeerStream s = {1, 0};
    if (!m_RecentStreams.empty()) s = m_RecentStreams[which % m_RecentStreams.size()];
    const uint32_t full = s.uKeyCount >= 32 ? 0xFFFFFFFFu : (1u << s.uKeyCount) - 1;
    uint8_t buf[IM_HEAD_SIZE];
    switch (kind) {
      case SACK_FULL: Feed(buf, BuildMaskAck(buf, Session(), s.uID, full)); break;
      case SACK_MASK: Feed(buf, BuildMaskAck(buf, Session(), s.uID, in.Byte())); break;
      case SACK_SLOT: Feed(buf, BuildSlotAck(buf, Session(), s.uID, in.Byte())); break;
      case SACK_HELD_DELIVERED:
        Feed(buf, BuildStreamHeldAck(buf, Session(), s.uID, 0x80000000u | s.uKeyCount));
        break;
      case SACK_HELD_DROPPED: Feed(buf, BuildStreamHeldAck(buf, Session(), s.uID, 0)); break;
      case SACK_FULL_OTHER_ID: Feed(buf, BuildMaskAck(buf, Session(), s.uID + 1, full)); break;
      case SACK_EMPTY: Feed(buf, BuildMaskAck(buf, Session(), s.uID, 0)); break;
      case SACK_EVERY_SLOT:
        for (uint32_t slot = 0; slot < std::min<uint32_t>(s.uKeyCount, 32); ++slot)
          Feed(buf, BuildSlotAck(buf, Session(), s.uID, slot));
        break;
    }
  }

  void ServerSingle(CFuzzInput& in, bool bAcked, uint8_t mode) {
    uint32_t seq = 0;
    if (bAcked) {
      switch (mode) {
        case SEQ_LAST: seq = m_uSrvLast; break;
        case SEQ_BEFORE_LAST:
          if (!m_Skipped.empty()) {
            seq = m_Skipped.front();
            m_Skipped.pop_front();
          } else {
            seq = m_uSrvLast - 1;
          }
          break;
        case SEQ_PLUS_64: seq = Jump(64); break;
        case SEQ_PLUS_65: seq = Jump(65); break;
        case SEQ_PLUS_66: seq = Jump(66); break;
        case SEQ_PLUS_129: seq = Jump(129); break;
        case SEQ_PLUS_130: seq = Jump(130); break;
        case SEQ_BEHIND: seq = m_uSrvNext - 4097; break;
        case SEQ_RAW: seq = in.U32(); break;
        default: seq = m_uSrvNext++; break;
      }
      m_uSrvLast = seq;
    }
    const uint32_t payload = std::min<uint32_t>(16u + in.Byte(), IM_MAX_PAYLOAD);
    uint8_t buf[IM_MAX_DATAGRAM];
    BuildSinglePacketHead(buf, Session(), kBuiltCmd, bAcked, seq);
    WriteTagged(buf + IM_HEAD_SIZE, Tag{kTagMagic, seq, m_uSerial++, static_cast<uint16_t>(payload), 0,
                                        static_cast<uint8_t>(bAcked ? TAG_ACKED : 0)});
    Feed(buf, IM_HEAD_SIZE + payload);
  }

  // The server numbers on past n - 1 packets the peer never got.
  uint32_t Jump(uint32_t n) {
    for (uint32_t i = 0; i + 1 < n && m_Skipped.size() < 8; ++i) m_Skipped.push_back(m_uSrvNext + i);
    const uint32_t seq = m_uSrvNext + n - 1;
    m_uSrvNext = seq + 1;
    return seq;
  }

  void ServerStream(CFuzzInput& in, uint32_t index, uint8_t kind) {
    const uint32_t id = kBuiltStreamBase + index + 4 * (m_StreamGen[index] & 0x3FFF);
    switch (kind) {
      case STR_DATA:
      case STR_DATA_RESENT: StreamData(id, in.Byte(), kind == STR_DATA_RESENT); break;
      case STR_KEY:
      case STR_KEY_LAST: {
        const uint8_t count = in.Byte() & 63;
        StreamKey(index, id, count, kind == STR_KEY_LAST, in.Byte());
        break;
      }
      case STR_SEGMENT:
      case STR_SEGMENT_LAST: {
        const uint8_t n = static_cast<uint8_t>((in.Byte() & 31) + 1);
        const uint8_t keyPayload = in.Byte();
        for (uint8_t slot = 0; slot < n; ++slot) StreamData(id, slot, false);
        StreamKey(index, id, n, kind == STR_SEGMENT_LAST, keyPayload);
        break;
      }
      case STR_KEY_AGAIN:
        if (!m_LastKey[index].empty()) {
          ++m_uStreamPacketsFed;
          Feed(m_LastKey[index].data(), static_cast<uint32_t>(m_LastKey[index].size()));
        }
        break;
      case STR_NEW_ID: ++m_StreamGen[index]; break;
    }
  }

  void StreamData(uint32_t id, uint8_t slot, bool bResent) {
    uint8_t buf[IM_MAX_DATAGRAM];
    BuildDataPacketHead(buf, Session(), kBuiltCmd, id, slot, bResent);
    WriteTagged(buf + IM_HEAD_SIZE, Tag{kTagMagic, id, m_uSerial++, IM_MAX_PAYLOAD, slot, 0});
    ++m_uStreamPacketsFed;
    Feed(buf, IM_MAX_DATAGRAM);
  }

  void StreamKey(uint32_t index, uint32_t id, uint8_t count, bool bLast, uint8_t b) {
    const uint32_t payload = std::min<uint32_t>(16u + b, IM_MAX_PAYLOAD);
    std::vector<uint8_t>& key = m_LastKey[index];
    key.assign(IM_HEAD_SIZE + payload, 0);
    BuildKeyPacketHead(key.data(), Session(), kBuiltCmd, id, count, bLast);
    WriteTagged(key.data() + IM_HEAD_SIZE, Tag{kTagMagic, id, m_uSerial++, static_cast<uint16_t>(payload), count,
                                               static_cast<uint8_t>(TAG_KEY | (bLast ? TAG_LAST : 0))});
    ++m_uStreamPacketsFed;
    Feed(key.data(), static_cast<uint32_t>(key.size()));
  }

  // ---- The peer ----

  void Feed(const uint8_t* p, uint32_t len) { Feed(p, len, m_Core.ServerIP(), m_Core.ServerPort()); }

  void Feed(const uint8_t* p, uint32_t len, uint32_t ip, uint16_t portNo) {
    if (!m_Core.FeedDatagram(p, len, ip, portNo)) ++g_Events[EV_EVENTS_FULL];
    DrainCapture();  // what the peer answered, for the next answers
  }

  void Connect() {
    if (!m_Peer->Connect(kLoopback, g_pCapture->LocalPort(), kOpenCmd, kOpenData, sizeof kOpenData - 1)) return;
    m_bLive = true;
    m_uSrvNext = m_uSrvLast = m_Core.InitSeq();
  }

  // A new connection's bookkeeping: what the last one promised is void.
  void NewConnection() {
    m_bLive = false;
    m_bConnected = false;
    m_bOpeningCounted = false;
    m_Acked.clear();
    m_Streams.clear();
    m_DeliveredSeqs.clear();
    m_DeliveredStreams.clear();
    m_RecentSingles.clear();
    m_RecentStreams.clear();
    m_Skipped.clear();
    m_BudgetTimes.clear();
    m_uWindowStart = 0;
  }

  void SendPacket(bool bAcked, uint32_t len) {
    uint8_t data[IM_MAX_PAYLOAD];
    std::memset(data, 0x5A, len);
    const uint32_t tag = m_uTag++;
    if (!m_Peer->SendPacket(kBuiltCmd, data, len, bAcked, tag)) {
      ++g_Events[EV_SEND_REFUSED];
      return;
    }
    if (bAcked) m_Acked[tag] = Pending();
  }

  void SendStream(uint32_t len) {
    std::vector<uint8_t> data(len, 0xA5);
    const uint32_t id = m_Peer->SendStream(kBuiltCmd, data.data(), len);
    if (id == 0) {
      ++g_Events[EV_SEND_REFUSED];
      return;
    }
    FUZZ_CHECK(m_Streams.find(id) == m_Streams.end(), "a new stream id for every stream");
    m_Streams[id] = Pending();
  }

  void ServiceOnce() {
    ClientEvent ev;
    const int r = m_Peer->Service(0, &ev);
    if (r == 1)
      CheckEvent(ev);
    else
      QueueEmpty(r);
  }

  void ServiceAll() {
    ClientEvent ev;
    for (int i = 0; i < 100000; ++i) {
      const int r = m_Peer->Service(0, &ev);
      if (r != 1) {
        QueueEmpty(r);
        return;
      }
      CheckEvent(ev);
    }
  }

  void TakeEvents() {
    ClientEvent ev;
    while (m_Peer->CheckEvents(&ev) == 1) CheckEvent(ev);
    QueueEmpty(0);
  }

  void QueueEmpty(int r) {
    ClientEvent ev;
    FUZZ_CHECK(r == 0 || r == -1, "Service returns 1, 0 or -1");
    FUZZ_CHECK(m_Peer->CheckEvents(&ev) == 0 && ev.eType == CLIENT_EVENT_NONE, "no event left when none is handed");
    // Whatever is popped from now on happened after this.
    m_uEmptyTick = Now();
    m_uEmptyStreamPackets = m_uStreamPacketsFed;
  }

  // ---- Checks ----

  void CheckEvent(const ClientEvent& ev) {
    FUZZ_CHECK(ev.pData != nullptr || ev.uLength == 0, "event data is there");
    switch (ev.eType) {
      case CLIENT_EVENT_CONNECTED:
        ++g_Events[EV_CONNECTED];
        FUZZ_CHECK(!m_bConnected, "one CONNECTED per connection");
        m_bConnected = true;
        break;
      case CLIENT_EVENT_CONNECT_FAILED:
        ++g_Events[EV_CONNECT_FAILED];
        FUZZ_CHECK(!m_bConnected, "a connection that came up does not fail to connect");
        FUZZ_CHECK(ev.nCode == CONNECT_NO_REPLY || ev.nCode == CONNECT_NOT_ACCEPTED, "connect failure code");
        break;
      case CLIENT_EVENT_PACKET: CheckPacket(ev); break;
      case CLIENT_EVENT_STREAM: CheckStream(ev); break;
      case CLIENT_EVENT_PACKET_ACKED:
        ++g_Events[EV_PACKET_ACKED];
        FUZZ_CHECK(m_Config.bReportAcks, "acks are reported only when asked for");
        Outcome(m_Acked, ev.uTag, "an ack or time-out names an acknowledged packet sent");
        break;
      case CLIENT_EVENT_PACKET_TIMEOUT:
        ++g_Events[EV_PACKET_TIMEOUT];
        Outcome(m_Acked, ev.uTag, "an ack or time-out names an acknowledged packet sent");
        break;
      case CLIENT_EVENT_STREAM_SENT:
        ++g_Events[EV_STREAM_SENT];
        FUZZ_CHECK(ev.nCode == STREAM_DELIVERED, "stream sent code");
        Outcome(m_Streams, ev.uStreamID, "a stream outcome names a stream sent");
        break;
      case CLIENT_EVENT_STREAM_FAILED:
        ++g_Events[EV_STREAM_FAILED];
        FUZZ_CHECK(ev.nCode == STREAM_RETRIES_EXHAUSTED || ev.nCode == STREAM_DROPPED_BY_SERVER, "stream failure code");
        Outcome(m_Streams, ev.uStreamID, "a stream outcome names a stream sent");
        break;
      case CLIENT_EVENT_TIMEOUT:
        ++g_Events[EV_SERVER_TIMEOUT];
        FUZZ_CHECK(m_bConnected, "the server times out only on a connection that came up");
        break;
      default: FUZZ_CHECK(false, "an event of a known type");
    }
  }

  void Outcome(std::map<uint32_t, Pending>& pending, uint32_t key, const char* what) {
    auto it = pending.find(key);
    FUZZ_CHECK(it != pending.end(), what);
    FUZZ_CHECK(++it->second.uOutcomes == 1, "one outcome per send");
  }

  void CheckPacket(const ClientEvent& ev) {
    FUZZ_CHECK(m_bConnected, "packets only on a connection that came up");
    FUZZ_CHECK(ev.uLength <= IM_MAX_PAYLOAD, "a packet fits a datagram");
    if (ev.usCmd != kBuiltCmd) return;
    ++g_Events[EV_PACKET];
    const Tag t = ReadTagged(ev.pData, ev.uLength);
    FUZZ_CHECK(t.usLen == ev.uLength && !(t.ucFlags & TAG_KEY), "a single packet delivered as sent");
    FUZZ_CHECK(ev.bAcknowledged == ((t.ucFlags & TAG_ACKED) != 0), "the packet's acknowledged flag as sent");
    if (ev.bAcknowledged)
      FUZZ_CHECK(m_DeliveredSeqs.insert(t.uID).second, "an acknowledged server packet is delivered once");
  }

  void CheckStream(const ClientEvent& ev) {
    FUZZ_CHECK(m_bConnected, "streams only on a connection that came up");
    FUZZ_CHECK(ev.uLength <= m_Config.uMaxIncomingStreamBytes, "a stream within the size limit");
    if (!IsBuiltStreamID(ev.uStreamID)) return;
    ++g_Events[EV_STREAM];
    FUZZ_CHECK(ev.usCmd == kBuiltCmd, "a stream keeps the type of its packets");
    // Segment after segment: data packets by slot, then the key packet that
    // counts them; only the last key packet ends the stream.
    uint32_t at = 0, slot = 0;
    bool ended = false;
    while (at < ev.uLength) {
      FUZZ_CHECK(!ended, "nothing after the last key packet");
      const Tag t = ReadTagged(ev.pData + at, ev.uLength - at);
      FUZZ_CHECK(t.uID == ev.uStreamID, "one stream's packets only");
      FUZZ_CHECK(t.ucSlot == slot, "data packets in slot order, and the key packet counts them");
      if (t.ucFlags & TAG_KEY) {
        ended = (t.ucFlags & TAG_LAST) != 0;
        slot = 0;
      } else {
        FUZZ_CHECK(t.usLen == IM_MAX_PAYLOAD, "data packets are full");
        ++slot;
      }
      at += t.usLen;
    }
    FUZZ_CHECK(ended, "the stream ends with its last key packet");
    // The peer remembers a finished stream for 120 s in 128 slots; it may
    // start (and deliver) the same id again only after that.
    const uint32_t now = Now();
    auto it = m_DeliveredStreams.find(ev.uStreamID);
    if (it != m_DeliveredStreams.end()) {
      const bool forgotten = now - it->second.uEarliestTick >= kFinishedLifeMs ||
                             m_uStreamPacketsFed - it->second.uEarliestPackets + m_Config.uMaxIncomingStreams + 1 >=
                                 kFinishedSlots;
      FUZZ_CHECK(forgotten, "a finished stream is not delivered again while remembered");
    }
    m_DeliveredStreams[ev.uStreamID] = Delivery{m_uEmptyTick, m_uEmptyStreamPackets};
  }

  // What the peer sent since the last look.
  void DrainCapture() {
    uint8_t buf[2048];
    uint32_t ip = 0;
    uint16_t from = 0;
    for (;;) {
      const int32_t len = g_pCapture->RecvFrom(buf, sizeof buf, &ip, &from);
      if (len < 0) return;
      if (!m_Peer || from != m_Peer->LocalPort() || m_Peer->State() == CLIENT_DISCONNECTED) continue;
      CheckSent(buf, static_cast<uint32_t>(len));
    }
  }

  void CheckSent(const uint8_t* p, uint32_t len) {
    FUZZ_CHECK(len >= IM_HEAD_SIZE && len <= IM_MAX_DATAGRAM, "the peer sends whole datagrams of at most 464 bytes");
    const IMHead h = LoadHead(p);
    const DatagramKind kind = Classify(p, len);
    if (kind == DGRAM_CREATE_REQUEST) {
      FUZZ_CHECK(h.uSeq == m_Core.InitSeq(), "the create request names the peer's first number");
      return;
    }
    FUZZ_CHECK(h.uSessionID == m_Peer->SessionID(), "the peer's datagrams carry its session id");
    if (kind == DGRAM_STREAM_HELD_ACK) ++g_Events[EV_HELD_ANSWERED];
    if (!IsDataKind(kind)) return;
    FUZZ_CHECK(h.usCmd != IM_CMD_KEEPALIVE && h.usCmd != IM_CMD_ACK, "data carries a host type");
    if (kind == DGRAM_SINGLE_PACKET && h.ucFlags != 0) {
      m_RecentSingles.push_front(h.uSeq);
      if (m_RecentSingles.size() > 4) m_RecentSingles.pop_back();
    }
    if (kind == DGRAM_KEY_PACKET || kind == DGRAM_DATA_PACKET) NoteStream(h, kind);
    // The first data datagram of a connection is the opening packet's first
    // copy, which goes outside the budget (nothing else is sent before the
    // server has answered it). With loss on the way that copy may be gone:
    // then one copy more is let off, which only makes the check milder.
    if (!m_bOpeningCounted) {
      m_bOpeningCounted = true;
      if (m_Config.sendConditions.fLoss == 0)
        FUZZ_CHECK(kind == DGRAM_SINGLE_PACKET && h.usCmd == kOpenCmd && h.ucFlags != 0,
                   "the opening packet is the first data the peer sends");
      if (kind == DGRAM_SINGLE_PACKET && h.usCmd == kOpenCmd) m_uWindowStart = h.uSeq;
      return;
    }
    if (m_Config.uRateLimit == 0) return;
    const uint32_t now = Now();
    while (!m_BudgetTimes.empty() && now - m_BudgetTimes.front() >= m_Config.uRateWindowMs) m_BudgetTimes.pop_front();
    m_BudgetTimes.push_back(now);
    FUZZ_CHECK(m_BudgetTimes.size() <= m_Config.uRateLimit, "the peer keeps to its rate budget");
  }

  void NoteStream(const IMHead& h, DatagramKind kind) {
    auto it = std::find_if(m_RecentStreams.begin(), m_RecentStreams.end(),
                           [&](const PeerStream& s) { return s.uID == h.uStreamID; });
    PeerStream s = {h.uStreamID, 0};
    if (it != m_RecentStreams.end()) {
      s = *it;
      m_RecentStreams.erase(it);
    }
    if (kind == DGRAM_KEY_PACKET) {
      FUZZ_CHECK(h.uSeq <= 8, "the peer's segments hold at most 8 data packets");
      s.uKeyCount = h.uSeq;
    } else {
      FUZZ_CHECK(h.uSeq < 8, "the peer's data slots are below 8");
    }
    m_RecentStreams.insert(m_RecentStreams.begin(), s);
    if (m_RecentStreams.size() > 4) m_RecentStreams.pop_back();
  }

  void CheckFootprint() {
    const CPeerCore::Footprint f = m_Core.GetFootprint();
    // Timers add events beside what the reads are limited to: a packet
    // time-out per acknowledged packet in flight, a failure per stream, the
    // server's time-out.
    const uint32_t events = m_Config.uMaxEvents + kWindowSpan + kServerMaxStreams + 4;
    FUZZ_CHECK(f.uEvents <= events, "queued events stay within the limit");
    FUZZ_CHECK(f.uEventSlots <= 2 * events + 16, "the event ring stays within the limit");
    FUZZ_CHECK(f.uInStreams <= m_Config.uMaxIncomingStreams && f.uReceivers <= m_Config.uMaxIncomingStreams,
               "incoming streams within the limit");
    FUZZ_CHECK(f.uStreamBuffers <= m_Config.uMaxIncomingStreams + events + 1, "stream buffers within the limit");
    const uint64_t each = 2ull * std::max<uint32_t>(65536u, m_Config.uMaxIncomingStreamBytes);
    FUZZ_CHECK(f.uStreamBufferBytes <= each * f.uStreamBuffers, "each stream buffer within the size limit");
    FUZZ_CHECK(f.uSenders <= m_Config.uMaxQueuedStreams + kServerMaxStreams, "stream senders within the limit");
    FUZZ_CHECK(f.uInFlightRecords <= kWindowSpan, "acknowledged packets in flight within the window");
    FUZZ_CHECK(f.uOutSlots <= 2 * m_Config.uMaxQueuedPackets + 16, "the packet ring within the limit");
    if (m_Peer->Stats().uBudgetStalls != 0) ++g_Events[EV_BUDGET_STALL];
    if (m_Peer->Stats().uDuplicatePackets != 0) ++g_Events[EV_REPEAT_ANSWERED];
  }

  // The server falls silent; the clock runs on until every send of the
  // connection has settled. With no answers the congestion window closes to
  // one message in flight at the first resend and never opens again, so the
  // sends settle one after another and all of them may take hours (1024
  // queued packets at 24 s each): what must hold is that the next one always
  // settles within the longest a single send can take.
  void Finish() {
    TakeEvents();
    const uint32_t longest = LongestSettleMs();
    uint32_t pending = m_Peer->PendingSends();
    uint32_t sinceSettled = 0;
    while (pending != 0 && sinceSettled <= longest) {
      const uint32_t step = std::min<uint32_t>(std::max<uint32_t>(m_Peer->NextTimerMs(), 250), 30000);
      port::AdvanceClock(step);
      ServiceAll();
      AfterStep();
      const uint32_t now = m_Peer->PendingSends();
      sinceSettled = now < pending ? 0 : sinceSettled + step;
      pending = now;
    }
    FUZZ_CHECK(m_Peer->PendingSends() == 0, "every send settles once the server is silent");
    TakeEvents();
    if (m_bLive && m_bConnected) {
      for (const auto& s : m_Streams) FUZZ_CHECK(s.second.uOutcomes == 1, "every stream sent gets its outcome");
      if (m_Config.bReportAcks)
        for (const auto& a : m_Acked) FUZZ_CHECK(a.second.uOutcomes == 1, "every acknowledged packet gets its outcome");
    }
    m_Peer->Disconnect();
    const CPeerCore::Footprint f = m_Core.GetFootprint();
    FUZZ_CHECK(f.uEvents == 0 && f.uInStreams == 0, "nothing left after Disconnect");
  }

  // The longest one send takes to settle against a silent server, from the
  // config: an acknowledged packet is given up an interval after its last
  // resend; a stream fails at the end of its segment's firings, one between
  // two segments after the next one's; the handshake gives up at its
  // time-out; and what waits for the rate budget has it within a window or
  // two of what went out before.
  uint32_t LongestSettleMs() const {
    const uint32_t packet = (m_Config.uPacketRetries + 1) * m_Config.uPacketRetryMs;
    const uint32_t stream = (2 * m_Config.uStreamFirings + 1) * m_Config.uStreamRetryMs;
    const uint32_t budget = m_Config.uRateLimit != 0 ? 2 * m_Config.uRateWindowMs : 0;
    return std::max({packet, stream, m_Config.uConnectTimeoutMs}) + budget;
  }

  struct Delivery {
    uint32_t uEarliestTick;     // the stream finished at this tick or later
    uint32_t uEarliestPackets;  // ... and once this many stream packets had been fed
  };

  const ClientConfig m_Config;
  std::unique_ptr<CClientPeer> m_Peer;
  CPeerCore& m_Core;
  bool m_bLive = false;       // connecting or connected, as far as the script knows
  bool m_bConnected = false;  // CONNECTED seen in this connection
  bool m_bOpeningCounted = false;
  uint32_t m_uWindowStart = 0;
  // The server's numbers for its acknowledged packets.
  uint32_t m_uSrvNext = 0, m_uSrvLast = 0;
  std::deque<uint32_t> m_Skipped;
  uint32_t m_StreamGen[4] = {};
  std::vector<uint8_t> m_LastKey[4];
  uint32_t m_uSerial = 0;
  uint32_t m_uTag = 1;
  uint32_t m_uStreamPacketsFed = 0;
  uint32_t m_uEmptyTick = 0, m_uEmptyStreamPackets = 0;
  // The peer's sends and what it promised.
  std::map<uint32_t, Pending> m_Acked;    // by tag
  std::map<uint32_t, Pending> m_Streams;  // by stream id
  std::set<uint32_t> m_DeliveredSeqs;
  std::map<uint32_t, Delivery> m_DeliveredStreams;
  std::deque<uint32_t> m_RecentSingles;
  std::vector<PeerStream> m_RecentStreams;
  std::deque<uint32_t> m_BudgetTimes;
};

void SetUpProcess() {
  if (g_pCapture != nullptr) return;
  g_pCapture = new CClientSocket();
  if (!g_pCapture->Open(kLoopback, 0, 1u << 20)) {
    std::fprintf(stderr, "cannot open a UDP socket on 127.0.0.1\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpProcess();
  CFuzzInput in(data, size);
  CPeerRun run(in.Byte());
  run.Run(in);
  return 0;
}

bool FuzzRequiredEventsSeen(std::string* pMissing) { return AllEventsSeen(g_Events, kEventNames, EV_COUNT, pMissing); }
