// SPDX-License-Identifier: MIT
// What an off-path attacker of the echo host needs, on loopback:
//
//   CForger       sends UDP datagrams with any source address and port (a raw
//                 socket; needs root or CAP_NET_RAW), so that they seem to come
//                 from a peer that never sent them;
//   CProbe        a plain UDP socket of the attacker's own, bound to a loopback
//                 address, that asks for sessions and reads the create replies
//                 (the session id and the window start);
//   COldGenerator the receive path's former generator - the runtime's linear
//                 congruential one, seeded with the calendar time when the
//                 receive thread starts, three numbers per session (the id's
//                 random part, the send thread, the window start) - and the
//                 search an attacker runs for its seed.
//
// Threading: each object belongs to the test's thread.
#ifndef DGRAMFLOW_TESTS_E2E_FORGERY_H_
#define DGRAMFLOW_TESTS_E2E_FORGERY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// IPv4 addresses in the network library's form: first octet in the low byte.
inline uint32_t Loopback(uint8_t uLast) { return 127u | (uint32_t(uLast) << 24); }

class CForger {
 public:
  CForger();
  ~CForger();
  CForger(const CForger&) = delete;
  CForger& operator=(const CForger&) = delete;

  // False when no raw socket could be had (then nothing can be sent).
  bool IsOpen() const { return m_fd >= 0; }
  // One UDP datagram from uSrcIP:usSrcPort to 127.0.0.1:usDstPort.
  bool Send(uint32_t uSrcIP, uint16_t usSrcPort, uint16_t usDstPort, const void* pData, uint32_t uLen);

 private:
  int m_fd;
};

class CProbe {
 public:
  struct Reply {
    uint32_t uSessionID = 0;
    uint32_t uWindowStart = 0;
  };
  // Binds to uIP (a loopback address) on a port the system picks.
  explicit CProbe(uint32_t uIP);
  ~CProbe();
  CProbe(const CProbe&) = delete;
  CProbe& operator=(const CProbe&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  uint16_t LocalPort() const { return m_usPort; }
  // A create request to 127.0.0.1:usServerPort; true when its reply came
  // within timeoutMs.
  bool Open(uint16_t usServerPort, Reply* pReply, int timeoutMs = 1000);
  // Datagrams that arrived, without waiting; each one's bytes.
  std::vector<std::string> Receive();

 private:
  int m_fd;
  uint16_t m_usPort;
};

class COldGenerator {
 public:
  explicit COldGenerator(uint32_t uSeed) : m_uState(uSeed) {}
  uint32_t Next() {
    m_uState = m_uState * 214013u + 2531011u;
    return (m_uState >> 16) & 0x7FFF;
  }

  // What the old receive path made of the k-th session of a fresh host
  // (k from 0), from the three numbers drawn for it: its id (serial k) and
  // its window start without the tick count's part.
  static uint32_t Id(uint32_t uSerial, uint32_t uIdDraw) { return uIdDraw % 1024 + uSerial * 1025; }
  static uint32_t WindowStartBase(uint32_t uSerial, uint32_t uWindowDraw) {
    return (uSerial + 1 + uWindowDraw) % 15707935u + 4074u;
  }
  // Whether uWindowStart is WindowStartBase plus some tick count & 0xF1FF.
  static bool TickPartFits(uint32_t uWindowStart, uint32_t uBase) {
    const uint32_t part = uWindowStart - uBase;
    return uWindowStart >= uBase && (part & ~0xF1FFu) == 0;
  }

  struct Fit {
    uint32_t uSeed;
    uint32_t uFirstDraw;  // the draw that made the first observed session's id
  };
  // Every seed in [uFromSeed, uToSeed] and start among the first uMaxStart
  // draws under which the observed sessions - created one after the other
  // as the first sessions of a fresh host, serials 0, 1, 2, ... - come out
  // as observed: ids and window starts.
  static std::vector<Fit> Search(const std::vector<CProbe::Reply>& observed, uint32_t uFromSeed, uint32_t uToSeed,
                                 uint32_t uMaxStart);

 private:
  uint32_t m_uState;
};

}  // namespace e2e

#endif  // DGRAMFLOW_TESTS_E2E_FORGERY_H_
