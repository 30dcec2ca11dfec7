#pragma once
// The cash-flow procedure of the cash-flow view and the dealers report:
//
//   cnt_CashFlow (@UserName, @DateReport = Null, @R1 = 0, @N1 = 0, @ownID = 6)
//
// Every spot, outright, swap and deposit deal gives signed flows per currency on
// the value dates of its legs: a spot or outright its two legs, a swap its near and
// far legs, a deposit its principal at the start, the principal back at maturity
// and the interest at maturity (the maturity flow plus the start flow). FRAs give
// none. A flow counts when its value date lies in the stored value-date range and
// its currency in the stored currency list.
//
// Result set 1, one row per currency and value date in date order, then the
// currency's summary row (Summary 2; ValDate Null); currencies by id:
//   Ccy, ValDate, Daily, Daily_Sell, Daily_Buy, Cumulated, Spot, Spot_Sell,
//   Spot_Buy, Outright, Outright_Sell, Outright_Buy, Swap, Swap_Sell, Swap_Buy,
//   Deposit, Deposit_Give, Deposit_Take, Take, Return, Interest, Deals, Summary.
//   X_Sell / X_Buy: the negative / positive flows of deal type X, X their sum;
//   deposits: Deposit_Give the negative and Deposit_Take the positive principal
//   flows; interest: Take the negative (paid) and Return the positive (received)
//   interest flows, Interest their sum; Daily_Sell / Daily_Buy all negative /
//   positive flows of the day, Daily their sum; Cumulated the running total of
//   Daily by date within the currency; Deals the deals with a flow in the row.
//   The summary row sums the currency's rows (Cumulated: its last value; Deals:
//   the currency's deals).
//   @N1 = 2 nets first: flows of one counterparty, currency and value date are
//   added up per deal type (the type columns) and over all types (the Daily
//   columns) before they are split into negative and positive; a flow without a
//   counterparty stays alone. Net amounts, Cumulated and Deals do not change.
//   @R1 = 0 leaves roll-over deposits (DepoType 2) out, with all their flows.
//
// Result set 2: the deals behind the rows, one row each, ordered by TradeID:
//   TradeID, TicketNum, TCID, Bank1ID, PureDealType, DealType, Ccy1, Ccy2
//   (currency ids), Volume1, ExchRate1, DepoRate, ExchRate2, ValDateP1C1,
//   ValDateP2C1, Status, ConfTime, DealTime, DealerID, then CounterPartyID,
//   VolumeP1C2, VolumeP2C1, VolumeP2C2, ValDateP1C2, ValDateP2C2, DepoType.
//
// Filter state read under @UserName and @ownID (6 the cash-flow view, 72 the
// dealers report): deal dates (kind 1), value dates (kind 2), dealers (the stored
// list and the dealer condition, kind 1), attributes, deal types, counterparties,
// categories, desks, currencies, LORO/NOSTRO codes and the client condition (kind
// 5). Deals dealt after @DateReport are left out. Every value is bound.

#include <vector>

#include "ado/catalogue.h"
#include "database/procedures_positions.h"
#include "kv_database_export.h"

namespace kv::db {

inline constexpr int kCashFlowOwner = 6;
inline constexpr int kDealersReportOwner = 72;

// Catalogue entry of cnt_CashFlow (native body).
std::vector<kv::ado::ProcedureDefinition> cashFlowProcedures();

// Registers the native body in this process (done once; also on first use of
// cashFlowProcedures()).
void registerCashFlowProcedures();

// The SELECT of the deals (result set 2) for a user, owner, report day and
// roll-over switch, with its bound values; benchmarks run the same text through a
// bare loop.
KV_DATABASE_EXPORT PositionQuery cashFlowDealsQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport,
                                 bool withRollovers);

}  // namespace kv::db
