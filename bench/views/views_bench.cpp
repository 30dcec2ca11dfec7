// Position view benchmark: a refresh of the "Currency Pairs" view over the large demo
// database (1,000,000 live deals) that brings 100,000 deal rows, from StartAnalyser
// until the grid holds its rows, against a bare sqlite3 prepare/step loop reading the
// same query into plain structs. Also printed: the longest stall of the event loop
// during the run (the run is asynchronous, the fill happens on the GUI thread), and
// the memory the view's rows take and the growth of the process's peak RSS.
//
// Options: --deals N builds a smaller database (default 1,000,000).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ado/connection.h"
#include "analysis/views/openposition.h"
#include "bench/support/demo_database.h"
#include "bench/support/position_window.h"
#include "bench/support/sqlite_baseline.h"
#include "analysis/views/serverfilters.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "database/procedures_positions.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace {

using kv::analysisservices::UserContext;

constexpr int kTargetRows = 100000;
int gLiveDeals = kv::db::kBenchmarkLiveDeals;
QTemporaryDir* gDir = nullptr;
QString gPath;
long long gRows = 0;

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void setUpDatabase() {
  gDir = new QTemporaryDir;
  gPath = kvbench::buildDemoDatabase(*gDir, QStringLiteral("views-bench.db"), gLiveDeals);
  UserContext::instance().setConnectionString(kv::db::connectionStringFor(gPath));
  UserContext::instance().setUserName(QStringLiteral("bench"));

  kv::ado::Connection c;
  c.open(UserContext::instance().ConnectionString());
  kvbench::chooseRange(c, kTargetRows);
}

// The same SELECT as the procedure, through a bare sqlite3 loop into structs.
double bareRead() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(gPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
  // The filter state the view stored last (dealer, lists, dates), read the way the
  // procedure reads it.
  const kv::db::PositionQuery q =
      kv::db::openPositionQuery(db, QStringLiteral("bench"), kv::db::kOpenPositionOwner,
                                kv::Value(kv::Date::fromQDate(QDate(2026, 12, 11))));
  QElapsedTimer t;
  t.start();
  sqlite3_stmt* s = nullptr;
  const QByteArray sql = q.sql.toUtf8();
  sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr);
  std::vector<QByteArray> keep;
  for (std::size_t i = 0; i < q.values.size(); ++i) {
    const kv::Value& v = q.values[i];
    const int at = static_cast<int>(i) + 1;
    if (v.isString()) {
      keep.push_back(v.toString().toUtf8());
      sqlite3_bind_text(s, at, keep.back().constData(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(s, at, v.toInt64());
    }
  }
  const std::vector<kvbench::DealRow> rows = kvbench::readDealRows(s);
  sqlite3_finalize(s);
  const double ns = static_cast<double>(t.nsecsElapsed());
  gRows = static_cast<long long>(rows.size());
  sqlite3_close(db);
  return ns;
}

double gOursMs = -1, gBaseMs = -1, gRatio = -1, gStallMs = -1;
std::size_t gRowsBytes = 0;
long gRssGrowthKb = 0;
int gDeals = 0;

void View_RefreshToGrid(benchmark::State& state) {
  kvbench::Window w;
  const long before = peakRssKb();
  std::vector<double> times, stalls;
  for (auto _ : state) {
    const kvbench::RunResult r = kvbench::refresh(w);
    state.SetIterationTime(r.ns / 1e9);
    times.push_back(r.ns);
    stalls.push_back(r.longestStallMs);
  }
  std::sort(times.begin(), times.end());
  gOursMs = times[times.size() / 2] / 1e6;
  gStallMs = *std::max_element(stalls.begin(), stalls.end());
  gDeals = w.view.NumDeal();
  gRowsBytes = w.view.MainRecordset() ? w.view.MainRecordset()->memoryUsage() : 0;
  gRssGrowthKb = peakRssKb() - before;
  state.counters["deal_rows"] = gDeals;
  state.counters["pairs"] = w.view.NumTable();
}

void Base_Sqlite3Loop(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    const double ns = bareRead();
    state.SetIterationTime(ns / 1e9);
    times.push_back(ns);
  }
  std::sort(times.begin(), times.end());
  gBaseMs = times[times.size() / 2] / 1e6;
  state.counters["rows"] = static_cast<double>(gRows);
}

// Alternating rounds, so that both sides see the same cache state; the ratio is the
// median of the per-round ratios.
void View_PairedRatio(benchmark::State& state) {
  kvbench::Window w;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double base = bareRead();
    const kvbench::RunResult r = kvbench::refresh(w);
    state.SetIterationTime(r.ns / 1e9);
    ratios.push_back(r.ns / base);
  }
  std::sort(ratios.begin(), ratios.end());
  gRatio = ratios[ratios.size() / 2];
  state.counters["median_ratio"] = gRatio;
}

}  // namespace

// The view runs first: its run stores the filter state that the bare loop's query reads.
BENCHMARK(View_RefreshToGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(Base_Sqlite3Loop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(View_PairedRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

int main(int argc, char** argv) {
  // Settings and data of this run stay in a folder of its own.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());
  qputenv("XDG_DATA_HOME", QDir(home.path()).filePath(QStringLiteral("data")).toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deals") == 0 && i + 1 < argc) {
      gLiveDeals = std::atoi(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  QApplication app(n, args.data());
  setUpDatabase();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nCurrency Pairs refresh, %d deal rows from %d live deals:\n", gDeals, gLiveDeals);
  if (gOursMs > 0 && gBaseMs > 0)
    std::printf("  StartAnalyser to filled grid %9.2f ms vs bare sqlite3 read of the same rows %9.2f ms  ratio %5.2fx  (goal <= 3x)\n",
                gOursMs, gBaseMs, gOursMs / gBaseMs);
  if (gRatio > 0) std::printf("  the same, alternating rounds: median ratio %5.2fx\n", gRatio);
  if (gStallMs >= 0) std::printf("  longest event-loop stall during a run: %.1f ms\n", gStallMs);
  std::printf("  rows of the view: %.1f MB; peak RSS grew by %.1f MB over the runs\n", gRowsBytes / 1048576.0,
              gRssGrowthKb / 1024.0);
  benchmark::Shutdown();
  delete gDir;
  return 0;
}
