// The revaluation of the profit-and-loss views against a fake rate source: the rates
// chosen per row, the USD values and their rounding, the summary rows and the run
// totals, the rows without a rate and the rate source failing during a run. The rate
// source is reached as a lookup and, as the views reach it, by late binding with
// GetRate alone (each pair once per run) and with GetRates (the pairs in batches).

#include <gtest/gtest.h>

#include <QDate>

#include <map>

#include "ado/recordset.h"
#include "analysis/views/profitloss.h"
#include "analysis/views/profitlossengine.h"
#include "automation/error.h"

using namespace kv::analysis::views;
using kv::ado::RecordsetPtr;

namespace {

// Currency ids used as Caption values; kUnknown has no entry in kCodes, so codeOf gives no code
// for it and the engine has nothing to ask the rate source with.
constexpr std::int32_t kUsd = 840, kGbp = 826, kEur = 978, kAud = 36, kRub = 643, kJpy = 392, kUnknown = 999;

// Codes are kept exactly as written, so kEur maps to mixed-case "Eur" and kJpy to lowercase "usd";
// the cases use this to show that direct quotes match in any case and that a lowercase "usd" code
// is still sent to the rate source.
const std::map<std::int32_t, QString> kCodes = {{kUsd, "USD"}, {kGbp, "GBP"}, {kEur, "Eur"},
                                                 {kAud, "AUD"}, {kRub, "RUB"}, {kJpy, "usd"}};

// Passed to fillProfitLoss to turn a Caption id into the code the rate source is asked with; gives
// nullopt for any id outside kCodes.
std::optional<QString> codeOf(std::int32_t id) {
  auto it = kCodes.find(id);
  if (it == kCodes.end()) return std::nullopt;
  return it->second;
}

// Date serial of a value day counted from a fixed base day, so day(0) is the base and day(3) is
// three days later, which the filter text in DetailRowFieldsAndFilter shows as 2026-12-17.
double day(int offset) { return kv::Date::fromQDate(QDate(2026, 12, 14).addDays(offset)).serial; }

// One input row of the positions recordset: amounts are in the row's own currency, and a negative
// currentRate is written as a null server rate.
struct In {
  std::int32_t ccy;
  // Offset in days from the base, turned into a date by day().
  int valDay;
  double moveOVP, sell, buy, commission, startRate, currentRate;
  // Defaults to one leg, so rows that don't care about counts need not set it.
  std::int64_t deals = 1;
};

// Builds a recordset with the columns the engine reads, one row per In in the order given, so any
// sorting seen in the output is the engine's.
RecordsetPtr positions(const std::vector<In>& rows) {
  RecordsetPtr rs = kv::ado::Recordset::create();
  // The field order here must match the value order in appendRow below; every field is variant and
  // nullable so a null CurrentRate can be stored.
  for (const char* f : {"Caption", "ValDate", "moveOVP", "Sell", "Buy", "Deals", "Comission", "StartRate", "CurrentRate"})
    rs->appendField(QString::fromLatin1(f), kv::ado::adVariant, 0, kv::ado::adFldIsNullable);
  rs->open();
  for (const In& r : rows) {
    // Amount fields are stored as Currency values, rates as plain doubles.
    const auto m = [](double v) { return kv::Value(kv::Currency::fromDouble(v)); };
    // 0.4 of a day is added to ValDate, so the engine has to drop the time of day;
    // DetailRowFieldsAndFilter checks the output value date is exactly day(n).
    rs->appendRow({kv::Value(r.ccy), kv::Value(kv::Date::fromSerial(day(r.valDay) + 0.4)), m(r.moveOVP), m(r.sell),
                   m(r.buy), kv::Value(r.deals), m(r.commission), kv::Value(r.startRate),
                   r.currentRate < 0 ? kv::Value::null() : kv::Value(r.currentRate)});
  }
  return rs;
}

// Answers from a table by code; records every question.
class FakeRates : public RateLookup {
 public:
  // Answers are keyed by the exact code text, so "Eur" and "EUR" are different entries; a code
  // without an entry is answered {0, -1, -1}.
  std::map<QString, std::vector<double>> answers;
  // Codes in the order they were answered; a call that throws is not recorded, so after a failure
  // this holds only the questions that got an answer.
  std::vector<QString> asked;
  int failAfter = -1;  // the call that throws (0-based), -1 never
  std::vector<double> GetRate(const QString& code, kv::Date) override {
    // With failAfter 1 the first call is answered and every later one throws, since asked then
    // holds one code; with 0 even the first call throws.
    if (failAfter >= 0 && static_cast<int>(asked.size()) >= failAfter)
      throw kv::AutomationError(462, QStringLiteral("The remote server machine does not exist or is unavailable."));
    asked.push_back(code);
    auto it = answers.find(code);
    return it == answers.end() ? std::vector<double>{0, -1, -1} : it->second;
  }
};

// Packs an answer into a zero-based one-dimensional array, the shape GetRate returns over late
// binding.
kv::Value answerValue(const std::vector<double>& answer) {
  kv::Array a(0, static_cast<std::int32_t>(answer.size()) - 1);
  for (std::size_t i = 0; i < answer.size(); ++i) a.at(static_cast<std::int32_t>(i)) = kv::Value(answer[i]);
  return kv::Value(std::move(a));
}

// The fake as an object reached by late binding, with GetRate alone.
class FakeRateObject : public QObject {
  Q_OBJECT
 public:
  // Holds a reference, so the FakeRates must outlive the object; both late-bound paths record into
  // the same asked list as the plain lookup.
  explicit FakeRateObject(FakeRates& rates) : rates_(rates) {}
  // Forwards to FakeRates::GetRate, so a failure there leaves through late binding as the same
  // AutomationError.
  Q_INVOKABLE kv::Value GetRate(const QString& code, const kv::Value& date) {
    return answerValue(rates_.GetRate(code, date.toDate()));
  }

 protected:
  FakeRates& rates_;
};

// ... and with GetRates: a call whose pairs would reach the failing one fails as a
// whole, before any of its pairs is asked.
class FakeBatchObject : public FakeRateObject {
  Q_OBJECT
 public:
  using FakeRateObject::FakeRateObject;
  // Counts GetRates calls, so a test can see how many batches the run split its pairs into.
  int batches = 0;
  Q_INVOKABLE kv::Value GetRates(const kv::Value& codes, const kv::Value& dates) {
    ++batches;
    const kv::Array& c = codes.toArray();
    const kv::Array& d = dates.toArray();
    // The whole batch is checked before any pair is asked: with failAfter 1 and nothing asked yet,
    // a batch of three pairs gives 0 + 3 > 1 and throws, leaving asked empty and putting every row
    // of that run at the server's rates.
    if (rates_.failAfter >= 0 && rates_.asked.size() + c.size() > static_cast<std::size_t>(rates_.failAfter))
      throw kv::AutomationError(462, QStringLiteral("The remote server machine does not exist or is unavailable."));
    // Result rows follow the bounds of the codes array; columns 0 to 2 hold each pair's three
    // answer values.
    kv::Array out(c.lbound(), c.ubound(), 0, 2);
    for (std::int32_t i = c.lbound(); i <= c.ubound(); ++i) {
      // Each pair is asked through FakeRates::GetRate, so every pair of an accepted batch lands in
      // asked.
      const std::vector<double> a = rates_.GetRate(c.at(i).toString(), d.at(i).toDate());
      for (std::int32_t j = 0; j < 3; ++j) out.at(i, j) = kv::Value(a.at(static_cast<std::size_t>(j)));
    }
    return kv::Value(std::move(out));
  }
};

// The three ways a run can reach the rate source; loops over kPaths expect the same rows and
// totals from each.
enum class Path { Lookup, LateBound, Batch };
constexpr Path kPaths[] = {Path::Lookup, Path::LateBound, Path::Batch};
const char* pathName(Path p) {
  return p == Path::Lookup ? "lookup" : p == Path::LateBound ? "GetRate by late binding" : "GetRates by late binding";
}

// Runs fillProfitLoss once and keeps the display recordset, the totals and a copy of every output
// row, detail and summary alike, for field checks.
struct Revaluation {
  RecordsetPtr display = newProfitLossRecordset();
  ProfitLossTotals totals;
  std::vector<std::map<QString, kv::Value>> rows;
  // Hands the lookup straight to the engine; nullptr runs without any rate source.
  Revaluation(const std::vector<In>& in, ProfitLossOptions options, RateLookup* rates) {
    totals = fillProfitLoss(positions(in), display, options, codeOf, rates);
    read();
  }
  // The run through one of the ways to the rate source (none when `rates` is null).
  Revaluation(const std::vector<In>& in, ProfitLossOptions options, FakeRates* rates, Path path) {
    // A null FakeRates skips wrapping, so every path then runs without a rate source; on the
    // Lookup path FakeRates itself is the RateLookup.
    if (!rates || path == Path::Lookup) {
      totals = fillProfitLoss(positions(in), display, options, codeOf, rates);
    } else {
      // The object and its AutomationRates adapter are destroyed at the end of this branch, after
      // fillProfitLoss has returned.
      std::unique_ptr<FakeRateObject> object(path == Path::Batch ? new FakeBatchObject(*rates) : new FakeRateObject(*rates));
      AutomationRates lookup(object.get());
      totals = fillProfitLoss(positions(in), display, options, codeOf, &lookup);
    }
    read();
  }
  // Rows are copied in display order: a currency's detail rows by value day, then that currency's
  // summary row.
  void read() {
    for (display->moveFirst(); !display->eof(); display->moveNext()) {
      std::map<QString, kv::Value> r;
      for (int i = 0; i < display->fieldCount(); ++i) r[display->fieldName(i)] = display->value(i);
      rows.push_back(std::move(r));
    }
  }
};

// Text of a Currency field, or "Null" for a null value, so expectations can compare strings such
// as "13.125".
QString money(const kv::Value& v) { return v.isNull() ? QStringLiteral("Null") : v.toCurrency().toString(); }

// kLive clears both flags and asks the rate source; kAdmin sets the first, under which the cases
// show the rate source is never asked and the row's own CurrentRate is used. The second flag, set
// only in recalculation runs, adds moveOVP into the open position.
constexpr ProfitLossOptions kLive{false, false};
constexpr ProfitLossOptions kAdmin{true, false};

}  // namespace

// Matching ignores case and covers GBP, EUR and AUD only; a longer code such as EURO is not
// direct.
TEST(ProfitLossEngine, DirectQuotesAreGbpEurAudInAnyCase) {
  for (const char* c : {"GBP", "gbp", "Eur", "AUD"}) EXPECT_TRUE(IsDirectQuote(QString::fromLatin1(c))) << c;
  for (const char* c : {"USD", "RUB", "CHF", "", "EURO"}) EXPECT_FALSE(IsDirectQuote(QString::fromLatin1(c))) << c;
}

// An answer is a state and two sides: with state 0 or 1 and both sides present the mid is their
// mean, (1.24 + 1.26) / 2 = 1.25; a side of -1, a state of -1 or 2, or a two-value answer gives 0
// and found false.
TEST(ProfitLossEngine, MidRateOfAnAnswer) {
  struct Case {
    std::vector<double> answer;
    double mid;
    bool found;
  } cases[] = {
      {{1, 1.24, 1.26}, 1.25, true}, {{0, 30, 31}, 30.5, true},  {{0, -1, -1}, 0, false},
      {{1, -1, 1.3}, 0, false},      {{-1, -1, -1}, 0, false},    {{2, 1, 1}, 0, false},
      {{1, 1}, 0, false},
  };
  for (const Case& c : cases) {
    // found starts true, so a case expecting false shows that midRateOf clears it rather than
    // leaving it.
    bool found = true;
    EXPECT_DOUBLE_EQ(midRateOf(c.answer, found), c.mid);
    EXPECT_EQ(found, c.found);
  }
}

// One detail row per case: the rate chosen, its USD value and whether it has a rate.
TEST(ProfitLossEngine, DetailRowsByCase) {
  struct Case {
    const char* name;
    In row;
    ProfitLossOptions options;
    // Only used on live runs; admin cases leave it empty and take the rate from the row's
    // currentRate.
    std::vector<double> answer;  // of the rate source for the row's code
    // Open position is sells plus buys, -200 + 500 = 300 for direct GBP live; moveOVP joins only
    // with the recalculation flag, making 400.
    const char* open;
    const char* currentRate;  // "Null" for no rate
    // Direct quotes multiply and the others divide: 300 * 1.25 = 375, 1000000 / 30.7 rounds to
    // 32573.2899; 0.0001 / 2 = 0.00005 rounds to even 0 and 0.0003 / 2 = 0.00015 up to 0.0002.
    const char* profitLoss;
    // False when the row has no usable rate, and also when its start rate is 0 even though the row
    // is still valued, 300 / 1.5 = 200.
    bool rateFound;
    // Commission converts the same way as the amount: 10.5 * 1.25 = 13.125 and 10.5 / 30 = 0.35,
    // while USD's 2 stays 2.
    const char* commissionUSD;
    // Whether the rate source was asked at all; the USD row and ids without a code never are.
    bool asked;
  } cases[] = {
      {"USD is 1 and never asked", {kUsd, 0, 50, -100, 300, 2, 0, 0}, kLive, {}, "200", "1", "200", true, "2", false},
      {"direct GBP live", {kGbp, 0, 100, -200, 500, 0, 1.2, 0}, kLive, {1, 1.24, 1.26}, "300", "1.25", "375", true, "0",
       true},
      {"direct Eur in small letters", {kEur, 0, 0, 0, 1000, 0, 1.1, 0}, kLive, {0, 1.1, 1.1}, "1000", "1.1", "1100",
       true, "0", true},
      {"indirect at the server's rate", {kRub, 0, 0, 0, 1000000, 0, 29, 30.7}, kAdmin, {}, "1000000", "30.7",
       "32573.2899", true, "0", false},
      {"indirect 300 at 1.6", {kRub, 0, 0, 100, 200, 0, 1, 1.6}, kAdmin, {}, "300", "1.6", "187.5", true, "0", false},
      {"unknown rate (0, -1, -1)", {kRub, 0, 0, 0, 700, 10.5, 29, 30}, kLive, {0, -1, -1}, "700", "Null", "0", false,
       "0", true},
      {"refused (-1, -1, -1)", {kRub, 0, 0, 0, 700, 0, 29, 30}, kLive, {-1, -1, -1}, "700", "Null", "0", false, "0",
       true},
      {"no server rate", {kRub, 0, 0, 0, 700, 0, 29, -1}, kAdmin, {}, "700", "Null", "0", false, "0", false},
      {"no start rate: valued, not found", {kRub, 0, 0, 0, 300, 0, 0, 1.5}, kAdmin, {}, "300", "1.5", "200", false, "0",
       false},
      {"commission 10.5 at 1.25 direct", {kGbp, 0, 0, 0, 0, 10.5, 1.2, 1.25}, kAdmin, {}, "0", "1.25", "0", true,
       "13.125", false},
      {"commission 10.5 at 30 indirect", {kRub, 0, 0, 0, 0, 10.5, 29, 30}, kAdmin, {}, "0", "30", "0", true, "0.35",
       false},
      {"half to even down", {kRub, 0, 0, 0, 0.0001, 0, 1, 2}, kAdmin, {}, "0.0001", "2", "0", true, "0", false},
      {"half to even up", {kRub, 0, 0, 0, 0.0003, 0, 1, 2}, kAdmin, {}, "0.0003", "2", "0.0002", true, "0", false},
      {"recalculation adds moveOVP", {kGbp, 0, 100, -200, 500, 0, 1.2, 1.25}, {true, true}, {}, "400", "1.25", "500",
       true, "0", false},
      {"id missing from the list is not USD", {kUnknown, 0, 0, 0, 500, 0, 1, 2}, kAdmin, {}, "500", "2", "250", true,
       "0", false},
      {"id missing from the list: no live rate", {kUnknown, 0, 0, 0, 500, 0, 1, 2}, kLive, {}, "500", "Null", "0",
       false, "0", false},
      {"usd in small letters is asked", {kJpy, 0, 0, 0, 10, 0, 1, 0}, kLive, {1, 1, 1}, "10", "1", "10", true, "0",
       true},
  };
  // Each case runs through all three paths with a fresh FakeRates that answers only for the row's
  // own code.
  for (const Case& c : cases)
    for (Path path : kPaths) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(pathName(path));
    FakeRates rates;
    const QString code = codeOf(c.row.ccy).value_or(QString());
    // Without an answer entry, a question for this code gets the default {0, -1, -1}.
    if (!c.answer.empty()) rates.answers[code] = c.answer;
    Revaluation run({c.row}, c.options, &rates, path);
    // One detail row plus its currency's summary row.
    ASSERT_EQ(run.rows.size(), 2u);
    const auto& r = run.rows[0];
    EXPECT_EQ(money(r.at("OpenPosition")), QString::fromLatin1(c.open));
    EXPECT_EQ(r.at("CurrentRate").isNull() ? QStringLiteral("Null") : QString::number(r.at("CurrentRate").toDouble()),
              QString::fromLatin1(c.currentRate));
    EXPECT_EQ(money(r.at("ProfitLoss")), QString::fromLatin1(c.profitLoss));
    EXPECT_EQ(r.at("RateFound").toBool(), c.rateFound);
    // curComUSD is the run's total; with a single row it is that row's commission in USD.
    EXPECT_EQ(run.totals.curComUSD.toString(), QString::fromLatin1(c.commissionUSD));
    EXPECT_EQ(!rates.asked.empty(), c.asked);
    // With one row the run's total equals that row's ProfitLoss.
    EXPECT_EQ(run.totals.totalProfitLoss.toString(), QString::fromLatin1(c.profitLoss));
    }
}

// Admin run with no rate source: a GBP row on day 3 with four legs, checked field by field.
TEST(ProfitLossEngine, DetailRowFieldsAndFilter) {
  Revaluation run({{kGbp, 3, 100, -200, 500, 1.5, 1.2, 1.25, 4}}, {true, false}, nullptr);
  const auto& r = run.rows.at(0);
  // The 0.4 day added by positions() is gone from the output.
  EXPECT_EQ(r.at("ValDate").toDate().serial, day(3));  // the time of day dropped
  EXPECT_EQ(r.at("Caption").toInt32(), kGbp);
  EXPECT_EQ(money(r.at("StartPosition")), "100");
  EXPECT_DOUBLE_EQ(r.at("StartRate").toDouble(), 1.2);
  EXPECT_EQ(money(r.at("Sell")), "-200");
  EXPECT_EQ(money(r.at("Buy")), "500");
  EXPECT_EQ(money(r.at("Commission")), "1.5");
  EXPECT_EQ(r.at("Deals").toInt64(), 4);
  EXPECT_FALSE(r.at("Summary").toBool());
  EXPECT_TRUE(r.at("NegSumm").isNull());
  // The filter selects the row's currency and its value day as a half-open one-day range.
  EXPECT_EQ(r.at("CurrentFilter").toString(),
            QStringLiteral("Ccy = 826 AND ValDate >= #2026-12-17# AND ValDate < #2026-12-18#"));
}

// A summary's CurrentRate is the detail rates weighted by absolute open position, (100 * 2 + 300 *
// 4) / 400 = 3.5, with the opens 100 and -300 taken before moveOVP is added; StartRate is weighted
// by absolute moveOVP.
TEST(ProfitLossEngine, SummaryRates) {
  {
    SCOPED_TRACE("weighted by the open position before recalculation");
    Revaluation run({{kRub, 0, 40, 0, 100, 0, 3, 2.0}, {kRub, 1, -20, -300, 0, 0, 1, 4.0}}, {true, true}, nullptr);
    // Two detail rows, then the summary at index 2.
    const auto& s = run.rows.at(2);
    EXPECT_TRUE(s.at("Summary").toBool());
    EXPECT_DOUBLE_EQ(s.at("CurrentRate").toDouble(), 3.5);
    EXPECT_NEAR(s.at("StartRate").toDouble(), (40 * 3 + 20 * 1) / 60.0, 1e-12);
    EXPECT_EQ(money(s.at("OpenPosition")), "-180");  // -200 + recalculation 20
    EXPECT_EQ(money(s.at("StartPosition")), "20");
    EXPECT_TRUE(s.at("ValDate").isNull());
    EXPECT_TRUE(s.at("RateFound").isNull());
    EXPECT_EQ(s.at("CurrentFilter").toString(), "Ccy = 643");
  }
  {
    SCOPED_TRACE("no sells, no buys: the last row's rate; no start positions: no start rate");
    // Both open positions are zero, so no row carries weight.
    Revaluation run({{kRub, 0, 0, 0, 0, 0, 3, 2.0}, {kRub, 1, 0, 0, 0, 0, 3, 4.0}}, kAdmin, nullptr);
    EXPECT_DOUBLE_EQ(run.rows.at(2).at("CurrentRate").toDouble(), 4.0);
    EXPECT_TRUE(run.rows.at(2).at("StartRate").isNull());
  }
  {
    SCOPED_TRACE("sells and buys that cancel out: 0");
    // Open here is -5 + 5 = 0, and the expected rate is 0 rather than the row's 2.0.
    Revaluation run({{kRub, 0, 0, -5, 5, 0, 3, 2.0}}, kAdmin, nullptr);
    EXPECT_DOUBLE_EQ(run.rows.at(1).at("CurrentRate").toDouble(), 0.0);
  }
  {
    SCOPED_TRACE("a row without a rate weighs nothing");
    FakeRates rates;
    // {0, -1, -1} leaves the row unvalued, so its 100 carries no weight and the summary rate is 0.
    rates.answers["RUB"] = {0, -1, -1};
    Revaluation run({{kRub, 0, 0, 0, 100, 0, 3, 2.0}}, kLive, &rates);
    EXPECT_DOUBLE_EQ(run.rows.at(1).at("CurrentRate").toDouble(), 0.0);
    EXPECT_EQ(money(run.rows.at(1).at("ProfitLoss")), "0");
  }
}

// The mark is set on the summary row when the group's open position is below zero by even the
// smallest step, -0.0001, and stays false at exactly 0.
TEST(ProfitLossEngine, NegativeSummaryMark) {
  Revaluation neg({{kUsd, 0, 0, -0.0001, 0, 0, 1, 1}}, kAdmin, nullptr);
  EXPECT_TRUE(neg.rows.at(1).at("NegSumm").toBool());
  Revaluation zero({{kUsd, 0, 0, 0, 0, 0, 1, 1}}, kAdmin, nullptr);
  EXPECT_FALSE(zero.rows.at(1).at("NegSumm").toBool());
}

TEST(ProfitLossEngine, TwoGroupsInOrderWithTheirTotals) {
  // Given out of order: the engine sorts by currency and value date.
  Revaluation run({{kRub, 1, 0, 0, 300, 3, 29, 30, 2}, {kGbp, 0, 0, -100, 0, 1, 1.2, 1.25, 3}, {kRub, 0, 0, 0, 600, 0, 29, 30, 5}},
          kAdmin, nullptr);
  ASSERT_EQ(run.rows.size(), 5u);
  const auto caption = [&](std::size_t i) { return run.rows[i].at("Caption").toInt32(); };
  const auto summary = [&](std::size_t i) { return run.rows[i].at("Summary").toBool(); };
  EXPECT_EQ(caption(0), kRub);
  EXPECT_EQ(run.rows[0].at("ValDate").toDate().serial, day(0));
  EXPECT_EQ(run.rows[1].at("ValDate").toDate().serial, day(1));
  EXPECT_TRUE(summary(2) && caption(2) == kRub);
  EXPECT_TRUE(!summary(3) && caption(3) == kGbp);
  EXPECT_TRUE(summary(4) && caption(4) == kGbp);
  // numTable counts currency groups; numDeal sums Deals over every row, 2 + 3 + 5.
  EXPECT_EQ(run.totals.numTable, 2);
  EXPECT_EQ(run.totals.numDeal, 10);
  // (600 + 300) / 30 = 30 for the RUB group; GBP gives -100 * 1.25 = -125, and the run -95.
  EXPECT_EQ(money(run.rows[2].at("ProfitLoss")), "30");
  EXPECT_EQ(money(run.rows[4].at("ProfitLoss")), "-125");
  EXPECT_EQ(run.totals.totalProfitLoss.toString(), "-95");
  EXPECT_EQ(run.totals.curComUSD.toString(), "1.35");  // 3 / 30 + 1 * 1.25
}

// Rates that no rate source should give, and amounts whose value in USD goes beyond
// the largest amount: each such row is left without a rate (RateFound False,
// ProfitLoss 0, no weight, no commission) and the run goes on with the others.
TEST(ProfitLossEngine, ARowWhoseRevaluationOverflowsIsNotValuedAndTheRunGoesOn) {
  // A code table of its own with uppercase "EUR", so each code matches its answer below exactly.
  constexpr std::int32_t kChf = 756, kSek = 752, kNok = 578, kCad = 124;
  const std::map<std::int32_t, QString> codes = {{kGbp, "GBP"}, {kRub, "RUB"}, {kChf, "CHF"},
                                                 {kSek, "SEK"}, {kNok, "NOK"}, {kCad, "CAD"}, {kEur, "EUR"}};
  const auto code = [&](std::int32_t id) -> std::optional<QString> {
    const auto it = codes.find(id);
    return it == codes.end() ? std::nullopt : std::optional<QString>(it->second);
  };
  FakeRates rates;
  // GBP and EUR are direct here and are multiplied; the other codes are divided by the mid rate.
  rates.answers = {{"GBP", {1, 1e308, 1e308}}, {"RUB", {1, 1e-320, 1e-320}}, {"CHF", {1, 2e-4, 2e-4}},
                   {"SEK", {1, 0.5, 0.5}},      {"NOK", {1, 1e-12, 1e-12}},   {"CAD", {1, 1.25, 1.25}},
                   {"EUR", {1, 2, 2}}};
  // CHF gives 1e12 / 2e-4 = 5e15; SEK gives 4e14 / 0.5 = 8e14 per row, kept alone but 1.6e15 for
  // the group; NOK's 10 / 1e-12 = 1e13 fits, but its commission 1e3 / 1e-12 = 1e15 does not; CAD
  // gives (-50 + 100) / 1.25 = 40.
  const std::vector<In> in = {
      {kGbp, 0, 0, 0, 100, 1, 1, 1},           // direct at 1e308: beyond
      {kRub, 0, 0, 0, 100, 1, 1, 1},           // divided by a denormal: beyond
      {kChf, 0, 0, 0, 1e12, 0, 1, 1},          // a rate that is one, an amount too large for it
      {kSek, 0, 0, 0, 4e14, 0, 1, 1},          // 8e14 each, the second beyond the group's sum
      {kSek, 1, 0, 0, 4e14, 0, 1, 1},
      {kNok, 0, 0, 0, 10, 1e3, 1, 1},          // its commission in USD goes beyond
      {kCad, 0, 0, -50, 100, 2, 1, 1},         // an ordinary row
      {kEur, 0, 0, 0, 4e14, 0, 1, 1},          // 8e14 in a later group: the run's total goes beyond
  };
  const auto display = newProfitLossRecordset();
  ProfitLossTotals totals;
  // An out-of-range row must not throw; the run completes, and rateSourceFailure stays empty since
  // these are bad answers, not a failing source.
  ASSERT_NO_THROW(totals = fillProfitLoss(positions(in), display, kLive, code, &rates));
  // Detail rows are keyed by code and value-day offset, so each input row can be found whatever
  // the output order.
  std::map<std::pair<QString, int>, std::map<QString, kv::Value>> detail;
  for (display->moveFirst(); !display->eof(); display->moveNext()) {
    if (display->value(QStringLiteral("Summary")).toBool()) continue;
    const QString c = *code(display->value(QStringLiteral("Caption")).toInt32());
    // ValDate is whole days in the output, so the difference from day(0) is an exact offset.
    const int d = static_cast<int>(display->value(QStringLiteral("ValDate")).toDate().serial - day(0));
    auto& row = detail[{c, d}];
    for (const char* f : {"RateFound", "ProfitLoss", "CurrentRate"})
      row[QString::fromLatin1(f)] = display->value(QString::fromLatin1(f));
  }
  // Unvalued rows still appear: one detail row for each input row.
  ASSERT_EQ(detail.size(), in.size());
  const auto notValued = [&](const char* c, int d) {
    SCOPED_TRACE(std::string(c) + " " + std::to_string(d));
    const auto& row = detail.at({QString::fromLatin1(c), d});
    EXPECT_FALSE(row.at("RateFound").toBool());
    EXPECT_EQ(row.at("ProfitLoss").toCurrency().scaled, 0);
    EXPECT_TRUE(row.at("CurrentRate").isNull());
  };
  for (const char* c : {"GBP", "RUB", "CHF", "NOK"}) notValued(c, 0);
  notValued("SEK", 1);
  EXPECT_TRUE(detail.at({"SEK", 0}).at("RateFound").toBool());
  EXPECT_EQ(money(detail.at({"SEK", 0}).at("ProfitLoss")), "800000000000000");
  EXPECT_EQ(money(detail.at({"CAD", 0}).at("ProfitLoss")), "40");
  EXPECT_EQ(money(detail.at({"EUR", 0}).at("ProfitLoss")), "0");
  EXPECT_FALSE(detail.at({"EUR", 0}).at("RateFound").toBool());
  // SEK day 0 and CAD alone: 800000000000000 + 40.
  EXPECT_EQ(totals.totalProfitLoss.toString(), "800000000000040");
  EXPECT_EQ(totals.curComUSD.toString(), "1.6");  // CAD's 2 / 1.25 alone
  EXPECT_FALSE(totals.rateSourceFailure.has_value());
}

// 300 / 30 + 300 * 1.5 = 10 + 450 = 460, with nothing asked on any path.
TEST(ProfitLossEngine, AdministrativeRatesNeverAskTheRateSource) {
  for (Path path : kPaths) {
    SCOPED_TRACE(pathName(path));
    FakeRates rates;
    Revaluation run({{kRub, 0, 0, 0, 300, 0, 29, 30}, {kGbp, 0, 0, 0, 300, 0, 1, 1.5}}, kAdmin, &rates, path);
    EXPECT_TRUE(rates.asked.empty());
    EXPECT_EQ(run.totals.totalProfitLoss.toString(), "460");
  }
}

// With failAfter 1 the lookup and GetRate paths answer RUB day 0 at 40 and fail on RUB day 1,
// after which rows take the server's 30 and 1.5; the batch path sends all three pairs in one call,
// which fails before any is asked.
TEST(ProfitLossEngine, RateSourceFailingFallsBackToTheServersRates) {
  for (Path path : kPaths) {
    SCOPED_TRACE(pathName(path));
    FakeRates rates;
    rates.answers["RUB"] = {1, 40, 40};
    rates.failAfter = 1;
    Revaluation run({{kRub, 0, 0, 0, 400, 0, 29, 30}, {kRub, 1, 0, 0, 300, 0, 29, 30}, {kGbp, 0, 0, 0, 100, 0, 1, 1.5}},
                    kLive, &rates, path);
    ASSERT_TRUE(run.totals.rateSourceFailure.has_value());
    // The AutomationError's code is carried into the totals.
    EXPECT_EQ(run.totals.rateSourceError, 462);
    // liveRateRows counts the three non-USD rows meant for live rates, whichever rate they ended
    // up with.
    EXPECT_EQ(run.totals.liveRateRows, 3);
    EXPECT_EQ(run.totals.serverRateRows, path == Path::Batch ? 3 : 2);  // which rates the rows took
    EXPECT_EQ(money(run.rows[1].at("ProfitLoss")), "10");    // 300 / 30 server
    EXPECT_EQ(money(run.rows[3].at("ProfitLoss")), "150");   // 100 * 1.5 server
    if (path == Path::Batch) {
      // The one call of the run failed: every row at the server's rates.
      EXPECT_TRUE(rates.asked.empty());
      EXPECT_EQ(money(run.rows[0].at("ProfitLoss")), "13.3333");  // 400 / 30 server
    } else {
      EXPECT_EQ(rates.asked.size(), 1u);  // no question after the failure
      EXPECT_EQ(money(run.rows[0].at("ProfitLoss")), "10");  // 400 / 40 live
    }
  }
}

// A run that needs more than one GetRates call and fails in the second: the pairs of
// the first keep their live rates, the rows after them take the server's, and the
// failure is reported once.
TEST(ProfitLossEngine, ABatchFailingLaterKeepsTheAnswersBeforeIt) {
  // failAfter equal to kBatch lets the first full batch through, since kBatch is not greater than
  // kBatch, and fails the second at kBatch + 10.
  FakeRates rates;
  rates.answers["RUB"] = {1, 40, 40};
  rates.failAfter = static_cast<int>(AutomationRates::kBatch);
  std::vector<In> in;
  // A distinct value day per row makes each row its own pair, kBatch + 10 pairs in all.
  for (int d = 0; d < static_cast<int>(AutomationRates::kBatch) + 10; ++d) in.push_back({kRub, d, 0, 0, 400, 0, 29, 20});
  FakeBatchObject object(rates);
  AutomationRates lookup(&object);
  const auto display = newProfitLossRecordset();
  const ProfitLossTotals totals = fillProfitLoss(positions(in), display, kLive, codeOf, &lookup);
  ASSERT_TRUE(totals.rateSourceFailure.has_value());
  EXPECT_EQ(totals.liveRateRows, static_cast<int>(AutomationRates::kBatch) + 10);
  EXPECT_EQ(totals.serverRateRows, 10);
  EXPECT_EQ(object.batches, 2);
  EXPECT_EQ(rates.asked.size(), AutomationRates::kBatch);
  display->moveFirst();
  EXPECT_EQ(money(display->value(QStringLiteral("ProfitLoss"))), "10");  // 400 / 40 live
  // From the first row, move(kBatch - 1) lands on the last row answered by the first batch; the
  // next row is the first one from the failed batch.
  display->move(static_cast<int>(AutomationRates::kBatch) - 1);
  EXPECT_EQ(money(display->value(QStringLiteral("ProfitLoss"))), "10");
  display->moveNext();
  EXPECT_EQ(money(display->value(QStringLiteral("ProfitLoss"))), "20");  // 400 / 20 server
}

// The same run through each way to the rate source gives the same rows and totals;
// over late binding a pair that two rows share is asked once, and GetRates asks the
// run's pairs in one call.
TEST(ProfitLossEngine, EveryWayToTheRateSourceGivesTheSameRun) {
  // Covers direct and indirect codes, USD, the lowercase "usd" code, an id without a code, and RUB
  // day 0 twice as one shared pair.
  const std::vector<In> in = {
      {kRub, 0, 10, -300, 700, 1.5, 29, 30},  {kRub, 0, 0, 50, 0, 0, 29, 30},  // one pair twice
      {kRub, 1, -5, 0, 900, 0, 28, 31},       {kGbp, 0, 100, -200, 500, 2, 1.2, 1.25},
      {kEur, 2, 0, 0, 1000, 0, 1.1, 1.1},     {kAud, 0, 0, -70, 0, 0.5, 0.6, 0.7},
      {kUsd, 0, 50, -100, 300, 2, 0, 0},      {kJpy, 0, 0, 0, 10, 0, 1, 0},
      {kUnknown, 0, 0, 0, 500, 0, 1, 2},      {kRub, 3, 0, 0, 100, 0, 29, 30},  // no live rate
  };
  const auto fill = [](FakeRates& rates) {
    rates.answers["RUB"] = {1, 30.6, 30.8};
    rates.answers["GBP"] = {1, 1.24, 1.26};
    rates.answers["Eur"] = {0, 1.09, 1.11};
    rates.answers["AUD"] = {1, 0.65, 0.66};
    rates.answers["usd"] = {1, 1, 1};
  };
  // Compared both without and with the second flag.
  for (const ProfitLossOptions options : {kLive, ProfitLossOptions{false, true}}) {
    FakeRates base;
    fill(base);
    const Revaluation expected(in, options, &base, Path::Lookup);
    // The plain lookup asks once per row that has a code and is not USD, repeats included: ten
    // rows less USD and kUnknown.
    EXPECT_EQ(base.asked.size(), 8u);  // every row but USD and the unknown id
    for (Path path : {Path::LateBound, Path::Batch}) {
      SCOPED_TRACE(pathName(path));
      FakeRates rates;
      fill(rates);
      const Revaluation run(in, options, &rates, path);
      // Late binding asks each distinct pair once: the lookup's eight less the repeated RUB day 0.
      EXPECT_EQ(rates.asked.size(), 7u);  // the shared pair once
      ASSERT_EQ(run.rows.size(), expected.rows.size());
      for (std::size_t i = 0; i < run.rows.size(); ++i)
        for (const auto& [field, value] : expected.rows[i])
          EXPECT_TRUE(run.rows[i].at(field).sameAs(value)) << "row " << i << " " << qPrintable(field);
      EXPECT_EQ(run.totals.totalProfitLoss, expected.totals.totalProfitLoss);
      EXPECT_EQ(run.totals.curComUSD, expected.totals.curComUSD);
      EXPECT_EQ(run.totals.numDeal, expected.totals.numDeal);
      EXPECT_EQ(run.totals.numTable, expected.totals.numTable);
    }
  }
}

// The rows at live rates (every currency but USD) and, of them, every row left
// without a value (no current rate, a ProfitLoss of 0: out of the totals), whatever
// the reason; the answers of a feed without fresh rates (state 1 without a side) are
// counted apart. The count is that of the rows without a current rate.
TEST(ProfitLossEngine, RowsAtLiveRatesLeftWithoutAValueAreCountedWhateverTheReason) {
  // notValued counts rows at live rates left without a value; awaited counts answers of state 1
  // with a side missing, which are also among notValued.
  struct Case {
    const char* name;
    std::vector<In> rows;
    std::map<QString, std::vector<double>> answers;
    ProfitLossOptions options;
    int failAfter;
    // For "a run of each": six non-USD rows are live; the three RUB rows at (1, -1, -1), GBP at
    // (0, -1, -1) and kUnknown make five not valued, the RUB rows the three awaited; Eur at 1.1 is
    // valued.
    int live, notValued, awaited;
  } cases[] = {
      {"fed", {{kRub, 0, 0, 0, 300, 0, 29, 30}}, {{"RUB", {1, 30, 30}}}, kLive, -1, 1, 0, 0},
      {"a pair just added (0, -1, -1)", {{kRub, 0, 0, 0, 300, 0, 29, 30}}, {{"RUB", {0, -1, -1}}}, kLive, -1, 1, 1, 0},
      {"a manual row without a rate", {{kGbp, 0, 0, 0, 300, 0, 1.2, 1.3}}, {{"GBP", {0, -1, -1}}}, kLive, -1, 1, 1, 0},
      {"a feed without fresh rates (1, -1, -1)", {{kRub, 0, 0, 0, 300, 0, 29, 30}}, {{"RUB", {1, -1, -1}}}, kLive, -1, 1,
       1, 1},
      {"one side missing", {{kRub, 0, 0, 0, 300, 0, 29, 30}}, {{"RUB", {1, 30, -1}}}, kLive, -1, 1, 1, 1},
      {"refused (-1, -1, -1)", {{kRub, 0, 0, 0, 300, 0, 29, 30}}, {{"RUB", {-1, -1, -1}}}, kLive, -1, 1, 1, 0},
      {"an id the list lacks", {{kUnknown, 0, 0, 0, 500, 0, 1, 2}}, {}, kLive, -1, 1, 1, 0},
      {"beyond the largest amount", {{kRub, 0, 0, 0, 900000000000000, 0, 29, 30}}, {{"RUB", {1, 1e-6, 1e-6}}}, kLive, -1,
       1, 1, 0},
      {"no start rate, valued at a live rate", {{kRub, 0, 0, 0, 300, 0, 0, 30}}, {{"RUB", {1, 30, 30}}}, kLive, -1, 1, 0,
       0},
      {"the rate source failed, no server rate", {{kRub, 0, 0, 0, 300, 0, 29, -1}}, {}, kLive, 0, 1, 1, 0},
      {"USD is never left out", {{kUsd, 0, 0, 0, 300, 0, 0, 0}}, {}, kLive, -1, 0, 0, 0},
      {"the server's rates", {{kRub, 0, 0, 0, 300, 0, 29, -1}}, {}, kAdmin, -1, 0, 0, 0},
      {"a run of each",
       {{kUsd, 0, 0, 0, 300, 0, 0, 0},
        {kRub, 0, 0, 0, 300, 0, 29, 30},
        {kRub, 1, 0, 0, 300, 0, 29, 30},
        {kRub, 2, 0, 0, 300, 0, 29, 30},
        {kGbp, 0, 0, 0, 300, 0, 1.2, 1.3},
        {kUnknown, 0, 0, 0, 500, 0, 1, 2},
        {kEur, 0, 0, 0, 300, 0, 1.1, 1.1}},
       {{"RUB", {1, -1, -1}}, {"GBP", {0, -1, -1}}, {"Eur", {1, 1.1, 1.1}}},
       kLive,
       -1,
       6,
       5,
       3},
  };
  for (const Case& c : cases)
    for (Path path : kPaths) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(pathName(path));
      FakeRates rates;
      rates.answers = c.answers;
      // failAfter 0 makes the very first question throw; -1 never throws.
      rates.failAfter = c.failAfter;
      const Revaluation run(c.rows, c.options, &rates, path);
      EXPECT_EQ(run.totals.liveRateRows, c.live);
      EXPECT_EQ(run.totals.notValuedRows, c.notValued);
      EXPECT_EQ(run.totals.awaitedRateRows, c.awaited);
      int withoutRate = 0;
      for (const auto& r : run.rows)
        if (!r.at("Summary").toBool() && r.at("CurrentRate").isNull()) ++withoutRate;
      // On admin runs a row can have a null CurrentRate without being counted, as "the server's
      // rates" case shows with liveRateRows 0.
      if (!c.options.withAdminRate) {
        EXPECT_EQ(run.totals.notValuedRows, withoutRate);
      }
    }
}

// A live run with no rate source takes the row's server rate: 300 / 30 = 10.
TEST(ProfitLossEngine, NoRateSourceUsesTheServersRates) {
  Revaluation run({{kRub, 0, 0, 0, 300, 0, 29, 30}}, kLive, nullptr);
  EXPECT_EQ(money(run.rows[0].at("ProfitLoss")), "10");
}

// No input rows give neither detail nor summary rows, and no groups.
TEST(ProfitLossEngine, EmptyPositionsGiveNoRows) {
  Revaluation run({}, kAdmin, nullptr);
  EXPECT_TRUE(run.rows.empty());
  EXPECT_EQ(run.totals.numTable, 0);
}

#include "profitloss_test.moc"
