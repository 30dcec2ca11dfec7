// The main of a view benchmark: a QApplication whose settings and data stay in a
// folder of this run, "--deals N" for the size of the demo database or "--db FILE"
// for a database built before (kvbench::givenDatabase), then the registered
// benchmarks between the benchmark's own set-up and its report.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/support/demo_database.h"
#include "bench/support/window_stall.h"

namespace kvbench {

inline int runViewBenchmarks(int argc, char** argv, int& liveDeals, const std::function<void()>& setUp,
                             const std::function<void()>& report) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());
  qputenv("XDG_DATA_HOME", QDir(home.path()).filePath(QStringLiteral("data")).toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deals") == 0 && i + 1 < argc) {
      liveDeals = std::atoi(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
      givenDatabase() = QString::fromLocal8Bit(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  TimedApplication app(n, args.data());
  setUp();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  report();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvbench
