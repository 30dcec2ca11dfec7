// Deposit profit and loss over a range of days on the large demo database (1,000,000
// live deals): the "Profit/Loss Depo Range" view over 62 days, StartAnalyser until the
// grid holds its rows, with one call of cnt_ProfitLossDepoRange serving the whole
// range against the same view calling the procedure once per day (62 single-day runs
// of the same procedure). Also printed: the longest block of the window's thread during
// each run (the window shown, the grid painting), and the report day's "Profit/Loss
// Depo" refresh for comparison.
//
// Options: --deals N builds a smaller database (default 1,000,000).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "analysis/views/profitlossdepo.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysisservices/services.h"
#include "bench/support/demo_database.h"
#include "bench/support/view_bench_main.h"
#include "database/demodata.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace {

using kv::analysisservices::UserContext;
using namespace kv::analysis;

constexpr int kDays = 62;
const QDate kBase(2026, 12, 11);  // the demo database's base day
int gLiveDeals = kv::db::kBenchmarkLiveDeals;
QTemporaryDir* gDir = nullptr;

void setUpDatabase() {
  gDir = new QTemporaryDir;
  const QString path = kvbench::buildDemoDatabase(*gDir, QStringLiteral("profit-bench.db"), gLiveDeals);
  UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
  UserContext::instance().setUserName(QStringLiteral("bench"));
  UserContext::instance().setValueFormat(QStringLiteral("#,##0.00"));
}

// A bound view the way the control binds it, with every filter open and the dates
// `from` to `to`.
template <class View>
struct Window {
  QWidget host;
  kv::widgets::Toolbar* toolbar = new kv::widgets::Toolbar(&host);
  kv::widgets::ReportGrid* grid = new kv::widgets::ReportGrid(&host);
  EventClass util;
  View view;

  Window(const QDate& from, const QDate& to) {
    for (const char* key : {"ID_undo", "ID_WithArchive", "ID_expand", "ID_collapse", "ID_Expand_Selection",
                            "ID_ShowSummary", "ID_ShowDetails", "ID_PrintSelection", "ID_PrintAll", "ID_DetailWIndow"})
      toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkButton);
    toolbar->addTool(QStringLiteral("ID_Profit"), kv::widgets::tkLabel);
    toolbar->addBand(QStringLiteral("Profit_Loss"), {QStringLiteral("ID_Profit")});
    grid->setRowReader([this](int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
      kv::ado::RecordsetPtr rs = view.MainRecordset();
      if (!rs || rs->state() == 0) return;
      rs->setAbsolutePosition(rowIndex);
      bookmark = kv::Value(static_cast<std::int32_t>(rs->bookmark()));
      const auto& columns = grid->columns();
      if (values.count() < columns.count()) values = kv::widgets::GridRowValues(columns.count());
      for (int i = 1; i <= columns.count(); ++i) {
        const int f = rs->fieldIndex(columns.item(i).dataField());
        if (f >= 0) values.setValue(i, rs->value(f));
      }
    });
    host.resize(1200, 600);
    host.show();
    view.setMain_Menu(toolbar);
    view.setMain_Table(grid);
    view.SetUtil(&util);
    FilterValues& f = view.Filters();
    f.Relative = false;
    f.ValDate = kv::Value(kv::Date::fromQDate(from));
    f.ValLong = kv::Value(std::int32_t(QDate::currentDate().daysTo(from)));
    f.EndDate = kv::Value(kv::Date::fromQDate(to));
    f.EndLong = kv::Value(std::int32_t(QDate::currentDate().daysTo(to)));
    kv::Array all(0, 0);
    all.at(0) = kv::Value(QStringLiteral("All"));
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Status, &f.Attributes}) *v = kv::Value(all);
    f.KeyArray = kv::Value();
  }
  // The grid may read rows while the window closes: not from a view that is gone.
  ~Window() { grid->setRowReader({}); }
};

struct RunResult {
  double ms = 0;
  double longestStallMs = 0;
  double busiestCpuMs = 0;
};

// One refresh until the grid shows the rows, with the grid painting
// (kvbench::timeRefresh): the longest block of the window's thread meanwhile.
RunResult refresh(AnalysisView& view, kv::widgets::ReportGrid& grid) {
  const kvbench::WindowStall s = kvbench::timeRefresh([&] { view.StartAnalyser(); }, [&] { return view.IsRunning(); }, grid);
  return {s.ms, s.longestBlockMs, s.busiestCpuMs};
}

struct Figures {
  double ms = -1, stallMs = -1, cpuMs = -1;
  int rows = 0, deals = 0;
};
Figures gRange, gPerDay, gDay;

template <class View>
void measure(benchmark::State& state, Figures& out, const QDate& from, const std::function<void(View&)>& setup) {
  Window<View> w(from, kBase);
  setup(w.view);
  std::vector<double> times, stalls;
  double cpu = 0;
  for (auto _ : state) {
    const RunResult r = refresh(w.view, *w.grid);
    cpu = std::max(cpu, r.busiestCpuMs);
    state.SetIterationTime(r.ms / 1e3);
    times.push_back(r.ms);
    stalls.push_back(r.longestStallMs);
  }
  std::sort(times.begin(), times.end());
  out.ms = times[times.size() / 2];
  out.stallMs = *std::max_element(stalls.begin(), stalls.end());
  out.cpuMs = cpu;
  out.rows = w.grid->itemCount();
  out.deals = w.view.NumDeal();
  state.counters["rows"] = out.rows;
  state.counters["deal_days"] = out.deals;
  state.counters["longest_stall_ms"] = out.stallMs;
}

void DepoRange_OneCall(benchmark::State& state) {
  measure<views::Profit_LossDepoRange>(state, gRange, kBase.addDays(1 - kDays),
                                       [](views::Profit_LossDepoRange& v) { v.setDaysPerFetch(kDays); });
}

void DepoRange_CallPerDay(benchmark::State& state) {
  measure<views::Profit_LossDepoRange>(state, gPerDay, kBase.addDays(1 - kDays),
                                       [](views::Profit_LossDepoRange& v) { v.setDaysPerFetch(1); });
}

void Depo_ReportDay(benchmark::State& state) {
  measure<views::Profit_LossDepo>(state, gDay, kBase, [](views::Profit_LossDepo&) {});
}

}  // namespace

BENCHMARK(DepoRange_OneCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(DepoRange_CallPerDay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(Depo_ReportDay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  const int rc = kvbench::runViewBenchmarks(argc, argv, gLiveDeals, setUpDatabase, [] {
    std::printf("\nDeposit profit and loss over %d days, %d live deals:\n", kDays, gLiveDeals);
    if (gRange.ms > 0 && gPerDay.ms > 0)
      std::printf("  one call for the range %9.1f ms vs %d single-day calls %9.1f ms  ratio %5.2fx  (goal <= 1x)\n",
                  gRange.ms, kDays, gPerDay.ms, gRange.ms / gPerDay.ms);
    std::printf("  rows: %d and %d (day and currency); deposit-days walked: %d and %d\n", gRange.rows, gPerDay.rows,
                gRange.deals, gPerDay.deals);
    std::printf("  longest block of the window's thread (%s, grid shown and painting): one call %.1f ms, a call per day "
                "%.1f ms  (goal < 100 ms); most processor time between two ticks %.1f and %.1f ms\n",
                qPrintable(QGuiApplication::platformName()), gRange.stallMs, gPerDay.stallMs, gRange.cpuMs, gPerDay.cpuMs);
    if (gDay.ms > 0)
      std::printf("  the report day alone (Profit/Loss Depo): %.1f ms, %d deposits, longest stall %.1f ms\n", gDay.ms,
                  gDay.deals, gDay.stallMs);
  });
  delete gDir;
  return rc;
}
