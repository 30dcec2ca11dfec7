#pragma once
// The profit-and-loss procedures of the deposit, range and per-currency views. Each
// takes @UserName and reads the filter state that its view stored under the user and
// its owner code; every value reaches the SQL as a bound value.
//
//   cnt_ProfitLossDepo (owner 12; @UserName, @DateReport)  one row per deposit that
//       runs over the day of the stored date range (kind 2): started on or before
//       its last day and maturing after its first day; with no range, every deposit.
//       Deposits dealt after the report day are left out. Ordered by Ccy, start,
//       ticket. Columns: Ccy, GiveTax, TakeTax, MaxTakeRate (the currency's deposit
//       taxes, 0 without), CurrentRate (units of the currency per USD, 0 when not
//       known), DepoBase (days of the currency's interest year), PayReceive (2 given,
//       1 taken), Volume (the principal, positive), Rate (percent per year),
//       Duration (days from start to maturity), then ValDate and MatDate (start and
//       maturity), Interest (the maturity flow plus the start flow), and the deal
//       fields of the detail window (TradeID, TicketNum, TCID, Status, ConfTime,
//       DealTime, Bank1ID, DealerID, PureDealType, DealType, Volume2, ValDate2).
//       Filters: dealers, attributes, deal types, counterparties, categories, desks,
//       currencies, client condition.
//
//   cnt_ProfitLossDepoRange (owner 14; @UserName)  the same rows, with FixedRate,
//       for every deposit that runs over any day of the stored range: one call
//       serves a whole range of days, and a range of one day gives that day's rows.
//
//   cnt_ProfitLossRange (owner 13; @UserName)  one row per dealer with deals dealt
//       in the stored range (kind 2): Caption (the dealer's desk), StaffID,
//       BrClientDealVolume and ClientCount (client deals), BrDealVolume and
//       DealCount (all deals), ProfitLoss; amounts in USD at the current rates.
//       A deal's profit: currency deals revalued at the pair's mid rate (both legs
//       of a swap), deposits at their rate against the currency's money-market rate
//       for their term, FRAs none. Ordered by Caption, StaffID.
//       Filters: dealers, attributes, deal types, counterparties, categories, desks,
//       pairs, currencies, client condition.
//
//   cnt_ProfitCurrency (owner 20; @UserName)  three result sets.
//       1: one row per currency leg of the spot, outright and swap deals dealt in
//          the first range (kind 2) with a value date in the second (kind 1): Ccy,
//          ValDate, Volume (signed), USDVol1 (at the market rate), USDVol2 (at the
//          central bank's rate), TradeID; ordered by Ccy, ValDate, TradeID, leg.
//       2: one row: Prl1 and Prl2, the sums of USDVol1 and USDVol2.
//       3: the deals behind the legs, one row each, ordered by TradeID.
//       Filters: as cnt_ProfitLossRange, currencies on the leg.

#include <vector>

#include "ado/catalogue.h"
#include "database/procedures_positions.h"

struct sqlite3;

namespace kv::db {

inline constexpr int kProfitDepoOwner = 12;
inline constexpr int kProfitRangeOwner = 13;
inline constexpr int kProfitDepoRangeOwner = 14;
inline constexpr int kProfitCurrencyOwner = 20;

// Catalogue entries of the four procedures (native bodies).
std::vector<kv::ado::ProcedureDefinition> profitProcedures();

// Registers the native bodies in this process (done once; also on first use of
// profitProcedures()).
void registerProfitProcedures();

// The SELECTs a procedure runs, with their bound values, one per result set;
// benchmarks run the same texts through a bare loop.
std::vector<PositionQuery> profitDepoQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport,
                                           bool range);
std::vector<PositionQuery> profitRangeQuery(sqlite3* db, const QString& user, int owner);
std::vector<PositionQuery> profitCurrencyQuery(sqlite3* db, const QString& user, int owner);

// The tables the procedures read beside the deals: the rates of the day per currency
// (CurrencyRates: units per USD at the market and at the central bank) and the
// deposit taxes per currency (DepoTaxes). Created with the schema.
void createProfitTables(sqlite3* db);

}  // namespace kv::db
