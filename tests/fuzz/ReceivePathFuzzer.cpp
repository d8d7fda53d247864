// SPDX-License-Identifier: MIT
// Fuzz target: the module's receive path. One read queue on the in-memory
// network is driven by a script decoded from the input (ReceivePathScript.h):
// datagrams from 8 peer addresses, the manual clock and the periodic call,
// and a host that holds, gives back and closes. Sessions get created,
// established, streamed into, timed out, closed and released.
//
// Checked on every step: at most one answer per datagram, 16 bytes, to the
// sender, and none to an address without a session unless it asked for one;
// a create request is answered exactly when the admission rules allow it
// (below the limit always); the periodic call sends only the keep-alives
// that probe a session and the create replies of restarted peers; what the
// host receives is
// exactly what was sent, in stream order; no buffer reaches the host while
// the host still holds it; the counts of sessions, addresses and timers agree.
// At the end, once the host has given everything back and closed its
// sessions: every pool is back to 0 in use, and the general log holds no line
// but the two that say a receive buffer could not be had (every other line
// there is a failure caught by a guard or a broken consistency check).
//
// The script may make the heap refuse the pools' growth for a while
// (support/HeapFailure.h): with a host that holds its buffers the pools run
// dry, and the paths that find no buffer, session, timer or map entry run.
//
// Everything runs on the fuzzer's thread, which plays the port's receive
// thread. The send thread is never started: the records the receive path
// posts are popped and dropped after every step, but for the one that says
// a probed peer is gone, on which the host closes the session as it would
// when told of it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DgramFlow.h"
#include "IUDPModule.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/ReceivePathScript.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "protocol/IMHead.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPSession.h"
#include "recv/UDPSessionTable.h"
#include "runtime/LogFile.h"
#include "runtime/ModuleState.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "support/HeapFailure.h"
#include "support/MemoryNetModule.h"
#include "support/SeededSystemRandom.h"
#include "support/TestUtil.h"

using namespace recvfuzz;

namespace {

const uint32_t kPort = 7000;
const port::LocalDateTime kLogTime = {2026, 1, 2, 3, 4, 5};

uint32_t SourceIP(uint32_t src) { return NetIPv4(10, 0, 0, static_cast<uint8_t>(1 + (src & 3))); }
uint32_t SourcePort(uint32_t src) { return 4000 + ((src >> 2) & 1); }

// Events that the seed corpus must reach (see FuzzRequiredEventsSeen).
enum Event {
  EV_SESSION_OPENED,
  EV_PACKET_READ,
  EV_STREAM_READ,
  EV_MASK_ACK,
  EV_SLOT_ACK,
  EV_STREAM_HELD_ACK,
  EV_SINGLE_ACK,
  EV_CREATE_REFUSED_AT_LIMIT,
  EV_HALF_OPEN_DISPLACED,
  EV_SESSION_RELEASED,
  EV_NO_BUFFER,
  EV_PEER_PROBED,
  EV_RESTARTED_PEER_SERVED,
  EV_HELD_BACK_ON_GUARD,
  EV_COUNT
};
const char* const kEventNames[EV_COUNT] = {
    "session opened", "single packet read", "stream read", "mask ack", "slot ack",
    "stream-held ack", "single ack", "create refused at the limit", "half-open session displaced",
    "session released",
    "no receive buffer", "peer probed", "restarted peer served", "held back on guard"};
uint64_t g_Events[EV_COUNT];

// What one address has learnt from the module's answers.
struct Peer {
  uint32_t uSessionID = 0;
  uint32_t uNextSeq = 0;
};

// The host. It checks what it is handed, then gives buffers back at once or
// holds them; it may close sessions, also from inside its callbacks.
class CFuzzHost : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    FUZZ_CHECK(std::find(m_Open.begin(), m_Open.end(), pSession) == m_Open.end(), "a session opened twice");
    m_Open.push_back(pSession);
    ++g_Events[EV_SESSION_OPENED];
    CheckIsCurrent(pPacket);
    Take(pSession, pPacket);
    AfterCallback(pSession);
  }

  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    ++g_Events[EV_PACKET_READ];
    CheckIsCurrent(pPacket);
    FUZZ_CHECK(LoadHead(pPacket->data).uStreamID == 0, "a single packet carries no stream id");
    Take(pSession, pPacket);
    AfterCallback(pSession);
  }

  void OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t uCount,
                           uint32_t uBytes) override {
    ++g_Events[EV_STREAM_READ];
    FUZZ_CHECK(pFirst != nullptr && uCount > 0, "a stream has buffers");
    const uint32_t streamID = LoadHead(pFirst->data).uStreamID;
    FUZZ_CHECK(streamID != 0, "a stream has an id");
    // Segment after segment: data packets by slot, then the key packet
    // that counts them; only the last key packet ends the stream.
    uint32_t count = 0, bytes = 0, slot = 0;
    UDPPacketBuffer* last = nullptr;
    for (UDPPacketBuffer* p = pFirst; p != nullptr; p = p->pNext) {
      FUZZ_CHECK(++count <= uCount, "the chain is no longer than its count");
      FUZZ_CHECK(p->uLen >= IM_HEAD_SIZE && p->uLen <= IM_MAX_DATAGRAM, "a stream buffer holds a datagram");
      bytes += p->uLen;
      const IMHead h = LoadHead(p->data);
      FUZZ_CHECK(h.uStreamID == streamID, "one stream id in the chain");
      FUZZ_CHECK(h.uSeq == slot, "slots in order, and the key packet counts them");
      if (h.ucFlags & IM_FLAG_KEY) {
        FUZZ_CHECK(!(h.ucFlags & IM_FLAG_LAST_SEGMENT) || p->pNext == nullptr, "only the last key packet ends");
        slot = 0;
      } else {
        ++slot;
      }
      last = p;
    }
    FUZZ_CHECK(count == uCount, "buffer count");
    FUZZ_CHECK(bytes == uBytes, "byte count");
    const IMHead end = LoadHead(last->data);
    FUZZ_CHECK((end.ucFlags & IM_FLAG_KEY) && (end.ucFlags & IM_FLAG_LAST_SEGMENT), "the chain ends the stream");
    for (UDPPacketBuffer* p = pFirst; p != nullptr;) {
      UDPPacketBuffer* next = p->pNext;  // read before the buffer goes back
      Take(pSession, p);
      p = next;
    }
    AfterCallback(pSession);
  }

  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override { FUZZ_CHECK(false, "send side event"); }
  void OnSessionTimeOut(IUDPSession*) override { FUZZ_CHECK(false, "send side event"); }
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override { FUZZ_CHECK(false, "send side event"); }

  // Gives back every buffer held (of one session, or of all).
  void FreeHeld(IUDPSession* pSession = nullptr) {
    size_t keep = 0;
    for (size_t i = 0; i < m_Held.size(); ++i) {
      if (pSession == nullptr || m_Held[i].first == pSession)
        m_Held[i].first->FreeUDPPacket(m_Held[i].second);
      else
        m_Held[keep++] = m_Held[i];
    }
    m_Held.resize(keep);
  }

  // Closes the session; the host never touches it again.
  void Close(IUDPSession* pSession, bool bTwice) {
    FreeHeld(pSession);
    m_Open.erase(std::remove(m_Open.begin(), m_Open.end(), pSession), m_Open.end());
    pSession->Close();
    if (bTwice) pSession->Close();
  }

  void CloseAll() {
    while (!m_Open.empty()) Close(m_Open.back(), false);
  }

  // The send thread's part when a probed peer is gone: the host is told
  // (and closes the session), then the module closes it.
  void PeerGone(IUDPSession* pSession) {
    FUZZ_CHECK(std::find(m_Open.begin(), m_Open.end(), pSession) != m_Open.end(), "a gone peer's session is open");
    Close(pSession, true);
  }

  std::vector<IUDPSession*> m_Open;
  bool m_bHold = false;
  bool m_bCloseInCallback = false;
  // The datagram being injected: what the host must be handed for it.
  const uint8_t* m_pCurrent = nullptr;
  uint32_t m_uCurrentLen = 0;

 private:
  void CheckIsCurrent(const UDPPacketBuffer* pPacket) const {
    FUZZ_CHECK(m_pCurrent != nullptr, "delivered while no datagram arrives");
    FUZZ_CHECK(pPacket->uLen == m_uCurrentLen && std::memcmp(pPacket->data, m_pCurrent, m_uCurrentLen) == 0,
               "the host gets the datagram exactly as received");
    FUZZ_CHECK(pPacket->pNext == nullptr, "a single buffer has no chain");
  }

  void Take(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
    for (const auto& held : m_Held) FUZZ_CHECK(held.second != pPacket, "a buffer the host holds was handed over again");
    if (m_bHold)
      m_Held.emplace_back(pSession, pPacket);
    else
      pSession->FreeUDPPacket(pPacket);
  }

  void AfterCallback(IUDPSession* pSession) {
    if (m_bCloseInCallback && std::find(m_Open.begin(), m_Open.end(), pSession) != m_Open.end())
      Close(pSession, false);
  }

  std::vector<std::pair<IUDPSession*, UDPPacketBuffer*>> m_Held;
};

// The send thread that sessions post to. Never started; one for the process.
CModuleState g_SendState;
CUDPSendQueueThread* g_pSendThread = nullptr;

// The general log goes to a directory of the process's own; after every
// input it must still be empty.
std::string g_LogFile;

void SetUpProcess() {
  if (g_pSendThread != nullptr) return;
  g_SendState.m_nMaxSessions = 100;
  g_pSendThread = new CUDPSendQueueThread(&g_SendState);
  g_pSendThread->Initialize();
  g_SendState.m_SendThreads.push_back(g_pSendThread);
  static testutil::TempDir logDir;  // removed at exit
  port::SetLocalDateTimeOverride(&kLogTime);
  g_GeneralLog.OpenIn(logDir.path().c_str(), "DgramFlowLog");
  g_LogFile = logDir.path() + "/DgramFlowLog/2026-01/02.log";
}

// Drops what the receive path posted; the sessions of CMD_PEER_GONE records
// go to *pGone.
void DropPostedRecords(std::vector<IUDPSession*>* pGone = nullptr) {
  static char area[CUDPSendQueueThread::kBatchBytes];
  RequestBuf recs[CUDPSendQueueThread::kBatchRecords];
  uint32_t n = 0;
  while ((n = g_pSendThread->GetRequestQueue()->Pop(RequestBuf{sizeof area, area}, recs,
                                                    CUDPSendQueueThread::kBatchRecords)) != 0) {
    for (uint32_t i = 0; i < n && pGone != nullptr; ++i) {
      QueueRequestSession rec;
      if (recs[i].uLen != sizeof rec) continue;
      std::memcpy(&rec, recs[i].pData, sizeof rec);
      if (RecordCommand(rec.head.usCmd) == CMD_PEER_GONE) pGone->push_back(rec.pSession);
    }
  }
}

bool StartsWith(const std::string& text, const char* pPrefix) {
  return text.compare(0, std::strlen(pPrefix), pPrefix) == 0;
}

// The lines that a receive path without a free buffer writes, and the one
// that counts refused create requests.
bool IsNoBufferLine(const std::string& text) {
  static const char* const kAllowed[] = {
      "CUDPSession::PacketEvent pReadQueue->AllocUDPPacket NULL packetcount:",
      "CUDPReadStream::AddUDPPacket m_pUDPReadQueue->AllocUDPPacket NULL",
      "CUDPReadQueue::CreateSession Refused port:"};
  for (const char* allowed : kAllowed)
    if (StartsWith(text, allowed)) return true;
  return false;
}

// The line that says a session went on guard against guessed ids.
bool IsGuardLine(const std::string& text) {
  return StartsWith(text, "CUDPReadQueue::OnRecv Session ") && text.find(" On Guard After ") != std::string::npos;
}

void CheckGeneralLog() {
  if (!testutil::FileExists(g_LogFile)) return;
  for (std::string line : testutil::SplitLines(testutil::ReadFile(g_LogFile))) {
    if (line.empty()) continue;
    line.erase(0, line.find('\t') + 1);  // the time stamp
    if (IsNoBufferLine(line)) {
      ++g_Events[EV_NO_BUFFER];
      continue;
    }
    if (IsGuardLine(line)) continue;  // any other line is a fault
    std::fprintf(stderr, "general log: %s\n", line.c_str());
    FUZZ_CHECK(false, "the general log holds no failure");
  }
  std::remove(g_LogFile.c_str());
}

class CReceiveRun {
 public:
  explicit CReceiveRun(uint8_t config) : m_nLimit(SessionLimit(config)), m_Random(1u + (config >> 3)) {
    port::SetManualClock((config & 4) ? kNearWrapStart : kNormalStart);
    port::SeedRandom(1u + (config >> 3));
    m_State.m_pSink = &m_Host;
    m_State.m_nMaxSessions = m_nLimit;
    m_State.m_uAddressShare = DGRAMFLOW_DEFAULT_ADDRESS_SHARE;
    m_State.m_Ports.push_back(kPort);
    m_State.m_SendThreads.push_back(g_pSendThread);
    m_pSocket = static_cast<MemoryNetSocket*>(m_Net.CreateUDPSocket(nullptr));
    m_pQueue = new CUDPReadQueue(&m_State, 0, kPort);
    m_pQueue->Init(m_pSocket);
    m_pSocket->SetSink(m_pQueue);
    m_pSocket->Bind(kPort);
    m_pTable = m_pQueue->GetSessionTable();
  }

  ~CReceiveRun() {
    m_pHeapFailure.reset();
    m_pSocket->Shutdown();
    delete m_pQueue;
    m_pSocket->Release();
    DropPostedRecords();
    port::SetRealClock();
  }

  void Run(CFuzzInput& in) {
    while (!in.Empty()) Step(in);
    Finish();
  }

 private:
  void Step(CFuzzInput& in) {
    const uint8_t code = in.Byte();
    const uint8_t op = code >> 5, arg = code & 31;
    switch (op) {
      case OP_DGRAM_SHORT:
      case OP_DGRAM_LONG:
      case OP_DGRAM_HEAD: {
        uint32_t len = 16;
        if (op == OP_DGRAM_SHORT) len = in.Byte();
        if (op == OP_DGRAM_LONG) len = 256u + in.Byte();
        // Exactly len bytes on the heap, so that a read past the end is seen.
        std::vector<uint8_t> bytes(len);
        in.Fill(bytes.data(), len);
        Fix(bytes, arg & 7, arg >> 3);
        Inject(arg & 7, bytes);
        break;
      }
      case OP_CLOCK:
        port::AdvanceClock(arg < 16 ? (arg + 1u) * 1000u : (arg - 15u) * 15000u);
        TimeOut();
        break;
      case OP_HOST:
        HostAction(arg & 3, arg >> 2);
        break;
      case OP_TIMEOUT:
        if (arg & 1) {
          if (m_pHeapFailure)
            m_pHeapFailure.reset();
          else
            m_pHeapFailure.reset(new testutil::CHeapFailure);
        }
        TimeOut();
        break;
      case OP_STREAM:
        StreamPacket(in, arg & 7, arg >> 3);
        break;
      case OP_SINGLE:
        SinglePacket(in, arg & 7, (arg & 8) != 0);
        break;
    }
    std::vector<IUDPSession*> gone;
    DropPostedRecords(&gone);
    for (IUDPSession* session : gone) m_Host.PeerGone(session);
    CheckCounts();
  }

  void Fix(std::vector<uint8_t>& bytes, uint32_t src, uint32_t fix) {
    if (bytes.size() < IM_HEAD_SIZE || fix == 0) return;
    IMHead h = LoadHead(bytes.data());
    if (fix & FIX_ID) h.uSessionID = m_Peers[src].uSessionID;
    if (fix & FIX_SEQ) h.uSeq = m_Peers[src].uNextSeq++;
    StoreHead(bytes.data(), h);
  }

  // The payload of a built packet: the same for the same header, so that a
  // repeated key packet is a true copy.
  static void Pattern(std::vector<uint8_t>& bytes, uint32_t salt) {
    std::memset(bytes.data() + IM_HEAD_SIZE, static_cast<int>(salt & 0xFF), bytes.size() - IM_HEAD_SIZE);
  }

  void StreamPacket(CFuzzInput& in, uint32_t src, uint32_t stream) {
    const uint8_t b = in.Byte();
    const uint32_t streamID = (b & STREAM_RAW_ID) ? in.U32() : 1 + stream;
    const uint32_t payload = std::min<uint32_t>(2u * in.Byte(), IM_MAX_PAYLOAD);
    std::vector<uint8_t> bytes(IM_HEAD_SIZE + payload);
    uint8_t flags = 0;
    if (b & STREAM_KEY)
      flags = (b & STREAM_LAST) ? IM_FLAGS_LAST_KEY_PACKET : IM_FLAGS_KEY_PACKET;
    else if (b & STREAM_RESENT)
      flags = IM_FLAG_RESENT;
    IMHead h = {m_Peers[src].uSessionID, 0x0101, flags, IM_TYPE_STREAM, b & 15u, streamID};
    StoreHead(bytes.data(), h);
    Pattern(bytes, h.uSeq + streamID);
    Inject(src, bytes);
  }

  void SinglePacket(CFuzzInput& in, uint32_t src, bool bAck) {
    const uint8_t m = in.Byte();
    const uint32_t payload = std::min<uint32_t>(8u * (m >> 2), IM_MAX_PAYLOAD);
    Peer& peer = m_Peers[src];
    uint32_t seq = peer.uNextSeq;
    switch (m & 3) {
      case SINGLE_NEXT: peer.uNextSeq++; break;
      case SINGLE_PREVIOUS: seq -= 1; break;
      case SINGLE_EDGE: seq += 64; break;
      case SINGLE_OUTSIDE: seq += 66; break;
    }
    std::vector<uint8_t> bytes(IM_HEAD_SIZE + payload);
    IMHead h = {peer.uSessionID, 0x0102, static_cast<uint8_t>(bAck ? IM_FLAG_ACK_WANTED : 0), IM_TYPE_SINGLE, seq, 0};
    StoreHead(bytes.data(), h);
    Pattern(bytes, seq);
    Inject(src, bytes);
  }

  void HostAction(uint32_t action, uint32_t k) {
    switch (action) {
      case HOST_FREE_HELD: m_Host.FreeHeld(); break;
      case HOST_TOGGLE_HOLD: m_Host.m_bHold = !m_Host.m_bHold; break;
      case HOST_CLOSE:
        if (!m_Host.m_Open.empty()) m_Host.Close(m_Host.m_Open[(k & 3) % m_Host.m_Open.size()], (k & 4) != 0);
        break;
      case HOST_TOGGLE_CLOSE_IN_CALLBACK: m_Host.m_bCloseInCallback = !m_Host.m_bCloseInCallback; break;
    }
  }

  // The admission rules, seen from outside: what a create request from ip
  // should get when no session holds its address.
  enum Admission { ADMIT_ROOM, ADMIT_DISPLACE, ADMIT_REFUSED_SHARE, ADMIT_REFUSED_FULL };
  Admission Admitted(uint32_t ip, int32_t live) const {
    uint32_t sessions = 0, halfOpen = 0;
    m_pTable->SourceCounts(ip, &sessions, &halfOpen);
    const uint32_t share = m_pQueue->GetAddressShare();
    if (int64_t(live) * 4 >= int64_t(m_nLimit) * 3 && share != 0 && sessions >= share) return ADMIT_REFUSED_SHARE;
    if (live < m_nLimit) return ADMIT_ROOM;
    if (halfOpen >= m_pTable->HalfOpenLimit()) return ADMIT_REFUSED_SHARE;
    const CUDPSession* oldest = m_pTable->OldestHalfOpen();
    if (oldest == nullptr) return ADMIT_REFUSED_FULL;
    const uint32_t age = port::Elapsed(port::GetTickCount(), oldest->GetCreateTick());
    return age >= CUDPReadQueue::kDisplaceAfterMs + halfOpen * CUDPReadQueue::kDisplaceStepMs ? ADMIT_DISPLACE
                                                                                              : ADMIT_REFUSED_FULL;
  }

  void Inject(uint32_t src, const std::vector<uint8_t>& bytes) {
    const uint32_t ip = SourceIP(src), portNo = SourcePort(src);
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    CUDPSession* before = m_pTable->FindSession(ip, portNo);
    const bool known = before != nullptr;
    const bool establishedBefore = known && before->IsEstablished();
    const uint32_t idBefore = known ? before->GetSessionID() : 0;
    const DatagramKind kind = Classify(bytes.data(), len);
    const int32_t liveBefore = port::AtomicLoad(&m_State.m_lSessionCount);
    const Admission admission = Admitted(ip, liveBefore);
    const IMHead head = len >= IM_HEAD_SIZE ? LoadHead(bytes.data()) : IMHead();
    const uint64_t heldBack = m_pQueue->GetCounters().uGuardHeldBack;

    m_Host.m_pCurrent = bytes.data();
    m_Host.m_uCurrentLen = len;
    m_pSocket->Inject(bytes.data(), len, ip, portNo);
    m_Host.m_pCurrent = nullptr;

    const std::vector<SentDatagram> sent = m_Net.Sent();
    m_Net.ClearSent();
    FUZZ_CHECK(sent.size() <= 1, "one answer at most per datagram");
    if (m_pQueue->GetCounters().uGuardHeldBack != heldBack) {
      ++g_Events[EV_HELD_BACK_ON_GUARD];
      FUZZ_CHECK(sent.empty(), "what a session on guard holds back is not answered");
      FUZZ_CHECK(kind == DGRAM_KEY_PACKET || kind == DGRAM_DATA_PACKET || kind == DGRAM_MASK_ACK ||
                     kind == DGRAM_SLOT_ACK || kind == DGRAM_STREAM_HELD_ACK,
                 "a session on guard holds back only stream packets and stream acknowledgements");
    }
    if (!known && kind != DGRAM_CREATE_REQUEST) FUZZ_CHECK(sent.empty(), "no answer without a session");
    if (!known && kind == DGRAM_CREATE_REQUEST) {
      if (admission == ADMIT_REFUSED_SHARE) {
        FUZZ_CHECK(sent.empty(), "an address past its share is refused");
      } else if (m_pHeapFailure) {
        // A session, timer or map entry may be missing: answered or not.
      } else if (admission == ADMIT_ROOM) {
        FUZZ_CHECK(sent.size() == 1, "a create request below the limit is answered");
      } else if (admission == ADMIT_DISPLACE) {
        // The oldest half-open session made room.
        FUZZ_CHECK(sent.size() == 1, "a create request on a full table with an old half-open session is answered");
        FUZZ_CHECK(port::AtomicLoad(&m_State.m_lSessionCount) == liveBefore, "a displacement keeps the count");
        ++g_Events[EV_HALF_OPEN_DISPLACED];
      } else {
        FUZZ_CHECK(sent.empty(), "no session past the limit");
        ++g_Events[EV_CREATE_REFUSED_AT_LIMIT];
      }
    }
    for (const SentDatagram& d : sent) {
      FUZZ_CHECK(d.bytes.size() == IM_HEAD_SIZE, "answers are a header alone");
      FUZZ_CHECK(d.uIP == ip && d.uPort == portNo, "answers go to the sender");
      const IMHead reply = LoadHead(d.bytes.data());
      if (reply.usCmd == IM_CMD_CREATE_REPLY) {
        FUZZ_CHECK(reply.uSeq == head.uSeq, "the create reply echoes uSeq");
        m_Peers[src].uSessionID = reply.uSessionID;
        m_Peers[src].uNextSeq = reply.uStreamID;
        continue;
      }
      if (reply.usCmd == IM_CMD_KEEPALIVE) {
        FUZZ_CHECK(head.uSessionID == 0 && head.cCmdType == IM_TYPE_CREATE && establishedBefore &&
                       reply.uSessionID == idBefore && ClassifyHead(reply) == DGRAM_KEEPALIVE,
                   "a keep-alive answers only a create request from an established session's address, as a probe");
        ++g_Events[EV_PEER_PROBED];
        continue;
      }
      FUZZ_CHECK(reply.usCmd == IM_CMD_ACK, "the receive side sends only create replies, acks and probes");
      FUZZ_CHECK(reply.uSessionID == head.uSessionID, "answers echo the session id");
      switch (Classify(d.bytes.data(), IM_HEAD_SIZE)) {
        case DGRAM_MASK_ACK:
          ++g_Events[EV_MASK_ACK];
          FUZZ_CHECK(kind == DGRAM_KEY_PACKET && reply.uSeq == head.uStreamID && reply.uStreamID <= 0xFF,
                     "a mask ack answers a key packet with an 8-slot mask");
          break;
        case DGRAM_SLOT_ACK:
          ++g_Events[EV_SLOT_ACK];
          FUZZ_CHECK(kind == DGRAM_DATA_PACKET && reply.uStreamID == head.uSeq, "a slot ack answers a data packet");
          break;
        case DGRAM_STREAM_HELD_ACK:
          ++g_Events[EV_STREAM_HELD_ACK];
          FUZZ_CHECK(kind == DGRAM_KEY_PACKET || kind == DGRAM_DATA_PACKET, "a stream-held ack answers a stream packet");
          break;
        case DGRAM_SINGLE_ACK:
          ++g_Events[EV_SINGLE_ACK];
          FUZZ_CHECK(head.ucFlags != 0 && reply.uSeq == head.uSeq, "a single ack answers a packet that asks");
          break;
        default:
          FUZZ_CHECK(false, "an answer of a known kind");
      }
    }
  }

  void TimeOut() {
    const uint32_t before = m_pTable->GetUsedCount();
    m_pSocket->TimeOut(port::GetTickCount());
    const uint32_t after = m_pTable->GetUsedCount();
    if (after < before) g_Events[EV_SESSION_RELEASED] += before - after;
    const std::vector<SentDatagram> sent = m_Net.Sent();
    m_Net.ClearSent();
    for (const SentDatagram& d : sent) {
      FUZZ_CHECK(d.bytes.size() == IM_HEAD_SIZE, "the periodic call sends headers alone");
      const IMHead head = LoadHead(d.bytes.data());
      CUDPSession* session = m_pTable->FindSession(d.uIP, d.uPort);
      FUZZ_CHECK(session != nullptr && session->GetSessionID() == head.uSessionID,
                 "the periodic call sends only to a session's peer, under its id");
      if (head.usCmd == IM_CMD_CREATE_REPLY) {
        // The restarted peer, served once the old session is released.
        FUZZ_CHECK(!session->IsEstablished(), "a restarted peer's session is new");
        ++g_Events[EV_RESTARTED_PEER_SERVED];
        const uint32_t src = SourceOf(d.uIP, d.uPort);
        m_Peers[src].uSessionID = head.uSessionID;
        m_Peers[src].uNextSeq = head.uStreamID;
        continue;
      }
      FUZZ_CHECK(ClassifyHead(head) == DGRAM_KEEPALIVE && session->IsEstablished(),
                 "else only keep-alives that probe an established session");
    }
  }

  static uint32_t SourceOf(uint32_t uIP, uint32_t uPort) {
    for (uint32_t src = 0; src < kSources; ++src)
      if (SourceIP(src) == uIP && SourcePort(src) == uPort) return src;
    FUZZ_CHECK(false, "an address of the script");
    return 0;
  }

  void CheckCounts() const {
    const uint32_t sessions = m_pTable->GetUsedCount();
    FUZZ_CHECK(static_cast<int32_t>(sessions) == port::AtomicLoad(&m_State.m_lSessionCount), "live-session count");
    FUZZ_CHECK(static_cast<int32_t>(sessions) <= m_nLimit, "the session limit holds");
    FUZZ_CHECK(m_pTable->GetAddressCount() == sessions, "every live session can be found by address");
    FUZZ_CHECK(m_pQueue->GetSessionTimerCount() == sessions, "one timer per session");
    FUZZ_CHECK(m_pQueue->GetReadStreamPool().GetUsedCount() <= sessions * CUDPSession::kMaxStreams,
               "at most 6 read streams per session");
    FUZZ_CHECK(m_pTable->GetStreamStateCount() <= sessions, "at most one stream state per session");
  }

  // The host gives everything back and closes its sessions; the module
  // closes the ones never established; then every pool is empty.
  void Finish() {
    m_pHeapFailure.reset();
    m_Host.FreeHeld();
    m_Host.m_bHold = false;
    m_Host.CloseAll();
    for (int i = 0; i < 70; ++i) {  // 210 s in steps of 3 s: time-outs, release passes, wheel ticks
      port::AdvanceClock(CUDPReadQueue::kReleasePeriodMs);
      TimeOut();
      DropPostedRecords();
    }
    CheckCounts();
    CheckGeneralLog();
    FUZZ_CHECK(m_Host.m_Open.empty(), "no session opens without a datagram");
    FUZZ_CHECK(m_pTable->GetUsedCount() == 0, "every session released");
    FUZZ_CHECK(m_pQueue->GetPacketBufferCount() == 0, "every receive buffer back in its pool");
    FUZZ_CHECK(m_pQueue->GetReadStreamPool().GetUsedCount() == 0, "every read stream back in its pool");
    FUZZ_CHECK(m_pQueue->GetSessionTimerCount() == 0, "every session timer back in its pool");
    FUZZ_CHECK(m_pTable->GetFinishedEntryCount() == 0, "every finished-stream entry back in its pool");
    FUZZ_CHECK(m_pTable->GetStreamStateCount() == 0, "every session's stream state back in its pool");
    FUZZ_CHECK(m_pQueue->GetTimer().GetTimerCount() == 0, "every wheel node collected");
  }

  const int32_t m_nLimit;
  testutil::CSeededSystemRandom m_Random;  // the same ids and window starts at every replay
  CModuleState m_State;
  CFuzzHost m_Host;
  MemoryNetModule m_Net;
  MemoryNetSocket* m_pSocket;
  CUDPReadQueue* m_pQueue;
  CUDPSessionTable* m_pTable;
  Peer m_Peers[kSources];
  std::unique_ptr<testutil::CHeapFailure> m_pHeapFailure;  // set while the pools cannot grow
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpProcess();
  CFuzzInput in(data, size);
  CReceiveRun run(in.Byte());
  run.Run(in);
  return 0;
}

bool FuzzRequiredEventsSeen(std::string* pMissing) { return AllEventsSeen(g_Events, kEventNames, EV_COUNT, pMissing); }
