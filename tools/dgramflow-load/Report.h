// SPDX-License-Identifier: MIT
// The load tool's report: the summary lines on stdout and, with --json, the
// same results as one JSON object on the last line. Percentiles of nothing
// (no echo of that kind came back) are "n/a" in the text and null in JSON.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_REPORT_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_REPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/dgramflow-load/Flood.h"
#include "tools/dgramflow-load/Options.h"
#include "tools/dgramflow-load/Totals.h"

namespace dgfload {

// Index of the p-th percentile (0 to 1) among n > 0 sorted samples: the
// nearest rank. The summary, the JSON and the HTML page all take it so.
inline size_t PercentileIndex(size_t n, double p) { return std::min(n - 1, size_t(p * double(n - 1) + 0.5)); }

// How the run went, beside the sessions' counters.
struct RunInfo {
  uint64_t startUs = 0;
  uint64_t endUs = 0;
  bool interrupted = false;    // SIGINT or SIGTERM ended it
  uint32_t silences = 0;       // times the server went silent while we waited for it
  double longestSilenceS = 0;  // seconds
  bool silentAtEnd = false;
  double silentSinceS = 0;     // seconds into the run, when silent at the end
  uint32_t connectTimeoutS = 0;
  std::string commandLine;     // as given, for the HTML report
};

// Prints the report, with the flood's figures when there was one (pFlood),
// and writes the HTML page of --report. True when every echo came back
// exactly (with injected loss, lost echoes of unacknowledged packets and
// streams over budget excepted), the run was not interrupted and the page,
// if asked for, was written.
bool PrintReport(const Options& o, Totals& t, const RunInfo& run, const FloodFigures* pFlood);

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_REPORT_H_
