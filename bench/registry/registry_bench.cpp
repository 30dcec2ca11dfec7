// Registry store benchmark: what a view does when it binds and releases (six typed
// reads, listing its column layout, one write), in a hive that holds the settings of
// many views, against one long-lived plain QSettings doing the same lookups in an INI
// file of the same size (no case folding, no types, no change detection). A summary of the ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <string>

#include "bench/support/collector.h"
#include "registry/store.h"

using kv::Value;
using kv::reg::Store;

namespace {

// 60 views with 6 settings, 30 columns and 10 filters each give 60 * 46 = 2760 stored values, the
// count the summary prints.
constexpr int kViews = 60;       // views with settings, columns and stored filters
constexpr int kColumns = 30;     // column layout values per view
constexpr int kFilters = 10;     // stored filters per view

// Both roots name the same view. The INI form uses slashes, which QSettings treats as group
// separators, and turns the slash before USD into a space so it does not add a group level.
QString viewRoot(int v) { return QStringLiteral("Software\\Korvane, Ltd.\\View %1/USD").arg(v); }
QString iniRoot(int v) { return QStringLiteral("Software/Korvane, Ltd./View %1 USD").arg(v); }

// A function-local static, so the directory is created once and lasts until exit. The store folder
// and the INI file both live in it, and QTemporaryDir removes it on destruction.
QTemporaryDir& folder() {
  static QTemporaryDir d;
  return d;
}

QString iniPath() { return folder().path() + QStringLiteral("/baseline.ini"); }

// Writes the same data to both backends and must run before any benchmark reads it. The folder
// override is set before the Store below is constructed.
void fill() {
  Store::setFolderOverride(folder().path());
  Store s;
  QSettings ini(iniPath(), QSettings::IniFormat);
  for (int v = 0; v < kViews; ++v) {
    const QString p = viewRoot(v) + QStringLiteral("\\Property");
    const QString q = iniRoot(v) + QStringLiteral("/Property/");
    s.write(p, QStringLiteral("DisplaySetting"), Value(std::int32_t{2}));
    s.write(p, QStringLiteral("Visible"), Value(true));
    s.write(p, QStringLiteral("AutoExpand"), Value(false));
    s.write(p, QStringLiteral("Aligment"), Value(std::int32_t{1}));
    s.write(p + QStringLiteral("\\Position"), QStringLiteral("X"), Value(10.5f));
    s.write(p + QStringLiteral("\\Position"), QStringLiteral("Y"), Value(20.5f));
    ini.setValue(q + QStringLiteral("DisplaySetting"), 2);
    ini.setValue(q + QStringLiteral("Visible"), true);
    ini.setValue(q + QStringLiteral("AutoExpand"), false);
    ini.setValue(q + QStringLiteral("Aligment"), 1);
    ini.setValue(q + QStringLiteral("Position/X"), 10.5f);
    ini.setValue(q + QStringLiteral("Position/Y"), 20.5f);
    for (int c = 1; c <= kColumns; ++c) {
      // %1 appears twice and both take the argument, so c = 3 gives "3|Column 3|1500".
      const QString text = QStringLiteral("%1|Column %1|1500").arg(c);
      s.write(p + QStringLiteral("\\Columns"), QStringLiteral("Col%1").arg(c), Value(text));
      ini.setValue(q + QStringLiteral("Columns/Col%1").arg(c), text);
    }
    for (int f = 0; f < kFilters; ++f) {
      // Filters go under the view root, not under Property, so neither column listing sees them.
      s.write(viewRoot(v) + QStringLiteral("\\Stored Filters"), QStringLiteral("Filter %1").arg(f), Value(QStringLiteral("d")));
      ini.setValue(iniRoot(v) + QStringLiteral("/Stored Filters/Filter %1").arg(f), QStringLiteral("d"));
    }
  }
  // Flushes the INI to disk so the QSettings objects the benchmarks open later find every key.
  ini.sync();
}

void Base_QSettings_ReadViewSettings(benchmark::State& st) {
  // kViews / 2 = 30 picks a view in the middle of the hive.
  const QString q = iniRoot(kViews / 2) + QStringLiteral("/Property/");
  QSettings ini(iniPath(), QSettings::IniFormat);  // kept open: QSettings at its fastest
  for (auto _ : st) {
    // With the stored data the sum is 2 + 1 + 0 + 1 + 10 + 20 = 34, since the floats truncate.
    // DoNotOptimize keeps the lookups from being dropped.
    int sum = ini.value(q + QStringLiteral("DisplaySetting"), 2).toInt();
    sum += ini.value(q + QStringLiteral("Visible"), true).toBool();
    sum += ini.value(q + QStringLiteral("AutoExpand"), false).toBool();
    sum += ini.value(q + QStringLiteral("Aligment"), 1).toInt();
    sum += static_cast<int>(ini.value(q + QStringLiteral("Position/X"), 0).toFloat());
    sum += static_cast<int>(ini.value(q + QStringLiteral("Position/Y"), 0).toFloat());
    benchmark::DoNotOptimize(sum);
  }
}

void Store_ReadViewSettings(benchmark::State& st) {
  const QString p = viewRoot(kViews / 2) + QStringLiteral("\\Property");
  // Built once outside the timed loop, so only the six reads are measured.
  Store s;
  for (auto _ : st) {
    int sum = s.read(p, QStringLiteral("DisplaySetting"), Value(std::int32_t{2})).toInt32();
    sum += s.read(p, QStringLiteral("Visible"), Value(true)).toBool();
    sum += s.read(p, QStringLiteral("AutoExpand"), Value(false)).toBool();
    sum += s.read(p, QStringLiteral("Aligment"), Value(std::int32_t{1})).toInt32();
    sum += static_cast<int>(s.read(p + QStringLiteral("\\Position"), QStringLiteral("X"), Value(0.0f)).toSingle());
    sum += static_cast<int>(s.read(p + QStringLiteral("\\Position"), QStringLiteral("Y"), Value(0.0f)).toSingle());
    benchmark::DoNotOptimize(sum);
  }
}

void Base_QSettings_ListColumns(benchmark::State& st) {
  QSettings ini(iniPath(), QSettings::IniFormat);
  // With the group open, childKeys yields just the 30 Col keys, and value(k) resolves relative to
  // that group.
  ini.beginGroup(iniRoot(kViews / 2) + QStringLiteral("/Property/Columns"));
  for (auto _ : st) {
    qsizetype n = 0;
    // Summing text lengths forces every value to be fetched and converted, not just the key names.
    for (const QString& k : ini.childKeys()) n += ini.value(k).toString().size();
    benchmark::DoNotOptimize(n);
  }
}

void Store_ListColumns(benchmark::State& st) {
  Store s;
  const QString p = viewRoot(kViews / 2) + QStringLiteral("\\Property\\Columns");
  for (auto _ : st) {
    qsizetype n = 0;
    // values(p) yields name/value pairs; only the value is used, mirroring the QSettings loop.
    for (const auto& [name, value] : s.values(p)) n += value.toString().size();
    benchmark::DoNotOptimize(n);
  }
}

void Base_QSettings_Write(benchmark::State& st) {
  int i = 0;
  QSettings ini(iniPath(), QSettings::IniFormat);
  for (auto _ : st) {
    // ++i % 3 cycles through 1, 2, 0, so each iteration stores a value different from the last
    // one.
    ini.setValue(iniRoot(1) + QStringLiteral("/Property/DisplaySetting"), ++i % 3);
    // sync runs every iteration, so the baseline time includes writing the file to disk.
    ini.sync();
  }
}

void Store_Write(benchmark::State& st) {
  Store s;
  int i = 0;
  // No flush is called here; the timing covers whatever write itself does.
  for (auto _ : st) s.write(viewRoot(1) + QStringLiteral("\\Property"), QStringLiteral("DisplaySetting"), Value(std::int32_t{++i % 3}));
}

}  // namespace

BENCHMARK(Base_QSettings_ReadViewSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(Store_ReadViewSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_QSettings_ListColumns)->Unit(benchmark::kMicrosecond);
BENCHMARK(Store_ListColumns)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_QSettings_Write)->Unit(benchmark::kMicrosecond);
BENCHMARK(Store_Write)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  fill();
  // Collects each run's time in its times map, keyed by benchmark name, for the summary below.
  kvbench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing if either benchmark did not run or the base time is not positive, which avoids
  // dividing by zero. For example, 3.0 us against 1.5 us prints a ratio of 2.00x; above 1 means
  // the store is slower.
  auto ratio = [&](const char* what, const char* ours, const char* base) {
    auto a = reporter.times.find(ours), b = reporter.times.find(base);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("  %-30s %9.1f us vs %9.1f us  ratio %6.2fx\n", what, a->second, b->second, a->second / b->second);
  };
  std::printf("\nRegistry store vs plain QSettings, %d views (%d values):\n", kViews,
              kViews * (6 + kColumns + kFilters));
  ratio("six view settings", "Store_ReadViewSettings", "Base_QSettings_ReadViewSettings");
  ratio("list a column layout", "Store_ListColumns", "Base_QSettings_ListColumns");
  ratio("one write", "Store_Write", "Base_QSettings_Write");
  return 0;
}
