#pragma once
// The deal-level position procedures of the analysis views:
//
//   cnt_OpenPosition (@UserName, @DateReport)  deal legs of the currency pairs
//   cnt_CurrencyPosition (@UserName)           deal legs per currency and, per
//                                              currency, its recalculation row
//
// Both read the filter state that the calling view stored beforehand under the user
// and its owner code (2 and 7): deal and value dates, dealers, local TCIDs,
// attributes, deal types, counterparties, categories, desks, currencies, pairs and
// the client condition. Every value reaches the SQL as a bound value.

#include <QStringList>

#include <vector>

#include "ado/catalogue.h"
#include "kv_database_export.h"

struct sqlite3;

namespace kv::db {

inline constexpr int kOpenPositionOwner = 2;
inline constexpr int kCurrencyPositionOwner = 7;

// Catalogue entries of the two procedures (native bodies).
std::vector<kv::ado::ProcedureDefinition> positionProcedures();

// Registers the native bodies in this process (done once; also on first use of
// positionProcedures()).
KV_DATABASE_EXPORT void registerPositionProcedures();

// The SELECT that cnt_OpenPosition runs for a user, owner and report date, with its
// bound values; benchmarks run the same text through a bare sqlite3 loop.
struct PositionQuery {
  QString sql;
  std::vector<kv::Value> values;
  // Result columns that are amounts computed by kv_amount_sum or kv_amount_add.
  QStringList amounts;
};
KV_DATABASE_EXPORT PositionQuery openPositionQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport);

// The rows of a query, run in a procedure.
kv::ado::RecordsetPtr queryRows(kv::ado::ProcedureContext& ctx, const PositionQuery& q);
// Runs the queries one after another, each giving the procedure's next result set.
void addResults(kv::ado::ProcedureContext& ctx, const std::vector<PositionQuery>& queries);
PositionQuery currencyPositionQuery(sqlite3* db, const QString& user, int owner);

}  // namespace kv::db
