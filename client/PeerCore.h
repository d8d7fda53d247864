// SPDX-License-Identifier: MIT
// CPeerCore: the working of one CClientPeer, behind the public class. The
// public class forwards every call here and holds nothing else; this header
// is internal to the library (not installed), for its own sources, the tests
// and tools built in this tree.
//
// The work is split by concern over these files:
//   PeerConnection.cpp  Connect, Disconnect, the handshake, keep-alives and
//                       the server's silence
//   PeerService.cpp     Service, CheckEvents, Flush: waiting, reading the
//                       socket, sorting datagrams by kind, the timers, the
//                       next deadline
//   PeerSending.cpp     the send scheduler: the order of packets and streams,
//                       the rate budget, every transmission, the round-trip
//                       and reply figures
//   PeerPackets.cpp     single packets both ways
//   PeerStreams.cpp     streams both ways
// with the events in CEventQueue and the server's sequence numbers in
// CServerSequence.
//
// Every datagram the peer sends goes through SendRaw (and the data
// datagrams of the rate budget through SendData before it); every decision
// to start a queued packet or stream is Dispatch's. A limit on what may be in
// flight, the congestion window (CCongestionWindow), is Dispatch's: it
// starts an acknowledged packet or a stream only while the window has room.
//
// Entry points for tests and fuzzing: Of() reaches the core of a public
// peer, FeedDatagram hands it a datagram as if the socket had received it.
//
// Thread-safety: none; one thread at a time, as the public class.
#ifndef DGRAMFLOW_CLIENT_PEERCORE_H_
#define DGRAMFLOW_CLIENT_PEERCORE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "client/CongestionWindow.h"
#include "client/EventQueue.h"
#include "client/LinkConditioner.h"
#include "client/RateBudget.h"
#include "client/ServerSequence.h"
#include "client/StreamReceiver.h"
#include "client/StreamSender.h"
#include "protocol/Datagram.h"
#include "protocol/FastRecovery.h"
#include "protocol/IMHead.h"
#include "protocol/WireRules.h"

namespace dgfclient {

class CPeerCore final : private IStreamLink {
 public:
  explicit CPeerCore(const ClientConfig& config);
  ~CPeerCore();
  CPeerCore(const CPeerCore&) = delete;
  CPeerCore& operator=(const CPeerCore&) = delete;

  static CPeerCore& Of(CClientPeer& peer) { return *peer.m_pCore; }

  // ---- The public operations (see ClientPeer.h) ----
  bool Connect(uint32_t uIP, uint16_t usPort, uint16_t usOpenCmd, const void* pOpenData,
               uint32_t uOpenLength);
  void Disconnect();
  int Service(uint32_t uTimeoutMs, ClientEvent* pEvent);
  int CheckEvents(ClientEvent* pEvent);
  bool Flush(uint32_t uTimeoutMs);
  bool SendPacket(uint16_t usCmd, const void* pData, uint32_t uLength, bool bAcknowledged,
                  uint32_t uTag);
  uint32_t SendStream(uint16_t usCmd, const void* pData, uint32_t uLength);
  ClientState State() const { return m_eState; }
  uint32_t SessionID() const { return m_uSessionID; }
  uint32_t BudgetAvailable();
  uint32_t PendingSends() const;
  const ClientStats& Stats();
  const CClientSocket& Socket() const { return m_Socket; }
  uint32_t NextTimerMs();

  // ---- Tests and fuzzing ----
  // Handles one datagram as if it had just come from uIP:usPort through the
  // socket (no injected loss or delay), at the current tick, then runs the
  // timers and sends what became due. Any bytes, any length. False, with
  // nothing done, while the event queue is full (as the socket would be
  // left unread): take events with CheckEvents.
  bool FeedDatagram(const void* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort);
  // The server's address, and the uSeq of the create request (what a create
  // reply must echo), for a caller that plays the server.
  uint32_t ServerIP() const { return m_uServerIP; }
  uint16_t ServerPort() const { return m_usServerPort; }
  uint32_t InitSeq() const { return m_uInitSeq; }
  // What the peer holds, for bounds a test checks against the config.
  struct Footprint {
    uint32_t uEvents;             // events queued
    uint32_t uEventSlots;         // slots of the event ring
    uint32_t uStreamBuffers;      // stream message buffers: pooled, in incoming streams, in events
    uint64_t uStreamBufferBytes;  // their capacity
    uint32_t uInStreams;          // incoming streams in progress
    uint32_t uReceivers;          // incoming-stream reassemblers made (in use and pooled)
    uint32_t uSenders;            // outgoing-stream senders made (queued, in flight, pooled)
    uint32_t uInFlightRecords;    // records for acknowledged packets in flight, made
    uint32_t uOutSlots;           // slots of the ring of unsent packets
  };
  Footprint GetFootprint() const;
  // The congestion window and what counts against it: acknowledged packets
  // and streams in flight.
  const CCongestionWindow& Window() const { return m_Window; }
  uint32_t InFlightMessages() const {
    return m_uInFlightCount + static_cast<uint32_t>(m_ActiveStreams.size());
  }

 private:
  struct OutPacket {
    uint32_t uTicket;
    uint32_t uTag;
    uint16_t usCmd;
    bool bAck;
    uint32_t uLen;
    uint8_t data[IM_MAX_PAYLOAD];
  };
  struct InFlight {
    uint32_t uSeq;
    uint32_t uTag;
    uint32_t uLen;
    uint32_t uFirstSend;
    uint32_t uNextResend;
    uint32_t uResends;
    uint8_t datagram[IM_MAX_DATAGRAM];
  };
  struct Finished {
    uint32_t uStreamID;
    uint32_t uHeldValue;  // 0x80000000 | data count of the last key packet, or 0 for a dropped stream
    uint32_t uTick;
  };
  enum { kWindowSpan = 65 };  // acknowledged packets in flight span at most this many numbers
  // Slots of the in-flight table: a power of two, so that numbers less than
  // that far apart never share a slot, across the wrap of 2^32 too.
  enum { kInFlightSlots = 128 };
  static uint32_t InFlightSlot(uint32_t uSeq) { return uSeq & (kInFlightSlots - 1); }
  enum { kServerMaxStreams = kStreamsInProgress };
  enum { kFinishedSlots = 128 };

  // Tick arithmetic that stays right across the counter's wrap.
  static bool Due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }
  static uint32_t MsUntil(uint32_t now, uint32_t when) {
    const int32_t d = static_cast<int32_t>(when - now);
    return d <= 0 ? 0 : static_cast<uint32_t>(d);
  }

  // A smoothed figure of ClientStats (PeerSending.cpp).
  class CSmoothed {
   public:
    void Add(uint32_t uMs);
    uint32_t Ms() const;  // 0 before the first sample, else at least 1

   private:
    uint32_t m_uEighths = 0;  // the average in 1/8 ms
    uint32_t m_uCount = 0;
  };

  // IStreamLink (PeerSending.cpp)
  bool CanSendData() override;
  void SendData(const void* pData, uint32_t uLen) override;
  uint32_t LinkSessionID() const override { return m_uSessionID; }
  void OnRoundTrip(uint32_t uMs) override;

  // PeerConnection.cpp
  void ResetSession();
  void HandleHandshake(const IMHead& head, uint32_t uLen, uint32_t now);
  void BecomeConnected(uint32_t now);
  void FailConnect(int32_t nCode);
  bool OnRefused(uint32_t uIP, uint16_t usPort);
  void SendOpening(uint32_t now);
  void RunConnectTimers(uint32_t now);
  void RunKeepAlives(uint32_t now);
  void ServerHeard();
  // Sends a keep-alive and starts the period to the next one: when it is
  // due, and at once in answer to a keep-alive from the server, which probes
  // a session this way before it gives its address to a new peer.
  void SendKeepAlive(uint32_t now);
  // The smoothed round trip as the fast-recovery rules take it (no sample
  // yet: kNoRoundTrip).
  uint32_t FastRoundTrip() const {
    return m_Stats.uRoundTripMs == 0 ? fastrecovery::kNoRoundTrip : m_Stats.uRoundTripMs;
  }

  // PeerService.cpp
  bool WaitForWork(std::chrono::steady_clock::time_point start, uint32_t uTimeoutMs);
  void Pump(uint32_t now);
  void ReadSocket(uint32_t now);
  void FlushDelayed(uint32_t now);
  void HandleDatagram(const uint8_t* pData, uint32_t uLen, uint32_t uIP, uint16_t usPort,
                      uint32_t now);
  void RunTimers(uint32_t now);
  uint32_t MsUntilNextWork(uint32_t now);
  bool EventRoom() const { return m_bIgnoreEventLimit || m_Events.HasRoom(); }

  // PeerSending.cpp
  void Dispatch(uint32_t now);
  void NoteBudgetStall();
  void NoteStreamResends(const CStreamSender& s, uint64_t uBefore);
  uint32_t Committed() const;
  void SendRaw(const void* pData, uint32_t uLen);
  void NoteMessageSent(uint32_t now);
  void NoteReply(uint32_t now);
  StreamTiming Timing() const;

  // PeerPackets.cpp
  bool WindowAllowsNext() const;
  void SendFirst(const OutPacket& packet, uint32_t now);
  void HandleSingleAck(const IMHead& head, uint32_t now);
  void HandleSingle(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now);
  void RunPacketResends(uint32_t now);
  void ReleaseInFlight(InFlight* p);
  void FindOldestInFlight();
  void RefreshEarliestResend();
  void ClearPackets();

  // PeerStreams.cpp
  bool StartNextStream(uint32_t uFree, uint32_t now);
  void HandleStreamAck(const IMHead& head, DatagramKind kind, uint32_t now);
  void HandleStreamPacket(const IMHead& head, const uint8_t* pData, uint32_t uLen, uint32_t now);
  void FinishOutgoingStream(size_t uIndex);
  void FinishIncomingStream(size_t uIndex, bool bDelivered, uint32_t now);
  const Finished* FindFinished(uint32_t uStreamID, uint32_t now) const;
  void RunStreamTimers(uint32_t now);
  void ClearStreams();

  ClientConfig m_Config;
  ClientStats m_Stats;
  CClientSocket m_Socket;
  CLinkConditioner m_SendLink;
  CLinkConditioner m_RecvLink;
  CRateBudget m_Budget;
  CCongestionWindow m_Window;
  CEventQueue m_Events;
  bool m_bIgnoreEventLimit;  // Flush reads on whatever the queue holds

  // Connection and handshake.
  ClientState m_eState;
  uint32_t m_uServerIP;
  uint16_t m_usServerPort;
  uint32_t m_uSessionID;
  uint32_t m_uInitSeq;      // first number we expect on the server's acknowledged packets
  uint32_t m_uWindowStart;  // the server's window start: our opening packet's number
  uint32_t m_uConnectStart;
  uint64_t m_uConnectCount;  // Connects that opened a socket: the place in a fixed seed's sequence
  uint32_t m_uNextConnectSend;
  uint32_t m_uOpeningSends;
  uint32_t m_uOpeningFirstSend;
  uint16_t m_usOpenCmd;  // the opening packet, kept until acknowledged
  uint8_t m_OpenData[IM_MAX_PAYLOAD];
  uint32_t m_uOpenLength;

  // Keep-alive countdown, as the module keeps it.
  uint32_t m_uNextKeepAlive;      // next silence check
  uint32_t m_uNextKeepAliveSend;  // next keep-alive to the server
  int32_t m_nKeepAliveCount;
  bool m_bTimeoutReported;

  // Sending: the order of submission, the budget's state, the figures.
  uint32_t m_uTicket;  // orders packets and streams as they were submitted
  uint32_t m_uNow;     // tick of the service round in progress
  bool m_bBudgetStalled;  // a send is waiting for the budget (counted once per wait)
  bool m_bAwaitingReply;  // a message went out that nothing from the server followed yet
  uint32_t m_uAwaitingSince;
  CSmoothed m_RoundTrip;
  CSmoothed m_Reply;

  // Single packets to the server: not sent yet (ring), and acknowledged
  // ones in flight; from the server: their numbers.
  uint32_t m_uNextSeq;  // number of our next single packet
  std::vector<OutPacket> m_OutRing;
  uint32_t m_uOutHead;
  uint32_t m_uOutCount;
  InFlight* m_InFlightBySeq[kInFlightSlots];  // indexed by InFlightSlot(sequence number)
  std::vector<std::unique_ptr<InFlight>> m_InFlightStore;
  std::vector<InFlight*> m_InFlightFree;
  uint32_t m_uInFlightCount;
  uint32_t m_uOldestInFlight;  // sequence number, valid while m_uInFlightCount > 0
  // No resend is due before this tick (valid while m_uInFlightCount > 0):
  // the earliest resend time of the packets in flight, or earlier once the
  // packet that had it is answered (then m_bEarliestResendStale). Spares
  // the look at every packet on every service round.
  uint32_t m_uEarliestResend;
  bool m_bEarliestResendStale;
  CServerSequence m_ServerSeq;

  // Streams to the server: waiting (FIFO) and in flight (at most 6, the
  // module's limit of streams in progress per session).
  std::deque<std::unique_ptr<CStreamSender>> m_StreamQueue;
  std::vector<std::unique_ptr<CStreamSender>> m_ActiveStreams;
  std::vector<std::unique_ptr<CStreamSender>> m_SenderPool;
  uint32_t m_uNextStreamID;

  // Streams from the server, and the ones finished lately.
  std::vector<std::unique_ptr<CStreamReceiver>> m_InStreams;
  std::vector<std::unique_ptr<CStreamReceiver>> m_ReceiverPool;
  Finished m_Finished[kFinishedSlots];
  uint32_t m_uFinishedNext;

  uint8_t m_RecvBuf[2048];
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_PEERCORE_H_
