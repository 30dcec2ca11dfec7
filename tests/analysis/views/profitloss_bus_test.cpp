// The profit-and-loss views with the rate source as its own program: the quote
// server, KMDDEAPI and Ostrel run under a private session bus; the views create
// Ostrel.BaseClass by ProgID and by class id, revalue at its live rates once the
// feed has filled them, show and hide its window and shut it down when unbound. A
// run that asks its pairs in batches gives the rows, and leaves the rate table with
// the rows and subscriptions, of a run with one GetRate per row. A rate source that
// is only late is told in the status bar, a feed that drops in one box per drop.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "analysis/control/pendrel.h"
#include "analysis/views/profitloss.h"
#include "analysisservices/services.h"
#include "automationerror.h"
#include "controlfixture.h"
#include "serverlog.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"
#include "exitguard.h"
#include "frmrate.h"
#include "linkitem.h"
#include "testenv.h"
#include "process.h"
#include "viewfixture.h"
#include "buildtree.h"
#include "ratesourcebus.h"
#include "windowticks.h"

using namespace kv::analysis;
using namespace kv::analysis::views;

namespace {

constexpr std::int32_t kEur = 978, kUsd = 840, kGbp = 826;

kv::ado::RecordsetPtr table(std::initializer_list<const char*> fields, const std::vector<std::vector<kv::Value>>& rows) {
  kv::ado::RecordsetPtr rs = kv::ado::Recordset::create();
  for (const char* f : fields) rs->appendField(QString::fromLatin1(f), kv::ado::adVariant, 0, kv::ado::adFldIsNullable);
  rs->open();
  for (const auto& r : rows) rs->appendRow(r);
  return rs;
}

// The code of a currency id by a table (none for an id it lacks).
std::function<std::optional<QString>(std::int32_t)> codesOf(std::map<std::int32_t, QString> codes) {
  return [codes = std::move(codes)](std::int32_t id) -> std::optional<QString> {
    const auto it = codes.find(id);
    return it == codes.end() ? std::nullopt : std::optional<QString>(it->second);
  };
}

kv::Value money(double v) { return kv::Value(kv::Currency::fromDouble(v)); }

// Position rows as the engine reads them.
kv::ado::RecordsetPtr positions(const std::vector<std::vector<kv::Value>>& rows) {
  return table({"Caption", "ValDate", "moveOVP", "Sell", "Buy", "Deals", "Comission", "StartRate", "CurrentRate"}, rows);
}

// A run's result: one deal leg per position row, then the positions: a million euros
// bought against dollars, and a thousand bought of each of `more`.
kv::ado::RecordsetPtr result(const QDate& spot, const std::vector<std::int32_t>& more = {}) {
  const kv::Value d(kv::Date::fromQDate(spot));
  const auto m = [](double v) { return kv::Value(kv::Currency::fromDouble(v)); };
  std::vector<std::vector<kv::Value>> legs, rows = {
      {kv::Value(kEur), d, m(0), m(0), m(1000000), kv::Value(1), m(0), kv::Value(1.05), kv::Value(1.07)},
      {kv::Value(kUsd), d, m(0), m(-1070000), m(0), kv::Value(1), m(0), kv::Value(1.0), kv::Value(1.0)}};
  for (std::int32_t ccy : more) rows.push_back({kv::Value(ccy), d, m(0), m(0), m(1000), kv::Value(1), m(0), kv::Value(1.0), kv::Value(1.0)});
  for (const auto& r : rows) legs.push_back({r[0], d, kv::Value(QStringLiteral("BANK1")), kv::Value(1)});
  auto deals = table({"Ccy", "ValDate", "Bank1ID", "TicketNum"}, legs);
  deals->setNextRecordset(
      table({"Caption", "ValDate", "moveOVP", "Sell", "Buy", "Deals", "Comission", "StartRate", "CurrentRate"}, rows));
  return deals;
}

// One bus and one quote server for the suite: the process's session bus connection
// is made once.
class ProfitLossOverTheBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kvtest::startRateSourceBus(QStringLiteral("plbus.db"), bus_));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_->address());
    quotes_ = new QProcess;
    quotes_->setProcessEnvironment(env);
    kvtest::endWithThisProcess(*quotes_);
    quotes_->start(kvtest::programPath(QStringLiteral("kvquoteserver")), {QStringLiteral("--interval"), QStringLiteral("100")});
    ASSERT_TRUE(quotes_->waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return QDBusConnection::sessionBus()
              .interface()
              ->isServiceRegistered(kv::dde::protocol::busNameForService("REUTER"))
              .value();
        },
        kvtest::kHangMs));
  }
  static void TearDownTestSuite() {
    quotes_->terminate();
    quotes_->waitForFinished();
    delete quotes_;
    delete bus_;
  }
  void SetUp() override {
    kv::analysisservices::MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
  }
  void TearDown() override { kv::analysisservices::MessageReporter::setHook(nullptr); }

  static inline kv::com::PrivateBus* bus_ = nullptr;
  static inline QProcess* quotes_ = nullptr;
  // Runs the view until a run values EUR at live rates without a message.
  bool runsLiveAgain(kvtest::BoundView& b);
  QStringList messages;
};

using kvtest::eurValued;
using kvtest::runView;
using kvtest::spotDay;
using kvtest::WindowTicks;

// Waits for the view's rate source, however it comes (it is created without waiting
// for it): on time, or late (a loaded machine can keep the bus's start of it beyond
// the views' 5 s bound, and the view then takes its late answer for as long as its
// creating call is answered: the bound is beyond that).
::testing::AssertionResult rateSourceCame(ProfitLossView* view) {
  if (QTest::qWaitFor([&] { return view->ReutersRate() != nullptr; }, kvtest::kHangMs))
    return ::testing::AssertionSuccess();
  const QStringList log = kvtest::logLines([](const QString& line) { return line.contains(QLatin1String("Rate source")); });
  return ::testing::AssertionFailure() << "no rate source" << (view->creatingRateSource() ? " (still being created)" : "")
                                       << "; the log: " << log.join(QLatin1Char('\n')).toStdString();
}

// Whether the watched window's thread waited for no call to the rate source: such a
// wait sleeps until the call's answer or its time-out (AutomationRates::kWaitMs), all
// of it when the rate source does not answer, however loaded the machine; a thread
// that only waits for a processor on a loaded machine sleeps none of it, and its event
// loop sleeps no longer than to its next timer.
::testing::AssertionResult waitedForNoCall(const WindowTicks& ticks) {
  if (!ticks.measured) return ::testing::AssertionFailure() << "the kernel keeps no times of threads";
  if (ticks.longestAsleep < AutomationRates::kWaitMs / 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window's thread slept " << ticks.longestAsleep
                                       << " ms outside its event loop (longest gap of its timer " << ticks.longest << " ms)";
}

// A process held stopped has come to a halt (the signal is delivered as it next runs).
bool halted(const kvtest::StoppedProcess& process) {
  return process.stopped() && QTest::qWaitFor([&] { return process.halted(); }, kvtest::kHangMs);
}

TEST_F(ProfitLossOverTheBus, LiveRatesFromOstrelInItsOwnProcess) {
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_NE(qobject_cast<kv::com::RemoteObject*>(view->ReutersRate()), nullptr);
  view->setWithAdminRate(false);

  // The first question adds the pair to the rate table and subscribes it; a later
  // run finds the live rate.
  bool found = false;
  double rate = 0;
  kv::Currency eurValue{};
  ASSERT_TRUE(QTest::qWaitFor([&] {
    b.base()->QueryComplete(nullptr, result(spotDay()));
    kv::ado::RecordsetPtr rs = view->MainRecordset();
    rs->clearFilter();
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      if (rs->value(QStringLiteral("Caption")).toInt32() != kEur || rs->value(QStringLiteral("Summary")).toBool()) continue;
      found = rs->value(QStringLiteral("RateFound")).toBool();
      if (found) {
        rate = rs->value(QStringLiteral("CurrentRate")).toDouble();
        eurValue = rs->value(QStringLiteral("ProfitLoss")).toCurrency();
      }
    }
    return found;
  }, kvtest::kHangMs));
  // The runs before the first value (the pair just subscribed, the feed up) said it
  // beside the totals, in no box.
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_GT(rate, 0.5);
  EXPECT_LT(rate, 2.0);
  // EUR is a direct quote: a million euros at the live mid rate, in dollars.
  EXPECT_EQ(eurValue, kv::Currency::fromDouble(1000000 * rate));
  EXPECT_EQ(view->TotalProfitLoss(), eurValue + kv::Currency::fromDouble(-1070000));

  view->ShowReutersRate();
  view->HideReutersRate();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  view->ClearUtil();
  EXPECT_TRUE(view->FlagShutDown());
  // The close sends ShutDown without waiting for it; the rate source runs its calls in
  // order, so this answer comes once it has saved its table, which the next test
  // removes: awaited for as long as only a hang takes, not for the view's bound on a
  // call (a loaded machine takes longer over the saving).
  auto* source = qobject_cast<kv::com::RemoteObject*>(view->ReutersRate());
  ASSERT_NE(source, nullptr);
  source->setTimeoutMs(kvtest::kHangMs);
  kv::com::call(source, QStringLiteral("GetVersion"));
}

// One GetRate over the bus per row, as the rows need them.
class SingleCalls : public RateLookup {
 public:
  explicit SingleCalls(QObject* source) : source_(source) {}
  std::vector<double> GetRate(const QString& code, kv::Date day) override {
    const kv::Value v = kv::com::call(source_, QStringLiteral("GetRate"), {kv::Value(code), kv::Value(day)});
    std::vector<double> out;
    for (const kv::Value& x : v.toArray().cells()) out.push_back(x.toDouble());
    return out;
  }

 private:
  QObject* source_;
};

TEST_F(ProfitLossOverTheBus, ARunInBatchesAsksAndSubscribesAsOneGetRatePerRow) {
  constexpr std::int32_t kChf = 756, kJpy = 392;
  const auto codeOf = codesOf({{kEur, "EUR"}, {kUsd, "USD"}, {kGbp, "GBP"}, {kChf, "CHF"}, {kJpy, "JPY"}});
  const QDate spot = spotDay();
  // The working day after spot: a day after a Friday's spot is a Saturday, which the
  // rate source takes as that Friday, the same pair.
  QDate afterSpot = spot.addDays(1);
  while (afterSpot.dayOfWeek() > 5) afterSpot = afterSpot.addDays(1);
  const auto m = money;
  std::vector<std::vector<kv::Value>> rows;
  // Two rows share GBP's spot pair; CHF has the spot day and the working day after it;
  // JPY a month on is a day without an item.
  for (const auto& [id, d] : std::vector<std::pair<std::int32_t, QDate>>{
           {kEur, spot}, {kUsd, spot}, {kGbp, spot}, {kGbp, spot}, {kChf, spot}, {kChf, afterSpot}, {kJpy, spot.addDays(35)}})
    rows.push_back({kv::Value(id), kv::Value(kv::Date::fromQDate(d)), m(0), m(-100), m(250), kv::Value(1), m(1),
                    kv::Value(1.0), kv::Value(1.5)});
  const QString file = qEnvironmentVariable("KV_RATE_FOLDER") + QStringLiteral("/RateBase.adtg");
  struct Pass {
    QStringList first, found, table;
  };
  const auto pass = [&](bool batches) {
    Pass p;
    QFile::remove(file);
    auto ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));
    const auto run = [&] {
      AutomationRates inBatches(ostrel.get());
      SingleCalls single(ostrel.get());
      const auto display = newProfitLossRecordset();
      const auto totals = fillProfitLoss(positions(rows), display, {false, false}, codeOf,
                                         batches ? static_cast<RateLookup*>(&inBatches) : &single);
      EXPECT_FALSE(totals.rateSourceFailure.has_value());
      QStringList out;
      for (display->moveFirst(); !display->eof(); display->moveNext())
        out << display->value(QStringLiteral("RateFound")).toStringOr() + QLatin1Char('|') +
                   display->value(QStringLiteral("ProfitLoss")).toStringOr();
      return out;
    };
    p.first = run();
    // Later runs find every subscribed pair fed: all rows but JPY's have a rate.
    EXPECT_TRUE(QTest::qWaitFor([&] {
      p.found.clear();
      for (const QString& r : run()) p.found << r.section(QLatin1Char('|'), 0, 0);
      return p.found.count(QStringLiteral("True")) == 6;
    }, kvtest::kHangMs)) << p.found.join(QLatin1Char(' ')).toStdString();
    kv::com::call(ostrel.get(), QStringLiteral("ShutDown"));
    ostrel.reset();
    auto saved = kv::ado::Recordset::load(file);
    for (auto b : saved->visibleRows()) {
      QStringList row;
      for (const char* f : {"Ccy", "ValueDate", "State", "LinkStr"})
        row << saved->valueAt(b, saved->fieldIndex(QString::fromLatin1(f))).toStringOr();
      p.table << row.join(QLatin1Char('|'));
    }
    return p;
  };
  const Pass single = pass(false);
  const Pass batches = pass(true);
  EXPECT_EQ(batches.first, single.first);
  EXPECT_EQ(batches.found, single.found);
  EXPECT_EQ(batches.table, single.table);
  EXPECT_EQ(single.table.size(), 5);  // EUR, GBP, CHF twice, JPY
  EXPECT_EQ(single.table.filter(QStringLiteral("|2|")).size(), 4);  // all but JPY subscribed
}

// A run of more pairs than one GetRates call holds: the calls go ahead, several in
// flight, and every pair takes its own answer (fed, refused or not yet known, at
// their places); after ShutDown the first pair raises the failure.
TEST_F(ProfitLossOverTheBus, ManyBatchesInFlightAnswerEachPairInItsPlace) {
  const QDate spot = spotDay();
  auto ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));
  QObject* o = ostrel.get();
  const auto single = [&](const QString& ccy) {
    const kv::Value v = kv::com::call(o, QStringLiteral("GetRate"), {kv::Value(ccy), kv::Value(kv::Date::fromQDate(spot))});
    return v.toArray().at(1).toDouble();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return single("EUR") > 0 && single("GBP") > 0; }, kvtest::kHangMs));

  const std::size_t n = 2 * AutomationRates::kBatch + 100;
  std::vector<RateLookup::Request> requests;
  std::vector<char> kind;  // 'f' fed, 'r' refused, 'u' not known
  // The pairs of a pass: a pass made again asks for days of its own where a day is not
  // known, since the rate source keeps a row for each such day it was asked for.
  const auto makeRequests = [&](int pass) {
    requests.clear();
    kind.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 97 == 5) {
        requests.push_back({i % 2 ? QStringLiteral("EUR") : QStringLiteral("GBP"), kv::Date::fromQDate(spot)});
        kind.push_back('f');
      } else if (i % 7 == 3) {
        requests.push_back({QStringLiteral("EURO"), kv::Date::fromQDate(spot)});
        kind.push_back('r');
      } else {
        // Days without an item: manual rows, nothing subscribed.
        const QString code = QStringLiteral("Q") + QChar(u'A' + static_cast<char16_t>(i % 26)) + QChar(u'A' + static_cast<char16_t>(i / 26 % 26));
        const int day = 40 + static_cast<int>(i % 300) + 400 * pass;
        requests.push_back({code, kv::Date::fromQDate(spot.addDays(day))});
        kind.push_back('u');
      }
    }
  };
  int pass = 0;
  // The answers of one pass over the pairs. A pass whose batch the rate source did not
  // answer within the bound of a run's wait (a loaded machine) is made again: what is
  // looked at is where each answer lands.
  std::vector<std::vector<double>> answers;
  QString unanswered;
  UnansweredCalls unansweredCalls;  // a pass made again waits for those of the last
  ASSERT_TRUE(QTest::qWaitFor([&] {
    makeRequests(pass++);
    AutomationRates lookup(o, {}, &unansweredCalls);
    lookup.prefetch(requests);
    answers.clear();
    try {
      for (std::size_t i = 0; i < n; ++i) answers.push_back(lookup.GetRate(requests[i].code, requests[i].day));
    } catch (const kv::AutomationError& e) {
      if (e.number() != 462) throw;  // the rate source not available: its answer late
      unanswered = e.description();
      return false;
    }
    return true;
  }, kvtest::kHangMs)) << "no pass was answered within a run's wait: " << unanswered.toStdString();
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& a = answers[i];
    ASSERT_EQ(a.size(), 3u);
    SCOPED_TRACE(i);
    if (kind[i] == 'f') {
      EXPECT_GT(a[1], 0);
    } else if (kind[i] == 'r') {
      EXPECT_EQ(a, (std::vector<double>{-1, -1, -1}));
    } else {
      EXPECT_EQ(a[0], 0);
      EXPECT_EQ(a[1], -1);
    }
  }

  kv::com::call(o, QStringLiteral("ShutDown"));
  AutomationRates after(o);
  after.prefetch(requests);
  EXPECT_EQ(kvtest::errorNumber([&] { after.GetRate(requests[0].code, requests[0].day); }), 91);
  EXPECT_EQ(kvtest::errorNumber([&] { after.GetRate(requests[n - 1].code, requests[n - 1].day); }), 91);
}

// Feed values that cannot be rates (the quote server's mids set to 1e308, 1e23 and
// 1e-320) reach Ostrel and are refused there: a run over them completes, valuing the
// ordinary row and leaving those rows without a rate.
TEST_F(ProfitLossOverTheBus, FeedValuesThatCannotBeRatesLeaveTheirRowsWithoutARate) {
  const std::map<std::int32_t, QString> codes = {{9001, "XAA"}, {9002, "XAB"}, {9003, "XAC"}, {kEur, "EUR"}};
  const std::map<QString, double> mids = {{"XAA", 1e308}, {"XAB", 1e23}, {"XAC", 1e-320}};
  QDBusInterface control(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                         QStringLiteral("org.korvane.QuoteServer"));
  for (const auto& [ccy, mid] : mids) ASSERT_TRUE(control.call(QStringLiteral("SetMid"), ccy, mid).errorMessage().isEmpty());
  const auto codeOf = codesOf(codes);
  const QDate spot = spotDay();
  std::vector<std::vector<kv::Value>> rows;
  for (const auto& [id, code] : codes)
    rows.push_back({kv::Value(id), kv::Value(kv::Date::fromQDate(spot)), money(0), money(0), money(1000), kv::Value(1),
                    money(0), kv::Value(1.0), kv::Value(1.5)});
  const QString file = qEnvironmentVariable("KV_RATE_FOLDER") + QStringLiteral("/RateBase.adtg");
  QFile::remove(file);
  auto ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));
  std::map<QString, bool> found;
  ProfitLossTotals totals;
  const auto run = [&] {
    AutomationRates rates(ostrel.get());
    const auto display = newProfitLossRecordset();
    totals = fillProfitLoss(positions(rows), display, {false, false}, codeOf, &rates);
    for (display->moveFirst(); !display->eof(); display->moveNext())
      if (!display->value(QStringLiteral("Summary")).toBool())
        found[*codeOf(display->value(QStringLiteral("Caption")).toInt32())] =
            display->value(QStringLiteral("RateFound")).toBool();
  };
  // Later runs find the subscribed pairs fed.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    run();
    return found["EUR"];
  }, kvtest::kHangMs));
  // The absurd values go out to Ostrel (the control: the quote server sends them on
  // every pair's advise loop, round after round) and a run over them values EUR alone.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const QStringList sent = control.call(QStringLiteral("Tick")).arguments().value(0).toStringList();
    return sent.contains(QStringLiteral("XAA=,[BID,ASK]")) && sent.contains(QStringLiteral("XAB=,[BID,ASK]")) &&
           sent.contains(QStringLiteral("XAC=,[BID,ASK]"));
  }, kvtest::kHangMs));
  const auto updates = [&] { return control.call(QStringLiteral("UpdatesSent")).arguments().value(0).toULongLong(); };
  const auto sent = updates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return updates() >= sent + 20; }, kvtest::kHangMs));
  // Sent, but maybe not yet taken by Ostrel on a busy machine. A new EUR rate sent now
  // goes after them (every hop keeps the order in which items first wait), so once
  // Ostrel answers it, the absurd values have reached it too.
  ASSERT_TRUE(control.call(QStringLiteral("SetMid"), QStringLiteral("EUR"), 7.5).errorMessage().isEmpty());
  const auto eurBid = [&] {
    const kv::Value v = kv::com::call(ostrel.get(), QStringLiteral("GetRate"),
                                      {kv::Value(QStringLiteral("EUR")), kv::Value(kv::Date::fromQDate(spot))});
    return v.toArray().at(1).toDouble();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return eurBid() > 5; }, kvtest::kHangMs)) << "EUR bid " << eurBid();
  run();
  EXPECT_TRUE(found["EUR"]);
  EXPECT_FALSE(totals.rateSourceFailure.has_value());
  // The rate source keeps what each absurd value left in its table: the text it
  // received, no rate. A value still on its way when it ends is taken after its next
  // start (it reloads its table and subscribes its rows again), so the table is read
  // after each end until every row holds what it received (only a hang takes longer).
  std::map<QString, QString> received;
  std::map<QString, double> bids;
  const auto endAndRead = [&] {
    kv::com::call(ostrel.get(), QStringLiteral("ShutDown"));
    auto saved = kv::ado::Recordset::load(file);
    received.clear();
    bids.clear();
    for (auto b : saved->visibleRows()) {
      const QString ccy = saved->valueAt(b, saved->fieldIndex(QStringLiteral("Ccy"))).toStringOr();
      if (!mids.count(ccy)) continue;
      received[ccy] = saved->valueAt(b, saved->fieldIndex(QStringLiteral("ReturnValue"))).toStringOr();
      bids[ccy] = saved->valueAt(b, saved->fieldIndex(QStringLiteral("Bid"))).toDouble();
    }
    return received.size() == mids.size() &&
           std::all_of(received.begin(), received.end(), [](const auto& r) { return !r.second.isEmpty(); });
  };
  const QDeadlineTimer deadline(kvtest::kHangMs);
  for (double mid = 10; !endAndRead() && !deadline.hasExpired(); mid += 3) {
    ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));
    ASSERT_TRUE(control.call(QStringLiteral("SetMid"), QStringLiteral("EUR"), mid).errorMessage().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return eurBid() > mid - 1; }, kvtest::kHangMs)) << "EUR bid " << eurBid();
  }
  EXPECT_EQ(received.size(), mids.size());
  for (const auto& [ccy, text] : received) {
    EXPECT_FALSE(text.isEmpty()) << ccy.toStdString();
    EXPECT_EQ(bids[ccy], -1) << ccy.toStdString();
  }
  for (const auto& [ccy, mid] : mids) EXPECT_FALSE(found[ccy]) << ccy.toStdString();
}

uint serverPid(const char* progId) {
  return QDBusConnection::sessionBus().interface()->servicePid(kv::com::busNameFor(QString::fromLatin1(progId))).value();
}

uint ostrelPid() { return serverPid("Ostrel.BaseClass"); }

// The next rate source starts with an empty rate table: Ostrel is ended and its table
// removed.
bool emptyRateTable() {
  if (const uint pid = ostrelPid()) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!QTest::qWaitFor([&] { return ostrelPid() == 0; }, kvtest::kHangMs)) return false;
  }
  const QString file = qEnvironmentVariable("KV_RATE_FOLDER") + QStringLiteral("/RateBase.adtg");
  return !QFile::exists(file) || QFile::remove(file);
}

// A Profit/Loss view opened while the window's thread is watched, how long the opening
// took, and whether the view had its rate source once open.
struct WatchedView {
  WindowTicks ticks;
  QElapsedTimer clock;
  kvtest::BoundView b;
  qint64 opened;
  bool openedWithRateSource;
  WatchedView()
      : clock(started()), b(new Profit_Loss), opened(clock.elapsed()), openedWithRateSource(view()->ReutersRate() != nullptr) {}
  static QElapsedTimer started() {
    QElapsedTimer t;
    t.start();
    return t;
  }
  ProfitLossView* view() const { return static_cast<ProfitLossView*>(b.view.get()); }
  // Ends the watch: the view opened without waiting for its rate source (which came
  // later, its creation answered in the window's event loop), and the window's thread
  // ran without a wait for it.
  qint64 stop() {
    const qint64 longest = ticks.stop();
    EXPECT_FALSE(openedWithRateSource) << "the view waited for its rate source while it opened";
    EXPECT_TRUE(waitedForNoCall(ticks));
    return longest;
  }
};

// The lines of the log that begin with `start`.
QStringList logLines(const QString& start) {
  return kvtest::logLines([&](const QString& line) { return line.startsWith(start); });
}

// A run with live rates while Ostrel is stopped (SIGSTOP): the run ends once its call
// has not been answered in time, with the window's thread free all along (it never
// waits the call's time), and values the positions at the server's rates; the log says
// why, and no box (the rate source is asked again by the next run: the status bar says
// it). A run that waits for the stopped rate source ends when it is cancelled, before
// its call's time is up.
TEST_F(ProfitLossOverTheBus, AStoppedRateSourceHoldsARunAFewSecondsAndAWaitingRunCanBeEnded) {
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  runView(b);  // the server's rates
  ASSERT_GT(view->NumTable(), 0);
  const kv::Currency serverRates = view->TotalProfitLoss();
  view->setWithAdminRate(false);
  runView(b);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(halted(stopped));

  // The window's thread runs its timers all along.
  kv::analysisservices::UserContext::instance().clearLog();
  QElapsedTimer clock;
  clock.start();
  WindowTicks ticks;
  b.view->StartAnalyser();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.view->IsRunning(); }, kvtest::kHangMs));
  const qint64 took = clock.elapsed();
  const qint64 longestGap = ticks.stop();
  EXPECT_TRUE(waitedForNoCall(ticks));
  // The call was not answered in time: the log says so, the run took the server's rates.
  const QStringList failed = logLines(QStringLiteral("Return Reuters Rate - "));
  ASSERT_EQ(failed.size(), 1) << logLines({}).join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(failed.front().contains(QStringLiteral("NoReply"))) << failed.front().toStdString();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(view->TotalProfitLoss(), serverRates);

  kv::analysisservices::UserContext::instance().clearLog();
  b.view->StartAnalyser();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.grid->readsHeld(); }, kvtest::kHangMs));  // the rows are being valued
  QTest::qWait(300);
  QElapsedTimer cancel;
  cancel.start();
  b.view->CancelRun();
  const qint64 cancelled = cancel.elapsed();
  EXPECT_FALSE(b.view->IsRunning());
  // Its wait ended with the cancel, not with the call's time (which would be told in the
  // log, as above): nothing to tell.
  EXPECT_TRUE(logLines(QStringLiteral("Return Reuters Rate - ")).isEmpty());
  QCoreApplication::processEvents();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  std::printf("[ figures  ] stopped rate source: run ended after %lld ms, longest gap of the window's timer %lld ms "
              "(of it asleep %lld ms), a waiting run cancelled in %lld ms\n",
              static_cast<long long>(took), static_cast<long long>(longestGap), static_cast<long long>(ticks.longestAsleep),
              static_cast<long long>(cancelled));
  stopped.resume();
  view->ClearUtil();
}

bool ProfitLossOverTheBus::runsLiveAgain(kvtest::BoundView& b) {
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  return QTest::qWaitFor([&] {
    messages.clear();
    runView(b);
    return view->ReutersRate() && messages.isEmpty() && eurValued(view);
  }, kvtest::kHangMs);
}

// Ostrel killed: the next run starts it again through the bus and asks it, and the
// view takes it (with that run, or when it answers late); no box; later runs get live
// rates from it, without a message.
TEST_F(ProfitLossOverTheBus, AKilledRateSourceIsStartedAgainByTheNextRun) {
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  view->setWithAdminRate(false);
  runView(b);
  ASSERT_GT(view->NumTable(), 0);
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  const auto serverOf = [&] {
    auto* remote = qobject_cast<kv::com::RemoteObject*>(view->ReutersRate());
    return remote ? remote->service() : QString();
  };
  const QString before = serverOf();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ostrelPid() == 0; }, kvtest::kHangMs));
  messages.clear();
  runView(b);
  // The new rate source comes with that run, or later when the bus is slow to start it;
  // no box either way (a new rate source has shown nothing of its feed yet).
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString() << "; the log: "
                                  << logLines(QStringLiteral("Pendrel Profit/Loss Window. Rate source.")).join(QLatin1Char('\n')).toStdString();
  EXPECT_NE(serverOf(), before);
  const uint again = ostrelPid();
  EXPECT_GT(again, 0u);
  EXPECT_NE(again, pid);
  // Later runs revalue at its live rates.
  ASSERT_TRUE(runsLiveAgain(b)) << messages.join(QLatin1Char('\n')).toStdString();
  view->ClearUtil();
}


// A Profit/Loss window in the analysis control, as the suite opens it: what the
// control's status text says (its host shows it in the main window's status bar, as it
// shows the hints of the toolbar), every list filter "All" from today on.
struct ControlWindow {
  QWidget host;
  kv::analysis::Pendrel* control = nullptr;
  QStringList status;  // each status text the control raised, in order
  // `profitLoss` makes the window's view in place of the library (null: the library).
  explicit ControlWindow(std::function<AnalysisView*(QObject*)> profitLoss = {}) {
    kv::analysis::Pendrel::setViewFactory([profitLoss](int type, QObject* parent) -> AnalysisView* {
      if (profitLoss && type == kv::analysis::kmProffit) return profitLoss(parent);
      return CreateView(type, parent);
    });
    auto* layout = new QVBoxLayout(&host);
    control = new kv::analysis::Pendrel;
    layout->addWidget(control);
    QObject::connect(control, &kv::analysis::Pendrel::MouseMove, control, [this] { status << control->StatBarText(); });
    host.resize(1280, 640);
    host.show();
    control->setWindowType(kv::analysis::kmProffit);
    kvtest::relativeRangeOfAll(view()->Filters(), 0, kv::Value(QStringLiteral("All")));
    view()->WriteQueryPar(QStringLiteral("Query"));
    view()->InitQuPar(QStringLiteral("Query"));
  }
  ~ControlWindow() {
    control->Control_Unload();
    kv::analysis::Pendrel::setViewFactory({});
  }
  ProfitLossView* view() const { return qobject_cast<ProfitLossView*>(control->BoundView()); }
  bool toolEnabled(const char* key) const { return control->mainMenu()->tool(QString::fromLatin1(key))->enabled(); }
  // A refresh, as its tool runs it, to its end.
  bool refresh() {
    startRefresh();
    return QTest::qWaitFor([&] { return !view()->IsRunning(); }, kvtest::kHangMs);
  }
  void startRefresh() { control->ExecuteToolCommand(control->mainMenu()->tool(QStringLiteral("ID_refresh"))); }
  // The words beside the totals (empty while their band is hidden).
  QString besideTheTotals() const {
    const kv::widgets::ToolbarTool* t = control->mainMenu()->tool(QStringLiteral("ID_NotValued"));
    return t->visible() && control->mainMenu()->band(QStringLiteral("NotValued"))->visible() ? t->text() : QString();
  }
  // Whether the words beside the totals tell a run at the server's rates for want of
  // live ones.
  bool toldServerRates() const { return besideTheTotals().contains(QStringLiteral("positions are valued at the rates of the server")); }
  void pictures(const QString& name) { kvtest::narrowAndWidePictures(host, name, host.size()); }
};

const QString kNotAnsweredYet = QStringLiteral("Live rates are not available: the rate source has not answered yet.");
const QString kAnswered = QStringLiteral("Live rates are available: the rate source has answered.");
const QString kAtServerRates = QStringLiteral("The positions are valued at the rates of the server.");

// A Profit/Loss view whose fill, once armed, waits after it has looked for its rate
// source until the test lets it go on: what happens meanwhile falls between that look
// and the rest of the fill.
class FillHeldAfterItsLook : public Profit_Loss {
 public:
  using Profit_Loss::Profit_Loss;
  std::atomic<bool> armed{false}, looked{false}, goOn{false};
  std::atomic<bool> foundNoneAwaited{false};  // what the fill found as it looked

 protected:
  FillRateSource rateSourceForFill() override {
    const FillRateSource found = Profit_Loss::rateSourceForFill();
    if (!armed) return found;
    foundNoneAwaited = !found.source && found.awaited;
    looked = true;
    const QDeadlineTimer hang(kvtest::kHangMs);
    while (!goOn && !hang.hasExpired()) QThread::msleep(5);
    return found;
  }
};

// A rate source that did not answer in time answers while a run values its positions
// without it, at the server's rates (it was still awaited when the fill looked for it):
// the view takes it, and the run tells no failure, no box. The status bar's last word is
// that it has answered: the run's own word that it has not answered yet comes after
// that and is not shown. The band beside the totals says that it has answered and that
// this run's positions are at the server's rates; the next runs value at its live
// rates, and the band says nothing of the server's rates.
TEST_F(ProfitLossOverTheBus, ARateSourceThatAnswersWhileARunValuesWithoutItIsNoFailure) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  kvtest::StoppedProcess stopped(ostrelPid());
  ASSERT_TRUE(halted(stopped));
  FillHeldAfterItsLook* view = nullptr;
  ControlWindow w([&](QObject* parent) { return view = new FillHeldAfterItsLook(parent); });
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->creatingRateSource(); }, kvtest::kHangMs));
  ASSERT_EQ(view->ReutersRate(), nullptr);  // awaited
  view->setWithAdminRate(false);
  messages.clear();
  view->armed = true;
  const auto release = qScopeGuard([&] { view->goOn = true; });  // a failing test holds no fill
  w.startRefresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->looked.load(); }, kvtest::kHangMs));
  stopped.resume();
  const bool came = QTest::qWaitFor([&] { return view->ReutersRate() != nullptr; }, kvtest::kHangMs);
  const QString said = w.status.value(w.status.size() - 1);
  view->goOn = true;
  ASSERT_TRUE(came) << "the rate source did not come while the fill waited";
  EXPECT_EQ(said, kAnswered);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->IsRunning(); }, kvtest::kHangMs));
  view->armed = false;
  ASSERT_TRUE(view->foundNoneAwaited) << "the fill did not look while the rate source was awaited";
  ASSERT_GT(view->NumTable(), 0);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(w.status.last(), kAnswered) << "the status texts: " << w.status.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(w.control->StatBarText(), kAnswered);
  EXPECT_EQ(w.besideTheTotals(), kAnswered + QLatin1Char('\n') + kAtServerRates);
  w.pictures(QStringLiteral("profitloss_answered_during_the_run"));
  // A run that the rate source answers (on a loaded machine one may still outlast the
  // bound on its calls) says nothing of the server's rates.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    messages.clear();
    return w.refresh() && eurValued(view) && messages.isEmpty() && !w.toldServerRates();
  }, kvtest::kHangMs)) << messages.join(QLatin1Char('\n')).toStdString() << "; " << w.besideTheTotals().toStdString();
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// A Profit/Loss view that, once armed, holds one thread where the coming of a late rate
// source meets a fill's look for its rate source, until the other thread has got past
// that moment:
//  - Arriving: the window's thread as the rate source is about to be put in place, until
//    a fill has looked (which must find the wait still on);
//  - WaitEnded: the window's thread as the wait has just ended, until a fill has looked
//    (which must find the rate source in place);
//  - BetweenTheLooks: the fill between its look at the wait and its look at the rate
//    source, until the wait has ended (having seen the wait, it must find the source).
class FillLooksAsTheLateRateSourceComes : public Profit_Loss {
 public:
  enum class Hold { Arriving, WaitEnded, BetweenTheLooks };
  explicit FillLooksAsTheLateRateSourceComes(Hold hold) : hold_(hold) {}
  std::atomic<bool> armed{false}, waiting{false}, between{false}, looked{false}, ended{false};
  FillRateSource found;  // what the held look found (read once the run has ended)

 protected:
  FillRateSource rateSourceForFill() override {
    // The first look waits for a rate source on its way (the run's own creation).
    const FillRateSource first = Profit_Loss::rateSourceForFill();
    if (!armed) return first;
    waiting = true;
    if (hold_ != Hold::BetweenTheLooks) waitFor(between);
    looking_ = true;
    found = Profit_Loss::rateSourceForFill();
    looked = true;
    return found;
  }
  void betweenTheLooks() override {
    if (!armed || !looking_ || hold_ != Hold::BetweenTheLooks) return;
    between = true;
    waitFor(ended);
  }
  void rateSourceArriving() override { holdTheWindow(Hold::Arriving); }
  void rateSourceWaitEnded() override {
    if (armed) ended = true;
    holdTheWindow(Hold::WaitEnded);
  }

 private:
  static void waitFor(const std::atomic<bool>& flag) {
    const QDeadlineTimer hang(kvtest::kHangMs);
    while (!flag && !hang.hasExpired()) QThread::msleep(5);
  }
  // The window's thread, held at `at` once a fill waits to look.
  void holdTheWindow(Hold at) {
    if (!armed || hold_ != at || !waiting || between) return;
    between = true;
    waitFor(looked);
  }
  const Hold hold_;
  std::atomic<bool> looking_{false};
};

// A fill that looks for its rate source while a late one is coming finds either the
// wait or the rate source, whenever it looks: just before the rate source is put in
// place, just after the wait has ended, and when the rate source comes between its look
// at the wait and its look at the rate source. The run tells no box that the rate
// source could not be started. A wait that ended before the rate source was in place,
// or a fill that looked at the rate source before the wait, left that fill with
// neither, and its run told the box.
TEST_F(ProfitLossOverTheBus, AFillThatLooksAsALateRateSourceComesFindsItOrItsWait) {
  using Hold = FillLooksAsTheLateRateSourceComes::Hold;
  const struct {
    const char* name;
    Hold hold;
  } cases[] = {{"the window held as the rate source is put in place", Hold::Arriving},
               {"the window held as the wait has ended", Hold::WaitEnded},
               {"the fill held between its two looks", Hold::BetweenTheLooks}};
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::StoppedProcess stopped(ostrelPid());
    ASSERT_TRUE(halted(stopped));
    auto* view = new FillLooksAsTheLateRateSourceComes(c.hold);
    kvtest::BoundView b(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->creatingRateSource(); }, kvtest::kHangMs));
    ASSERT_EQ(view->ReutersRate(), nullptr);  // awaited
    view->setWithAdminRate(false);
    messages.clear();
    view->armed = true;
    // A failing test holds neither thread.
    const auto release = qScopeGuard([&] { view->between = view->looked = view->ended = true; });
    b.base()->setServerFilters(kv::analysis::views::defaultServerFilters());
    b.view->StartAnalyser();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->waiting.load(); }, kvtest::kHangMs));
    stopped.resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->looked.load(); }, kvtest::kHangMs))
        << "the late rate source did not come while the fill waited to look";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.view->IsRunning(); }, kvtest::kHangMs));
    view->armed = false;
    EXPECT_TRUE(view->between) << "the moment held never came";
    EXPECT_TRUE(view->found.source != nullptr || view->found.awaited)
        << "the fill found neither the rate source nor its wait";
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(view->ReutersRate(), nullptr);
    view->ClearUtil();
  }
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// Ostrel stopped (SIGSTOP) when a Profit/Loss window opens: the window's thread never
// waits for it; its creation is not answered in time and is awaited on. That is no
// failure for good: no box, the log and the status bar say it. A run that asks for live
// rates meanwhile values the positions at the server's rates and says that too, in the
// status bar. Once Ostrel runs again, the window takes it and enables its tools without
// a run, and the status bar says so; a run then values at its live rates, without a box.
TEST_F(ProfitLossOverTheBus, ARateSourceThatIsOnlyLateIsToldInTheStatusBarNotInABox) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  kvtest::StoppedProcess stopped(ostrelPid());
  ASSERT_TRUE(halted(stopped));
  kv::analysisservices::UserContext::instance().clearLog();
  WindowTicks ticks;
  ControlWindow w;
  ProfitLossView* view = w.view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->creatingRateSource(); }, kvtest::kHangMs));
  EXPECT_EQ(view->ReutersRate(), nullptr);
  EXPECT_FALSE(w.toolEnabled("ID_RateSource"));
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  ASSERT_FALSE(w.status.isEmpty());
  EXPECT_EQ(w.status.last(), kNotAnsweredYet);
  EXPECT_EQ(w.control->StatBarText(), kNotAnsweredYet);
  EXPECT_EQ(logLines(QStringLiteral("Pendrel Profit/Loss Window. Rate source.")).size(), 1);

  view->setWithAdminRate(false);
  ASSERT_TRUE(w.refresh());
  ASSERT_GT(view->NumTable(), 0);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(w.status.last(), kNotAnsweredYet + QLatin1Char(' ') + kAtServerRates);
  // The band beside the totals says it too, after the run's end.
  EXPECT_EQ(w.besideTheTotals(), kNotAnsweredYet + QLatin1Char('\n') + kAtServerRates);
  // The run did not ask again for the rate source awaited (another request behind the
  // first in the same server, which failed and was logged in its turn): a slow server
  // asked so by every run had more requests than it could answer and never came.
  ASSERT_TRUE(w.refresh());
  EXPECT_EQ(logLines(QStringLiteral("Pendrel Profit/Loss Window. Rate source.")).size(), 1);
  const qint64 longestGap = ticks.stop();
  EXPECT_TRUE(waitedForNoCall(ticks));
  std::printf("[ figures  ] rate source stopped when the window opened: longest gap of the window's timer %lld ms (of "
              "it asleep %lld ms)\n",
              static_cast<long long>(longestGap), static_cast<long long>(ticks.longestAsleep));

  stopped.resume();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.toolEnabled("ID_RateSource") && w.toolEnabled("ID_ReutersRate"); }, kvtest::kHangMs));
  EXPECT_NE(view->ReutersRate(), nullptr);
  EXPECT_EQ(w.status.last(), kAnswered);
  // The band no longer says that it has not answered, and still that the last run's
  // positions are at the server's rates; a run at its live rates says nothing of these.
  EXPECT_EQ(w.besideTheTotals(), kAnswered + QLatin1Char('\n') + kAtServerRates);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.refresh() && eurValued(view) && !w.toldServerRates(); }, kvtest::kHangMs))
      << w.besideTheTotals().toStdString();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// Sets a variable of the environment in which the bus starts its servers.
void setActivationEnvironment(const QString& name, const QString& value) {
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                  QStringLiteral("org.freedesktop.DBus"),
                                                  QStringLiteral("UpdateActivationEnvironment"));
  QDBusArgument environment;
  environment.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  environment.beginMapEntry();
  environment << name << value;
  environment.endMapEntry();
  environment.endMap();
  m << QVariant::fromValue(environment);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, kvtest::kHangMs);
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// Ostrel stopped when a window opens, then killed after a run that valued at the
// server's rates while it was awaited, when the bus can start no other (its window
// cannot be shown): the awaited creation asks once more, which fails for good, and a
// box says so; the band beside the totals no longer says that it has not answered yet.
TEST_F(ProfitLossOverTheBus, ALateRateSourceThatFailsForGoodIsToldSoBesideTheTotals) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(halted(stopped));
  ControlWindow w;
  ProfitLossView* view = w.view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->creatingRateSource(); }, kvtest::kHangMs));
  ASSERT_EQ(view->ReutersRate(), nullptr);  // awaited
  view->setWithAdminRate(false);
  ASSERT_TRUE(w.refresh());
  EXPECT_EQ(w.besideTheTotals(), kNotAnsweredYet + QLatin1Char('\n') + kAtServerRates);
  messages.clear();
  ASSERT_NO_FATAL_FAILURE(setActivationEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("kv-no-such-platform")));
  const auto restore = qScopeGuard(
      [] { setActivationEnvironment(QStringLiteral("QT_QPA_PLATFORM"), qEnvironmentVariable("QT_QPA_PLATFORM")); });
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.isEmpty(); }, kvtest::kHangMs)) << "no box";
  const QString notStarted = QStringLiteral("Live rates are not available: the rate source could not be started.");
  EXPECT_EQ(messages, QStringList{notStarted + QLatin1Char('\r') + kAtServerRates});
  EXPECT_EQ(view->ReutersRate(), nullptr);
  EXPECT_EQ(w.besideTheTotals(), notStarted + QLatin1Char('\n') + kAtServerRates);
}

// Ostrel stopped (SIGSTOP) under a window at live rates: the next run ends once its call
// has not been answered in time, with the totals at the server's rates. The window says
// why beside the totals, where its host's word on the run's end does not reach (the
// status bar's word on it is overwritten there), and keeps saying it at every run until
// the rate source answers a run again, once Ostrel runs (positions whose rates its feed
// has not brought yet are told in words of their own).
TEST_F(ProfitLossOverTheBus, ARateSourceThatHangsIsToldBesideTheTotalsUntilARunHasLiveRates) {
  const kvtest::ServerLog serverLog;
  kv::analysisservices::UserContext::instance().clearLog();
  ControlWindow w;
  ProfitLossView* view = w.view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(w.refresh());  // the server's rates
  ASSERT_GT(view->NumTable(), 0);
  const kv::Currency serverRates = view->TotalProfitLoss();
  EXPECT_FALSE(w.toldServerRates()) << w.besideTheTotals().toStdString();
  // A run that the rate source answers (whether its feed has brought rates yet or not),
  // each run creating it while there is none (a loaded machine may start it later than
  // the window's creation waits for its answer).
  view->setWithAdminRate(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.refresh() && !w.toldServerRates(); }, kvtest::kHangMs))
      << w.besideTheTotals().toStdString() << "\nthe boxes: " << messages.join(QLatin1Char('\n')).toStdString()
      << "\nthe window's log: " << logLines(QStringLiteral("Pendrel Profit/Loss Window.")).join(QLatin1Char('\n')).toStdString()
      << "\nthe servers' log: " << serverLog.text().right(6000).toStdString();
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(halted(stopped));

  const QString doesNotAnswer = QStringLiteral("Live rates are not available: the rate source does not answer.");
  messages.clear();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    kv::analysisservices::UserContext::instance().clearLog();
    ASSERT_TRUE(w.refresh());
    EXPECT_EQ(view->TotalProfitLoss(), serverRates);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(w.status.last(), doesNotAnswer + QLatin1Char(' ') + kAtServerRates);
    EXPECT_EQ(w.besideTheTotals(), doesNotAnswer + QLatin1Char('\n') + kAtServerRates);
    // The second run sends nothing behind the calls the first left unanswered: it waits
    // for them, which the hung rate source never answers.
    const QStringList failed = logLines(QStringLiteral("Return Reuters Rate - "));
    ASSERT_EQ(failed.size(), 1) << logLines({}).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(failed.front().contains(QStringLiteral("the calls of an earlier run")), run == 2) << failed.front().toStdString();
  }
  w.pictures(QStringLiteral("profitloss_rate_source_hangs"));

  stopped.resume();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.refresh() && !w.toldServerRates(); }, kvtest::kHangMs))
      << w.besideTheTotals().toStdString();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

// Ostrel stopped when a view opens and let go later, with no run meanwhile: no box
// while it is awaited (the log says it); the view takes the rate source as soon as it
// answers and enables its two tools; its window shows and hides, and a run values at
// its live rates.
TEST_F(ProfitLossOverTheBus, ARateSourceThatAnswersLateEnablesItsToolsWithoutARun) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  kvtest::StoppedProcess stopped(ostrelPid());
  ASSERT_TRUE(halted(stopped));
  kv::analysisservices::UserContext::instance().clearLog();
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->creatingRateSource(); }, kvtest::kHangMs));
  EXPECT_EQ(view->ReutersRate(), nullptr);
  const auto enabled = [&](const char* key) { return b.toolbar->tool(QString::fromLatin1(key))->enabled(); };
  EXPECT_FALSE(enabled("ID_RateSource"));
  EXPECT_FALSE(enabled("ID_ReutersRate"));
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(logLines(QStringLiteral("Pendrel Profit/Loss Window. Rate source.")).isEmpty());

  stopped.resume();
  QElapsedTimer clock;
  clock.start();
  const bool came = QTest::qWaitFor([&] { return enabled("ID_RateSource"); }, kvtest::kHangMs);
  const qint64 cameAfter = clock.elapsed();
  ASSERT_TRUE(came) << "the tool is still disabled";
  EXPECT_TRUE(enabled("ID_ReutersRate"));
  ASSERT_NE(view->ReutersRate(), nullptr);
  view->ShowReutersRate();
  view->HideReutersRate();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  view->setWithAdminRate(false);
  ASSERT_TRUE(runsLiveAgain(b)) << messages.join(QLatin1Char('\n')).toStdString();
  std::printf("[ figures  ] rate source let go after the view opened: its tools enabled %lld ms later, without a run\n",
              static_cast<long long>(cameAfter));
  view->ClearUtil();
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// The detail rows of the last run at live rates (every currency but USD), those the
// grid shows without a rate (no current rate, no value in USD: the totals leave them
// out), how many of either the feed brings no value for (kvtest::unfedRows), and what
// the window said of it: the count beside the totals, and the count of a message box.
struct LeftOut {
  int liveRows = 0, unvalued = 0, withoutItem = 0, unvaluedWithoutItem = 0;
  int stated = -1, statedOf = -1;  // -1: nothing said beside the totals
  int boxed = -1;                  // -1: no message box with a count
};

int countOf(const QRegularExpressionMatch& m, int all) {
  return m.captured(1).isEmpty() ? all : m.captured(1).toInt();
}

LeftOut leftOut(kvtest::BoundView& b, const QStringList& messages) {
  LeftOut o;
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  kv::ado::RecordsetPtr rs = view->DisplayRecordset()->clone();
  std::vector<std::pair<std::int32_t, QDate>> rows;
  std::vector<bool> unvalued;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    const std::int32_t ccy = rs->value(QStringLiteral("Caption")).toInt32();
    if (rs->value(QStringLiteral("Summary")).toBool() || ccy == kUsd) continue;
    rows.emplace_back(ccy, rs->value(QStringLiteral("ValDate")).toDate().toQDate());
    unvalued.push_back(rs->value(QStringLiteral("CurrentRate")).isNull());
  }
  const std::vector<bool> unfed = kvtest::unfedRows(rows, QDate::currentDate());
  o.liveRows = static_cast<int>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    o.withoutItem += unfed[i] ? 1 : 0;
    o.unvalued += unvalued[i] ? 1 : 0;
    o.unvaluedWithoutItem += unvalued[i] && unfed[i] ? 1 : 0;
  }
  const kv::widgets::ToolbarTool* t = b.toolbar->tool(QStringLiteral("ID_NotValued"));
  const QRegularExpression stated(
      QStringLiteral("^(\\d+) of the (\\d+) positions at live rates are not valued: the totals leave them out\\.$"));
  if (t && t->visible() && b.toolbar->band(QStringLiteral("NotValued"))->visible())
    if (const auto m = stated.match(t->text()); m.hasMatch()) {
      o.stated = m.captured(1).toInt();
      o.statedOf = m.captured(2).toInt();
    }
  const QRegularExpression boxed(QStringLiteral("\r(?:(\\d+) of the \\d+ |The )positions at live rates are not valued\\.$"));
  for (const QString& text : messages)
    if (const auto m = boxed.match(text); m.hasMatch()) o.boxed = countOf(m, o.liveRows);
  return o;
}

std::string figure(const LeftOut& o) {
  return QStringLiteral("%1 of %2 rows at live rates shown without a rate (%3 of them on days without a feed item); "
                        "said beside the totals: %4; in a box: %5")
      .arg(o.unvalued)
      .arg(o.liveRows)
      .arg(o.unvaluedWithoutItem)
      .arg(o.stated < 0 ? QStringLiteral("nothing") : QString::number(o.stated))
      .arg(o.boxed < 0 ? QStringLiteral("nothing") : QString::number(o.boxed))
      .toStdString();
}

// Runs the view (`run` gives the figures of one run) until `done` holds. The feed brings
// the pairs' rates one after another, each item started in turn, and a feed that was
// down takes a while to come back: the wait gives up when no run has valued a further
// position for longer than a feed legitimately takes to bring its next rate (the DDE
// server takes a lost conversation up again after its 30 s countdown, and an item's
// start waits at most the conversation's time-out), or after 300 s in all, not after a
// fixed time for every pair, which a loaded machine exceeds.
bool runsUntil(const std::function<LeftOut()>& run, const std::function<bool(const LeftOut&)>& done) {
  constexpr int kStepMs = 2 * kv::ostrel::frmRate::kConversationTimeOutMs;
  const QDeadlineTimer hang(kvtest::kHangMs);
  QDeadlineTimer stalled(kStepMs);
  int fewest = std::numeric_limits<int>::max();
  for (;;) {
    const LeftOut o = run();
    if (done(o)) return true;
    if (o.unvalued < fewest) {
      fewest = o.unvalued;
      stalled.setRemainingTime(kStepMs);
    }
    if (stalled.hasExpired() || hang.hasExpired()) return false;
    QTest::qWait(10);
  }
}

// KMDDEAPI stopped when a view opens: the view gets its rate source, and the window's
// thread never waits meanwhile; a run with live rates leaves the positions at live
// rates not valued and says so beside the totals (no box: the view has not seen the
// feed give fresh rates, so nothing dropped). Once KMDDEAPI runs again, the rate source
// gets its DDE server on its own and a run values the positions without a message.
TEST_F(ProfitLossOverTheBus, AStoppedDdeServerHoldsNoWindowAndTheViewGetsItsRateSource) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel and its DDE server run
  kvtest::StoppedProcess stopped(serverPid("KMDDEAPI.CommonDDE"));
  ASSERT_TRUE(halted(stopped));
  WatchedView w;
  ProfitLossView* view = w.view();
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  const qint64 came = w.clock.elapsed();
  view->setWithAdminRate(false);
  w.clock.restart();
  runView(w.b);
  const qint64 run = w.clock.elapsed();
  const qint64 longestGap = w.stop();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  const LeftOut o = leftOut(w.b, messages);
  EXPECT_GT(o.unvalued, 0) << figure(o);
  EXPECT_EQ(o.stated, o.unvalued) << figure(o);
  std::printf("[ figures  ] stopped DDE server: view opened in %lld ms, its rate source came after %lld ms, a run with "
              "live rates ended after %lld ms, longest gap of the window's timer %lld ms (of it asleep %lld ms)\n",
              static_cast<long long>(w.opened), static_cast<long long>(came), static_cast<long long>(run),
              static_cast<long long>(longestGap), static_cast<long long>(w.ticks.longestAsleep));
  stopped.resume();
  ASSERT_TRUE(runsLiveAgain(w.b)) << messages.join(QLatin1Char('\n')).toStdString();
  view->ClearUtil();
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// KMDDEAPI stopped while the rate source is subscribed, and the feed moves on: once
// the rate source notices that its server does not answer, a run leaves the pair's
// rows not valued and says so; once KMDDEAPI runs again, a run values them at the
// moved feed's rate, without a message.
TEST_F(ProfitLossOverTheBus, AStoppedFeedLeavesItsRowsNotValuedWithAMessage) {
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  view->setWithAdminRate(false);
  struct Eur {
    bool found = false;
    double rate = 0;
    kv::Currency value{};
  };
  const auto run = [&] {
    b.base()->QueryComplete(nullptr, result(spotDay()));
    kv::ado::RecordsetPtr rs = view->MainRecordset();
    rs->clearFilter();
    Eur e;
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      if (rs->value(QStringLiteral("Caption")).toInt32() != kEur || rs->value(QStringLiteral("Summary")).toBool()) continue;
      e.found = rs->value(QStringLiteral("RateFound")).toBool();
      e.rate = rs->value(QStringLiteral("CurrentRate")).toDoubleOr(0);
      e.value = rs->value(QStringLiteral("ProfitLoss")).toCurrency();
    }
    return e;
  };
  Eur before;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (before = run()).found; }, kvtest::kHangMs));
  kvtest::StoppedProcess dde(serverPid("KMDDEAPI.CommonDDE"));
  ASSERT_TRUE(halted(dde));
  const double moved = before.rate * 2 + 1;
  QDBusInterface control(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                         QStringLiteral("org.korvane.QuoteServer"));
  ASSERT_TRUE(control.call(QStringLiteral("SetMid"), QStringLiteral("EUR"), moved).errorMessage().isEmpty());
  QElapsedTimer clock;
  clock.start();
  int valuedRuns = 0;
  Eur stopped;
  messages.clear();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    stopped = run();
    valuedRuns += stopped.found ? 1 : 0;
    return !stopped.found;
  }, kvtest::kHangMs)) << valuedRuns << " runs valued EUR at " << stopped.rate << " while the feed stood at " << moved;
  const qint64 notValuedMs = clock.elapsed();
  EXPECT_EQ(stopped.rate, 0);  // no current rate shown
  EXPECT_EQ(stopped.value, kv::Currency{});
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_EQ(messages.last(), QStringLiteral("Live rates are not available: the rate source has no fresh rates from its feed.\r"
                                           "The positions at live rates are not valued."));
  // Every later run while it is stopped: not valued, said beside the totals, and no
  // box again.
  messages.clear();
  EXPECT_FALSE(run().found);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(tool(b, "ID_NotValued").text(),
            QStringLiteral("1 of the 1 positions at live rates are not valued: the totals leave them out."));
  b.window.resize(1000, 260);
  b.window.show();
  b.grid->expandAll();
  QTest::qWait(50);
  EXPECT_TRUE(b.window.grab().save(kvtest::screenshotPath(QStringLiteral("profitloss_feed_stopped"))));

  dde.resume();
  clock.restart();
  Eur back;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    back = run();
    return back.found;
  }, kvtest::kHangMs));
  EXPECT_NEAR(back.rate / moved, 1, 0.01);
  messages.clear();
  run();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  std::printf("[ figures  ] DDE server stopped: %d runs valued EUR at its old rate, the rows not valued after %lld ms; "
              "continued: valued at the moved rate after %lld ms\n",
              valuedRuns, static_cast<long long>(notValuedMs), static_cast<long long>(clock.elapsed()));
  view->ClearUtil();
}

// While the feed is up, a pair that it leaves without a rate (GBP new to the rate
// source, whose values it refuses: the quote server sends 1e308) is no drop: the runs
// say it beside the totals, with no box, while EUR is fed. The feed dropped (KMDDEAPI
// stopped): once the rate source notices, one box says so, though GBP was without a
// rate before.
TEST_F(ProfitLossOverTheBus, APairWithoutARateWhileTheFeedIsUpIsNoDropAndARealDropIsTold) {
  ASSERT_TRUE(emptyRateTable());
  QDBusInterface control(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                         QStringLiteral("org.korvane.QuoteServer"));
  ASSERT_TRUE(control.call(QStringLiteral("SetMid"), QStringLiteral("GBP"), 1e308).errorMessage().isEmpty());
  struct Restore {
    QDBusInterface& control;
    ~Restore() { control.call(QStringLiteral("SetMid"), QStringLiteral("GBP"), 1.27); }
  } restore{control};
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  view->setWithAdminRate(false);
  // Whether the last run valued the detail row of a currency.
  const auto valued = [&](std::int32_t ccy) {
    kv::ado::RecordsetPtr rs = view->DisplayRecordset()->clone();
    for (rs->moveFirst(); !rs->eof(); rs->moveNext())
      if (rs->value(QStringLiteral("Caption")).toInt32() == ccy && !rs->value(QStringLiteral("Summary")).toBool())
        return !rs->value(QStringLiteral("CurrentRate")).isNull();
    return false;
  };
  QStringList boxes;
  const auto run = [&] {
    messages.clear();
    b.base()->QueryComplete(nullptr, result(spotDay(), {kGbp}));
    boxes += messages;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] {
    run();
    return valued(kEur) && !valued(kGbp);
  }, kvtest::kHangMs)) << "EUR " << (valued(kEur) ? "valued" : "not valued") << ", GBP " << (valued(kGbp) ? "valued" : "not valued")
             << "; " << tool(b, "ID_NotValued").text().toStdString();
  for (int i = 0; i < 3; ++i) run();  // auto-refreshes
  EXPECT_TRUE(valued(kEur));
  EXPECT_FALSE(valued(kGbp));
  EXPECT_EQ(tool(b, "ID_NotValued").text(),
            QStringLiteral("1 of the 2 positions at live rates are not valued: the totals leave them out."));
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char('\n')).toStdString();

  boxes.clear();
  kvtest::StoppedProcess dde(serverPid("KMDDEAPI.CommonDDE"));
  ASSERT_TRUE(halted(dde));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    run();
    return !valued(kEur);
  }, kvtest::kHangMs));
  for (int i = 0; i < 2; ++i) run();
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Live rates are not available: the rate source has no fresh rates from its "
                                              "feed.\rThe positions at live rates are not valued.")});
  EXPECT_EQ(tool(b, "ID_NotValued").text(),
            QStringLiteral("2 of the 2 positions at live rates are not valued: the totals leave them out."));
  dde.resume();
  view->ClearUtil();
}

// --- what a run at live rates leaves out of its totals, and what the window says ----------

// The "Rate Source" tool switched on before the rate source knows any pair: the first
// run leaves every position at live rates without a rate (the rate source answers a
// pair it has just added with state 0), and says so beside the totals, in the detail
// and in the summary display; no box. The next run, at once (its pairs subscribed, the
// feed not yet through them), and the runs after it value the pairs as the feed brings
// them, each saying beside the totals what it leaves out, with no box: the feed is up.
// The rows of days without an item stay without a rate (manual rows of the rate
// source), and every run says how many, without a box.
TEST_F(ProfitLossOverTheBus, TheFirstLiveRunAndDaysWithoutAFeedItemSayWhatTheTotalsLeaveOut) {
  ASSERT_NO_FATAL_FAILURE(kvtest::makeAndCheckOnOneDay(300000));
  ASSERT_TRUE(emptyRateTable());
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  runView(b);  // the server's rates leave nothing out
  ASSERT_GT(view->NumTable(), 0);
  EXPECT_EQ(leftOut(b, messages).stated, -1);

  view->setWithAdminRate(false);
  messages.clear();
  runView(b);
  const LeftOut first = leftOut(b, messages);
  std::printf("[ figures  ] first run at live rates: %s\n", figure(first).c_str());
  ASSERT_GT(first.liveRows, 0);
  ASSERT_GT(first.withoutItem, 0);
  ASSERT_LT(first.withoutItem, first.liveRows);
  EXPECT_EQ(first.unvalued, first.liveRows);
  EXPECT_EQ(first.stated, first.unvalued);
  EXPECT_EQ(first.statedOf, first.liveRows);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  // Summaries only: the same words beside the totals.
  kv::analysis::AllSettings summaries;
  summaries.DisplaySetting = kv::analysis::vwSummary;
  view->setViewSetting(summaries);
  view->RebindTable();
  EXPECT_EQ(leftOut(b, {}).stated, first.unvalued);
  b.window.resize(1300, 300);
  b.window.show();
  QTest::qWait(50);
  EXPECT_TRUE(b.window.grab().save(kvtest::screenshotPath(QStringLiteral("profitloss_first_live_run_summary"))));
  view->setViewSetting(kv::analysis::AllSettings{});
  view->RebindTable();

  LeftOut later;
  int runs = 0;
  const bool settled = runsUntil([&] {
    messages.clear();
    runView(b);
    later = leftOut(b, messages);
    ++runs;
    EXPECT_EQ(later.stated, later.unvalued) << "run " << runs << ": " << figure(later);
    EXPECT_TRUE(messages.isEmpty()) << "run " << runs << ": " << messages.join(QLatin1Char('\n')).toStdString();
    return later;
  }, [](const LeftOut& o) { return o.unvalued == o.withoutItem; });
  std::printf("[ figures  ] after %d more runs: %s\n", runs, figure(later).c_str());
  ASSERT_TRUE(settled) << figure(later);
  EXPECT_EQ(later.unvaluedWithoutItem, later.withoutItem);
  EXPECT_EQ(later.stated, later.withoutItem);
  // The next run (an auto-refresh): the same words, no box.
  messages.clear();
  runView(b);
  const LeftOut again = leftOut(b, messages);
  EXPECT_EQ(again.stated, again.unvalued);
  EXPECT_EQ(again.unvalued, again.withoutItem);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  view->ClearUtil();
}

// The feed dropped (KMDDEAPI stopped) under a view that values at live rates: once the
// rate source notices, every position at live rates is left without a rate; one box
// says so when the feed goes from fresh rates to none, with the count of the rows, and
// every run says it beside the totals, the runs after the box with no box. Once the
// feed is back, the count goes back to the days without a feed item, without a box;
// dropped again, it is told again, once.
TEST_F(ProfitLossOverTheBus, AFeedDroppedIsToldOnceInABoxPerDropAndEveryRunBesideTheTotals) {
  ASSERT_NO_FATAL_FAILURE(kvtest::makeAndCheckOnOneDay(300000));
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  view->setWithAdminRate(false);
  // Runs until every pair the feed has items for is valued; the boxes shown meanwhile.
  QStringList boxes;
  const auto untilFed = [&](LeftOut& live) {
    return runsUntil([&] {
      messages.clear();
      runView(b);
      live = leftOut(b, messages);
      boxes += messages;
      return live;
    }, [](const LeftOut& o) { return o.liveRows > 0 && o.unvalued == o.withoutItem; });
  };
  LeftOut live;
  ASSERT_TRUE(untilFed(live)) << figure(live);
  ASSERT_LT(live.withoutItem, live.liveRows);
  EXPECT_EQ(live.stated, live.unvalued);
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char('\n')).toStdString();

  for (int drop = 1; drop <= 2; ++drop) {
    SCOPED_TRACE(QStringLiteral("drop %1").arg(drop).toStdString());
    kvtest::StoppedProcess dde(serverPid("KMDDEAPI.CommonDDE"));
    ASSERT_TRUE(halted(dde));
    boxes.clear();
    std::vector<LeftOut> dropped;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      messages.clear();
      runView(b);
      dropped.push_back(leftOut(b, messages));
      boxes += messages;
      return dropped.back().unvalued == dropped.back().liveRows;
    }, kvtest::kHangMs)) << figure(dropped.back());
    std::printf("[ figures  ] feed dropped (%d), %zu runs until every row was left without a rate: %s\n", drop,
                dropped.size(), figure(dropped.back()).c_str());
    for (const LeftOut& o : dropped) EXPECT_EQ(o.stated, o.unvalued) << figure(o);
    // One box, at the change, with the count of that run's rows.
    ASSERT_EQ(boxes.size(), 1) << boxes.join(QLatin1Char('\n')).toStdString();
    const auto boxed = std::find_if(dropped.begin(), dropped.end(), [](const LeftOut& o) { return o.boxed >= 0; });
    ASSERT_NE(boxed, dropped.end());
    EXPECT_EQ(boxed->boxed, boxed->unvalued) << figure(*boxed);
    // Later runs (auto-refreshes) while it is down: no box, the words beside the totals.
    for (int i = 0; i < 2; ++i) {
      messages.clear();
      runView(b);
      const LeftOut o = leftOut(b, messages);
      EXPECT_EQ(o.unvalued, o.liveRows) << figure(o);
      EXPECT_EQ(o.stated, o.liveRows) << figure(o);
      EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    }

    dde.resume();
    boxes.clear();
    LeftOut back;
    ASSERT_TRUE(untilFed(back)) << figure(back);
    EXPECT_EQ(back.stated, back.withoutItem);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char('\n')).toStdString();
  }
  view->ClearUtil();
}

TEST_F(ProfitLossOverTheBus, TheUsdRubViewCreatesItByClassId) {
  kvtest::BoundView b(new Profit_LossUSDRUB);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  ASSERT_TRUE(rateSourceCame(view)) << messages.join(QLatin1Char('\n')).toStdString();
  view->ShowReutersRate();
  EXPECT_TRUE(messages.isEmpty());
  view->ClearUtil();
}

// A rate source that answers each call only after `callMs`, one call after another, as
// one does with a large book on a loaded machine; GetRates only when `batches`.
class SlowRateSource : public QObject {
  Q_OBJECT
 public:
  explicit SlowRateSource(int callMs) : callMs_(callMs) {}
  Q_INVOKABLE kv::Value GetRate(const QString&, const kv::Value&) {
    QThread::msleep(static_cast<unsigned long>(callMs_));
    kv::Array a(0, 2);
    for (std::int32_t j = 0; j < 3; ++j) a.at(j) = kv::Value(1.5);
    return kv::Value(std::move(a));
  }

 protected:
  int callMs_;
};
class SlowBatchRateSource : public SlowRateSource {
  Q_OBJECT
 public:
  using SlowRateSource::SlowRateSource;
  Q_INVOKABLE kv::Value GetRates(const kv::Value& codes, const kv::Value&) {
    QThread::msleep(static_cast<unsigned long>(callMs_));
    const kv::Array& c = codes.toArray();
    kv::Array out(c.lbound(), c.ubound(), 0, 2);
    for (std::int32_t i = c.lbound(); i <= c.ubound(); ++i)
      for (std::int32_t j = 0; j < 3; ++j) out.at(i, j) = kv::Value(1.5);
    return kv::Value(std::move(out));
  }
};

// A rate source that answers every call, each within the run's wait for one answer,
// but the run's pairs in more time than that: the run has every pair, since a call
// sent behind others is waited for from the answer before it. One whose single answer
// takes longer than the wait still fails the run. And a run after one that left its
// calls to such a rate source waits for them, each in turn, and then has its own.
TEST(SlowRates, AnswersInTurnAreWaitedForEachFromTheOneBeforeIt) {
  kv::com::PrivateBus bus;
  ASSERT_TRUE(bus.start({}, false)) << qPrintable(bus.errorString());
  const QString progId = QStringLiteral("KvTest.SlowRates.1");
  const int wait = AutomationRates::kWaitMs;
  const struct {
    const char* what;
    bool batches;
    int callMs;
    std::size_t pairs;
    bool answered;
  } cases[] = {
      {"GetRates, four calls of 0.4 of the wait each", true, wait * 4 / 10, 4 * AutomationRates::kBatch, true},
      {"GetRate, 130 calls of a fiftieth of the wait each", false, wait / 50, 130, true},
      {"GetRates, one call longer than the wait", true, wait * 14 / 10, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString name = QString::fromLatin1(c.what);
    QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address(), name + QStringLiteral(" server"));
    QDBusConnection clientBus = QDBusConnection::connectToBus(bus.address(), name + QStringLiteral(" client"));
    const auto closeBuses = qScopeGuard([&] {
      QDBusConnection::disconnectFromBus(name + QStringLiteral(" client"));
      QDBusConnection::disconnectFromBus(name + QStringLiteral(" server"));
    });
    kv::com::DBusServer server(progId, [&]() -> QObject* {
      return c.batches ? new SlowBatchRateSource(c.callMs) : new SlowRateSource(c.callMs);
    });
    ASSERT_TRUE(server.start(serverBus)) << qPrintable(server.errorString());
    // Created without blocking: this thread serves the rate source.
    kv::com::ClassInfo info;
    info.progId = progId;
    info.kind = kv::com::ClassKind::Server;
    kv::com::ObjectCreation creation(info, clientBus, wait);
    ASSERT_TRUE(QTest::qWaitFor([&] { return creation.isFinished(); }, kvtest::kHangMs));
    {
      const auto source = std::static_pointer_cast<kv::com::RemoteObject>(creation.take());
      std::vector<RateLookup::Request> requests;
      for (std::size_t i = 0; i < c.pairs; ++i)
        requests.push_back({QStringLiteral("EUR"), kv::Date::fromQDate(QDate(2027, 1, 4).addDays(static_cast<qint64>(i)))});
      UnansweredCalls unanswered;
      // A run on a worker, as a fill runs, while this thread serves the rate source;
      // `cutFirst`: right after a run cut short at its first answer (its other calls
      // left to the rate source), which it waits for before it sends its own.
      struct Outcome {
        std::size_t answered = 0;
        QString failure;
      };
      const auto run = [&](bool cutFirst, Outcome& out) {
        std::atomic<bool> done = false;
        std::thread worker([&] {
          try {
            if (cutFirst) {
              AutomationRates cut(source.get(), {}, &unanswered);
              cut.prefetch(requests);
              cut.GetRate(requests.front().code, requests.front().day);
            }
            AutomationRates rates(source.get(), {}, &unanswered);
            rates.prefetch(requests);
            for (const auto& r : requests) {
              rates.GetRate(r.code, r.day);
              ++out.answered;
            }
          } catch (const kv::AutomationError& e) {
            out.failure = e.description();
          }
          done = true;
        });
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, kvtest::kHangMs);
        worker.join();
        return ended;
      };
      Outcome whole;
      ASSERT_TRUE(run(false, whole));
      if (c.answered) {
        EXPECT_EQ(whole.answered, c.pairs) << qPrintable(whole.failure);
        EXPECT_TRUE(whole.failure.isEmpty()) << qPrintable(whole.failure);
      } else {
        EXPECT_EQ(whole.answered, 0u);
        EXPECT_TRUE(whole.failure.contains(QStringLiteral("no answer within %1 ms").arg(wait))) << qPrintable(whole.failure);
      }
      if (c.batches && c.answered) {
        Outcome afterCut;
        ASSERT_TRUE(run(true, afterCut));
        EXPECT_EQ(afterCut.answered, c.pairs) << qPrintable(afterCut.failure);
      }
    }
    // The rate source's release (after a call it is still in) is answered here.
    QTest::qWait(c.answered ? 50 : c.callMs);
    server.close();
  }
}

}  // namespace

#include "profitloss_bus_test.moc"
