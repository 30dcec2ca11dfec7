// Day-view and report benchmark over the large demo database (1,000,000 live deals):
// for each of "Position History", "Single Currency", "Depo Position", "Counterparty
// Position" (per currency pair) and "Brokers Position" (a few rows), a refresh in the real
// analysis control, from the refresh command until the grid holds its rows, against
// a bare sqlite3 loop that runs the procedure's own statements (same filter state,
// same flags and memory map as the project's connections) into column vectors, on
// one handle kept open across the rounds as the view keeps its run connection. The
// two alternate round by round after one round of each that is not counted; printed
// are the medians, the median per-round ratio and the per-round difference (refresh
// minus bare read) as min / median / max. Also
// printed: the longest block of the window's thread during the runs, with the window
// shown and the grid painting (gaps of a 1 ms timer), and RowChange on the summary row
// of a group of about 5,000 deals with the detail window open (filter of the deals
// plus the detail window's refill).
//
// Options: --deals N builds a smaller database (default 1,000,000); --db FILE uses a
// database that kvdemodb built (base day 2026-12-11) instead of building one; the
// file is brought up to date first as the suite does with its demo database (missing
// tables and procedures added, data left alone), so pass a copy if it must stay as
// it is; --rounds N refreshes of each view (default 5). A refresh that reports an
// error ends the case with that error (the message is printed, never shown in a box
// that no one could close).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ado/connection.h"
#include "analysis/control/analysisview.h"
#include "analysis/control/detailwindow.h"
#include "analysis/control/pendrel.h"
#include "analysis/views/viewbase.h"
#include "analysisservices/services.h"
#include "bench/support/demo_database.h"
#include "bench/support/sqlite_baseline.h"
#include "bench/support/window_stall.h"
#include "database/demodata.h"
#include "database/procedures_dayviews.h"
#include "database/procedures_reports.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace {

using kv::analysis::AnalysisView;
using kv::analysis::Pendrel;
using kv::analysisservices::UserContext;

int gLiveDeals = kv::db::kBenchmarkLiveDeals;
int gRounds = 5;
QStringList gMessages;  // what the views reported to the user
QTemporaryDir* gDir = nullptr;
QString gPath;
const QDate kBase(2026, 12, 11);  // the base day of the benchmark database

struct ViewCase {
  int type;
  const char* name;
  int owner;
  std::vector<kv::db::PositionQuery> (*query)(sqlite3*, const QString&, int, const kv::Value&);
};
const ViewCase kViews[] = {
    {kv::analysis::kmForwardPosition, "Position History", kv::db::kForwardPositionOwner, kv::db::forwardPositionQuery},
    {kv::analysis::kmSingleCurrency, "Single Currency", kv::db::kSingleCurrencyOwner, kv::db::singleCurrencyQuery},
    {kv::analysis::kmDepoPosition, "Depo Position", kv::db::kDepoPositionOwner, kv::db::depoPositionQuery},
    // The counterparty position in its per-pair mode.
    {kv::analysis::kmNetting, "Counterparty/pair", kv::db::kNettingOwner,
     [](sqlite3* db, const QString& user, int owner, const kv::Value&) { return kv::db::nettingQuery(db, user, owner, true); }},
    // A small result: what the refresh costs beyond the rows.
    {kv::analysis::kmBrokerPosition, "Brokers Position", kv::db::kBrokerPositionOwner,
     [](sqlite3* db, const QString& user, int owner, const kv::Value&) { return kv::db::brokerPositionQuery(db, user, owner); }},
};
constexpr int kViewCount = static_cast<int>(std::size(kViews));

// The analysis control in a window, bound to one view, its query the base day's
// deals (value dates from the base day on for the deposits).
struct Window {
  QWidget host;
  Pendrel* control = new Pendrel;

  explicit Window(int type) {
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(control);
    host.resize(1280, 720);
    host.show();
    control->setWindowType(type);
    kv::analysis::FilterValues& f = view()->Filters();
    f.Relative = false;
    f.ValDate = f.ValDate1 = kv::Value(kv::Date::fromQDate(kBase));
    f.ValLong = f.ValLong1 = kv::Value(std::int32_t(0));
    f.EndDate = f.EndLong = f.EndDate1 = f.EndLong1 = kv::Value(QStringLiteral("All"));
    if (type != kv::analysis::kmDepoPosition) f.ValDate1 = f.ValLong1 = kv::Value(QStringLiteral("All"));
    if (type == kv::analysis::kmNetting) view()->SetNewPair(kv::analysis::dvCurrencyPair);
    kvbench::settle();
  }
  ~Window() { control->Control_Unload(); }
  AnalysisView* view() const { return control->BoundView(); }
};

struct RunResult {
  double ns = 0;
  double longestStallMs = 0;
  double busiestCpuMs = 0;
};

// The refresh command until the grid shows the rows, with the grid painting
// (kvbench::timeRefresh): the longest block of the window's thread meanwhile.
RunResult refresh(Window& w) {
  const kvbench::WindowStall s =
      kvbench::timeRefresh([&] { w.control->Requery(); }, [&] { return w.view()->IsRunning(); }, *w.control->mainTable());
  return {s.ms * 1e6, s.longestBlockMs, s.busiestCpuMs};
}

// The procedure's statements through a bare loop: every column of every row kept the
// lean way (kvbench::readColumns), on a handle opened once.
long long gBareRows = 0;
sqlite3* gBareHandle = nullptr;

double bareRead(const ViewCase& v) {
  if (!gBareHandle) {
    gBareHandle = kvbench::openAsTheProject(gPath.toUtf8().constData());
    // The procedures' statements sum amounts with the functions every connection has.
    kv::ado::registerAmountFunctions(gBareHandle);
  }
  sqlite3* db = gBareHandle;
  const std::vector<kv::db::PositionQuery> queries =
      v.query(db, QStringLiteral("bench"), v.owner, kv::Value(kv::Date::fromQDate(QDate::currentDate())));
  QElapsedTimer t;
  t.start();
  long long rows = 0;
  for (const kv::db::PositionQuery& q : queries) {
    sqlite3_stmt* s = nullptr;
    const QByteArray sql = q.sql.toUtf8();
    sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr);
    for (std::size_t i = 0; i < q.values.size(); ++i) {
      const kv::Value& value = q.values[i];
      const int at = static_cast<int>(i) + 1;
      if (value.isString()) {
        const QByteArray text = value.toString().toUtf8();
        sqlite3_bind_text(s, at, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(s, at, value.toInt64());
      }
    }
    const kvbench::Columns out = kvbench::readColumns(s);
    rows += static_cast<long long>(out.rows);
    sqlite3_finalize(s);
  }
  const double ns = static_cast<double>(t.nsecsElapsed());
  gBareRows = rows;
  return ns;
}

struct Figures {
  double oursMs = -1, baseMs = -1, ratio = -1, stallMs = -1, cpuMs = -1;
  double diffMinMs = 0, diffMedianMs = 0, diffMaxMs = 0;
  int rows = 0, groups = 0, deals = 0, rounds = 0;
  long long resultRows = 0;
};
Figures gFigures[kViewCount];
double gRowChangeMs = -1, gRowChangeWindowMs = -1;
int gRowChangeDeals = 0;

// Alternating rounds of the view and the bare loop, so that both see the same cache
// state; the ratio is the median of the per-round ratios.
void View_Refresh(benchmark::State& state) {
  const ViewCase& v = kViews[state.range(0)];
  Window w(v.type);
  std::vector<double> ours, base, ratios, diffs, stalls;
  double cpu = 0;
  // One round not counted: the first run of either side opens its connection and
  // maps the database.
  refresh(w);
  bareRead(v);
  for (auto _ : state) {
    gMessages.clear();
    const RunResult r = refresh(w);
    if (!gMessages.isEmpty()) {
      state.SkipWithError(qPrintable(gMessages.join(QLatin1Char(' '))));
      break;
    }
    const double b = bareRead(v);
    state.SetIterationTime(r.ns / 1e9);
    ours.push_back(r.ns);
    base.push_back(b);
    ratios.push_back(r.ns / b);
    diffs.push_back((r.ns - b) / 1e6);
    stalls.push_back(r.longestStallMs);
    cpu = std::max(cpu, r.busiestCpuMs);
  }
  const auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  if (ours.empty()) return;
  Figures& f = gFigures[state.range(0)];
  f.oursMs = median(ours) / 1e6;
  f.baseMs = median(base) / 1e6;
  f.ratio = median(ratios);
  f.diffMedianMs = median(diffs);
  f.diffMinMs = *std::min_element(diffs.begin(), diffs.end());
  f.diffMaxMs = *std::max_element(diffs.begin(), diffs.end());
  f.rounds = static_cast<int>(diffs.size());
  f.stallMs = *std::max_element(stalls.begin(), stalls.end());
  f.cpuMs = cpu;
  f.rows = w.control->mainTable()->itemCount();
  f.groups = w.view()->NumTable();
  f.deals = w.view()->NumDeal();
  f.resultRows = gBareRows;
  state.counters["grid_rows"] = f.rows;
  state.counters["median_ratio"] = f.ratio;
  state.SetLabel(v.name);
}

// RowChange on the summary row of the Single Currency group whose deal count is
// nearest to 5,000: the deals' filter ("TradeID = a OR ...") over every deal of the
// run, with the detail tool checked; alone, and with the detail window's refill.
void View_RowChangeOnSummary(benchmark::State& state) {
  Window w(kv::analysis::kmSingleCurrency);
  refresh(w);
  AnalysisView* view = w.view();
  kv::widgets::ReportGrid* grid = w.control->mainTable();
  grid->expandAll();
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  int bestRow = 0, bestDeals = 0;
  for (int row = 1; row <= grid->rowCount(); ++row) {
    if (grid->isGroupItem(row)) continue;
    rs->setAbsolutePosition(grid->rowIndex(row));
    if (!rs->value(QStringLiteral("Summary")).toBoolOr(false)) continue;
    const int deals = rs->value(QStringLiteral("Deals")).toInt32();
    if (bestRow == 0 || std::abs(deals - 5000) < std::abs(bestDeals - 5000)) {
      bestRow = row;
      bestDeals = deals;
    }
  }
  gRowChangeDeals = bestDeals;
  grid->setRow(bestRow);
  // The detail window open on the row (the tool checked), then RowChange timed.
  w.control->mainMenu()->tool(QStringLiteral("ID_DetailWIndow"))->setState(1);
  QCoreApplication::processEvents();
  std::vector<double> withWindow, alone;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    view->RowChange();
    withWindow.push_back(static_cast<double>(t.nsecsElapsed()));
    state.SetIterationTime(withWindow.back() / 1e9);
  }
  w.control->mainMenu()->tool(QStringLiteral("ID_DetailWIndow"))->setState(0);
  QCoreApplication::processEvents();
  // The filter alone: the tool is checked without a window to refill.
  QObject::disconnect(w.control->mainMenu(), nullptr, w.control, nullptr);
  w.control->mainMenu()->tool(QStringLiteral("ID_DetailWIndow"))->setState(1);
  for (int i = 0; i < 9; ++i) {
    QElapsedTimer t;
    t.start();
    view->RowChange();
    alone.push_back(static_cast<double>(t.nsecsElapsed()));
  }
  std::sort(withWindow.begin(), withWindow.end());
  std::sort(alone.begin(), alone.end());
  gRowChangeWindowMs = withWindow[withWindow.size() / 2] / 1e6;
  gRowChangeMs = alone[alone.size() / 2] / 1e6;
  state.counters["deals"] = bestDeals;
}

}  // namespace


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
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      gRounds = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
      gPath = QString::fromLocal8Bit(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  kvbench::TimedApplication app(n, args.data());
  gDir = new QTemporaryDir;
  if (gPath.isEmpty()) {
    gPath = kvbench::buildDemoDatabase(*gDir, QStringLiteral("dayviews-bench.db"), gLiveDeals);
  } else {
    try {
      kv::db::upgradeDatabase(gPath);
    } catch (const kv::AutomationError& e) {
      std::fprintf(stderr, "bench_dayviews: %s cannot be brought up to date: %s\n", qPrintable(gPath), qPrintable(e.description()));
      return 1;
    }
  }
  kv::analysisservices::MessageReporter::setHook([](const QString& text, const QString&) {
    std::fprintf(stderr, "bench_dayviews: the view reported: %s\n", qPrintable(QString(text).replace(QLatin1Char('\r'), QLatin1Char(' '))));
    gMessages << text;
  });
  UserContext::instance().setConnectionString(kv::db::connectionStringFor(gPath));
  UserContext::instance().setUserName(QStringLiteral("bench"));
  UserContext::instance().setValueFormat(QStringLiteral("#,##0.00"));
  UserContext::instance().setRateFormat(QStringLiteral("0.00000"));
  Pendrel::setViewFactory([](int type, QObject* parent) { return kv::analysis::CreateView(type, parent); });
  kv::analysis::setDetailWindowFactory([] { return kv::analysis::CreateFrmDetails(); });

  for (int i = 0; i < kViewCount; ++i)
    benchmark::RegisterBenchmark("View_Refresh", View_Refresh)
        ->Arg(i)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(gRounds);
  benchmark::RegisterBenchmark("View_RowChangeOnSummary", View_RowChangeOnSummary)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(9);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nDay views and reports over %d live deals (platform %s):\n", gLiveDeals, qPrintable(QGuiApplication::platformName()));
  for (int i = 0; i < kViewCount; ++i) {
    const Figures& f = gFigures[i];
    if (f.oursMs < 0) continue;
    std::printf("  %-16s %7lld result rows -> %6d grid rows (%d groups, %d deals)\n", kViews[i].name, f.resultRows, f.rows,
                f.groups, f.deals);
    std::printf("    refresh to filled grid %8.1f ms vs bare sqlite3 read %8.1f ms  ratio %5.2fx (goal <= 3x), medians of %d "
                "alternated rounds\n",
                f.oursMs, f.baseMs, f.ratio, f.rounds);
    std::printf("    refresh minus bare read, per round: min %+.1f / median %+.1f / max %+.1f ms\n", f.diffMinMs,
                f.diffMedianMs, f.diffMaxMs);
    std::printf("    longest block of the window's thread (grid shown and painting): %.1f ms (goal < 100 ms); most "
                "processor time of the window's thread between two ticks %.1f ms\n",
                f.stallMs, f.cpuMs);
  }
  if (gRowChangeMs >= 0)
    std::printf("  RowChange on a summary row of %d deals: %.2f ms filter alone, %.2f ms with the detail window's refill "
                "(goal < 20 ms)\n",
                gRowChangeDeals, gRowChangeMs, gRowChangeWindowMs);
  benchmark::Shutdown();
  sqlite3_close(gBareHandle);
  delete gDir;
  return 0;
}
