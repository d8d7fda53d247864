// SPDX-License-Identifier: MIT
#include "bench/compare/Workload.h"

#include <cstring>

namespace dgfcompare {

namespace {

Workload Row(const char* key, const std::string& title, uint32_t uSessions, uint32_t uMessages,
             uint32_t uBytes, uint32_t uWindow, double fLoss) {
  Workload w;
  w.key = key;
  w.title = title;
  w.uSessions = uSessions;
  w.uMessages = uMessages;
  w.uBytes = uBytes;
  w.uWindow = uWindow;
  w.fLoss = fLoss;
  return w;
}

// DgramFlow's fast-recovery mode on both ends (ENet runs as in any row).
Workload FastRecovery(Workload w) {
  w.bFastRecovery = true;
  return w;
}

std::string Thousands(uint32_t n) {
  std::string s = std::to_string(n);
  // Goes from right to left so that an inserted space does not shift the places still to come:
  // 1234567 becomes 1234 567 at index 4, then 1 234 567 at index 1.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), " ");
  return s;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<Workload> StandardWorkloads(uint32_t uIdleSessions) {
  // 64 B messages, 200 per session (the module's whole rate budget per
  // counting period), unless the row says otherwise.
  return {
      Row("msg-1k", "1 000 sessions, one in flight each", 1000, 200, 64, 1, 0.0),
      Row("msg-4k", "4 000 sessions, one in flight each", 4000, 200, 64, 1, 0.0),
      Row("burst-1k", "1 000 sessions, all 200 at once", 1000, 200, 64, 0, 0.0),
      Row("msg-10k", "10 000 sessions, one in flight each", 10000, 200, 64, 1, 0.0),
      Row("bulk", "64 KiB messages, 13 MB in all (200 sessions × 1)", 200, 1, 65536, 1, 0.0),
      Row("bulk-loss", "the same at 5 % injected loss each way", 200, 1, 65536, 1, 0.05),
      FastRecovery(Row("bulk-loss-fast", "64 KiB at 5 % loss each way, fast recovery", 200, 1, 65536, 1, 0.05)),
      Row("idle", "idle sessions (" + Thousands(uIdleSessions) + "), server RSS per session",
          uIdleSessions, 0, 0, 0, 0.0),
  };
}

void FillPayload(uint32_t uSession, uint32_t uMessage, uint8_t* pData, uint32_t uLen) {
  uint8_t head[kPayloadIdBytes];
  Store32(head, uSession);
  Store32(head + 4, uMessage);
  const uint32_t n = uLen < kPayloadIdBytes ? uLen : kPayloadIdBytes;
  std::memcpy(pData, head, n);
  // The multiplier is odd, so different session and message pairs give different starting values
  // modulo 2^64.
  uint64_t x = (uint64_t(uSession) << 32 | uMessage) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (uint32_t i = n; i < uLen; ++i) {
    // x is mixed anew every eight bytes and handed out low byte first: byte 8 takes bits 0 to 7,
    // byte 15 takes bits 56 to 63, byte 16 starts the next mix.
    if ((i & 7) == 0 || i == n) {
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      x ^= x >> 29;
    }
    pData[i] = static_cast<uint8_t>(x >> (8 * (i & 7)));
  }
}

bool PayloadIds(const uint8_t* pData, uint32_t uLen, uint32_t* pSession, uint32_t* pMessage) {
  // On false both outputs keep their old values.
  if (uLen < kPayloadIdBytes) return false;
  *pSession = Load32(pData);
  *pMessage = Load32(pData + 4);
  return true;
}

}  // namespace dgfcompare
