// SPDX-License-Identifier: MIT
// The comparison's output: the summary table (one row per workload, each
// system's figures as the range over the rounds, and the ratio) and the
// details of every measurement, both as Markdown tables.
//
// Thread-safety: none needed; called from the main thread after the runs.
#ifndef DGRAMFLOW_BENCH_COMPARE_REPORT_H_
#define DGRAMFLOW_BENCH_COMPARE_REPORT_H_

#include <cstdio>
#include <string>
#include <vector>

#include "bench/compare/Measure.h"
#include "bench/compare/Workload.h"

namespace dgfcompare {

// The measurements of one workload: rounds[r][backend].
struct RowResults {
  Workload workload;
  std::vector<std::vector<Measurement>> rounds;
};

void PrintSummary(const std::vector<RowResults>& rows, FILE* out);
void PrintDetails(const std::vector<RowResults>& rows, FILE* out);
// One measurement on one line, for the progress output.
std::string OneLine(const Workload& workload, const Measurement& m);

}  // namespace dgfcompare

#endif  // DGRAMFLOW_BENCH_COMPARE_REPORT_H_
