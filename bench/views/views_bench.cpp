// Position view benchmark: a refresh of the "Currency Pairs" window (the analysis
// control in a shown window, as the suite opens it) over the large demo database
// (1,000,000 live deals) that brings 100,000 deal rows, from the Refresh command until
// the grid has laid out its rows, against a bare sqlite3 prepare/step loop reading the
// same query the lean way (kvbench::readColumns) on one handle kept open across the
// rounds, as the view keeps its run connection. Also printed: the memory the view's
// rows take and the growth of the process's peak RSS, the longest block of the
// window's thread during a refresh with the grid painting, as built and with the fill
// and key reading in one piece on that thread, and a regroup of that window by a
// column it has not read, against a stable sort of the same rows by their keys
// encoded as integers.
//
// Options: --deals N builds a smaller database (default 1,000,000); --db FILE uses a
// database that `kvdemodb --date 2026-12-11` built (kvbench::givenDatabase).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QVBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>
#include <sys/resource.h>
#include <ctime>

#include <algorithm>
#include <functional>
#include <limits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ado/connection.h"
#include "analysis/control/pendrel.h"
#include "analysis/views/openposition.h"
#include "bench/support/demo_database.h"
#include "bench/support/position_window.h"
#include "bench/support/view_bench_main.h"
#include "bench/support/sqlite_baseline.h"
#include "bench/support/window_stall.h"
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

// The same SELECT as the procedure, through a bare sqlite3 loop into column vectors,
// on a handle opened once.
sqlite3* gBareHandle = nullptr;

double bareRead() {
  if (!gBareHandle) gBareHandle = kvbench::openAsTheProject(gPath.toUtf8().constData());
  sqlite3* db = gBareHandle;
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
  const kvbench::Columns rows = kvbench::readColumns(s);
  sqlite3_finalize(s);
  const double ns = static_cast<double>(t.nsecsElapsed());
  gRows = static_cast<long long>(rows.rows);
  return ns;
}

// The same view folding its rows on the window's thread: with the grid reading its
// keys in one piece too, the window as it was before either moved off the thread.
class FillOnWindowThread : public kv::analysis::views::OpenPosition {
 public:
  using OpenPosition::OpenPosition;
  bool fillsOnWorker() const override { return false; }
};

// The Currency Pairs window as a user opens it: the control in a shown top-level
// window (under a display when QT_QPA_PLATFORM=xcb), with every filter "All" over the
// benchmark's range of deals.
struct OpenWindow {
  QWidget top;
  kv::analysis::Pendrel* control = nullptr;

  explicit OpenWindow(bool onePiece) {
    if (onePiece)
      kv::analysis::Pendrel::setViewFactory([](int, QObject* parent) { return new FillOnWindowThread(parent); });
    else
      kv::analysis::Pendrel::setViewFactory(
          [](int type, QObject* parent) { return kv::analysis::CreateView(type, parent); });
    top.resize(1280, 800);
    auto* layout = new QVBoxLayout(&top);
    layout->setContentsMargins(0, 0, 0, 0);
    control = new kv::analysis::Pendrel;
    layout->addWidget(control);
    top.show();
    control->setWindowType(kv::analysis::kmOpenPosition);
    if (onePiece) control->mainTable()->setReadSliceRows(std::numeric_limits<int>::max());
    auto* view = static_cast<kv::analysis::views::ViewBase*>(control->BoundView());
    view->setServerFilters(std::make_shared<kvbench::RangeFilters>());
    kvbench::Window::allOverTheRange(view->Filters());
    kvbench::settle();
  }
  ~OpenWindow() {
    control->Control_Unload();
    kv::analysis::Pendrel::setViewFactory({});
  }
};

// One refresh of the window: its Refresh command until the grid has laid out its rows.
double refreshToGrid(kv::analysis::Pendrel& control) {
  QElapsedTimer t;
  t.start();
  control.Requery();
  kvbench::waitUntil([&] { return !control.BoundView()->IsRunning() && !control.mainTable()->rowsPending(); });
  control.mainTable()->ensureLayout();
  return static_cast<double>(t.nsecsElapsed());
}

double gOursMs = -1, gBaseMs = -1, gRatio = -1, gRatioMin = -1, gRatioMax = -1;
std::size_t gRowsBytes = 0;
long gRssGrowthKb = 0;
int gDeals = 0;

void View_RefreshToGrid(benchmark::State& state) {
  OpenWindow w(false);
  const long before = peakRssKb();
  std::vector<double> times;
  for (auto _ : state) {
    const double ns = refreshToGrid(*w.control);
    state.SetIterationTime(ns / 1e9);
    times.push_back(ns);
  }
  std::sort(times.begin(), times.end());
  gOursMs = times[times.size() / 2] / 1e6;
  kv::analysis::AnalysisView* view = w.control->BoundView();
  gDeals = view->NumDeal();
  gRowsBytes = view->MainRecordset() ? view->MainRecordset()->memoryUsage() : 0;
  gRssGrowthKb = peakRssKb() - before;
  state.counters["deal_rows"] = gDeals;
  state.counters["pairs"] = view->NumTable();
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
// median of the per-round ratios (min and max printed too).
void View_PairedRatio(benchmark::State& state) {
  OpenWindow w(false);
  std::vector<double> ratios;
  // One round not counted: the first run of either side opens its connection and
  // maps the database.
  bareRead();
  refreshToGrid(*w.control);
  for (auto _ : state) {
    const double base = bareRead();
    const double ns = refreshToGrid(*w.control);
    state.SetIterationTime(ns / 1e9);
    ratios.push_back(ns / base);
  }
  std::sort(ratios.begin(), ratios.end());
  gRatio = ratios[ratios.size() / 2];
  gRatioMin = ratios.front();
  gRatioMax = ratios.back();
  state.counters["median_ratio"] = gRatio;
}

// The real window: the control in a shown top-level window (under a display when
// QT_QPA_PLATFORM=xcb), refreshed with its Refresh command (kvbench::timeRefresh).
kvbench::WindowStall refreshWindow(kv::analysis::Pendrel& control) {
  return kvbench::timeRefresh([&] { control.Requery(); }, [&] { return control.BoundView()->IsRunning(); },
                              *control.mainTable());
}

struct WindowFigures {
  double ms = -1, blockMs = -1, blockMedianMs = -1, blockMinMs = -1, cpuMs = -1;
};
WindowFigures gWindow[2];  // [0] as built, [1] in one piece on the window's thread

// Runs `refresh` once per iteration: the median time to the laid-out grid, the longest
// block over the runs and its median, the most processor time in one gap.
WindowFigures timeRefreshes(benchmark::State& state, const std::function<kvbench::WindowStall()>& refresh) {
  std::vector<double> times, blocks;
  double cpu = 0;
  for (auto _ : state) {
    const kvbench::WindowStall r = refresh();
    state.SetIterationTime(r.ms / 1e3);
    times.push_back(r.ms);
    blocks.push_back(r.longestBlockMs);
    cpu = std::max(cpu, r.busiestCpuMs);
  }
  std::sort(times.begin(), times.end());
  std::sort(blocks.begin(), blocks.end());
  WindowFigures w;
  w.ms = times[times.size() / 2];
  w.blockMs = blocks.back();
  w.blockMedianMs = blocks[blocks.size() / 2];
  w.blockMinMs = blocks.front();
  w.cpuMs = cpu;
  state.counters["longest_block_ms"] = w.blockMs;
  return w;
}
int gWindowRows = 0;

// Arg 0: the window as built; arg 1: the fill and the key reading in one piece on the
// window's thread (the baseline of the stall).
void Window_RefreshStall(benchmark::State& state) {
  const bool onePiece = state.range(0) == 1;
  OpenWindow window(onePiece);
  refreshWindow(*window.control);  // not counted: the first refresh is Window_FirstRefreshCold's
  gWindow[onePiece ? 1 : 0] = timeRefreshes(state, [&] { return refreshWindow(*window.control); });
  gWindowRows = window.control->mainTable()->itemCount();
  state.counters["grid_rows"] = gWindowRows;
}

// The first refresh of a window over a database that is not in the page cache, as
// after a restart of the machine: the database file is dropped from the cache, then
// (arg 0) the window opens and is refreshed once, or (arg 1) the window is open and
// the cache is dropped just before its first refresh.
WindowFigures gCold[2];

void Window_FirstRefreshCold(benchmark::State& state) {
  const bool dropBeforeRefresh = state.range(0) == 1;
  gCold[dropBeforeRefresh ? 1 : 0] = timeRefreshes(state, [&] {
    if (!dropBeforeRefresh) kvbench::dropFromPageCache(gPath);
    OpenWindow window(false);
    if (dropBeforeRefresh) kvbench::dropFromPageCache(gPath);
    return refreshWindow(*window.control);
  });
}

// A regroup of the real window by a column it has not read ("Dealers Name", a text),
// as when the user drops that header on the group box: the grid reads the column's
// keys (the control reads them from the recordset's field by column, the rows the
// view rewrites through its row rewrite) and orders the rows. Against the lean
// regroup with the keys already encoded as integers: the rows' codes (the rank of
// each row's text among the column's distinct texts, computed beforehand) paired with
// the row numbers and put in order by std::stable_sort. Wall and processor time of the
// window's thread, and the per-round ratio, min / median / max.
struct RegroupFigures {
  double ms = -1, cpuMs = -1, baseMs = -1, baseCpuMs = -1, ratioMin = -1, ratio = -1, ratioMax = -1;
  int rows = 0;
} gRegroup;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Window_RegroupByOtherColumn(benchmark::State& state) {
  OpenWindow window(false);
  kv::analysis::Pendrel* control = window.control;
  refreshWindow(*control);
  kv::widgets::ReportGrid* grid = control->mainTable();
  const int caption = grid->columns().item(QStringLiteral("Caption")).index();
  const int dealer = grid->columns().item(QStringLiteral("DealerName")).index();
  // The keys the grid groups by (a summary row's rewritten text included), as codes.
  std::vector<QString> texts;
  for (int r = 1; r <= grid->itemCount(); ++r) texts.push_back(grid->cellValue(r, dealer).toStringOr());
  std::vector<QString> distinct = texts;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::int32_t> codes(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    codes[i] = static_cast<std::int32_t>(std::lower_bound(distinct.begin(), distinct.end(), texts[i]) - distinct.begin());
  std::vector<double> wall, cpu, baseWall, baseCpu, ratios;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    double c0 = kvbench::threadCpuMs();
    std::vector<std::pair<std::int32_t, std::int32_t>> keys(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) keys[i] = {codes[i], static_cast<std::int32_t>(i + 1)};
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(keys.data());
    baseWall.push_back(t.nsecsElapsed() / 1e6);
    baseCpu.push_back(kvbench::threadCpuMs() - c0);

    grid->groups().clear();
    grid->groups().add(caption);
    grid->rebind(true);
    grid->ensureLayout();
    t.restart();
    c0 = kvbench::threadCpuMs();
    grid->groups().clear();
    grid->groups().add(dealer);
    grid->ensureLayout();
    wall.push_back(t.nsecsElapsed() / 1e6);
    cpu.push_back(kvbench::threadCpuMs() - c0);
    ratios.push_back(wall.back() / baseWall.back());
    state.SetIterationTime(wall.back() / 1e3);
  }
  std::sort(ratios.begin(), ratios.end());
  gRegroup = {median(wall), median(cpu), median(baseWall), median(baseCpu), ratios.front(), median(ratios), ratios.back(),
              grid->itemCount()};
  state.counters["grid_rows"] = gRegroup.rows;
}

void printWindow(const QString& what, const WindowFigures& w, bool withGoal) {
  if (w.blockMs < 0) return;
  std::printf("  %s: refresh to laid-out grid %.0f ms; longest block of the window's thread, per run min %.1f / "
              "median %.1f / max %.1f ms%s; most processor time of the window's thread between two ticks %.1f ms\n",
              qPrintable(what), w.ms, w.blockMinMs, w.blockMedianMs, w.blockMs, withGoal ? "  (goal <= 33 ms)" : "",
              w.cpuMs);
}

}  // namespace

// The view runs first: its run stores the filter state that the bare loop's query reads.
BENCHMARK(View_RefreshToGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(Base_Sqlite3Loop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(View_PairedRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(Window_RefreshStall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(Window_RegroupByOtherColumn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(Window_FirstRefreshCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
  const int rc = kvbench::runViewBenchmarks(argc, argv, gLiveDeals, setUpDatabase, [] {
    std::printf("\nCurrency Pairs refresh, %d deal rows from %d live deals:\n", gDeals, gLiveDeals);
    if (gOursMs > 0 && gBaseMs > 0)
      std::printf("  Refresh to laid-out grid %9.2f ms vs bare sqlite3 read of the same rows %9.2f ms  ratio %5.2fx, medians\n",
                  gOursMs, gBaseMs, gOursMs / gBaseMs);
    if (gRatio > 0)
      std::printf("  the same, alternating rounds: ratio min %5.2fx / median %5.2fx / max %5.2fx (goal <= 1.2x)\n", gRatioMin, gRatio,
                  gRatioMax);
    const QString shown = QStringLiteral("the window (%1, grid shown and painting), %2 grid rows, ")
                              .arg(QGuiApplication::platformName())
                              .arg(gWindowRows);
    printWindow(shown + QStringLiteral("as built"), gWindow[0], true);
    printWindow(shown + QStringLiteral("fill and key reading in one piece on the window's thread"), gWindow[1], false);
    if (gRegroup.ms >= 0)
      std::printf("  regroup of the window by Dealers Name, %d rows: wall %.2f ms, processor %.2f ms; std::stable_sort "
                  "of the rows by their keys encoded as integers: wall %.2f ms, processor %.2f ms (medians of 7); ratio "
                  "of the wall times per round min %.2fx / median %.2fx / max %.2fx (goal <= 2x)\n",
                  gRegroup.rows, gRegroup.ms, gRegroup.cpuMs, gRegroup.baseMs, gRegroup.baseCpuMs, gRegroup.ratioMin,
                  gRegroup.ratio, gRegroup.ratioMax);
    printWindow(QStringLiteral("first refresh over a database not in the page cache (dropped before the window opened)"),
                gCold[0], true);
    printWindow(QStringLiteral("first refresh over a database not in the page cache (dropped after the window opened)"),
                gCold[1], true);
    std::printf("  rows of the view: %.1f MB; peak RSS grew by %.1f MB over the runs\n", gRowsBytes / 1048576.0,
                gRssGrowthKb / 1024.0);
  });
  sqlite3_close(gBareHandle);
  delete gDir;
  return rc;
}
