// Report grid over 200,000 unbound rows grouped by one column with 2,000 groups:
// rebind (every row read once, then grouped), regroup by another column (its values
// read through the unbound read of whole rows, or through the column reader, then
// grouped; wall and CPU medians of repetitions), the group order flipped on keys
// already read, expand all (at four sizes, to show it grows linearly; again on one
// grid and first on a fresh grid, with the page faults it takes), collapse all,
// and the rows a repaint reads while scrolling. The baseline is a bare
// std::stable_sort of the same keys; the ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "bench/support/collector.h"
#include "widgets/reportgrid.h"

using kv::Value;
using namespace kv::widgets;

namespace {

constexpr int kGroups = 2000;
constexpr int kDesks = 60;

struct Source {
  std::vector<std::int32_t> ccy;
  std::vector<std::int32_t> desk;
  std::vector<std::int32_t> ticket;
  std::vector<double> amount;
  long long reads = 0;
  long long columnReads = 0;  // values given by the column reader
  explicit Source(int rows) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> group(0, kGroups - 1);
    std::uniform_real_distribution<double> amt(-1e6, 1e6);
    std::uniform_int_distribution<int> desks(1, kDesks);
    for (int i = 0; i < rows; ++i) {
      ccy.push_back(100 + group(rng));
      desk.push_back(desks(rng));
      ticket.push_back(1000000 - i);
      amount.push_back(amt(rng));
    }
  }
};

Source& source(int rows) {
  static std::map<int, std::unique_ptr<Source>> sources;
  auto& s = sources[rows];
  if (!s) s = std::make_unique<Source>(rows);
  return *s;
}

// A grid like a view's: a value-list group column, a ticket sort key, an amount.
// With byColumn the grid also gets a column reader (as a grid over a recordset has).
std::unique_ptr<ReportGrid> makeGrid(Source& src, bool byColumn = false) {
  auto grid = std::make_unique<ReportGrid>();
  auto& ccy = grid->columns().add("Ccy", "Caption");
  ccy.setHasValueList(true);
  for (int g = 0; g < kGroups; ++g) ccy.valueList().add(Value(std::int32_t(100 + g)), QString("C%1").arg(g, 4, 10, QChar('0')));
  grid->columns().add("Ticket #", "TicketNum");
  grid->columns().add("Amount", "Amount").setFormat("#,##0.00");
  grid->columns().add("Summary", "Summary");
  grid->columns().add("Desk", "Desk");
  grid->setRowReader([&src](int row, Value& bookmark, GridRowValues& values) {
    ++src.reads;
    const auto i = static_cast<std::size_t>(row - 1);
    auto& raw = values.raw();
    raw[0] = Value(src.ccy[i]);
    raw[1] = Value(src.ticket[i]);
    raw[2] = Value(src.amount[i]);
    raw[3] = Value(false);
    raw[4] = Value(src.desk[i]);
    bookmark = Value(std::int32_t(row));
  });
  if (byColumn) {
    grid->setColumnReader([&src](int column, int first, int last, GridColumnValues& out) {
      const std::vector<std::int32_t>* data = column == 1 ? &src.ccy : column == 2 ? &src.ticket : column == 5 ? &src.desk : nullptr;
      if (!data) return false;
      for (int r = first; r <= last; ++r) out.values[static_cast<std::size_t>(r - first)] = Value((*data)[static_cast<std::size_t>(r - 1)]);
      src.columnReads += last - first + 1;
      return true;
    });
  }
  grid->groups().add(1);
  grid->setItemCount(static_cast<int>(src.ccy.size()));
  grid->resize(900, 700);
  return grid;
}

void Base_StableSortKeys(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::pair<std::int32_t, std::int32_t>> keys(src.ccy.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {src.ccy[i], static_cast<std::int32_t>(i + 1)};
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(keys.data());
  }
}

// The keys of the other grouping column (the desk), sorted the same way.
void Base_StableSortDeskKeys(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::pair<std::int32_t, std::int32_t>> keys(src.desk.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {src.desk[i], static_cast<std::int32_t>(i + 1)};
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(keys.data());
  }
}

// The same with the ticket as a second key, as the grid orders rows inside groups.
void Base_StableSortKeysAndTicket(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> keys(src.ccy.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {src.ccy[i], src.ticket[i], static_cast<std::int32_t>(i + 1)};
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      return std::get<1>(a) < std::get<1>(b);
    });
    benchmark::DoNotOptimize(keys.data());
  }
}

void Grid_Rebind(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  auto grid = makeGrid(src);
  for (auto _ : state) {
    grid->rebind(true);
    grid->ensureLayout();
    benchmark::DoNotOptimize(grid->rowCount());
  }
}

void Grid_Regroup(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  auto grid = makeGrid(src);
  grid->rebind(true);
  grid->ensureLayout();
  int order = soAscending;
  for (auto _ : state) {
    order = order == soAscending ? soDescending : soAscending;
    grid->groups().setSortOrder(1, order);
    grid->ensureLayout();
    benchmark::DoNotOptimize(grid->rowCount());
  }
}

// This thread's minor page faults and system time (the VM offers no hardware counters).
struct ThreadUsage {
  long faults = 0;
  double sysUs = 0;
  static ThreadUsage now() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_minflt, double(u.ru_stime.tv_sec) * 1e6 + double(u.ru_stime.tv_usec)};
  }
};

// A real regroup: the grid grouped by currency is grouped by desk instead, whose
// values it has not read yet: through the unbound read of whole rows (state.range(1)
// 0, as the views' grids read), or through the column reader (1).
void Grid_RegroupByOtherColumn(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  const bool byColumn = state.range(1) != 0;
  auto grid = makeGrid(src, byColumn);
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    grid->groups().clear();
    grid->groups().add(1);
    grid->rebind(true);
    grid->ensureLayout();
    const long long before = byColumn ? src.columnReads : src.reads;
    const ThreadUsage usage = ThreadUsage::now();
    state.ResumeTiming();
    grid->groups().clear();
    grid->groups().add(5);
    grid->ensureLayout();
    benchmark::DoNotOptimize(grid->rowCount());
    state.PauseTiming();
    faults += ThreadUsage::now().faults - usage.faults;
    if ((byColumn ? src.columnReads : src.reads) - before != static_cast<long long>(src.desk.size()))
      state.SkipWithError("every row is read once");
    state.ResumeTiming();
  }
  state.counters["faults"] = double(faults) / double(state.iterations());
}

void Grid_RegroupWithSortKey(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  auto grid = makeGrid(src);
  grid->sortKeys().add(2, soAscending);
  grid->rebind(true);
  grid->ensureLayout();
  int order = soAscending;
  for (auto _ : state) {
    order = order == soAscending ? soDescending : soAscending;
    grid->groups().setSortOrder(1, order);
    grid->ensureLayout();
    benchmark::DoNotOptimize(grid->rowCount());
  }
}

// Expand all of a collapsed grid: state.range(1) 0 on the same grid again and again
// (after one expand, as when the user expands a report a second time), 1 on a fresh
// grid each time (the first expand after a refresh, when the tree view grows its
// per-row array from the group rows up), 2 the same with the freed memory given back
// to the system first (the first expand in a process: every page of the array is
// new). Page faults and system time are counted.
void Grid_ExpandAll(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  const bool fresh = state.range(1) != 0;
  const bool cold = state.range(1) == 2;
  auto grid = makeGrid(src);
  grid->rebind(true);
  grid->ensureLayout();
  grid->expandAll();
  long faults = 0;
  double sysUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh) {
      grid.reset();
      grid = makeGrid(src);
      grid->rebind(true);
      grid->ensureLayout();
      if (cold) malloc_trim(0);
    } else {
      grid->collapseAll();
    }
    const ThreadUsage before = ThreadUsage::now();
    state.ResumeTiming();
    grid->expandAll();
    benchmark::DoNotOptimize(grid->rowCount());
    state.PauseTiming();
    const ThreadUsage after = ThreadUsage::now();
    faults += after.faults - before.faults;
    sysUs += after.sysUs - before.sysUs;
    state.ResumeTiming();
  }
  const double rows = double(state.range(0)) * double(state.iterations());
  state.counters["faults_per_krow"] = double(faults) * 1000.0 / rows;
  state.counters["sys_ns_per_row"] = sysUs * 1000.0 / rows;
}

void Grid_CollapseAll(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  auto grid = makeGrid(src);
  grid->rebind(false);
  grid->ensureLayout();
  for (auto _ : state) {
    state.PauseTiming();
    grid->expandAll();
    state.ResumeTiming();
    grid->collapseAll();
    benchmark::DoNotOptimize(grid->rowCount());
  }
}

// One repaint after a jump to a random place of the expanded grid: the reads it
// makes are counted.
void Grid_ScrollRepaint(benchmark::State& state) {
  Source& src = source(static_cast<int>(state.range(0)));
  auto grid = makeGrid(src);
  grid->show();
  grid->rebind(false);
  grid->ensureLayout();
  const int rows = grid->rowCount();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, rows - 40);
  long long reads = 0, repaints = 0;
  for (auto _ : state) {
    const long long before = src.reads;
    grid->setFirstRow(pick(rng));
    benchmark::DoNotOptimize(grid->viewWidget()->grab());
    reads += src.reads - before;
    ++repaints;
  }
  state.counters["reads_per_repaint"] = static_cast<double>(reads) / static_cast<double>(std::max(1LL, repaints));
  state.counters["grid_rows"] = rows;
  grid->hide();
}

// The times (wall and CPU of every run, repetitions included), and the rows read
// per repaint of the scroll benchmark.
class Collector : public kvbench::TimeCollector {
 public:
  std::map<std::string, double> readsPerRepaint;
  std::map<std::string, std::vector<std::pair<double, double>>> runs;  // name -> (wall, CPU)
  std::map<std::string, std::map<std::string, std::vector<double>>> counters;  // name -> counter -> runs
  void ReportRuns(const std::vector<Run>& list) override {
    for (const auto& r : list) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      auto it = r.counters.find("reads_per_repaint");
      if (it != r.counters.end()) readsPerRepaint[r.benchmark_name()] = it->second.value;
      runs[r.run_name.str()].emplace_back(r.GetAdjustedRealTime(), r.GetAdjustedCPUTime());
      for (const auto& [key, counter] : r.counters) counters[r.run_name.str()][key].push_back(counter.value);
    }
    TimeCollector::ReportRuns(list);
  }
  double medianCounter(const std::string& name, const std::string& key) const {
    const auto it = counters.find(name);
    if (it == counters.end()) return 0;
    const auto c = it->second.find(key);
    if (c == it->second.end() || c->second.empty()) return 0;
    std::vector<double> v = c->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  // Median wall and CPU time of a benchmark's runs (name without repetition suffix).
  std::pair<double, double> median(const std::string& name) const {
    const auto it = runs.find(name);
    if (it == runs.end() || it->second.empty()) return {0, 0};
    std::vector<double> wall, cpu;
    for (const auto& [w, c] : it->second) {
      wall.push_back(w);
      cpu.push_back(c);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
  }
};

}  // namespace

BENCHMARK(Base_StableSortKeys)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_StableSortDeskKeys)->Arg(200000)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(Base_StableSortKeysAndTicket)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Grid_Rebind)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Grid_Regroup)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Grid_RegroupByOtherColumn)->Args({200000, 0})->Args({200000, 1})->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(Grid_RegroupWithSortKey)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Grid_ExpandAll)->ArgsProduct({{50000, 100000, 200000, 400000}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);
BENCHMARK(Grid_CollapseAll)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Grid_ScrollRepaint)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto get = [&](const std::string& name) {
    auto it = collector.times.find(name);
    return it == collector.times.end() ? 0.0 : it->second;
  };
  const double base = get("Base_StableSortKeys/200000");
  if (base > 0) {
    std::printf("\nRatios against std::stable_sort of the 200,000 group keys (%.2f ms):\n", base);
    for (const char* name : {"Grid_Regroup/200000", "Grid_Rebind/200000/iterations:5"}) {
      const double t = get(name);
      if (t > 0) std::printf("  %-40s %8.2f ms  ratio %.2f\n", name, t, t / base);
    }
  }
  const auto baseDesk = collector.median("Base_StableSortDeskKeys/200000/repeats:5");
  if (baseDesk.first > 0) {
    std::printf("Regroup by a column not read yet, medians of 5 repetitions against std::stable_sort of the 200,000\n"
                "desk keys (wall %.2f ms, CPU %.2f ms), goal <= 2x:\n", baseDesk.first, baseDesk.second);
    for (const char* name : {"Grid_RegroupByOtherColumn/200000/0/iterations:10/repeats:5",
                             "Grid_RegroupByOtherColumn/200000/1/iterations:10/repeats:5"}) {
      const auto t = collector.median(name);
      if (t.first > 0)
        std::printf("  %-24s wall %7.2f ms ratio %.2f   CPU %7.2f ms ratio %.2f   %.0f page faults\n",
                    std::string(name).find("/1/") != std::string::npos ? "column reader" : "whole rows",
                    t.first, t.first / baseDesk.first, t.second, t.second / baseDesk.second,
                    collector.medianCounter(name, "faults"));
    }
  }
  const double base2 = get("Base_StableSortKeysAndTicket/200000");
  const double t2 = get("Grid_RegroupWithSortKey/200000");
  if (base2 > 0 && t2 > 0)
    std::printf("Against std::stable_sort of (group key, ticket) (%.2f ms):\n  %-40s %8.2f ms  ratio %.2f\n", base2,
                "Grid_RegroupWithSortKey/200000", t2, t2 / base2);
  std::printf("Expand all, medians of 5 repetitions (goal: linear, growth 2.0 for 2x rows, the same cost per row):\n");
  for (int fresh : {0, 1, 2}) {
    std::printf(" %s:\n", fresh == 2   ? "first expand of a fresh grid, freed memory given back first"
                          : fresh == 1 ? "first expand of a fresh grid"
                                       : "expand again on the same grid");
    double previous = 0;
    for (int rows : {50000, 100000, 200000, 400000}) {
      const std::string name =
          "Grid_ExpandAll/" + std::to_string(rows) + "/" + std::to_string(fresh) + "/iterations:5/repeats:5";
      const auto [wall, cpu] = collector.median(name);
      if (wall <= 0) continue;
      std::printf("  %7d rows  wall %8.2f ms  CPU %8.2f ms  %6.1f ns a row  %5.2f faults a 1000 rows", rows, wall, cpu,
                  wall * 1e6 / rows, collector.medianCounter(name, "faults_per_krow"));
      if (previous > 0) std::printf("  growth %.2f", wall / previous);
      std::printf("\n");
      previous = wall;
    }
  }
  for (const auto& [name, reads] : collector.readsPerRepaint)
    std::printf("%s: %.1f row reads per repaint\n", name.c_str(), reads);
  benchmark::Shutdown();
  return 0;
}
