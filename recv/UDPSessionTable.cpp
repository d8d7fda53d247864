// SPDX-License-Identifier: MIT
#include "recv/UDPSessionTable.h"

#include "platform/Port.h"
#include "protocol/FastRecovery.h"
#include "runtime/ModuleState.h"

namespace {
// Odd multipliers: a multiplication by one is a bijection of the words.
const uint64_t kMix64 = 0x9E3779B97F4A7C15ull;
const uint32_t kMix32 = 0x9E3779B1u;

// The secret: from the system's generator; it only has to keep a remote
// sender from choosing addresses that share a bucket. Should the system
// give nothing, the time and where the table and the stack lie.
uint64_t DrawSecret(const void* pTable) {
  uint64_t drawn = 0;
  if (port::FillSystemRandom(&drawn, sizeof drawn)) return drawn;
  const int onStack = 0;
  const uint64_t parts[] = {port::CalendarTime(), port::GetTickCount(), reinterpret_cast<uintptr_t>(pTable),
                            reinterpret_cast<uintptr_t>(&onStack)};
  uint64_t secret = 0;
  for (uint64_t part : parts) {
    secret = (secret ^ part) * kMix64;
    secret ^= secret >> 29;
  }
  return secret;
}
}  // namespace

static_assert(uint64_t{CUDPSessionTable::kMaxSerial} * 1025 + 1023 < (uint64_t{1} << 32) &&
                  uint64_t{CUDPSessionTable::kMaxSerial + 1} * 1025 + 1023 >= (uint64_t{1} << 32),
              "the last serial whose ids do not wrap onto serial 0's");

CUDPSessionTable::CUDPSessionTable(CModuleState* pState, uint8_t uPortIndex)
    : m_uPortIndex(uPortIndex), m_ppAddressBucket(nullptr), m_uAddressBuckets(0), m_uAddressCount(0),
      m_pState(pState), m_uKeySecret(DrawSecret(this)), m_pOldestHalfOpen(nullptr),
      m_pNewestHalfOpen(nullptr), m_uHalfOpenCount(0) {
  const uint32_t share = pState->PortShare();
  m_SessionPool.Create(share);
  // One bucket per session but one, and at least one whatever the share.
  const uint32_t buckets = share > 1 ? share - 1 : 1;
  m_ppAddressBucket =
      static_cast<CUDPSession**>(poolmem::AllocZeroedBytes(static_cast<uint64_t>(buckets) * sizeof(CUDPSession*)));
  if (m_ppAddressBucket != nullptr) m_uAddressBuckets = buckets;
  m_EntryPool.Init(share);
  m_StreamsPool.Init(share);
  m_SourceMap.Init(share, buckets, nullptr);
  const uint32_t limit = share / kHalfOpenShareDivisor;
  m_uHalfOpenLimit = limit > kMinHalfOpenPerIP ? limit : kMinHalfOpenPerIP;
}

uint64_t CUDPSessionTable::PeerKey(uint32_t uIP, uint32_t uPort) const {
  uint64_t key = (static_cast<uint64_t>(uIP) | (static_cast<uint64_t>(uPort) << 32)) ^ m_uKeySecret;
  key *= kMix64;
  return key ^ (key >> 32);
}

uint32_t CUDPSessionTable::SourceKey(uint32_t uIP) const {
  uint32_t key = (uIP ^ static_cast<uint32_t>(m_uKeySecret >> 32)) * kMix32;
  return key ^ (key >> 16);
}

CUDPSessionTable::~CUDPSessionTable() { poolmem::FreeZeroedBytes(m_ppAddressBucket); }

CUDPSession* CUDPSessionTable::AllocSession() {
  // One unpredictable draw: its low 10 bits are the id's random part, the
  // next six pick which of the next 64 free objects - and so which serial -
  // the session gets. The ids seen before then leave the next one open
  // among 64 serials and 1024 random parts.
  const uint32_t r = m_Random.Next();
  CUDPSession* session = m_SessionPool.FetchObjAt(r >> 10);
  if (session == nullptr) return nullptr;
  if (session->m_uSerial > kMaxSerial) {
    m_SessionPool.ReleaseObj(session);
    return nullptr;
  }
  session->m_pSessionTable = this;
  session->m_uSessionID = r % 1024 + (m_uPortIndex << 28) + session->m_uSerial * 1025u;
  session->m_uPortIndex = static_cast<uint8_t>(m_uPortIndex);
  session->m_uPeerInitSeq = 0;
  session->m_uLastStreamID = 0;
  session->m_usHandshakeMs = 0xFFFF;  // no create reply repeated yet
  session->m_Guard.Clear();
  // A stream state left by a release that failed half-way starts empty.
  if (CUDPSessionStreams* streams = session->m_pStreams) {
    streams->m_uStreamCount = 0;
    streams->m_FinishedStreams.Clear();
  }
  session->m_pSessionTimer = nullptr;
  session->m_bReleaseListed.store(0, std::memory_order_relaxed);
  session->m_uProbe = 0;
  port::AtomicIncrement(&m_pState->m_lSessionCount);
  return session;
}

CUDPSessionStreams* CUDPSessionTable::FetchStreams() {
  CUDPSessionStreams* streams = m_StreamsPool.FetchObj();
  if (streams == nullptr) return nullptr;
  // A block used before keeps its map set up and comes back empty.
  streams->m_FinishedStreams.InitOn(streams->m_FinishedBuckets, CUDPSession::kFinishedBuckets, &m_EntryPool);
  streams->m_uStreamCount = 0;
  streams->m_uRoundTripMs = fastrecovery::kNoRoundTrip;
  return streams;
}

void CUDPSessionTable::TrimPools() {
  m_StreamsPool.Trim();
  m_EntryPool.Trim();
}

void CUDPSessionTable::FreeSession(CUDPSession* pSession) {
  Uncount(pSession);
  if (pSession->m_bSourceCounted) {
    pSession->m_bSourceCounted = 0;
    AddToSource(pSession->m_uPeerIP, 0xFFFFFFFFu, 0);  // the entry just given back: cannot fail
  }
  if (m_SessionPool.ReleaseObj(pSession)) port::AtomicDecrement(&m_pState->m_lSessionCount);
}

CUDPSession* CUDPSessionTable::FindSession(uint32_t uIP, uint32_t uPort) const {
  if (m_ppAddressBucket == nullptr) return nullptr;
  CUDPSession* session = m_ppAddressBucket[AddressBucket(uIP, uPort)];
  while (session != nullptr && (session->m_uPeerIP != uIP || session->m_uPeerPort != uPort))
    session = session->m_pNextByAddress;
  return session;
}

bool CUDPSessionTable::AddSession(CUDPSession* pSession) {
  if (m_ppAddressBucket == nullptr || !AddToSource(pSession->m_uPeerIP, 1, 1)) return false;
  // At the head of its chain: of two sessions of one address (not kept
  // so), FindSession meets the one added last.
  CUDPSession*& head = m_ppAddressBucket[AddressBucket(pSession->m_uPeerIP, pSession->m_uPeerPort)];
  pSession->m_pNextByAddress = head;
  head = pSession;
  ++m_uAddressCount;
  pSession->m_bSourceCounted = 1;
  ++m_uHalfOpenCount;
  pSession->m_uHalfOpen = CUDPSession::kHalfOpenListed;
  pSession->m_pNewerHalfOpen = nullptr;
  pSession->m_pOlderHalfOpen = m_pNewestHalfOpen;
  if (m_pNewestHalfOpen != nullptr)
    m_pNewestHalfOpen->m_pNewerHalfOpen = pSession;
  else
    m_pOldestHalfOpen = pSession;
  m_pNewestHalfOpen = pSession;
  return true;
}

bool CUDPSessionTable::AddToSource(uint32_t uIP, uint32_t uSessions, uint32_t uHalfOpen) {
  // The entry is taken out and put back: only the first session of an
  // address needs a new entry, and so may fail.
  const uint32_t source = SourceKey(uIP);
  uint32_t sessions = 0, halfOpen = 0;
  if (m_SourceMap.Find(source, sessions, halfOpen)) m_SourceMap.Remove(source);
  sessions += uSessions;
  halfOpen += uHalfOpen;
  if (sessions == 0) return true;
  return m_SourceMap.Add(source, sessions, halfOpen);
}

bool CUDPSessionTable::RemoveSession(CUDPSession* pSession) {
  if (m_ppAddressBucket == nullptr) return false;
  CUDPSession** link = &m_ppAddressBucket[AddressBucket(pSession->m_uPeerIP, pSession->m_uPeerPort)];
  while (*link != nullptr && *link != pSession) link = &(*link)->m_pNextByAddress;
  if (*link == nullptr) return false;  // not entered, or released already
  *link = pSession->m_pNextByAddress;
  pSession->m_pNextByAddress = nullptr;
  --m_uAddressCount;
  return true;
}

void CUDPSessionTable::SessionEstablished(CUDPSession* pSession) { Uncount(pSession); }

void CUDPSessionTable::SessionClosing(CUDPSession* pSession) { Unlist(pSession); }

uint32_t CUDPSessionTable::HalfOpenCount(uint32_t uIP) const {
  uint32_t sessions = 0, halfOpen = 0;
  SourceCounts(uIP, &sessions, &halfOpen);
  return halfOpen;
}

void CUDPSessionTable::SourceCounts(uint32_t uIP, uint32_t* pSessions, uint32_t* pHalfOpen) const {
  *pSessions = *pHalfOpen = 0;
  m_SourceMap.Find(SourceKey(uIP), *pSessions, *pHalfOpen);
}

void CUDPSessionTable::Unlist(CUDPSession* pSession) {
  if (pSession->m_uHalfOpen != CUDPSession::kHalfOpenListed) return;
  CUDPSession* older = pSession->m_pOlderHalfOpen;
  CUDPSession* newer = pSession->m_pNewerHalfOpen;
  if (older != nullptr)
    older->m_pNewerHalfOpen = newer;
  else
    m_pOldestHalfOpen = newer;
  if (newer != nullptr)
    newer->m_pOlderHalfOpen = older;
  else
    m_pNewestHalfOpen = older;
  pSession->m_pOlderHalfOpen = pSession->m_pNewerHalfOpen = nullptr;
  pSession->m_uHalfOpen = CUDPSession::kHalfOpenClosing;
}

void CUDPSessionTable::Uncount(CUDPSession* pSession) {
  if (pSession->m_uHalfOpen == CUDPSession::kNotHalfOpen) return;
  Unlist(pSession);
  AddToSource(pSession->m_uPeerIP, 0, 0xFFFFFFFFu);  // the address has an entry: cannot fail
  --m_uHalfOpenCount;
  pSession->m_uHalfOpen = CUDPSession::kNotHalfOpen;
}
