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
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "analysis/control/pendrel.h"
#include "analysis/views/profitlossdepo.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysis/views/profitlossrange.h"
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
  Pendrel::setViewFactory([](int type, QObject* parent) { return kv::analysis::CreateView(type, parent); });
}

// The analysis control in a shown window, bound to the view of `type`, with every
// filter open and the dates `from` to `to`.
template <class View>
struct Window {
  QWidget host;
  Pendrel* control = new Pendrel;
  View* view = nullptr;
  kv::widgets::ReportGrid* grid = nullptr;

  Window(int type, const QDate& from, const QDate& to) {
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(control);
    host.resize(1280, 720);
    host.show();
    control->setWindowType(type);
    view = static_cast<View*>(control->BoundView());
    grid = control->mainTable();
    FilterValues& f = view->Filters();
    f.Relative = false;
    f.ValDate = kv::Value(kv::Date::fromQDate(from));
    f.ValLong = kv::Value(std::int32_t(QDate::currentDate().daysTo(from)));
    f.EndDate = kv::Value(kv::Date::fromQDate(to));
    f.EndLong = kv::Value(std::int32_t(QDate::currentDate().daysTo(to)));
    kv::Array all(0, 0);
    all.at(0) = kv::Value(QStringLiteral("All"));
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Status, &f.Attributes}) *v = kv::Value(all);
    f.KeyArray = kv::Value();
    kvbench::settle();
  }
  ~Window() { control->Control_Unload(); }
};

struct RunResult {
  double ms = 0;
  double longestStallMs = 0;
  double busiestCpuMs = 0;
};

// One refresh until the grid shows the rows, with the grid painting
// (kvbench::timeRefresh): the longest block of the window's thread meanwhile.
RunResult refresh(Pendrel& control) {
  const kvbench::WindowStall s = kvbench::timeRefresh([&] { control.Requery(); },
                                                      [&] { return control.BoundView()->IsRunning(); }, *control.mainTable());
  return {s.ms, s.longestBlockMs, s.busiestCpuMs};
}

struct Figures {
  double ms = -1, stallMs = -1, cpuMs = -1;
  int rows = 0, deals = 0;
};
Figures gRange, gPerDay, gDay, gDealers;

template <class View>
void measure(benchmark::State& state, Figures& out, int type, const QDate& from, const std::function<void(View&)>& setup) {
  Window<View> w(type, from, kBase);
  setup(*w.view);
  std::vector<double> times, stalls;
  double cpu = 0;
  for (auto _ : state) {
    const RunResult r = refresh(*w.control);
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
  out.deals = w.view->NumDeal();
  state.counters["rows"] = out.rows;
  state.counters["deal_days"] = out.deals;
  state.counters["longest_stall_ms"] = out.stallMs;
}

void DepoRange_OneCall(benchmark::State& state) {
  measure<views::Profit_LossDepoRange>(state, gRange, kmProfitDepoRange, kBase.addDays(1 - kDays),
                                       [](views::Profit_LossDepoRange& v) { v.setDaysPerFetch(kDays); });
}

void DepoRange_CallPerDay(benchmark::State& state) {
  measure<views::Profit_LossDepoRange>(state, gPerDay, kmProfitDepoRange, kBase.addDays(1 - kDays),
                                       [](views::Profit_LossDepoRange& v) { v.setDaysPerFetch(1); });
}

void Depo_ReportDay(benchmark::State& state) {
  measure<views::Profit_LossDepo>(state, gDay, kmProfitDepo, kBase, [](views::Profit_LossDepo&) {});
}

// The dealers' results over the same 62 days of deal dates ("Profit/Loss Range").
void DealerRange(benchmark::State& state) {
  measure<views::Profit_LossRange>(state, gDealers, kmProfitRange, kBase.addDays(1 - kDays), [](views::Profit_LossRange&) {});
}

}  // namespace

BENCHMARK(DepoRange_OneCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(DepoRange_CallPerDay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(DealerRange)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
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
    if (gDealers.ms > 0)
      std::printf("  Profit/Loss Range (dealer results) over the %d days: %.1f ms, %d rows, longest block %.1f ms "
                  "(goal < 100 ms), most processor time between two ticks %.1f ms\n",
                  kDays, gDealers.ms, gDealers.rows, gDealers.stallMs, gDealers.cpuMs);
    if (gDay.ms > 0)
      std::printf("  the report day alone (Profit/Loss Depo): %.1f ms, %d deposits, longest stall %.1f ms\n", gDay.ms,
                  gDay.deals, gDay.stallMs);
  });
  delete gDir;
  return rc;
}
