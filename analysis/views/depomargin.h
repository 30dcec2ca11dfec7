#pragma once
// The deposit book's daily margin per currency: the engine of the deposit views.
//
// The deals of a result (one row per deposit, the rows of one currency adjacent)
// become one row per currency group: the amounts given and taken, their average
// rates as overnight-equivalent rates (taxes applied when asked), the margin of the
// matched volume for one day in the currency and in USD, the net position (taken
// minus given) and its rate. A step that fails leaves its field empty and the walk
// goes on; arithmetic failures of the rate and margin formulas are logged and count
// as 0. The engine touches no widget and no per-thread service: it can run on any
// thread, and its log entries go to a sink the caller provides.

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views::depo {

// A log entry: error number and text.
using LogSink = std::function<void(int number, const QString& text)>;

// ((1 + r * d / B) ^ (1 / d) - 1) * B: the overnight-equivalent annual rate of a
// deposit at rate r (a fraction a year) for d days on a year of B days. 0 (logged)
// when it cannot be computed.
KV_ANALYSIS_VIEWS_EXPORT double DepoEquivalentRate(int depoBase, double rate, int duration, const LogSink& log);

// The rate of a taken deposit after tax: the part above the cap maxTakeRate is
// charged again at the factor takeTax (no tax when the factor is 0 or below).
KV_ANALYSIS_VIEWS_EXPORT double TaxAdjustedTakeRate(double rate, double maxTakeRate, double takeTax);

// One day's margin of the matched volume: min(given, taken) * (rateGiven - rateTaken)
// / depoBase as a four-decimal amount. 0 (logged) when it cannot be computed.
KV_ANALYSIS_VIEWS_EXPORT kv::Currency DepoInterestPL(double rateGiven, double rateTaken, kv::Currency given, kv::Currency taken, int depoBase,
                            const LogSink& log);

// A deal row of the result as the engine reads it (a Null or missing column reads 0).
struct Deal {
  std::int32_t ccy = 0;
  double giveTax = 0, takeTax = 0, maxTakeRate = 0, currentRate = 0;
  std::int32_t depoBase = 0;
  kv::Value payReceive, volume, rate;
  std::int32_t duration = 0;
  std::int32_t start = 0, maturity = 0;  // day numbers of ValDate and MatDate
  bool given() const;
};

// Every row of a result, from its first row on; the result is left at its end.
std::vector<Deal> readDeals(const kv::ado::RecordsetPtr& result);

// One row per currency group. Fields that the engine does not write stay Empty.
struct MarginRow {
  std::int32_t ccy = 0;
  kv::Value amntGiven, rateGiven, amntTaken, rateTaken, plInCcy, plInUsd, position, ratePosition;
  std::int64_t deals = 0;
  bool negSumm = false;
  bool rateFound = false;
};

struct Walk {
  std::vector<MarginRow> rows;
  kv::Currency totalPLinUSD{};  // the sum of the rows' PLinUSD
  int groups = 0;
  int deals = 0;
};

// Walks the deals in their order; a group is a run of adjacent deals of one currency
// and takes its taxes, rate and day basis from its first deal. Without withTaxe the
// tax columns count as 0.
KV_ANALYSIS_VIEWS_EXPORT void walkGroups(const std::vector<const Deal*>& deals, bool withTaxe, const LogSink& log, Walk& out);

// "Ccy = <code>": the detail rows of a currency.
KV_ANALYSIS_VIEWS_EXPORT QString currencyFilter(std::int32_t ccy);

}  // namespace kv::analysis::views::depo
