// SPDX-License-Identifier: MIT
// CUDPSessionTable: the sessions of one port. Owns the session objects (a
// pool; objects are used again after release), makes session ids, finds the
// session of a datagram by the sender's address, and keeps the module-wide
// live-session count. It also holds the stream states of its sessions (a
// pool of blocks that sessions take only while they have streams) and the
// entry pool that their finished-stream maps share.
//
// Session id: (r mod 1024) + port index x 2^28 + serial x 1025 (wrapping),
// with r drawn from the system's cryptographic generator and serial the
// object's pool serial: each object owns 1025 ids, the random part changes
// on every reuse. Free objects are handed out in an order drawn from the
// same generator (one of the next 64 free), so the serial of the next
// session cannot be read off the ids seen before. The table's generator
// also gives its read queue the window starts of create replies.
//
// The table counts the sessions of each source IPv4 address, and among them
// the half-open ones - entered, not yet established - which are what a
// flood of create requests makes (closing ones included, until they are
// released). The read queue reads these counts only near a full table, to
// keep one address from taking it. Half-open sessions not closing are also
// listed oldest first, so that on a full table the oldest can make room for
// a new create request. An established session is never on the list.
//
// The maps hash a key mixed with a secret of the table (drawn when it is
// made) rather than the raw address: with the address itself, a sender who
// picks its source addresses and ports could put every session into one
// bucket and make each lookup walk all of them.
//
// Ownership and threading: owned by its read queue and used only on that
// port's receive thread, without a lock. The live-session count is shared by
// every port and changes only by interlocked increment and decrement.
#ifndef DGRAMFLOW_RECV_UDPSESSIONTABLE_H_
#define DGRAMFLOW_RECV_UDPSESSIONTABLE_H_

#include <cstdint>

#include "recv/UDPSession.h"
#include "runtime/FastHashMap.h"
#include "runtime/FastMemPool.h"
#include "runtime/IObjectPool.h"
#include "runtime/SystemRandom.h"

struct CModuleState;

class CUDPSessionTable {
 public:
  // Sizes the pools and the map from the module's port share, which must be
  // set before. uPortIndex: the port's place in registration order.
  CUDPSessionTable(CModuleState* pState, uint8_t uPortIndex);
  // Destroys every session object, handed out or not.
  virtual ~CUDPSessionTable();
  CUDPSessionTable(const CUDPSessionTable&) = delete;
  CUDPSessionTable& operator=(const CUDPSessionTable&) = delete;

  enum : uint32_t {
    // On a full table, a source address that holds this share of the port's
    // sessions half-open (one eighth), or kMinHalfOpenPerIP when that is
    // more, takes no place by displacement.
    kHalfOpenShareDivisor = 8,
    kMinHalfOpenPerIP = 4,
    // The last serial whose 1025 ids (from serial x 1025, wrapping at 2^32)
    // stay clear of serial 0's: up to it, the live sessions of one port have
    // distinct ids, and the send threads need no more to tell them apart
    // (with the port index). An object numbered beyond it is not used.
    kMaxSerial = 4190210,
  };

  // A session object with a fresh id and cleared per-session state, counted
  // as live; null when the pool cannot grow, or when the object it gave is
  // numbered beyond kMaxSerial (a port with 4 190 211 session objects).
  CUDPSession* AllocSession();
  // Gives a session object back and uncounts it (and its half-open entry).
  void FreeSession(CUDPSession* pSession);
  CUDPSession* FindSession(uint32_t uIP, uint32_t uPort) const;
  // Enters the session under its peer address, as half-open (the newest);
  // false, and nothing entered, when the counts of a new source address
  // find no map entry. The caller adds only addresses that FindSession did
  // not know.
  bool AddSession(CUDPSession* pSession);
  // Takes this session out of the address map; false when it is not there
  // (already removed).
  bool RemoveSession(CUDPSession* pSession);

  // ---- Half-open sessions ----
  // The session completed its handshake: no longer half-open.
  void SessionEstablished(CUDPSession* pSession);
  // The receive path closed it before it was established: it stays counted
  // for its address until released, but cannot be displaced (it is on the
  // release list already).
  void SessionClosing(CUDPSession* pSession);
  // The oldest half-open session that is not closing, or null.
  CUDPSession* OldestHalfOpen() const { return m_pOldestHalfOpen; }
  // Half-open sessions of this source address (closing ones included).
  uint32_t HalfOpenCount(uint32_t uIP) const;
  // Sessions of this source address, established or not, and among them the
  // half-open ones.
  void SourceCounts(uint32_t uIP, uint32_t* pSessions, uint32_t* pHalfOpen) const;
  // How many a source address may hold.
  uint32_t HalfOpenLimit() const { return m_uHalfOpenLimit; }
  // Half-open sessions in all (closing ones included).
  uint32_t GetHalfOpenCount() const { return m_uHalfOpenCount; }

  // Session objects handed out now (the new one included right after
  // AllocSession).
  uint32_t GetUsedCount() const { return m_SessionPool.GetUsedCount(); }
  // Sessions that can be found by address now.
  uint32_t GetAddressCount() const { return m_uAddressCount; }
  // A session's stream state, with its read streams and finished streams
  // empty; null when the pool cannot grow.
  CUDPSessionStreams* FetchStreams();
  void ReleaseStreams(CUDPSessionStreams* pStreams) { m_StreamsPool.ReleaseObj(pStreams); }
  // Gives the system back the pages of stream states and finished-stream
  // entries that a burst left free (CFastMemPool::Trim).
  void TrimPools();

  // Finished-stream entries held by all sessions of the table.
  uint32_t GetFinishedEntryCount() const { return m_EntryPool.GetUsedCount(); }
  // Stream states held by its sessions.
  uint32_t GetStreamStateCount() const { return m_StreamsPool.GetUsedCount(); }
  uint32_t GetPortIndex() const { return m_uPortIndex; }
  // The table's unpredictable numbers (the receive thread only).
  CSystemRandom& GetRandom() { return m_Random; }

 private:
  // Bijective mixes of an address with the table's secret: distinct
  // addresses keep distinct keys, and their buckets cannot be foreseen.
  uint64_t PeerKey(uint32_t uIP, uint32_t uPort) const;
  uint32_t SourceKey(uint32_t uIP) const;
  uint32_t AddressBucket(uint32_t uIP, uint32_t uPort) const {
    const uint64_t key = PeerKey(uIP, uPort);
    return (static_cast<uint32_t>(key) + static_cast<uint32_t>(key >> 32)) % m_uAddressBuckets;
  }
  // Off the oldest-first list (still counted for its address).
  void Unlist(CUDPSession* pSession);
  // No longer half-open at all.
  void Uncount(CUDPSession* pSession);
  // Adds to the counts of a source address (the deltas wrap: -1 is
  // 0xFFFFFFFF); false when an address without counts finds no map entry.
  bool AddToSource(uint32_t uIP, uint32_t uSessions, uint32_t uHalfOpen);

  uint32_t m_uPortIndex;
  CIObjectPool<CUDPSession> m_SessionPool;
  // Peer address -> session: buckets of sessions chained through their
  // m_pNextByAddress, so that the map needs no entry of its own per
  // session; the bucket of an address is its PeerKey's (low half + high
  // half) mod the bucket count.
  CUDPSession** m_ppAddressBucket;
  uint32_t m_uAddressBuckets;
  uint32_t m_uAddressCount;
  CUDPSession::FinishedStreamMap::EntryPool m_EntryPool;
  CModuleState* m_pState;
  CFastMemPool<CUDPSessionStreams> m_StreamsPool;
  CSystemRandom m_Random;
  uint64_t m_uKeySecret;
  // Source key -> (sessions, half-open sessions) of that address; entries
  // only for addresses with a session.
  CFastHashMap<uint32_t, uint32_t, uint32_t> m_SourceMap;
  CUDPSession* m_pOldestHalfOpen;  // the list of half-open sessions not closing
  CUDPSession* m_pNewestHalfOpen;
  uint32_t m_uHalfOpenCount;
  uint32_t m_uHalfOpenLimit;
};

#endif  // DGRAMFLOW_RECV_UDPSESSIONTABLE_H_
