// The deposit engine: the overnight-equivalent rate, the tax rule, the day's margin
// and the rows it makes of currency groups, with the worked examples.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "analysis/views/depomargin.h"

using namespace kv::analysis::views::depo;

namespace {

// Collects every line a LogSink receives, with the number passed beside it; the sink captures
// this, so the LogLines must outlive every call made through it.
struct LogLines {
  std::vector<std::pair<int, QString>> lines;
  LogSink sink() {
    return [this](int n, const QString& t) { lines.emplace_back(n, t); };
  }
};

// A deposit of a currency group: given or taken, amount, rate in percent, days.
Deal deal(std::int32_t ccy, bool given, double volume, double ratePercent, int days) {
  Deal d;
  d.ccy = ccy;
  // A rate of 1.0 makes the USD margin equal the margin in the currency, and 360 is the day basis;
  // rated() overrides both.
  d.currentRate = 1.0;
  d.depoBase = 360;
  // 2 marks a given deposit and 1 a taken one; ANullPayReceiveIsATakenDeposit shows that a null
  // also counts as taken.
  d.payReceive = kv::Value(std::int32_t(given ? 2 : 1));
  d.volume = kv::Value(volume);
  d.rate = kv::Value(ratePercent);
  d.duration = days;
  return d;
}

// Hands walkGroups pointers into deals in their given order; they stay valid because the walk
// finishes inside this call.
Walk walk(const std::vector<Deal>& deals, bool withTaxe = false, LogLines* log = nullptr) {
  std::vector<const Deal*> order;
  for (const Deal& d : deals) order.push_back(&d);
  Walk w;
  // Without a LogLines, an empty LogSink is passed, so failures go unrecorded.
  walkGroups(order, withTaxe, log ? log->sink() : LogSink(), w);
  return w;
}

// The overnight equivalent with an empty sink, for the expected values below.
double E(int base, double rate, int days) { return DepoEquivalentRate(base, rate, days, {}); }

}  // namespace

TEST(DepoMarginTest, WorkedExamples) {
  // The overnight equivalent of 5 % for 30 days on a 360-day year.
  EXPECT_NEAR(E(360, 0.05, 30), 0.0498996, 5e-8);
  // A one-day deposit is its own overnight rate.
  EXPECT_NEAR(E(365, 0.07, 1), 0.07, 1e-12);

  struct TaxCase {
    double rate, cap, factor, expected;
  };
  // Worked: 12 % against a 10 % cap at 0.5 gives 0.12 + 0.02 × 0.5 = 0.13; a factor of zero or
  // below leaves the rate as it is.
  const TaxCase cases[] = {
      {0.12, 0.10, 0.5, 0.13},  // the part above the cap is charged again at half
      {0.09, 0.10, 0.5, 0.09},  // below the cap: unchanged
      {0.10, 0.10, 0.5, 0.10},  // at the cap: unchanged
      {0.12, 0.10, 0.0, 0.12},  // no factor: no tax
      {0.12, 0.10, -1.0, 0.12},
  };
  for (const TaxCase& c : cases)
    EXPECT_NEAR(TaxAdjustedTakeRate(c.rate, c.cap, c.factor), c.expected, 1e-12)
        << c.rate << " cap " << c.cap << " factor " << c.factor;
}

TEST(DepoMarginTest, WhatCannotBeComputedIsLoggedAndCountsAsZero) {
  LogLines log;
  EXPECT_EQ(DepoEquivalentRate(360, 0.05, 0, log.sink()), 0);   // no term
  EXPECT_EQ(DepoEquivalentRate(0, 0.05, 30, log.sink()), 0);    // no day basis
  EXPECT_EQ(DepoEquivalentRate(360, -20.0, 30, log.sink()), 0); // a power of a negative base
  // Each failed call adds exactly one line.
  ASSERT_EQ(log.lines.size(), 3u);
  // first is the number sent with the line, second its text.
  EXPECT_EQ(log.lines[0].first, 11);
  EXPECT_TRUE(log.lines[0].second.startsWith(QStringLiteral("Error Retrive Depo Rate O/N, Rate = 0.05; Base = 360; Duration = 0\r")))
      << log.lines[0].second.toStdString();
  EXPECT_EQ(log.lines[2].first, 5);

  // Worked for the second call: only the smaller side, 6e6, is matched, so (0.0498996 − 0.0399357)
  // × 6e6 / 360 = 59783.4 / 360 = 166.065.
  log.lines.clear();
  EXPECT_EQ(DepoInterestPL(0.05, 0.04, kv::Currency::fromDouble(1e6), kv::Currency::fromDouble(2e6), 0, log.sink()),
            kv::Currency{});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].second.startsWith(QStringLiteral("Error Retrive PL By Ccy\r")));
  // The matched volume's day at the rate difference, to four decimals.
  EXPECT_EQ(DepoInterestPL(0.0498996, 0.0399357, kv::Currency::fromDouble(1e7), kv::Currency::fromDouble(6e6), 360, {}),
            kv::Currency::fromDouble(166.065));
}

// One currency group: what the row holds.
struct GroupCase {
  // NaN in any expected double means the row's field must be empty rather than zero.
  const char* name;
  std::vector<Deal> deals;
  bool withTaxe;
  // Expected fields; NaN: the field stays empty.
  double amntGiven, rateGiven, amntTaken, rateTaken, plInCcy, plInUsd, position, ratePosition;
  bool negSumm, rateFound;
  // How many lines the walk should send to the log for this group.
  int logged;
};

TEST(DepoMarginTest, RowsOfOneCurrencyGroup) {
  const double none = std::nan("");
  // The same values E(360, 0.05, 30) and E(360, 0.04, 30) give, written out to keep the table
  // readable.
  const double eg = 0.04989957975340964, et = 0.039935696031392354;  // 5 % and 4 % for 30 days
  // The two tax cases use identical deals and differ only in withTaxe, so the taxes change the row
  // only when it is set.
  const auto taxed = [](Deal d, double give, double take, double cap) {
    d.giveTax = give;
    d.takeTax = take;
    d.maxTakeRate = cap;
    return d;
  };
  // A current rate of 0 leaves rateFound false and the USD margin 0 while the margin in the
  // currency stays empty.
  const auto rated = [](Deal d, double currentRate, int base) {
    d.currentRate = currentRate;
    d.depoBase = base;
    return d;
  };
  // Worked for the first case: position = 6e6 taken − 1e7 given = −4e6, hence negSumm; its rate is
  // (1e7 × eg − 6e6 × et) / 4e6 ≈ 0.0648454. In the EUR case the USD margin is 166.0647 / 0.926 ≈
  // 179.3355.
  const std::vector<GroupCase> cases = {
      {"given and taken", {deal(840, true, 1e7, 5, 30), deal(840, false, 6e6, 4, 30)}, false,
       1e7, eg, 6e6, et, 166.0647, 166.0647, -4e6, 0.06484540533643557, true, true, 0},
      {"the margin in USD at the currency's rate",
       {rated(deal(978, true, 1e7, 5, 30), 0.926, 360), rated(deal(978, false, 6e6, 4, 30), 0.926, 360)}, false,
       1e7, eg, 6e6, et, 166.0647, 179.3355, -4e6, 0.06484540533643557, true, true, 0},
      {"given only", {deal(840, true, 1e7, 5, 30)}, false,
       1e7, eg, 0, none, none, none, -1e7, eg, true, true, 0},
      {"given only without a rate of the currency", {rated(deal(840, true, 1e7, 5, 30), 0, 360)}, false,
       1e7, eg, 0, none, none, 0, -1e7, eg, true, false, 0},
      {"taken only", {deal(840, false, 6e6, 4, 30)}, false,
       0, none, 6e6, et, none, none, 6e6, et, false, true, 0},
      {"equal sides: no position rate", {deal(840, true, 5e6, 5, 30), deal(840, false, 5e6, 5, 30)}, false,
       5e6, eg, 5e6, eg, 0, 0, 0, none, false, true, 0},
      {"taxes: 12 % taken with a cap of 10 % at half counts as 13 %; 20 % off the given rate",
       {taxed(deal(643, true, 1e7, 5, 30), 0.2, 0.5, 0.10), deal(643, false, 1e7, 12, 30)}, true,
       1e7, 0.8 * eg, 1e7, E(360, 0.13, 30), 1e7 * (0.8 * eg - E(360, 0.13, 30)) / 360,
       1e7 * (0.8 * eg - E(360, 0.13, 30)) / 360, 0, none, false, true, 0},
      {"the same without taxes",
       {taxed(deal(643, true, 1e7, 5, 30), 0.2, 0.5, 0.10), deal(643, false, 1e7, 12, 30)}, false,
       1e7, eg, 1e7, E(360, 0.12, 30), 1e7 * (eg - E(360, 0.12, 30)) / 360, 1e7 * (eg - E(360, 0.12, 30)) / 360, 0,
       none, false, true, 0},
      {"a deal without term counts its amount, not its rate", {deal(840, true, 1e7, 5, 30), deal(840, true, 1e7, 5, 0)},
       false, 2e7, eg / 2, 0, none, none, none, -2e7, eg / 2, true, true, 1},
      {"a deal at 0 % lowers the average, nothing logged", {deal(840, false, 6e6, 4, 30), deal(840, false, 6e6, 0, 30)},
       false, 0, none, 1.2e7, et / 2, none, none, 1.2e7, et / 2, false, true, 0},
      {"no volume at all", {deal(840, true, 0, 5, 30), deal(840, false, 0, 4, 30)}, false,
       0, none, 0, none, none, none, 0, none, false, true, 0},
  };
  // The tolerance is 1e-4 or a relative 1e-9, whichever is larger; the ASSERT_FALSE leaves only
  // this lambda, not the test.
  const auto check = [](const kv::Value& v, double expected, const char* field, const char* name) {
    if (std::isnan(expected)) {
      EXPECT_TRUE(v.isEmpty()) << name << ": " << field << " is " << v.toStringOr().toStdString();
    } else {
      ASSERT_FALSE(v.isEmpty()) << name << ": " << field;
      EXPECT_NEAR(v.toDouble(), expected, std::max(1e-4, std::fabs(expected) * 1e-9)) << name << ": " << field;
    }
  };
  // Every case is a single currency group, so each walk must make exactly one row.
  for (const GroupCase& c : cases) {
    LogLines log;
    const Walk w = walk(c.deals, c.withTaxe, &log);
    ASSERT_EQ(w.rows.size(), 1u) << c.name;
    const MarginRow& r = w.rows.front();
    check(r.amntGiven, c.amntGiven, "AmntGiven", c.name);
    check(r.rateGiven, c.rateGiven, "RateGiven", c.name);
    check(r.amntTaken, c.amntTaken, "AmntTaken", c.name);
    check(r.rateTaken, c.rateTaken, "RateTaken", c.name);
    check(r.plInCcy, c.plInCcy, "PLinCcy", c.name);
    check(r.plInUsd, c.plInUsd, "PLinUSD", c.name);
    check(r.position, c.position, "Position", c.name);
    check(r.ratePosition, c.ratePosition, "RatePosition", c.name);
    EXPECT_EQ(r.negSumm, c.negSumm) << c.name;
    EXPECT_EQ(r.rateFound, c.rateFound) << c.name;
    // deals counts every input deal, including one whose term is zero.
    EXPECT_EQ(r.deals, static_cast<std::int64_t>(c.deals.size())) << c.name;
    EXPECT_EQ(static_cast<int>(log.lines.size()), c.logged) << c.name;
    // Amounts are four-decimal amounts, the margin included.
    EXPECT_EQ(r.amntGiven.type(), kv::VarType::Currency) << c.name;
    // With one row, the walk's total is that row's USD margin, or zero when the row has none.
    if (!r.plInUsd.isEmpty()) {
      EXPECT_EQ(r.plInUsd.type(), kv::VarType::Currency) << c.name;
      EXPECT_EQ(w.totalPLinUSD, r.plInUsd.toCurrency()) << c.name;
    } else {
      EXPECT_EQ(w.totalPLinUSD, kv::Currency{}) << c.name;
    }
  }
}

// A group is a run of adjacent deals in one currency, so USD after EUR starts a new row instead of
// joining the first.
TEST(DepoMarginTest, GroupsAreRunsOfAdjacentDealsOfOneCurrency) {
  // USD, EUR and USD again: three rows, two of them USD; the total adds every row.
  const Walk w = walk({deal(840, true, 1e7, 5, 30), deal(840, false, 6e6, 4, 30), deal(978, true, 2e6, 3, 7),
                       deal(978, false, 2e6, 2, 7), deal(840, true, 1e6, 5, 30), deal(840, false, 1e6, 4, 30)});
  ASSERT_EQ(w.rows.size(), 3u);
  EXPECT_EQ(w.rows[0].ccy, 840);
  EXPECT_EQ(w.rows[1].ccy, 978);
  EXPECT_EQ(w.rows[2].ccy, 840);
  EXPECT_EQ(w.groups, 3);
  EXPECT_EQ(w.deals, 6);
  kv::Currency sum{};
  for (const MarginRow& r : w.rows) sum = sum + r.plInUsd.toCurrency();
  EXPECT_EQ(w.totalPLinUSD, sum);
  // 3 % given against 2 % taken on equal amounts gives the EUR row a positive margin.
  EXPECT_GT(w.rows[1].plInUsd.toDouble(), 0);
  // currencyFilter builds the filter text that selects a currency's deals.
  EXPECT_EQ(currencyFilter(840), QStringLiteral("Ccy = 840"));
}

TEST(DepoMarginTest, ANullPayReceiveIsATakenDeposit) {
  // Made as a given deal, so an amount landing on the taken side can only come from the null
  // payReceive.
  Deal d = deal(840, true, 1e6, 5, 30);
  d.payReceive = kv::Value::null();
  const Walk w = walk({d});
  ASSERT_EQ(w.rows.size(), 1u);
  EXPECT_EQ(w.rows[0].amntTaken.toCurrency(), kv::Currency::fromDouble(1e6));
  EXPECT_EQ(w.rows[0].amntGiven.toCurrency(), kv::Currency{});
}
