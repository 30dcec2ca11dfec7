#pragma once
// The procedures of the profit-and-loss views revalued at current rates. Each takes
// @UserName and @TotalCom (in and out: sent as 0, returned as the commission in USD
// that no row carries) and reads the filter state its view stored under the user and
// its owner code; every value reaches the SQL as a bound value.
//
//   cnt_ProfitLoss (owner 11)  the currency legs of the spot, outright and swap
//       deals (near legs, and a swap's far legs) dealt up to the report day (the
//       start of the stored deal-date range, kind 1) that are still open on it
//       (value date on or after it). Without a report day every leg counts.
//       1: one row per leg, ordered by Ccy, ValDate, TicketNum: Ccy (currency id),
//          ValDate, Volume (the leg's amount, signed), Volume2 and ValDate2 (the
//          other currency's leg), Rate, then the deal fields of the detail window
//          (TradeID, TicketNum, TCID, Status, ConfTime, DealTime, Bank1ID,
//          DealerID, PureDealType, DealType).
//       2: one row per currency and value date, ordered by Caption, ValDate:
//          Caption (currency id), ValDate, moveOVP (legs dealt before the report
//          day: the position carried in), Sell and Buy (legs dealt on the report
//          day, below and above zero), Deals (legs), Comission (broker commission of
//          the deals whose commission currency is this leg's, on the near leg),
//          StartRate (the administrative fixing) and CurrentRate (the
//          administrative market rate). Rates are quoted as the views revalue
//          them: USD per unit for GBP, EUR and AUD, units per USD for every other
//          currency; a currency without a rate has Null.
//       Filters: dealers, attributes, deal types, counterparties, categories, desks,
//       currencies (on the leg), client condition.
//
//   cnt_ProfitLossUR (owner 30)  the same over the deals of the USD/RUB book: the
//       deals between the US dollar and the rouble (their settlement variants
//       included). No currency list.

#include <vector>

#include "ado/catalogue.h"
#include "database/procedures_positions.h"

struct sqlite3;

namespace kv::db {

inline constexpr int kProfitLossOwner = 11;
inline constexpr int kProfitLossUROwner = 30;

// Catalogue entries of the two procedures (native bodies).
std::vector<kv::ado::ProcedureDefinition> profitLossProcedures();

// Registers the native bodies in this process (done once; also on first use of
// profitLossProcedures()).
void registerProfitLossProcedures();

// The two SELECTs a procedure runs (deals, then positions) with their bound values,
// and the statement of its commission total.
struct ProfitLossQueries {
  PositionQuery deals;
  PositionQuery positions;
  PositionQuery totalCommission;
};
ProfitLossQueries profitLossQuery(sqlite3* db, const QString& user, int owner, bool usdRubBook);

// The rates of the day per currency that the procedures read (CurrencyRates: units
// per USD at the market and as fixed). Created with the schema.
void createRateTables(sqlite3* db);

}  // namespace kv::db
