// SPDX-License-Identifier: MIT
// CCongestionWindow: how many acknowledged messages one peer may have in
// flight at once, so that a burst from the application reaches the server
// as a flow it can drain instead of a flood its socket drops.
//
// The unit is a message in flight: an acknowledged single packet between
// its first transmission and its acknowledgement (or its last resend), or a
// stream between its start and its end (a stream has one segment in flight
// at a time). Unacknowledged single packets are not counted (nothing tells
// when they arrive), though they keep their place in the peer's queue
// behind what was submitted before them. The window opens in two phases,
// as TCP's does:
//
//   slow start   from kInitial, one more for every answer: doubles per
//                round trip, up to the threshold (kMaximum at first);
//   avoidance    above the threshold, one more per window of answers.
//
// It closes on congestion: a resend (a message was lost or its answer was),
// or a round-trip sample more than kDelayMarginMs above the shortest seen
// (the server's socket is filling: a queue forms before anything drops,
// and on a fast link loss shows only after the 4 s resend timer). Then the
// threshold and the window become half the window, at least kMinimum, and
// no further cut comes until as many answers have come as the window held:
// the answers to what was sent before the cut tell nothing new. Answers in
// that time do not open the window either.
//
// kMaximum is the most the module's window lets a peer have in flight
// anyway (64 acknowledged packets), so a fully open window changes nothing
// against the peer's fixed limits.
//
// Thread-safety: none; owned by one CPeerCore, run on the thread that
// drives the peer.
#ifndef DGRAMFLOW_CLIENT_CONGESTIONWINDOW_H_
#define DGRAMFLOW_CLIENT_CONGESTIONWINDOW_H_

#include <cstdint>

namespace dgfclient {

class CCongestionWindow {
 public:
  static constexpr uint32_t kInitial = 2;
  static constexpr uint32_t kMinimum = 1;
  static constexpr uint32_t kMaximum = 64;
  static constexpr uint32_t kDelayMarginMs = 50;

  CCongestionWindow() { Reset(); }

  // Back to the start, for a new connection.
  void Reset();

  uint32_t Size() const { return m_uSize; }
  uint32_t Threshold() const { return m_uThreshold; }
  // True when one more message may start with uInFlight in flight.
  bool Allows(uint32_t uInFlight) const { return uInFlight < m_uSize; }

  // A message (or a stream's segment) was answered. bSample: it went out
  // once and uRoundTripMs is its round trip; false after a resend, whose
  // answer cannot be matched to one transmission.
  void OnAnswer(bool bSample, uint32_t uRoundTripMs);
  // Something in flight was sent again.
  void OnResend();

 private:
  void Cut();

  uint32_t m_uSize;
  uint32_t m_uThreshold;
  uint32_t m_uAnswered;      // answers towards the next step in avoidance
  uint32_t m_uHold;          // answers still to come before another cut
  uint32_t m_uMinRoundTrip;  // shortest sample, UINT32_MAX before the first
};

}  // namespace dgfclient

#endif  // DGRAMFLOW_CLIENT_CONGESTIONWINDOW_H_
