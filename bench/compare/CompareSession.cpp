// SPDX-License-Identifier: MIT
#include "bench/compare/CompareSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace dgfcompare {

namespace {

// One buffer per worker thread for building and checking payloads.
std::vector<uint8_t>& Scratch(uint32_t uLen) {
  thread_local std::vector<uint8_t> buf;
  // Grows but never shrinks, so the buffer may be longer than uLen. The next call on this thread
  // reuses the same bytes, so finish with them first.
  if (buf.size() < uLen) buf.resize(uLen);
  return buf;
}

}  // namespace

const char* BackendName(Backend eBackend) { return eBackend == BACKEND_ENET ? "ENet" : "DgramFlow"; }

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

CCompareSession::CCompareSession(uint32_t uIndex, const Workload& workload, Backend eBackend,
                                 LiveCounters* pLive, WorkerResult* pResult)
    : m_uIndex(uIndex),
      m_Workload(workload),
      m_pLink(MakeLink(eBackend)),
      m_pLive(pLive),
      m_pResult(pResult),
      m_State(workload.uMessages, kUnsent),
      m_SentUs(workload.uMessages, 0),
      m_DeliveredUs(workload.uMessages, 0) {}

bool CCompareSession::Connect(const LinkSettings& settings) {
  // An immediate failure takes the same path as a reported one; m_bOver keeps a second report from
  // counting twice.
  if (m_pLink->Connect(settings)) return true;
  OnConnectFailed();
  return false;
}

void CCompareSession::Begin() {
  m_bBegun = true;
  Pump();
}

void CCompareSession::Pump() {
  m_uLastPumpUs = NowUs();
  if (m_bOver) return;
  m_pLink->Service(*this);
  if (m_bConnected && m_bBegun) SendMore();
  if (m_bUnflushed) {
    m_pLink->Flush();
    m_bUnflushed = false;
  }
  const uint32_t ms = m_pLink->MsUntilTimer();
  // Zero stays zero (due at every sweep) and UINT32_MAX becomes never. Otherwise 25 ms after a
  // pump at 1000000 gives 1025000; the 64-bit factor prevents overflow.
  m_uTimerDueUs = ms == 0 ? 0 : ms == UINT32_MAX ? UINT64_MAX : m_uLastPumpUs + ms * 1000ull;
}

// Adds to the running sums, so call it once per session.
void CCompareSession::CollectCounters() {
  const LinkCounters c = m_pLink->Counters();
  m_pResult->link.uDatagramsSent += c.uDatagramsSent;
  m_pResult->link.uDatagramsReceived += c.uDatagramsReceived;
  m_pResult->link.uResends += c.uResends;
  m_pResult->link.uKernelDrops += c.uKernelDrops;
  m_pResult->link.uInjectedLosses += c.uInjectedLosses;
}

void CCompareSession::SendMore() {
  const Workload& w = m_Workload;
  // A window of 0 means no limit. With a window of 4, sending stops at four in flight until one
  // settles.
  while (m_uNext < w.uMessages && (w.uWindow == 0 || m_uInFlight < w.uWindow)) {
    const uint32_t k = m_uNext;
    std::vector<uint8_t>& buf = Scratch(w.uBytes);
    FillPayload(m_uIndex, k, buf.data(), w.uBytes);
    const uint64_t now = NowUs();
    if (!m_pLink->Send(buf.data(), w.uBytes, k)) break;  // refused for now: again at the next pump
    m_bUnflushed = true;
    m_State[k] = kInFlight;
    m_SentUs[k] = now;
    m_pResult->uFirstSendUs = std::min(m_pResult->uFirstSendUs, now);
    ++m_uInFlight;
    ++m_uNext;
  }
}

void CCompareSession::Settle(uint32_t uCount) {
  m_pLive->uSettled.fetch_add(uCount, std::memory_order_relaxed);
  m_pLive->uLastProgressUs.store(NowUs(), std::memory_order_relaxed);
}

void CCompareSession::FailAllUnsettled() {
  uint32_t n = 0;
  for (uint8_t& s : m_State) {
    if (s == kUnsent || s == kInFlight) {
      s = kFailed;
      ++n;
    }
  }
  m_uInFlight = 0;
  // Ends SendMore's loop for good; the emptied window would otherwise let it send again.
  m_uNext = m_Workload.uMessages;
  m_pResult->uFailed += n;
  m_bOver = true;
  if (n != 0) Settle(n);
}

void CCompareSession::OnConnected() {
  if (m_bConnected) return;
  m_bConnected = true;
  m_pLive->uConnected.fetch_add(1, std::memory_order_relaxed);
  m_pLive->uLastProgressUs.store(NowUs(), std::memory_order_relaxed);
  if (m_bBegun) SendMore();
}

void CCompareSession::OnConnectFailed() {
  if (m_bOver) return;
  m_pLive->uConnectFailed.fetch_add(1, std::memory_order_relaxed);
  FailAllUnsettled();
}

void CCompareSession::OnMessage(const uint8_t* pData, uint32_t uLen) {
  const uint64_t now = NowUs();
  uint32_t s = 0, k = 0;
  if (!PayloadIds(pData, uLen, &s, &k) || s != m_uIndex || k >= m_Workload.uMessages ||
      m_State[k] == kUnsent || uLen != m_Workload.uBytes) {
    ++m_pResult->uWrong;
    return;
  }
  if (m_State[k] == kEchoed) {
    ++m_pResult->uDuplicated;
    return;
  }
  std::vector<uint8_t>& expected = Scratch(uLen);
  FillPayload(s, k, expected.data(), uLen);
  if (std::memcmp(expected.data(), pData, uLen) != 0) {
    ++m_pResult->uWrong;
    return;
  }
  if (m_State[k] == kInFlight) {
    --m_uInFlight;
    m_pResult->rttUs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - m_SentUs[k], UINT32_MAX)));
    if (m_DeliveredUs[k] != 0)
      m_pResult->downUs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - m_DeliveredUs[k], UINT32_MAX)));
    ++m_pResult->uEchoed;
    m_pResult->uBytesEchoed += uLen;
    m_pResult->uLastEchoUs = std::max(m_pResult->uLastEchoUs, now);
    m_State[k] = kEchoed;
    Settle(1);
  } else {
    // Given up by the backend, and its echo came after all: counted as
    // failed already, so it stays out of the figures.
    ++m_pResult->uLate;
  }
  if (m_bBegun) SendMore();
}

void CCompareSession::OnMessageFailed(uint32_t uTag) {
  // Only a message in flight can fail, so a repeated report cannot lower m_uInFlight twice.
  if (uTag >= m_Workload.uMessages || m_State[uTag] != kInFlight) return;
  m_State[uTag] = kFailed;
  --m_uInFlight;
  ++m_pResult->uFailed;
  Settle(1);
  if (m_bBegun) SendMore();
}

void CCompareSession::OnMessageDelivered(uint32_t uTag) {
  // Only before its echo: an echo can overtake the answer that tells it.
  if (uTag >= m_Workload.uMessages || m_State[uTag] != kInFlight || m_DeliveredUs[uTag] != 0) return;
  m_DeliveredUs[uTag] = NowUs();
  m_pResult->upUs.push_back(static_cast<uint32_t>(std::min<uint64_t>(m_DeliveredUs[uTag] - m_SentUs[uTag], UINT32_MAX)));
}

void CCompareSession::OnLost() {
  if (m_bOver) return;
  ++m_pResult->uSessionsLost;
  FailAllUnsettled();
}

}  // namespace dgfcompare
