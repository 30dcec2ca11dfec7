// Rate feed throughput: advise updates from the quote server to SetNewValue events of
// a CommonDDE object, across the session bus, and on to a client of the KMDDEAPI
// program, against the same events raised in-process (the baseline). Each update is
// timed from its own send; the report says how many never arrived and whether every
// item's last value did. Runs on a private session bus of its own.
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
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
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

// Every update the server posts, matched to its own arrival: an arrival is the
// oldest update of its item still on the way with the same value, so a backlog shows
// as latency. Updates an arrival passes over never arrived (dropped, or left out as
// equal to the value the client has). Only arrivals inside the measuring window
// count for the rate. Safe to feed from two threads.
class FeedLedger {
 public:
  explicit FeedLedger(const QElapsedTimer& clock) : clock_(clock) {}

  void startWindow() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    latencies_.clear();
    posted_ = received_ = passedOver_ = unmatched_ = 0;
    windowStart_ = clock_.nsecsElapsed();
    windowEnd_ = std::numeric_limits<qint64>::max();
  }
  void endWindow() {
    std::lock_guard lock(mutex_);
    windowEnd_ = clock_.nsecsElapsed();
  }
  void post(const QString& item, const QString& value) {
    const qint64 now = clock_.nsecsElapsed();
    std::lock_guard lock(mutex_);
    if (now >= windowStart_ && now < windowEnd_) ++posted_;
    queue_[item].push_back({value, now});
    lastPosted_[item] = value;
  }
  void arrive(const QString& item, const QString& value) {
    const qint64 now = clock_.nsecsElapsed();
    std::lock_guard lock(mutex_);
    lastArrived_[item] = value;
    std::deque<Sent>& q = queue_[item];
    const auto it = std::find_if(q.begin(), q.end(), [&](const Sent& s) { return s.value == value; });
    if (it == q.end()) {
      ++unmatched_;
      return;
    }
    passedOver_ += it - q.begin();
    const qint64 sentAt = it->at;
    q.erase(q.begin(), it + 1);
    if (now < windowStart_ || now >= windowEnd_) return;
    ++received_;
    latencies_.push_back((now - sentAt) / 1e6);
  }
  // Items whose last posted value has arrived.
  int lastValuesArrived() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto it = lastPosted_.cbegin(); it != lastPosted_.cend(); ++it) n += lastArrived_.value(it.key()) == it.value();
    return n;
  }
  int itemsPosted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(lastPosted_.size());
  }

  // Puts the window's rate and latency percentiles into the counters and prints them
  // against the in-process baseline, with what never arrived; `acked`, when not
  // negative, is the number of updates the server saw acknowledged.
  void report(benchmark::State& state, const char* what, int items, int tickMs, double acked = -1) {
    std::lock_guard lock(mutex_);
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      return latencies_.empty() ? 0.0 : latencies_[std::min(latencies_.size() - 1, size_t(p * latencies_.size()))];
    };
    const double seconds = (windowEnd_ - windowStart_) / 1e9;
    const double perSecond = seconds > 0 ? received_ / seconds : 0;
    std::int64_t lost = passedOver_;
    for (const auto& q : queue_) lost += static_cast<std::int64_t>(q.size());
    int lastOk = 0;
    for (auto it = lastPosted_.cbegin(); it != lastPosted_.cend(); ++it) lastOk += lastArrived_.value(it.key()) == it.value();
    state.counters["updates_per_s"] = perSecond;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["not_arrived"] = static_cast<double>(lost);
    if (acked >= 0) state.counters["acked"] = acked;
    std::printf("%s: %d items, tick %d ms: %lld updates posted in the window, %.0f arrived/s inside it, latency "
                "(each update from its own send) p50 %.2f ms, p99 %.2f ms; %lld updates never arrived "
                "(dropped or left out as equal to the client's value), %lld arrivals matched no update; last "
                "value arrived for %d of %d items; in-process baseline %.0f events/s (ratio %.3f)\n",
                what, items, tickMs, static_cast<long long>(posted_), perSecond, pct(0.5), pct(0.99),
                static_cast<long long>(lost), static_cast<long long>(unmatched_), lastOk,
                static_cast<int>(lastPosted_.size()), g_baselinePerSecond,
                g_baselinePerSecond > 0 ? perSecond / g_baselinePerSecond : 0.0);
  }

 private:
  struct Sent {
    QString value;
    qint64 at;
  };
  const QElapsedTimer& clock_;
  mutable std::mutex mutex_;
  QHash<QString, std::deque<Sent>> queue_;
  QHash<QString, QString> lastPosted_, lastArrived_;
  std::vector<double> latencies_;
  std::int64_t posted_ = 0, received_ = 0, passedOver_ = 0, unmatched_ = 0;
  qint64 windowStart_ = 0, windowEnd_ = std::numeric_limits<qint64>::max();
};

// After a window: waits (up to five seconds) until every item's last value arrived.
void drain(const FeedLedger& ledger, int pollMs = 100) {
  for (int waited = 0; waited < 5000 && ledger.lastValuesArrived() < ledger.itemsPosted(); waited += pollMs)
    runFor(pollMs);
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
    QElapsedTimer clock;
    clock.start();
    FeedLedger ledger(clock);
    QObject::connect(&server, &kv::tools::QuoteServer::updatePosted,
                     [&](const QString& item, const QByteArray& value) { ledger.post(item, QString::fromLatin1(value)); });
    QObject::connect(&dde, &kv::kmdde::CommonDDE::SetNewValue,
                     [&](qint32, const QString& item, const QString& value, qint16, const QString&) {
                       ledger.arrive(item, value);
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
      ledger.startWindow();
      server.setUpdateInterval(tickMs);
      const qint64 start = clock.nsecsElapsed();
      runFor(2000);
      server.setUpdateInterval(0);
      ledger.endWindow();
      const qint64 stop = clock.nsecsElapsed();
      drain(ledger);
      state.SetIterationTime((stop - start) / 1e9);
    }
    ledger.report(state, "feed", static_cast<int>(items.size()), tickMs, static_cast<double>(server.acknowledged()));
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
  QElapsedTimer clock;
  clock.start();
  FeedLedger ledger(clock);
  kvbench::QuoteThread quotes;
  const bool started = quotes.start(
      [&](const QString& item, const QByteArray& value) { ledger.post(item, QString::fromLatin1(value)); });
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
    QObject::connect(dde.get(), &kv::com::RemoteObject::automationEvent,
                     [&](const QString& name, const std::vector<kv::Value>& args) {
                       if (name != QLatin1String("SetNewValue") || args.size() < 3) return;
                       ledger.arrive(args[1].toString(), args[2].toString());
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
      ledger.startWindow();
      inWorker([&] { server->setUpdateInterval(tickMs); });
      const qint64 start = clock.nsecsElapsed();
      runFor(2000);
      inWorker([&] { server->setUpdateInterval(0); });
      ledger.endWindow();
      const qint64 stop = clock.nsecsElapsed();
      drain(ledger);
      state.SetIterationTime((stop - start) / 1e9);
    }
    ledger.report(state, "through KMDDEAPI", static_cast<int>(items.size()), tickMs);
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
