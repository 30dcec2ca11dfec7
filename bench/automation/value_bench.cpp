// Value model benchmark: Currency sums, Variant arithmetic, text to number and
// pattern formatting, each against the plain operation it wraps, in one run.
// A summary of the ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <QLocale>
#include <QString>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "automation/format.h"
#include "automation/value.h"
#include "bench/support/collector.h"

using namespace kv;

namespace {

// Number of values every benchmark processes in one timed iteration.
constexpr int kN = 100000;

// Built once on first call and shared by every benchmark. Since i never reaches 2000000, the
// modulo leaves i unchanged: i = 0 gives -250000.125 and i = 1 gives -249999.755.
const std::vector<double>& amounts() {
  static const std::vector<double> v = [] {
    std::vector<double> r;
    r.reserve(kN);
    for (int i = 0; i < kN; ++i) r.push_back((i % 2000000) * 0.37 - 250000.125);
    return r;
  }();
  return v;
}

// Each amount printed with four decimals in the C style ("-250000.1250"), with no group
// separators. It depends on amounts() being built first.
const std::vector<QString>& texts() {
  static const std::vector<QString> v = [] {
    std::vector<QString> r;
    for (double d : amounts()) r.push_back(QString::number(d, 'f', 4));
    return r;
  }();
  return v;
}

// Baseline for Currency_Sum. The amounts are scaled by 10000 and truncated before timing
// (-250000.125 becomes -2500001250), so only the summation is measured.
void Base_Int64Sum(benchmark::State& st) {
  std::vector<std::int64_t> s;
  for (double d : amounts()) s.push_back(static_cast<std::int64_t>(d * 10000));
  for (auto _ : st) {
    std::int64_t sum = 0;
    for (auto x : s) sum += x;
    benchmark::DoNotOptimize(sum);
  }
}

// Conversion to Currency happens outside the timed loop. Each step builds a new sum through
// operator+ rather than adding in place.
void Currency_Sum(benchmark::State& st) {
  std::vector<Currency> s;
  for (double d : amounts()) s.push_back(Currency::fromDouble(d));
  for (auto _ : st) {
    Currency sum;
    for (auto x : s) sum = sum + x;
    benchmark::DoNotOptimize(sum);
  }
}

// Baseline for Value_Add. It reads the shared doubles directly, with no copy.
void Base_DoubleSum(benchmark::State& st) {
  for (auto _ : st) {
    double sum = 0;
    for (double d : amounts()) sum += d;
    benchmark::DoNotOptimize(sum);
  }
}

// Each Value is built from a double before timing, and add() returns a fresh Value that replaces
// the running sum.
void Value_Add(benchmark::State& st) {
  std::vector<Value> s;
  for (double d : amounts()) s.emplace_back(d);
  for (auto _ : st) {
    Value sum(0.0);
    for (const Value& x : s) sum = add(sum, x);
    benchmark::DoNotOptimize(sum);
  }
}

// Baseline for Value_ParseNumber. The C locale reads the texts because they use '.' and no
// grouping.
void Base_QLocaleToDouble(benchmark::State& st) {
  const QLocale c = QLocale::c();
  for (auto _ : st) {
    double sum = 0;
    for (const QString& t : texts()) sum += c.toDouble(t);
    benchmark::DoNotOptimize(sum);
  }
}

// Uses the US locale, and every parsed result is dereferenced and added to the sum.
void Value_ParseNumber(benchmark::State& st) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  for (auto _ : st) {
    double sum = 0;
    for (const QString& t : texts()) sum += *parseNumber(t, us);
    benchmark::DoNotOptimize(sum);
  }
}

// Baseline for Format_Amount. The output lengths are summed so that the string work cannot be
// discarded.
void Base_QLocaleToString(benchmark::State& st) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  for (auto _ : st) {
    qsizetype n = 0;
    for (double d : amounts()) n += us.toString(d, 'f', 2).size();
    benchmark::DoNotOptimize(n);
  }
}

// The pattern asks for group separators and exactly two decimals, matching the baseline's 'f', 2.
void Format_Amount(benchmark::State& st) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QString pattern = QStringLiteral("#,##0.00");
  std::vector<Value> s;
  for (double d : amounts()) s.emplace_back(d);
  for (auto _ : st) {
    qsizetype n = 0;
    for (const Value& v : s) n += formatValue(v, pattern, us).size();
    benchmark::DoNotOptimize(n);
  }
}

// Date values cycle through 400 days from serial 46083, plus a fraction (i % 7) / 7. For i = 10
// that is 46093 + 3/7.
void Format_GeneralDate(benchmark::State& st) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QString pattern = QStringLiteral("General Date");
  std::vector<Value> s;
  for (int i = 0; i < kN; ++i) s.emplace_back(Date{46083 + (i % 400) + (i % 7) / 7.0});
  for (auto _ : st) {
    qsizetype n = 0;
    for (const Value& v : s) n += formatValue(v, pattern, us).size();
    benchmark::DoNotOptimize(n);
  }
}

// Baseline for Format_GeneralDate. The same dates are converted to QDateTime before timing, so
// only formatting is measured.
void Base_QDateTimeToString(benchmark::State& st) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  std::vector<QDateTime> s;
  for (int i = 0; i < kN; ++i) s.push_back(Date{46083 + (i % 400) + (i % 7) / 7.0}.toQDateTime());
  for (auto _ : st) {
    qsizetype n = 0;
    for (const QDateTime& d : s) n += us.toString(d, QLocale::ShortFormat).size();
    benchmark::DoNotOptimize(n);
  }
}

}  // namespace

// Each baseline is registered next to the operation it is compared with, and main looks them up by
// these exact names.
BENCHMARK(Base_Int64Sum)->Unit(benchmark::kMillisecond);
BENCHMARK(Currency_Sum)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_DoubleSum)->Unit(benchmark::kMillisecond);
BENCHMARK(Value_Add)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_QLocaleToDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(Value_ParseNumber)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_QLocaleToString)->Unit(benchmark::kMillisecond);
BENCHMARK(Format_Amount)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_QDateTimeToString)->Unit(benchmark::kMillisecond);
BENCHMARK(Format_GeneralDate)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the shared vectors before any run, so that no benchmark's first iteration pays for
  // them.
  amounts();
  texts();
  kvbench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing when either name is missing from the collector or the baseline time is not
  // positive. A ratio above 1 means the value model is slower.
  auto ratio = [&](const char* what, const char* ours, const char* base) {
    auto a = reporter.times.find(ours), b = reporter.times.find(base);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("  %-34s %8.3f ms vs %8.3f ms  ratio %6.2fx\n", what, a->second, b->second, a->second / b->second);
  };
  std::printf("\nValue model vs the plain operation, %d values:\n", kN);
  ratio("Currency sum vs int64 sum", "Currency_Sum", "Base_Int64Sum");
  ratio("Variant add vs double sum", "Value_Add", "Base_DoubleSum");
  ratio("parseNumber vs QLocale::toDouble", "Value_ParseNumber", "Base_QLocaleToDouble");
  ratio("\"#,##0.00\" vs QLocale::toString", "Format_Amount", "Base_QLocaleToString");
  ratio("\"General Date\" vs QLocale short", "Format_GeneralDate", "Base_QDateTimeToString");
  return 0;
}
