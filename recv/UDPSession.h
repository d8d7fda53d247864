// SPDX-License-Identifier: MIT
// CUDPSession: one conversation between the module and one peer address on
// one port; the host's IUDPSession. Inside the module it is the receive side
// of the conversation: the read queue hands it every datagram from its peer,
// and the session checks, answers and delivers them - single packets through
// its sequence window, streams through up to 6 read streams. Its send side
// lives on its send thread, reached only by posted records.
//
// Ownership and threading: objects of the session table's pool, used again
// after release. The receive path (OnFirstPacket, OnSessionPacket, the timer
// check, the stream operations, Clean) runs on the port's receive thread,
// one call at a time, without locks; the host sink's OnSessionOpen,
// OnSessionPacketRead and OnSessionStreamRead are called from there. Host
// threads may call the IUDPSession operations at any time: FreeUDPPacket
// locks the read queue's buffer pool, Close its release list, and the posts
// go through the send thread's locked request queue; the getters and
// SetUserData take no lock, and NextStreamID is one atomic exchange.
#ifndef DGRAMFLOW_RECV_UDPSESSION_H_
#define DGRAMFLOW_RECV_UDPSESSION_H_

#include <atomic>
#include <cstdint>

#include "IUDPSession.h"
#include "protocol/IMHead.h"
#include "protocol/SequenceWindow.h"
#include "protocol/WireRules.h"
#include "recv/SessionGuard.h"
#include "runtime/FastHashMap.h"
#include "runtime/IObjectPool.h"
#include "runtime/QueueRequest.h"

class INetSocket;
class CUDPPeerProbe;
class ISendThread;
class CUDPReadQueue;
class CUDPReadStream;
class CUDPSessionStreams;
class CUDPSessionTable;
class CUDPSessionTimer;

class CUDPSession : public IUDPSession {
 public:
  enum : uint32_t {
    kMaxRate = 200,              // data datagrams per counting period
    kRatePeriodMs = 120000,      // the period restarts at the first check after this
    kMaxStreams = kStreamsInProgress,  // read streams in progress
    kStreamTimeOutMs = 65000,    // a stream still in progress after this is dropped
    kFinishedLifeMs = 120000,    // a finished-stream entry lives at least this long
    kFinishedBuckets = 5,
  };
  // Finished streams: stream id -> (held value, tick count when it ended).
  // The held value is 0x80000000 | data-packet count of the last key packet
  // for a delivered stream, 0 for a stream dropped on time-out.
  typedef CFastHashMap<uint32_t, uint32_t, uint32_t> FinishedStreamMap;
  enum : uint32_t { kDeliveredFlag = 0x80000000u };

  CUDPSession();
  ~CUDPSession() override;

  // ---- IUDPSession (any thread) ----
  void SetUserData(void* pUserData) override { m_pUserData = pUserData; }
  void* GetUserData() override { return m_pUserData; }
  void Close() override;
  int32_t CreateSendQueue() override;
  uint32_t GetSessionID() override { return m_uSessionID; }
  uint32_t GetLocalPort() override;
  void FreeUDPPacket(UDPPacketBuffer* pPacket) override;
  uint32_t GetPeerIP() override { return m_uPeerIP; }
  uint32_t GetPeerPort() override { return m_uPeerPort; }
  uint32_t NextStreamID() override;
  int32_t PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pData, uint32_t uLength,
                             int32_t bLastPush) override;
  int32_t PushMultipleBuffer(uint32_t uStreamID, uint16_t usType, const void* pHead, uint32_t uHeadLength,
                             const void* pBody, uint32_t uBodyLength, int32_t bLastPush) override;
  SendPacketBuffer* AllocPacketBuffer(uint16_t usType, uint32_t uTotalLength, int32_t bAcknowledged) override;
  int32_t SendPacket(SendPacketBuffer* pPacket) override;
  void Reset(uint32_t uSessionID) override;

  // ---- Receive path (the port's receive thread) ----
  // A datagram (pData, uLen bytes, its header already loaded into head) with
  // the session's id while the session is not established.
  // The read queue sent the create reply again (the first was lost).
  void NoteCreateReplyRepeated();
  void OnFirstPacket(const char* pData, const IMHead& head, uint32_t uLen);
  // The same once it is established.
  void OnSessionPacket(const char* pData, const IMHead& head, uint32_t uLen);
  // Every 30 s from the session's timer.
  void OnTimerCheck();
  // At release: read streams back to the pool, finished streams forgotten.
  void Clean();

  bool IsEstablished() const { return m_bEstablished != 0; }
  bool IsClosing() const { return m_bClosing != 0; }
  uint32_t GetCreateTick() const { return m_uCreateTick; }
  uint32_t GetStreamCount() const;
  // The stream state is held (see CUDPSessionStreams).
  bool HasStreamState() const { return m_pStreams != nullptr; }
  const CSequenceWindow& GetRecvWindow() const { return m_RecvWindow; }
  CSessionGuard& GetGuard() { return m_Guard; }

 private:
  friend class CUDPPeerProbe;
  friend class CUDPReadQueue;
  friend class CUDPSessionTable;
  template <class>
  friend class CIObjectPool;

  // A 16-byte answer to the peer.
  void SendAnswer(const void* pHead);
  void SendSingleAck(const IMHead& head);
  void Post(const void* pRecord, uint32_t uLen);
  // usCmd of a record for this session: the command and the port index,
  // which tell the session's send queue from one of another port that has
  // the same id.
  uint16_t RecordCmdOf(QueueCommand eCmd) const { return RecordCmd(eCmd, m_uPortIndex); }
  // A new single packet: stored and marked only when a buffer can be had.
  void PacketEvent(const char* pData, const IMHead& head, uint32_t uLen);

  // ---- Streams from the peer ----
  void OnStreamPacket(const char* pData, const IMHead& head, uint32_t uLen);
  void NewStream(const char* pData, const IMHead& head, uint32_t uLen);
  void AddStreamPacket(CUDPReadStream* pStream, const char* pData, const IMHead& head, uint32_t uLen);
  void ProcessStreamEndEvent(CUDPReadStream* pStream);
  void ClearTimeOutDgramFlow(uint32_t uNow);
  void ClearTimeOutEndStream(uint32_t uNow);
  // Answers a key packet, unless it could not be stored for lack of a buffer.
  void AnswerKeyPacket(CUDPReadStream* pStream, uint32_t uResult, const IMHead& head);
  void SendMaskAck(const IMHead& head, uint32_t uMask);
  void SendSlotAck(const IMHead& head);
  void SendStreamHeldAck(const IMHead& head, uint32_t uHeldValue);
  void RemoveStream(uint32_t uIndex);
  // The stream state goes back to the table's pool once it holds nothing.
  void ReleaseStreamsIfIdle();

  uint32_t m_uRateTick;       // tick count when the counting period began
  uint32_t m_uRateCount;      // data datagrams in the period
  uint32_t m_uSessionID;
  uint32_t m_uPeerInitSeq;    // uSeq of the create request (for the send queue)
  uint32_t m_uPeerIP;
  uint32_t m_uPeerPort;
  INetSocket* m_pSocket;      // the port's socket: every answer goes through it
  // Behind NextStreamID, which host threads may call at once.
  std::atomic<uint32_t> m_uLastStreamID;
  uint32_t m_uCreateTick;
  void* m_pUserData;          // the host's; never read by the module
  CUDPSessionTimer* m_pSessionTimer;
  ISendThread* m_pSendThread;  // bound for the session's life
  CUDPReadQueue* m_pReadQueue;
  uint8_t m_bEstablished;     // the first packet was accepted
  uint8_t m_bClosing;         // the receive path closed the session
  // Until established: ms from the create request to the last repeated
  // create reply (0xFFFF: none repeated); then from that reply to the first
  // packet, the handshake (0xFFFF: too long to tell).
  uint16_t m_usHandshakeMs;
  // Half-open bookkeeping of the session table: whether the session counts
  // for its address, whether it is on the table's oldest-first list, and its
  // neighbours there (m_pOlderHalfOpen, m_pNewerHalfOpen below). The byte
  // fields stand together so that the object has no holes.
  enum : uint8_t { kNotHalfOpen = 0, kHalfOpenListed, kHalfOpenClosing };
  uint8_t m_uHalfOpen;
  uint8_t m_uPortIndex;  // its session table's port index, set with the id
  CSequenceWindow m_RecvWindow;
  CUDPSessionStreams* m_pStreams;  // null while the session has no stream state
  CUDPSessionTable* m_pSessionTable;
  CUDPSession* m_pNextByAddress;  // next in its session table's address bucket
  CUDPSession* m_pOlderHalfOpen;
  CUDPSession* m_pNewerHalfOpen;
  // Counted for its source address by the session table (from AddSession
  // until FreeSession).
  uint8_t m_bSourceCounted;
  // Set by AddReleaseSession (any thread): closed, waiting for the release
  // pass. Read on the receive thread.
  std::atomic<uint8_t> m_bReleaseListed;
  // The read queue's CUDPPeerProbe: whether the peer of this established
  // session is being probed because a create request came from its address,
  // and its neighbours on the probe list; see UDPPeerProbe.h.
  uint8_t m_uProbe;
  uint8_t m_uProbesSent;      // in the probe under way
  uint32_t m_uProbeTick;      // when the probe began, or was answered
  uint32_t m_uRestartSeq;     // uSeq of the newest create request from the address
  CUDPSession* m_pPrevProbe;
  CUDPSession* m_pNextProbe;
  CSessionGuard m_Guard;  // datagrams with a wrong id from the peer's address
  PoolNode* m_pPoolNode;
  uint32_t m_uSerial;
};

// The stream reception state of one session: its read streams in progress
// and the finished streams it remembers. Most sessions have none most of
// the time, so a session holds a block only while it needs one: taken from
// its session table's pool at the first stream packet that may start a
// stream, given back by the timer check once no stream is in progress and
// no finished stream is remembered, and when the session is released. A
// block keeps its map's buckets across uses.
//
// Threading: the session's port's receive thread only.
class CUDPSessionStreams {
 public:
  CUDPSessionStreams() : m_uStreamCount(0), m_uRoundTripMs(0xFFFFFFFFu), m_pReadStreams(), m_FinishedBuckets() {}

  bool IsIdle() const { return m_uStreamCount == 0 && m_FinishedStreams.GetCount() == 0; }

  uint32_t m_uStreamCount;  // read streams in progress, 0 to 6
  // Fast-recovery mode: the least time seen from a segment's close to the
  // next segment's first packet, the session's round trip as its streams
  // show it; before the first the handshake's when under a second, else
  // fastrecovery::kNoRoundTrip. Both are at least the round trip: a window
  // too long only drops a resend, which comes again later.
  uint32_t m_uRoundTripMs;
  // Entries 0 to m_uStreamCount - 1 are valid, in no particular order.
  CUDPReadStream* m_pReadStreams[CUDPSession::kMaxStreams];
  CUDPSession::FinishedStreamMap m_FinishedStreams;
  // The map's buckets, inside the block: it makes no heap call.
  CUDPSession::FinishedStreamMap::Entry* m_FinishedBuckets[CUDPSession::kFinishedBuckets];
};

#endif  // DGRAMFLOW_RECV_UDPSESSION_H_
