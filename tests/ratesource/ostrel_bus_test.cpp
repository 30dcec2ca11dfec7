// The rate source as its clients see it: the quote server, KMDDEAPI and Ostrel each
// run as their own program under a private session bus; this test is the client in
// another process, creating Ostrel.BaseClass by ProgID (the bus starts Ostrel, which
// starts KMDDEAPI the same way).
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <cmath>
#include <limits>
#include <csignal>
#include <vector>

#include "ado/recordset.h"
#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"
#include "registry/store.h"
#include "automationerror.h"
#include "frmrate.h"
#include "linkitem.h"
#include "testenv.h"
#include "buildtree.h"
#include "exitguard.h"
#include "probes.h"
#include "process.h"

namespace {

struct Rate {
  double state = 0, bid = 0, ask = 0;
};

Rate rateOf(const kv::Value& v) {
  const kv::Array& a = v.toArray();
  return Rate{a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble()};
}

// The next date from today whose item is the spot item.
QDate spotDate() {
  const QDate today = QDate::currentDate();
  for (int i = 0; i < 10; ++i)
    if (auto t = kv::ostrel::LinkBuilder::tenorFor(today.addDays(i), today); t && t->isEmpty()) return today.addDays(i);
  return {};
}

class OstrelOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    rates_ = kvtest::sandboxDir() + QStringLiteral("/rates");
    QDir().mkpath(rates_);
    // The bus and every program it starts take these from this process.
    qputenv("KV_RATE_FOLDER", rates_.toLocal8Bit());
    // The programs the bus starts load the probes: their message boxes answer themselves,
    // unless a test leaves them open.
    QStringList probes = probes_;
    if (answerBoxes_) probes << kvtest::answerBoxes();
    kvtest::useProbes(probes);
    ASSERT_TRUE(bus_.start({kvtest::serviceDir()})) << qPrintable(bus_.errorString());
    client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), QStringLiteral("client")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
    quotes_.setProcessEnvironment(env);
    kvtest::endWithThisProcess(quotes_);  // and when it is started again
    quotes_.start(kvtest::programPath(QStringLiteral("kvquoteserver")), {QStringLiteral("--interval"), QStringLiteral("100")});
    ASSERT_TRUE(quotes_.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return registered(kv::dde::protocol::busNameForService("REUTER")); }, 10000));
  }
  void TearDown() override {
    quotes_.terminate();
    quotes_.waitForFinished();
    client_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    kvtest::useProbes({});
  }

  bool registered(const QString& name) { return client_->interface()->isServiceRegistered(name).value(); }
  std::shared_ptr<kv::com::RemoteObject> create() { return kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"), *client_); }
  Rate getRate(QObject* o, const QString& ccy, const QDate& d) {
    return rateOf(kv::com::call(o, QStringLiteral("GetRate"), {kv::Value(ccy), kv::Value(kv::Date::fromQDate(d))}));
  }
  // Ends the Ostrel process after its window saved its files.
  void restart(std::shared_ptr<kv::com::RemoteObject>& o) {
    const QString name = kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass"));
    const uint pid = client_->interface()->servicePid(name).value();
    kv::com::call(o.get(), QStringLiteral("ShutDown"));
    o.reset();
    ASSERT_GT(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !registered(name); }, 10000));
  }
  // A window of a fresh rate table whose EUR pair is fed, then its DDE server stopped.
  void stopDdeOfFedWindow(const QDate& spot, std::shared_ptr<kv::com::RemoteObject>& window,
                          std::unique_ptr<kvtest::StoppedProcess>& dde) {
    QFile::remove(rates_ + QStringLiteral("/RateBase.adtg"));
    window = create();
    getRate(window.get(), QStringLiteral("EUR"), spot);
    ASSERT_TRUE(QTest::qWaitFor([&] { return getRate(window.get(), QStringLiteral("EUR"), spot).bid > 0; }, 15000));
    dde = std::make_unique<kvtest::StoppedProcess>(
        client_->interface()->servicePid(kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE"))).value());
    ASSERT_TRUE(dde->stopped());
  }
  QString logText() {
    const QDir logs(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Korvane/Logs");
    QString all;
    for (const QString& f : logs.entryList({"Ostrel_*.log"}, QDir::Files)) {
      QFile file(logs.filePath(f));
      if (file.open(QIODevice::ReadOnly)) all += QString::fromUtf8(file.readAll());
    }
    return all;
  }

  QString rates_;
  bool answerBoxes_ = true;
  QStringList probes_;  // further probes of the programs (probes.h)
  kv::com::PrivateBus bus_;
  std::unique_ptr<QDBusConnection> client_;
  QProcess quotes_;
};

TEST_F(OstrelOverTheBus, AnswersLiveRatesKeepsThemAcrossARestartAndReportsADamagedFile) {
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  auto ostrel = create();
  ASSERT_TRUE(ostrel);
  QObject* o = ostrel.get();
  const kv::Value version = kv::com::call(o, QStringLiteral("GetVersion"));
  EXPECT_EQ(version.toArray().at(3).toString(), QStringLiteral("Ostrel"));
  EXPECT_EQ(kv::com::getProperty(o, QStringLiteral("CcyBase")).toString(), QStringLiteral("USD"));
  // The client shows and hides the window; only declared members are reached.
  kv::com::call(o, QStringLiteral("Show"));
  EXPECT_NE(kv::com::getProperty(o, QStringLiteral("FormHWnd")).toInt32(), 0);
  kv::com::call(o, QStringLiteral("Hide"));
  kv::com::setProperty(o, QStringLiteral("RateFormat"), kv::Value("0.00000"));
  EXPECT_EQ(kv::com::getProperty(o, QStringLiteral("RateFormat")).toString(), QStringLiteral("0.00000"));
  EXPECT_EQ(kv::com::call(o, QStringLiteral("GetHeader"), {kv::Value(std::int16_t(3))}).toString(), QStringLiteral("Bid"));

  Rate r = getRate(o, QStringLiteral("EUR"), spot);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.bid, -1);
  EXPECT_EQ(r.ask, -1);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    r = getRate(o, QStringLiteral("EUR"), spot);
    return r.state == 1 && r.bid > 0;
  }, 15000)) << r.state << " " << r.bid;
  EXPECT_GT(r.ask, r.bid);
  EXPECT_NEAR(r.bid, 1.085, 0.05);

  // A Saturday is looked up on the Friday before: one whose Friday is not the spot day
  // (whose row is there already).
  QDate saturday = spot.addDays(2);
  while (saturday.dayOfWeek() != 6) saturday = saturday.addDays(1);
  getRate(o, QStringLiteral("eur"), saturday);
  EXPECT_EQ(kvtest::errorNumber([&] { kv::com::call(o, QStringLiteral("GetRate"), {kv::Value("EUR"), kv::Value("no date")}); }), 13);

  restart(ostrel);
  {
    auto saved = kv::ado::Recordset::load(rates_ + QStringLiteral("/RateBase.adtg"));
    QStringList rows;
    for (auto b : saved->visibleRows())
      rows << saved->valueAt(b, 0).toString() + QLatin1Char(' ') + saved->valueAt(b, 1).toDate().toQDate().toString(Qt::ISODate);
    rows.sort();
    EXPECT_EQ(rows, (QStringList{QStringLiteral("EUR ") + spot.toString(Qt::ISODate),
                                 QStringLiteral("EUR ") + saturday.addDays(-1).toString(Qt::ISODate)}));
  }

  // The rate table survives the restart: the stored rate is answered at once.
  ostrel = create();
  o = ostrel.get();
  r = getRate(o, QStringLiteral("EUR"), spot);
  EXPECT_EQ(r.state, 1);
  EXPECT_GT(r.bid, 0);
  restart(ostrel);

  // A damaged file is reported in the log and the run starts with an empty table.
  {
    QFile f(rates_ + QStringLiteral("/RateBase.adtg"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(20);
    f.write("damage");
  }
  ostrel = create();
  o = ostrel.get();
  r = getRate(o, QStringLiteral("EUR"), spot);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.bid, -1);
  EXPECT_TRUE(logText().contains(QStringLiteral("Error open file '%1/RateBase.adtg'. Error Number 3003").arg(rates_)))
      << qPrintable(logText());
  // The damaged file is kept aside, whatever the window writes later.
  EXPECT_TRUE(QFile::exists(rates_ + QStringLiteral("/RateBase.adtg.corrupt")));
  kv::com::call(o, QStringLiteral("ShutDown"));
  EXPECT_EQ(kvtest::errorNumber([&] { kv::com::call(o, QStringLiteral("Show")); }), 91);
}

using Answers = std::vector<std::array<double, 3>>;
using Pairs = std::vector<std::pair<QString, QDate>>;

Answers getRates(QObject* o, const Pairs& pairs) {
  kv::Array ccys(0, static_cast<std::int32_t>(pairs.size()) - 1), dates(0, static_cast<std::int32_t>(pairs.size()) - 1);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ccys.at(static_cast<std::int32_t>(i)) = kv::Value(pairs[i].first);
    dates.at(static_cast<std::int32_t>(i)) = kv::Value(kv::Date::fromQDate(pairs[i].second));
  }
  const kv::Value v = kv::com::call(o, QStringLiteral("GetRates"), {kv::Value(ccys), kv::Value(dates)});
  const kv::Array& a = v.toArray();
  Answers out;
  for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i)
    out.push_back({a.at(i, 0).toDouble(), a.at(i, 1).toDouble(), a.at(i, 2).toDouble()});
  return out;
}

// The rows of a saved rate table in table order: currency, day, state and item.
QStringList savedRows(const QString& file) {
  auto saved = kv::ado::Recordset::load(file);
  QStringList rows;
  for (auto b : saved->visibleRows()) {
    QStringList row;
    for (const char* f : {"Ccy", "ValueDate", "State", "LinkStr"})
      row << saved->valueAt(b, saved->fieldIndex(QString::fromLatin1(f))).toStringOr();
    rows << row.join(QLatin1Char('|'));
  }
  return rows;
}

// GetRates over the bus: the answers, the rows added and the subscriptions are those
// of one GetRate per pair, and a subscribed pair is fed either way.
TEST_F(OstrelOverTheBus, ManyPairsInOneCallAreAnsweredAndSubscribedAsSingleCalls) {
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  QDate saturday = spot;
  while (saturday.dayOfWeek() != 6) saturday = saturday.addDays(1);
  const Pairs pairs = {{"EUR", spot},   {"eur", spot},  {"GBP", spot}, {"CHF", saturday},
                       {"JPY", spot.addDays(30)}, {"EURO", spot}, {"EUR", spot}};
  const QString file = rates_ + QStringLiteral("/RateBase.adtg");
  const auto pass = [&](bool batch, Answers& first, QStringList& rows) {
    QFile::remove(file);
    auto ostrel = create();
    QObject* o = ostrel.get();
    if (batch) {
      first = getRates(o, pairs);
    } else {
      for (const auto& [ccy, d] : pairs) {
        const Rate r = getRate(o, ccy, d);
        first.push_back({r.state, r.bid, r.ask});
      }
    }
    // The subscribed pair is fed.
    Answers eur;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      if (batch) {
        eur = getRates(o, {{"EUR", spot}});
      } else {
        const Rate r = getRate(o, QStringLiteral("EUR"), spot);
        eur = {{r.state, r.bid, r.ask}};
      }
      return eur[0][0] == 1 && eur[0][1] > 0;
    }, 15000));
    restart(ostrel);
    rows = savedRows(file);
  };
  Answers single, batch;
  QStringList singleRows, batchRows;
  pass(false, single, singleRows);
  pass(true, batch, batchRows);
  // A pair asked again is subscribed already (state 1); between the single calls its
  // first rate may have come from the feed (on a loaded machine the calls take that
  // long), so whether it carries a rate yet is not compared.
  const auto subscribedAs = [](Answers a) {
    for (auto& answer : a)
      if (answer[0] == 1 && answer[1] > 0 && answer[2] > 0) answer[1] = answer[2] = -1;
    return a;
  };
  EXPECT_EQ(subscribedAs(batch), subscribedAs(single));
  EXPECT_EQ(batchRows, singleRows);
  EXPECT_EQ(subscribedAs(single), (Answers{{0, -1, -1}, {1, -1, -1}, {0, -1, -1}, {0, -1, -1}, {0, -1, -1}, {-1, -1, -1}, {1, -1, -1}}));
  ASSERT_EQ(singleRows.size(), 4);

  // With the market quiet (no value moves), one GetRates and the single calls answer
  // the same rates.
  auto ostrel = create();
  QObject* o = ostrel.get();
  ASSERT_TRUE(QTest::qWaitFor([&] { return getRate(o, QStringLiteral("EUR"), spot).bid > 0; }, 15000));
  QDBusInterface control(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                         QStringLiteral("org.korvane.QuoteServer"), *client_);
  ASSERT_TRUE(control.call(QStringLiteral("SetInterval"), 0).errorMessage().isEmpty());
  // Values sent before the market went quiet may still be on their way: asked until
  // the two agree.
  Answers many, one;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    many = getRates(o, pairs);
    one.clear();
    for (const auto& [ccy, d] : pairs) {
      const Rate r = getRate(o, ccy, d);
      one.push_back({r.state, r.bid, r.ask});
    }
    return many == one;
  }, 15000));
  EXPECT_EQ(many, one);
  EXPECT_GT(many[0][1], 0);
  kv::com::call(o, QStringLiteral("ShutDown"));
  EXPECT_EQ(kvtest::errorNumber([&] { getRates(o, pairs); }), 91);
}

// Pairs that the grid would refuse are refused from a client over the bus, one by one
// and in one GetRates call; two clients' windows, each with a row of its own, leave
// the file with both.
TEST_F(OstrelOverTheBus, RefusesBadPairsAndTwoWindowsKeepEachOthersRows) {
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  const QString file = rates_ + QStringLiteral("/RateBase.adtg");
  QFile::remove(file);
  auto first = create();
  auto second = create();
  const kv::Value nan(kv::Date::fromSerial(std::nan("")));
  const kv::Value inf(kv::Date::fromSerial(std::numeric_limits<double>::infinity()));
  const kv::Value good(kv::Date::fromQDate(spot));
  for (const auto& [ccy, date] : std::vector<std::pair<QString, kv::Value>>{
           {"1$#", good}, {"123", good}, {"EU ", good}, {"EUR", nan}, {"EUR", inf}, {"EUR", kv::Value()},
           {"EUR", kv::Value(kv::Date::fromSerial(0))}}) {
    const Rate r = rateOf(kv::com::call(first.get(), QStringLiteral("GetRate"), {kv::Value(ccy), date}));
    EXPECT_EQ(r.state, -1) << ccy.toStdString();
    EXPECT_EQ(r.bid, -1);
  }
  // In one list: a date that is NaN, and a number that is NaN (no date either), refuse
  // their own pairs only.
  kv::Array ccys(0, 4), dates(0, 4);
  ccys.at(0) = kv::Value("GBP");
  dates.at(0) = good;
  ccys.at(1) = kv::Value("G8P");
  dates.at(1) = good;
  ccys.at(2) = kv::Value("GBP");
  dates.at(2) = nan;
  ccys.at(3) = kv::Value("CHF");
  dates.at(3) = kv::Value(std::nan(""));
  ccys.at(4) = kv::Value("CHF");
  dates.at(4) = good;
  kv::Array answers;
  ASSERT_NO_THROW(answers = kv::com::call(second.get(), QStringLiteral("GetRates"), {kv::Value(ccys), kv::Value(dates)})
                                .toArray());
  std::vector<std::array<double, 3>> got;
  for (std::int32_t i = 0; i <= 4; ++i) got.push_back({answers.at(i, 0).toDouble(), answers.at(i, 1).toDouble(), answers.at(i, 2).toDouble()});
  EXPECT_EQ(got, (std::vector<std::array<double, 3>>{{0, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {0, -1, -1}}));
  getRate(first.get(), QStringLiteral("EUR"), spot);
  kv::com::call(first.get(), QStringLiteral("ShutDown"));
  first.reset();
  restart(second);
  QStringList rows = savedRows(file);
  for (QString& r : rows) r = r.section(QLatin1Char('|'), 0, 0);
  rows.sort();
  EXPECT_EQ(rows, (QStringList{"CHF", "EUR", "GBP"}));
}

// KMDDEAPI killed while Ostrel is subscribed: Ostrel notices, starts it again through
// the bus and subscribes every link again, so that every row is live again (within
// seconds; the figure says how soon, the wait is bounded for a hang only). The quote
// server's rates jump after the kill, so only a new subscription can bring the values
// looked for.
TEST_F(OstrelOverTheBus, AKilledDdeServerIsStartedAgainAndEveryRowIsLiveAgain) {
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  QFile::remove(rates_ + QStringLiteral("/RateBase.adtg"));
  auto ostrel = create();
  QObject* o = ostrel.get();
  const std::vector<std::pair<QString, double>> jumps = {{"EUR", 2.5}, {"GBP", 3.5}, {"JPY", 250}};
  for (const auto& [ccy, mid] : jumps) getRate(o, ccy, spot);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (const auto& [ccy, mid] : jumps) {
      const Rate r = getRate(o, ccy, spot);
      if (r.state != 1 || r.bid <= 0) return false;
    }
    return true;
  }, 15000));
  const QString dde = kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE"));
  const uint pid = client_->interface()->servicePid(dde).value();
  ASSERT_GT(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  QElapsedTimer clock;
  clock.start();
  QDBusInterface control(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                         QStringLiteral("org.korvane.QuoteServer"), *client_);
  for (const auto& [ccy, mid] : jumps) ASSERT_TRUE(control.call(QStringLiteral("SetMid"), ccy, mid).errorMessage().isEmpty());
  QStringList last;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    last.clear();
    bool live = true;
    for (const auto& [ccy, mid] : jumps) {
      const Rate r = getRate(o, ccy, spot);
      last << QStringLiteral("%1 %2 %3").arg(ccy).arg(r.state).arg(r.bid);
      live = live && r.state == 1 && std::abs(r.bid / mid - 1) < 0.01;
    }
    return live;
  }, kvtest::kHangMs)) << last.join(QStringLiteral(", ")).toStdString();
  std::printf("[ figures  ] every row live again %lld ms after the kill\n", static_cast<long long>(clock.elapsed()));
  const uint again = client_->interface()->servicePid(dde).value();
  EXPECT_GT(again, 0u);
  EXPECT_NE(again, pid);
  kv::com::call(o, QStringLiteral("ShutDown"));
}

// KMDDEAPI stopped (SIGSTOP) while Ostrel is subscribed: its process stays on the bus
// but answers nothing. Ostrel's clients, waiting 5 s as the profit-and-loss views do,
// are answered within that for new pairs and at once after the first wait (a known
// pair without a rate meanwhile); once the DDE server runs again, the pairs added
// meanwhile are subscribed and fed.
TEST_F(OstrelOverTheBus, AStoppedDdeServerHoldsNoClientOfTheRateSource) {
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  std::shared_ptr<kv::com::RemoteObject> ostrel;
  std::unique_ptr<kvtest::StoppedProcess> dde;
  ASSERT_NO_FATAL_FAILURE(stopDdeOfFedWindow(spot, ostrel, dde));
  QObject* o = ostrel.get();
  qobject_cast<kv::com::RemoteObject*>(o)->setTimeoutMs(5000);
  QElapsedTimer clock;
  clock.start();
  // The first new pairs wait for the stopped server once, within the client's wait.
  const Answers first = getRates(o, {{"GBP", spot}, {"CHF", spot}, {"JPY", spot}});
  const qint64 firstMs = clock.elapsed();
  EXPECT_EQ(first, (Answers{{0, -1, -1}, {0, -1, -1}, {0, -1, -1}}));
  clock.restart();
  const Rate later = getRate(o, QStringLiteral("AUD"), spot);
  const Rate known = getRate(o, QStringLiteral("EUR"), spot);
  const qint64 laterMs = clock.elapsed();
  EXPECT_EQ(later.state, 0);
  EXPECT_EQ(known.state, 1);
  EXPECT_EQ(known.bid, -1);
  // A call held by another wait for the stopped DDE server would take that wait.
  EXPECT_LT(laterMs, kv::ostrel::frmRate::kDdeWaitMs) << "the rate source waited for the stopped DDE server again";
  std::printf("[ figures  ] DDE server stopped: new pairs answered after %lld ms, the next ones in %lld ms\n",
              static_cast<long long>(firstMs), static_cast<long long>(laterMs));
  dde->resume();
  qobject_cast<kv::com::RemoteObject*>(o)->setTimeoutMs(kv::com::kDefaultCallTimeoutMs);
  QStringList last;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    last.clear();
    bool live = true;
    for (const char* ccy : {"GBP", "CHF", "JPY", "AUD"}) {
      const Rate r = getRate(o, QString::fromLatin1(ccy), spot);
      last << QStringLiteral("%1 %2 %3").arg(QLatin1String(ccy)).arg(r.state).arg(r.bid);
      live = live && r.state == 1 && r.bid > 0;
    }
    return live;
  }, 20000)) << last.join(QStringLiteral(", ")).toStdString() << "\n" << qPrintable(logText());
  kv::com::call(o, QStringLiteral("ShutDown"));
}

// Objects created and released over the bus, one after another, leave nothing behind
// in the rate source: after a warm-up, its resident memory grows by less than 1 KB per
// object over many cycles (it kept about 3 KB per object).
TEST_F(OstrelOverTheBus, ObjectsCreatedAndReleasedLeaveNothingBehind) {
  auto keeper = create();  // keeps the program running between the cycles
  const uint pid = client_->interface()->servicePid(kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass"))).value();
  ASSERT_GT(pid, 0u);
  const auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) create().reset();
    // A call after the releases returns once the program has handled them.
    kv::com::call(keeper.get(), QStringLiteral("GetVersion"));
  };
  cycles(50);
  const qint64 before = kvtest::residentKb(pid);
  constexpr int kCycles = 500;
  QElapsedTimer clock;
  clock.start();
  cycles(kCycles);
  const qint64 after = kvtest::residentKb(pid);
  std::printf("[ figures  ] Ostrel resident: %lld KB before, %lld KB after %d objects (%.2f KB per object, %lld ms)\n",
              static_cast<long long>(before), static_cast<long long>(after), kCycles,
              double(after - before) / kCycles, static_cast<long long>(clock.elapsed()));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory a while on purpose
  EXPECT_LT(after - before, kCycles);
#endif
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// KMDDEAPI stopped (SIGSTOP) and a new rates window opened by a second client: the
// window's DDE server is waited for once, for the rate source's wait for its DDE server
// (3 s), and the creating client is answered then; a server that did not answer in time
// is no failure for good, so no box comes (one would stay open here). The first
// client's calls are held at most that once. The window asks for its DDE server again
// without waiting for it, so no call is held again, and once KMDDEAPI runs again its
// pairs are subscribed and fed.
class OstrelWithOpenBoxes : public OstrelOverTheBus {
 protected:
  void SetUp() override {
    answerBoxes_ = false;
    OstrelOverTheBus::SetUp();
  }
};

TEST_F(OstrelWithOpenBoxes, AStoppedDdeServerHoldsANewWindowOnceAndNoCallOfAnotherClient) {
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  std::shared_ptr<kv::com::RemoteObject> first;
  std::unique_ptr<kvtest::StoppedProcess> dde;
  ASSERT_NO_FATAL_FAILURE(stopDdeOfFedWindow(spot, first, dde));
  QObject* o = first.get();

  // The second client creates its window on a connection of its own, without waiting;
  // the first client asks a rate every 20 ms meanwhile and notes its longest wait.
  QDBusConnection second = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("second"));
  const QDBusMessage create = QDBusMessage::createMethodCall(kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass")),
                                                             QStringLiteral("/factory"), kv::com::kFactoryInterface,
                                                             QStringLiteral("Create"));
  const QString chanel = QStringLiteral("Error Activate DDE Chanel."), modul = QStringLiteral("Error Activate DDE Modul.");
  const QString logBefore = logText();
  QElapsedTimer clock;
  clock.start();
  QDBusPendingCall made = second.asyncCall(create, 60000);
  qint64 longest = 0, createdMs = -1;
  QString logAtCreation;
  // Asks for `forMs`, and also until the window is created and `done` holds (60 s at the most).
  const auto askRates = [&](qint64 forMs, const std::function<bool()>& done = {}) {
    const qint64 until = clock.elapsed() + forMs;
    const auto waiting = [&] { return createdMs < 0 || (done && !done()); };
    while (clock.elapsed() < until || (waiting() && clock.elapsed() < 60000)) {
      QElapsedTimer one;
      one.start();
      EXPECT_GT(getRate(o, QStringLiteral("EUR"), spot).state, 0);
      longest = std::max(longest, one.elapsed());
      if (createdMs < 0 && made.isFinished()) {
        createdMs = clock.elapsed();
        logAtCreation = logText();
      }
      QTest::qWait(20);
    }
  };
  askRates(0);
  ASSERT_FALSE(made.isError()) << qPrintable(made.error().message());
  std::printf("[ figures  ] DDE server stopped: a new window created in %lld ms, the other client's longest wait "
              "%lld ms\n", static_cast<long long>(createdMs), static_cast<long long>(longest));
  // Waited once: its one failure logged by then, without a further attempt of its own.
  EXPECT_EQ(logAtCreation.count(chanel) - logBefore.count(chanel), 1) << qPrintable(logAtCreation);
  EXPECT_EQ(logAtCreation.count(modul), logBefore.count(modul)) << qPrintable(logAtCreation);
  // A call held by the waits for the stopped server would take each of them whole.
  EXPECT_LT(longest, 2 * kv::ostrel::frmRate::kDdeWaitMs);
  // Its calls are answered; nothing waits for the DDE server again while it stays
  // stopped: the window asks for it again without waiting (after 1 s, then 2 s, 4 s ...).
  // The other client asks on through one whole such attempt (until its failure is
  // logged) and 1 s more.
  kv::com::RemoteObject window(second, made.reply().service(), made.reply().arguments().value(0).toString());
  EXPECT_EQ(getRate(&window, QStringLiteral("GBP"), spot).state, 0);
  const auto failures = [&] { return logText().count(chanel); };
  const qsizetype failed = failures();
  EXPECT_GE(failed, 1) << qPrintable(logText());
  longest = 0;
  const qint64 from = clock.elapsed();
  askRates(0, [&] { return failures() > failed; });
  const qint64 attemptMs = clock.elapsed() - from;
  askRates(1000);
  std::printf("[ figures  ] the other client's longest wait through the window's next attempt (failed after %lld ms) "
              "and 1 s more: %lld ms\n", static_cast<long long>(attemptMs), static_cast<long long>(longest));
  EXPECT_GT(failures(), failed) << "the window did not ask for its DDE server again\n" << qPrintable(logText());
  EXPECT_LT(longest, kv::ostrel::frmRate::kDdeWaitMs) << "a call waited for the stopped DDE server";

  // KMDDEAPI runs again: the new window gets its DDE server, and its pair is fed.
  dde->resume();
  Rate gbp;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    gbp = getRate(&window, QStringLiteral("GBP"), spot);
    return gbp.state == 1 && gbp.bid > 0;
  }, 90000)) << gbp.state << " " << gbp.bid << "\n" << qPrintable(logText());
  kv::com::call(&window, QStringLiteral("ShutDown"));
  kv::com::call(o, QStringLiteral("ShutDown"));
  QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

// What the rows of a silent feed answer, polled as a client would: how many answers
// gave a rate after the outage began, when every row had stopped giving one, and
// whether a rate came back after that.
struct Outage {
  int answers = 0;
  int rated = 0;           // answers with a rate since the outage began
  int ratedAfterMark = 0;  // of them, answers after every row had answered no rate
  qint64 markedMs = -1;    // when every row answered no rate (-1: never)
  qint64 endedMs = 0;      // how long the poll ran
};

// How the rows came back: after how long every one answered its new mid, and how many
// answers gave another rate meanwhile.
struct Back {
  bool live = false;
  qint64 ms = 0;
  int oldRates = 0;
  QString last;  // the last answers, for a failure
};

// A rate source with subscribed spot rows whose feed goes silent.
class SilentFeed : public OstrelOverTheBus {
 protected:
  // Creates the rate source and waits until every row is fed.
  void subscribe(const QStringList& ccys) {
    spot_ = spotDate();
    ASSERT_TRUE(spot_.isValid());
    QFile::remove(rates_ + QStringLiteral("/RateBase.adtg"));
    ostrel_ = create();
    for (const QString& ccy : ccys) rate(ccy);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return std::all_of(ccys.begin(), ccys.end(), [&](const QString& c) { return rate(c).bid > 0; });
    }, 15000));
  }
  void TearDown() override {
    if (ostrel_) kv::com::call(ostrel_.get(), QStringLiteral("ShutDown"));
    ostrel_.reset();
    OstrelOverTheBus::TearDown();
  }
  Rate rate(const QString& ccy) { return getRate(ostrel_.get(), ccy, spot_); }
  std::unique_ptr<QDBusInterface> control() {
    return std::make_unique<QDBusInterface>(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                                            QStringLiteral("org.korvane.QuoteServer"), *client_);
  }
  void setMids(const std::vector<std::pair<QString, double>>& mids) {
    for (const auto& [ccy, mid] : mids) ASSERT_TRUE(control()->call(QStringLiteral("SetMid"), ccy, mid).errorMessage().isEmpty());
  }
  // The rows' answers, a round every 100 ms: for `ms`, or, with `done`, until `done`
  // has held for `marginMs` and at least one round was asked after it came (`ms` at the
  // most). `done` is asked after each round.
  Outage poll(const QStringList& ccys, int ms, const std::function<bool(const Outage&)>& done = {}, int marginMs = 0) {
    Outage o;
    QElapsedTimer clock;
    clock.start();
    qint64 doneMs = -1;
    int roundsAfter = 0;
    while (clock.elapsed() < ms) {
      int none = 0;
      for (const QString& ccy : ccys) {
        ++o.answers;
        if (rate(ccy).bid <= 0) {
          ++none;
          continue;
        }
        ++o.rated;
        if (o.markedMs >= 0) ++o.ratedAfterMark;
      }
      if (none == ccys.size() && o.markedMs < 0) o.markedMs = clock.elapsed();
      if (doneMs >= 0) ++roundsAfter;
      else if (done && done(o)) doneMs = clock.elapsed();
      if (doneMs >= 0 && roundsAfter > 0 && clock.elapsed() - doneMs >= marginMs) break;
      QTest::qWait(100);
    }
    o.endedMs = clock.elapsed();
    return o;
  }
  static bool marked(const Outage& o) { return o.markedMs >= 0; }
  // A number the quote server's control answers.
  qulonglong count(const char* member) {
    const QDBusMessage reply = control()->call(QString::fromLatin1(member));
    return reply.arguments().value(0).toULongLong();
  }
  // Every update the quote server sent has been answered or replaced: none is on its way.
  bool settled() {
    return count("Acknowledged") + count("NotProcessed") + count("Coalesced") == count("UpdatesSent");
  }
  // Waits until every row answers its mid (within 1 %).
  Back waitLive(const std::vector<std::pair<QString, double>>& mids, int ms) {
    Back b;
    QElapsedTimer clock;
    clock.start();
    b.live = QTest::qWaitFor([&] {
      QStringList last;
      bool live = true;
      for (const auto& [ccy, mid] : mids) {
        const Rate r = rate(ccy);
        last << QStringLiteral("%1 %2 %3").arg(ccy).arg(r.state).arg(r.bid);
        const bool fresh = r.state == 1 && std::abs(r.bid / mid - 1) < 0.01;
        if (r.bid > 0 && !fresh) ++b.oldRates;
        live = live && fresh;
      }
      b.last = last.join(QStringLiteral(", "));
      return live;
    }, ms);
    b.ms = clock.elapsed();
    return b;
  }

  QDate spot_;
  std::shared_ptr<kv::com::RemoteObject> ostrel_;
};

// The market-data source ends (killed) while Ostrel is subscribed: KMDDEAPI reports
// the conversation ended, and no automatic row answers its last rate as a rate until
// fresh values arrive once the source is back (KMDDEAPI reconnects on its own, about
// 31 s after the loss). A quiet market before it (the conversation up, no value
// changing) is no outage: its rows stay live for longer than Ostrel takes to notice a
// DDE server that does not answer (its check's interval and wait), with a margin.
TEST_F(SilentFeed, ASourceThatEndsLeavesNoRowLiveUntilItsValuesComeBack) {
  const QStringList ccys = {"EUR", "GBP", "JPY"};
  subscribe(ccys);
  ASSERT_TRUE(control()->call(QStringLiteral("SetInterval"), 0).errorMessage().isEmpty());
  constexpr int kQuietMs = kv::ostrel::frmRate::kDdeCheckMs + kv::ostrel::frmRate::kDdeWaitMs + 1000;
  const Outage quiet = poll(ccys, kQuietMs);
  EXPECT_EQ(quiet.markedMs, -1);
  EXPECT_EQ(quiet.rated, quiet.answers);
  ASSERT_TRUE(control()->call(QStringLiteral("SetInterval"), 100).errorMessage().isEmpty());

  // Every row without a rate soon after the kill, and none with one through the next
  // check of the DDE server (which answers) after that.
  quotes_.kill();
  quotes_.waitForFinished();
  const Outage down = poll(ccys, 10000, marked, kv::ostrel::frmRate::kDdeCheckMs + 500);
  EXPECT_GE(down.markedMs, 0) << "the rows kept answering their last rates";
  EXPECT_EQ(down.ratedAfterMark, 0);

  // Back, with rates that only its new values can bring.
  quotes_.start(kvtest::programPath(QStringLiteral("kvquoteserver")), {QStringLiteral("--interval"), QStringLiteral("100")});
  ASSERT_TRUE(quotes_.waitForStarted());
  ASSERT_TRUE(QTest::qWaitFor([&] { return registered(kv::dde::protocol::busNameForService("REUTER")); }, 10000));
  const std::vector<std::pair<QString, double>> mids = {{"EUR", 2.5}, {"GBP", 3.5}, {"JPY", 250}};
  setMids(mids);
  const Back back = waitLive(mids, 60000);
  EXPECT_TRUE(back.live) << back.last.toStdString();
  EXPECT_EQ(back.oldRates, 0);
  std::printf("[ figures  ] quiet market %d ms: %d answers with a rate of %d; source killed: every row without a "
              "rate after %lld ms, %d answers with a rate in %lld ms (%d after the mark); back: every row live with "
              "the new values after %lld ms, %d old rates answered meanwhile\n",
              kQuietMs, quiet.rated, quiet.answers, static_cast<long long>(down.markedMs), down.rated,
              static_cast<long long>(down.endedMs), down.ratedAfterMark, static_cast<long long>(back.ms), back.oldRates);
}

// KMDDEAPI stopped (SIGSTOP) while Ostrel is subscribed and the feed moves on: Ostrel
// notices that its server does not answer although no client asks anything new, and
// no automatic row answers its last rate as a rate. The stopped server holds a batch of
// the feed's values from before the move (2.2 / 2.7); once it runs again, it hands them
// to Ostrel before its answer to Ostrel's check. They are old: no row answers them as
// rates. The feed's items then stay quiet (their instruments answer "#N/A" until they
// are warm again), so a row that the old values had made live would stay live on them.
// Once the feed sends again, every row is live with the values of the moved feed.
TEST_F(SilentFeed, AStoppedDdeServersOldValuesMakeNoRowLiveUntilFreshValuesCome) {
  const QStringList ccys = {"EUR", "GBP"};
  subscribe(ccys);
  // A quiet market: nothing moves, and no update is on its way to KMDDEAPI.
  ASSERT_TRUE(control()->call(QStringLiteral("SetInterval"), 0).errorMessage().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return settled(); }, 10000));
  kvtest::StoppedProcess dde(client_->interface()->servicePid(kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE"))).value());
  ASSERT_TRUE(dde.stopped());
  ASSERT_TRUE(QTest::qWaitFor([&] { return dde.halted(); }, 5000));
  // One batch goes to the stopped server and waits there.
  setMids({{"EUR", 2.2}, {"GBP", 2.7}});
  const QStringList old = control()->call(QStringLiteral("Tick")).arguments().value(0).toStringList();
  ASSERT_EQ(old.size(), 4) << old.join(QLatin1Char(' ')).toStdString();
  const qulonglong acknowledged = count("Acknowledged");
  // The feed moves on; its items stay quiet.
  ASSERT_TRUE(control()->call(QStringLiteral("SetWarmup"), 3600000).errorMessage().isEmpty());
  const std::vector<std::pair<QString, double>> mids = {{"EUR", 3.3}, {"GBP", 4.4}};
  setMids(mids);
  // Every row without a rate within the check's interval and wait, and none with one
  // through the next check (which fails again) after that.
  const Outage stopped = poll(ccys, 15000, marked, kv::ostrel::frmRate::kDdeCheckMs + kv::ostrel::frmRate::kDdeWaitMs + 500);
  EXPECT_GE(stopped.markedMs, 0) << "the rows kept answering their last rates";
  EXPECT_EQ(stopped.ratedAfterMark, 0);

  // Continued: KMDDEAPI takes the old batch, answers Ostrel's check, and Ostrel
  // subscribes its rows again (the items asked for once more at the quote server). Every
  // answer from the continuation until after that is without a rate.
  const qulonglong requests = count("Requests");
  dde.resume();
  const Outage resumed = poll(ccys, 20000, [&](const Outage&) { return count("Requests") >= requests + ccys.size(); });
  EXPECT_GE(count("Requests"), requests + ccys.size()) << "the rows were not subscribed again";
  EXPECT_EQ(count("Acknowledged"), acknowledged + ccys.size()) << "the old batch did not reach KMDDEAPI";
  EXPECT_EQ(resumed.rated, 0) << "rows answered the old values " << old.join(QLatin1Char(' ')).toStdString();

  // The feed sends again: every row live with its values.
  ASSERT_TRUE(control()->call(QStringLiteral("SetWarmup"), 0).errorMessage().isEmpty());
  ASSERT_TRUE(control()->call(QStringLiteral("SetInterval"), 100).errorMessage().isEmpty());
  const Back back = waitLive(mids, 20000);
  EXPECT_TRUE(back.live) << back.last.toStdString();
  EXPECT_EQ(back.oldRates, 0);
  std::printf("[ figures  ] DDE server stopped: every row without a rate after %lld ms, %d answers with a rate (%d "
              "after the mark) in %lld ms; continued with old values (%s) waiting: %d answers with a rate of %d until "
              "the rows were subscribed again (%lld ms); every row live with the new values %lld ms later, %d old "
              "rates answered meanwhile\n",
              static_cast<long long>(stopped.markedMs), stopped.rated, stopped.ratedAfterMark,
              static_cast<long long>(stopped.endedMs), qPrintable(old.join(QLatin1Char(' '))), resumed.rated,
              resumed.answers, static_cast<long long>(resumed.endedMs), static_cast<long long>(back.ms), back.oldRates);
}

TEST_F(OstrelOverTheBus, IsCreatedByClassIdToo) {
  auto info = kv::com::Registry::instance().find(QStringLiteral("{DCB979CA-DBDB-11D3-9934-00A0C941A55C}"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->progId, QStringLiteral("Ostrel.BaseClass"));
  auto ostrel = kv::com::createRemote(*info, *client_);
  ASSERT_TRUE(ostrel);
  EXPECT_EQ(kv::com::getProperty(ostrel.get(), QStringLiteral("CcyBase")).toString(), QStringLiteral("USD"));
  kv::com::call(ostrel.get(), QStringLiteral("ShutDown"));
}

// The grid layouts of the rates grid and of the inverted-list editor, saved and
// restored by the common service object (a plugin of the program) on a grid the
// program made: a stored layout as the program writes it.
class OstrelLayoutsOverTheBus : public OstrelOverTheBus {
 protected:
  void SetUp() override {
    // Every rates window opens and closes the inverted-list editor once: the probe
    // plugin does it in the programs the bus starts.
    probes_ << QStringLiteral("invertededitor");
    OstrelOverTheBus::SetUp();
  }
  static QString layoutKey(const QString& section) {
    return QStringLiteral("Software\\Korvane, Ltd.\\Grid Layouts\\") + section;
  }
  static QString layout(const QString& section) {
    return kv::reg::Store().read(layoutKey(section), QStringLiteral("Layout"), kv::Value(QString())).toString();
  }
  // The width of a column line ("column key position width visible caption fitted").
  static int width(const QString& layout, const QString& key) {
    for (const QString& line : layout.split(QLatin1Char('\n'))) {
      const QStringList f = line.split(QLatin1Char(' '));
      if (f.size() >= 7 && f[0] == QLatin1String("column") && f[1] == key) return f[3].toInt();
    }
    return -1;
  }
  // The key of the first column shown with a width.
  static QString firstShownColumn(const QString& layout) {
    for (const QString& line : layout.split(QLatin1Char('\n'))) {
      const QStringList f = line.split(QLatin1Char(' '));
      if (f.size() >= 7 && f[0] == QLatin1String("column") && f[3].toInt() > 0 && f[4] == QLatin1String("1")) return f[1];
    }
    return {};
  }
  // The layout with the column set to a width of the user's (not fitted to the texts)
  // and a line for a column the grid does not have, which a restore skips.
  static QString widened(const QString& layout, const QString& key, int w) {
    QStringList lines;
    for (const QString& line : layout.split(QLatin1Char('\n'))) {
      QStringList f = line.split(QLatin1Char(' '));
      if (f.size() >= 7 && f[0] == QLatin1String("column") && f[1] == key) {
        f[3] = QString::number(w);
        f[6] = QStringLiteral("0");
      }
      lines << f.join(QLatin1Char(' '));
    }
    lines.insert(1, QStringLiteral("column NoSuchColumn 99 50 1 x 0"));
    return lines.join(QLatin1Char('\n'));
  }
};

TEST_F(OstrelLayoutsOverTheBus, TheRatesGridAndTheInvertedListEditorKeepAWidenedColumnAcrossARestart) {
  const QString rates = QStringLiteral("Reuters Rate");
  const QString editor = QStringLiteral("Reuters Rate\\Rate Inverted");
  // Earlier runs of the program in this process may have saved layouts.
  for (const QString& section : {rates, editor}) kv::reg::Store().deleteValue(layoutKey(section), QStringLiteral("Layout"));
  ASSERT_TRUE(layout(rates).isEmpty());
  ASSERT_TRUE(layout(editor).isEmpty());

  // First run: the editor saves its layout when it closes, the rates window when the
  // program shuts down.
  auto ostrel = create();
  ASSERT_TRUE(ostrel);
  kv::com::call(ostrel.get(), QStringLiteral("Show"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !layout(editor).isEmpty(); }, 15000));
  restart(ostrel);
  const QString ratesSaved = layout(rates), editorSaved = layout(editor);
  const int bid = width(ratesSaved, QStringLiteral("Bid"));
  ASSERT_GT(bid, 0) << qPrintable(ratesSaved);
  const QString editorKey = firstShownColumn(editorSaved);
  const int editorWidth = width(editorSaved, editorKey);
  ASSERT_GT(editorWidth, 0) << qPrintable(editorSaved);

  // A column of each grid widened, as the program stores it.
  kv::reg::Store().write(layoutKey(rates), QStringLiteral("Layout"), kv::Value(widened(ratesSaved, QStringLiteral("Bid"), bid + 97)));
  kv::reg::Store().write(layoutKey(editor), QStringLiteral("Layout"), kv::Value(widened(editorSaved, editorKey, editorWidth + 83)));

  // Second run: each grid takes the widths back and saves what it shows, without the
  // column it does not have.
  ostrel = create();
  kv::com::call(ostrel.get(), QStringLiteral("Show"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !layout(editor).contains(QStringLiteral("NoSuchColumn")); }, 15000))
      << qPrintable(layout(editor));
  restart(ostrel);
  EXPECT_FALSE(layout(rates).contains(QStringLiteral("NoSuchColumn"))) << qPrintable(layout(rates));
  EXPECT_EQ(width(layout(rates), QStringLiteral("Bid")), bid + 97) << qPrintable(layout(rates));
  EXPECT_EQ(width(layout(editor), editorKey), editorWidth + 83) << qPrintable(layout(editor));
  EXPECT_FALSE(logText().contains(QStringLiteral("Error 438:"))) << qPrintable(logText());
}

}  // namespace
