// SPDX-License-Identifier: MIT
// CPeerCore: the send scheduler. Packets and streams start in the order the
// application submitted them, as the rate budget allows; every datagram
// leaves through SendRaw. Also the round-trip and reply figures.
#include "client/PeerCore.h"
#include "platform/Port.h"
#include "protocol/FastRecovery.h"

namespace dgfclient {

namespace {

// Budget kept free beside a stream's own packets for its resends, so that a
// stream starts only when it can most likely finish within the window.
uint32_t StreamReserve(uint32_t uPackets) { return uPackets / 8 + 1; }

// Added to twice the round trip for a stream's first resend: room for the
// round trip's spread on a busy server.
const uint32_t kStreamRetryMarginMs = 20;

}  // namespace

void CPeerCore::Dispatch(uint32_t now) {
  for (;;) {
    const bool havePacket = m_uOutCount != 0;
    const bool haveStream = !m_StreamQueue.empty();
    if (!havePacket && !haveStream) return;
    const OutPacket* p = havePacket ? &m_OutRing[m_uOutHead] : nullptr;
    const bool packetFirst =
        havePacket && (!haveStream ||
                       static_cast<int32_t>(p->uTicket - m_StreamQueue.front()->Ticket()) < 0);
    const uint32_t available = m_Budget.Available(now);
    const uint32_t committed = Committed();
    const uint32_t free = available > committed ? available - committed : 0;
    if (packetFirst) {
      if (free < 1) {
        NoteBudgetStall();
        return;
      }
      if (!WindowAllowsNext()) return;
      if (p->bAck && !m_Window.Allows(InFlightMessages())) return;
      SendFirst(*p, now);
      m_uOutHead = (m_uOutHead + 1) % m_OutRing.size();
      --m_uOutCount;
    } else if (!StartNextStream(free, now)) {
      return;
    }
  }
}

// Budget promised to the streams in flight for their first transmissions.
uint32_t CPeerCore::Committed() const {
  uint32_t n = 0;
  for (const auto& s : m_ActiveStreams) n += s->UnsentPackets();
  return n;
}

bool CPeerCore::StartNextStream(uint32_t uFree, uint32_t now) {
  CStreamSender& s = *m_StreamQueue.front();
  if (m_ActiveStreams.size() >= kServerMaxStreams) return false;
  if (m_Budget.Enabled()) {
    uint32_t need = s.PacketCount() + StreamReserve(s.PacketCount());
    if (need > m_Budget.Limit()) need = m_Budget.Limit();
    if (uFree < need) {
      NoteBudgetStall();
      return false;
    }
  }
  if (!m_Window.Allows(InFlightMessages())) return false;
  m_ActiveStreams.push_back(std::move(m_StreamQueue.front()));
  m_StreamQueue.pop_front();
  NoteMessageSent(now);
  m_ActiveStreams.back()->Start(*this, now, Timing());
  return true;
}

bool CPeerCore::CanSendData() {
  if (m_Budget.Available(m_uNow) > 0) return true;
  NoteBudgetStall();
  return false;
}

void CPeerCore::NoteBudgetStall() {
  if (!m_bBudgetStalled) ++m_Stats.uBudgetStalls;
  m_bBudgetStalled = true;
}

void CPeerCore::SendData(const void* pData, uint32_t uLen) {
  m_bBudgetStalled = false;
  m_Budget.Spend(m_uNow);
  ++m_Stats.uDataDatagramsSent;
  SendRaw(pData, uLen);
}

void CPeerCore::SendRaw(const void* pData, uint32_t uLen) {
  ++m_Stats.uDatagramsSent;
  if (!m_SendLink.Pass(pData, uLen)) return;
  if (m_SendLink.Delays())
    m_SendLink.Hold(pData, uLen, m_uServerIP, m_usServerPort, m_uNow);
  else
    m_Socket.SendTo(pData, uLen, m_uServerIP, m_usServerPort);
}

uint32_t CPeerCore::BudgetAvailable() {
  return m_Budget.Enabled() ? m_Budget.Available(port::GetTickCount()) : UINT32_MAX;
}

StreamTiming CPeerCore::Timing() const {
  StreamTiming t;
  t.uRetryMs = m_Config.uStreamRetryMs;
  t.uMaxFirings = m_Config.uStreamFirings;
  // The first resend waits twice the smoothed round trip plus a margin for
  // its spread: a late answer rarely finds its datagram sent again. Without
  // a sample yet it waits the longest interval.
  // Against a module in the fast-recovery mode the key packet follows the
  // same time-out (protocol/FastRecovery.h), 250 ms before any sample.
  const uint32_t rtt = m_Stats.uRoundTripMs;
  uint32_t first;
  if (m_Config.bFastRecovery) {
    first = fastrecovery::RetryMs(FastRoundTrip(), 0);  // with its own floor
  } else {
    first = rtt == 0 ? t.uRetryMs : 2 * rtt + kStreamRetryMarginMs;
    if (first < m_Config.uStreamMinRetryMs) first = m_Config.uStreamMinRetryMs;
  }
  if (first > t.uRetryMs) first = t.uRetryMs;
  t.uFirstRetryMs = first == 0 ? 1 : first;
  t.uKeyRetryMs = m_Config.bFastRecovery ? t.uFirstRetryMs : t.uRetryMs;
  // Long enough for the answer to a resent key packet to come back.
  uint32_t settle = 2 * m_Stats.uRoundTripMs + 20;
  if (settle > t.uRetryMs) settle = t.uRetryMs;
  t.uSettleMs = settle;
  return t;
}

// Samples are whole milliseconds; the average is kept in eighths so that
// rounding does not pull it down (an integer average of samples spread over
// 0 to 10 ms would settle near 1.5 instead of 5).
void CPeerCore::CSmoothed::Add(uint32_t uMs) {
  if (m_uCount++ == 0)
    m_uEighths = uMs * 8;
  else
    m_uEighths = m_uEighths - m_uEighths / 8 + uMs;
}

uint32_t CPeerCore::CSmoothed::Ms() const {
  if (m_uCount == 0) return 0;
  const uint32_t ms = (m_uEighths + 4) / 8;
  return ms == 0 ? 1 : ms;  // 0 means no sample yet
}

// A message answered at its first transmission: an acknowledged packet, the
// opening packet or a stream's key packet.
void CPeerCore::OnRoundTrip(uint32_t uMs) {
  m_Window.OnAnswer(true, uMs);
  m_RoundTrip.Add(uMs);
  m_Stats.uRoundTripMs = m_RoundTrip.Ms();
}

void CPeerCore::NoteStreamResends(const CStreamSender& s, uint64_t uBefore) {
  if (s.Resends() != uBefore) m_Window.OnResend();
}

// The reply figure runs from the first message that nothing from the server
// has followed yet to the next message from the server.
void CPeerCore::NoteMessageSent(uint32_t now) {
  if (m_bAwaitingReply) return;
  m_bAwaitingReply = true;
  m_uAwaitingSince = now;
}

void CPeerCore::NoteReply(uint32_t now) {
  if (!m_bAwaitingReply) return;
  m_bAwaitingReply = false;
  m_Reply.Add(now - m_uAwaitingSince);
  m_Stats.uReplyMs = m_Reply.Ms();
}

}  // namespace dgfclient
