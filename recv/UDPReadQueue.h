// SPDX-License-Identifier: MIT
// CUDPReadQueue: the receive side of one UDP port. It is the sink of the
// port's socket: every datagram of the port arrives in OnRecv, which finds
// the session by the sender's address, opens sessions for create requests
// and hands every other datagram to its session. It owns what the receive
// side of its sessions needs: the session table with the session objects,
// the receive buffers handed to the host, the read streams, the session
// timers on a 15 s timing wheel, and the list of sessions waiting to be
// released.
//
// Sessions are closed on any thread but released only here, in a release
// pass at most every 3000 ms, so that the session table and the wheel need
// no lock.
//
// Admission: while the table has room every create request from an address
// without a session is served. Near a full table one source address is kept
// from taking it all (once three quarters of the sessions are live, an
// address holding its share of a port's sessions gets no more), and on a
// full table a create request may take the place of the oldest half-open
// session, once that one has waited long enough that its peer, were it
// real, would have completed its handshake. A create request from the
// address of an established session may end that session when its peer
// proves gone (CUDPPeerProbe). Refusals are counted and logged, a line a
// second at most.
//
// The receive buffers have a budget, this port's part of the module's
// (DgramFlow.h): stream packets find no buffer once the budget less a
// reserve of one eighth is in use, single packets once the whole budget is.
// So a peer that sends streams it never finishes cannot push the memory
// past the budget, and single packets still get through.
//
// A datagram from a session's address with another session id is dropped
// and counted; the session's guard (CSessionGuard) tells a guesser from a
// stray datagram and holds back, on guard, what the id alone would unlock.
//
// Ownership and threading: created, initialised and destroyed by the module
// (after the socket's Shutdown). OnRecv, OnTimeOut and all they reach (the
// session table, the wheel and its callbacks, the read streams, every pool
// but the buffer pool) run on the port's receive thread, one call at a
// time, without locks. The buffer pool is shared with host threads, which
// give buffers back through their sessions: every fetch and release holds
// m_csPacketPool. The release list is filled from any thread and emptied by
// the release pass, both under m_csRelease. The counters are written by the
// receive thread and may be read from any thread.
#ifndef DGRAMFLOW_RECV_UDPREADQUEUE_H_
#define DGRAMFLOW_RECV_UDPREADQUEUE_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "NetInterfaces.h"
#include "UDPPacketBuffers.h"
#include "platform/Port.h"
#include "protocol/IMHead.h"
#include "recv/UDPPeerProbe.h"
#include "recv/UDPReadStream.h"
#include "runtime/FastMemPool.h"
#include "runtime/FastTimer.h"
#include "runtime/IObjectPool.h"
#include "runtime/SingleWriterCounter.h"

struct CModuleState;
class CUDPSession;
class CUDPSessionTable;

// The timer of one session on its read queue's wheel: every 30 s it runs
// the session's timer check. It has no firing limit.
class CUDPSessionTimer : public IFastTimerClient {
 public:
  CUDPSessionTimer() : m_pSession(nullptr) {}
  void OnTimer(bool* pKeep) override;
  void OnEnd() override {}

  CUDPSession* m_pSession;
};

class CUDPReadQueue : public INetSocketSink {
 public:
  enum : uint32_t {
    kReleasePeriodMs = 3000,
    kWheelGranularityMs = 15000,
    kSessionTimerMs = 30000,
    kCreateReplyRepeatMs = 20000,  // the create reply is sent again below this age
    kReleaseReserve = 2048,
    kMinBudgetBuffers = 64,  // a port's budget is never below this
    kSingleReserveDivisor = 8,  // single packets keep this share of the budget
    kNoBufferLinePeriodMs = 1000,
    // On a full table a half-open session can be displaced once it is this
    // old: a peer completes its handshake within a round trip, and resends
    // its create request after a second. Each half-open session that the
    // requesting address holds already adds kDisplaceStepMs, so that under a
    // flood from a few addresses an address that holds none comes first.
    kDisplaceAfterMs = 1000,
    kDisplaceStepMs = 1000,
    kMinAddressShare = 4,  // the per-address share near a full table is never below this
    kRefusalLinePeriodMs = 1000,
    kGuardLinePeriodMs = 1000,  // at most one line a second says a session went on guard
  };

  // What the read queue counted since it started; any thread.
  struct Counters {
    uint64_t uRefusedFull;    // create requests refused: table full, nothing to displace
    uint64_t uRefusedShare;   // refused: the address holds its share
    uint64_t uDisplaced;      // half-open sessions that made room for a create request
    uint64_t uProbes;         // established sessions probed for a restarted peer
    uint64_t uRestarts;       // of them, ended for the new peer
    uint64_t uWrongSessionIDs;  // datagrams dropped: not the id of their address's session
    uint64_t uGuardsRaised;     // times a session went on guard against guessed ids
    uint64_t uGuardHeldBack;    // datagrams a session on guard held back (see CSessionGuard)
  };

  // pState: the module (sink, session limit, send threads, ports); the
  // session table is sized from its port share at once. uPortIndex: the
  // port's place in registration order; uPort: the UDP port served.
  CUDPReadQueue(CModuleState* pState, uint8_t uPortIndex, uint32_t uPort);
  // Destroys the sessions with the table (those still on the release list
  // are not released one by one), then the wheel and the pools.
  ~CUDPReadQueue() override;
  CUDPReadQueue(const CUDPReadQueue&) = delete;
  CUDPReadQueue& operator=(const CUDPReadQueue&) = delete;

  // Sizes the pools and the wheel and sets the buffer budget; pSocket (not
  // owned) is the port's socket.
  void Init(INetSocket* pSocket);

  // ---- INetSocketSink (the port's receive thread) ----
  void OnRecv(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort) override;
  void OnTimeOut(uint32_t uValue) override;
  void OnConfigure() override;

  // ---- For sessions and read streams ----
  // A receive buffer for a stream packet, or null past the budget less the
  // reserve of single packets; any thread.
  UDPPacketBuffer* AllocUDPPacket() { return Alloc(m_uStreamBufferLimit); }
  // A receive buffer for a single packet (the first one included), or null
  // past the whole budget; any thread.
  UDPPacketBuffer* AllocSinglePacket() { return Alloc(m_uBufferLimit); }
  // Gives one buffer back; any thread.
  void FreeUDPPacket(UDPPacketBuffer* pPacket);
  // Receive buffers handed out and not given back.
  uint32_t GetPacketBufferCount() const { return m_PacketPool.GetUsedCount(); }
  // Whether the line that says a packet found no buffer is to be written
  // now: once a second at most, since past the budget a hostile peer finds
  // none at every datagram, and each line costs a file open and write. The
  // receive thread only.
  bool TakeNoBufferLine();
  // Puts a closed session on the release list; any thread.
  void AddReleaseSession(CUDPSession* pSession);
  // A session on guard held a datagram back (the receive thread).
  void CountHeldBack() { Bump(m_uGuardHeldBack); }

  Counters GetCounters() const;
  // How many sessions of this port an address may hold once three quarters
  // of the module's sessions are live (0: no limit).
  uint32_t GetAddressShare() const { return m_uAddressShare; }

  CModuleState* GetState() const { return m_pState; }
  INetSocket* GetSocket() const { return m_pSocket; }
  uint32_t GetPort() const { return m_uPort; }
  uint8_t GetPortIndex() const { return m_uPortIndex; }
  CUDPSessionTable* GetSessionTable() const { return m_pSessionTable; }
  CIObjectPool<CUDPReadStream>& GetReadStreamPool() { return m_ReadStreamPool; }
  const CFastTimer& GetTimer() const { return m_Timer; }
  uint32_t GetSessionTimerCount() const { return m_SessionTimerPool.GetUsedCount(); }
  // The budget: buffers in use past which stream packets, and then single
  // packets, find none (no limit: 0xFFFFFFFF).
  uint32_t GetStreamBufferLimit() const { return m_uStreamBufferLimit; }
  uint32_t GetBufferLimit() const { return m_uBufferLimit; }

 private:
  void CreateSession(const IMHead& head, uint32_t uIP, uint32_t uPort);
  // Whether a create request from uIP may have a session, and which
  // half-open session it then takes the place of (*ppDisplace, null when
  // the table has room). Counts a refusal.
  bool Admit(uint32_t uIP, CUDPSession** ppDisplace);
  void CountRefusal(std::atomic<uint64_t>* pCounter);
  // The refusal line: written when refusals are pending and a second has
  // passed since the last one.
  void WriteRefusalLine(uint32_t uNow);
  // The peers whose addresses held sessions that were ended for them.
  void ServeRestartedPeers();
  void SendCreateReply(CUDPSession* pSession, const IMHead& head);
  void RemoveReleaseSessions();
  // After each release pass: lets the system take back the pages of pool
  // blocks that a burst left free (receive buffers, session timers, stream
  // states and their map entries; CFastMemPool::Trim) and of the wheel's
  // free nodes (CFastTimer::Compact).
  void TrimPools();
  void ReleaseSession(CUDPSession* pSession);
  // Stops a session's timer and gives the timer event back.
  void DropSessionTimer(CUDPSession* pSession);
  void HandleDatagram(const char* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort);
  // A datagram from a session's address with another id: dropped, counted,
  // and the session's guard told (a line when it goes on guard).
  void OnWrongSessionID(CUDPSession* pSession, const IMHead& head);
  UDPPacketBuffer* Alloc(uint32_t uLimit);
  // Written by the receive thread alone: no read-modify-write needed.
  static void Bump(std::atomic<uint64_t>& counter) { BumpSingleWriter(counter); }

  INetSocket* m_pSocket;
  port::CCriticalSection m_csPacketPool;
  CFastMemPool<UDPPacketBuffer> m_PacketPool;
  uint32_t m_uStreamBufferLimit;  // both written by Init only
  uint32_t m_uBufferLimit;
  uint32_t m_uNoBufferLineTick;  // when that line was last written
  bool m_bNoBufferLine;          // whether it ever was
  uint32_t m_uGuardLineTick;     // when the guard line was last written
  bool m_bGuardLine;             // whether it ever was
  uint32_t m_uGuardsUnreported;  // sessions put on guard since that line
  CIObjectPool<CUDPReadStream> m_ReadStreamPool;
  CFastMemPool<CUDPSessionTimer> m_SessionTimerPool;
  uint32_t m_uPort;
  uint32_t m_uLastTimerTick;
  CFastTimer m_Timer;
  CUDPSessionTable* m_pSessionTable;
  uint32_t m_uLastReleaseTick;
  port::CCriticalSection m_csRelease;
  std::vector<CUDPSession*> m_ReleaseList;
  // Size of m_ReleaseList, so the release pass can see an empty list without
  // the lock.
  std::atomic<uint32_t> m_uReleaseCount;
  CModuleState* m_pState;
  uint8_t m_uPortIndex;
  uint32_t m_uAddressShare;  // set by Init
  CUDPPeerProbe m_PeerProbe;
  // Restarted peers whose old session the release pass under way has
  // released: served once the pass is over, when no session object on its
  // list can be handed out again. Room reserved at Init; past it, a peer
  // waits for its next create request.
  struct RestartedPeer {
    uint32_t uIP, uPort, uPeerSeq;
  };
  std::vector<RestartedPeer> m_RestartedPeers;
  enum : uint32_t { kRestartedPeersReserve = 256 };
  // Counters: written on the receive thread only, read from any thread.
  std::atomic<uint64_t> m_uRefusedFull;
  std::atomic<uint64_t> m_uRefusedShare;
  std::atomic<uint64_t> m_uDisplaced;
  std::atomic<uint64_t> m_uWrongSessionIDs;
  std::atomic<uint64_t> m_uGuardsRaised;
  std::atomic<uint64_t> m_uGuardHeldBack;
  // Refusals not yet in a line, and when the last line was written.
  uint32_t m_uLineFull;
  uint32_t m_uLineShare;
  uint32_t m_uRefusalLineTick;
};

#endif  // DGRAMFLOW_RECV_UDPREADQUEUE_H_
