// Revaluation of 10,000 position rows in 40 currencies at live rates: the engine of
// the profit-and-loss views with the rate source Ostrel in its own process (reached
// over the bus through the views' own lookup, a new one per run) against the same
// engine over an in-process rate map. Prints the ratio of each repetition and of the
// medians (goal: within 3x); run with --benchmark_repetitions=N for several.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "analysis/views/profitloss.h"
#include "analysis/views/profitlossengine.h"
#include "automation/error.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "tests/support/buildtree.h"
#include "tests/support/probes.h"

using namespace kv::analysis::views;

namespace {

constexpr int kCurrencies = 40;
constexpr int kRows = 10000;

QString codeAt(int i) {
  // Three-letter codes; GBP, EUR and AUD among them.
  static const char* const kKnown[] = {"EUR", "GBP", "AUD", "JPY", "RUB", "CHF", "CAD", "SEK", "NOK", "DKK"};
  if (i < 10) return QString::fromLatin1(kKnown[i]);
  return QStringLiteral("X%1").arg(QChar(u'A' + (i - 10) / 26)) + QChar(u'A' + (i - 10) % 26);
}

kv::ado::RecordsetPtr positions() {
  kv::ado::RecordsetPtr rs = kv::ado::Recordset::create();
  for (const char* f : {"Caption", "ValDate", "moveOVP", "Sell", "Buy", "Deals", "Comission", "StartRate", "CurrentRate"})
    rs->appendField(QString::fromLatin1(f), kv::ado::adVariant, 0, kv::ado::adFldIsNullable);
  rs->open();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> amount(-5e6, 5e6);
  const double today = kv::Date::today().day();
  for (int c = 0; c < kCurrencies; ++c)
    for (int d = 0; d < kRows / kCurrencies; ++d) {
      const auto m = [](double v) { return kv::Value(kv::Currency::fromDouble(std::round(v))); };
      rs->appendRow({kv::Value(std::int32_t(c + 1)), kv::Value(kv::Date::fromSerial(today + d)), m(amount(rng)),
                     m(-std::fabs(amount(rng))), m(std::fabs(amount(rng))), kv::Value(std::int64_t(3)), m(100),
                     kv::Value(1.5), kv::Value(1.6)});
    }
  return rs;
}

std::optional<QString> codeOf(std::int32_t id) { return codeAt(id - 1); }

// The in-process baseline: mid rates from a map.
class MapRates : public RateLookup {
 public:
  std::vector<double> GetRate(const QString& code, kv::Date day) override {
    const auto it = rates_.find({code, day.serial});
    if (it != rates_.end()) return it->second;
    std::vector<double> a{1, 1.2 + code.at(1).unicode() % 7, 1.3 + code.at(1).unicode() % 7};
    rates_[{code, day.serial}] = a;
    return a;
  }

 private:
  std::map<std::pair<QString, double>, std::vector<double>> rates_;
};

std::shared_ptr<kv::com::RemoteObject> g_ostrel;
// Mean ms per run of each call of a benchmark; the calls that found the iteration
// count are dropped by keeping those with the most iterations (the repetitions).
struct Calls {
  std::vector<std::pair<std::int64_t, double>> all;
  void add(std::int64_t iterations, double ms) { all.emplace_back(iterations, ms); }
  std::vector<double> repetitions() const {
    std::int64_t most = 0;
    for (const auto& [n, ms] : all) most = std::max(most, n);
    std::vector<double> out;
    for (const auto& [n, ms] : all)
      if (n == most) out.push_back(ms);
    return out;
  }
};
Calls g_live, g_map;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_LiveRatesOtherProcess(benchmark::State& state) {
  if (!g_ostrel) {
    state.SkipWithError("no rate source");
    return;
  }
  QElapsedTimer t;
  t.start();
  std::int64_t n = 0;
  for (auto _ : state) {
    // The view makes one lookup per run: nothing is kept from the run before.
    AutomationRates rates(g_ostrel.get());
    const auto display = newProfitLossRecordset();
    const auto r = fillProfitLoss(positions(), display, {false, false}, codeOf, &rates);
    if (r.rateSourceFailure) state.SkipWithError(qPrintable(*r.rateSourceFailure));
    ++n;
  }
  g_live.add(n, static_cast<double>(t.nsecsElapsed()) / 1e6 / static_cast<double>(n));
}

void BM_InProcessRateMap(benchmark::State& state) {
  MapRates rates;
  QElapsedTimer t;
  t.start();
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto display = newProfitLossRecordset();
    fillProfitLoss(positions(), display, {false, false}, codeOf, &rates);
    ++n;
  }
  g_map.add(n, static_cast<double>(t.nsecsElapsed()) / 1e6 / static_cast<double>(n));
}

BENCHMARK(BM_InProcessRateMap)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LiveRatesOtherProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  qputenv("XDG_DATA_HOME", sandbox.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", sandbox.path().toLocal8Bit());
  qputenv("KV_RATE_FOLDER", (sandbox.path() + QStringLiteral("/rates")).toLocal8Bit());
  // The servers the bus starts (and this program) answer their message boxes themselves.
  kvtest::useProbes({kvtest::answerBoxes()});
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  kv::com::PrivateBus bus;
  if (!bus.start({kvtest::serviceDir()})) {
    std::fprintf(stderr, "cannot start a private bus: %s\n", qPrintable(bus.errorString()));
    return 1;
  }
  QApplication app(argc, argv);
  try {
    g_ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));
    // The first run adds every pair to the rate table; the measured runs find them.
    AutomationRates warm(g_ostrel.get());
    fillProfitLoss(positions(), newProfitLossRecordset(), {false, false}, codeOf, &warm);
  } catch (const kv::AutomationError& e) {
    std::fprintf(stderr, "rate source: %s\n", qPrintable(e.description()));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const std::vector<double> liveMs = g_live.repetitions(), mapMs = g_map.repetitions();
  for (std::size_t i = 0; i < liveMs.size() && i < mapMs.size(); ++i)
    std::printf("repetition %zu: rate source in its own process %.1f ms, in-process rate map %.1f ms: ratio %.2f\n", i + 1,
                liveMs[i], mapMs[i], liveMs[i] / mapMs[i]);
  if (!liveMs.empty() && !mapMs.empty())
    std::printf("revaluation of %d rows in %d currencies: rate source in its own process %.1f ms, in-process rate map "
                "%.1f ms (medians): ratio %.2f (goal within 3x)\n",
                kRows, kCurrencies, median(liveMs), median(mapMs), median(liveMs) / median(mapMs));
  if (g_ostrel) {
    try {
      kv::com::call(g_ostrel.get(), QStringLiteral("ShutDown"));
    } catch (const kv::AutomationError&) {
    }
    g_ostrel.reset();
  }
  benchmark::Shutdown();
  return 0;
}
