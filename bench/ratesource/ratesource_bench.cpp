// The rate source over the whole road: the quote server (its own thread and bus
// connection) -> KMDDEAPI (its own process) -> Ostrel (its own process) -> GetRate
// from this process.
//
//  - Feed latency: 200 subscribed rows, the quote server posting every row every
//    20 ms (10,000 updates per second); the time from an update leaving the quote
//    server to GetRate answering its value, and after the feed stops, whether every
//    row answers the last value posted for it.
//  - GetRate round trips per second against a bare D-Bus call of the same sizes to a
//    server process that only answers (the baseline).
//
// Runs on a private session bus of its own; "--echo-server" makes this program the
// baseline's server.
#include <benchmark/benchmark.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "components/dbus.h"
#include "components/dispatch.h"
#include "feedvalue.h"
#include "frmrate.h"
#include "widgets/boundgrid.h"
#include "widgets/toolbar.h"
#include "linkitem.h"
#include "bench/support/quote_thread.h"
#include "tests/support/buildtree.h"

namespace {

constexpr int kRows = 200;
constexpr int kTickMs = 20;  // 200 rows every 20 ms: 10,000 updates per second
const char* kEchoService = "org.korvane.BenchEcho";

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// CPU time (user and system) a process has used, in seconds.
double cpuSeconds(uint pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray all = f.readAll();
  const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return (fields[11].toDouble() + fields[12].toDouble()) / sysconf(_SC_CLK_TCK);
}

uint pidOf(const QString& progId) {
  return QDBusConnection::sessionBus().interface()->servicePid(kv::com::busNameFor(progId)).value();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// The baseline's server: answers Invoke with a reply of a given size, nothing else.
class Echo : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.korvane.Automation")
 public:
  QByteArray reply;
 public slots:
  QByteArray Invoke(int, const QString&, const QByteArray&, const QStringList&) { return reply; }
};

int echoServer(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Echo echo;
  echo.reply = QByteArray::fromHex(qgetenv("KV_ECHO_REPLY"));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/echo"), &echo, QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QString::fromLatin1(kEchoService)))
    return 1;
  return app.exec();
}

struct Pair {
  QString ccy;
  QDate date;
  QString item;
};

// Currencies and value dates with distinct items: every tenor of every currency the
// quote server moves, as many as needed.
std::vector<Pair> pairs(int count) {
  const QStringList ccys{"EUR", "GBP", "JPY", "RUB", "CHF", "AUD", "CAD", "SEK",
                         "NOK", "DKK", "PLN", "CZK", "HUF", "CNY", "TRY"};
  const QDate today = QDate::currentDate();
  std::vector<std::pair<QString, QDate>> tenors;  // first date of each tenor
  QStringList seen;
  for (int i = 0; i < 400; ++i) {
    const QDate d = today.addDays(i);
    const auto t = kv::ostrel::LinkBuilder::tenorFor(d, today);
    if (t && !seen.contains(*t)) {
      seen << *t;
      tenors.emplace_back(*t, d);
    }
  }
  std::vector<Pair> out;
  kv::ostrel::LinkBuilder links;
  for (const auto& [tenor, d] : tenors)
    for (const QString& c : ccys) {
      if (static_cast<int>(out.size()) == count) return out;
      out.push_back(Pair{c, d, links.BuildLink(c, d, today)});
    }
  return out;
}

kv::Value dateValue(const QDate& d) { return kv::Value(kv::Date::fromQDate(d)); }

// Everything one run needs: the bus, the quote server thread, the Ostrel object and
// its subscribed rows.
struct Rig {
  kvbench::QuoteThread quotes;
  std::mutex mutex;
  QHash<QString, std::vector<std::pair<qint64, QByteArray>>> posted;  // item -> (time, value)
  QElapsedTimer clock;
  std::shared_ptr<kv::com::RemoteObject> ostrel;
  std::vector<Pair> rows;
  QString error;

  // Sets the quote server's update interval (0 stops the updates).
  void setInterval(int ms) {
    quotes.run([this, ms] { quotes.server()->setUpdateInterval(ms); });
  }

  bool start() {
    clock.start();
    const bool started = quotes.start([this](const QString& item, const QByteArray& value) {
      std::lock_guard lock(mutex);
      posted[item].emplace_back(clock.nsecsElapsed(), value);
    });
    if (!started) return fail("cannot claim the quote service");
    try {
      ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));
    } catch (const kv::AutomationError& e) {
      return fail(e.description());
    }
    rows = pairs(kRows);
    for (const Pair& p : rows) kv::com::call(ostrel.get(), QStringLiteral("GetRate"), {kv::Value(p.ccy), dateValue(p.date)});
    // Wait until every row answers a rate.
    for (int round = 0; round < 300; ++round) {
      int live = 0;
      for (const Pair& p : rows) live += rate(p).bid > 0 ? 1 : 0;
      if (live == static_cast<int>(rows.size())) return true;
      runFor(100);
    }
    return fail("the rows did not all become live");
  }
  bool fail(const QString& why) {
    error = why;
    return false;
  }
  void stop() {
    if (ostrel) {
      try {
        kv::com::call(ostrel.get(), QStringLiteral("ShutDown"));
      } catch (const kv::AutomationError&) {
      }
    }
    ostrel.reset();
    quotes.stop();
  }
  struct Answer {
    double state, bid, ask;
  };
  Answer rate(const Pair& p) {
    const kv::Value v = kv::com::call(ostrel.get(), QStringLiteral("GetRate"), {kv::Value(p.ccy), dateValue(p.date)});
    const kv::Array& a = v.toArray();
    return Answer{a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble()};
  }
};

Rig* g_rig = nullptr;

Rig* rig(benchmark::State& state) {
  if (!g_rig) {
    g_rig = new Rig;
    if (!g_rig->start()) {
      state.SkipWithError(qPrintable(g_rig->error));
      return nullptr;
    }
  }
  if (!g_rig->error.isEmpty()) {
    state.SkipWithError(qPrintable(g_rig->error));
    return nullptr;
  }
  return g_rig;
}

// Feed latency: probes are the spot rows of a few currencies; each is asked in turn,
// and a changed answer is matched with the first update posted after the one matched
// before that carries the same bid.
void BM_FeedToGetRate(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  std::vector<const Pair*> probes;
  for (const Pair& p : r->rows)
    if (!p.item.contains(QLatin1Char(';')) && probes.size() < 8) probes.push_back(&p);
  std::vector<double> latencies;
  int stale = 0;
  double perSecond = 0, ostrelCpuPerUpdate = 0, ddeCpuPerUpdate = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(r->mutex);
      r->posted.clear();
    }
    std::vector<double> lastBid(probes.size(), 0);
    std::vector<qint64> matched(probes.size(), 0);
    for (std::size_t i = 0; i < probes.size(); ++i) lastBid[i] = r->rate(*probes[i]).bid;
    const uint ostrelPid = pidOf(QStringLiteral("Ostrel.BaseClass"));
    const uint ddePid = pidOf(QStringLiteral("KMDDEAPI.CommonDDE"));
    const double ostrelCpu0 = cpuSeconds(ostrelPid), ddeCpu0 = cpuSeconds(ddePid);
    r->setInterval(kTickMs);
    const qint64 start = r->clock.nsecsElapsed();
    std::size_t k = 0;
    while (r->clock.nsecsElapsed() - start < 3'000'000'000LL) {
      const std::size_t i = k++ % probes.size();
      const double bid = r->rate(*probes[i]).bid;
      const qint64 now = r->clock.nsecsElapsed();
      if (bid == lastBid[i]) continue;
      lastBid[i] = bid;
      std::lock_guard lock(r->mutex);
      for (const auto& [t, value] : r->posted.value(probes[i]->item)) {
        if (t <= matched[i]) continue;
        const auto fields = value.split('\t');
        if (kv::ostrel::parseFeedNumber(QString::fromLatin1(fields.value(0))) == bid) {
          matched[i] = t;
          latencies.push_back((now - t) / 1e6);
          break;
        }
      }
    }
    r->setInterval(0);
    const qint64 stop = r->clock.nsecsElapsed();
    quint64 sent = 0;
    {
      std::lock_guard lock(r->mutex);
      for (const auto& v : std::as_const(r->posted)) sent += v.size();
    }
    perSecond = sent / ((stop - start) / 1e9);
    runFor(500);  // the last updates arrive
    ostrelCpuPerUpdate = sent ? (cpuSeconds(ostrelPid) - ostrelCpu0) / sent * 1e6 : 0;
    ddeCpuPerUpdate = sent ? (cpuSeconds(ddePid) - ddeCpu0) / sent * 1e6 : 0;
    // Every row answers the last value posted for it.
    const QDate today = QDate::currentDate();
    stale = 0;
    for (const Pair& p : r->rows) {
      QByteArray last;
      {
        std::lock_guard lock(r->mutex);
        const auto& v = r->posted.value(p.item);
        if (!v.empty()) last = v.back().second;
      }
      if (last.isEmpty()) continue;
      const auto expected = kv::ostrel::parseFeedValue(QString::fromLatin1(last), 1, today.daysTo(p.date));
      const auto got = r->rate(p);
      if (got.bid != expected.bid || got.ask != expected.ask) ++stale;
    }
    state.SetIterationTime((stop - start) / 1e9);
  }
  state.counters["updates_per_s"] = perSecond;
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["max_ms"] = percentile(latencies, 1.0);
  state.counters["samples"] = static_cast<double>(latencies.size());
  state.counters["stale_rows"] = stale;
  state.counters["ostrel_cpu_us_per_update"] = ostrelCpuPerUpdate;
  state.counters["kmddeapi_cpu_us_per_update"] = ddeCpuPerUpdate;
  std::printf("feed to GetRate: %d rows, %.0f updates/s, %zu samples, latency p50 %.2f ms, p99 %.2f ms "
              "(goal p99 < 50 ms), max %.2f ms; rows not answering their last value: %d (goal 0)\n",
              kRows, perSecond, latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
              percentile(latencies, 1.0), stale);
  std::printf("CPU per update: Ostrel %.1f us, KMDDEAPI %.1f us\n", ostrelCpuPerUpdate, ddeCpuPerUpdate);
}

double g_getRatePerSecond = 0, g_echoPerSecond = 0;

void BM_GetRateRoundTrip(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  const Pair& p = r->rows.front();
  std::int64_t n = 0;
  QElapsedTimer t;
  t.start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r->rate(p));
    ++n;
  }
  g_getRatePerSecond = n / (t.nsecsElapsed() / 1e9);
  state.counters["calls_per_s"] = g_getRatePerSecond;
}

void BM_BareEchoRoundTrip(benchmark::State& state) {
  // The same request and reply sizes as a GetRate call.
  Rig* r = rig(state);
  if (!r) return;
  const Pair& p = r->rows.front();
  const QByteArray args = kv::com::encodeValues({kv::Value(p.ccy), dateValue(p.date)});
  kv::Array answer(0, 2);
  for (int i = 0; i <= 2; ++i) answer.at(i) = kv::Value(1.2345);
  const QByteArray reply = kv::com::encodeValues({kv::Value(std::move(answer))});
  QProcess echo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KV_ECHO_REPLY"), QString::fromLatin1(reply.toHex()));
  echo.setProcessEnvironment(env);
  echo.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo-server")});
  auto bus = QDBusConnection::sessionBus();
  QElapsedTimer wait;
  wait.start();
  while (!bus.interface()->isServiceRegistered(QString::fromLatin1(kEchoService)).value() && wait.elapsed() < 10000)
    QThread::msleep(20);
  std::int64_t n = 0;
  QElapsedTimer t;
  t.start();
  for (auto _ : state) {
    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kEchoService), QStringLiteral("/echo"),
                                                    QStringLiteral("org.korvane.Automation"), QStringLiteral("Invoke"));
    m << 2 << QStringLiteral("GetRate") << args << QStringList();
    const QDBusMessage answerMsg = bus.call(m, QDBus::Block, 120000);
    benchmark::DoNotOptimize(answerMsg.arguments());
    ++n;
  }
  g_echoPerSecond = n / (t.nsecsElapsed() / 1e9);
  state.counters["calls_per_s"] = g_echoPerSecond;
  echo.terminate();
  echo.waitForFinished();
}

// The rates window in this process at 10,000 updates per second: the GUI thread's
// longest stall (a 1 ms timer's largest lateness) and how often the grid repaints,
// against the same window with the feed stopped. The window subscribes its rows anew
// when it loads; the measuring waits until the DDE server has started every link.
struct WindowRun {
  double stallMs = 0, paintsPerSecond = 0, updatesPerSecond = 0;
};

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

WindowRun measureWindow(kv::ostrel::frmRate& w, int ms) {
  PaintCounter counter;
  QWidget* viewport = static_cast<QAbstractScrollArea*>(w.MainTable()->viewWidget())->viewport();
  viewport->installEventFilter(&counter);
  std::int64_t updates = 0;
  QMetaObject::Connection c;
  if (auto* remote = qobject_cast<kv::com::RemoteObject*>(w.ddeApi()))
    c = QObject::connect(remote, &kv::com::RemoteObject::automationEvent,
                         [&](const QString& name, const std::vector<kv::Value>&) { updates += name == QLatin1String("SetNewValue"); });
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed(), worst = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    worst = std::max(worst, now - last);
    last = now;
  });
  tick.start(1);
  runFor(ms);
  tick.stop();
  QObject::disconnect(c);
  viewport->removeEventFilter(&counter);
  return WindowRun{std::max(0.0, worst / 1e6 - 1.0), counter.paints * 1000.0 / ms, updates * 1000.0 / ms};
}

void BM_RatesWindowAtFeedRate(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  // The Ostrel program's window ends (and writes the 200 rows); this process's own
  // window reads them and subscribes them again.
  if (r->ostrel) {
    kv::com::call(r->ostrel.get(), QStringLiteral("ShutDown"));
    r->ostrel.reset();
  }
  WindowRun idle, live;
  int rows = 0, liveRows = 0;
  for (auto _ : state) {
    kv::ostrel::frmRate w;
    w.Load();
    w.MainMenu()->tool(QStringLiteral("ID_ByCurrency"))->setState(0);  // flat: about 45 rows on screen
    w.resize(1280, 1000);
    w.show();
    // Every row subscribed (the DDE server starts one link after another) before the
    // measuring starts.
    rows = w.book().rateTable()->recordCount();
    for (int round = 0; round < 600 && liveRows < rows; ++round) {
      r->quotes.run([&] { liveRows = r->quotes.server()->adviseCount(); });
      runFor(100);
    }
    runFor(500);
    idle = measureWindow(w, 2000);
    r->setInterval(kTickMs);
    live = measureWindow(w, 3000);
    r->setInterval(0);
    runFor(300);
    state.SetIterationTime(3.0);
    w.unload();
  }
  state.counters["stall_ms"] = live.stallMs;
  state.counters["paints_per_s"] = live.paintsPerSecond;
  state.counters["updates_per_s"] = live.updatesPerSecond;
  state.counters["idle_stall_ms"] = idle.stallMs;
  std::printf("rates window, %d rows (%d subscribed), at %.0f updates/s: longest GUI stall %.1f ms (feed stopped %.1f "
              "ms, ratio %.1f), grid repaints %.1f/s (goal at most about 25/s; feed stopped %.1f/s)\n",
              rows, liveRows, live.updatesPerSecond, live.stallMs, idle.stallMs, idle.stallMs > 0 ? live.stallMs / idle.stallMs : 0.0,
              live.paintsPerSecond, idle.paintsPerSecond);
}

BENCHMARK(BM_FeedToGetRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRateRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareEchoRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RatesWindowAtFeedRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (QByteArray(argv[i]) == "--echo-server") return echoServer(argc, argv);
  QTemporaryDir sandbox;
  qputenv("XDG_DATA_HOME", sandbox.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", sandbox.path().toLocal8Bit());
  qputenv("KV_RATE_FOLDER", (sandbox.path() + QStringLiteral("/rates")).toLocal8Bit());
  qputenv("KV_MSGBOX_ANSWER", "ok");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  kv::com::PrivateBus bus;
  if (!bus.start({kvtest::serviceDir()})) {
    std::fprintf(stderr, "cannot start a private bus: %s\n", qPrintable(bus.errorString()));
    return 1;
  }
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_getRatePerSecond > 0 && g_echoPerSecond > 0)
    std::printf("GetRate %.0f calls/s against a bare D-Bus call of the same sizes %.0f calls/s: ratio %.2f "
                "(goal within 2x)\n",
                g_getRatePerSecond, g_echoPerSecond, g_echoPerSecond / g_getRatePerSecond);
  if (g_rig) {
    g_rig->stop();
    delete g_rig;
  }
  benchmark::Shutdown();
  return 0;
}

#include "ratesource_bench.moc"
