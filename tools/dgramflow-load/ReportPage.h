// SPDX-License-Identifier: MIT
// CReportPage: the load tool's HTML report (--report FILE.html), one page
// to open in any browser: the run's verdict and summary figures, charts of
// echoes per second and of the round trips' percentiles over the run, the
// round trips' histogram, the sessions' connect times, the peers' resends
// and waits for the rate budget, and the run's options.
//
// The page is self-contained: styles and the charts (SVG) are inline, it
// holds no script and no link, and its content security policy forbids the
// browser to fetch anything, so it shows the same offline, mailed or
// archived. Every figure of the summary is the value of the JSON line
// (--json) as that line writes it, marked with its key (data-key), and the
// charts' captions give their totals the same way, so what the page shows
// can be checked against the JSON.
//
// Thread-safety: none; made and written on the main thread after the run.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_REPORTPAGE_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_REPORTPAGE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/dgramflow-load/Options.h"
#include "tools/dgramflow-load/Totals.h"

namespace dgfload {

struct RunInfo;

// The JSON line's fields by key ("rtt_ms.p50" for the p50 of rtt_ms), with
// their values as the line writes them.
typedef std::vector<std::pair<std::string, std::string>> JsonValues;

class CReportPage {
 public:
  // Takes what it charts from t: call it before anything reorders t's
  // samples (the percentiles of the summary do).
  CReportPage(const Options& o, const Totals& t, const RunInfo& run);

  // Writes the page to path. False, with the reason in *pError, when the
  // file cannot be written.
  bool Write(const std::string& path, const JsonValues& values, std::string* pError) const;

  // True when path can be written (created or truncated later): checked
  // before the run, so that it does not end without its report.
  static bool CanWrite(const std::string& path, std::string* pError);

 private:
  // Round trips of one kind in each time bin (milliseconds).
  struct Percentiles {
    std::vector<double> p50, p90, p99;
    std::vector<bool> has;
  };
  // Counts in bins from edges[i] to edges[i + 1] (milliseconds).
  struct Histogram {
    std::vector<double> edges;
    std::vector<double> counts;
    uint64_t total = 0;
  };
  static Percentiles BinPercentiles(const std::vector<uint32_t>& rttUs, const std::vector<uint32_t>& atMs,
                                    uint32_t binMs, size_t bins);
  static Histogram LogHistogram(const std::vector<uint32_t>& us);
  static std::string HistogramSvg(const char* title, const char* yUnit, const char* name, const char* colour,
                                  const Histogram& h);
  std::vector<double> PerSecond(const std::vector<uint32_t>& perTick) const;
  std::string Charts() const;
  std::string OptionsTable() const;

  const Options& m_o;
  const RunInfo& m_run;
  uint32_t m_uBinMs = 0;
  double m_dSpanS = 0;  // the run, from the start to the end
  size_t m_uBins = 0;
  std::vector<double> m_BinStartS, m_BinEndS, m_BinMidS;
  std::vector<double> m_EchoesPerS;
  uint64_t m_uEchoes = 0;
  Percentiles m_PacketRtt, m_StreamRtt;
  Histogram m_PacketHist, m_StreamHist, m_ConnectHist;
  std::vector<double> m_PacketResends, m_StreamResends, m_BudgetWaits;  // per second, by bin
  uint64_t m_uPacketResends = 0, m_uStreamResends = 0, m_uBudgetWaits = 0;
};

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_REPORTPAGE_H_
