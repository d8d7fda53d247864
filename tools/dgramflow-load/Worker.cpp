// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/Worker.h"

#include <type_traits>

#include "client/ClientSocket.h"
#include "tools/dgramflow-load/TimerWheel.h"

namespace dgfload {

namespace {

// Tracks a session's datagram counters between two services.
class CTrafficWatch {
 public:
  CTrafficWatch(WorkerStatus* status, size_t sessions)
      : m_pStatus(status), m_Last(sessions, CLoadSession::Traffic{0, 0}) {}

  void Note(size_t index, const CLoadSession::Traffic& now) {
    CLoadSession::Traffic& last = m_Last[index];
    if (now.received != last.received || now.dataSent != last.dataSent) {
      const uint64_t t = NowUs();
      if (now.received != last.received) m_pStatus->lastHeardUs.store(t, std::memory_order_relaxed);
      if (now.dataSent != last.dataSent) m_pStatus->lastDataSentUs.store(t, std::memory_order_relaxed);
      last = now;
    }
  }

 private:
  WorkerStatus* m_pStatus;
  std::vector<CLoadSession::Traffic> m_Last;  // by the session's index in the worker's share
};

// One session of the worker's share; the wheel's node comes first so that a
// node handed back by the wheel is its entry.
struct Entry {
  CTimerWheel::Node node;
  CLoadSession* session;
  size_t index;
  bool done;
};
static_assert(std::is_standard_layout<Entry>::value, "a wheel node must convert to its entry");

// The longest readiness wait: how soon the worker notices stop and the
// deadline when no session has anything to do.
const uint32_t kMaxWaitMs = 50;

}  // namespace

void RunWorker(std::vector<std::unique_ptr<CLoadSession>>* sessions, uint32_t ip, uint64_t startUs,
               uint64_t deadlineUs, Shared* shared, WorkerStatus* status, Totals* totals) {
  dgfclient::CSocketPoller poller;
  CTimerWheel wheel(NowUs());
  std::vector<Entry> entries(sessions->size());
  size_t live = 0;
  for (size_t i = 0; i < sessions->size(); ++i) {
    CLoadSession* s = (*sessions)[i].get();
    entries[i] = Entry{CTimerWheel::Node(), s, i, false};
    if (s->Start(ip, startUs, *totals, &poller, &entries[i])) {
      wheel.Schedule(&entries[i].node, 0);  // its first service: as soon as the wheel turns
      ++live;
    } else {
      entries[i].done = true;
      shared->finished.fetch_add(1);  // refused by the peer library: done at once
    }
  }
  CTrafficWatch watch(status, sessions->size());
  // Services e, counts it finished when it just got done, and files it under
  // its next deadline.
  auto service = [&](Entry* e) {
    CLoadSession* s = e->session;
    watch.Note(e->index, s->Service(*totals, shared->echoes));
    if (!e->done && s->Done()) {
      e->done = true;
      --live;
      shared->finished.fetch_add(1);
    }
    const uint64_t due = s->NextDeadlineUs(NowUs());
    if (due == UINT64_MAX)
      wheel.Cancel(&e->node);
    else
      wheel.Schedule(&e->node, due);
  };
  std::vector<void*> ready(256);
  std::vector<CTimerWheel::Node*> due;
  due.reserve(sessions->size());
  uint32_t lastOpened = 0;
  while (live != 0 && !shared->stop.load(std::memory_order_relaxed)) {
    const uint32_t n = poller.Wait(wheel.MsUntilNext(NowUs(), kMaxWaitMs), ready.data(), uint32_t(ready.size()));
    for (uint32_t i = 0; i < n; ++i) service(static_cast<Entry*>(ready[i]));
    const uint64_t now = NowUs();
    due.clear();
    wheel.Expire(now, &due);
    for (CTimerWheel::Node* node : due) service(reinterpret_cast<Entry*>(node));
    if (totals->opened != lastOpened) {
      shared->opened.fetch_add(uint32_t(totals->opened - lastOpened));
      lastOpened = uint32_t(totals->opened);
    }
    if (now > deadlineUs) break;
  }
  for (auto& s : *sessions) s->Finish(*totals);
}

}  // namespace dgfload
