// The detail window's fill over a view's deal rows (currency-pair layout, 12
// fields): every row change refills it, which collects the bookmarks of the rows
// under the view's filter and rebinds the grid (each shown row read once by
// bookmark). Baselines are the bare work the fill cannot avoid: one pass over the
// filtered recordset collecting bookmarks (ungrouped: the grid reads only the rows it
// shows), and that pass plus every field of every row read by bookmark (grouped by
// the confirmation day: the grid reads every row once). Cases: all 50,000 rows, and
// one counterparty (about 1 in 40 rows).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <map>
#include <random>

#include "analysis/control/analysisview.h"
#include "analysis/windows/frmdetails.h"
#include "automation/value.h"
#include "bench/support/collector.h"
#include "widgets/reportgrid.h"

using namespace kv::analysis;

namespace {

constexpr int kRows = 50000;

class RowsView : public AnalysisView {
 public:
  // The overridden hooks do nothing, so activating the window against this view starts no analysis
  // and only hands it the fixed recordset with the currency-pair layout.
  explicit RowsView(kv::ado::RecordsetPtr rows) : rows_(std::move(rows)) { setApp_Name(QStringLiteral("Bench")); }
  void SetUtil(EventClass*) override {}
  void ClearUtil() override {}
  void StartAnalyser() override {}
  kv::ado::RecordsetPtr DetRecordset() const override { return rows_; }
  DetailView CurrentDet() const override { return dvCurrencyPair; }

 private:
  kv::ado::RecordsetPtr rows_;
};

// The generator is seeded with 11, so every run builds the same rows. Bank1ID takes 40 values from
// B0 to B39, which is why the filter on B7 keeps about 1 row in 40.
kv::ado::RecordsetPtr makeRows() {
  using namespace kv::ado;
  auto rs = Recordset::create();
  rs->appendField(QStringLiteral("TCID"), adVarWChar, 10);
  rs->appendField(QStringLiteral("TicketNum"), adInteger);
  rs->appendField(QStringLiteral("Bank1ID"), adVarWChar, 20);
  rs->appendField(QStringLiteral("DealTime"), adDate);
  rs->appendField(QStringLiteral("DealerID"), adVarWChar, 10);
  rs->appendField(QStringLiteral("PureDealType"), adInteger);
  rs->appendField(QStringLiteral("DealType"), adInteger);
  rs->appendField(QStringLiteral("Volume"), adCurrency);
  rs->appendField(QStringLiteral("ValDate"), adDate);
  rs->appendField(QStringLiteral("Rate"), adDouble);
  rs->appendField(QStringLiteral("Volume2"), adCurrency);
  rs->appendField(QStringLiteral("ValDate2"), adDate);
  rs->open();
  rs->reserve(kRows);
  std::mt19937 rng(11);
  // The kind draw gives a PureDealType of 2 << kind, which is 2, 4 or 8. The day draw offsets each
  // deal by 0 to 365 days from the base date.
  std::uniform_int_distribution<int> bank(0, 39), dealer(1, 15), kind(0, 2), day(0, 365);
  std::uniform_real_distribution<double> amount(-5e6, 5e6), rate(0.5, 150.0);
  const double base = kv::Date::fromQDate(QDate(2026, 1, 1)).serial;
  for (int i = 0; i < kRows; ++i) {
    const double d = base + day(rng);
    const double v = amount(rng), r = rate(rng);
    // DealTime falls 0.4 of a day into deal day d, and both value dates fall on d + 2. DealType
    // alternates between 1 and 2 by row parity. Volume2 is -v * r, so a volume of 1,000,000 at a
    // rate of 1.25 gives -1,250,000.
    rs->appendRow({kv::Value(QStringLiteral("MSK1")), kv::Value(std::int32_t(1000000 + i)),
                   kv::Value(QStringLiteral("B%1").arg(bank(rng))), kv::Value(kv::Date::fromSerial(d + 0.4)),
                   kv::Value(QStringLiteral("D%1").arg(dealer(rng))), kv::Value(std::int32_t(2 << kind(rng))),
                   kv::Value(std::int32_t(1 + (i & 1))), kv::Value(kv::Currency::fromDouble(v)),
                   kv::Value(kv::Date::fromSerial(d + 2)), kv::Value(r), kv::Value(kv::Currency::fromDouble(-v * r)),
                   kv::Value(kv::Date::fromSerial(d + 2))});
  }
  return rs;
}

// The recordset is built once, on the first call, and every benchmark shares it. Its filter stays
// set between benchmarks, so each benchmark sets the filter before doing anything else.
kv::ado::RecordsetPtr& rows() {
  static kv::ado::RecordsetPtr rs = makeRows();
  return rs;
}

// The callers pass state.range(0) != 0, so Arg(0) runs over all rows and Arg(1) runs over the B7
// rows only.
void setFilter(bool oneBank) {
  if (oneBank) rows()->setFilter(QStringLiteral("Bank1ID='B7'"));
  else rows()->clearFilter();
}

std::vector<kv::ado::Bookmark> bookmarkPass(kv::ado::Recordset& rs) {
  std::vector<kv::ado::Bookmark> marks;
  // A recordset that is at BOF and EOF at once holds no rows, for example when the filter matches
  // none. In that case moveFirst is skipped and the vector comes back empty.
  if (!(rs.bof() && rs.eof())) {
    rs.moveFirst();
    while (!rs.eof()) {
      marks.push_back(rs.bookmark());
      rs.moveNext();
    }
  }
  return marks;
}

void Base_BookmarkPass(benchmark::State& state) {
  setFilter(state.range(0) != 0);
  // Passing the size to DoNotOptimize keeps the compiler from discarding the pass.
  for (auto _ : state) benchmark::DoNotOptimize(bookmarkPass(*rows()).size());
  // recordCount is read after the filter is set, so the counter shows the filtered number of rows.
  state.counters["rows"] = rows()->recordCount();
}

void Base_BookmarksAndFieldReads(benchmark::State& state) {
  setFilter(state.range(0) != 0);
  auto& rs = rows();
  for (auto _ : state) {
    const std::vector<kv::ado::Bookmark> marks = bookmarkPass(*rs);
    for (kv::ado::Bookmark b : marks) {
      // Each bookmark moves the current row back to one collected row, and then every field of
      // that row is read, the same as the grouped grid reading each row once.
      rs->setBookmark(b);
      for (int f = 0; f < rs->fieldCount(); ++f) benchmark::DoNotOptimize(rs->value(f));
    }
  }
  state.counters["rows"] = rs->recordCount();
}

void fill(benchmark::State& state, bool grouped) {
  setFilter(state.range(0) != 0);
  RowsView view(rows());
  frmDetails window;
  window.DetailActivate(&view, nullptr, dvCurrencyPair);
  if (grouped) {
    window.MainTable()->groups().add(4);
    // The group is added to the grid's groups and then reported through onGroupsChange, so the
    // window reacts as it would to a group the user added.
    window.onGroupsChange(4, kv::widgets::gcAdded);
  }
  for (auto _ : state) {
    window.ChangeCaption(QStringLiteral("B7"));
    // ensureLayout forces the grid to lay out inside the timed loop, so the grid's row reads are
    // counted in the time and not left for later.
    window.MainTable()->ensureLayout();
  }
  state.counters["rows"] = window.MainTable()->itemCount();
  if (grouped) window.MainTable()->groups().clear();
  window.CloseFromCode();
}

void Details_Fill(benchmark::State& state) { fill(state, false); }
void Details_FillGrouped(benchmark::State& state) { fill(state, true); }

}  // namespace

// Arg(0) is all 50,000 rows and Arg(1) is the single counterparty. Each baseline is registered
// just before the window case it is compared with.
BENCHMARK(Base_BookmarkPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Details_Fill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_BookmarksAndFieldReads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Details_FillGrouped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Settings of the window go to a folder of this run only.
  QTemporaryDir sandbox;
  qputenv("XDG_CONFIG_HOME", sandbox.path().toUtf8());
  qputenv("XDG_DATA_HOME", sandbox.path().toUtf8());
  // The offscreen platform is chosen only when the caller has not set one, so the windows can be
  // built without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The QApplication has to exist before any benchmark creates frmDetails.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  kvbench::TimeCollector collector;
  // The collector stores each run's time under its name with the argument, for example
  // "Details_Fill/1", and ratio looks the runs up under those names.
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto ratio = [&](const char* a, const char* b) {
    const auto x = collector.times.find(a), y = collector.times.find(b);
    // A pair is skipped when either run is absent, for example when a benchmark filter left it
    // out, or when the baseline time is not positive. Run times of 12 ms and 4 ms print 3.00x.
    if (x == collector.times.end() || y == collector.times.end() || y->second <= 0) return;
    std::printf("%-34s %6.2fx  (%s)\n", a, x->second / y->second, b);
  };
  std::printf("\nRatios of the window's fill against the bare passes:\n");
  ratio("Details_Fill/0", "Base_BookmarkPass/0");
  ratio("Details_Fill/1", "Base_BookmarkPass/1");
  ratio("Details_FillGrouped/0", "Base_BookmarksAndFieldReads/0");
  ratio("Details_FillGrouped/1", "Base_BookmarksAndFieldReads/1");
  return 0;
}
