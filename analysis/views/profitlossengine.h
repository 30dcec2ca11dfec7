#pragma once
// The revaluation of the profit-and-loss views: the positions per currency and value
// date that the view's procedure returns, valued in USD at a current rate, with one
// summary row per currency.
//
// Amounts are fixed-point (four decimals, half to even); rates are doubles. A rate
// at or below zero is no rate, and so is one at which the row's value or commission
// in USD (or a sum they go into) would go beyond the largest amount: the row shows
// RateFound False, an empty current rate and a ProfitLoss of 0, and it enters neither
// the weighted rates nor the commission in USD. Such a row never ends the run. A
// currency id that the value list does not name has no code: it is never taken for
// USD, never a direct quote, and the rate source is not asked for it.

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ado/recordset.h"
#include "automation/error.h"
#include "automation/value.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

// The live rates of one run. GetRate's answer is (state, bid, ask); a mid rate is
// (bid + ask) / 2 when the state is 0 or 1 and neither side is negative.
class RateLookup {
 public:
  virtual ~RateLookup() = default;
  struct Request {
    QString code;
    kv::Date day;
  };
  // Called once before a run with every pair the run will ask for, in row order;
  // a lookup that can answer ahead of time (several calls in flight) does so here.
  virtual void prefetch(const std::vector<Request>& requests) { Q_UNUSED(requests) }
  // The answer of the rate source for a currency code and day; throws on failure.
  virtual std::vector<double> GetRate(const QString& code, kv::Date day) = 0;
};

// The mid rate of an answer, and whether it is one: 0 and false for a state other
// than 0 or 1, a short answer or a negative side.
KV_ANALYSIS_VIEWS_EXPORT double midRateOf(const std::vector<double>& answer, bool& found);

struct ProfitLossOptions {
  bool withAdminRate = true;  // the server's CurrentRate instead of the rate source
  bool withRecalc = false;    // moveOVP counts in the open position
};

// What a run leaves for the result display.
struct ProfitLossTotals {
  kv::Currency totalProfitLoss{};  // ProfitLoss of all summary rows
  kv::Currency curComUSD{};        // commission of the rows in USD
  int numTable = 0;                // currency groups
  int numDeal = 0;                 // deals
  // The rate source failed during the run: its description and number; the run went
  // on with the server's rates from that row on.
  std::optional<QString> rateSourceFailure;
  int rateSourceError = 0;
  // Rows at live rates (every currency but USD while live rates are chosen), and of
  // them the rows valued at the server's rates because the rate source had failed.
  int liveRateRows = 0;
  int serverRateRows = 0;
  // Rows at live rates left without a value, whatever the reason (a pair the rate
  // source has just added, a manual row without a rate, a feed without fresh rates, a
  // refused or unnamed currency, a value beyond the largest amount): no current rate,
  // a ProfitLoss of 0, and the totals leave them out.
  int notValuedRows = 0;
  // Of those, the rows of pairs that the rate source feeds but answered without a
  // rate (state 1: its feed is down, or has not brought their values yet).
  int awaitedRateRows = 0;
  // Rows at live rates whose pair the rate source feeds and answered with a rate
  // (state 1, both sides): its feed gives fresh rates.
  int fedRateRows = 0;
  // What ended the run before its last row (a row that cannot be read, a sum beyond
  // the range of an amount): the rows before it stay in the display, counted above
  // (the currency it stopped in as a group, its deals not).
  std::optional<kv::AutomationError> stopped;
};

// The 15 fields of the view's rows, in order.
KV_ANALYSIS_VIEWS_EXPORT kv::ado::RecordsetPtr newProfitLossRecordset();

// Whether amounts of the code are multiplied by the rate (USD per unit): GBP, EUR
// and AUD in any case.
KV_ANALYSIS_VIEWS_EXPORT bool IsDirectQuote(const QString& code);

// Values `positions` (sorted here by Caption, ValDate) into `display`. `codeOf`
// gives the currency code of an id (none when the value list lacks it); `rates`
// is asked only while withAdminRate is false (null: no rate source). An error of the
// recordsets, or a sum beyond the range of an amount, ends the run with the rows so
// far kept and the error in `stopped`.
KV_ANALYSIS_VIEWS_EXPORT ProfitLossTotals fillProfitLoss(const kv::ado::RecordsetPtr& positions, const kv::ado::RecordsetPtr& display,
                                const ProfitLossOptions& options,
                                const std::function<std::optional<QString>(std::int32_t)>& codeOf, RateLookup* rates);

}  // namespace kv::analysis::views
