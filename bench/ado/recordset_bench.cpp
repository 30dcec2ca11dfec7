// Recordset benchmark: 1,000,000 rows x 12 fields. Build, filter ("Summary = False"
// and a two-term AND), sort on two keys, clone and a MoveNext walk, each against the
// same work done by hand: the filters over column vectors (as the recordset keeps its
// fields), the sort as a stable sort of compact (row, key, key) entries (and of whole
// structs), the rest over a std::vector of structs. Filters and sort are also run in
// alternating rounds against their baselines (the ratios printed are the medians of
// those rounds). A summary of the ratios and of the memory per row is printed at the end.
#include <benchmark/benchmark.h>

#include <QString>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "ado/recordset.h"
#include "bench/support/collector.h"

using namespace kv::ado;

namespace {

// The same row count is used to generate the data and to work out the memory per row that main
// prints.
constexpr int kRows = 1000000;
// Field sizes as the types define them: Integer 4, SmallInt 2, Currency 8, Double 8,
// Date 8, Boolean 2, texts two bytes a character (3 and 7 characters here).
constexpr int kFieldBytes = 4 + 2 + 4 + 8 + 8 + 8 + 8 + 8 + 2 + 3 * 2 + 7 * 2 + 4;
// valDate lies between kDay0 - 30 and kDay0 + 29, so the date term of the AND filter keeps about
// half the rows; baseFilterAnd compares against kDay0 where the recordset filters use a date
// literal.
constexpr double kDay0 = 46083;  // 2026-03-02

// One row as a plain struct, the layout of the baselines; volume and volume2 hold Currency values
// already scaled, the form Currency::fromScaled takes.
struct Deal {
  std::int32_t tradeId;
  std::int16_t ccy;
  std::int32_t pairCcy;
  std::int64_t volume;  // Currency, scaled
  std::int64_t volume2;
  double rate;
  double valDate;
  double dealTime;
  bool summary;
  QString dealerId;
  QString bankId;
  std::int32_t status;
};

std::vector<Deal> makeDeals() {
  // A fixed seed gives the same rows on every run, so timings and filtered row counts compare
  // across runs.
  std::mt19937 rng(42);
  const std::int16_t ccys[] = {840, 978, 826, 392, 756, 643, 5, 3, 12, 36};
  std::vector<Deal> d;
  d.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    Deal x;
    x.tradeId = i + 1;
    x.ccy = ccys[rng() % 10];
    x.pairCcy = static_cast<std::int32_t>(rng() % 40);
    // volume is (rng() % 20000000) * 10000 - 1e11, so it spans -1e11 to 99999990000 in scaled
    // units; volume2 is minus half of it.
    x.volume = static_cast<std::int64_t>(rng() % 20000000) * 10000 - 100000000000LL;
    x.volume2 = -x.volume / 2;
    x.rate = 0.5 + (rng() % 100000) / 50000.0;
    // valDate covers 60 consecutive days; dealTime is 0 to 2 days earlier, plus a fraction of a
    // day in whole seconds.
    x.valDate = kDay0 - 30 + static_cast<double>(rng() % 60);
    x.dealTime = x.valDate - static_cast<double>(rng() % 3) + (rng() % 86400) / 86400.0;
    // About one row in ten is a summary, so "Summary = False" keeps about 90% of the rows.
    x.summary = rng() % 10 == 0;
    // Texts are zero-padded to fixed widths, "D" plus 2 digits and "BNK" plus 4, which gives the 3
    // and 7 characters counted in kFieldBytes.
    x.dealerId = QStringLiteral("D%1").arg(rng() % 40, 2, 10, QChar(u'0'));
    x.bankId = QStringLiteral("BNK%1").arg(rng() % 300, 4, 10, QChar(u'0'));
    x.status = static_cast<std::int32_t>(rng() % 5);
    d.push_back(std::move(x));
  }
  return d;
}

const std::vector<Deal>& deals() {
  // The rows are generated once, on the first call; main calls this before the runs so generation
  // is never timed.
  static const std::vector<Deal> d = makeDeals();
  return d;
}

// The filtered fields as column vectors, the way the recordset keeps them.
struct FilterColumns {
  std::vector<std::uint8_t> summary;
  std::vector<std::int16_t> ccy;
  std::vector<double> valDate;
};

const FilterColumns& filterColumns() {
  // The columns are filled once from the same rows, so the filter baselines read contiguous
  // vectors instead of fields spread across structs.
  static const FilterColumns c = [] {
    FilterColumns out;
    for (const Deal& d : deals()) {
      out.summary.push_back(d.summary ? 1 : 0);
      out.ccy.push_back(d.ccy);
      out.valDate.push_back(d.valDate);
    }
    return out;
  }();
  return c;
}

RecordsetPtr buildRecordset(const std::vector<Deal>& d) {
  auto rs = Recordset::create();
  // Field types and sizes mirror Deal and the kFieldBytes sum; the text sizes 3 and 7 match the
  // padded widths of the generated ids.
  rs->appendField("TradeID", adInteger, 4);
  rs->appendField("Ccy", adSmallInt, 2);
  rs->appendField("PairCcy", adInteger, 4);
  rs->appendField("Volume", adCurrency, 8);
  rs->appendField("Volume2", adCurrency, 8);
  rs->appendField("Rate", adDouble, 8);
  rs->appendField("ValDate", adDate, 8);
  rs->appendField("DealTime", adDate, 8);
  rs->appendField("Summary", adBoolean, 2);
  rs->appendField("DealerID", adVarWChar, 3);
  rs->appendField("Bank1ID", adVarWChar, 7);
  rs->appendField("Status", adInteger, 4);
  rs->reserve(d.size());
  // One 12-value row is reused for every appendRow call, and each slot is overwritten in field
  // order.
  std::vector<kv::Value> row(12);
  for (const Deal& x : d) {
    row[0] = kv::Value(x.tradeId);
    row[1] = kv::Value(x.ccy);
    row[2] = kv::Value(x.pairCcy);
    row[3] = kv::Value(kv::Currency::fromScaled(x.volume));
    row[4] = kv::Value(kv::Currency::fromScaled(x.volume2));
    row[5] = kv::Value(x.rate);
    row[6] = kv::Value(kv::Date::fromSerial(x.valDate));
    row[7] = kv::Value(kv::Date::fromSerial(x.dealTime));
    row[8] = kv::Value(x.summary);
    row[9] = kv::Value(x.dealerId);
    row[10] = kv::Value(x.bankId);
    row[11] = kv::Value(x.status);
    rs->appendRow(row);
  }
  // All rows are appended before open, so the timed build in RS_Build includes opening.
  rs->open();
  return rs;
}

// This returns a reference, so the benchmarks change the filter and sort of one shared recordset
// in place; those that set a filter or sort clear it again afterwards so later runs start from
// table order.
RecordsetPtr& shared() {
  static RecordsetPtr rs = buildRecordset(deals());
  return rs;
}

// --- recordset --------------------------------------------------------------------

void RS_Build(benchmark::State& st) {
  const auto& d = deals();
  for (auto _ : st) {
    auto rs = buildRecordset(d);
    benchmark::DoNotOptimize(rs.get());
  }
}

void RS_FilterSummary(benchmark::State& st) {
  auto& rs = shared();
  // The sort is cleared first so the filter runs over table order, the same order as
  // baseFilterSummary's output.
  rs->setSort(QString());
  for (auto _ : st) {
    rs->setFilter("Summary = False");
    benchmark::DoNotOptimize(rs->recordCount());
  }
  // The count of passing rows is recorded once, after the loop, so it can be checked against the
  // baseline's.
  st.counters["rows"] = rs->recordCount();
  rs->clearFilter();
}

void RS_FilterAnd(benchmark::State& st) {
  auto& rs = shared();
  rs->setSort(QString());
  for (auto _ : st) {
    rs->setFilter("Ccy = 840 AND ValDate >= #2026-03-02#");
    benchmark::DoNotOptimize(rs->recordCount());
  }
  st.counters["rows"] = rs->recordCount();
  rs->clearFilter();
}

void RS_Sort2(benchmark::State& st) {
  auto& rs = shared();
  rs->clearFilter();
  for (auto _ : st) {
    // The sort is cleared outside the timed part, so every timed setSort starts from table order
    // instead of an already sorted view.
    st.PauseTiming();
    rs->setSort(QString());
    st.ResumeTiming();
    rs->setSort("Ccy, ValDate");
    benchmark::DoNotOptimize(rs->recordCount());
  }
  rs->setSort(QString());
}

void RS_Clone(benchmark::State& st) {
  auto& rs = shared();
  for (auto _ : st) {
    auto c = rs->clone();
    benchmark::DoNotOptimize(c.get());
  }
}

void RS_MoveNextWalk(benchmark::State& st) {
  auto& rs = shared();
  for (auto _ : st) {
    std::int64_t sum = 0;
    rs->moveFirst();
    // The walk goes through the current view with the cursor and sums TradeID (field 0), so the
    // reads cannot be optimised away.
    while (!rs->eof()) {
      sum += rs->value(0).toInt32Or();
      rs->moveNext();
    }
    benchmark::DoNotOptimize(sum);
  }
}

void RS_BookmarkRead(benchmark::State& st) {
  auto& rs = shared();
  for (auto _ : st) {
    std::int64_t sum = 0;
    // The same field is read by bookmark over visibleRows without moving the cursor, for
    // comparison with the MoveNext walk.
    for (Bookmark b : rs->visibleRows()) sum += rs->valueAt(b, 0).toInt32Or();
    benchmark::DoNotOptimize(sum);
  }
}

// --- baselines: a std::vector of structs ---------------------------------------------

void Base_Build(benchmark::State& st) {
  const auto& d = deals();
  for (auto _ : st) {
    std::vector<Deal> v;
    v.reserve(d.size());
    // Texts are shared, not copied, as the recordset shares them with its source.
    for (const Deal& x : d) v.push_back(x);
    benchmark::DoNotOptimize(v.data());
  }
}

// The rows that pass, in table order (as the recordset's view holds them).
std::vector<std::uint32_t> baseFilterSummary() {
  const FilterColumns& c = filterColumns();
  std::vector<std::uint32_t> out;
  // Reserving the full size avoids regrowth, since the filters here keep most of the rows.
  out.reserve(c.summary.size());
  for (std::uint32_t i = 0; i < c.summary.size(); ++i)
    if (!c.summary[i]) out.push_back(i);
  return out;
}

std::vector<std::uint32_t> baseFilterAnd() {
  const FilterColumns& c = filterColumns();
  std::vector<std::uint32_t> out;
  out.reserve(c.ccy.size());
  for (std::uint32_t i = 0; i < c.ccy.size(); ++i)
    if (c.ccy[i] == 840 && c.valDate[i] >= kDay0) out.push_back(i);
  return out;
}

void Base_FilterSummary(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(baseFilterSummary().data());
}

void Base_FilterAnd(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(baseFilterAnd().data());
}

void Base_Sort2(benchmark::State& st) {
  const auto& d = deals();
  for (auto _ : st) {
    st.PauseTiming();
    // The copy is not timed; only the stable sort of whole structs is measured.
    std::vector<Deal> v = d;
    st.ResumeTiming();
    // stable_sort keeps rows with equal Ccy and ValDate in table order.
    std::stable_sort(v.begin(), v.end(), [](const Deal& a, const Deal& b) {
      if (a.ccy != b.ccy) return a.ccy < b.ccy;
      return a.valDate < b.valDate;
    });
    benchmark::DoNotOptimize(v.data());
  }
}

// The same order on compact keys: the keys of every row are taken into (row, ccy,
// date) triples, which are sorted; the rows stay where they are.
struct SortKeys {
  std::uint32_t row;
  std::int16_t ccy;
  double valDate;
};

void baseSort2Keys(std::vector<SortKeys>& keys) {
  const auto& d = deals();
  keys.clear();
  keys.reserve(d.size());
  // Row indices are taken in table order, so after the stable sort, rows with equal keys stay
  // ordered by row number.
  for (std::uint32_t i = 0; i < d.size(); ++i) keys.push_back({i, d[i].ccy, d[i].valDate});
  std::stable_sort(keys.begin(), keys.end(), [](const SortKeys& a, const SortKeys& b) {
    if (a.ccy != b.ccy) return a.ccy < b.ccy;
    return a.valDate < b.valDate;
  });
}

void Base_Sort2Keys(benchmark::State& st) {
  std::vector<SortKeys> keys;
  for (auto _ : st) {
    baseSort2Keys(keys);
    benchmark::DoNotOptimize(keys.data());
  }
}

// Alternating rounds of each baseline and the recordset's same work.
std::map<std::string, kvbench::Paired> gPaired;

void Paired_Rounds(benchmark::State& st) {
  auto& rs = shared();
  rs->clearFilter();
  rs->setSort(QString());
  std::vector<SortKeys> keys;
  // With Iterations(1) the body runs once; its results stay in gPaired for main's summary.
  for (auto _ : st) {
    // The number is the round count given to pairedRounds, 11 for each filter and 7 for the sort;
    // the sort pairing also passes a lambda that clears the recordset's sort.
    gPaired["filter Summary = False"] = kvbench::pairedRounds(
        11, [] { benchmark::DoNotOptimize(baseFilterSummary().data()); },
        [&] {
          rs->setFilter("Summary = False");
          benchmark::DoNotOptimize(rs->recordCount());
        });
    // The filter is cleared between pairings so the next one starts from the full table.
    rs->clearFilter();
    gPaired["filter two-term AND"] = kvbench::pairedRounds(
        11, [] { benchmark::DoNotOptimize(baseFilterAnd().data()); },
        [&] {
          rs->setFilter("Ccy = 840 AND ValDate >= #2026-03-02#");
          benchmark::DoNotOptimize(rs->recordCount());
        });
    rs->clearFilter();
    gPaired["sort on two keys, compact"] = kvbench::pairedRounds(
        7,
        [&] {
          baseSort2Keys(keys);
          benchmark::DoNotOptimize(keys.data());
        },
        [&] {
          rs->setSort("Ccy, ValDate");
          benchmark::DoNotOptimize(rs->recordCount());
        },
        [&] { rs->setSort(QString()); });
  }
}

void Base_Clone(benchmark::State& st) {
  // The least a second cursor needs: its own list of row numbers.
  std::vector<std::uint32_t> rows(deals().size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  for (auto _ : st) {
    std::vector<std::uint32_t> copy = rows;
    benchmark::DoNotOptimize(copy.data());
  }
}

void Base_Walk(benchmark::State& st) {
  const auto& d = deals();
  for (auto _ : st) {
    std::int64_t sum = 0;
    // Only tradeId is read, the same single field the recordset walks sum.
    for (const Deal& x : d) sum += x.tradeId;
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

// Runs with a fixed iteration count are reported with an "/iterations:N" suffix on the name, which
// main's look-ups must match exactly.
BENCHMARK(Base_Build)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RS_Build)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Base_FilterSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(RS_FilterSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_FilterAnd)->Unit(benchmark::kMillisecond);
BENCHMARK(RS_FilterAnd)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_Sort2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Base_Sort2Keys)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RS_Sort2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Base_Clone)->Unit(benchmark::kMillisecond);
BENCHMARK(RS_Clone)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_Walk)->Unit(benchmark::kMillisecond);
BENCHMARK(RS_MoveNextWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(RS_BookmarkRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Paired_Rounds)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The data and the shared recordset are built before any benchmark, so their cost falls outside
  // every timing.
  deals();
  shared();
  kvbench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto ratio = [&](const char* what, const char* rs, const char* base, const char* goal) {
    auto a = reporter.times.find(rs), b = reporter.times.find(base);
    // A missing result or a zero baseline time skips that line instead of dividing by zero.
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("  %-28s %9.2f ms vs %9.2f ms  ratio %5.2fx  %s\n", what, a->second, b->second, a->second / b->second,
                goal);
  };
  std::printf("\nRecordset vs std::vector of structs, %d rows x 12 fields:\n", kRows);
  ratio("build (appendRow)", "RS_Build/iterations:3", "Base_Build/iterations:3", "");
  ratio("filter Summary = False", "RS_FilterSummary", "Base_FilterSummary", "(goal <= 3x; column vectors)");
  ratio("filter two-term AND", "RS_FilterAnd", "Base_FilterAnd", "(goal <= 3x; column vectors)");
  ratio("sort on two keys", "RS_Sort2/iterations:5", "Base_Sort2/iterations:5", "(goal <= 3x; whole structs)");
  ratio("sort on two keys, compact", "RS_Sort2/iterations:5", "Base_Sort2Keys/iterations:5", "(goal <= 1.2x; row and keys)");
  ratio("clone", "RS_Clone", "Base_Clone", "(vs copying a row list)");
  ratio("MoveNext walk, one field", "RS_MoveNextWalk", "Base_Walk", "");
  ratio("bookmark read, one field", "RS_BookmarkRead", "Base_Walk", "");
  std::printf("Alternating rounds (medians; load %s):\n", kvbench::loadAverage().c_str());
  // Pairings whose names start with "sort" are printed with the 1.2x goal, the others with 3x.
  for (const auto& [what, p] : gPaired)
    std::printf("  %-28s %9.2f ms vs %9.2f ms  ratio %5.2fx  %s\n", what.c_str(), p.oursMs, p.baseMs, p.ratio,
                what.rfind("sort", 0) == 0 ? "(goal <= 1.2x)" : "(goal <= 3x)");
  // The memoryUsage of the shared recordset is divided by kRows; kFieldBytes sums to 76, so a
  // ratio of 2 means 152 bytes a row.
  const double perRow = static_cast<double>(shared()->memoryUsage()) / kRows;
  std::printf("  memory per row: %.1f bytes stored vs %d bytes of field data: %.2fx (goal <= 2x)\n", perRow,
              kFieldBytes, perRow / kFieldBytes);
  std::printf("  (each open view adds 4 bytes a row for its row list)\n");
  return 0;
}
