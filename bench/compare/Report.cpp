// SPDX-License-Identifier: MIT
#include "bench/compare/Report.h"

#include <algorithm>
#include <cstdarg>
#include <functional>

namespace dgfcompare {

namespace {

const char* const kDash = "—";

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 bytes, so text of unbounded length is better joined as strings. The
// attribute on the declaration lets the compiler check the arguments against the format.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// About three significant digits, never an exponent.
std::string Num(double x) {
  // For example 123.4 gives "123", 12.34 gives "12.3" and 0.123 gives "0.12".
  if (x >= 100) return Format("%.0f", x);
  if (x >= 1) return Format("%.1f", x);
  return Format("%.2f", x);
}

// A count with a unit chosen by the largest value of its range.
struct Scale {
  double div;
  // Carries its own leading space, so it can be appended directly to the number.
  const char* unit;
};
// Thousands start at 10 000, not 1 000, so counts of up to four digits are printed exactly: 9999
// stays "9999", while 12345 becomes "12.3 k".
Scale ScaleFor(double max) {
  if (max >= 1e6) return {1e6, " M"};
  if (max >= 1e4) return {1e3, " k"};
  return {1, ""};
}
std::string Count(double v, Scale s) {
  return s.div == 1 ? Format("%.0f", v) : Num(v / s.div);
}

// "a–b" over the values (one number when they agree), then the unit.
std::string Range(const std::vector<double>& v, const char* unit, bool bCounts = false) {
  if (v.empty()) return kDash;
  const auto mm = std::minmax_element(v.begin(), v.end());
  // The largest value sets the scale for both ends, because the unit is printed once: counts of
  // 500 and 12000 give "0.50–12.0 k".
  const Scale s = bCounts ? ScaleFor(*mm.second) : Scale{1, ""};
  const std::string lo = bCounts ? Count(*mm.first, s) : Num(*mm.first);
  const std::string hi = bCounts ? Count(*mm.second, s) : Num(*mm.second);
  // The formatted texts are compared, not the values, so 12.31 and 12.34 print as a single "12.3".
  return (lo == hi ? lo : lo + "–" + hi) + s.unit + unit;
}

// Rounds that did not run are left out, so the result can be shorter than row.rounds and its index
// is not a round number. It is empty when the system ran in no round.
std::vector<double> Collect(const RowResults& row, int backend, const std::function<double(const Measurement&)>& f) {
  std::vector<double> v;
  for (const auto& round : row.rounds)
    if (round[static_cast<size_t>(backend)].bRan) v.push_back(f(round[static_cast<size_t>(backend)]));
  return v;
}

bool Any(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return x != 0; });
}

// Gives the reason from the first round that has one; later reasons are not shown.
std::string Skipped(const RowResults& row, int backend) {
  for (const auto& round : row.rounds)
    if (!round[static_cast<size_t>(backend)].skipped.empty())
      return std::string(kDash) + " (" + round[static_cast<size_t>(backend)].skipped + ")";
  return kDash;
}

std::string SummaryCell(const RowResults& row, int backend) {
  const Workload& w = row.workload;
  // The constant 0.0 only serves to count the rounds that ran. Returning here when there are none
  // guarantees that the lists below are not empty, which the dereferenced min_element needs.
  if (Collect(row, backend, [](const Measurement&) { return 0.0; }).empty()) return Skipped(row, backend);
  std::string cell;
  const auto connected = Collect(row, backend, [](const Measurement& m) { return double(m.uConnected); });
  if (w.IsIdle()) {
    cell = Range(Collect(row, backend, [](const Measurement& m) { return m.fRssPerSession; }), " B per session");
    // One round short of its sessions is enough to add the connected range; when every round
    // connected them all, nothing is said.
    if (*std::min_element(connected.begin(), connected.end()) < w.uSessions)
      cell += ", " + Range(connected, "", true) + " of " + std::to_string(w.uSessions) + " connected";
    return cell;
  }
  if (w.IsBulk())
    cell = Range(Collect(row, backend, [](const Measurement& m) { return m.fRate; }), " MB/s");
  else
    cell = Range(Collect(row, backend, [](const Measurement& m) { return m.fRate / 1000; }), " k echoes/s");
  cell += ", p50 " + Range(Collect(row, backend, [](const Measurement& m) { return m.fP50Ms; }), " ms");
  cell += ", p99 " + Range(Collect(row, backend, [](const Measurement& m) { return m.fP99Ms; }), " ms");
  const auto missing = Collect(row, backend, [](const Measurement& m) { return double(m.uMissing); });
  if (Any(missing)) {
    // Taking round 0 works even if that round was skipped, since Measure sets uExpected before its
    // first check and it depends on the workload alone. With 1000 sessions of 200 messages and 0
    // to 35 echoes missing, the text is "0–35 of 200 k echoes missing".
    const Scale s = ScaleFor(double(row.rounds[0][static_cast<size_t>(backend)].uExpected));
    cell += ", " + Range(missing, "", true) + " of " +
            Count(double(row.rounds[0][static_cast<size_t>(backend)].uExpected), s) + s.unit + " echoes missing";
  } else {
    cell += ", all echoed";
  }
  const auto drops = Collect(row, backend, [](const Measurement& m) { return double(m.uServerDrops + m.uClientDrops); });
  if (Any(drops)) cell += ", " + Range(drops, " kernel drops", true);
  const auto failed = Collect(row, backend, [](const Measurement& m) {
    // The bracket counts sessions that had neither connected nor failed when the wait for
    // connections ended. With 1000 sessions, 990 connected, 4 failed and 3 lost later, the sum is
    // 4 + 3 + 6 = 13.
    return double(m.uConnectFailed + m.uSessionsLost + (m.uSessions - m.uConnected - m.uConnectFailed));
  });
  if (Any(failed)) cell += ", " + Range(failed, " sessions failed or lost", true);
  return cell;
}

// DgramFlow ÷ ENet per round in which both ran.
std::string RatioCell(const RowResults& row) {
  std::vector<double> ratios;
  for (const auto& round : row.rounds) {
    const Measurement& e = round[BACKEND_ENET];
    const Measurement& d = round[BACKEND_DGRAMFLOW];
    // Ratios pair the two systems within the same round, so a round that only one of them
    // completed contributes nothing.
    if (!e.bRan || !d.bRan) continue;
    // Idle rows compare memory, where a ratio below 1 means DgramFlow uses less; the others
    // compare rates, where above 1 means it is faster.
    const double a = row.workload.IsIdle() ? d.fRssPerSession : d.fRate;
    const double b = row.workload.IsIdle() ? e.fRssPerSession : e.fRate;
    // Keeps out a division by zero, for instance when ENet echoed nothing and its rate stayed 0.
    if (b > 0) ratios.push_back(a / b);
  }
  if (ratios.empty()) return kDash;
  std::string cell = Range(ratios, "");
  if (row.workload.IsIdle()) cell += "× ENet's";
  return cell;
}

std::string Ms(double ms) { return Num(ms); }

}  // namespace

void PrintSummary(const std::vector<RowResults>& rows, FILE* out) {
  std::fprintf(out,
               "| workload (64 B acknowledged messages, 200 per session, unless said) | ENet | DgramFlow | "
               "ratio |\n|---|---|---|---|\n");
  for (const RowResults& row : rows) {
    std::fprintf(out, "| %s | %s | %s | %s |\n", row.workload.title.c_str(), SummaryCell(row, BACKEND_ENET).c_str(),
                 SummaryCell(row, BACKEND_DGRAMFLOW).c_str(), RatioCell(row).c_str());
  }
}

void PrintDetails(const std::vector<RowResults>& rows, FILE* out) {
  std::fprintf(out,
               "| workload | system | round | rate | round trip p50 / p99 / max | echoed | missing | sessions "
               "connected / failed / lost | kernel drops server / clients | client datagrams sent / received / lost to injection | "
               "client resends | server CPU | generator CPU | run | ended | load |\n"
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const RowResults& row : rows) {
    const Workload& w = row.workload;
    for (size_t r = 0; r < row.rounds.size(); ++r) {
      for (int b = 0; b < 2; ++b) {
        const Measurement& m = row.rounds[r][static_cast<size_t>(b)];
        const char* name = BackendName(static_cast<Backend>(b));
        if (!m.bRan) {
          std::fprintf(out, "| %s | %s | %zu | %s (%s) |||||||||||||\n", w.key.c_str(), name, r + 1, kDash,
                       m.skipped.c_str());
          continue;
        }
        std::string rate, rtt;
        if (w.IsIdle()) {
          const double growth =
              m.uConnected != 0 ? (double(m.uRssAfter) - double(m.uRssBefore)) / double(m.uConnected) : 0;
          rate = Format("%.0f B per session; RSS bare %.1f, started %.1f, with the sessions %.1f MiB (%.0f B per "
                        "session since started)",
                        m.fRssPerSession, m.uRssBare / 1048576.0, m.uRssBefore / 1048576.0, m.uRssAfter / 1048576.0,
                        growth);
          rtt = kDash;
        } else {
          rate = w.IsBulk() ? Format("%.1f MB/s", m.fRate) : Format("%.1f k echoes/s", m.fRate / 1000);
          rtt = Ms(m.fP50Ms) + " / " + Ms(m.fP99Ms) + " / " + Ms(m.fMaxMs) + " ms";
        }
        const std::string resends = b == BACKEND_DGRAMFLOW ? std::to_string(m.link.uResends) : kDash;
        const uint64_t notConnected = m.uSessions - m.uConnected;
        std::fprintf(out,
                     "| %s | %s | %zu | %s | %s | %llu of %llu | %llu | %llu / %llu / %llu | %llu / %llu | %llu / "
                     "%llu / %llu | %s | %.0f %% | %.0f %% | %.1f s | %s | %s |\n",
                     w.key.c_str(), name, r + 1, rate.c_str(), rtt.c_str(), (unsigned long long)m.uEchoed,
                     (unsigned long long)m.uExpected, (unsigned long long)m.uMissing,
                     (unsigned long long)m.uConnected, (unsigned long long)notConnected,
                     (unsigned long long)m.uSessionsLost, (unsigned long long)m.uServerDrops,
                     (unsigned long long)m.uClientDrops, (unsigned long long)m.link.uDatagramsSent,
                     (unsigned long long)m.link.uDatagramsReceived, (unsigned long long)m.link.uInjectedLosses,
                     resends.c_str(), m.fServerCores * 100,
                     m.fGeneratorCores * 100, m.fRunS, m.endedBy.c_str(), m.load.c_str());
        if (m.uDirectionSamples != 0)
          std::fprintf(out, "| | | | client to server p50 / p99 / max %s / %s / %s ms, server to client %s / %s / %s ms "
                            "(%zu streams) |||||||||||||\n",
                       Ms(m.fUpP50Ms).c_str(), Ms(m.fUpP99Ms).c_str(), Ms(m.fUpMaxMs).c_str(), Ms(m.fDownP50Ms).c_str(),
                       Ms(m.fDownP99Ms).c_str(), Ms(m.fDownMaxMs).c_str(), m.uDirectionSamples);
        if (m.uWrong + m.uDuplicated + m.uLate != 0)
          std::fprintf(out, "| | | | wrong echoes %llu, duplicated %llu, late %llu |||||||||||||\n",
                       (unsigned long long)m.uWrong, (unsigned long long)m.uDuplicated, (unsigned long long)m.uLate);
      }
    }
  }
}

// Returns the text without a line end. The rates have one fixed decimal here, while the times go
// through Num as in the tables.
std::string OneLine(const Workload& w, const Measurement& m) {
  if (!m.bRan) return std::string(kDash) + " (" + m.skipped + ")";
  if (w.IsIdle())
    return Format("%.0f B per session, %llu of %u connected", m.fRssPerSession, (unsigned long long)m.uConnected,
                  w.uSessions);
  return (w.IsBulk() ? Format("%.1f MB/s", m.fRate) : Format("%.1f k echoes/s", m.fRate / 1000)) +
         Format(", p50 %s ms, p99 %s ms, %llu missing, drops %llu/%llu, server %.0f %%, generator %.0f %% (%s, %.1f s)",
                Ms(m.fP50Ms).c_str(), Ms(m.fP99Ms).c_str(), (unsigned long long)m.uMissing,
                (unsigned long long)m.uServerDrops, (unsigned long long)m.uClientDrops, m.fServerCores * 100,
                m.fGeneratorCores * 100, m.endedBy.c_str(), m.fRunS);
}

}  // namespace dgfcompare
