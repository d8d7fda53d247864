// SPDX-License-Identifier: MIT
// The timing of streams in the fast-recovery mode, shared by the module and
// the peer library: both ends must agree on it, because the receiving end
// tells a resent key packet from the next segment's by how soon it comes.
//
// By default a stream's waits are fixed: the module resends a key packet or
// missing data every 3000 ms (five firings), waits 6000 ms for late answers
// to resent key packets, and takes a copy of the key packet that closed a
// segment for a resend only from 500 ms after that close, so peers resend
// key packets no sooner than every 1000 ms. In the fast-recovery mode every
// one of these waits follows the measured round trip instead:
//   - a resend (key packet or missing data) comes RetryMs() after the last
//     transmission or progress: twice the round trip plus a margin, at least
//     kMinRetryMs, doubling with every firing without progress up to
//     kMaxRetryMs; a segment still gives up only kSegmentBudgetMs after its
//     first transmission, as it would after the five fixed firings;
//   - late answers to resent copies are waited for SettleMs(): a few round
//     trips and a margin for the spread of the delay, not 6000 ms;
//   - a receiver takes a key packet identical to the one that closed the
//     previous segment for a resend of it once RepeatKeyMs() have passed
//     since the close: more than a round trip and its spread (the next
//     segment's key packet comes within that), less than the sender's first
//     resend time-out. Senders in this mode also never close two
//     consecutive segments with byte-identical key packets.
// A datagram that the network holds back for longer than the settle time
// can be taken for one of a later segment: the price of the mode, which
// suits links whose delay varies by less than that (mobile and Wi-Fi links
// with loss, not links that hold datagrams back for seconds).
//
// Plain functions of their arguments; any thread.
#ifndef DGRAMFLOW_PROTOCOL_FASTRECOVERY_H_
#define DGRAMFLOW_PROTOCOL_FASTRECOVERY_H_

#include <cstdint>

#include "protocol/WireRules.h"

namespace fastrecovery {

constexpr uint32_t kMinRetryMs = 5;          // the shortest resend time-out
constexpr uint32_t kRetryMarginMs = 5;       // added to twice the round trip
constexpr uint32_t kMaxRetryMs = 1000;       // the longest, after backing off
constexpr uint32_t kInitialRetryMs = 250;    // before any round trip is measured
constexpr uint32_t kSegmentBudgetMs = kSegmentTimerMs * kSegmentTimerFirings;  // a segment gives up no sooner
constexpr uint32_t kSettleRoundTrips = 4;
constexpr uint32_t kSettleMarginMs = 50;
constexpr uint32_t kMaxSettleMs = 6000;      // the fixed timing's settle time
constexpr uint32_t kRepeatFloorMs = 3;
constexpr uint32_t kRepeatMarginMs = 2;
constexpr uint32_t kMaxRepeatMs = kKeyRepeatMs;  // the fixed timing's window
constexpr uint32_t kNoRoundTrip = 0xFFFFFFFFu;

// The resend time-out after uFirings firings without progress, for a
// smoothed round trip of uRoundTripMs (kNoRoundTrip: none measured yet).
inline uint32_t RetryMs(uint32_t uRoundTripMs, uint32_t uFirings) {
  uint32_t ms = kInitialRetryMs;
  if (uRoundTripMs != kNoRoundTrip) {
    ms = uRoundTripMs > kMaxRetryMs ? kMaxRetryMs : 2 * uRoundTripMs + kRetryMarginMs;
    if (ms < kMinRetryMs) ms = kMinRetryMs;
  }
  for (uint32_t i = 0; i < uFirings && ms < kMaxRetryMs; ++i) ms *= 2;
  return ms > kMaxRetryMs ? kMaxRetryMs : ms;
}

// How long answers to resent copies are waited for.
inline uint32_t SettleMs(uint32_t uRoundTripMs) {
  if (uRoundTripMs == kNoRoundTrip || uRoundTripMs >= kMaxSettleMs / kSettleRoundTrips) return kMaxSettleMs;
  const uint32_t ms = kSettleRoundTrips * uRoundTripMs + kSettleMarginMs;
  return ms > kMaxSettleMs ? kMaxSettleMs : ms;
}

// From how long after a segment's close a copy of its key packet is taken
// for a resend of it. Below RetryMs(uRoundTripMs, 0) with a margin of half a
// round trip plus 3 ms.
inline uint32_t RepeatKeyMs(uint32_t uRoundTripMs) {
  if (uRoundTripMs == kNoRoundTrip || uRoundTripMs >= kMaxRepeatMs) return kMaxRepeatMs;
  const uint32_t ms = uRoundTripMs + uRoundTripMs / 2 + kRepeatMarginMs;
  if (ms < kRepeatFloorMs) return kRepeatFloorMs;
  return ms > kMaxRepeatMs ? kMaxRepeatMs : ms;
}

}  // namespace fastrecovery

#endif  // DGRAMFLOW_PROTOCOL_FASTRECOVERY_H_
