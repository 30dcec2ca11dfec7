// The rates window's core: the rate answer, the feed's events, the day timer, the
// table files and the life cycle, against a stand-in DDE server object.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "automationerror.h"
#include "baseclass.h"
#include "components/component.h"
#include "frmrate.h"
#include "ostrelfixture.h"
#include "widgets/boundgrid.h"
#include "widgets/toolbar.h"

namespace {

using kv::ostrel::frmRate;
using kv::ostrel::RateBook;
using ostreltest::FakeDde;
using ostreltest::Rate;
using ostreltest::rateOf;

namespace rf = kv::ostrel::rf;

using ostreltest::day;

class RatesWindow : public ostreltest::RatesWindowTest {
 protected:
  Rate rate(frmRate& w, const QString& ccy, const kv::Value& date) { return rateOf(w.GetRate(ccy, date)); }
};

// A currency or a date that the grid's add-new line refuses is refused from a client
// too: (-1, -1, -1), nothing stored and nothing subscribed, through GetRate and
// GetRates alike; the good pairs around them are added.
TEST_F(RatesWindow, RefusesCurrenciesAndDatesThatTheGridRefuses) {
  const double inf = std::numeric_limits<double>::infinity();
  const kv::Date good = kv::Date::fromQDate(QDate(2026, 3, 4));
  struct Case {
    const char* name;
    QString ccy;
    kv::Date date;
  };
  const std::vector<Case> bad = {
      {"fourLetters", "EURO", good},
      {"empty", "", good},
      {"twoLetters", "EU", good},
      {"digits", "123", good},
      {"digit", "E1R", good},
      {"punctuation", "$#!", good},
      {"trailingBlank", "EU ", good},
      {"nul", QStringLiteral("EU") + QChar(0), good},
      {"accented", QStringLiteral("\u00C9UR"), good},
      {"cyrillic", QStringLiteral("\u0420\u0423\u0411"), good},
      {"nanDate", "EUR", kv::Date::fromSerial(std::nan(""))},
      {"infiniteDate", "EUR", kv::Date::fromSerial(inf)},
      {"minusInfiniteDate", "EUR", kv::Date::fromSerial(-inf)},
      {"after9999", "EUR", kv::Date::fromSerial(kv::Date::kMaxSerial + 1)},
      {"before100", "EUR", kv::Date::fromSerial(kv::Date::kMinSerial - 1)},
  };
  auto w = open();
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    const Rate r = rate(*w, c.ccy, kv::Value(c.date));
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.bid, -1);
    EXPECT_EQ(r.ask, -1);
  }
  EXPECT_EQ(rowCount(*w), 0);
  std::vector<std::pair<QString, kv::Date>> pairs = {{"eur", good}};
  for (const Case& c : bad) pairs.emplace_back(c.ccy, c.date);
  pairs.emplace_back("GBP", kv::Date::fromSerial(good.serial + 0.5));  // a time of day is the same day
  const auto answers = w->GetRates(pairs);
  ASSERT_EQ(answers.size(), pairs.size());
  for (std::size_t i = 1; i + 1 < answers.size(); ++i)
    EXPECT_EQ(answers[i], (frmRate::RateAnswer{-1, -1, -1})) << bad[i - 1].name;
  EXPECT_EQ(answers.front(), (frmRate::RateAnswer{0, -1, -1}));
  EXPECT_EQ(answers.back(), (frmRate::RateAnswer{0, -1, -1}));
  EXPECT_EQ(rowCount(*w), 2);
  EXPECT_EQ(FakeDde::last->calls.filter(QStringLiteral("Add ")).size(), 2);
  w->unload();
  EXPECT_EQ(rowCount(*open()), 2);  // nothing else reached the file
}

TEST_F(RatesWindow, AddsAndSubscribesAPairThenAnswersTheFedRate) {
  auto w = open();
  Rate r = rate(*w, "EUR", day(2026, 3, 4));
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.bid, -1);
  EXPECT_EQ(r.ask, -1);
  ASSERT_EQ(rowCount(*w), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LinkStr).toString(), QStringLiteral("EUR=,[BID,ASK]"));
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 2);
  // The server announced the link while the conversation is up: a value is awaited.
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::IsError).toInt32(), 1);
  const auto row = w->book().findPair("EUR", QDate(2026, 3, 4));
  EXPECT_TRUE(FakeDde::last->calls.contains(QStringLiteral("Add EUR=,[BID,ASK] %1").arg(*row)));

  r = rate(*w, "eur", day(2026, 3, 4));
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.bid, -1);

  FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");
  r = rate(*w, "EUR", day(2026, 3, 4));
  EXPECT_EQ(r.state, 1);
  EXPECT_DOUBLE_EQ(r.bid, 1.085);
  EXPECT_DOUBLE_EQ(r.ask, 1.0852);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LastTime).toDate().toQDateTime(), clock);
  EXPECT_EQ(rowCount(*w), 1);
}

TEST_F(RatesWindow, LooksWeekendDatesUpOnTheFridayBefore) {
  auto w = open();
  rate(*w, "eur", day(2026, 3, 7));
  rate(*w, "EUR", day(2026, 3, 8));
  ASSERT_EQ(rowCount(*w), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 6), rf::Ccy).toString(), QStringLiteral("EUR"));
  // A date with a time of day is the same calendar day.
  const kv::Value noon(kv::Date::fromSerial(kv::Date::fromQDate(QDate(2026, 3, 6)).serial + 0.5));
  rate(*w, "EUR", noon);
  EXPECT_EQ(rowCount(*w), 1);
}

TEST_F(RatesWindow, ADateWithoutItemGetsAManualRowThatIsNotSubscribed) {
  auto w = open();
  for (int i = 0; i < 2; ++i) {
    const Rate r = rate(*w, "EUR", day(2026, 3, 23));
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.bid, -1);
  }
  EXPECT_EQ(rowCount(*w), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 23), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 23), rf::LinkStr).toString(), QString());
  EXPECT_TRUE(FakeDde::last->calls.filter(QStringLiteral("Add ")).isEmpty());
}

TEST_F(RatesWindow, ASubscriptionWithoutConversationTurnsTheRowManual) {
  FakeDde::conversationUp = false;
  auto w = open();
  EXPECT_FALSE(w->DDEConnected);
  EXPECT_EQ(w->connectionImage(), 2);
  rate(*w, "EUR", day(2026, 3, 4));
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::ErrorStr).toString(), QStringLiteral("Not Connected"));
  EXPECT_TRUE(FakeDde::last->calls.contains(QStringLiteral("Remove EUR=,[BID,ASK]")));
  const Rate r = rate(*w, "EUR", day(2026, 3, 4));
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.bid, -1);
}

TEST_F(RatesWindow, ServesUserInvertedCurrenciesInvertedAndNeverAnUnknownRate) {
  auto w = open();
  for (const char* ccy : {"NZD", "EUR", "JPY"}) rate(*w, ccy, day(2026, 3, 4));
  FakeDde::last->send("NZD=,[BID,ASK]", "1.25\t1.26");
  FakeDde::last->send("EUR=,[BID,ASK]", "1.25\t1.26");
  FakeDde::last->send("JPY=,[BID,ASK]", "150.1\t150.2");
  {
    // A bid of 0 typed into the grid.
    const auto rs = w->book().rateTable();
    rs->setBookmark(*w->book().findPair("JPY", QDate(2026, 3, 4)));
    rs->setValue(QString::fromLatin1(rf::Bid), kv::Value(0.0));
    rs->updateBatch();
  }
  w->book().AddInverted("nzd", 0);
  w->book().AddInverted("JPY", 0);
  Rate r = rate(*w, "NZD", day(2026, 3, 4));
  EXPECT_EQ(r.state, 1);
  EXPECT_DOUBLE_EQ(r.bid, 0.8);
  EXPECT_DOUBLE_EQ(r.ask, 1 / 1.26);
  r = rate(*w, "EUR", day(2026, 3, 4));  // a fixed entry of the list: never inverted
  EXPECT_DOUBLE_EQ(r.bid, 1.25);
  EXPECT_DOUBLE_EQ(r.ask, 1.26);
  r = rate(*w, "JPY", day(2026, 3, 4));  // a stored 0 is no rate
  EXPECT_EQ(r.bid, -1);
  EXPECT_DOUBLE_EQ(r.ask, 1 / 150.2);
  // Without a list nothing is inverted.
  w->book().closeInvertedList();
  r = rate(*w, "NZD", day(2026, 3, 4));
  EXPECT_DOUBLE_EQ(r.bid, 1.25);
}

TEST_F(RatesWindow, FeedEventsChangeOnlyAutomaticRowsAndTheFirstRowOfAnItem) {
  clock = QDateTime(QDate(2026, 3, 4), QTime(9, 0));  // Wednesday: 6 and 8 April are both one month
  auto w = open();
  rate(*w, "EUR", day(2026, 4, 6));
  rate(*w, "EUR", day(2026, 4, 8));
  rate(*w, "GBP", day(2026, 3, 6));
  const QString month = QStringLiteral("EUR=,[BID,ASK];EUR1M=,[BID,ASK]");
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 4, 8), rf::LinkStr).toString(), month);
  FakeDde::last->send(month, "1.1000\t1.1002\t25\t26");
  EXPECT_NEAR(field(*w, "EUR", QDate(2026, 4, 6), rf::Bid).toDouble(), 1.1025, 1e-12);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 4, 8), rf::Bid).toDouble(), -1);

  const QString gbp = QStringLiteral("GBP=,[BID,ASK]");
  FakeDde::last->send(gbp, "#N/A");
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::ErrorStr).toString(), QStringLiteral("Query..."));
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::IsError).toInt32(), 1);
  FakeDde::last->send(gbp, "", 3, "Time Out Expired");
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::IsError).toInt32(), 1);
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::ErrorStr).toString(), QStringLiteral("Time Out Expired"));
  FakeDde::last->send(gbp, "", 2, "Not Processed");
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::IsError).toInt32(), 2);
  // A manual row keeps its values.
  FakeDde::last->send(gbp, "1.27\t1.28");
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::Bid).toDouble(), -1);
  // Value dates of today and tomorrow take the points off.
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");  // no row carries the item
  EXPECT_EQ(rowCount(*w), 3);
}

// A feed value that cannot be a rate is refused as "#N/A" is: the row keeps its last
// rate and waits; a stored rate that cannot be one (an older file, a typed value) is
// answered as unknown.
TEST_F(RatesWindow, FeedValuesThatCannotBeRatesAreRefusedAsNotAvailable) {
  auto w = open();
  rate(*w, "EUR", day(2026, 3, 4));
  const QString item = QStringLiteral("EUR=,[BID,ASK]");
  FakeDde::last->send(item, "1.0850\t1.0852");
  for (const char* value : {"1e308\t1e308", "1e23\t1.1", "1e-320\t1e-320", "0\t1.1", "-1.1\t1.2", "1e-15\t1e-15"}) {
    SCOPED_TRACE(value);
    FakeDde::last->send(item, QString::fromLatin1(value));
    EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::IsError).toInt32(), 1);
    EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::ErrorStr).toString(), QStringLiteral("Query..."));
    EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::ReturnValue).toString(), QString::fromLatin1(value));
    const Rate r = rate(*w, "EUR", day(2026, 3, 4));
    EXPECT_EQ(r.state, 1);
    EXPECT_DOUBLE_EQ(r.bid, 1.085);
    EXPECT_DOUBLE_EQ(r.ask, 1.0852);
  }
  FakeDde::last->send(item, "1.0950\t1.0952");  // the control: a rate is taken
  EXPECT_DOUBLE_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, 1.095);
  for (const double stored : {1e308, 1e23, 1e-320, std::numeric_limits<double>::infinity()}) {
    const auto rs = w->book().rateTable();
    rs->setBookmark(*w->book().findPair("EUR", QDate(2026, 3, 4)));
    rs->setValue(QString::fromLatin1(rf::Bid), kv::Value(stored));
    rs->updateBatch();
    const Rate r = rate(*w, "EUR", day(2026, 3, 4));
    EXPECT_EQ(r.bid, -1) << stored;
    EXPECT_DOUBLE_EQ(r.ask, 1.0952);
  }
}

// The DDE server reports the conversation ended: every automatic row waits for a
// fresh value and answers no rate meanwhile (its last one kept for the grid), a manual
// row keeps its rate. The conversation reported up again is not enough: a fresh value
// makes a row live, row by row.
TEST_F(RatesWindow, AnEndedConversationLeavesNoAutomaticRowLiveUntilItsNextValue) {
  auto w = open();
  for (const char* ccy : {"EUR", "GBP", "CHF"}) rate(*w, ccy, day(2026, 3, 4));
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");
  FakeDde::last->send("GBP=,[BID,ASK]", "1.2700\t1.2702");
  FakeDde::last->send("CHF=,[BID,ASK]", "0.9000\t0.9002");
  {
    // CHF typed by hand: a manual row.
    const auto rs = w->book().rateTable();
    rs->setBookmark(*w->book().findPair("CHF", QDate(2026, 3, 4)));
    rs->setValue(QString::fromLatin1(rf::State), kv::Value(std::int32_t(1)));
    rs->updateBatch();
  }
  emit FakeDde::last->Disconnect();
  EXPECT_FALSE(w->DDEConnected);
  EXPECT_EQ(w->connectionImage(), 2);
  for (const char* ccy : {"EUR", "GBP"}) {
    SCOPED_TRACE(ccy);
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::IsError).toInt32(), 1);
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::ErrorStr).toString(), QStringLiteral("Not Connected"));
    const Rate r = rate(*w, ccy, day(2026, 3, 4));
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.bid, -1);
    EXPECT_EQ(r.ask, -1);
  }
  EXPECT_DOUBLE_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.085);
  EXPECT_DOUBLE_EQ(rate(*w, "CHF", day(2026, 3, 4)).bid, 0.9);

  emit FakeDde::last->Connect();
  EXPECT_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, -1);
  FakeDde::last->send("EUR=,[BID,ASK]", "#N/A");  // no value yet
  EXPECT_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, -1);
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0950\t1.0952");
  const Rate r = rate(*w, "EUR", day(2026, 3, 4));
  EXPECT_EQ(r.state, 1);
  EXPECT_DOUBLE_EQ(r.bid, 1.095);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::ErrorStr).toString(), QString());
  EXPECT_EQ(rate(*w, "GBP", day(2026, 3, 4)).bid, -1);
  // Rows the server never fed again stay without a rate across a re-subscription.
  w->ReinitLinks();
  EXPECT_EQ(rate(*w, "GBP", day(2026, 3, 4)).bid, -1);
  EXPECT_DOUBLE_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, 1.095);
}

// The stored rates of a table loaded while no DDE server can be created are no live
// rates: the automatic rows answer none until the feed is back.
TEST_F(RatesWindow, StoredRatesOfAWindowWithoutItsDdeServerAreNoRates) {
  {
    auto w = open();
    rate(*w, "EUR", day(2026, 3, 4));
    FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");
    w->unload();
  }
  kv::com::Registry::instance().setFailing(QStringLiteral("KMDDEAPI.CommonDDE"), true);
  auto w = open();
  kv::com::Registry::instance().setFailing(QStringLiteral("KMDDEAPI.CommonDDE"), false);
  EXPECT_EQ(w->ddeApi(), nullptr);
  EXPECT_DOUBLE_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.085);
  const Rate r = rate(*w, "EUR", day(2026, 3, 4));
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.bid, -1);
  // The user connects by hand: fed again, the row is live.
  w->MainMenu_ToolClick(w->MainMenu()->tool(QStringLiteral("ID_DDEConnect")));
  ASSERT_NE(FakeDde::last, nullptr);
  EXPECT_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, -1);
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0950\t1.0952");
  EXPECT_DOUBLE_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, 1.095);
}

TEST_F(RatesWindow, TheDayTimerResubscribesEveryRowForTheNewDay) {
  auto w = open();
  rate(*w, "EUR", day(2026, 3, 4));  // spot on Monday
  rate(*w, "GBP", day(2026, 3, 2));  // overnight on Monday
  FakeDde::last->calls.clear();
  w->DayTimer_Timer();  // same day: nothing happens
  EXPECT_TRUE(FakeDde::last->calls.isEmpty());
  EXPECT_TRUE(w->dayTimer()->isActive());

  clock = QDateTime(QDate(2026, 3, 3), QTime(0, 0, 30));
  w->DayTimer_Timer();
  EXPECT_EQ(w->LastDay, QDate(2026, 3, 3));
  ASSERT_TRUE(FakeDde::last->calls.contains(QStringLiteral("ReinitAllItems")));
  ASSERT_EQ(FakeDde::last->lastTable.size(), 1u);
  EXPECT_EQ(FakeDde::last->lastTable[0].first, QStringLiteral("EUR=,[BID,ASK];EURTN=,[BID,ASK]"));
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 2), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 2), rf::ErrorStr).toString(), QStringLiteral("Invalid Data"));
  EXPECT_TRUE(w->dayTimer()->isActive());
}

// The day changes while values come: a value just after midnight counts its value
// date from the new day (a four-field value two days ahead on Monday takes the points
// on, one day ahead on Tuesday takes them off) and carries the new day's time.
TEST_F(RatesWindow, AValueJustAfterMidnightCountsFromTheNewDay) {
  clock = QDateTime(QDate(2026, 3, 2), QTime(23, 59, 59, 900));
  auto w = open();
  rate(*w, "EUR", day(2026, 3, 4));
  const QString item = QStringLiteral("EUR=,[BID,ASK]");
  FakeDde::last->send(item, "1.1000\t1.1002\t25\t26");
  EXPECT_NEAR(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.1025, 1e-12);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LastTime).toDate().toQDateTime(), clock);
  clock = QDateTime(QDate(2026, 3, 3), QTime(0, 0, 0, 100));
  FakeDde::last->send(item, "1.1000\t1.1002\t25\t26");
  EXPECT_NEAR(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.0975, 1e-12);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LastTime).toDate().toQDateTime(), clock);
  EXPECT_EQ(w->today(), QDate(2026, 3, 3));
  // The day timer notices the change and subscribes the row for the new day.
  w->DayTimer_Timer();
  EXPECT_EQ(w->LastDay, QDate(2026, 3, 3));
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LinkStr).toString(), QStringLiteral("EUR=,[BID,ASK];EURTN=,[BID,ASK]"));
}

TEST_F(RatesWindow, TheRateTableSurvivesTheWindowAndIsSubscribedAgain) {
  {
    auto w = open();
    rate(*w, "EUR", day(2026, 3, 4));
    FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");
    w->unload();
    EXPECT_TRUE(FakeDde::last == nullptr || FakeDde::last->calls.contains(QStringLiteral("EndWork")));
  }
  EXPECT_TRUE(QFile::exists(RateBook::filePath(folder(), QStringLiteral("RateBase.adtg"))));
  EXPECT_TRUE(QFile::exists(RateBook::filePath(folder(), QStringLiteral("RateInvert.adtg"))));
  auto w = open();
  ASSERT_EQ(rowCount(*w), 1);
  EXPECT_DOUBLE_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.085);
  ASSERT_EQ(FakeDde::last->lastTable.size(), 1u);
  EXPECT_EQ(FakeDde::last->lastTable[0].first, QStringLiteral("EUR=,[BID,ASK]"));
  EXPECT_EQ(rate(*w, "EUR", day(2026, 3, 4)).state, 1);
}

TEST_F(RatesWindow, DamagedAndOldStructureFilesAreReportedAndGiveAnEmptyTable) {
  const QString path = RateBook::filePath(folder(), QStringLiteral("RateBase.adtg"));
  const QString aside = path + QStringLiteral(".corrupt");
  const QByteArray damaged("not a recordset");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damaged);
  }
  const auto contents = [](const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  {
    auto w = open();
    EXPECT_EQ(rowCount(*w), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("Error open file '") + path + QStringLiteral("'. Error Number 3003")))
        << qPrintable(logText());
    // Set aside before anything is written in its place.
    EXPECT_EQ(contents(aside), damaged);
    EXPECT_TRUE(logText().contains(QStringLiteral("It is kept as '%1'").arg(aside))) << qPrintable(logText());
    w->unload();
  }
  EXPECT_FALSE(QFile::exists(path));  // an empty table leaves no file
  {
    auto w = open();
    rate(*w, "EUR", day(2026, 3, 4));
    w->unload();
  }
  EXPECT_EQ(rowCount(*open()), 1);
  EXPECT_EQ(contents(aside), damaged);  // a new table is saved and the damaged file kept
  // A second damage is kept beside the first: neither damaged file is lost.
  const QByteArray again("damaged again");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(again);
  }
  {
    auto w = open();
    EXPECT_EQ(rowCount(*w), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("It is kept as '%1.1'").arg(aside))) << qPrintable(logText());
    w->unload();
  }
  EXPECT_EQ(contents(aside), damaged);
  EXPECT_EQ(contents(aside + QStringLiteral(".1")), again);
  {
    auto old = kv::ado::Recordset::create();
    old->appendField("Ccy", kv::ado::adChar, 3);
    old->appendField("ValueDate", kv::ado::adDate);
    old->appendField("Bid", kv::ado::adDouble);
    old->open();
    old->appendRow({kv::Value("EUR"), day(2026, 3, 4), kv::Value(1.1)});
    old->save(path);
  }
  auto w = open();
  EXPECT_EQ(rowCount(*w), 0);
  EXPECT_TRUE(logText().contains(QStringLiteral("Open Recordset. Old Table Structure. Data Lost")));
}

// Two windows over the same files: each close writes the window's own rows and keeps
// those the other wrote, so the last writer loses nobody's rows; a row that a window
// deleted stays deleted.
TEST_F(RatesWindow, TwoWindowsClosingOverTheSameFilesKeepEachOthersRows) {
  {
    auto w = open();
    rate(*w, "CHF", day(2026, 3, 4));
    w->book().AddInverted("NZD", 0);
    w->unload();
  }
  auto a = open();
  auto b = open();
  rate(*a, "EUR", day(2026, 3, 4));
  rate(*b, "GBP", day(2026, 3, 4));
  rate(*b, "JPY", day(2026, 3, 4));
  a->book().AddInverted("SEK", 0);
  {
    // b deletes the row both read from the file.
    const auto rs = b->book().rateTable();
    rs->setBookmark(*b->book().findPair("CHF", QDate(2026, 3, 4)));
    rs->deleteCurrent();
    rs->updateBatch();
  }
  a->unload();
  b->unload();
  auto c = open();
  QStringList rows;
  const auto rs = c->book().rateTable();
  for (auto row : rs->visibleRows()) rows << rs->valueAt(row, rs->fieldIndex(rf::Ccy)).toString();
  rows.sort();
  EXPECT_EQ(rows, (QStringList{"EUR", "GBP", "JPY"}));
  EXPECT_FALSE(c->book().IsNotInverted("SEK", false));
  EXPECT_FALSE(c->book().IsNotInverted("NZD", false));
  EXPECT_FALSE(logText().contains(QStringLiteral("Error Number 3003")));  // never damaged
}

TEST_F(RatesWindow, AUserCloseOnlyHidesWritesTheFilesAndRaisesFormClose) {
  auto w = open();
  QSignalSpy closed(w.get(), &frmRate::FormClose);
  rate(*w, "EUR", day(2026, 3, 4));
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->close();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(w->isHidden());
  EXPECT_FALSE(w->isUnloaded());
  EXPECT_TRUE(QFile::exists(RateBook::filePath(folder(), QStringLiteral("RateBase.adtg"))));
  // The feed goes on.
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");
  EXPECT_DOUBLE_EQ(rate(*w, "EUR", day(2026, 3, 4)).bid, 1.085);
}

TEST_F(RatesWindow, FeedUpdatesAreRedrawnTogetherAfterAShortDelay) {
  auto w = open();
  for (const char* ccy : {"EUR", "GBP", "JPY"}) rate(*w, ccy, day(2026, 3, 4));
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  for (int i = 0; i < 300; ++i)
    FakeDde::last->send(i % 2 ? "EUR=,[BID,ASK]" : "GBP=,[BID,ASK]", QStringLiteral("1.%1\t1.%2").arg(1000 + i).arg(1002 + i));
  EXPECT_EQ(w->pendingRedraws(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->pendingRedraws() == 0; }, 5000));
  EXPECT_EQ(w->MainTable()->cellText(1, 3).isEmpty(), false);
}

// What one pass over a list of pairs leaves: the answers, the calls the DDE server
// got and the table's rows in table order (currency, day, state, item).
struct Pass {
  std::vector<std::array<double, 3>> answers;
  QStringList calls;
  QStringList rows;
};

TEST_F(RatesWindow, ManyPairsInOneCallAnswerAndSubscribeAsOneCallPerPair) {
  const std::vector<std::pair<QString, kv::Value>> pairs = {
      {"EUR", day(2026, 3, 4)},  {"eur", day(2026, 3, 4)},  // new, then again: now awaited
      {"CHF", day(2026, 3, 4)},                             // fed before the pass
      {"GBP", day(2026, 3, 7)},  {"GBP", day(2026, 3, 6)},  // a Saturday, then its Friday (no item)
      {"JPY", day(2026, 3, 23)},                            // no item: a manual row
      {"EURO", day(2026, 3, 4)}, {"", day(2026, 3, 4)},     // refused
      {"NOK", day(2026, 3, 4)},
  };
  const QString file = RateBook::filePath(folder(), QStringLiteral("RateBase.adtg"));
  const auto pass = [&](bool batch) {
    QFile::remove(file);
    auto w = open();
    w->GetRate("CHF", day(2026, 3, 4));
    FakeDde::last->send(FakeDde::last->links.back().first, "0.9000\t0.9010");
    const qsizetype callsBefore = FakeDde::last->calls.size();
    Pass p;
    if (batch) {
      std::vector<std::pair<QString, kv::Date>> in;
      for (const auto& [ccy, d] : pairs) in.emplace_back(ccy, d.toDate());
      for (const auto& a : w->GetRates(in)) p.answers.push_back(a);
    } else {
      for (const auto& [ccy, d] : pairs) {
        const Rate r = rate(*w, ccy, d);
        p.answers.push_back({r.state, r.bid, r.ask});
      }
    }
    p.calls = FakeDde::last->calls.mid(callsBefore);
    const auto rs = w->book().rateTable();
    for (auto b : rs->visibleRows()) {
      QStringList row;
      for (const char* f : {rf::Ccy, rf::ValueDate, rf::State, rf::LinkStr})
        row << rs->valueAt(b, rs->fieldIndex(QString::fromLatin1(f))).toStringOr();
      p.rows << row.join(QLatin1Char('|'));
    }
    w->unload();
    return p;
  };
  const Pass single = pass(false);
  const Pass batch = pass(true);
  EXPECT_EQ(batch.answers, single.answers);
  EXPECT_EQ(batch.calls, single.calls);
  EXPECT_EQ(batch.rows, single.rows);
  // What the single calls answered, for the record.
  using A = std::array<double, 3>;
  EXPECT_EQ(single.answers, (std::vector<A>{{0, -1, -1}, {1, -1, -1}, {1, 0.9, 0.901}, {0, -1, -1}, {0, -1, -1},
                                            {0, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {0, -1, -1}}));
  EXPECT_EQ(single.rows.size(), 5);  // CHF, EUR, GBP, JPY, NOK
  EXPECT_EQ(single.calls.filter(QStringLiteral("Add ")).size(), 2);  // EUR and NOK subscribed
}

// A number in the date list of GetRates that is no day of the date range refuses its
// own pair, as the same number given as a date does; the pairs around it are answered
// and added as usual, a number that is a day among them.
TEST_F(RatesWindow, GetRatesRefusesANumberThatIsNoDateForItsPairAlone) {
  kv::ostrel::BaseClass base(folder());
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double number;
  } cases[] = {{"nan", std::nan("")},
               {"infinite", inf},
               {"minusInfinite", -inf},
               {"after9999", kv::Date::kMaxSerial + 1},
               {"before100", kv::Date::kMinSerial - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::Array ccys(0, 2), dates(0, 2);
    ccys.at(0) = kv::Value("EUR");
    dates.at(0) = day(2026, 3, 4);
    ccys.at(1) = kv::Value("GBP");
    dates.at(1) = kv::Value(c.number);
    ccys.at(2) = kv::Value("CHF");
    dates.at(2) = kv::Value(kv::Date::fromQDate(QDate(2026, 3, 4)).serial);  // a number that is a day
    kv::Value answer;
    EXPECT_NO_THROW(answer = base.GetRates(kv::Value(ccys), kv::Value(dates)));
    if (!answer.isArray()) continue;
    const kv::Array& a = answer.toArray();
    for (int j = 0; j < 3; ++j) EXPECT_EQ(a.at(1, j).toDouble(), -1) << j;
    for (int i : {0, 2}) {
      EXPECT_GE(a.at(i, 0).toDouble(), 0) << i;
      EXPECT_EQ(a.at(i, 1).toDouble(), -1) << i;
    }
  }
  QStringList rows;
  const auto rs = base.window()->book().rateTable();
  for (auto b : rs->visibleRows()) rows << rs->valueAt(b, rs->fieldIndex(QString::fromLatin1(rf::Ccy))).toString();
  rows.sort();
  EXPECT_EQ(rows, (QStringList{"CHF", "EUR"}));
}

TEST_F(RatesWindow, TheBaseClassServesTheWindowUntilShutDown) {
  kv::ostrel::BaseClass base(folder());
  QSignalSpy closed(&base, &kv::ostrel::BaseClass::RateClose);
  EXPECT_EQ(base.CcyBase(), QStringLiteral("USD"));
  const kv::Value version = base.GetVersion();
  EXPECT_EQ(version.toArray().at(0).toInt32(), 3);
  EXPECT_EQ(version.toArray().at(2).toInt32(), 2);
  EXPECT_EQ(version.toArray().at(3).toString(), QStringLiteral("Ostrel"));
  base.RateFormat();
  base.setRateFormat(QStringLiteral("0.000000"));
  EXPECT_EQ(base.RateFormat(), QStringLiteral("0.000000"));
  EXPECT_EQ(base.window()->MainTable()->columns().item(QStringLiteral("Ask")).format(), QStringLiteral("0.000000"));
  base.SetHeader(QStringLiteral("Bid rate"), 3);
  EXPECT_EQ(base.GetHeader(3), QStringLiteral("Bid rate"));
  EXPECT_EQ(kvtest::errorNumber([&] { base.GetHeader(40); }), 9);
  base.Show();
  EXPECT_TRUE(base.window()->isVisible());
  base.window()->close();
  EXPECT_EQ(closed.count(), 1);
  // Many pairs at once: arrays of the same bounds; the answer has their bounds.
  {
    kv::Array ccys(1, 2), dates(1, 2);
    ccys.at(1) = kv::Value("EUR");
    ccys.at(2) = kv::Value("EURO");
    dates.at(1) = day(2026, 3, 4);
    dates.at(2) = day(2026, 3, 4);
    const kv::Value answer = base.GetRates(kv::Value(ccys), kv::Value(dates));
    const kv::Array& a = answer.toArray();
    ASSERT_EQ(a.dims(), 2);
    EXPECT_EQ(a.lbound(1), 1);
    EXPECT_EQ(a.ubound(1), 2);
    EXPECT_EQ(a.at(1, 0).toDouble(), 0);
    EXPECT_EQ(a.at(2, 0).toDouble(), -1);
    EXPECT_EQ(a.at(2, 2).toDouble(), -1);
    EXPECT_TRUE(base.GetRates(kv::Value(kv::Array()), kv::Value(kv::Array())).toArray().isEmpty());
    kv::Array shorter(1, 1), noDate(1, 2);
    shorter.at(1) = day(2026, 3, 4);
    noDate.at(1) = day(2026, 3, 5);
    noDate.at(2) = kv::Value("no date");
    const int rowsBefore = base.window()->book().rateTable()->recordCount();
    EXPECT_EQ(kvtest::errorNumber([&] { base.GetRates(kv::Value(ccys), kv::Value(shorter)); }), 5);
    EXPECT_EQ(kvtest::errorNumber([&] { base.GetRates(kv::Value("EUR"), kv::Value(dates)); }), 5);
    // A date that is no date refuses the whole call: nothing is added.
    EXPECT_EQ(kvtest::errorNumber([&] { base.GetRates(kv::Value(ccys), kv::Value(noDate)); }), 13);
    EXPECT_EQ(base.window()->book().rateTable()->recordCount(), rowsBefore);
  }
  base.ShutDown();
  EXPECT_EQ(base.window(), nullptr);
  EXPECT_EQ(base.CcyBase(), QString());
  EXPECT_EQ(kvtest::errorNumber([&] { base.GetRate("EUR", day(2026, 3, 4)); }), 91);
  EXPECT_EQ(kvtest::errorNumber([&] { base.GetRates(kv::Value(kv::Array()), kv::Value(kv::Array())); }), 91);
  EXPECT_EQ(kvtest::errorNumber([&] { base.Show(); }), 91);
}

}  // namespace
