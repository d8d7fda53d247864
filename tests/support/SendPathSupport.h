// SPDX-License-Identifier: MIT
// Helpers for the send-path tests: a sink that records every host call, the
// request records as the session and the receive path post them, a capture
// of the general log, and a handler harness on the in-memory network.
#ifndef DGRAMFLOW_TESTS_SUPPORT_SENDPATHSUPPORT_H_
#define DGRAMFLOW_TESTS_SUPPORT_SENDPATHSUPPORT_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IUDPModule.h"
#include "IUDPSession.h"
#include "platform/Port.h"
#include "protocol/IMHead.h"
#include "runtime/LogFile.h"
#include "runtime/ModuleState.h"
#include "runtime/QueueRequest.h"
#include "send/SendQueueHandler.h"
#include "send/UDPSendQueueThread.h"
#include "support/FakeUDPSession.h"
#include "support/MemoryNetModule.h"
#include "support/TestUtil.h"

namespace sendtest {

// One host call of the send path.
struct HostCall {
  enum Kind { kStreamEvent, kTimeOut, kPacketTimeOut } kind;
  IUDPSession* pSession;
  uint32_t uStreamID;  // kStreamEvent
  int32_t nValue;      // the code, or OnSessionPacketTimeOut's value
  bool operator==(const HostCall& o) const {
    return kind == o.kind && pSession == o.pSession && uStreamID == o.uStreamID && nValue == o.nValue;
  }
};

inline HostCall StreamEvent(IUDPSession* s, uint32_t id, int32_t code) {
  return HostCall{HostCall::kStreamEvent, s, id, code};
}
inline HostCall TimeOut(IUDPSession* s) { return HostCall{HostCall::kTimeOut, s, 0, 0}; }
inline HostCall PacketTimeOut(IUDPSession* s) { return HostCall{HostCall::kPacketTimeOut, s, 0, 0}; }

// Records the send path's host calls (from any thread); the receive-side
// callbacks are not expected. onCall, when set, runs inside every call.
class RecordingSink : public IUDPModuleSink {
 public:
  void OnSessionOpen(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamRead(IUDPSession*, UDPPacketBuffer*, uint32_t, uint32_t) override {}
  void OnSessionPacketRead(IUDPSession*, UDPPacketBuffer*) override {}
  void OnSessionStreamEvent(IUDPSession* s, uint32_t id, int32_t code) override { Note(StreamEvent(s, id, code)); }
  void OnSessionTimeOut(IUDPSession* s) override { Note(TimeOut(s)); }
  void OnSessionPacketTimeOut(IUDPSession* s, uint32_t v) override {
    Note(HostCall{HostCall::kPacketTimeOut, s, 0, static_cast<int32_t>(v)});
  }

  std::vector<HostCall> Calls() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_calls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_calls.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_calls.clear();
  }
  std::function<void(const HostCall&)> onCall;

 private:
  void Note(const HostCall& call) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_calls.push_back(call);
    }
    if (onCall) onCall(call);
  }
  std::mutex m_mu;
  std::vector<HostCall> m_calls;
};

// ---- Records as their posters build them ----
// uPortIndex: the session's port index, carried in usCmd's high byte.
inline QueueRequest HeadRecord(uint32_t uSessionID, QueueCommand eCmd, uint8_t uPortIndex = 0) {
  QueueRequest rec;
  rec.uSessionID = uSessionID;
  rec.usCmd = RecordCmd(eCmd, uPortIndex);
  rec.usSpare = 0;
  return rec;
}
inline QueueRequestCreate CreateRecord(IUDPSession* s, INetSocket* pSocket, uint32_t uIP, uint32_t uPort,
                                       uint32_t uInitSeq, uint8_t uPortIndex = 0) {
  QueueRequestCreate rec;
  std::memset(&rec, 0, sizeof rec);
  rec.head = HeadRecord(s->GetSessionID(), CMD_CREATE_QUEUE, uPortIndex);
  rec.uPeerIP = uIP;
  rec.uPeerPort = uPort;
  rec.uPeerInitSeq = uInitSeq;
  rec.pSocket = pSocket;
  rec.pSession = s;
  return rec;
}
inline QueueRequestPacket PacketRecord(uint32_t uSessionID, QueueCommand eCmd, SendPacketBuffer* p,
                                       uint8_t uPortIndex = 0) {
  QueueRequestPacket rec;
  rec.head = HeadRecord(uSessionID, eCmd, uPortIndex);
  rec.pPacket = p;
  return rec;
}
// A received acknowledgement header with usCmd overwritten by CMD_ACK and
// the port index.
inline QueueRequestAck AckRecord(uint32_t uSessionID, uint8_t ucFlags, uint32_t uSeq, uint32_t uStreamID,
                                 uint8_t uPortIndex = 0) {
  IMHead h;
  h.uSessionID = uSessionID;
  h.usCmd = RecordCmd(CMD_ACK, uPortIndex);
  h.ucFlags = ucFlags;
  h.cCmdType = ucFlags == 0 ? 'S' : 'c';
  h.uSeq = uSeq;
  h.uStreamID = uStreamID;
  QueueRequestAck rec;
  StoreHead(&rec, h);
  return rec;
}

// Points g_GeneralLog at a fresh directory with a fixed local time while it
// lives; Lines() reads back what was written, without the time stamps.
class GeneralLogCapture {
 public:
  GeneralLogCapture() : m_saved(g_GeneralLog) {
    port::SetLocalDateTimeOverride(&kTime);
    g_GeneralLog.OpenIn(m_dir.path().c_str(), "DgramFlowLog");
  }
  ~GeneralLogCapture() {
    g_GeneralLog = m_saved;
    port::SetLocalDateTimeOverride(nullptr);
  }
  GeneralLogCapture(const GeneralLogCapture&) = delete;
  GeneralLogCapture& operator=(const GeneralLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines =
        testutil::SplitLines(testutil::ReadFile(m_dir.path() + "/DgramFlowLog/2026-01/02.log"));
    for (std::string& line : lines) line.erase(0, line.find('\t') + 1);
    return lines;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

 private:
  static constexpr port::LocalDateTime kTime = {2026, 1, 2, 3, 4, 5};
  testutil::TempDir m_dir;
  CLogFile m_saved;
};

// A send thread whose worker is never started: the test drives it by hand.
// Records go straight into the handler's ReadQueue (Post) or through the
// request queue (PostRequest, then Flush); every SendTo lands in the
// in-memory network.
class SendHarness {
 public:
  static constexpr uint32_t kPeerIP = 0x0100007F;  // 127.0.0.1
  static constexpr uint32_t kPeerPort = 4000;

  explicit SendHarness(int32_t nMaxSessions = 64, bool bFastRecovery = false) : thread(&m_State) {
    m_State.m_pSink = &sink;
    m_State.m_nMaxSessions = nMaxSessions;
    m_State.m_bFastRecovery = bFastRecovery;
    m_State.m_SendThreads.push_back(&thread);
    thread.Initialize();
    socket = static_cast<MemoryNetSocket*>(net.CreateUDPSocket(nullptr));
  }

  CSendQueueHandler& handler() { return *thread.GetHandler(); }

  template <class Record>
  void Post(const Record& rec) {
    handler().ReadQueue(&rec, sizeof rec);
  }
  // Handles every record waiting in the request queue.
  void Flush() {
    while (thread.ProcessBatch() != 0) {
    }
  }
  void Create(IUDPSession* s, uint32_t uInitSeq = 0) {
    Post(CreateRecord(s, socket, kPeerIP, kPeerPort, uInitSeq));
  }
  void Remove(IUDPSession* s) { Post(HeadRecord(s->GetSessionID(), CMD_REMOVE_QUEUE)); }
  void KeepAlive(IUDPSession* s) { Post(HeadRecord(s->GetSessionID(), CMD_KEEPALIVE)); }
  void Ack(IUDPSession* s, uint8_t ucFlags, uint32_t uSeq, uint32_t uStreamID) {
    Post(AckRecord(s->GetSessionID(), ucFlags, uSeq, uStreamID));
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) Post(HeadRecord(0, CMD_TICK));
  }
  // A single packet as the host sends it: AllocPacketBuffer, then the
  // session's CMD_SEND_PACKET. Returns the packet (owned by the module).
  SendPacketBuffer* SendSingle(IUDPSession* s, bool bAck, uint32_t uTotal = 20) {
    SendPacketBuffer* p = thread.AllocPacketBuffer(s, 7, uTotal, bAck ? 1 : 0);
    if (p != nullptr) Post(PacketRecord(s->GetSessionID(), CMD_SEND_PACKET, p));
    return p;
  }
  // A stream push as the host makes it, handled at once. The result of
  // PushMultipleBuffer.
  int32_t Push(IUDPSession* s, uint32_t uStreamID, const std::vector<uint8_t>& bytes, bool bLast) {
    const int32_t r = thread.PushMultipleBuffer(s, 0, uStreamID, 0x55, bytes.data(),
                                                static_cast<uint32_t>(bytes.size()), bLast ? 1 : 0);
    Flush();
    return r;
  }
  int32_t Push(IUDPSession* s, uint32_t uStreamID, uint32_t uLength, bool bLast, uint8_t seed = 1) {
    return Push(s, uStreamID, Bytes(uLength, seed), bLast);
  }
  static std::vector<uint8_t> Bytes(uint32_t uLength, uint8_t seed) {
    std::vector<uint8_t> bytes(uLength);
    for (uint32_t i = 0; i < uLength; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
  }

  // Pops every queued record without handling it, copied out.
  std::vector<std::vector<char>> PopAll() {
    std::vector<std::vector<char>> out;
    std::vector<char> area(CUDPSendQueueThread::kBatchBytes);
    RequestBuf room{static_cast<uint32_t>(area.size()), area.data()};
    RequestBuf recs[CUDPSendQueueThread::kBatchRecords];
    while (uint32_t n = thread.GetRequestQueue()->Pop(room, recs, CUDPSendQueueThread::kBatchRecords))
      for (uint32_t i = 0; i < n; ++i) {
        const char* p = static_cast<const char*>(recs[i].pData);
        out.emplace_back(p, p + recs[i].uLen);
      }
    return out;
  }

  std::vector<SentDatagram> Sent() const { return net.Sent(); }
  std::vector<IMHead> SentHeads() const {
    std::vector<IMHead> heads;
    for (const SentDatagram& d : net.Sent()) heads.push_back(LoadHead(d.bytes.data()));
    return heads;
  }
  void ClearSent() { net.ClearSent(); }

  // Everything the handler hands out is back: packets, queues' contents,
  // streams, events, map entries.
  bool AllReturned() {
    CSendQueueHandler& h = handler();
    return h.GetPacketBufferCount() == 0 && h.GetDgramFlowsInUse() == 0 && h.GetPacketEventsInUse() == 0 &&
           h.GetPendingEntriesInUse() == 0 && h.GetStreamEntriesInUse() == 0;
  }

  RecordingSink sink;

 private:
  CModuleState m_State;

 public:
  CUDPSendQueueThread thread;
  MemoryNetModule net;
  MemoryNetSocket* socket;
};

}  // namespace sendtest

#endif  // DGRAMFLOW_TESTS_SUPPORT_SENDPATHSUPPORT_H_
