// Rate feed throughput: advise updates from the quote server to SetNewValue events of
// a CommonDDE object, across the session bus, and on to a client of the KMDDEAPI
// program, against the same events raised in-process (the baseline). Runs on a
// private session bus of its own.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QHash>
#include <QProcess>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "bench/support/collector.h"
#include "bench/support/wait.h"
#include "commondde.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "servicelog.h"
#include "quoteserver/quoteserver.h"
#include "tests/support/buildtree.h"
#include "tests/support/exitguard.h"

namespace {

double g_baselinePerSecond = 0;

using kvbench::runFor;  // QTest::qWait sleeps between rounds, which would show up as latency

// How long a feed runs and how long its backlog may drain afterwards (ms): two seconds
// and one, unless KV_DDE_FEED_MS or KV_DDE_DRAIN_MS say otherwise (longer runs for a
// profiler).
int envMs(const char* name, int fallback) {
  const int ms = qEnvironmentVariableIntValue(name);
  return ms > 0 ? ms : fallback;
}

// Every currency of the quote server, spot and every tenor.
const QStringList kCurrencies{"EUR", "GBP", "JPY", "RUB", "CHF", "AUD", "CAD", "SEK",
                              "NOK", "DKK", "PLN", "CZK", "HUF", "CNY", "TRY"};

// Mid rates so large that every tick changes every quoted text (a step of up to one
// basis point moves a rate of millions by up to hundreds): each update has a value of
// its own, so the ledger can tell which update an arrival is.
void distinctValues(const std::function<void(const QString&, double)>& setMid) {
  for (int i = 0; i < kCurrencies.size(); ++i) setMid(kCurrencies[i], 1e6 * (i + 1));
}

QStringList allItems() {
  const QStringList& ccys = kCurrencies;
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

// The arrival ledger of a feed run: every update sent, per item in sending order with
// its send time, and every arrival matched to its own update by the value it carries
// (the first update of the item not matched yet with that value). Updates passed over
// by a later arrival were dropped or coalesced into it. Throughput counts only the
// arrivals inside the measuring window; latencies are those of the matched arrivals
// inside it. After the drain, an item whose updates were all matched or passed over
// by a later one got its last value.
class Ledger {
 public:
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    latencies_.clear();
    sent_ = inWindow_ = afterWindow_ = passedOver_ = unmatched_ = 0;
    begin_ = end_ = -1;
  }
  void open(qint64 ns) {
    std::lock_guard lock(mutex_);
    begin_ = ns;
  }
  void close(qint64 ns) {
    std::lock_guard lock(mutex_);
    end_ = ns;
  }

  // Entered by the feed's thread; arrivals come on the window's thread.
  void sent(const QString& item, const QString& value, qint64 ns) {
    std::lock_guard lock(mutex_);
    Item& it = items_[item];
    ++sent_;
    it.lastSentNs = ns;
    // An arrival that came before its update was entered (the entry travels apart).
    for (auto e = it.early.begin(); e != it.early.end(); ++e) {
      if (e->value != value) continue;
      passedOver_ += it.pending.size();
      it.pending.clear();
      if (inWindow(e->ns)) latencies_.push_back((e->ns - ns) / 1e6);
      it.caughtUpNs = e->ns;
      it.early.erase(e);
      --unmatched_;  // matched after all
      return;
    }
    it.pending.push_back({value, ns});
  }

  void arrived(const QString& item, const QString& value, qint64 ns) {
    std::lock_guard lock(mutex_);
    if (begin_ < 0 || ns < begin_) return;  // before the run: start values
    if (end_ < 0 || ns <= end_) ++inWindow_;
    else ++afterWindow_;
    Item& it = items_[item];
    for (std::size_t k = 0; k < it.pending.size(); ++k) {
      if (it.pending[k].value != value) continue;
      if (inWindow(ns)) latencies_.push_back((ns - it.pending[k].ns) / 1e6);
      passedOver_ += k;
      it.pending.erase(it.pending.begin(), it.pending.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      if (it.pending.empty()) it.caughtUpNs = ns;
      return;
    }
    ++unmatched_;
    it.early.push_back({value, ns});
  }

  std::int64_t sentCount() const { return sent_; }
  std::int64_t inWindow() const { return inWindow_; }
  std::int64_t afterWindow() const { return afterWindow_; }
  std::int64_t passedOver() const { return passedOver_; }
  std::int64_t unmatched() const { return unmatched_; }
  double windowSeconds() const { return begin_ >= 0 && end_ > begin_ ? (end_ - begin_) / 1e9 : 0.0; }
  // Items sent to, and of those the ones whose last update never arrived.
  int itemsSent() const { return static_cast<int>(items_.size()); }
  int lastMissing() const {
    int n = 0;
    for (const auto& it : items_) n += it.pending.empty() ? 0 : 1;
    return n;
  }
  std::vector<double>& latencies() { return latencies_; }
  // The longest time from the last send of an item to the arrival of that value, over
  // the items whose last value arrived (ms).
  double lastValueMs() const {
    qint64 worst = 0;
    for (const auto& it : items_)
      if (it.pending.empty() && it.lastSentNs >= 0) worst = std::max(worst, it.caughtUpNs - it.lastSentNs);
    return worst / 1e6;
  }

 private:
  struct Entry {
    QString value;
    qint64 ns;
  };
  struct Item {
    std::deque<Entry> pending;  // sent, not arrived yet
    std::vector<Entry> early;   // arrived before their update was entered
    qint64 lastSentNs = -1;     // send time of the item's last update
    qint64 caughtUpNs = -1;     // arrival of the value that left nothing pending
  };
  bool inWindow(qint64 ns) const { return ns >= begin_ && (end_ < 0 || ns <= end_); }
  std::mutex mutex_;
  QHash<QString, Item> items_;
  std::vector<double> latencies_;
  std::int64_t sent_ = 0, inWindow_ = 0, afterWindow_ = 0, passedOver_ = 0, unmatched_ = 0;
  qint64 begin_ = -1, end_ = -1;
};

// Puts a feed run's figures into the counters and prints them against the in-process
// baseline: updates/s arrived inside the window, latency percentiles of updates matched
// to their own send, the updates coalesced, whether every item's last value arrived and
// how long after its send the slowest one did. `acked`, when not negative, is the number
// of updates the DDE server saw acknowledged.
void reportFeed(benchmark::State& state, const char* what, int items, int tickMs, Ledger& ledger,
                double acked = -1) {
  auto& latencies = ledger.latencies();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  const double seconds = ledger.windowSeconds();
  const double perSecond = seconds > 0 ? ledger.inWindow() / seconds : 0.0;
  state.counters["updates_per_s"] = perSecond;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["sent"] = static_cast<double>(ledger.sentCount());
  state.counters["coalesced"] = static_cast<double>(ledger.passedOver());
  state.counters["last_missing"] = ledger.lastMissing();
  state.counters["last_value_ms"] = ledger.lastValueMs();
  if (acked >= 0) state.counters["acked"] = acked;
  std::printf("%s: %d items, tick %d ms: %.0f updates/s inside the window, latency p50 %.2f ms, p99 %.2f ms (goal "
              "< 20 ms); in-process baseline %.0f events/s (ratio %.3f); load %s\n",
              what, items, tickMs, perSecond, pct(0.5), pct(0.99), g_baselinePerSecond,
              g_baselinePerSecond > 0 ? perSecond / g_baselinePerSecond : 0.0, kvbench::loadAverage().c_str());
  std::printf("  ledger: %lld sent, %lld arrived inside the window, %lld after it; %lld coalesced (replaced by a "
              "later value of the item before they went out), %lld arrivals matched no update; last value arrived for "
              "%d of %d items, the slowest %.1f ms after its send (goal < 50 ms)%s\n",
              static_cast<long long>(ledger.sentCount()), static_cast<long long>(ledger.inWindow()),
              static_cast<long long>(ledger.afterWindow()), static_cast<long long>(ledger.passedOver()),
              static_cast<long long>(ledger.unmatched()), ledger.itemsSent() - ledger.lastMissing(), ledger.itemsSent(),
              ledger.lastValueMs(), ledger.lastMissing() > 0 ? "  LAST VALUES MISSING" : "");
  if (ledger.lastMissing() > 0) state.SkipWithError("an item's last value did not arrive");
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
    distinctValues([&](const QString& ccy, double mid) { server.setMid(ccy, mid); });
    kv::kmdde::CommonDDE dde(std::make_shared<kv::kmdde::FileServiceLog>());
    Ledger ledger;
    QElapsedTimer clock;
    clock.start();
    bool measuring = false;
    QObject::connect(&server, &kv::tools::QuoteServer::updatePosted, [&](const QString& item, const QByteArray& value) {
      if (measuring) ledger.sent(item, QString::fromLatin1(value), clock.nsecsElapsed());
    });
    QObject::connect(&dde, &kv::kmdde::CommonDDE::SetNewValue,
                     [&](qint32, const QString& item, const QString& value, qint16, const QString&) {
                       if (measuring) ledger.arrived(item, value, clock.nsecsElapsed());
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
    runFor(300);  // the start values are in

    for (auto _ : state) {
      ledger.clear();
      measuring = true;
      ledger.open(clock.nsecsElapsed());
      server.setUpdateInterval(tickMs);
      runFor(envMs("KV_DDE_FEED_MS", 2000));
      server.setUpdateInterval(0);
      ledger.close(clock.nsecsElapsed());
      runFor(500);  // the backlog drains: its arrivals count for the last values only
      measuring = false;
      state.SetIterationTime(ledger.windowSeconds());
    }
    reportFeed(state, "feed", static_cast<int>(items.size()), tickMs, ledger,
               static_cast<double>(server.acknowledged()));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("bench-quotes"));
}


BENCHMARK(BM_BaselineInProcessEvents)->Unit(benchmark::kMicrosecond);
// 195 items updated every 10 / 5 / 2 ms: about 19,500 / 39,000 / 97,500 updates offered per second.
BENCHMARK(BM_QuoteServerToSetNewValue)->Arg(10)->Arg(5)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One feed run through a CommonDDE object of the KMDDEAPI program: the object subscribes
// every item, waits until the quote server advises them all (`advised` asks it), then
// per iteration `start` feeds for two seconds and `stop` ends the feed; the feed enters
// every update it sends into the ledger. False (the benchmark skipped) when the object
// or the links cannot be had.
struct FeedRun {
  std::function<int()> advised;
  std::function<void()> prepare;  // before the measuring window opens (may be empty)
  std::function<void()> start, stop;
  std::function<void(Ledger&)> collect;  // enters the sends not entered while the feed ran
  // Processes of the road besides KMDDEAPI and this client (name, pid), whose processor
  // time in the measuring window is reported per update arrived.
  std::vector<std::pair<QString, qint64>> processes;
};

// What the scheduler has accounted to a process so far, all its threads: processor time
// (ns), time spent runnable but waiting for a processor (ns), and the turns it ran
// (each wake-up is one); cpuNs is -1 when it cannot be read.
struct SchedTimes {
  qint64 cpuNs = -1, waitNs = 0, runs = 0;
};
SchedTimes processSched(qint64 pid) {
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  SchedTimes t;
  if (threads.isEmpty()) return t;
  t.cpuNs = 0;
  for (const QString& thread : threads) {
    QFile f(tasks + QLatin1Char('/') + thread + QStringLiteral("/schedstat"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> fields = f.readLine().trimmed().split(' ');
    t.cpuNs += fields.value(0).toLongLong();
    t.waitNs += fields.value(1).toLongLong();
    t.runs += fields.value(2).toLongLong();
  }
  return t;
}

// The processor time each process of a feed used inside the measuring window, and how
// long its threads waited for a processor once runnable (under load, what a feed's
// latency is mostly made of: every hop wakes a thread).
class CpuMeter {
 public:
  explicit CpuMeter(std::vector<std::pair<QString, qint64>> processes) : processes_(std::move(processes)) {}
  void open() { start_ = sample(); }
  void close() { end_ = sample(); }
  // Printed as ms in the window and us per update arrived in it, and put into the
  // counters as cpu_us_<name>; the waits as ms in the window and the mean wait of a
  // turn, in the counters as wait_us_<name> (per turn).
  void report(benchmark::State& state, std::int64_t arrived) const {
    std::printf("  processor time in the window:");
    for (std::size_t i = 0; i < processes_.size(); ++i) {
      if (start_[i].cpuNs < 0 || end_[i].cpuNs < 0) continue;
      const double ms = (end_[i].cpuNs - start_[i].cpuNs) / 1e6;
      const double us = arrived > 0 ? ms * 1000.0 / static_cast<double>(arrived) : 0.0;
      std::printf("%s %s %.0f ms (%.2f us per update arrived)", i ? ";" : "", qPrintable(processes_[i].first), ms, us);
      state.counters["cpu_us_" + processes_[i].first.toStdString()] = us;
    }
    std::printf("\n  waits for a processor in the window:");
    for (std::size_t i = 0; i < processes_.size(); ++i) {
      if (start_[i].cpuNs < 0 || end_[i].cpuNs < 0) continue;
      const double ms = (end_[i].waitNs - start_[i].waitNs) / 1e6;
      const qint64 runs = end_[i].runs - start_[i].runs;
      const double perRun = runs > 0 ? ms * 1000.0 / static_cast<double>(runs) : 0.0;
      std::printf("%s %s %.0f ms over %lld turns (%.0f us a turn)", i ? ";" : "", qPrintable(processes_[i].first), ms,
                  static_cast<long long>(runs), perRun);
      state.counters["wait_us_" + processes_[i].first.toStdString()] = perRun;
    }
    std::printf("\n");
  }

 private:
  std::vector<SchedTimes> sample() const {
    std::vector<SchedTimes> out;
    for (const auto& p : processes_) out.push_back(p.second > 0 ? processSched(p.second) : SchedTimes{});
    return out;
  }
  std::vector<std::pair<QString, qint64>> processes_;
  std::vector<SchedTimes> start_, end_;
};

// Every feed time is read from the monotonic clock, which the processes share.
qint64 nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool runThroughKmddeapi(benchmark::State& state, const char* what, int tickMs, Ledger& ledger, const FeedRun& run) {
  std::shared_ptr<kv::com::RemoteObject> dde;
  try {
    dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"));
  } catch (const kv::AutomationError& e) {
    state.SkipWithError(e.what());
    return false;
  }
  // Arrivals are only noted while the feed runs (item, value, time) and matched to
  // their sends afterwards, so that the client does no more per update than a client
  // that takes the values. Their texts are copied into one buffer rather than kept, so
  // that the events' own memory is freed and reused as a client's is.
  struct Arrival {
    std::size_t at, itemSize, valueSize;  // item and value, one after the other in `text`
    qint64 ns;
  };
  std::vector<Arrival> arrivals;
  std::vector<QChar> text;
  bool measuring = false;
  QObject::connect(dde.get(), &kv::com::RemoteObject::automationEvent,
                   [&](const QString& name, const std::vector<kv::Value>& args) {
                     if (!measuring || name != QLatin1String("SetNewValue") || args.size() < 3) return;
                     const QString* item = std::get_if<QString>(&args[1].raw());
                     const QString* value = std::get_if<QString>(&args[2].raw());
                     if (!item || !value) return;
                     const std::size_t at = text.size();
                     arrivals.push_back({at, static_cast<std::size_t>(item->size()),
                                         static_cast<std::size_t>(value->size()), nowNs()});
                     text.resize(at + static_cast<std::size_t>(item->size() + value->size()));
                     std::copy_n(item->constData(), item->size(), text.data() + at);
                     std::copy_n(value->constData(), value->size(), text.data() + at + item->size());
                   });
  QObject* o = dde.get();
  kv::com::call(o, "ActivateDDE", {kv::Value(true)});
  kv::com::call(o, "ActivateConversation");
  const QStringList items = allItems();
  for (int i = 0; i < items.size(); ++i) kv::com::call(o, "Add", {kv::Value(items[i]), kv::Value(std::int32_t(i))});
  int advised = 0;
  for (int round = 0; round < 600 && advised < items.size(); ++round) {
    runFor(100);
    advised = run.advised();
  }
  if (advised < items.size()) {
    state.SkipWithError("the links did not start");
    return false;
  }
  runFor(300);  // the start values are in
  std::vector<std::pair<QString, qint64>> processes = run.processes;
  processes.emplace_back(QStringLiteral("KMDDEAPI"),
                         static_cast<qint64>(QDBusConnection::sessionBus().interface()->servicePid(dde->service()).value()));
  processes.emplace_back(QStringLiteral("client"), static_cast<qint64>(getpid()));
  CpuMeter cpu(processes);
  for (auto _ : state) {
    ledger.clear();
    // Touched here, before the feed starts, so that the list's pages do not fault in
    // while the feed is measured.
    // Room for 100,000 arrivals of 40 characters a second (a longer feed for a profiler
    // gets more).
    const auto feedSeconds = static_cast<std::size_t>(envMs("KV_DDE_FEED_MS", 2000) / 1000 + 1);
    arrivals.assign(std::max<std::size_t>(1 << 20, feedSeconds * 100000), Arrival{});
    arrivals.clear();
    text.assign(std::max<std::size_t>(std::size_t(1) << 24, feedSeconds * 4000000), QChar());
    text.clear();
    if (run.prepare) run.prepare();
    measuring = true;
    ledger.open(nowNs());
    cpu.open();
    run.start();
    runFor(envMs("KV_DDE_FEED_MS", 2000));
    run.stop();
    cpu.close();
    ledger.close(nowNs());
    runFor(envMs("KV_DDE_DRAIN_MS", 1000));  // the backlog drains: its arrivals count for the last values only
    measuring = false;
    if (run.collect) run.collect(ledger);
    for (const Arrival& a : arrivals)
      ledger.arrived(QString(text.data() + a.at, static_cast<qsizetype>(a.itemSize)),
                     QString(text.data() + a.at + a.itemSize, static_cast<qsizetype>(a.valueSize)), a.ns);
    state.SetIterationTime(ledger.windowSeconds());
  }
  reportFeed(state, what, static_cast<int>(items.size()), tickMs, ledger);
  cpu.report(state, ledger.inWindow());
  kv::com::call(o, "EndWork");
  return true;
}

// The whole road: quote server (own thread and connection) -> KMDDEAPI (its own
// process, started by the bus) -> SetNewValue events in this client process.
void BM_QuoteServerThroughKmddeapiToClient(benchmark::State& state) {
  const int tickMs = static_cast<int>(state.range(0));
  QThread worker;
  worker.start();
  QObject context;
  context.moveToThread(&worker);
  kv::tools::QuoteServer* server = nullptr;
  Ledger ledger;
  QMetaObject::invokeMethod(&context, [&] {
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bench-quotes-thread"));
    server = new kv::tools::QuoteServer(QStringLiteral("REUTER"), bus);
    if (!server->start(false)) {
      delete server;
      server = nullptr;
      return;
    }
    distinctValues([&](const QString& ccy, double mid) { server->setMid(ccy, mid); });
    QObject::connect(server, &kv::tools::QuoteServer::updatePosted, server,
                     [&](const QString& item, const QByteArray& value) {
                       ledger.sent(item, QString::fromLatin1(value), nowNs());
                     }, Qt::DirectConnection);
  }, Qt::BlockingQueuedConnection);
  auto inWorker = [&](auto f) { QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection); };
  if (server) {
    FeedRun run;
    run.advised = [&] {
      int n = 0;
      inWorker([&] { n = server->adviseCount(); });
      return n;
    };
    run.start = [&] { inWorker([&] { server->setUpdateInterval(tickMs); }); };
    run.stop = [&] { inWorker([&] { server->setUpdateInterval(0); }); };
    runThroughKmddeapi(state, "through KMDDEAPI", tickMs, ledger, run);
  } else {
    state.SkipWithError("cannot claim the quote service");
  }
  inWorker([&] {
    delete server;
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-quotes-thread"));
  });
  worker.quit();
  worker.wait();
}
BENCHMARK(BM_QuoteServerThroughKmddeapiToClient)->Arg(10)->Arg(5)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The road as the suite runs it: the quote server program and the KMDDEAPI program,
// each its own process, and this client. The quote server ticks on its own timer, as
// it does in service, and logs each update it posts with its time (its control
// object's send log); the log is fetched after the run, so that measuring costs the
// bus and the processes nothing per update.
void BM_SeparateProcessesFeed(benchmark::State& state) {
  const int tickMs = static_cast<int>(state.range(0));
  QProcess quotes;
  quotes.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  kvtest::endWithThisProcess(quotes);
  quotes.start(kvtest::programPath(QStringLiteral("kvquoteserver")), {QStringLiteral("--interval"), QStringLiteral("0")});
  auto bus = QDBusConnection::sessionBus();
  const QString quoteService = QStringLiteral("org.korvane.Dde.SREUTER");
  auto control = [&](const char* member) {
    return QDBusMessage::createMethodCall(quoteService, QStringLiteral("/control"),
                                          QStringLiteral("org.korvane.QuoteServer"), QLatin1String(member));
  };
  if (quotes.waitForStarted() &&
      QTest::qWaitFor([&] { return bus.interface()->isServiceRegistered(quoteService).value(); }, 10000)) {
    Ledger ledger;
    distinctValues([&](const QString& ccy, double mid) {
      QDBusMessage m = control("SetMid");
      m << ccy << mid;
      bus.call(m);
    });
    auto setInterval = [&](int ms) {
      QDBusMessage m = control("SetInterval");
      m << ms;
      bus.call(m);
    };
    FeedRun run;
    run.advised = [&] { return bus.call(control("Advises")).arguments().value(0).toInt(); };
    run.prepare = [&] { bus.call(control("StartLog")); };
    run.start = [&] { setInterval(tickMs); };
    // Not waited for: a blocking call would hold this client's arrivals back until the
    // quote server answers, and stamp them late.
    run.stop = [&] {
      QDBusMessage m = control("SetInterval");
      m << 0;
      bus.asyncCall(m);
    };
    run.processes = {{QStringLiteral("quoteserver"), static_cast<qint64>(quotes.processId())},
                     {QStringLiteral("bus"), static_cast<qint64>(bus.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value())}};
    run.collect = [&](Ledger& l) {
      std::int64_t updates = 0;
      for (;;) {
        const QDBusMessage reply = bus.call(control("TakeLog"), QDBus::Block, 60000);
        const QStringList sent = reply.arguments().value(0).toStringList();
        if (sent.isEmpty()) break;
        for (qsizetype i = 0; i + 2 < sent.size(); i += 3) l.sent(sent[i], sent[i + 1], sent[i + 2].toLongLong());
        updates += sent.size() / 3;
      }
      state.counters["ticks"] = static_cast<double>(updates) / static_cast<double>(allItems().size());
    };
    runThroughKmddeapi(state, "separate processes", tickMs, ledger, run);
    std::printf("  of the coalesced updates, %llu were replaced at the quote server, the rest in KMDDEAPI\n",
                bus.call(control("Coalesced")).arguments().value(0).toULongLong());
  } else {
    state.SkipWithError("the quote server did not start");
  }
  quotes.terminate();
  quotes.waitForFinished(5000);
}
BENCHMARK(BM_SeparateProcessesFeed)->Arg(10)->Arg(5)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Logs and settings go to a folder of their own.
  QTemporaryDir sandbox;
  qputenv("XDG_DATA_HOME", sandbox.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", sandbox.path().toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A private bus that can start KMDDEAPI.
  kv::com::PrivateBus bus;
  if (!bus.start({kvtest::serviceDir()})) {
    std::fprintf(stderr, "cannot start a private bus: %s\n", qPrintable(bus.errorString()));
    return 1;
  }
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
