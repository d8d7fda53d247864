// SPDX-License-Identifier: MIT
// CFloodPeers: hostile peers for the flood tests, on plain UDP sockets of
// their own (one source port each, bound to a loopback address of the
// test's choosing, 127.0.0.0/8 being all loopback). They speak just enough
// of the wire format to hurt:
//
//   create flood   every socket without a session sends a create request,
//                  again and again, and never completes the handshake;
//   stream flood   every socket completes its handshake, then sends stream
//                  packets that fill segments and never finish a stream, so
//                  that the server holds them until its 65 s time-out.
//
// Every answer is read and counted, so that a test can check that nothing
// was answered with more bytes or datagrams than what it answers.
//
// Threading: one thread drives a CFloodPeers (usually a thread of the test's
// own, through Run); the counters may be read from any thread.
#ifndef DGRAMFLOW_TESTS_E2E_FLOODPEERS_H_
#define DGRAMFLOW_TESTS_E2E_FLOODPEERS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

class CFloodPeers {
 public:
  enum EMode { kCreateFlood, kStreamFlood };

  struct Totals {
    uint64_t uSent = 0, uSentBytes = 0;          // datagrams and bytes sent
    uint64_t uAnswers = 0, uAnswerBytes = 0;     // datagrams and bytes received
    uint64_t uLargestAnswer = 0;                 // bytes
    uint64_t uCreateReplies = 0;                 // answers that were create replies
    // Sockets that got more datagrams or bytes than they sent, in all
    // (counted when Run returns).
    uint64_t uSocketsOverAnswered = 0;
  };

  CFloodPeers(EMode eMode, uint16_t usServerPort);
  ~CFloodPeers();
  CFloodPeers(const CFloodPeers&) = delete;
  CFloodPeers& operator=(const CFloodPeers&) = delete;

  // Opens uCount sockets bound to sourceIP (dotted, a loopback address) on
  // ports the system picks. False when a socket cannot be had.
  bool AddSockets(const std::string& sourceIP, uint32_t uCount);
  // Raises the process's open-file limit as far as needed for uSockets more
  // (up to its hard limit); false when they cannot fit.
  static bool RoomForSockets(uint32_t uSockets);

  // Sends and reads until Stop: one round every uRoundMs, spread evenly over
  // the round, in which every socket acts once (create flood: a create
  // request; stream flood: the create request until it is answered, then
  // the first packet, then kStreamBurst stream datagrams each round until
  // it has sent kStreamDatagrams).
  void Run(uint32_t uRoundMs);
  void Stop() { m_bStop.store(true); }

  // Counted so far (reads from any thread see a consistent enough picture).
  Totals GetTotals() const;

  // Data datagrams each stream-flood socket sends in all: its share of the
  // server's 200 per counting period.
  static const uint32_t kStreamDatagrams = 198;
  static const uint32_t kStreamBurst = 3;

 private:
  struct Peer {
    int fd = -1;
    uint32_t uSessionID = 0;
    uint32_t uWindowStart = 0;
    bool bSession = false;
    bool bEstablished = false;
    uint32_t uStreamSent = 0;  // stream datagrams sent
    uint64_t uSent = 0, uSentBytes = 0, uAnswers = 0, uAnswerBytes = 0;
  };

  void Send(Peer& peer, const void* pData, uint32_t uLen);
  void Read(Peer& peer);
  void Act(Peer& peer);
  void SendStreamDatagram(Peer& peer);

  EMode m_eMode;
  uint16_t m_usServerPort;
  std::vector<Peer> m_Peers;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_uSent{0}, m_uSentBytes{0}, m_uAnswers{0}, m_uAnswerBytes{0}, m_uLargest{0},
      m_uCreateReplies{0}, m_uOverAnswered{0};
};

}  // namespace e2e

#endif  // DGRAMFLOW_TESTS_E2E_FLOODPEERS_H_
