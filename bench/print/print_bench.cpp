// Printing benchmark over the large demo database (1,000,000 live deals): the "Cash
// Flow" window of one month of value dates with every deal type, in the real
// analysis control. Each round fills the window (the refresh command until the grid
// shows its rows) and then prints it ("Print All" until the PDF is written, through
// the report generator with the shipped template, its dialog answered at once); the
// ratio of the two is taken per round, the median printed. Goal: printing takes no
// more than twice the fill. Also printed: how much of the print is the data table
// the control builds and how much the generator's pages, and the rows and column
// parts of the report.
//
// Options: --deals N builds a smaller database (default 1,000,000).

#include <benchmark/benchmark.h>

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "analysis/control/analysisview.h"
#include "analysis/control/detailwindow.h"
#include "analysis/control/pendrel.h"
#include "analysis/views/viewbase.h"
#include "analysisservices/services.h"
#include "bench/support/demo_database.h"
#include "bench/support/view_bench_main.h"
#include "bench/support/window_stall.h"
#include "components/component.h"
#include "database/demodata.h"
#include "plimsor/dravik.h"
#include "plimsor/dravikdialog.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace {

using kv::analysis::Pendrel;
using kv::analysisservices::UserContext;

int gLiveDeals = kv::db::kBenchmarkLiveDeals;
QStringList gMessages;
QTemporaryDir* gDir = nullptr;
const QDate kBase(2026, 12, 11);  // the base day of the benchmark database

kv::plimsor::Dravik* gEngine = nullptr;
QElapsedTimer gClock;
double gTableMs = -1, gWrittenMs = -1;  // since "Print All": the data table handed over, the PDF written
QString gReport;

struct Figures {
  double fillMs = -1, printMs = -1, ratio = -1, tableMs = -1, pagesMs = -1;
  int rows = 0, parts = 0;
} gFigures;

// The Cash Flow window, value dates from the base day for a month, every deal type.
struct Window {
  QWidget host;
  Pendrel* control = new Pendrel;

  Window() {
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(control);
    host.resize(1280, 720);
    host.show();
    control->setWindowType(kv::analysis::kmCashFlow);
    kv::analysis::FilterValues& f = control->BoundView()->Filters();
    kv::Array all(0, 0);
    all.at(0) = kv::Value(QStringLiteral("All"));
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Status, &f.TCID, &f.Client, &f.Attributes}) *v = kv::Value(all);
    f.Relative = false;
    f.ValDate = kv::Value(kv::Date::fromQDate(kBase));
    f.EndDate = kv::Value(kv::Date::fromQDate(kBase.addMonths(1)));
    f.ValLong = f.EndLong = kv::Value(std::int32_t(0));
    f.ValDate1 = f.ValLong1 = f.EndDate1 = f.EndLong1 = kv::Value(QStringLiteral("All"));
    control->BoundView()->WriteQueryPar(QStringLiteral("Query"));
    control->BoundView()->InitQuPar(QStringLiteral("Query"));
    kvbench::settle();
  }
  ~Window() { control->Control_Unload(); }
};

double fill(Window& w) {
  const kvbench::WindowStall s = kvbench::timeRefresh([&] { w.control->Requery(); },
                                                      [&] { return w.control->BoundView()->IsRunning(); }, *w.control->mainTable());
  return s.ms;
}

// "Print All" until the PDF is written.
double print(Window& w) {
  gReport.clear();
  gTableMs = gWrittenMs = -1;
  gClock.start();
  w.control->ExecuteToolCommand(w.control->mainMenu()->tool(QStringLiteral("ID_PrintAll")));
  return gWrittenMs;
}

void CashFlow_FillThenPrint(benchmark::State& state) {
  Window w;
  w.control->mainTable()->expandAll();
  std::vector<double> fills, prints, ratios, tables;
  for (auto _ : state) {
    gMessages.clear();
    const double f = fill(w);
    w.control->mainTable()->expandAll();
    if (!gMessages.isEmpty()) {
      state.SkipWithError(qPrintable(gMessages.join(QLatin1Char(' '))));
      return;
    }
    const double p = print(w);
    if (p < 0 || !QFile::exists(gReport)) {
      state.SkipWithError(qPrintable(QStringLiteral("no report written: %1").arg(gMessages.join(QLatin1Char(' ')))));
      return;
    }
    QFile::remove(gReport);
    state.SetIterationTime(p / 1e3);
    fills.push_back(f);
    prints.push_back(p);
    ratios.push_back(p / f);
    tables.push_back(gTableMs);
  }
  const auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  gFigures.fillMs = median(fills);
  gFigures.printMs = median(prints);
  gFigures.ratio = median(ratios);
  gFigures.tableMs = median(tables);
  gFigures.pagesMs = gFigures.printMs - gFigures.tableMs;
  const kv::ado::RecordsetPtr table = gEngine->dataTable(0);
  gFigures.rows = table ? table->recordCount() : 0;
  // The landscape A4 page less the control's margins of 15 mm.
  const double pagePt = (297.0 - 30.0) * 72.0 / 25.4;
  const kv::plimsor::ReportTemplate tpl =
      kv::plimsor::loadTemplate(QDir(gEngine->templateFolder()).filePath(QStringLiteral("Default.kvrt")));
  gFigures.parts = int(gEngine->columnPlan(tpl, pagePt).parts.size());
  state.counters["rows"] = gFigures.rows;
  state.counters["median_ratio"] = gFigures.ratio;
}

// The demo database and the analysis control's factories; the report generator of
// this process, its dialog answered at once, the clock stopped when it opens the
// written report.
void setUp() {
  gDir = new QTemporaryDir;
  const QString path = kvbench::buildDemoDatabase(*gDir, QStringLiteral("print-bench.db"), gLiveDeals);
  kv::analysisservices::MessageReporter::setHook([](const QString& text, const QString&) {
    std::fprintf(stderr, "bench_print: %s\n", qPrintable(QString(text).replace(QLatin1Char('\r'), QLatin1Char(' '))));
    gMessages << text;
  });
  UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
  UserContext::instance().setUserName(QStringLiteral("bench"));
  UserContext::instance().setValueFormat(QStringLiteral("#,##0.00"));
  UserContext::instance().setRateFormat(QStringLiteral("0.00000"));
  Pendrel::setViewFactory([](int type, QObject* parent) { return kv::analysis::CreateView(type, parent); });
  kv::analysis::setDetailWindowFactory([] { return kv::analysis::CreateFrmDetails(); });
  kv::com::Registry::instance().registerFactory(QStringLiteral("Bench.Printed"), [] {
    gEngine = new kv::plimsor::Dravik;
    return gEngine;
  });
  Pendrel::setReportEngineProgId(QStringLiteral("Bench.Printed"));
  kv::plimsor::Dravik::setDialogHook([](kv::plimsor::DravikDialog& d) {
    gTableMs = gClock.nsecsElapsed() / 1e6;
    return d.choose(QStringLiteral("Default.kvrt"));
  });
  kv::plimsor::Dravik::setOpenHook([](const QString& path) {
    gWrittenMs = gClock.nsecsElapsed() / 1e6;
    gReport = path;
  });
  Pendrel::setReportErrorBox([](const QString& text, const QString&) { gMessages << text; });
}

}  // namespace

BENCHMARK(CashFlow_FillThenPrint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
  const int rc = kvbench::runViewBenchmarks(argc, argv, gLiveDeals, setUp, [] {
    const Figures& f = gFigures;
    if (f.fillMs <= 0) return;
    std::printf("\nCash Flow, one month of value dates, every deal type, over %d live deals (platform %s):\n", gLiveDeals,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  %d report rows on %d column parts\n", f.rows, f.parts);
    std::printf("  fill (refresh to filled grid) %8.1f ms; Print All to PDF written %8.1f ms (data table %.1f ms, pages %.1f ms)\n",
                f.fillMs, f.printMs, f.tableMs, f.pagesMs);
    std::printf("  print / fill: median ratio %.2fx (goal <= 2x)\n", f.ratio);
  });
  delete gDir;
  return rc;
}
