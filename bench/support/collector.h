// A console reporter that also keeps every benchmark's mean real time, so that a
// benchmark's main can print ratios against its baselines after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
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

// Runs the baseline and the project's side in alternating rounds, so that load from
// other programs falls on both alike: the medians of each side's times (ms) and the
// median of the per-round ratios. `after` runs after each round, untimed.
struct Paired {
  double oursMs = 0, baseMs = 0, ratio = 0;
};

inline Paired pairedRounds(int rounds, const std::function<void()>& base, const std::function<void()>& ours,
                           const std::function<void()>& after = {}) {
  std::vector<double> b, o, r;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    base();
    b.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    t.restart();
    ours();
    o.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    r.push_back(o.back() / b.back());
    if (after) after();
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  return {median(o), median(b), median(r)};
}

// The first figure of /proc/loadavg (the load to print beside the figures).
inline std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char buf[64] = {};
  const bool ok = std::fscanf(f, "%63s", buf) == 1;
  std::fclose(f);
  return ok ? buf : "?";
}

}  // namespace kvbench
