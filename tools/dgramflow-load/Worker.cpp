#include "tools/dgramflow-load/Worker.h"

#include "client/ClientSocket.h"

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

}  // namespace

void RunWorker(std::vector<std::unique_ptr<CLoadSession>>* sessions, uint32_t ip, uint64_t startUs,
               uint64_t deadlineUs, Shared* shared, WorkerStatus* status, Totals* totals) {
  dgfclient::CSocketPoller poller;
  struct Entry {
    CLoadSession* session;
    size_t index;
  };
  std::vector<Entry> entries(sessions->size());
  std::vector<Entry*> live, done;
  for (size_t i = 0; i < sessions->size(); ++i) {
    CLoadSession* s = (*sessions)[i].get();
    entries[i] = Entry{s, i};
    if (s->Start(ip, startUs, *totals, &poller, &entries[i])) {
      live.push_back(&entries[i]);
    } else {
      shared->finished.fetch_add(1);  // refused by the peer library: done at once
    }
  }
  CTrafficWatch watch(status, sessions->size());
  auto service = [&](Entry* e) { watch.Note(e->index, e->session->Service(*totals, shared->echoes)); };
  std::vector<void*> ready(256);
  uint64_t lastSweep = 0, lastIdleSweep = 0;
  uint32_t lastOpened = 0;
  while (!live.empty() && !shared->stop.load(std::memory_order_relaxed)) {
    const uint32_t n = poller.Wait(2, ready.data(), uint32_t(ready.size()));
    for (uint32_t i = 0; i < n; ++i) service(static_cast<Entry*>(ready[i]));
    const uint64_t now = NowUs();
    if (now - lastSweep >= 10000) {  // timers and the send schedule of every session
      lastSweep = now;
      for (size_t i = 0; i < live.size();) {
        service(live[i]);
        if (live[i]->session->Done()) {
          done.push_back(live[i]);
          live[i] = live.back();
          live.pop_back();
          shared->finished.fetch_add(1);
        } else {
          ++i;
        }
      }
      if (totals->opened != lastOpened) {
        shared->opened.fetch_add(uint32_t(totals->opened - lastOpened));
        lastOpened = uint32_t(totals->opened);
      }
      if (now > deadlineUs) break;
    }
    if (now - lastIdleSweep >= 500000) {
      lastIdleSweep = now;
      for (Entry* e : done) service(e);
    }
  }
  for (auto& s : *sessions) s->Finish(*totals);
}

}  // namespace dgfload
