// SPDX-License-Identifier: MIT
#include "support/ReceiveHarness.h"

#include <cstring>
#include <stdexcept>

#include "platform/Port.h"
#include "protocol/Datagram.h"
#include "recv/UDPSessionTable.h"

namespace testutil {

namespace {
// Lines() reads 2026-01/02.log, the file for this date, so the two must change together.
const port::LocalDateTime kLogTime = {2026, 1, 2, 3, 4, 5};

// The deliberate fault: keep the sanitizers from reporting it first.
int* volatile g_null = nullptr;
__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteThroughNull() { *g_null = 1; }

// The sink calls this last, after the packet is recorded and its buffer kept or freed, so a
// failing callback still leaves complete records. Other values return normally.
void Fail(SinkFailure failure) {
  if (failure == SINK_THROWS) throw std::runtime_error("host failure");
  if (failure == SINK_FAULTS) WriteThroughNull();
}

std::vector<uint8_t> Bytes(const UDPPacketBuffer* p) {
  return std::vector<uint8_t>(p->data, p->data + p->uLen);
}
}  // namespace

// ---- GeneralLogCapture -----------------------------------------------------

GeneralLogCapture::GeneralLogCapture() : m_saved(g_GeneralLog) {
  port::SetLocalDateTimeOverride(&kLogTime);
  g_GeneralLog.OpenIn(m_dir.path().c_str(), "DgramFlowLog");
}

GeneralLogCapture::~GeneralLogCapture() {
  g_GeneralLog = m_saved;
  port::SetLocalDateTimeOverride(nullptr);
}

std::vector<std::string> GeneralLogCapture::Lines() const {
  std::vector<std::string> lines = SplitLines(ReadFile(m_dir.path() + "/DgramFlowLog/2026-01/02.log"));
  // Drops everything up to and including the first tab. Without a tab, find gives npos, npos + 1
  // wraps to 0, and the line stays whole.
  for (std::string& line : lines) line.erase(0, line.find('\t') + 1);
  return lines;
}

bool GeneralLogCapture::Contains(const std::string& line) const {
  for (const std::string& l : Lines())
    if (l == line) return true;
  return false;
}

// ---- CRecordingSink --------------------------------------------------------

void CRecordingSink::Take(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
  // Callers copy the bytes first, since the buffer may be gone after this. A kept buffer is stored
  // with its session, which is needed to free it later.
  if (m_bKeepBuffers)
    m_Kept.emplace_back(pSession, pPacket);
  else
    pSession->FreeUDPPacket(pPacket);
}

void CRecordingSink::OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
  m_Opened.push_back(Packet{pSession, Bytes(pPacket)});
  Take(pSession, pPacket);
  Fail(m_FailOpen);
}

void CRecordingSink::OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) {
  m_Packets.push_back(Packet{pSession, Bytes(pPacket)});
  Take(pSession, pPacket);
  Fail(m_FailPacket);
}

void CRecordingSink::OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t uCount,
                                         uint32_t uBytes) {
  // uCount and uBytes are stored as reported, not derived from the chain, so a test can compare
  // them with the buffers.
  m_Streams.push_back(Stream{pSession, {}, uCount, uBytes});
  for (UDPPacketBuffer* p = pFirst; p != nullptr;) {
    // Read the link before Take, which may free p.
    UDPPacketBuffer* next = p->pNext;
    m_Streams.back().buffers.push_back(Bytes(p));
    Take(pSession, p);
    p = next;
  }
  // Nothing with a destructor is alive here: a fault unwinds nothing.
  Fail(m_FailStream);
}

void CRecordingSink::FreeKept() {
  for (auto& kept : m_Kept) kept.first->FreeUDPPacket(kept.second);
  m_Kept.clear();
}

// ---- PostedRecord ----------------------------------------------------------

uint16_t PostedRecord::Cmd() const {
  QueueRequest head;
  std::memcpy(&head, bytes.data(), sizeof head);
  return RecordCommand(head.usCmd);
}

uint8_t PostedRecord::PortIndex() const {
  QueueRequest head;
  std::memcpy(&head, bytes.data(), sizeof head);
  return RecordPortIndex(head.usCmd);
}

uint32_t PostedRecord::SessionID() const {
  QueueRequest head;
  std::memcpy(&head, bytes.data(), sizeof head);
  return head.uSessionID;
}

// ---- CReceiveHarness -------------------------------------------------------

CReceiveHarness::CReceiveHarness(int32_t nMaxSessions, uint32_t uPortCount, uint8_t uPortIndex,
                                 uint32_t uBudgetBuffers, uint32_t uAddressShare) {
  port::SetManualClock(kStartTick);
  port::SeedRandom(1);
  m_State.m_pSink = &m_Sink;
  m_State.m_nMaxSessions = nMaxSessions;
  m_State.m_uReceiveBudgetBuffers = uBudgetBuffers;
  m_State.m_uAddressShare = uAddressShare;
  for (uint32_t i = 0; i < uPortCount; ++i) m_State.m_Ports.push_back(7000 + i);
  m_pThread = new CUDPSendQueueThread(&m_State);
  m_pThread->Initialize();
  m_State.m_SendThreads.push_back(m_pThread);
  m_pSocket = static_cast<MemoryNetSocket*>(m_Net.CreateUDPSocket(nullptr));
  m_pQueue = new CUDPReadQueue(&m_State, uPortIndex, 7000 + uPortIndex);
  m_pQueue->Init(m_pSocket);
  m_pSocket->SetSink(m_pQueue);
  m_pSocket->Bind(7000 + uPortIndex);
}

CReceiveHarness::~CReceiveHarness() {
  // Kept buffers go back through their sessions, so this comes before the queue is deleted.
  // Shutdown then stops deliveries while the socket still points at the queue as its sink.
  m_Sink.FreeKept();
  m_pSocket->Shutdown();
  delete m_pQueue;
  m_pSocket->Release();
  delete m_pThread;
  port::SetRealClock();
}

bool CReceiveHarness::Inject(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) {
  return m_pSocket->Inject(pData, uLen, uIP, uPort);
}

std::vector<IMHead> CReceiveHarness::TakeSent() {
  std::vector<IMHead> heads;
  for (const SentDatagram& d : m_Net.Sent())
    if (d.bytes.size() >= IM_HEAD_SIZE) heads.push_back(LoadHead(d.bytes.data()));
  m_Net.ClearSent();
  return heads;
}

std::vector<PostedRecord> CReceiveHarness::TakePosted() {
  std::vector<PostedRecord> out;
  static char area[32768];
  RequestBuf recs[8];
  for (;;) {
    // Each Pop reuses the static area, so records are copied out before the next round. The loop
    // ends when a Pop yields none.
    const uint32_t n = m_pThread->GetRequestQueue()->Pop(RequestBuf{sizeof area, area}, recs, 8);
    if (n == 0) break;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(recs[i].pData);
      out.push_back(PostedRecord{std::vector<uint8_t>(p, p + recs[i].uLen)});
    }
  }
  return out;
}

std::vector<PostedRecord> CReceiveHarness::RunPosted() {
  const std::vector<PostedRecord> records = TakePosted();
  for (const PostedRecord& r : records)
    m_pThread->GetHandler()->ReadQueue(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
  return records;
}

void CReceiveHarness::Advance(uint32_t ms) {
  port::AdvanceClock(ms);
  m_pSocket->TimeOut(port::GetTickCount());
}

void CReceiveHarness::Run(uint32_t ms) {
  while (ms > 0) {
    // Long spans are split so that a timeout is delivered at least every 15000 ms: 40000 runs as
    // 15000, 15000 and 10000.
    const uint32_t step = ms < 15000 ? ms : 15000;
    Advance(step);
    ms -= step;
  }
}

CUDPSession* CReceiveHarness::SessionOf(uint32_t uIP, uint32_t uPort) const {
  return m_pQueue->GetSessionTable()->FindSession(uIP, uPort);
}

int32_t CReceiveHarness::LiveSessions() const { return port::AtomicLoad(&m_State.m_lSessionCount); }

// ---- CTestPeer -------------------------------------------------------------

std::vector<uint8_t> Datagram(const IMHead& head, const std::string& payload) {
  std::vector<uint8_t> bytes(IM_HEAD_SIZE + payload.size());
  StoreHead(bytes.data(), head);
  std::memcpy(bytes.data() + IM_HEAD_SIZE, payload.data(), payload.size());
  return bytes;
}

void CTestPeer::Send(const std::vector<uint8_t>& bytes) {
  m_h.Inject(bytes.data(), static_cast<uint32_t>(bytes.size()), m_uIP, m_uPort);
}

bool CTestPeer::Open(uint32_t uPeerSeq) {
  char req[IM_HEAD_SIZE];
  BuildCreateRequest(req, uPeerSeq);
  // Earlier datagrams are dropped so that the scan finds only a reply to this request. Inject
  // calls back on this thread, so the scan can follow at once.
  m_h.m_Net.ClearSent();
  m_h.Inject(req, sizeof req, m_uIP, m_uPort);
  for (const SentDatagram& d : m_h.m_Net.Sent()) {
    const IMHead head = LoadHead(d.bytes.data());
    if (d.uIP == m_uIP && d.uPort == m_uPort && head.usCmd == IM_CMD_CREATE_REPLY) {
      m_uSessionID = head.uSessionID;
      m_uWindowStart = m_uNextSeq = head.uStreamID;
      return true;
    }
  }
  return false;
}

bool CTestPeer::Connect(uint32_t uPeerSeq, uint32_t uHandshakeMs) {
  if (!Open(uPeerSeq)) return false;
  if (uHandshakeMs != 0) m_h.Advance(uHandshakeMs);
  const size_t before = m_h.m_Sink.m_Opened.size();
  Single(0, "first");
  return m_h.m_Sink.m_Opened.size() == before + 1;
}

// An explicit uSeq leaves m_uNextSeq alone, so tests can send repeats and gaps without disturbing
// the automatic numbering.
void CTestPeer::Single(uint8_t ucFlags, const std::string& payload, uint32_t uSeq) {
  Raw(0x0101, ucFlags, IM_TYPE_SINGLE, uSeq, 0, payload);
}

void CTestPeer::Single(uint8_t ucFlags, const std::string& payload) { Single(ucFlags, payload, m_uNextSeq++); }

void CTestPeer::Raw(uint16_t usCmd, uint8_t ucFlags, char cCmdType, uint32_t uSeq, uint32_t uStreamID,
                    const std::string& payload) {
  Send(Datagram(MakeHead(m_uSessionID, usCmd, ucFlags, cCmdType, uSeq, uStreamID), payload));
}

}  // namespace testutil
