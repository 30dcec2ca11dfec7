/*
 * Revalues the profit-and-loss positions into the display recordset. revalue first reads every
 * position row into memory, sorted by currency and day. It then settles, once per run, whether the
 * live rate source or the server's CurrentRate values the non-USD rows, and walks each currency's
 * rows, appending one detail row per position and a summary row at the end of the group. Per-group
 * sums build up in a Group and enter the run's totals only after that group's summary row is
 * appended. fillProfitLoss wraps the walk, so an AutomationError stops it with the rows and totals
 * so far kept.
 */
#include "analysis/views/profitlossengine.h"

#include <cmath>
#include <optional>

#include "analysis/views/rowfilter.h"
#include "analysis/views/viewbase.h"
#include "automation/error.h"

namespace kv::analysis::views {

using namespace kv::ado;

namespace {

// Slots of the row buffer `out`, in the same order as the fields of newProfitLossRecordset, so
// appendRow(out) puts each value under its field; fCount, 15, sizes the buffer.
enum Field {
  fValDate, fStartPosition, fStartRate, fSell, fBuy, fOpenPosition, fCurrentRate, fProfitLoss, fCommission, fDeals,
  fCaption, fSummary, fRateFound, fNegSumm, fCurrentFilter, fCount
};

// Works on the scaled integer: a negative amount is negated, any other is returned as it is.
kv::Currency abs(kv::Currency c) { return c.scaled < 0 ? -c : c; }

// Adds a double to an amount; the sum goes to four decimals, half to even.
kv::Currency plus(kv::Currency sum, double add) { return kv::Currency::fromDouble(sum.toDouble() + add); }

// One row of the positions, as the engine reads it: a Null or unreadable column is 0.
struct Position {
  std::int32_t ccy = 0;
  // The value date as a whole-day serial: floor drops the time of day, so 45000.75 becomes 45000.
  double day = 0;
  kv::Currency moveOVP{}, sell{}, buy{}, commission{};
  std::int64_t deals = 0;
  double startRate = 0, currentRate = 0;
};

// Field indexes are looked up by name once per run, so read reaches the columns by index on each
// row.
struct Columns {
  int caption, valDate, moveOVP, sell, buy, deals, commission, startRate, currentRate;
  explicit Columns(const RecordsetPtr& rs) {
    const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
    caption = idx("Caption");
    valDate = idx("ValDate");
    moveOVP = idx("moveOVP");
    sell = idx("Sell");
    buy = idx("Buy");
    deals = idx("Deals");
    commission = idx("Comission");
    startRate = idx("StartRate");
    currentRate = idx("CurrentRate");
  }
  Position read(const RecordsetPtr& rs, bool withServerRate) const {
    Position p;
    p.ccy = fieldOrZero(rs, caption).toInt32();
    p.day = std::floor(fieldOrZero(rs, valDate).toDate().serial);
    p.moveOVP = fieldOrZero(rs, moveOVP).toCurrency();
    p.sell = fieldOrZero(rs, sell).toCurrency();
    p.buy = fieldOrZero(rs, buy).toCurrency();
    p.deals = fieldOrZero(rs, deals).toInt64();
    p.commission = fieldOrZero(rs, commission).toCurrency();
    p.startRate = fieldOrZero(rs, startRate).toDouble();
    if (withServerRate) p.currentRate = fieldOrZero(rs, currentRate).toDouble();
    return p;
  }
};

// A row revalued: its value in USD and the group's sums with it.
struct Valued {
  kv::Currency profitLoss{}, groupProfitLoss{}, groupCommissionUSD{};
};

// What one currency adds up.
struct Group {
  kv::Currency start{}, sell{}, buy{}, commission{}, commissionUSD{}, startWeight{}, openWeight{}, recalc{},
      profitLoss{};
  double weightedStart = 0, weightedCurrent = 0, lastRate = 0;
  std::int64_t deals = 0;
};

}  // namespace

// Worked cases: {1, 1.10, 1.12} gives 1.11 with found true; {2, 1.10, 1.12}, {1, 1.10} and {0, -1,
// 1.12} give 0 with found false. A NaN side also fails the >= 0 test.
double midRateOf(const std::vector<double>& answer, bool& found) {
  found = false;
  if (answer.size() < 3) return 0;
  if (answer[0] != 0 && answer[0] != 1) return 0;
  const double bid = answer[1], ask = answer[2];
  if (!(bid >= 0) || !(ask >= 0)) return 0;
  found = true;
  return (bid + ask) / 2;
}

// The code is upper-cased first, so eur counts as EUR.
bool IsDirectQuote(const QString& code) {
  const QString c = code.toUpper();
  return c == QLatin1String("GBP") || c == QLatin1String("EUR") || c == QLatin1String("AUD");
}

// Amount, rate, date and count fields are fixed-size and nullable; the variant and boolean fields
// are not fixed. The table is built once, and its order must match the Field enum.
RecordsetPtr newProfitLossRecordset() {
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  static const FieldSpec kFields[] = {
      {"ValDate", adDate, 8, fixed},      {"StartPosition", adCurrency, 8, fixed}, {"StartRate", adDouble, 8, fixed},
      {"Sell", adCurrency, 8, fixed},     {"Buy", adCurrency, 8, fixed},           {"OpenPosition", adCurrency, 8, fixed},
      {"CurrentRate", adDouble, 8, fixed}, {"ProfitLoss", adCurrency, 8, fixed},   {"Commission", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},      {"Caption", adVariant, 0, plain},        {"Summary", adBoolean, 0, plain},
      {"RateFound", adBoolean, 0, plain}, {"NegSumm", adBoolean, 0, plain},        {"CurrentFilter", adVariant, 0, plain},
  };
  RecordsetPtr rs = Recordset::create();
  for (const FieldSpec& f : kFields) rs->appendField(QString::fromLatin1(f.name), f.type, f.size, f.attributes);
  rs->open();
  return rs;
}

namespace {

// The run of fillProfitLoss: what it has counted so far is in `totals` when it throws.
void revalue(const RecordsetPtr& positions, const RecordsetPtr& display, const ProfitLossOptions& options,
             const std::function<std::optional<QString>(std::int32_t)>& codeOf, RateLookup* rates,
             ProfitLossTotals& totals) {
  // Sorting by Caption keeps each currency's rows together, which both the group loop and the
  // one-entry code cache below rely on.
  positions->setSort(QStringLiteral("Caption, ValDate"));
  // With no positions, the display and the totals are left untouched.
  if (positions->bof() && positions->eof()) return;
  const Columns col(positions);
  // The server's rate is read while it is the one used, and kept as the fallback
  // when the rate source fails during the run.
  std::vector<Position> rows;
  // recordCount can be negative when the count is unknown, so it is clamped to 0 before reserving.
  rows.reserve(static_cast<std::size_t>(std::max<long>(positions->recordCount(), 0)));
  for (positions->moveFirst(); !positions->eof(); positions->moveNext()) rows.push_back(col.read(positions, true));

  // Codes by id, looked up once per currency.
  std::vector<std::pair<std::int32_t, std::optional<QString>>> codes;
  // Checks only against the last id asked for, so with the rows sorted by currency, codeOf runs
  // once per currency in each pass; each returned reference is used before the next call.
  const auto code = [&](std::int32_t id) -> const std::optional<QString>& {
    if (codes.empty() || codes.back().first != id) codes.emplace_back(id, codeOf(id));
    return codes.back().second;
  };
  // Live rates are used only when the server's rate is not chosen; once the rate source throws,
  // live stays false for the rest of the run.
  bool live = !options.withAdminRate;
  if (live && rates) {
    std::vector<RateLookup::Request> requests;
    for (const Position& p : rows) {
      const std::optional<QString>& c = code(p.ccy);
      // Only rows with a known code other than USD need a live rate, and they are requested in row
      // order.
      if (c && *c != QLatin1String("USD")) requests.push_back({*c, kv::Date::fromSerial(p.day)});
    }
    try {
      rates->prefetch(requests);
    } catch (const kv::AutomationError& e) {
      totals.rateSourceFailure = e.description();
      totals.rateSourceError = e.number();
      live = false;
    }
  }

  // Room for every detail row, plus a quarter more and 8 for the summary rows: 100 rows reserve
  // 133.
  display->reserve(rows.size() + rows.size() / 4 + 8);
  // One buffer is reused for every append; each row resets it to Null first, so any field a row
  // does not set stays Null.
  std::vector<kv::Value> out(fCount);
  std::size_t i = 0;
  while (i < rows.size()) {
    const std::int32_t id = rows[i].ccy;
    const std::optional<QString> ccyCode = code(id);
    const bool usd = ccyCode && *ccyCode == QLatin1String("USD");
    const bool direct = ccyCode && IsDirectQuote(*ccyCode);
    // The group is counted before its rows are walked, so a group stopped part-way is still
    // counted.
    ++totals.numTable;
    Group g;
    for (; i < rows.size() && rows[i].ccy == id; ++i) {
      const Position& p = rows[i];
      // USD rows are valued at 1 with a start rate of 1. A non-USD row without a code, while live
      // with a rate source, keeps current at 0 and so gets no value.
      double current = 0, start = 1;
      if (usd) {
        current = 1;
      } else {
        start = p.startRate;
        // Every non-USD row counts here whenever live rates were chosen, even after the source has
        // failed.
        if (!options.withAdminRate) ++totals.liveRateRows;
        if (!live) {
          current = p.currentRate;
        } else if (ccyCode && rates) {
          try {
            bool found = false;
            const std::vector<double> answer = rates->GetRate(*ccyCode, kv::Date::fromSerial(p.day));
            current = midRateOf(answer, found);
            // Only state 1 answers are counted, as fed when found and as awaited otherwise; a
            // state 0 answer can still give a rate but enters neither count.
            if (answer.size() >= 3 && answer[0] == 1) ++(found ? totals.fedRateRows : totals.awaitedRateRows);
          } catch (const kv::AutomationError& e) {
            // One failure ends the rate source's part in this run: the server's
            // rates value this row and the rest.
            totals.rateSourceFailure = e.description();
            totals.rateSourceError = e.number();
            live = false;
            current = p.currentRate;
          }
        } else if (!rates) {
          current = p.currentRate;
        }
        // Counts rows that were meant for live rates but took the server's rate, either after a
        // failure or because no rate source was given.
        if (!options.withAdminRate && (!live || !rates)) ++totals.serverRateRows;
      }
      const kv::Currency traded = p.sell + p.buy;
      // With recalc, moveOVP adds to the open position: Sell 500 and Buy 300 with moveOVP 200 give
      // 1000.
      const kv::Currency open = options.withRecalc ? traded + p.moveOVP : traded;
      // A revaluation beyond the largest amount (of the row, or of the sums it goes
      // into) leaves the row without a rate, as a missing rate does: it never ends the
      // run.
      std::optional<Valued> valued;
      // The test is false for 0, for negatives and for NaN, and each of these leaves the row
      // without a value.
      if (current > 0) {
        try {
          Valued v;
          // Direct quotes multiply and the rest divide: 1000 EUR at 1.1 gives 1100, and 110000 of
          // a currency at 110 gives 1000.
          v.profitLoss = kv::Currency::fromDouble(direct ? open.toDouble() * current : open.toDouble() / current);
          v.groupProfitLoss = g.profitLoss + v.profitLoss;
          v.groupCommissionUSD = plus(g.commissionUSD, direct ? p.commission.toDouble() * current
                                                              : p.commission.toDouble() / current);
          // These sums are computed only so that an overflow of the run totals throws here, where
          // it is caught, rather than at the end of the group, where it would stop the run.
          static_cast<void>(totals.totalProfitLoss + v.groupProfitLoss);
          static_cast<void>(totals.curComUSD + v.groupCommissionUSD);
          valued = v;
        } catch (const kv::AutomationError&) {
        }
      }
      const bool valid = valued.has_value();
      // USD rows, and runs at the server's rate, never count here.
      if (!usd && !options.withAdminRate && !valid) ++totals.notValuedRows;
      std::fill(out.begin(), out.end(), kv::Value::null());
      out[fCommission] = kv::Value(p.commission);
      g.commission = g.commission + p.commission;
      // RateFound needs both a value and a positive start rate.
      out[fRateFound] = kv::Value(valid && start > 0);
      out[fValDate] = kv::Value(kv::Date::fromSerial(p.day));
      out[fCaption] = kv::Value(id);
      g.start = g.start + p.moveOVP;
      out[fStartPosition] = kv::Value(p.moveOVP);
      out[fStartRate] = kv::Value(start);
      g.sell = g.sell + p.sell;
      g.buy = g.buy + p.buy;
      g.deals += p.deals;
      out[fSell] = kv::Value(p.sell);
      out[fBuy] = kv::Value(p.buy);
      out[fDeals] = kv::Value(p.deals);
      if (valid) {
        // Only valued rows weight the group's current rate, each by its absolute traded amount.
        g.weightedCurrent += std::fabs(traded.toDouble()) * current;
        g.openWeight = g.openWeight + abs(traded);
      }
      if (options.withRecalc) g.recalc = g.recalc + p.moveOVP;
      out[fOpenPosition] = kv::Value(open);
      if (valid) out[fCurrentRate] = kv::Value(current);
      // Holds the last row's rate, or 0 when that row had no value, for a group with no trading.
      g.lastRate = valid ? current : 0;
      // Start rates are weighted by |moveOVP|, and a row whose start rate is not positive stays
      // out of the weighting.
      if (start > 0) {
        g.startWeight = g.startWeight + abs(p.moveOVP);
        g.weightedStart += std::fabs(p.moveOVP.toDouble()) * start;
      }
      out[fProfitLoss] = kv::Value(valid ? valued->profitLoss : kv::Currency{});
      if (valid) {
        g.profitLoss = valued->groupProfitLoss;
        g.commissionUSD = valued->groupCommissionUSD;
      }
      out[fSummary] = kv::Value(false);
      // The detail filter combines the currency and the day; the summary filter below names only
      // the currency.
      out[fCurrentFilter] =
          kv::Value(QStringLiteral("Ccy = %1 AND ").arg(id) + dayFilter(QStringLiteral("ValDate"), p.day));
      display->appendRow(out);
    }
    std::fill(out.begin(), out.end(), kv::Value::null());
    out[fCaption] = kv::Value(id);
    out[fStartPosition] = kv::Value(g.start);
    out[fCommission] = kv::Value(g.commission);
    // Weighted start rate: moveOVP 100 at 1.1 and -300 at 1.2 give (110 + 360) / 400 = 1.175. The
    // field stays Null when the weight is 0.
    if (g.startWeight.scaled != 0) out[fStartRate] = kv::Value(g.weightedStart / g.startWeight.toDouble());
    // When no valued row traded, the group's last rate shows only if the group had neither sells
    // nor buys; otherwise the rate is 0.
    if (g.openWeight.scaled != 0)
      out[fCurrentRate] = kv::Value(g.weightedCurrent / g.openWeight.toDouble());
    else
      out[fCurrentRate] = kv::Value(g.sell.scaled == 0 && g.buy.scaled == 0 ? g.lastRate : 0.0);
    out[fSell] = kv::Value(g.sell);
    out[fBuy] = kv::Value(g.buy);
    out[fOpenPosition] = kv::Value(g.sell + g.buy + g.recalc);
    out[fProfitLoss] = kv::Value(g.profitLoss);
    out[fDeals] = kv::Value(g.deals);
    out[fSummary] = kv::Value(true);
    out[fNegSumm] = kv::Value(g.profitLoss.scaled < 0);
    out[fCurrentFilter] = kv::Value(QStringLiteral("Ccy = %1").arg(id));
    display->appendRow(out);
    // The group enters the totals only after its summary row is appended, so a throw inside the
    // group leaves its profit, commission and deals out.
    totals.totalProfitLoss = totals.totalProfitLoss + g.profitLoss;
    totals.curComUSD = totals.curComUSD + g.commissionUSD;
    // Deals are summed as 64-bit values per group and narrowed to int here.
    totals.numDeal += static_cast<int>(g.deals);
  }
}

}  // namespace

// Any AutomationError from the recordsets, or from an amount overflow in revalue, lands in
// stopped, and the totals counted up to that point are returned as they are.
ProfitLossTotals fillProfitLoss(const RecordsetPtr& positions, const RecordsetPtr& display,
                                const ProfitLossOptions& options,
                                const std::function<std::optional<QString>(std::int32_t)>& codeOf, RateLookup* rates) {
  ProfitLossTotals totals;
  try {
    revalue(positions, display, options, codeOf, rates, totals);
  } catch (const kv::AutomationError& e) {
    totals.stopped = e;
  }
  return totals;
}

}  // namespace kv::analysis::views
