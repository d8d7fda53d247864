// SPDX-License-Identifier: MIT
// ReceiveHarness: one read queue on the in-memory network, with a module
// state built by hand, a recording host sink, one send thread that is never
// started (the test pops what the receive path posts) and the manual clock.
// A CTestPeer speaks the wire protocol from one address.
//
// Everything runs on the test's thread, which plays the port's receive
// thread. Pool exhaustion is produced with a CHeapFailure.
#ifndef DGRAMFLOW_TESTS_SUPPORT_RECEIVEHARNESS_H_
#define DGRAMFLOW_TESTS_SUPPORT_RECEIVEHARNESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DgramFlow.h"
#include "IUDPModule.h"
#include "protocol/IMHead.h"
#include "recv/UDPReadQueue.h"
#include "recv/UDPSession.h"
#include "runtime/LogFile.h"
#include "runtime/ModuleState.h"
#include "runtime/QueueRequest.h"
#include "send/UDPSendQueueThread.h"
#include "support/MemoryNetModule.h"
#include "support/TestUtil.h"

namespace testutil {

// Points g_GeneralLog at a fresh directory while it lives, with a fixed
// local time; Lines() reads back what was written, without time stamps.
class GeneralLogCapture {
 public:
  GeneralLogCapture();
  ~GeneralLogCapture();
  GeneralLogCapture(const GeneralLogCapture&) = delete;
  GeneralLogCapture& operator=(const GeneralLogCapture&) = delete;
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& line) const;

 private:
  TempDir m_dir;
  CLogFile m_saved;
};

// How a sink call should fail.
enum SinkFailure { SINK_OK = 0, SINK_THROWS, SINK_FAULTS };

// Records every call. By default it copies what it is handed and gives every
// buffer back at once; with m_bKeepBuffers it holds them (FreeKept returns
// them), which is how a test runs the buffer pool dry.
class CRecordingSink : public IUDPModuleSink {
 public:
  struct Packet {
    IUDPSession* pSession;
    std::vector<uint8_t> bytes;
  };
  struct Stream {
    IUDPSession* pSession;
    std::vector<std::vector<uint8_t>> buffers;
    uint32_t uCount;
    uint32_t uBytes;
  };

  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override;
  void OnSessionStreamRead(IUDPSession* pSession, UDPPacketBuffer* pFirst, uint32_t uCount,
                           uint32_t uBytes) override;
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override;
  void OnSessionStreamEvent(IUDPSession*, uint32_t, int32_t) override {}
  void OnSessionTimeOut(IUDPSession* pSession) override { m_TimedOut.push_back(pSession); }
  void OnSessionPacketTimeOut(IUDPSession*, uint32_t) override {}

  void FreeKept();

  std::vector<Packet> m_Opened;
  std::vector<Packet> m_Packets;
  std::vector<Stream> m_Streams;
  std::vector<IUDPSession*> m_TimedOut;
  bool m_bKeepBuffers = false;
  SinkFailure m_FailOpen = SINK_OK;
  SinkFailure m_FailPacket = SINK_OK;
  SinkFailure m_FailStream = SINK_OK;

 private:
  void Take(IUDPSession* pSession, UDPPacketBuffer* pPacket);
  std::vector<std::pair<IUDPSession*, UDPPacketBuffer*>> m_Kept;
};

// A record the receive path posted to the send thread.
struct PostedRecord {
  std::vector<uint8_t> bytes;
  uint16_t Cmd() const;        // the command, without the port index
  uint8_t PortIndex() const;  // the port index of usCmd's high byte
  uint32_t SessionID() const;
};

class CReceiveHarness {
 public:
  static const uint32_t kStartTick = 1000000;
  // maxSessions and ports set the port share; the queue serves port 7000
  // with index uPortIndex. uBudgetBuffers: the module's receive budget in
  // buffers, for all ports (0: none). uAddressShare: the module's address
  // share (0: none), by default the module's own default.
  explicit CReceiveHarness(int32_t nMaxSessions = 100, uint32_t uPortCount = 1, uint8_t uPortIndex = 0,
                           uint32_t uBudgetBuffers = 0, uint32_t uAddressShare = DGRAMFLOW_DEFAULT_ADDRESS_SHARE);
  ~CReceiveHarness();
  CReceiveHarness(const CReceiveHarness&) = delete;
  CReceiveHarness& operator=(const CReceiveHarness&) = delete;

  bool Inject(const void* pData, uint32_t uLen, uint32_t uIP, uint32_t uPort);
  // Headers of every datagram sent since the last call, in order.
  std::vector<IMHead> TakeSent();
  // Records posted to the send thread since the last call, in order.
  std::vector<PostedRecord> TakePosted();
  // Takes the posted records as TakePosted does and has the send thread's
  // handler carry them out, here on the test's thread (what they post in
  // turn stays queued).
  std::vector<PostedRecord> RunPosted();
  // Moves the manual clock by ms and calls OnTimeOut.
  void Advance(uint32_t ms);
  // Advances in steps of at most 15000 ms, calling OnTimeOut after each.
  void Run(uint32_t ms);

  CUDPSession* SessionOf(uint32_t uIP, uint32_t uPort) const;
  int32_t LiveSessions() const;
  uint32_t BuffersInUse() const { return m_pQueue->GetPacketBufferCount(); }

  CModuleState m_State;
  CRecordingSink m_Sink;
  MemoryNetModule m_Net;
  MemoryNetSocket* m_pSocket;
  CUDPSendQueueThread* m_pThread;
  CUDPReadQueue* m_pQueue;
};

// One peer address speaking to the harness's read queue.
class CTestPeer {
 public:
  CTestPeer(CReceiveHarness& harness, uint32_t uIP, uint32_t uPort) : m_h(harness), m_uIP(uIP), m_uPort(uPort) {}

  // Sends a create request with uSeq uPeerSeq; true when a create reply came
  // back (its fields then set SessionID and WindowStart).
  bool Open(uint32_t uPeerSeq = 500);
  // Open, then the first single packet: true when the session was opened.
  // uHandshakeMs: time between the create reply and the opening packet
  // (the round trip of a real handshake).
  bool Connect(uint32_t uPeerSeq = 500, uint32_t uHandshakeMs = 0);

  // A single packet with the given number (the next one by default).
  void Single(uint8_t ucFlags, const std::string& payload, uint32_t uSeq);
  void Single(uint8_t ucFlags = 0, const std::string& payload = "hello");
  // Any datagram of the session: header fields given, payload appended.
  void Raw(uint16_t usCmd, uint8_t ucFlags, char cCmdType, uint32_t uSeq, uint32_t uStreamID,
           const std::string& payload = std::string());
  void Send(const std::vector<uint8_t>& bytes);

  CUDPSession* Session() const { return m_h.SessionOf(m_uIP, m_uPort); }

  uint32_t m_uSessionID = 0;
  uint32_t m_uWindowStart = 0;
  uint32_t m_uNextSeq = 0;

 private:
  CReceiveHarness& m_h;
  uint32_t m_uIP;
  uint32_t m_uPort;
};

std::vector<uint8_t> Datagram(const IMHead& head, const std::string& payload);

}  // namespace testutil

#endif  // DGRAMFLOW_TESTS_SUPPORT_RECEIVEHARNESS_H_
