// The day-aggregated position views: their rows and summaries from prepared results
// (the worked examples of each view), the filter texts that select a row's deals,
// the filter state handed to the server, stored queries and the detail link.

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QLocale>

#include <functional>

#include "ado/recordset.h"
#include "analysis/control/utils.h"
#include "analysis/views/depoposition.h"
#include "analysis/views/forwardposition.h"
#include "analysis/views/rowfilter.h"
#include "analysis/views/singlecurrency.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "components/dispatch.h"
#include "support/valuelists.h"
#include "viewfixture.h"

using namespace kv::analysis;
using namespace kv::analysis::views;
using kv::analysisservices::MessageReporter;
using kv::analysisservices::RegistryStore;
using kv::ado::RecordsetPtr;
using kvtest::at;
using kvtest::BoundView;
using kvtest::day;
using kvtest::i32;
using kvtest::isoToday;
using kvtest::list;
using kvtest::money;
using kvtest::PrepCase;
using kvtest::relative;
using kvtest::resetFilters;
using kvtest::result;
using kvtest::rowsOf;
using kvtest::runPrepCases;

namespace {

// The open end of a range: relative() takes it as its end, and the stored-query checks expect
// "All" read back for any end given this value.
const kv::Value kAll(QStringLiteral("All"));
constexpr std::int32_t kEurUsd = 1;  // pair ids and currency ids of the demo directories
constexpr std::int32_t kUsdJpy = 3;
constexpr std::int32_t kEur = 978;
constexpr std::int32_t kUsd = 840;

// Rows of DetRecordset under a filter text.
int selected(const RecordsetPtr& deals, const QString& filter) {
  // Filter and count go against the same recordset the view keeps as DetRecordset, so the count is
  // what that row's filter selects among the view's own deals.
  deals->setFilter(filter);
  const int n = deals->recordCount();
  // Clearing afterwards lets the next call, and the view's own later filtering, start again from
  // every deal.
  deals->clearFilter();
  return n;
}

// Fixture for the day views: one prepared demo database for the whole suite, and the message texts
// each test causes through MessageReporter.
class DayViewsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every test here reads the same dayviews.db
  // and none rebuilds it.
  static void SetUpTestSuite() { kvtest::useDemoDatabase(QStringLiteral("dayviews.db"), 2000); }
  void SetUp() override {
    messages.clear();
    // Keeps only the text of each report; the second argument is ignored. Tests compare the size
    // of this list, so it is cleared at the start of every test.
    MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
  }
  // The hook captures this fixture; removing it stops a later report from writing into a destroyed
  // list.
  void TearDown() override { MessageReporter::setHook(nullptr); }

  QStringList messages;
};

// --- ForwardPosition rows --------------------------------------------------------------

RecordsetPtr forwardResult(const std::vector<std::vector<kv::Value>>& rows) {
  using namespace kv::ado;
  // Each row passed in must give its values in this column order: pair id, deal time,
  // first-currency volume, second-currency volume, trade id, bank.
  return result({{"PairCcy", adInteger}, {"DealTime", adDate}, {"Volume", adCurrency}, {"Volume2", adCurrency},
                 {"TradeID", adInteger}, {"Bank1ID", adVarWChar}},
                rows);
}

// The three EUR/USD days give these worked numbers. On 2 March the volumes are 600,000 + 400,000 =
// 1,000,000 and 750,000 + 500,000 = 1,250,000, so the rate is 1.25. On 3 March 2,520,000 /
// 2,000,000 = 1.26, and on 4 March 1,255,000 / 1,000,000 = 1.255.
TEST_F(DayViewsTest, ForwardPositionFoldsTradeDaysWithRatesAndRateChanges) {
  BoundView b(new ForwardPosition);
  // Dates in row filters do not follow the locale: a German short date would not
  // read back as a date.
  const QLocale saved;
  // The result is folded under a German default locale. The row filters must still carry ISO
  // dates, which the later selected() calls read back.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const RecordsetPtr rs = forwardResult({
      // EUR/USD on three days: 1.25, 1.26, 1.255
      {i32(kEurUsd), at("2026-03-02T09:00:00"), money(600000), money(750000), i32(1), kv::Value("B1")},
      {i32(kEurUsd), at("2026-03-02T15:30:00"), money(400000), money(500000), i32(2), kv::Value("B1")},
      {i32(kEurUsd), at("2026-03-03T10:00:00"), money(2000000), money(2520000), i32(3), kv::Value("B2")},
      {i32(kEurUsd), at("2026-03-04T11:00:00"), money(1000000), money(1255000), i32(4), kv::Value("B2")},
      // USD/JPY: a sale (opposite signs), a day summing to zero, the next day
      {i32(kUsdJpy), at("2026-03-02T23:59:00"), money(-1000000), money(150000000), i32(5), kv::Value("B3")},
      {i32(kUsdJpy), at("2026-03-03T00:01:00"), money(500000), money(-75000000), i32(6), kv::Value("B3")},
      {i32(kUsdJpy), at("2026-03-03T12:00:00"), money(-500000), money(75500000), i32(7), kv::Value("B3")},
      {i32(kUsdJpy), at("2026-03-04T12:00:00"), money(1000000), money(-151000000), i32(8), kv::Value("B3")},
      // EUR/USD again, after another pair: a group of its own
      {i32(kEurUsd), at("2026-03-05T09:00:00"), money(100000), money(110000), i32(9), kv::Value("B1")},
  });
  // The pair count starts from zero, so the 3 expected below come from this run alone.
  b.view->setNumTable(0);
  b.base()->QueryComplete(nullptr, rs);
  // The old locale is restored before any check, so a failing expectation cannot leave the German
  // default to later tests.
  QLocale::setDefault(saved);

  // There are three groups: EUR/USD, USD/JPY, and EUR/USD again. A pair that comes back after
  // another pair opens a new group instead of joining its first one.
  EXPECT_EQ(b.view->NumTable(), 3);
  EXPECT_EQ(b.view->NumDeal(), 9);
  const auto rows = rowsOf(b.view->MainRecordset());
  // The rows are 3 EUR/USD days and a summary, 3 USD/JPY days and a summary, then 1 EUR/USD day
  // and a summary: 10 in all.
  ASSERT_EQ(rows.size(), 3u + 1 + 3 + 1 + 1 + 1);
  const auto& d1 = rows[0];
  EXPECT_EQ(d1.at("Date").toDate().serial, day("2026-03-02").toDate().serial);
  EXPECT_EQ(d1.at("Ccy1").toCurrency(), kv::Currency::fromDouble(1000000));
  EXPECT_EQ(d1.at("Ccy2").toCurrency(), kv::Currency::fromDouble(1250000));
  EXPECT_DOUBLE_EQ(d1.at("Rate").toDouble(), 1.25);
  // The first day of a group has no earlier rate, so its change stays null rather than 0.
  EXPECT_TRUE(d1.at("SwapDiff").isNull());
  EXPECT_EQ(d1.at("Deals").toInt32(), 2);
  EXPECT_FALSE(d1.at("Summary").toBool());
  // A half-open day range, from midnight to the next midnight, plus the pair id. A deal at any
  // time of that day matches.
  EXPECT_EQ(d1.at("CurrentFilter").toString(),
            QStringLiteral("DealTime >= #2026-03-02# AND DealTime < #2026-03-03# AND PairCcy = 1"));
  EXPECT_DOUBLE_EQ(rows[1].at("Rate").toDouble(), 1.26);
  // SwapDiff is this day's rate minus the previous day's rate in the same group: 1.26 - 1.25 =
  // 0.01.
  EXPECT_DOUBLE_EQ(rows[1].at("SwapDiff").toDouble(), 1.26 - 1.25);
  EXPECT_DOUBLE_EQ(rows[2].at("Rate").toDouble(), 1.255);
  EXPECT_DOUBLE_EQ(rows[2].at("SwapDiff").toDouble(), 1.255 - 1.26);
  const auto& s1 = rows[3];
  EXPECT_TRUE(s1.at("Summary").toBool());
  EXPECT_EQ(s1.at("Ccy1").toCurrency(), kv::Currency::fromDouble(4000000));
  EXPECT_EQ(s1.at("Ccy2").toCurrency(), kv::Currency::fromDouble(5025000));
  // The summary rate is the summed volumes, 5,025,000 / 4,000,000 = 1.25625. It is not the mean of
  // the daily rates, which would be 1.255.
  EXPECT_DOUBLE_EQ(s1.at("Rate").toDouble(), 1.25625);
  EXPECT_TRUE(s1.at("SwapDiff").isNull());
  EXPECT_TRUE(s1.at("Date").isNull());
  EXPECT_EQ(s1.at("Deals").toInt32(), 4);
  // The summary filter has no date part, only the pair id.
  EXPECT_EQ(s1.at("CurrentFilter").toString(), QStringLiteral("PairCcy = 1"));

  // USD/JPY: 23:59 and 00:01 are two days; the sale's rate is positive; the zero
  // day has no rate and no change, and breaks the chain for the next day.
  EXPECT_DOUBLE_EQ(rows[4].at("Rate").toDouble(), 150.0);
  EXPECT_EQ(rows[4].at("Deals").toInt32(), 1);
  // On 3 March the first-currency volumes are 500,000 - 500,000 = 0. The day keeps a row but has
  // no rate.
  EXPECT_EQ(rows[5].at("Ccy1").toCurrency().scaled, 0);
  EXPECT_TRUE(rows[5].at("Rate").isNull());
  EXPECT_TRUE(rows[5].at("SwapDiff").isNull());
  // The 4 March rate is 151,000,000 / 1,000,000 = 151. Its change is null because the day before
  // had no rate to subtract.
  EXPECT_DOUBLE_EQ(rows[6].at("Rate").toDouble(), 151.0);
  EXPECT_TRUE(rows[6].at("SwapDiff").isNull());
  EXPECT_TRUE(rows[7].at("Summary").toBool());
  // rows[8] is the 5 March day and rows[9] its summary. That summary filter equals the first
  // group's summary filter.
  EXPECT_EQ(rows[9].at("CurrentFilter").toString(), QStringLiteral("PairCcy = 1"));

  // The deals behind the rows: a copy of the result, which each row's filter reads
  // back whatever the locale.
  const RecordsetPtr deals = b.view->DetRecordset();
  ASSERT_TRUE(deals);
  EXPECT_EQ(deals->recordCount(), 9);
  // Trades 1 and 2 fall on 2 March under pair 1.
  EXPECT_EQ(selected(deals, d1.at("CurrentFilter").toString()), 2);
  EXPECT_EQ(selected(deals, rows[4].at("CurrentFilter").toString()), 1);
  // This gives 5, not the summary's 4 deals: "PairCcy = 1" also matches trade 9 from the later
  // EUR/USD group.
  EXPECT_EQ(selected(deals, s1.at("CurrentFilter").toString()), 5);
  // What the view last reported to the bound test double matches its own NumTable and NumDeal.
  EXPECT_EQ(b.lastPairs, 3);
  EXPECT_EQ(b.lastDeals, 9);
  // Seven trade days, three pair summaries.
  kvtest::checkDisplayModes(b, {{vwDetail, 7}, {vwSummary, 3}, {vwAll, 10}, {vwDetail, 7}});
}

// --- SingleCurrency rows ------------------------------------------------------------------

RecordsetPtr legs(const std::vector<std::vector<kv::Value>>& rows) {
  using namespace kv::ado;
  // Each currency leg carries the currency id, time, signed volume and the trade it belongs to.
  // One trade may give several legs.
  return result({{"Ccy", adInteger}, {"DealTime", adDate}, {"Volume", adCurrency}, {"TradeID", adInteger}}, rows);
}
// Builds `count` deals with consecutive trade ids from `first`, and banks cycling through seven
// names. It is used as the second recordset, which the view keeps as its deals.
RecordsetPtr dealSet(int first, int count) {
  using namespace kv::ado;
  std::vector<std::vector<kv::Value>> rows;
  for (int i = 0; i < count; ++i) rows.push_back({i32(first + i), kv::Value(QStringLiteral("B%1").arg(i % 7))});
  return result({{"TradeID", adInteger}, {"Bank1ID", adVarWChar}}, rows);
}

// Positive volumes add to Buy and the rest to Sell. Total is their sum, and each row's filter
// lists the trade ids of its legs.
TEST_F(DayViewsTest, SingleCurrencyFoldsBuysAndSellsAndListsTheDealsOfEachRow) {
  BoundView b(new SingleCurrency);
  RecordsetPtr set1 = legs({
      {i32(kEur), at("2026-03-02T09:00:00"), money(100), i32(101)},
      {i32(kEur), at("2026-03-02T10:00:00"), money(-40), i32(102)},
      {i32(kEur), at("2026-03-02T11:00:00"), money(0), i32(103)},  // counts, adds 0 to Sell
      {i32(kEur), at("2026-03-03T09:00:00"), money(-200), i32(104)},
      {i32(kEur), at("2026-03-03T09:30:00"), money(50), i32(101)},  // a second leg of deal 101
      {i32(kUsd), at("2026-03-02T09:00:00"), money(10), i32(101)},
      {i32(kUsd), at("2026-03-02T09:00:00"), money(-10), i32(105)},
  });
  // The second recordset is chained to the first. The view takes it as its deal list, as the count
  // of 10 below shows.
  set1->setNextRecordset(dealSet(100, 10));
  b.base()->QueryComplete(nullptr, set1);

  // Two currencies make two groups, and the seven legs count as seven deals even though trade 101
  // appears three times.
  EXPECT_EQ(b.view->NumTable(), 2);
  EXPECT_EQ(b.view->NumDeal(), 7);
  const auto rows = rowsOf(b.view->MainRecordset());
  // The rows are EUR 2 March, EUR 3 March, the EUR summary, USD 2 March and the USD summary.
  ASSERT_EQ(rows.size(), 5u);
  // On 2 March EUR has buy 100 and sell -40 + 0 = -40, so the total is 60. The zero leg still
  // counts, which gives 3 deals.
  EXPECT_EQ(rows[0].at("Buy").toCurrency(), kv::Currency::fromDouble(100));
  EXPECT_EQ(rows[0].at("Sell").toCurrency(), kv::Currency::fromDouble(-40));
  EXPECT_EQ(rows[0].at("Total").toCurrency(), kv::Currency::fromDouble(60));
  EXPECT_EQ(rows[0].at("Deals").toInt32(), 3);
  // The ids are joined with OR in the order of the legs.
  EXPECT_EQ(rows[0].at("CurrentFilter").toString(),
            QStringLiteral("TradeID = 101 OR TradeID = 102 OR TradeID = 103"));
  // NegSumm is set only on summary rows; day rows leave it null.
  EXPECT_TRUE(rows[0].at("NegSumm").isNull());
  const auto& s = rows[2];
  EXPECT_TRUE(s.at("Summary").toBool());
  // For EUR, buy is 100 + 50 = 150 and sell is -40 - 200 = -240. The total of -90 is what makes
  // NegSumm true.
  EXPECT_EQ(s.at("Buy").toCurrency(), kv::Currency::fromDouble(150));
  EXPECT_EQ(s.at("Sell").toCurrency(), kv::Currency::fromDouble(-240));
  EXPECT_EQ(s.at("Total").toCurrency(), kv::Currency::fromDouble(-90));
  EXPECT_EQ(s.at("Deals").toInt32(), 5);
  EXPECT_TRUE(s.at("NegSumm").toBool());
  // The summary filter is the day filters joined with OR. It therefore names trade 101 twice: once
  // on 2 March and once on 3 March.
  EXPECT_EQ(s.at("CurrentFilter").toString(),
            rows[0].at("CurrentFilter").toString() + QStringLiteral(" OR ") + rows[1].at("CurrentFilter").toString());
  // A total of exactly 0 is not negative.
  EXPECT_EQ(rows[4].at("Total").toCurrency().scaled, 0);
  // USD has 10 and -10, so the total is exactly 0.
  EXPECT_FALSE(rows[4].at("NegSumm").toBool());

  // The deals are the second result set; a row's filter picks its deals once each.
  const RecordsetPtr deals = b.view->DetRecordset();
  ASSERT_TRUE(deals);
  // dealSet(100, 10) gives trade ids 100 to 109.
  EXPECT_EQ(deals->recordCount(), 10);
  EXPECT_EQ(selected(deals, rows[0].at("CurrentFilter").toString()), 3);
  // The summary filter names 101, 102, 103, 104 and 101 again. A record is matched once however
  // often its id appears, so it selects 4 deals.
  EXPECT_EQ(selected(deals, s.at("CurrentFilter").toString()), 4);
  kvtest::checkDisplayModes(b, {{vwDetail, 3}, {vwSummary, 2}, {vwAll, 5}, {vwDetail, 3}});
}

// A stress case: 6000 legs, so the filter texts hold thousands of OR terms.
TEST_F(DayViewsTest, SingleCurrencyFilterOfThousandsOfDealsSelectsEachOfThem) {
  BoundView b(new SingleCurrency);
  std::vector<std::vector<kv::Value>> rows;
  constexpr int kDeals = 6000;
  for (int i = 0; i < kDeals; ++i)
    rows.push_back({i32(kEur), at(i < kDeals / 2 ? "2026-03-02T09:00:00" : "2026-03-03T09:00:00"),
                    money(i % 2 ? 1000 : -1000), i32(500000 + i)});
  RecordsetPtr set1 = legs(rows);
  // The deal list runs from 499000 to 506999, which is 1000 ids below and 1000 above the leg ids.
  // Each filter must leave out those extra deals.
  set1->setNextRecordset(dealSet(499000, kDeals + 2000));
  b.base()->QueryComplete(nullptr, set1);
  const auto out = rowsOf(b.view->MainRecordset());
  // The rows are the two days and the EUR summary.
  ASSERT_EQ(out.size(), 3u);
  const RecordsetPtr deals = b.view->DetRecordset();
  EXPECT_EQ(selected(deals, out[0].at("CurrentFilter").toString()), kDeals / 2);
  // The summary filter joins both day filters and must select each of the 6000 deals exactly once.
  EXPECT_EQ(selected(deals, out[2].at("CurrentFilter").toString()), kDeals);
  deals->setFilter(out[2].at("CurrentFilter").toString());
  // Under the summary filter, the last record is the highest leg id, 505999. This shows the filter
  // holds up to its final term.
  deals->moveLast();
  EXPECT_EQ(deals->value(QStringLiteral("TradeID")).toInt32(), 500000 + kDeals - 1);
}

// --- DepoPosition rows -------------------------------------------------------------------

RecordsetPtr deposits(const std::vector<std::vector<kv::Value>>& rows) {
  using namespace kv::ado;
  // Each deposit gives currency, value date, signed volume (positive for taken, negative for
  // given), rate, duration in days, deposit type, interest and bank.
  return result({{"Ccy", adInteger}, {"ValDate", adDate}, {"Volume", adCurrency}, {"Rate", adDouble},
                 {"Duration", adInteger}, {"DepoType", adSmallInt}, {"Interest", adDouble}, {"Bank1ID", adVarWChar}},
                rows);
}

// The taken side averages its rates in two ways. Weighted by volume: (1,000,000 × 5 + 3,000,000 ×
// 6) / 4,000,000 = 5.75. Weighted by volume × days: (1,000,000 × 5 × 30 + 3,000,000 × 6 × 10) /
// (30,000,000 + 30,000,000) = 5.5.
TEST_F(DayViewsTest, DepoPositionAveragesTheRatesOfEachSide) {
  BoundView b(new DepoPosition);
  // A null type and interest test how a deal with a zero volume and no type is folded.
  const kv::Value none = kv::Value::null();
  RecordsetPtr rs = deposits({
      // EUR, 3 March: two taken, 1,000,000 at 5 for 30 days and 3,000,000 at 6 for 10
      {i32(kEur), at("2026-03-03T00:00:00"), money(1000000), kv::Value(5.0), i32(30), kv::Value(std::int16_t(1)), kv::Value(4166.67), none},
      {i32(kEur), at("2026-03-03T14:00:00"), money(3000000), kv::Value(6.0), i32(10), kv::Value(std::int16_t(2)), kv::Value(5000.0), none},
      // EUR, 4 March: two given of 100 at 2 and -3 for equal terms; one of them long
      {i32(kEur), at("2026-03-04T00:00:00"), money(-100), kv::Value(2.0), i32(90), kv::Value(std::int16_t(4)), kv::Value(0.5), none},
      {i32(kEur), at("2026-03-04T00:00:00"), money(-100), kv::Value(-3.0), i32(90), kv::Value(std::int16_t(1)), kv::Value(-0.75), none},
      // USD, 3 March: given without term, and a long deposit taken, a zero deal
      {i32(kUsd), at("2026-03-03T00:00:00"), money(-500), kv::Value(4.0), i32(0), kv::Value(std::int16_t(2)), kv::Value(0.0), none},
      {i32(kUsd), at("2026-03-03T00:00:00"), money(300), kv::Value(3.0), i32(0), kv::Value(std::int16_t(4)), kv::Value(0.0), none},
      {i32(kUsd), at("2026-03-03T00:00:00"), money(0), kv::Value(3.0), i32(5), none, none, none},
  });
  // Deposits are grouped by currency, with one row per value day.
  b.base()->QueryComplete(nullptr, rs);
  EXPECT_EQ(b.view->NumTable(), 2);
  EXPECT_EQ(b.view->NumDeal(), 7);
  const auto rows = rowsOf(b.view->MainRecordset());
  // The rows are EUR 3 March, EUR 4 March, the EUR summary, USD 3 March and the USD summary.
  ASSERT_EQ(rows.size(), 5u);
  const auto& taken = rows[0];
  EXPECT_DOUBLE_EQ(taken.at("ARTake").toDouble(), 5.75);
  EXPECT_DOUBLE_EQ(taken.at("ARTTake").toDouble(), 5.5);
  EXPECT_EQ(taken.at("Taken").toCurrency(), kv::Currency::fromDouble(4000000));
  EXPECT_EQ(taken.at("Given").toCurrency().scaled, 0);
  EXPECT_TRUE(taken.at("ARGive").isNull());
  EXPECT_TRUE(taken.at("ARTGive").isNull());
  // Position is Taken plus Given: 4,000,000 + 0.
  EXPECT_EQ(taken.at("Position").toCurrency(), kv::Currency::fromDouble(4000000));
  // Of the two taken deals, only the 3,000,000 one with DepoType 2 counts as roll-over.
  EXPECT_EQ(taken.at("RO_Take").toCurrency(), kv::Currency::fromDouble(3000000));  // the roll-over taken
  // Interest is summed: 4166.67 + 5000 = 9166.67.
  EXPECT_EQ(taken.at("Interest").toCurrency(), kv::Currency::fromDouble(9166.67));
  EXPECT_EQ(taken.at("CurrentFilter").toString(),
            QStringLiteral("ValDate >= #2026-03-03# AND ValDate < #2026-03-04# AND Ccy = 978"));
  const auto& given = rows[1];
  EXPECT_DOUBLE_EQ(given.at("ARGive").toDouble(), 2.5);
  // With equal terms of 90 days, the term-weighted rate of 2 and -3 is (2 × 90 - 3 × 90) / 180 =
  // -0.5.
  EXPECT_DOUBLE_EQ(given.at("ARTGive").toDouble(), -0.5);
  EXPECT_EQ(given.at("Given").toCurrency(), kv::Currency::fromDouble(-200));
  EXPECT_EQ(given.at("RO_Given").toCurrency(), kv::Currency::fromDouble(-100));  // the long deposit given
  EXPECT_EQ(given.at("Deals").toInt32(), 2);
  const auto& eur = rows[2];
  EXPECT_TRUE(eur.at("Summary").toBool());
  EXPECT_EQ(eur.at("Deals").toInt32(), 4);
  // The EUR summary position is 4,000,000 - 200 = 3,999,800. It is positive, so NegSumm is false.
  EXPECT_EQ(eur.at("Position").toCurrency(), kv::Currency::fromDouble(3999800));
  EXPECT_FALSE(eur.at("NegSumm").toBool());
  // The summary row leaves the given-side average null.
  EXPECT_TRUE(eur.at("ARGive").isNull());
  EXPECT_EQ(eur.at("CurrentFilter").toString(), QStringLiteral("Ccy = 978"));
  // Without terms only the volume-weighted rate; a long deposit taken is no
  // roll-over; a zero deal counts on the taken side.
  const auto& usd = rows[3];
  // Both USD deals have duration 0, so no term-weighted rate can be formed.
  EXPECT_DOUBLE_EQ(usd.at("ARGive").toDouble(), 4.0);
  EXPECT_TRUE(usd.at("ARTGive").isNull());
  EXPECT_DOUBLE_EQ(usd.at("ARTake").toDouble(), 3.0);
  // The given deal has DepoType 2 and counts as roll-over. The taken one has DepoType 4 and does
  // not.
  EXPECT_EQ(usd.at("RO_Given").toCurrency(), kv::Currency::fromDouble(-500));
  EXPECT_EQ(usd.at("RO_Take").toCurrency().scaled, 0);
  // The zero-volume deal with a null type still counts as a deal.
  EXPECT_EQ(usd.at("Deals").toInt32(), 3);
  // The USD position is -500 + 300 + 0 = -200, so its summary is negative.
  EXPECT_TRUE(rows[4].at("NegSumm").toBool());

  const RecordsetPtr deals = b.view->DetRecordset();
  ASSERT_TRUE(deals);
  EXPECT_EQ(selected(deals, taken.at("CurrentFilter").toString()), 2);  // the time part stays inside the day
  EXPECT_EQ(selected(deals, eur.at("CurrentFilter").toString()), 4);
  kvtest::checkDisplayModes(b, {{vwDetail, 3}, {vwSummary, 2}, {vwAll, 5}, {vwDetail, 3}});
}

// --- runs without rows and failures --------------------------------------------------------

TEST_F(DayViewsTest, EmptyResultsAndServerErrorsReleaseTheDeals) {
  // Each view in turn goes through the same three results: with rows, empty, and a server error.
  for (AnalysisView* v : std::initializer_list<AnalysisView*>{new ForwardPosition, new SingleCurrency, new DepoPosition}) {
    BoundView b(v);
    SCOPED_TRACE(v->App_Name().toStdString());
    // The stored applied query is removed before the run, so a key found later could only come
    // from this test.
    RegistryStore::instance().DeleteKey(QStringLiteral("Software\\Korvane, Ltd.\\%1\\Query").arg(v->App_Name()));
    // A run with rows first, then one without: the grid empties, the tools go off,
    // the deals are released and no query is stored.
    RecordsetPtr rows = v->App_Name() == QLatin1String("Single Currency")
                            ? legs({{i32(kEur), at("2026-03-02T09:00:00"), money(1), i32(1)}})
                        : v->App_Name() == QLatin1String("Depo Position")
                            ? deposits({{i32(kEur), at("2026-03-02T00:00:00"), money(1), kv::Value(1.0), i32(1),
                                         kv::Value(std::int16_t(1)), kv::Value(0.1), kv::Value("B")}})
                            : forwardResult({{i32(kEurUsd), at("2026-03-02T09:00:00"), money(1), money(1), i32(1), kv::Value("B")}});
    // Single Currency reads its deals from a second recordset, so it is given one. The other two
    // views use the result itself.
    if (v->App_Name() == QLatin1String("Single Currency")) rows->setNextRecordset(dealSet(1, 1));
    b.base()->QueryComplete(nullptr, rows);
    // After a run with rows the view holds deals, and printing everything is enabled.
    ASSERT_TRUE(v->DetRecordset());
    EXPECT_TRUE(b.toolbar->tool(QStringLiteral("ID_PrintAll"))->enabled());
    // The run with rows may store the query. Deleting it here means the check after the empty run
    // sees only what that run stored.
    RegistryStore::instance().DeleteKey(QStringLiteral("Software\\Korvane, Ltd.\\%1\\Query").arg(v->App_Name()));

    v->setNumTable(0);
    // One column and no rows: an empty result, not a failed one.
    b.base()->QueryComplete(nullptr, result({{"Ccy", kv::ado::adInteger}}, {}));
    EXPECT_FALSE(v->DetRecordset());
    EXPECT_EQ(b.grid->itemCount(), 0);
    EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_PrintAll"))->enabled());
    // The bound double last heard zero pairs and an empty pair name.
    EXPECT_EQ(b.lastPairs, 0);
    EXPECT_EQ(b.lastPair, QString());
    // An empty read of Relative means the empty run stored no applied query.
    EXPECT_TRUE(RegistryStore::instance()
                    .ReadValue(QStringLiteral("Software\\Korvane, Ltd.\\%1\\Query").arg(v->App_Name()),
                               QStringLiteral("Relative"), kv::Value())
                    .isEmpty());

    // A server error: one message, no deals.
    v->setNumTable(0);
    // A second run with rows gives the error below some deals to release.
    b.base()->QueryComplete(nullptr, rows);
    ASSERT_TRUE(v->DetRecordset());
    messages.clear();
    v->setNumTable(0);
    const int before = b.unActiv;
    // The error comes with no recordset. The view reports it once, with its number at the start of
    // the text, and drops its deals.
    b.base()->QueryComplete(std::make_shared<const kv::AutomationError>(-2147217900, QStringLiteral("Deadlock")), nullptr);
    EXPECT_FALSE(v->DetRecordset());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.front().startsWith(QStringLiteral("Error Return Information. Error number: -2147217900\r")));
    // The inactive notification count rises, so the view leaves its running state after the
    // failure.
    EXPECT_GT(b.unActiv, before);
  }
}

TEST_F(DayViewsTest, AFailingPrepQueryStartsNoRunAndEndsTheProgress) {
  for (AnalysisView* v : std::initializer_list<AnalysisView*>{new ForwardPosition, new SingleCurrency, new DepoPosition}) {
    BoundView b(v);
    SCOPED_TRACE(v->App_Name().toStdString());
    // A single dealer is chosen so that the dealer list has to be stored, and the test double is
    // set to fail that store.
    resetFilters(b);
    v->Filters().Dealer = list({kv::Value("AVDEEV A.")});
    b.filters->storeDealersOk = false;
    messages.clear();
    v->StartAnalyser();
    // The failed preparation stops the run before any query is started.
    EXPECT_FALSE(v->IsRunning());
    // Progress is started once and ended at least once, so the panel does not stay busy.
    EXPECT_EQ(b.initProgress, 1);
    EXPECT_GE(b.unActiv, 1);
    // The failure is reported with exactly one message.
    EXPECT_EQ(messages.size(), 1);
  }
}

// --- filters handed to the server -----------------------------------------------------------

TEST_F(DayViewsTest, ForwardPositionHandsBothDateRangesAndItsListsToOwner3) {
  // Every case starts from reset filters, so no choice carries over into the next one.
  const auto reset = [](BoundView& b) { resetFilters(b); };
  const std::vector<PrepCase> cases = {
      {"open ranges", [](FilterValues&, BoundView&) {},
       {QStringLiteral("SetDateFilter(Null, Null, 3, 1)"), QStringLiteral("SetDateFilter(Null, Null, 3, 2)")}},
      {"relative trade dates from a week back", [](FilterValues& f, BoundView&) { relative(f, -7, kAll); },
       {QStringLiteral("SetDateFilter(%1, Null, 3, 1)").arg(isoToday(-7))}},
      {"relative trade and value dates", [](FilterValues& f, BoundView&) {
         // Trade dates run relative from two days back to today. Value dates are set absolutely
         // from today + 1 to today + 30 and go out as range 2.
         relative(f, -2, i32(0));
         f.ValLong1 = i32(1);
         f.ValDate1 = kv::Value(kv::Date::fromSerial(kv::Date::today().day() + 1));
         f.EndLong1 = i32(30);
         f.EndDate1 = kv::Value(kv::Date::fromSerial(kv::Date::today().day() + 30));
       },
       {QStringLiteral("SetDateFilter(%1, %2, 3, 1)").arg(isoToday(-2), isoToday()),
        QStringLiteral("SetDateFilter(%1, %2, 3, 2)").arg(isoToday(1), isoToday(30))}},
      {"absolute dates pass as days", [](FilterValues& f, BoundView&) {
         // Only the date part of 10:30 on 2 March passes, as 2026-03-02.
         f.ValDate = at("2026-03-02T10:30:00");
         f.ValLong = i32(0);
         f.EndDate1 = day("2026-04-01");
         f.EndLong1 = i32(0);
       },
       {QStringLiteral("SetDateFilter(2026-03-02, Null, 3, 1)"), QStringLiteral("SetDateFilter(Null, 2026-04-01, 3, 2)")}},
      {"two dealers", [](FilterValues& f, BoundView& b) {
         f.Dealer = list({kv::Value("AVDEEV A."), kv::Value("BAUER K.")});
         // The dealer control gets the same checked array as the filter value. The expected stored
         // list gives ids alongside the two names.
         kv::com::setProperty(b.controls[slotDealer], QStringLiteral("ArrayChecked"), f.Dealer);
       },
       {QStringLiteral("SetFilterText(DealerID IN ('AVDEEV A.', 'BAUER K.'), 3, 1)"),
        QStringLiteral("StoreDealerList([D1,D2], 3, [AVDEEV A.,BAUER K.])")}},
      {"all dealers", [](FilterValues&, BoundView&) {},
       {QStringLiteral("SetFilterText(, 3, 1)"), QStringLiteral("StoreDealerList(Empty, 3, Empty)")}},
      {"three deal types are no restriction", [](FilterValues& f, BoundView&) {
         // All three deal types checked counts as no restriction and passes as Empty.
         f.Deal = list({kv::Value("Spot"), kv::Value("Outright"), kv::Value("Swap")});
       },
       {QStringLiteral("SetDealTypeFilter(Empty, 3)")}},
      {"two deal types", [](FilterValues& f, BoundView&) { f.Deal = list({kv::Value("Spot"), kv::Value("Swap")}); },
       {QStringLiteral("SetDealTypeFilter([2,8], 3)")}},
      {"pairs by id", [](FilterValues& f, BoundView& b) {
         f.Pair = list({kv::Value("USD/JPY")});
         kv::com::setProperty(b.controls[slotPair], QStringLiteral("ArrayChecked"), f.Pair);
       },
       {QStringLiteral("SetPairFilter([2], 3)")}},
      {"client deals", [](FilterValues& f, BoundView&) { f.Client = list({kv::Value("Client")}); },
       {QStringLiteral("SetFilterText(ClDeal = 2, 3, 5)")}},
      {"counterparties and desks", [](FilterValues& f, BoundView& b) {
         f.Bank = list({kv::Value("B1")});
         f.Status = list({kv::Value("Forward Desk")});
         // The desk control is given the checked status too; the expected desk filter carries an
         // id with the desk name.
         kv::com::setProperty(b.controls[slotDesk], QStringLiteral("ArrayChecked"), f.Status);
       },
       {QStringLiteral("SetBankFilter([B1], 3)"), QStringLiteral("SetDeskFilter([2,Forward Desk], 3)")}},
  };
  runPrepCases(new ForwardPosition, cases, reset);
}

TEST_F(DayViewsTest, SingleCurrencyHandsCurrenciesToOwner4) {
  const std::vector<PrepCase> cases = {
      {"currencies by id", [](FilterValues& f, BoundView& b) {
         // Single Currency reads its currencies from the Pair list of the filter values, but sends
         // them as a currency filter.
         f.Pair = list({kv::Value("JPY"), kv::Value("EUR")});
         kv::com::setProperty(b.controls[slotCurrency], QStringLiteral("ArrayChecked"), f.Pair);
       },
       {QStringLiteral("SetCurrencyFilter([2,3], 4)")},
       {QStringLiteral("SetPairFilter")}},
      {"value dates from a day number", [](FilterValues& f, BoundView&) {
         // A value-date start given as a plain day number still passes as an ISO date.
         f.ValDate1 = i32(static_cast<int>(day("2026-03-02").toDate().serial));
         f.ValLong1 = i32(0);
       },
       {QStringLiteral("SetDateFilter(2026-03-02, Null, 4, 2)")}},
      {"relative start today", [](FilterValues& f, BoundView&) { relative(f, 0, kAll); },
       {QStringLiteral("SetDateFilter(%1, Null, 4, 1)").arg(isoToday())}},
      {"one deal type", [](FilterValues& f, BoundView&) { f.Deal = list({kv::Value("Outright")}); },
       {QStringLiteral("SetDealTypeFilter([4], 4)"), QStringLiteral("StoreDealerList(Empty, 4, Empty)")}},
  };
  runPrepCases(new SingleCurrency, cases, [](BoundView& b) { resetFilters(b); });
}

TEST_F(DayViewsTest, DepoPositionHandsValueDatesOnlyToOwner5) {
  const std::vector<PrepCase> cases = {
      {"relative value dates", [](FilterValues& f, BoundView&) { relative(f, -7, i32(7)); },
       {QStringLiteral("SetDateFilter(%1, %2, 5, 2)").arg(isoToday(-7), isoToday(7))},
       {QStringLiteral("SetDealTypeFilter"), QStringLiteral("SetPairFilter")}},
      {"open start", [](FilterValues& f, BoundView&) {
         // Only an end date is given, so the start passes as Null. It is sent on range 2, the
         // value dates, and not on range 1.
         f.EndDate = day("2026-05-01");
         f.EndLong = i32(1);
       },
       {QStringLiteral("SetDateFilter(Null, 2026-05-01, 5, 2)")},
       {QStringLiteral("SetDateFilter(Null, 2026-05-01, 5, 1)")}},
      {"currencies and dealers", [](FilterValues& f, BoundView& b) {
         f.Pair = list({kv::Value("USD")});
         kv::com::setProperty(b.controls[slotCurrency], QStringLiteral("ArrayChecked"), f.Pair);
         // The apostrophe is doubled inside the quoted filter text, while the stored name list
         // keeps it single.
         f.Dealer = list({kv::Value("O'NEIL P.")});
         kv::com::setProperty(b.controls[slotDealer], QStringLiteral("ArrayChecked"), f.Dealer);
       },
       {QStringLiteral("SetCurrencyFilter([1], 5)"), QStringLiteral("SetFilterText(DealerID = 'O''NEIL P.', 5, 1)"),
        QStringLiteral("StoreDealerList([D9], 5, [O'NEIL P.])")}},
  };
  runPrepCases(new DepoPosition, cases, [](BoundView& b) { resetFilters(b); });
}

// --- stored queries -----------------------------------------------------------------------

TEST_F(DayViewsTest, StoredQueriesRoundTripRelativeAndAbsoluteWithOpenEnds) {
  RegistryStore& reg = RegistryStore::instance();
  for (AnalysisView* v : std::initializer_list<AnalysisView*>{new ForwardPosition, new SingleCurrency, new DepoPosition}) {
    BoundView b(v);
    SCOPED_TRACE(v->App_Name().toStdString());
    // Each view stores its named filters under its own App_Name key.
    const QString key = QStringLiteral("Software\\Korvane, Ltd.\\%1\\Stored Filters\\Week").arg(v->App_Name());
    // Depo Position has no second date range, so the second-range checks are skipped for it.
    const bool secondRange = v->App_Name() != QLatin1String("Depo Position");
    // Single Currency keeps its value-date start as a day number, an Int32, rather than a date.
    const bool dayNumbers = v->App_Name() == QLatin1String("Single Currency");
    FilterValues& f = v->Filters();
    resetFilters(b);

    // Relative: the offsets are stored and the dates follow today.
    relative(f, -5, kAll);
    f.ValLong1 = i32(2);
    f.ValDate1 = dayNumbers ? i32(kv::Date::today().day() + 2) : kv::Value(kv::Date::fromSerial(kv::Date::today().day() + 2));
    f.EndLong1 = f.EndDate1 = kAll;
    f.Dealer = list({kv::Value("AVDEEV A."), kv::Value("BAUER K.")});
    f.Pair = list({kv::Value("EUR")});
    f.Client = list({kv::Value("Client")});
    // An empty Status list is stored as an empty string.
    f.Status = list({});
    f.Netting = QStringLiteral("All");
    f.KeyArray = list({kv::Value("10|Treasury"), kv::Value("13|Interbank")});
    v->WriteQueryPar(QStringLiteral("Week"));
    // A relative query stores the offset, -5, rather than a date.
    EXPECT_EQ(reg.ReadValue(key, QStringLiteral("Date"), {}).toInt32(), -5);
    EXPECT_EQ(reg.ReadValue(key, QStringLiteral("EndDate"), {}).toString(), QStringLiteral("All"));
    EXPECT_EQ(reg.ReadValue(key, QStringLiteral("Status"), {}).toString(), QString());
    if (dayNumbers) {
      EXPECT_EQ(reg.ReadValue(key, QStringLiteral("Trade Date"), {}).type(), kv::VarType::Int32);
    }

    resetFilters(b);
    // A marker value for the applied twins. It must survive loading a named filter.
    f.StValLong = i32(99);
    v->InitQuPar(QStringLiteral("Week"));
    EXPECT_TRUE(f.Relative);
    EXPECT_EQ(f.ValLong.toInt32(), -5);
    // The start date is rebuilt from today, so the same stored query gives a new date on each day
    // it is read.
    EXPECT_EQ(f.ValDate.toDate().day(), kv::Date::today().day() - 5);
    EXPECT_TRUE(isAll(f.EndDate));
    EXPECT_TRUE(isAll(f.EndLong));
    EXPECT_EQ(joinList(f.Dealer), QStringLiteral("AVDEEV A.|BAUER K."));
    EXPECT_EQ(joinList(f.KeyArray), QStringLiteral("10|Treasury|13|Interbank"));
    EXPECT_EQ(f.StValLong.toInt32(), 99);  // a named filter leaves the applied twins
    // Loading a named filter enables undo.
    EXPECT_TRUE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
    if (secondRange) {
      EXPECT_EQ(f.ValLong1.toInt32(), 2);
      if (dayNumbers) {
        EXPECT_EQ(f.ValDate1.type(), kv::VarType::Int32);
      }
      EXPECT_EQ(f.ValDate1.toDate().day(), kv::Date::today().day() + 2);
      EXPECT_TRUE(isAll(f.EndDate1));
    }

    // Absolute: the dates are stored (SingleCurrency's value-date start as its day
    // number) and the offsets follow today.
    f.Relative = false;
    // Absolute now: 15 January to 15 February, with value dates from 20 January and left open at
    // the end.
    f.ValDate = day("2026-01-15");
    f.EndDate = day("2026-02-15");
    f.ValDate1 = day("2026-01-20");
    f.EndDate1 = kAll;
    f.EndLong1 = kAll;
    v->WriteQueryPar(QStringLiteral("Week"));
    if (dayNumbers) {
      const kv::Value stored = reg.ReadValue(key, QStringLiteral("Trade Date"), {});
      EXPECT_EQ(stored.type(), kv::VarType::Int32);
      EXPECT_EQ(stored.toInt32(), static_cast<int>(day("2026-01-20").toDate().serial));
    }
    resetFilters(b);
    v->ReadQueryPar(QStringLiteral("Week"));
    EXPECT_FALSE(f.Relative);
    EXPECT_EQ(f.ValDate.toDate().day(), day("2026-01-15").toDate().day());
    EXPECT_EQ(f.EndDate.toDate().day(), day("2026-02-15").toDate().day());
    // The offset is recomputed against today, as the stored end day minus today.
    EXPECT_EQ(f.EndLong.toInt32(), day("2026-02-15").toDate().day() - kv::Date::today().day());
    if (secondRange) {
      EXPECT_EQ(f.ValDate1.toDate().day(), day("2026-01-20").toDate().day());
      EXPECT_EQ(f.ValLong1.toInt32(), day("2026-01-20").toDate().day() - kv::Date::today().day());
      EXPECT_TRUE(isAll(f.EndDate1));
    }

    // The applied query fills the twins and turns undo off.
    v->WriteQueryPar(kAppliedQuery);
    v->InitQuPar(kAppliedQuery);
    EXPECT_EQ(f.StValDate.toDate().day(), day("2026-01-15").toDate().day());
    EXPECT_EQ(joinList(f.StDealer), QStringLiteral("AVDEEV A.|BAUER K."));
    EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
    // The whole App_Name key is removed so the next view, and later tests, start without stored
    // filters.
    reg.DeleteKey(QStringLiteral("Software\\Korvane, Ltd.\\%1").arg(v->App_Name()));
  }
}

TEST_F(DayViewsTest, FirstStartShowsTodayToAllInTheQueryPanel) {
  for (AnalysisView* v : std::initializer_list<AnalysisView*>{new ForwardPosition, new SingleCurrency, new DepoPosition}) {
    // The stored settings are deleted before binding, so the view starts as it would on first use.
    RegistryStore::instance().DeleteKey(QStringLiteral("Software\\Korvane, Ltd.\\%1").arg(v->App_Name()));
    BoundView b(v);
    SCOPED_TRACE(v->App_Name().toStdString());
    const FilterValues& f = v->Filters();
    EXPECT_TRUE(f.Relative);
    EXPECT_EQ(f.ValLong.toInt32(), 0);
    EXPECT_TRUE(isAll(f.EndLong));
    EXPECT_TRUE(isAllList(f.Dealer));
    EXPECT_EQ(f.Netting, QStringLiteral("All"));
    EXPECT_EQ(kv::com::getProperty(b.controls[slotEndDate], QStringLiteral("RetDate")).toString(), QStringLiteral("All"));
    EXPECT_EQ(kv::com::getProperty(b.controls[slotRelative], QStringLiteral("Text")).toString(), QStringLiteral("True"));
    EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
    // Single Currency starts with a different detail kind than the other two views.
    EXPECT_EQ(v->CurrentDet(), v->App_Name() == QLatin1String("Single Currency") ? dvNewDetail : dvCurrencyPair);
    // The slots each view uses are the ones shown.
    const bool depo = v->App_Name() == QLatin1String("Depo Position");
    // Depo Position filters by value date, so its first date slot is labelled for value dates and
    // its value-date and deal-type slots are off.
    EXPECT_EQ(b.labels[slotStartDate]->text(), depo ? QStringLiteral("Start Value") : QStringLiteral("Start Trade"));
    EXPECT_EQ(v->QPControl(slotStartValDate).Enabled, !depo);
    EXPECT_EQ(v->QPControl(slotDealType).Enabled, !depo);
    EXPECT_FALSE(v->QPControl(slotNetting).Enabled);
    // None of the three views is named Position History, so each is expected to hide the pair slot
    // and show the currency slot.
    EXPECT_EQ(v->QPControl(slotPair).Enabled, v->App_Name() == QLatin1String("Position History"));
    EXPECT_EQ(v->QPControl(slotCurrency).Enabled, v->App_Name() != QLatin1String("Position History"));
  }
}

// --- the detail link ------------------------------------------------------------------------

TEST_F(DayViewsTest, RowChangeFiltersTheDealsOfTheCurrentRowWhileTheDetailToolIsChecked) {
  BoundView b(new ForwardPosition);
  QStringList captions;
  // Every detail caption the view sends is recorded here.
  QObject::connect(&b.util, &EventClass::SetDetCaption, [&](const QString& t) { captions << t; });
  b.base()->QueryComplete(nullptr, forwardResult({
      {i32(kEurUsd), at("2026-03-02T09:00:00"), money(100), money(110), i32(1), kv::Value("B1")},
      {i32(kEurUsd), at("2026-03-03T09:00:00"), money(100), money(111), i32(2), kv::Value("B2")},
  }));
  // Expanding the grid fixes its numbering: row 1 is the group, rows 2 and 3 are the days, row 4
  // is the summary.
  b.grid->expandAll();
  const RecordsetPtr deals = b.view->DetRecordset();
  ASSERT_TRUE(deals);
  // Grid rows: the group row, the two days, the summary.
  ASSERT_TRUE(b.grid->isGroupItem(1));
  b.grid->setRow(2);

  // Not checked: nothing changes, not even the filter.
  deals->setFilter(QStringLiteral("TradeID = 2"));
  b.view->RowChange();
  EXPECT_EQ(deals->filter(), QStringLiteral("TradeID = 2"));
  EXPECT_TRUE(captions.isEmpty());

  b.toolbar->tool(QStringLiteral("ID_DetailWIndow"))->setState(1);
  // With the tool checked, the deals are filtered to the current row and a caption is sent once.
  b.view->RowChange();
  ASSERT_EQ(captions.size(), 1);
  EXPECT_EQ(deals->recordCount(), 1);
  EXPECT_EQ(deals->value(QStringLiteral("TradeID")).toInt32(), 1);
  // The caption is the pair followed by the row's date in brackets.
  EXPECT_EQ(captions.back(), QStringLiteral("EUR/USD (%1)").arg(day("2026-03-02").toString()));

  b.grid->setRow(4);  // the summary row
  b.view->RowChange();
  // The summary row selects both deals and puts "Summary" in the caption.
  EXPECT_EQ(deals->recordCount(), 2);
  EXPECT_EQ(captions.back(), QStringLiteral("EUR/USD (Summary)"));

  b.grid->setRow(1);  // the group row: no deal, no date
  b.view->RowChange();
  EXPECT_EQ(deals->recordCount(), 0);
  // The group row has no deals of its own. It gets a filter that selects nothing, and the caption
  // is the pair alone.
  EXPECT_EQ(deals->filter(), QStringLiteral("Bank1ID=''"));
  EXPECT_EQ(captions.back(), QStringLiteral("EUR/USD"));

  // A double click checks the tool.
  b.toolbar->tool(QStringLiteral("ID_DetailWIndow"))->setState(0);
  // A double click on the table sets the detail tool's state to 1.
  b.view->Table_DblClick();
  EXPECT_EQ(b.toolbar->tool(QStringLiteral("ID_DetailWindow"))->state(), 1);
}

TEST(RowFilters, DateLiteralsAreIsoAndIdListsJoinInOrder) {
  // The fraction 0.75 (18:00) is dropped, leaving the date alone between # signs.
  EXPECT_EQ(dateLiteral(day("2026-12-31").toDate().serial + 0.75), QStringLiteral("#2026-12-31#"));
  // The end is the next day: 28 February 2026 is followed by 1 March, since 2026 is not a leap
  // year.
  EXPECT_EQ(dayFilter(QStringLiteral("ValDate"), day("2026-02-28").toDate().serial),
            QStringLiteral("ValDate >= #2026-02-28# AND ValDate < #2026-03-01#"));
  IdFilter a(QStringLiteral("TradeID")), b(QStringLiteral("TradeID")), all(QStringLiteral("TradeID"));
  a.add(101);
  a.add(102);
  b.add(7);
  all.append(a);
  // Appending an empty filter adds no term and no stray OR.
  all.append(IdFilter(QStringLiteral("TradeID")));
  all.append(b);
  EXPECT_EQ(a.text(), QStringLiteral("TradeID = 101 OR TradeID = 102"));
  // Appended filters keep their order, and their ids join with OR.
  EXPECT_EQ(all.text(), QStringLiteral("TradeID = 101 OR TradeID = 102 OR TradeID = 7"));
}

}  // namespace
