/*
 * Computes the deposit margin per currency group, from result rows to margin rows. readDeals turns
 * each row of an open result into a Deal; the caller passes pointers to these deals to walkGroups.
 * walkGroups folds each run of adjacent deals of one currency into one MarginRow through
 * DepoEquivalentRate, TaxAdjustedTakeRate and DepoInterestPL. The walk adds to the counters and
 * the USD total already in the Walk it is given, so each new run needs a fresh Walk. Arithmetic
 * errors are raised as automation errors; the two formulas catch them and log them, and the walk's
 * steps catch the rest.
 */
#include "analysis/views/depomargin.h"

#include <algorithm>
#include <cmath>

#include "analysis/views/viewbase.h"
#include "automation/error.h"

namespace kv::analysis::views::depo {

namespace {

double checkedDivide(double a, double b) {
  // Raising here keeps a zero divisor from turning into an infinite rate; both callers log the
  // error and return 0.
  if (b == 0) kv::raise(kv::err::DivisionByZero);
  return a / b;
}

std::int32_t dayOf(const kv::Value& v) {
  try {
    // Null, Empty, or a value that cannot be read as a date all give day 0.
    if (v.isNull() || v.isEmpty()) return 0;
    return v.toDate().day();
  } catch (const kv::AutomationError&) {
    return 0;
  }
}

}  // namespace

double DepoEquivalentRate(int depoBase, double rate, int duration, const LogSink& log) {
  try {
    const double x = checkedDivide(duration * rate, depoBase);
    const double y = checkedDivide(1.0, duration);
    // A negative base has no real power for a fractional exponent; with d = 1 the exponent is 1,
    // so the power is taken as it is.
    if (1 + x < 0 && y != std::floor(y)) kv::raise(kv::err::InvalidProcedureCall);
    // For example, with B = 360, r = 0.036 and d = 30: x = 0.003, y = 1/30, p ≈ 1.0000999, and the
    // result ≈ 0.035946. A d or B of 0 fails in checkedDivide and gives a logged 0.
    const double p = std::pow(1 + x, y);
    const double result = (p - 1) * depoBase;
    if (!std::isfinite(result)) kv::raise(kv::err::Overflow);
    return result;
  } catch (const kv::AutomationError& e) {
    if (log)
      log(e.number(), QStringLiteral("Error Retrive Depo Rate O/N, Rate = %1; Base = %2; Duration = %3\r%4")
                          .arg(QString::number(rate, 'g', 15))
                          .arg(depoBase)
                          .arg(duration)
                          .arg(e.description()));
    return 0;
  }
}

double TaxAdjustedTakeRate(double rate, double maxTakeRate, double takeTax) {
  // For example, a rate of 0.05 with a cap of 0.03 and a factor of 0.2 gives (0.05 - 0.03) * 0.2 +
  // 0.05 = 0.054; a rate at or under the cap is kept unchanged.
  if (takeTax <= 0) return rate;
  if (maxTakeRate >= rate) return rate;
  return (rate - maxTakeRate) * takeTax + rate;
}

kv::Currency DepoInterestPL(double rateGiven, double rateTaken, kv::Currency given, kv::Currency taken, int depoBase,
                            const LogSink& log) {
  try {
    const kv::Currency matched = std::min(given, taken);
    // For example, given 1,000,000 and taken 800,000 at rates 0.05 and 0.03 on base 360: 800,000 *
    // 0.02 / 360 = 44.4444. A zero base is logged and yields a default amount.
    return kv::Currency::fromDouble(checkedDivide(matched.toDouble() * (rateGiven - rateTaken), depoBase));
  } catch (const kv::AutomationError& e) {
    if (log) log(e.number(), QStringLiteral("Error Retrive PL By Ccy\r%1").arg(e.description()));
    return {};
  }
}

bool Deal::given() const {
  try {
    // A PayReceive of 2 marks a given deposit; any other value, or one that cannot be compared,
    // counts as taken.
    return kv::compare(payReceive, kv::Value(std::int32_t(2))) == 0;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

std::vector<Deal> readDeals(const kv::ado::RecordsetPtr& rs) {
  std::vector<Deal> out;
  if (!rs || rs->state() != kv::ado::adStateOpen) return out;
  const auto col = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int ccy = col("Ccy"), giveTax = col("GiveTax"), takeTax = col("TakeTax"), maxTake = col("MaxTakeRate"),
            current = col("CurrentRate"), base = col("DepoBase"), pay = col("PayReceive"), volume = col("Volume"),
            rate = col("Rate"), duration = col("Duration"), start = col("ValDate"), maturity = col("MatDate");
  // A negative record count reserves nothing.
  out.reserve(static_cast<std::size_t>(std::max<long>(0, rs->recordCount())));
  // An empty result returns before moveFirst is called.
  if (rs->eof() && rs->bof()) return out;
  rs->moveFirst();
  for (; !rs->eof(); rs->moveNext()) {
    Deal d;
    d.ccy = fieldOrZero(rs, ccy).toInt32Or(0);
    d.giveTax = fieldOrZero(rs, giveTax).toDoubleOr(0);
    d.takeTax = fieldOrZero(rs, takeTax).toDoubleOr(0);
    d.maxTakeRate = fieldOrZero(rs, maxTake).toDoubleOr(0);
    d.currentRate = fieldOrZero(rs, current).toDoubleOr(0);
    d.depoBase = fieldOrZero(rs, base).toInt32Or(0);
    d.payReceive = fieldOrZero(rs, pay);
    d.volume = fieldOrZero(rs, volume);
    d.rate = fieldOrZero(rs, rate);
    d.duration = fieldOrZero(rs, duration).toInt32Or(0);
    // A date column missing from the result leaves the day at 0 instead of reading at a negative
    // index.
    d.start = start >= 0 ? dayOf(rs->value(start)) : 0;
    d.maturity = maturity >= 0 ? dayOf(rs->value(maturity)) : 0;
    out.push_back(std::move(d));
  }
  return out;
}

QString currencyFilter(std::int32_t ccy) { return QStringLiteral("Ccy = %1").arg(ccy); }

void walkGroups(const std::vector<const Deal*>& deals, bool withTaxe, const LogSink& log, Walk& out) {
  std::size_t i = 0;
  while (i < deals.size()) {
    const Deal& first = *deals[i];
    kv::Currency given{}, taken{};
    double sumGiven = 0, sumTaken = 0;
    std::int64_t count = 0;
    ++out.groups;
    // The first deal's taxes, rate and day basis stand for the whole group. Without withTaxe, the
    // taxes and the cap are 0, so TaxAdjustedTakeRate returns the rate unchanged.
    const double giveTax = withTaxe ? first.giveTax : 0;
    const double takeTax = withTaxe ? first.takeTax : 0;
    const double maxTakeRate = withTaxe ? first.maxTakeRate : 0;
    const double currentRate = first.currentRate;
    const int base = first.depoBase;
    const std::int32_t ccy = first.ccy;
    for (; i < deals.size() && deals[i]->ccy == ccy; ++i) {
      const Deal& d = *deals[i];
      ++count;
      // Each step on its own: a deal whose amount cannot be added still adds its rate.
      kv::Steps step;
      double rate = 0;
      // Rates arrive in percent: 3.6 becomes 0.036.
      step([&] { rate = d.rate.toDouble() / 100; });
      if (d.given()) {
        step([&] { given = given + d.volume.toCurrency(); });
        // Given deals use the raw rate; only taken deals go through the tax adjustment first.
        const double e = DepoEquivalentRate(base, rate, d.duration, log);
        step([&] { sumGiven += d.volume.toDouble() * e; });
      } else {
        step([&] { taken = taken + d.volume.toCurrency(); });
        const double t = TaxAdjustedTakeRate(rate, maxTakeRate, takeTax);
        const double e = DepoEquivalentRate(base, t, d.duration, log);
        step([&] { sumTaken += d.volume.toDouble() * e; });
      }
    }

    MarginRow row;
    kv::Steps step;
    row.ccy = ccy;
    row.amntGiven = kv::Value(given);
    // The averages weight each equivalent rate by volume: 100 at 0.04 and 300 at 0.02 give (4 + 6)
    // / 400 = 0.025, before the factor (1 - giveTax). A side with a zero amount is skipped, and
    // its rate stays Empty.
    if (given != kv::Currency{}) step([&] { row.rateGiven = kv::Value((1 - giveTax) * sumGiven / given.toDouble()); });
    row.amntTaken = kv::Value(taken);
    if (taken != kv::Currency{}) step([&] { row.rateTaken = kv::Value(sumTaken / taken.toDouble()); });
    // The margin needs both rates: a group with deals on one side only has none.
    step([&] {
      if (row.rateGiven.isEmpty() || row.rateTaken.isEmpty()) kv::raise(kv::err::TypeMismatch);
      row.plInCcy = kv::Value(DepoInterestPL(row.rateGiven.toDouble(), row.rateTaken.toDouble(), given, taken, base, log));
    });
    step([&] {
      // Without a USD rate, the USD margin is written as 0 rather than left Empty.
      if (currentRate == 0) {
        row.plInUsd = kv::Value(kv::Currency{});
        return;
      }
      if (row.plInCcy.isEmpty()) kv::raise(kv::err::TypeMismatch);
      row.plInUsd = kv::Value(kv::Currency::fromDouble(row.plInCcy.toDouble() / currentRate));
    });
    kv::Currency position{};
    step([&] {
      position = taken - given;
      row.position = kv::Value(position);
    });
    // The position rate is the difference of the weighted sums over the position, taken as a
    // magnitude; a zero position leaves it Empty.
    if (!row.position.isEmpty() && position != kv::Currency{})
      step([&] {
        row.ratePosition = kv::Value(std::fabs((sumTaken - (1 - giveTax) * sumGiven) / position.toDouble()));
      });
    step([&] {
      // Only groups with a USD margin add to the total.
      if (!row.plInUsd.isEmpty()) out.totalPLinUSD = out.totalPLinUSD + row.plInUsd.toCurrency();
    });
    row.deals = count;
    // A failed position step leaves the position at 0, so the row is not marked negative.
    row.negSumm = position < kv::Currency{};
    row.rateFound = currentRate != 0 && base != 0;
    out.deals += static_cast<int>(count);
    out.rows.push_back(std::move(row));
  }
}

}  // namespace kv::analysis::views::depo
