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
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "feedvalue.h"
#include "frmrate.h"
#include "widgets/boundgrid.h"
#include "widgets/toolbar.h"
#include "linkitem.h"
#include "bench/support/quote_thread.h"
#include "tests/support/buildtree.h"
#include "tests/support/exitguard.h"
#include "tests/support/probes.h"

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

// The local time as a day serial, from the system clock and an offset asked once a
// minute.
struct LeanClock {
  qint64 offsetMs = 0, until = 0;
  double serial() {
    const qint64 utc = QDateTime::currentMSecsSinceEpoch();
    if (utc >= until) {
      offsetMs = QDateTime::fromMSecsSinceEpoch(utc, Qt::LocalTime).offsetFromUtc() * 1000LL;
      until = (utc + offsetMs) / 60000 * 60000 - offsetMs + 60000;
    }
    return (utc + offsetMs) / 86400000.0 + 25569;
  }
  qint64 julianDay() { return static_cast<qint64>(serial() - 25569) + 2440588; }
};

bool leanNumber(QStringView text, double& out) {
  char buf[64];
  const QStringView t = text.trimmed();
  if (t.isEmpty() || t.size() >= qsizetype(sizeof buf)) return false;
  for (qsizetype i = 0; i < t.size(); ++i) {
    const char16_t c = t[i].unicode();
    if (c > 127) return false;
    buf[i] = static_cast<char>(c);
  }
  const auto [end, ec] = std::from_chars(buf, buf + t.size(), out);
  return ec == std::errc() && end == buf + t.size() && std::isfinite(out);
}

// The bid and ask of a feed value for a row of a value day: two numbers, points added
// (or taken off for today and tomorrow) with four fields; false for a marker or text.
bool leanQuote(QStringView value, qint64 valueDay, LeanClock& clock, double& bid, double& ask) {
  QStringView f[4];
  int n = 0;
  for (QStringView field : value.tokenize(u'\t')) {
    if (n == 4 || field.startsWith(u"#N/A") || field.startsWith(u"#VALU")) return false;
    f[n++] = field;
  }
  if (n < 2 || !leanNumber(f[0], bid) || !leanNumber(f[1], ask)) return false;
  double pb = 0, pa = 0;
  if (n == 4 && leanNumber(f[2], pb) && leanNumber(f[3], pa)) {
    const double sign = valueDay - clock.julianDay() < 2 ? -1.0 : 1.0;
    bid += sign * pb / 10000.0;
    ask += sign * pa / 10000.0;
  }
  return true;
}

// The baseline of the feed latency: a client of the same feed written the leanest
// way, in a process of its own beside Ostrel ("--lean-client"): it creates its own
// KMDDEAPI.CommonDDE object, subscribes the same items, keeps each item's last bid and
// ask in a hash as the events come, and answers GetRate as a bare D-Bus call (the same
// tagged encoding as the rate source, the answer and the arguments) from a hash by
// currency and day.
const char* kLeanService = "org.korvane.BenchLean";

class LeanRates : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.korvane.Automation")
 public:
  struct Row {
    QString key;  // currency and day
    qint64 valueDay = 0;
    double bid = -1, ask = -1;
  };
  QHash<QString, int> byItem;
  QHash<QString, int> byPair;
  std::vector<Row> rows;
  LeanClock clock;

  static QString pairKey(const QString& ccy, qint64 julianDay) { return ccy + QString::number(julianDay); }

  void onEvent(const QString& name, const std::vector<kv::Value>& args) {
    if (name != QLatin1String("SetNewValue") || args.size() < 3) return;
    const auto at = byItem.constFind(args[1].toStringOr());
    if (at == byItem.constEnd()) return;
    Row& row = rows[static_cast<std::size_t>(*at)];
    double bid = 0, ask = 0;
    if (!leanQuote(args[2].toStringOr(), row.valueDay, clock, bid, ask)) return;
    row.bid = bid;
    row.ask = ask;
  }

 public slots:
  QByteArray Invoke(int, const QString&, const QByteArray& in, const QStringList&) {
    const std::vector<kv::Value> args = kv::com::decodeValues(in);
    kv::Array a(0, 2);
    a.at(0) = kv::Value(0.0);
    a.at(1) = a.at(2) = kv::Value(-1.0);
    if (args.size() == 2) {
      const auto at = byPair.constFind(pairKey(args[0].toStringOr(), args[1].toDate().toQDate().toJulianDay()));
      if (at != byPair.constEnd()) {
        const Row& row = rows[static_cast<std::size_t>(*at)];
        a.at(0) = kv::Value(1.0);
        a.at(1) = kv::Value(row.bid);
        a.at(2) = kv::Value(row.ask);
      }
    }
    std::vector<kv::Value> out{kv::Value(std::move(a))};
    out.insert(out.end(), args.begin(), args.end());
    return kv::com::encodeValues(out);
  }
};

int leanClient(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  LeanRates lean;
  for (const QString& line : qEnvironmentVariable("KV_LEAN_ROWS").split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QStringList f = line.split(QLatin1Char('|'));
    const QDate d = QDate::fromString(f.value(1), Qt::ISODate);
    lean.byItem.insert(f.value(2), static_cast<int>(lean.rows.size()));
    lean.byPair.insert(LeanRates::pairKey(f.value(0), d.toJulianDay()), static_cast<int>(lean.rows.size()));
    lean.rows.push_back({f.value(0), d.toJulianDay()});
  }
  try {
    auto dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"));
    QObject::connect(dde.get(), &kv::com::RemoteObject::automationEvent, &lean, &LeanRates::onEvent);
    kv::com::call(dde.get(), QStringLiteral("ActivateDDE"),
                  {kv::Value(true), kv::Value(QStringLiteral("REUTER")), kv::Value(QStringLiteral("IDN")),
                   kv::Value(std::int32_t(30000))});
    kv::com::call(dde.get(), QStringLiteral("ActivateConversation"));
    for (auto it = lean.byItem.cbegin(); it != lean.byItem.cend(); ++it)
      kv::com::call(dde.get(), QStringLiteral("Add"),
                    {kv::Value(it.key()), kv::Value(std::int32_t(it.value() + 1)), kv::Value(std::int16_t(2)),
                     kv::Value(std::int32_t(-1))});
    auto bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/lean"), &lean, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QString::fromLatin1(kLeanService)))
      return 1;
    const int rc = app.exec();
    kv::com::call(dde.get(), QStringLiteral("EndWork"));
    return rc;
  } catch (const kv::AutomationError& e) {
    std::fprintf(stderr, "lean client: %s\n", qPrintable(e.description()));
    return 1;
  }
}

// The lean client, from the benchmark's side.
struct LeanClient {
  QProcess process;

  bool start(const std::vector<Pair>& rows) {
    QString rowList;
    for (const Pair& p : rows) rowList += p.ccy + QLatin1Char('|') + p.date.toString(Qt::ISODate) + QLatin1Char('|') + p.item + QLatin1Char('\n');
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV_LEAN_ROWS"), rowList);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    kvtest::endWithThisProcess(process);
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--lean-client")});
    auto bus = QDBusConnection::sessionBus();
    for (int round = 0; round < 300; ++round) {
      if (bus.interface()->isServiceRegistered(QString::fromLatin1(kLeanService)).value()) {
        int live = 0;
        for (const Pair& p : rows) live += rate(p).bid > 0 ? 1 : 0;
        if (live == static_cast<int>(rows.size())) return true;
      }
      runFor(100);
    }
    return false;
  }
  Rig::Answer rate(const Pair& p) {
    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kLeanService), QStringLiteral("/lean"),
                                                    QStringLiteral("org.korvane.Automation"), QStringLiteral("Invoke"));
    m << 0 << QStringLiteral("GetRate") << kv::com::encodeValues({kv::Value(p.ccy), dateValue(p.date)}) << QStringList();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    const std::vector<kv::Value> out = kv::com::decodeValues(reply.arguments().value(0).toByteArray());
    if (out.empty() || !out[0].isArray()) return {0, -1, -1};
    const kv::Array& a = out[0].toArray();
    return {a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble()};
  }
  ~LeanClient() {
    process.terminate();
    process.waitForFinished(5000);
  }
};

// One client's side of the latency measure: its last answer per probe, the update
// matched last, and the latencies.
struct Probing {
  std::vector<double> lastBid;
  std::vector<qint64> matched;
  std::vector<double> latencies;
  // A changed answer is matched with the first update posted after the one matched
  // before that carries the same bid.
  void answer(Rig& r, const Pair& p, std::size_t i, double bid, qint64 now) {
    if (bid == lastBid[i]) return;
    lastBid[i] = bid;
    std::lock_guard lock(r.mutex);
    for (const auto& [t, value] : r.posted.value(p.item)) {
      if (t <= matched[i]) continue;
      if (kv::ostrel::parseFeedNumber(QString::fromLatin1(value.split('\t').value(0))) == bid) {
        matched[i] = t;
        latencies.push_back((now - t) / 1e6);
        return;
      }
    }
  }
};

// A GetRate call of a pair as a bare D-Bus message of the automation interface.
QDBusMessage getRateMessage(const QString& service, const QString& path, const Pair& p) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(kv::com::kAutomationInterface),
                                                  QStringLiteral("Invoke"));
  m << static_cast<int>(kv::com::InvokeKind::Call) << QStringLiteral("GetRate")
    << kv::com::encodeValues({kv::Value(p.ccy), dateValue(p.date)}) << QStringList();
  return m;
}

// The bid of a GetRate reply (0 when it is none).
double bidOf(const QDBusMessage& reply) {
  const std::vector<kv::Value> out = kv::com::decodeValues(reply.arguments().value(0).toByteArray());
  if (out.empty() || !out[0].isArray()) return 0;
  return out[0].toArray().at(1).toDouble();
}

// Feed latency, side by side: probes are the spot rows of a few currencies, asked of
// Ostrel and of the lean client (both subscribed to the same 200 items all along, so
// both carry the same load) all at once, round after round; each answer is taken with
// the time it came, so that a round lasts about one round trip. Each pass feeds 3 s.
void BM_FeedToGetRate(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  LeanClient lean;
  if (!lean.start(r->rows)) {
    state.SkipWithError("the lean client did not start");
    return;
  }
  std::vector<const Pair*> probes;
  for (const Pair& p : r->rows)
    if (!p.item.contains(QLatin1Char(';')) && probes.size() < 8) probes.push_back(&p);
  std::vector<double> p50, p99, max, leanP50, leanP99, leanMax;
  std::size_t samples = 0, leanSamples = 0;
  int stale = 0;
  double perSecond = 0, ostrelCpuPerUpdate = 0, ddeCpuPerUpdate = 0, leanCpuPerUpdate = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(r->mutex);
      r->posted.clear();
    }
    Probing ostrel{std::vector<double>(probes.size(), 0), std::vector<qint64>(probes.size(), 0), {}};
    Probing bare = ostrel;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      ostrel.lastBid[i] = r->rate(*probes[i]).bid;
      bare.lastBid[i] = lean.rate(*probes[i]).bid;
    }
    const uint ostrelPid = pidOf(QStringLiteral("Ostrel.BaseClass"));
    const uint ddePid = pidOf(QStringLiteral("KMDDEAPI.CommonDDE"));
    const uint leanPid = static_cast<uint>(lean.process.processId());
    const double ostrelCpu0 = cpuSeconds(ostrelPid), ddeCpu0 = cpuSeconds(ddePid), leanCpu0 = cpuSeconds(leanPid);
    r->setInterval(kTickMs);
    const qint64 start = r->clock.nsecsElapsed();
    auto bus = QDBusConnection::sessionBus();
    std::vector<QDBusMessage> asks;
    for (const Pair* p : probes) {
      asks.push_back(getRateMessage(r->ostrel->service(), r->ostrel->path(), *p));
      asks.push_back(getRateMessage(QString::fromLatin1(kLeanService), QStringLiteral("/lean"), *p));
    }
    while (r->clock.nsecsElapsed() - start < 3'000'000'000LL) {
      QEventLoop round;
      std::size_t open = asks.size();
      for (std::size_t j = 0; j < asks.size(); ++j) {
        auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(asks[j], 10000), &round);
        QObject::connect(watch, &QDBusPendingCallWatcher::finished, &round, [&, j, watch] {
          const qint64 now = r->clock.nsecsElapsed();
          const std::size_t i = j / 2;
          (j % 2 ? bare : ostrel).answer(*r, *probes[i], i, bidOf(watch->reply()), now);
          if (--open == 0) round.quit();
        });
      }
      round.exec();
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
    ddeCpuPerUpdate = sent ? (cpuSeconds(ddePid) - ddeCpu0) / sent / 2 * 1e6 : 0;  // it serves both clients
    leanCpuPerUpdate = sent ? (cpuSeconds(leanPid) - leanCpu0) / sent * 1e6 : 0;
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
    p50.push_back(percentile(ostrel.latencies, 0.5));
    p99.push_back(percentile(ostrel.latencies, 0.99));
    max.push_back(percentile(ostrel.latencies, 1.0));
    leanP50.push_back(percentile(bare.latencies, 0.5));
    leanP99.push_back(percentile(bare.latencies, 0.99));
    leanMax.push_back(percentile(bare.latencies, 1.0));
    samples += ostrel.latencies.size();
    leanSamples += bare.latencies.size();
    std::printf("pass %zu: Ostrel p50 %.2f p99 %.2f max %.2f ms (%zu samples); lean client p50 %.2f p99 %.2f max %.2f ms "
                "(%zu samples); CPU per update: Ostrel %.1f us, lean client %.1f us, KMDDEAPI %.1f us a client\n",
                p50.size(), p50.back(), p99.back(), max.back(), ostrel.latencies.size(), leanP50.back(), leanP99.back(),
                leanMax.back(), bare.latencies.size(), ostrelCpuPerUpdate, leanCpuPerUpdate, ddeCpuPerUpdate);
    state.SetIterationTime((stop - start) / 1e9);
  }
  const auto spread = [](const std::vector<double>& v) {
    return QStringLiteral("%1 / %2 / %3")
        .arg(*std::min_element(v.begin(), v.end()), 0, 'f', 2)
        .arg(percentile(v, 0.5), 0, 'f', 2)
        .arg(*std::max_element(v.begin(), v.end()), 0, 'f', 2);
  };
  state.counters["updates_per_s"] = perSecond;
  state.counters["p50_ms"] = percentile(p50, 0.5);
  state.counters["p99_ms"] = percentile(p99, 0.5);
  state.counters["lean_p99_ms"] = percentile(leanP99, 0.5);
  state.counters["stale_rows"] = stale;
  state.counters["ostrel_cpu_us_per_update"] = ostrelCpuPerUpdate;
  state.counters["kmddeapi_cpu_us_per_update"] = ddeCpuPerUpdate;
  std::printf("feed to GetRate: %d rows, %.0f updates/s, %zu passes; p99 min / median / max: Ostrel %s ms (goal < 20 ms), "
              "lean client %s ms, ratio of the medians %.2f; p50 Ostrel %s ms, lean client %s ms; max Ostrel %s ms, "
              "lean client %s ms; %zu and %zu samples; rows not answering their last value: %d (goal 0)\n",
              kRows, perSecond, p99.size(), qPrintable(spread(p99)), qPrintable(spread(leanP99)),
              percentile(leanP99, 0.5) > 0 ? percentile(p99, 0.5) / percentile(leanP99, 0.5) : 0.0, qPrintable(spread(p50)),
              qPrintable(spread(leanP50)), qPrintable(spread(max)), qPrintable(spread(leanMax)), samples, leanSamples, stale);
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
  kvtest::endWithThisProcess(echo);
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

// The rate source's own work per feed update, in this process: a rates window whose
// DDE server object is a stand-in, handed the SetNewValue events of 200 subscribed
// rows as a remote server's events arrive (name and decoded arguments; spot items with
// two fields, tenor items with four), against the same work written the leanest way by
// hand: the row found by its item in a hash, the value's fields checked and its two
// numbers read (points added for a tenor), the time taken from the system clock with
// a kept zone offset, and the row's bid, ask, error mark, time, text and error text
// stored and the row marked for its redraw. Both run in turn, several times; the ratio
// is of the medians.
class StandInDde : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE bool ActivateDDE(bool, const QString&, const QString&, qint32) { return true; }
  Q_INVOKABLE bool DDEPerference(const kv::Value&) { return true; }
  Q_INVOKABLE bool ActivateConversation() {
    emit Connect();
    return true;
  }
  Q_INVOKABLE QString Add(const QString& item, qint32, qint16 = 2, qint32 = -1) {
    emit InitItem(item);
    return item;
  }
  Q_INVOKABLE void Remove(const kv::Value&) {}
  Q_INVOKABLE void ReinitAllItems(const kv::Value&) { ActivateConversation(); }
  Q_INVOKABLE void Clear() {}
  Q_INVOKABLE bool DeActivateDDE() { return true; }
  Q_INVOKABLE void EndWork() {}
 signals:
  void InitItem(const QString& New_Link);
  void SetNewValue(qint32 Link_ID, const QString& Link_Item, const QString& New_Value, qint16 is_Error,
                   const QString& Error_Descr);
  void Connect();
  void Disconnect();
};

// The lean rate table: what an update needs of a row.
struct LeanRow {
  bool automatic = true;
  double rang = 1;
  qint64 valueDay = 0;  // Julian day
  double bid = -1, ask = -1, lastTime = 0;
  int isError = 1;
  QString returnValue, errorText;
};

// One update the lean way; false when no automatic row carries the item.
bool leanUpdate(QHash<QString, int>& byItem, std::vector<LeanRow>& rows, std::vector<char>& redraw, LeanClock& clock,
                const QString& name, const std::vector<kv::Value>& args) {
  if (name != QLatin1String("SetNewValue") || args.size() < 5) return false;
  const QString& item = args[1].toString();
  const QString& value = args[2].toString();
  const auto at = byItem.constFind(item);
  if (at == byItem.constEnd()) return false;
  LeanRow& row = rows[static_cast<std::size_t>(*at)];
  if (!row.automatic) return false;
  double bid = 0, ask = 0;
  if (!leanQuote(value, row.valueDay, clock, bid, ask)) {
    row.isError = 2;
    row.returnValue = value;
    row.errorText = QStringLiteral("Input Data Not Numeric");
  } else {
    row.bid = bid / row.rang;
    row.ask = ask / row.rang;
    row.isError = 0;
    row.lastTime = clock.serial();
    row.returnValue = value;
    row.errorText.clear();
  }
  redraw[static_cast<std::size_t>(*at)] = 1;
  return true;
}

void BM_UpdatePath(benchmark::State& state) {
  QTemporaryDir folder;
  auto& registry = kv::com::Registry::instance();
  StandInDde* dde = nullptr;
  registry.registerFactory(QStringLiteral("KMDDEAPI.CommonDDE"), [&dde] { return dde = new StandInDde; });
  double projectNs = 0, leanNs = 0, ratio = 0;
  {
    kv::ostrel::frmRate w(folder.path());
    w.Load();
    const std::vector<Pair> rows = pairs(kRows);
    std::vector<std::pair<QString, kv::Date>> asked;
    for (const Pair& p : rows) asked.emplace_back(p.ccy, kv::Date::fromQDate(p.date));
    w.GetRates(asked);
    // Four values a row, as the quote server writes them.
    std::vector<std::vector<kv::Value>> events;
    QHash<QString, int> byItem;
    std::vector<LeanRow> lean(rows.size());
    for (int round = 0; round < 4; ++round)
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const double mid = 1.0 + static_cast<double>(i) / 100 + round * 0.0001;
        QString text = QString::number(mid - 0.0002, 'f', 4) + QLatin1Char('\t') + QString::number(mid + 0.0002, 'f', 4);
        if (rows[i].item.contains(QLatin1Char(';'))) text += QStringLiteral("\t%1\t%2").arg(10 + round).arg(12 + round);
        events.push_back({kv::Value(std::int32_t(i + 1)), kv::Value(rows[i].item), kv::Value(text), kv::Value(std::int16_t(1)),
                          kv::Value(QString())});
        if (round == 0) {
          byItem.insert(rows[i].item, static_cast<int>(i));
          lean[i].valueDay = rows[i].date.toJulianDay();
        }
      }
    std::vector<char> redraw(rows.size(), 0);
    LeanClock clock;
    const QString name = QStringLiteral("SetNewValue");
    constexpr int kRounds = 50;  // 10,000 updates a pass
    std::vector<double> projectPass, leanPass;
    std::size_t taken = 0;
    for (const auto& e : events) w.onDdeEvent(name, e);  // every row holds a value
    const std::size_t tableBytes = w.book().rateTable()->memoryUsage();
    for (auto _ : state) {
      QElapsedTimer t;
      t.start();
      for (int r = 0; r < kRounds; ++r)
        for (const auto& e : events) w.onDdeEvent(name, e);
      projectPass.push_back(static_cast<double>(t.nsecsElapsed()) / (kRounds * events.size()));
      t.start();
      for (int r = 0; r < kRounds; ++r)
        for (const auto& e : events) taken += leanUpdate(byItem, lean, redraw, clock, name, e) ? 1 : 0;
      leanPass.push_back(static_cast<double>(t.nsecsElapsed()) / (kRounds * events.size()));
      QCoreApplication::processEvents();  // the window redraws its rows
      state.SetIterationTime(projectPass.back() * kRounds * events.size() / 1e9);
    }
    benchmark::DoNotOptimize(taken);
    // Every row took the last value it was sent.
    const auto last = kv::ostrel::parseFeedValue(events.back()[2].toString(), 1, QDate::currentDate().daysTo(rows.back().date));
    if (w.book().rateTable()->valueAt(*w.book().findByLink(rows.back().item),
                                      w.book().rateTable()->fieldIndex(QStringLiteral("Bid"))).toDouble() != last.bid)
      state.SkipWithError("the last value was not stored");
    // What the table keeps per update once every row holds a value: nothing, as a row
    // holds one value whatever number it was sent.
    const double keptPerUpdate = (static_cast<double>(w.book().rateTable()->memoryUsage()) - static_cast<double>(tableBytes)) /
                                 (static_cast<double>(projectPass.size()) * kRounds * static_cast<double>(events.size()));
    state.counters["table_bytes_kept_per_update"] = keptPerUpdate;
    projectNs = percentile(projectPass, 0.5);
    leanNs = percentile(leanPass, 0.5);
    ratio = leanNs > 0 ? projectNs / leanNs : 0;
    state.counters["ns_per_update"] = projectNs;
    state.counters["lean_ns_per_update"] = leanNs;
    state.counters["ratio"] = ratio;
    std::printf("rate source work per update: %.0f ns (min %.0f, max %.0f) against the lean hand-written update %.0f ns "
                "(min %.0f, max %.0f): ratio of the medians %.1f, %zu passes of %zu updates\n",
                projectNs, *std::min_element(projectPass.begin(), projectPass.end()),
                *std::max_element(projectPass.begin(), projectPass.end()), leanNs,
                *std::min_element(leanPass.begin(), leanPass.end()), *std::max_element(leanPass.begin(), leanPass.end()),
                ratio, projectPass.size(), kRounds * events.size());
    std::printf("rate table growth: %.1f bytes kept per update (goal 0)\n", keptPerUpdate);
    w.unload();
  }
  registry.unregister(QStringLiteral("KMDDEAPI.CommonDDE"));
  registry.rescan();
}

BENCHMARK(BM_UpdatePath)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedToGetRate)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRateRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareEchoRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RatesWindowAtFeedRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (QByteArray(argv[i]) == "--echo-server") return echoServer(argc, argv);
    else if (QByteArray(argv[i]) == "--lean-client") return leanClient(argc, argv);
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
