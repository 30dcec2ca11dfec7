// A console reporter that also keeps every benchmark's mean real time, so that a
// benchmark's main can print ratios against its baselines after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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

  // Prints "a  time  ratio x  (b time)" for two collected benchmarks (nothing when one
  // of them did not run).
  void printRatio(const std::string& a, const std::string& b) const {
    const auto x = times.find(a), y = times.find(b);
    if (x == times.end() || y == times.end() || y->second <= 0) return;
    std::printf("%-38s %10.2f %7.1fx  (%s %.2f)\n", a.c_str(), x->second, x->second / y->second, b.c_str(), y->second);
  }
};

}  // namespace kvbench
