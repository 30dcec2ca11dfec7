// Rate feed throughput: advise updates from the quote server to SetNewValue events of
// a CommonDDE object, across the session bus, and on to a client of the KMDDEAPI
// program, against the same events raised in-process (the baseline). Runs on a
// private session bus of its own.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QProcess>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "commondde.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "servicelog.h"
#include "bench/support/quote_thread.h"
#include "quoteserver/quoteserver.h"

namespace {

double g_baselinePerSecond = 0;

// Runs the event loop for a while (QTest::qWait sleeps between rounds, which would
// show up as latency).
void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Every currency of the quote server, spot and every tenor.
QStringList allItems() {
  const QStringList ccys{"EUR", "GBP", "JPY", "RUB", "CHF", "AUD", "CAD", "SEK",
                         "NOK", "DKK", "PLN", "CZK", "HUF", "CNY", "TRY"};
  const QStringList tenors{"", "ON", "TN", "SN", "SW", "2W", "1M", "2M", "3M", "6M", "9M", "11M", "1Y"};
  QStringList out;
  for (const auto& c : ccys)
    for (const auto& t : tenors)
      out.append(t.isEmpty() ? c + "=,[BID,ASK]" : c + "=,[BID,ASK];" + c + t + "=,[BID,ASK]");
  return out;
}

void BM_BaselineInProcessEvents(benchmark::State& state) {
  kv::kmdde::CommonDDE dde(std::make_shared<kv::kmdde::FileServiceLog>());
  std::int64_t received = 0;
  QObject::connect(&dde, &kv::kmdde::CommonDDE::SetNewValue, [&](qint32, const QString&, const QString&, qint16,
                                                                   const QString&) { ++received; });
  const QStringList items = allItems();
  for (const auto& item : items) dde.Add(item, 1);  // DDE is not active: the items stay unstarted
  QElapsedTimer t;
  t.start();
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const auto& item : items) benchmark::DoNotOptimize(dde.SetNew_Value(item, "1.0850\t1.0852", 1, {}));
    n += items.size();
  }
  g_baselinePerSecond = n / (t.nsecsElapsed() / 1e9);
  state.counters["updates_per_s"] = g_baselinePerSecond;
  state.SetItemsProcessed(received);
}

// Puts a two-second feed run's update rate and latency percentiles into the counters
// and prints them against the in-process baseline; `acked`, when not negative, is
// the number of batches the server saw acknowledged.
void reportFeed(benchmark::State& state, const char* what, int items, int tickMs, std::int64_t received,
                std::vector<double>& latencies, double acked = -1) {
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  const double perSecond = received / 2.0;
  state.counters["updates_per_s"] = perSecond;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  if (acked >= 0) state.counters["acked"] = acked;
  std::printf("%s: %d items, tick %d ms: %.0f updates/s, latency p50 %.2f ms, p99 %.2f ms; "
              "in-process baseline %.0f events/s (ratio %.3f)\n",
              what, items, tickMs, perSecond, pct(0.5), pct(0.99), g_baselinePerSecond,
              g_baselinePerSecond > 0 ? perSecond / g_baselinePerSecond : 0.0);
}

void BM_QuoteServerToSetNewValue(benchmark::State& state) {
  const int tickMs = static_cast<int>(state.range(0));
  auto serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bench-quotes"));
  {
    kv::tools::QuoteServer server(QStringLiteral("REUTER"), serverBus);
    if (!server.start(false)) {
      state.SkipWithError("cannot claim the quote service");
      return;
    }
    kv::kmdde::CommonDDE dde(std::make_shared<kv::kmdde::FileServiceLog>());
    QHash<QString, qint64> posted;  // item -> time of its latest update
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&server, &kv::tools::QuoteServer::updatePosted,
                     [&](const QString& item, const QByteArray&) { posted[item] = clock.nsecsElapsed(); });
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    std::int64_t received = 0;
    bool measuring = false;
    QObject::connect(&dde, &kv::kmdde::CommonDDE::SetNewValue,
                     [&](qint32, const QString& item, const QString&, qint16, const QString&) {
                       if (!measuring) return;
                       ++received;
                       const auto it = posted.constFind(item);
                       if (it != posted.constEnd()) latencies.push_back((clock.nsecsElapsed() - *it) / 1e6);
                     });
    dde.ActivateDDE(true);
    dde.ActivateConversation();
    const QStringList items = allItems();
    for (int i = 0; i < items.size(); ++i) dde.Add(items[i], i);
    if (!QTest::qWaitFor([&] { return server.adviseCount() == items.size(); }, 60000)) {
      state.SkipWithError("the links did not start");
      std::printf("started %d of %d links\n", server.adviseCount(), static_cast<int>(items.size()));
      return;
    }

    for (auto _ : state) {
      received = 0;
      latencies.clear();
      measuring = true;
      server.setUpdateInterval(tickMs);
      const qint64 start = clock.nsecsElapsed();
      runFor(2000);
      server.setUpdateInterval(0);
      const qint64 stop = clock.nsecsElapsed();
      runFor(200);  // let the last batches arrive
      measuring = false;
      state.SetIterationTime((stop - start) / 1e9);
    }
    reportFeed(state, "feed", static_cast<int>(items.size()), tickMs, received, latencies,
               static_cast<double>(server.acknowledged()));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("bench-quotes"));
}


BENCHMARK(BM_BaselineInProcessEvents)->Unit(benchmark::kMicrosecond);
// 195 items updated every 10 / 5 / 2 ms: about 19,500 / 39,000 / 97,500 updates offered per second.
BENCHMARK(BM_QuoteServerToSetNewValue)->Arg(10)->Arg(5)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef KV_SERVICE_DIR
// The whole road: quote server (own thread and connection) -> KMDDEAPI (its own
// process, started by the bus) -> SetNewValue events in this client process.
void BM_QuoteServerThroughKmddeapiToClient(benchmark::State& state) {
  const int tickMs = static_cast<int>(state.range(0));
  std::mutex mutex;
  QHash<QString, qint64> posted;
  QElapsedTimer clock;
  clock.start();
  kvbench::QuoteThread quotes;
  const bool started = quotes.start([&](const QString& item, const QByteArray&) {
    std::lock_guard lock(mutex);
    posted[item] = clock.nsecsElapsed();
  });
  auto inWorker = [&](auto f) { quotes.run(f); };
  auto finish = [&] { quotes.stop(); };
  auto* server = quotes.server();
  if (!started) {
    finish();
    state.SkipWithError("cannot claim the quote service");
    return;
  }
  {
    std::shared_ptr<kv::com::RemoteObject> dde;
    try {
      dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"));
    } catch (const kv::AutomationError& e) {
      finish();
      state.SkipWithError(e.what());
      return;
    }
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    std::int64_t received = 0;
    bool measuring = false;
    QObject::connect(dde.get(), &kv::com::RemoteObject::automationEvent,
                     [&](const QString& name, const std::vector<kv::Value>& args) {
                       if (!measuring || name != QLatin1String("SetNewValue") || args.size() < 2) return;
                       ++received;
                       std::lock_guard lock(mutex);
                       const auto it = posted.constFind(args[1].toString());
                       if (it != posted.constEnd()) latencies.push_back((clock.nsecsElapsed() - *it) / 1e6);
                     });
    QObject* o = dde.get();
    kv::com::call(o, "ActivateDDE", {kv::Value(true)});
    kv::com::call(o, "ActivateConversation");
    const QStringList items = allItems();
    for (int i = 0; i < items.size(); ++i) kv::com::call(o, "Add", {kv::Value(items[i]), kv::Value(std::int32_t(i))});
    int advised = 0;
    for (int round = 0; round < 600 && advised < items.size(); ++round) {
      runFor(100);
      inWorker([&] { advised = server->adviseCount(); });
    }
    if (advised < items.size()) {
      finish();
      state.SkipWithError("the links did not start");
      return;
    }
    for (auto _ : state) {
      received = 0;
      latencies.clear();
      measuring = true;
      inWorker([&] { server->setUpdateInterval(tickMs); });
      const qint64 start = clock.nsecsElapsed();
      runFor(2000);
      inWorker([&] { server->setUpdateInterval(0); });
      const qint64 stop = clock.nsecsElapsed();
      runFor(300);
      measuring = false;
      state.SetIterationTime((stop - start) / 1e9);
    }
    reportFeed(state, "through KMDDEAPI", static_cast<int>(items.size()), tickMs, received, latencies);
    kv::com::call(o, "EndWork");
  }
  finish();
}
BENCHMARK(BM_QuoteServerThroughKmddeapiToClient)->Arg(10)->Arg(5)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  // Logs and settings go to a folder of their own.
  QTemporaryDir sandbox;
  qputenv("XDG_DATA_HOME", sandbox.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", sandbox.path().toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef KV_SERVICE_DIR
  // A private bus that can start KMDDEAPI.
  kv::com::PrivateBus bus;
  if (!bus.start({QStringLiteral(KV_SERVICE_DIR)})) {
    std::fprintf(stderr, "cannot start a private bus: %s\n", qPrintable(bus.errorString()));
    return 1;
  }
#else
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && qEnvironmentVariableIsEmpty("KV_BENCH_REEXEC")) {
    qputenv("KV_BENCH_REEXEC", "1");
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 1;
  }
#endif
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
