#pragma once
// The procedures of the counterparty, broker and deposit reports. Each takes
// @UserName and reads the filter state that its view stored under the user and its
// owner code; every value reaches the SQL as a bound value.
//
//   cnt_Netting (owner 10)  the cash flows of the spot, outright, swap and deposit
//       deals whose value date lies in the stored value-date range (kind 2), summed
//       per deal and currency: one row per deal and currency. Columns:
//       CounterpartyID, Ccy (currency id), Volume (the sum of the flows, below zero
//       paid), Volume2 (Null), ValDate and ValDate2 (the deal's near and far value
//       dates), Rate (the deal's rate), NETTING, then the deal fields of the detail
//       window and the ticket (TradeID, TicketNum, TCID, Status, ConfTime, DealTime,
//       Bank1ID, DealerID, PureDealType, DealType). Ordered by CounterpartyID, Ccy,
//       TradeID. Filters: dealers, attributes, deal types, counterparties,
//       categories, desks, pairs, the client condition (kind 5), the netting
//       condition (kind 7), and the currency list on the flow's currency.
//
//   cnt_NettingPair (owner 10)  the spot, outright and swap deals with a flow in the
//       value-date range, one row each: CounterpartyID, PairCcy, Volume and Volume2
//       (the flows of the first and of the second currency in the range), ValDate,
//       ValDate2, Rate, NETTING and the deal fields. Ordered by CounterpartyID,
//       PairCcy, TradeID. Filters as cnt_Netting, the currency list on either
//       currency of the deal.
//
//   cnt_BrokerPosition (owner 15)  the commissions of the brokered deals dealt in
//       the stored trade-date range (kind 1), per broker, trade day and commission
//       currency: BrID, TTDate (the trade day), Ccy (currency id), DealsVolume (the
//       deals' commissions), DailyVolume (the broker's fee for a day with
//       commissions in the currency, 0 without a tariff), SumVolume (both),
//       USDSum (SumVolume in US dollars at the currency's rate of the day, Null
//       without one), RecRate (units of the currency per US dollar, 0 without a
//       rate). Ordered by BrID, TTDate, Ccy. Filters: the trade-date range and the
//       brokers kept as the owner's dealer list; nothing else.
//
//   ncnt_DepoReport1 (owner 70)  three result sets over the deposits dealt in the
//       stored deal-date range (kind 1).
//       1: per currency and trade day, and per currency (Summary 2): Ccy, ODate
//          (Null on summary rows), Pozition (given plus taken), PozitionRate and
//          PozitionRateT (the rate of the net position, without and with taxes),
//          Given (below zero) and Taken, ARGive, ARTGive, ARTake, ARTTake (their
//          volume-weighted rates, without and with taxes), Deals, Summary (0 or 2),
//          Interest, GiveInterest and TakeInterest (earned above zero, paid
//          below). Ordered by Ccy, Summary, ODate.
//       2: the deposits: Ccy, ODate (the trade day), Caption (the currency's code),
//          the deposit fields of the detail window (TicketNum, TCID, Bank1ID,
//          DealType, DealTime, DealerID, Volume1, Rate, ValDateP1C1, ValDateP2C1,
//          Interest, Tax, RateTax, DepoType) and TradeID, Status, ConfTime.
//          Ordered by Ccy, ODate, TicketNum.
//       3: one row: CcyCount and DealCount.
//       Filters: dealers as the dealer condition (kind 1), attributes,
//       counterparties, categories, desks, currencies, the client condition.
//
// Rates of taxes: a deposit given earns its rate less the currency's GiveTax share;
// a deposit taken costs its rate plus TakeTax times the part above MaxTakeRate
// (DepoTaxes, a fraction a year).

#include <vector>

#include "ado/catalogue.h"
#include "database/procedures_positions.h"
#include "kv_database_export.h"

struct sqlite3;

namespace kv::db {

inline constexpr int kNettingOwner = 10;
inline constexpr int kBrokerPositionOwner = 15;
inline constexpr int kDepoReportOwner = 70;
inline constexpr int kConversionReportOwner = 71;

// Catalogue entries of the four procedures (native bodies).
std::vector<kv::ado::ProcedureDefinition> reportProcedures();

// Registers the native bodies in this process (done once; also on first use of
// reportProcedures()).
void registerReportProcedures();

// The SELECTs a procedure runs for a user and owner, with their bound values, one
// per result set; benchmarks run the same texts through a bare loop.
KV_DATABASE_EXPORT std::vector<PositionQuery> nettingQuery(sqlite3* db, const QString& user, int owner, bool pairs);
KV_DATABASE_EXPORT std::vector<PositionQuery> brokerPositionQuery(sqlite3* db, const QString& user, int owner);
KV_DATABASE_EXPORT std::vector<PositionQuery> depoReportQuery(sqlite3* db, const QString& user, int owner);

// The broker tariffs (BrokerTariffs: a broker's rate per million and daily fee per
// currency it charges in). Created with the schema.
void createReportTables(sqlite3* db);

}  // namespace kv::db
