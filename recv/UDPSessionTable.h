// CUDPSessionTable: the sessions of one port. Owns the session objects (a
// pool; objects are used again after release), makes session ids, finds the
// session of a datagram by the sender's address, and keeps the module-wide
// live-session count. It also holds the stream states of its sessions (a
// pool of blocks that sessions take only while they have streams) and the
// entry pool that their finished-stream maps share.
//
// Session id: (r mod 1024) + port index x 2^28 + serial x 1025 (wrapping),
// with r a fresh pseudo-random number and serial the object's pool serial:
// each object owns 1025 ids, the random part changes on every reuse.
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

  // A session object with a fresh id and cleared per-session state, counted
  // as live; null when the pool cannot grow.
  CUDPSession* AllocSession();
  // Gives a session object back and uncounts it.
  void FreeSession(CUDPSession* pSession);
  CUDPSession* FindSession(uint32_t uIP, uint32_t uPort) const;
  // Enters the session under its peer address; false when no map entry can
  // be had. The caller adds only addresses that FindSession did not know.
  bool AddSession(CUDPSession* pSession);
  // False when the session's address has no entry (already removed).
  bool RemoveSession(CUDPSession* pSession);

  // Session objects handed out now (the new one included right after
  // AllocSession).
  uint32_t GetUsedCount() const { return m_SessionPool.GetUsedCount(); }
  // Sessions that can be found by address now.
  uint32_t GetAddressCount() const { return m_AddressMap.GetCount(); }
  // A session's stream state, with its read streams and finished streams
  // empty; null when the pool cannot grow.
  CUDPSessionStreams* FetchStreams();
  void ReleaseStreams(CUDPSessionStreams* pStreams) { m_StreamsPool.ReleaseObj(pStreams); }

  // Finished-stream entries held by all sessions of the table.
  uint32_t GetFinishedEntryCount() const { return m_EntryPool.GetUsedCount(); }
  // Stream states held by its sessions.
  uint32_t GetStreamStateCount() const { return m_StreamsPool.GetUsedCount(); }
  uint32_t GetPortIndex() const { return m_uPortIndex; }

 private:
  static uint64_t PeerKey(uint32_t uIP, uint32_t uPort) {
    return static_cast<uint64_t>(uIP) | (static_cast<uint64_t>(uPort) << 32);
  }

  uint32_t m_uPortIndex;
  CIObjectPool<CUDPSession> m_SessionPool;
  CFastHashMap<uint64_t, CUDPSession*> m_AddressMap;
  CUDPSession::FinishedStreamMap::EntryPool m_EntryPool;
  CModuleState* m_pState;
  CFastMemPool<CUDPSessionStreams> m_StreamsPool;
};

#endif  // DGRAMFLOW_RECV_UDPSESSIONTABLE_H_
