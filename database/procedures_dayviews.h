#pragma once
// The day-aggregated position procedures of the analysis views. Each takes
// @UserName and @DateReport (deals dealt after the report day are left out) and
// reads the filter state that its view stored under the user and its owner code.
//
//   cnt_ForwardPosition (owner 3)  one row per spot, outright and swap deal: the
//       deal's only leg, or a swap's far leg; ordered by PairCcy, DealTime,
//       TicketNum. Columns: PairCcy, DealTime, Volume, Volume2, ValDate, ValDate2,
//       Rate, then the deal fields of the detail window (TradeID, TicketNum, TCID,
//       Status, ConfTime, Bank1ID, DealerID, PureDealType, DealType).
//       Filters: deal dates (kind 1) on DealTime, value dates (kind 2) on the row's
//       ValDate, dealers, attributes, deal types, counterparties, categories, desks,
//       pairs, client condition.
//
//   cnt_SingleCurrency (owner 4)  two result sets.
//       1: one row per currency leg of the spot, outright and swap deals (near legs,
//          and a swap's far legs): Ccy, DealTime, Volume, TradeID, ValDate, Leg;
//          ordered by Ccy, DealTime, TradeID, Leg.
//       2: the deals behind those legs, one row each, ordered by TradeID: TradeID,
//          TicketNum, TCID, Bank1ID, PureDealType, DealType, Ccy1, Ccy2 (currency
//          ids), Volume1, ExchRate1, DepoRate, ExchRate2, ValDateP1C1, ValDateP2C1,
//          Status, ConfTime, DealTime, DealerID.
//       Filters: as owner 3, with the currency list and the value dates on the leg.
//
//   cnt_DepoPosition (owner 5)  one row per deposit: Ccy (currency id), ValDate (the
//       start), Volume (below zero given, else taken), Rate, Duration (days from
//       start to maturity), DepoType (0 and 1 deposit, 2 roll-over, 4 long
//       deposit), Interest (the maturity flow plus the start flow: earned on a
//       deposit given, paid on one taken), Volume2 and ValDate2 (the maturity flow
//       and day), then the deal fields; ordered by Ccy, ValDate, TicketNum.
//       Filters: value dates (kind 2) on ValDate, currencies, dealers, attributes,
//       counterparties, categories, desks, client condition; no deal dates.
//
// Every value reaches the SQL as a bound value.

#include <vector>

#include "ado/catalogue.h"
#include "database/procedures_positions.h"
#include "kv_database_export.h"

namespace kv::db {

inline constexpr int kForwardPositionOwner = 3;
inline constexpr int kSingleCurrencyOwner = 4;
inline constexpr int kDepoPositionOwner = 5;

// Catalogue entries of the three procedures (native bodies).
std::vector<kv::ado::ProcedureDefinition> dayViewProcedures();

// Registers the native bodies in this process (done once; also on first use of
// dayViewProcedures()).
void registerDayViewProcedures();

// The SELECTs a procedure runs for a user, owner and report day, with their bound
// values, one per result set; benchmarks run the same texts through a bare loop.
KV_DATABASE_EXPORT std::vector<PositionQuery> forwardPositionQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport);
KV_DATABASE_EXPORT std::vector<PositionQuery> singleCurrencyQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport);
KV_DATABASE_EXPORT std::vector<PositionQuery> depoPositionQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport);

}  // namespace kv::db
