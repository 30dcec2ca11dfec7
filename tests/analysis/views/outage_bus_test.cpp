// The market-data feed lost and back under two Profit/Loss views at live rates, each
// with a rate source object of its own (its own rates window and KMDDEAPI object), on
// the demo database's whole book: the quote server, KMDDEAPI and Ostrel run as
// programs under a private bus; the quote server is killed, one view runs while it is
// gone, and the bus starts it again when KMDDEAPI reconnects on its own. Every row that
// was valued before is valued again soon after, in both views.

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "analysis/views/profitloss.h"
#include "analysisservices/services.h"
#include "components/dbus.h"
#include "dde/protocol.h"
#include "linkitem.h"
#include "ratesourcebus.h"
#include "testenv.h"

using namespace kv::analysis::views;

namespace {

QDBusConnectionInterface* busInterface() { return QDBusConnection::sessionBus().interface(); }

const QString& quoteServer() {
  static const QString name = kv::dde::protocol::busNameForService(QStringLiteral("REUTER"));
  return name;
}

// What a run at live rates left without a value, by the words beside its totals, and
// how many of its rows the feed brings no value for (kvtest::unfedRows). Once the feed
// has brought every value, the two are the same.
struct Count {
  int notValued = 0, of = 0, withoutItem = 0;
  QString band;  // the words beside the totals, whole (none when hidden)
  bool settled() const { return notValued == withoutItem; }
  QString text() const {
    return QStringLiteral("%1 of %2 not valued (%3 without a feed item)").arg(notValued).arg(of).arg(withoutItem);
  }
  std::string told() const {
    return QStringLiteral("%1; beside the totals: \"%2\"").arg(text(), band).toStdString();
  }
};

// The log's words on live rates, for a failure's message: how many, and the last few.
std::string rateLog() {
  const QStringList lines = kvtest::logLines([](const QString& line) { return line.contains(QLatin1String("Rate")); });
  return QStringLiteral("\n%1 lines of the log on rates, the last:\n%2")
      .arg(lines.size())
      .arg(lines.mid(std::max<qsizetype>(0, lines.size() - 6)).join(QLatin1Char('\n')))
      .toStdString();
}

Count countOf(kvtest::BoundView& b) {
  Count c;
  const kv::widgets::ToolbarTool* t = b.toolbar->tool(QStringLiteral("ID_NotValued"));
  static const QRegularExpression words(QStringLiteral("^(\\d+) of the (\\d+) positions"));
  c.band = t && t->visible() ? t->text() : QString();
  if (const auto m = words.match(c.band); m.hasMatch()) {
    c.notValued = m.captured(1).toInt();
    c.of = m.captured(2).toInt();
  }
  constexpr std::int32_t kUsd = 840;
  const auto rs = static_cast<ProfitLossView*>(b.view.get())->DisplayRecordset()->clone();
  std::vector<std::pair<std::int32_t, QDate>> rows;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    const std::int32_t ccy = rs->value(QStringLiteral("Caption")).toInt32();
    if (rs->value(QStringLiteral("Summary")).toBool() || ccy == kUsd) continue;
    rows.emplace_back(ccy, rs->value(QStringLiteral("ValDate")).toDate().toQDate());
  }
  for (const bool unfed : kvtest::unfedRows(rows, QDate::currentDate())) c.withoutItem += unfed ? 1 : 0;
  return c;
}

// The rows a feed brings no value for, as seen on a Wednesday whose spot is the
// Friday after and whose one month is both 18 and 20 January: the later of the two is
// not fed, however the rows come, and another currency's 20 January is.
TEST(UnfedRows, AreThoseWithoutAnItemAndTheLaterDaysOfAnItemOfTheirCurrency) {
  constexpr std::int32_t kEur = 978, kGbp = 826;
  const struct {
    std::int32_t ccy;
    QDate day;
    bool unfed;
  } cases[] = {
      {kEur, QDate(2026, 12, 18), false},  // spot
      {kEur, QDate(2026, 12, 19), false},  // a Saturday: looked up on the spot Friday
      {kEur, QDate(2027, 1, 20), true},    // one month, after the 18th
      {kEur, QDate(2027, 1, 18), false},   // one month, the first day of the item
      {kGbp, QDate(2027, 1, 20), false},   // one month, its currency's only day
      {kEur, QDate(2026, 12, 22), true},   // no item
      {kEur, QDate(2026, 12, 15), true},   // before today
  };
  std::vector<std::pair<std::int32_t, QDate>> rows;
  for (const auto& c : cases) rows.emplace_back(c.ccy, c.day);
  const std::vector<bool> unfed = kvtest::unfedRows(rows, QDate(2026, 12, 16));
  ASSERT_EQ(unfed.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(unfed[i], cases[i].unfed) << cases[i].ccy << " " << qPrintable(cases[i].day.toString(Qt::ISODate));
}

class FeedOutage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(kvtest::startRateSourceBus(QStringLiteral("outage.db"), bus_));
    // The demo database's whole book: about 1,900 positions over some 170 pairs.
    kvtest::useDemoDatabase(QStringLiteral("outagebook.db"), 20000);
    // The views' boxes (the feed dropped) answer themselves.
    kv::analysisservices::MessageReporter::setHook([](const QString&, const QString&) {});
  }
  static void TearDownTestSuite() {
    kv::analysisservices::MessageReporter::setHook(nullptr);
    delete std::exchange(bus_, nullptr);
  }

  static Count run(kvtest::BoundView& b) {
    kvtest::runView(b);
    return countOf(b);
  }
  // Runs the view until every row with a feed item is valued (`ms` at the most).
  static bool settles(kvtest::BoundView& b, Count& last, int ms) {
    return QTest::qWaitFor([&] { return (last = run(b)).settled(); }, ms);
  }

  static inline kv::com::PrivateBus* bus_ = nullptr;
};

TEST_F(FeedOutage, EveryRowValuedBeforeIsValuedAgainSoonAfterTheFeedReturns) {
  // The rows of the rate source are made and checked on one day: the test's run with
  // room for a loaded machine (187 s seen at a load of 46).
  ASSERT_NO_FATAL_FAILURE(kvtest::makeAndCheckOnOneDay(300000));
  // The first view runs during the outage, the others do not.
  constexpr int kViews = 4;
  std::vector<std::unique_ptr<kvtest::BoundView>> views;
  for (int i = 0; i < kViews; ++i) {
    views.push_back(std::make_unique<kvtest::BoundView>(new Profit_Loss));
    auto* view = static_cast<ProfitLossView*>(views.back()->view.get());
    // Its rate source comes on time or late (a loaded machine can start it late).
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->ReutersRate() != nullptr; }, kvtest::kHangMs));
    view->setWithAdminRate(false);
  }
  kvtest::BoundView& asked = *views.front();
  std::vector<Count> before(kViews), after(kViews);
  for (int i = 0; i < kViews; ++i)
    ASSERT_TRUE(settles(*views[i], before[i], kvtest::kHangMs)) << i << ": " << before[i].told() << rateLog();
  ASSERT_LT(before[0].notValued, before[0].of);

  // The quote server killed: once its rate source knows, a run leaves every row
  // without a value; two more runs while it stays gone.
  const uint pid = busInterface()->servicePid(quoteServer()).value();
  ASSERT_GT(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !busInterface()->isServiceRegistered(quoteServer()).value(); }, kvtest::kHangMs));
  QElapsedTimer clock;
  clock.start();
  Count during;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    during = run(asked);
    return during.notValued == during.of;
  }, kvtest::kHangMs)) << during.told() << rateLog();
  // Two more runs while it stays gone. The outage lasts as long as KMDDEAPI waits to
  // reconnect, whatever the machine's load: a run that ends after the quote server is
  // back was not made in it and does not count (a loaded machine may make none).
  int runsInOutage = 1;
  for (int i = 0; i < 2; ++i) {
    const Count next = run(asked);
    if (busInterface()->isServiceRegistered(quoteServer()).value()) break;
    during = next;
    ++runsInOutage;
    EXPECT_EQ(during.notValued, during.of);
  }

  // KMDDEAPI reconnects on its own (31 s after the loss), which starts the quote server
  // again: from then on the rows come back.
  ASSERT_TRUE(QTest::qWaitFor([&] { return busInterface()->isServiceRegistered(quoteServer()).value(); }, kvtest::kHangMs));
  const qint64 outage = clock.elapsed();
  clock.restart();
  for (int i = 0; i < kViews; ++i) {
    EXPECT_TRUE(settles(*views[i], after[i], kvtest::kHangMs))
        << i << ": " << after[i].told() << "; before the outage " << before[i].told() << rateLog();
    EXPECT_EQ(after[i].notValued, before[i].notValued) << i;
  }
  const qint64 back = clock.elapsed();
  QFile log(kv::com::serverErrorLog());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_FALSE(log.readAll().contains("maximum number of pending replies"));
  std::printf("[ figures  ] before: %s; feed gone %lld ms, %d runs in it: %s; after its return, in %lld ms: %s",
              qPrintable(before[0].text()), static_cast<long long>(outage), runsInOutage, qPrintable(during.text()),
              static_cast<long long>(back), qPrintable(after[0].text()));
  for (int i = 1; i < kViews; ++i) std::printf(", %s", qPrintable(after[i].text()));
  std::printf(" (the first view ran in the outage)\n");
  for (auto& b : views) static_cast<ProfitLossView*>(b->view.get())->ClearUtil();
}

}  // namespace
