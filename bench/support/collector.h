// A console reporter that also keeps every benchmark's mean real time, so that a
// benchmark's main can print ratios against its baselines after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kvbench {

class TimeCollector : public benchmark::ConsoleReporter {
 public:
  // Benchmark name -> mean real time per iteration, in the benchmark's own time unit.
  std::map<std::string, double> times;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace kvbench
