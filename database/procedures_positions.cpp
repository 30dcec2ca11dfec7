/*
 * Builds the SELECTs of cnt_OpenPosition and cnt_CurrencyPosition from the filter state stored
 * under a user and owner code, and supplies the helpers that the other procedure files use to run
 * such queries. A native body reads its parameters, calls the builder and passes the result to
 * addResults, which runs each PositionQuery through queryRows as one result set. Builders fill the
 * %n slots of their SQL with Where fragments and append bound values in the order the placeholders
 * occur. Registration runs once per process, triggered at load and again from positionProcedures.
 */
#include "database/procedures_positions.h"

#include <QDate>
#include <QStringList>

#include <mutex>

#include "automation/error.h"
#include "database/dealfilter.h"
#include "database/filterstate.h"
#include "database/procedures.h"

namespace kv::db {

using kv::ado::ProcedureContext;
using kv::ado::ProcedureDefinition;
using kv::ado::ProcedureParameter;

namespace {

void openPositionBody(ProcedureContext& ctx) {
  addResults(ctx, {openPositionQuery(ctx.db(), ctx.param(QStringLiteral("@UserName")).toStringOr(), kOpenPositionOwner,
                                     ctx.param(QStringLiteral("@DateReport")))});
}

void currencyPositionBody(ProcedureContext& ctx) {
  addResults(ctx, {currencyPositionQuery(ctx.db(), ctx.param(QStringLiteral("@UserName")).toStringOr(), kCurrencyPositionOwner)});
}

// Native bodies are registered when this file is linked into a process.
const bool kRegistered = [] {
  registerPositionProcedures();
  return true;
}();

}  // namespace

// The amounts list is passed along so that columns computed by kv_amount_sum or kv_amount_add are
// read as amounts.
kv::ado::RecordsetPtr queryRows(ProcedureContext& ctx, const PositionQuery& q) { return ctx.query(q.sql, q.values, q.amounts); }

void addResults(ProcedureContext& ctx, const std::vector<PositionQuery>& queries) {
  for (const PositionQuery& q : queries) {
    // Cancellation is checked before each query starts, once per result set.
    ctx.checkCancelled();
    ctx.addResult(queryRows(ctx, q));
  }
}

// The value-date range tests the near-leg date ValDateP1C1 and sits in w, which both branches
// share. A swap's far leg therefore appears exactly when its near leg passes, whatever its own
// date.
PositionQuery openPositionQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner);
  // Only deals with a currency pair, as rows are grouped by PairCcy.
  w.add(QStringLiteral("t.PairCcy IS NOT NULL"));
  addReportDay(w, QStringLiteral("t.DealTime"), dateReport);
  addDateRange(w, QStringLiteral("t.ValDateP1C1"), fs.dates(user, owner, 2), false);
  // Near legs of every currency deal, far legs of swaps; a pair's rows together.
  PositionQuery q;
  // Leg is selected only to order a swap's near row (1) before its far row (2); the outer SELECT
  // drops it.
  q.sql = QStringLiteral(
              "SELECT PairCcy, TicketNum, ConfName, Bank1ID, Rate, TCID, DealTime, Status, Volume, Volume2, "
              "ValDate, ValDate2 FROM ("
              " SELECT t.PairCcy, t.TicketNum, t.ConfName, t.Bank1ID, t.ExchRate1 AS Rate, t.TCID, t.DealTime, "
              "t.Status, t.Volume1 AS Volume, t.VolumeP1C2 AS Volume2, t.ValDateP1C1 AS ValDate, "
              "t.ValDateP1C2 AS ValDate2, 1 AS Leg FROM Tickets t WHERE %1"
              " UNION ALL"
              " SELECT t.PairCcy, t.TicketNum, t.ConfName, t.Bank1ID, t.ExchRate2, t.TCID, t.DealTime, t.Status, "
              "t.VolumeP2C1, t.VolumeP2C2, t.ValDateP2C1, t.ValDateP2C2, 2 FROM Tickets t "
              "WHERE %1 AND t.PureDealType = 8 AND t.VolumeP2C1 IS NOT NULL"
              ") ORDER BY PairCcy, TicketNum, Leg")
              .arg(w.sql());
  // Once per %1 branch, in union order.
  appendValues(q.values, w.values);
  appendValues(q.values, w.values);
  return q;
}

PositionQuery currencyPositionQuery(sqlite3* db, const QString& user, int owner) {
  const FilterState fs(db);
  // The currency list and value dates are applied per leg on Ccy and VD further down, so a deal
  // contributes only its legs in the chosen currencies and dates.
  const Where w = dealFilter(fs, user, owner, {.currencyOnDeal = false});
  const auto valueDates = fs.dates(user, owner, 2);
  const auto ccys = fs.list(user, owner, FilterList::Currency);

  // Every cash-flow leg of the selected deals (FRAs have none).
  static const char* const kLegs[] = {
      "SELECT t.Ccy1ID AS Ccy, t.Volume1 AS Volume, t.ValDateP1C1 AS VD, t.DealTime, t.TicketNum, t.DealerID, "
      "t.Bank1ID, t.PureDealType, t.TCID, t.Status, 1 AS Leg FROM Tickets t WHERE %1 AND t.Volume1 IS NOT NULL "
      "AND t.ValDateP1C1 IS NOT NULL AND t.PureDealType <> 32",
      "SELECT t.Ccy2ID, t.VolumeP1C2, t.ValDateP1C2, t.DealTime, t.TicketNum, t.DealerID, t.Bank1ID, "
      "t.PureDealType, t.TCID, t.Status, 2 FROM Tickets t WHERE %1 AND t.Ccy2ID IS NOT NULL "
      "AND t.VolumeP1C2 IS NOT NULL AND t.ValDateP1C2 IS NOT NULL",
      "SELECT t.Ccy1ID, t.VolumeP2C1, t.ValDateP2C1, t.DealTime, t.TicketNum, t.DealerID, t.Bank1ID, "
      "t.PureDealType, t.TCID, t.Status, 3 FROM Tickets t WHERE %1 AND t.VolumeP2C1 IS NOT NULL "
      "AND t.ValDateP2C1 IS NOT NULL",
      "SELECT t.Ccy2ID, t.VolumeP2C2, t.ValDateP2C2, t.DealTime, t.TicketNum, t.DealerID, t.Bank1ID, "
      "t.PureDealType, t.TCID, t.Status, 4 FROM Tickets t WHERE %1 AND t.Ccy2ID IS NOT NULL "
      "AND t.VolumeP2C2 IS NOT NULL AND t.ValDateP2C2 IS NOT NULL",
  };
  PositionQuery q;
  QStringList legs;
  for (const char* leg : kLegs) {
    legs << QString::fromLatin1(leg).arg(w.sql());
    // One copy of w.values per leg text, all before the leg filter's values.
    appendValues(q.values, w.values);
  }

  Where legWhere;
  addDateRange(legWhere, QStringLiteral("VD"), valueDates, false);
  addList(legWhere, QStringLiteral("Ccy"), ccys, true);
  // isCom is 0 on leg rows and 2 on recalculation rows.
  q.sql = QStringLiteral("WITH legs AS (%1) SELECT Ccy, 0 AS isCom, Volume, DealTime, TicketNum, DealerID, "
                         "Bank1ID, PureDealType, TCID, Status, Leg FROM legs WHERE %2")
              .arg(legs.join(QStringLiteral(" UNION ALL ")), legWhere.sql());
  appendValues(q.values, legWhere.values);

  // The recalculation row of a currency: what its legs before the report date
  // carry into it, summed exactly. Only with a report date.
  if (valueDates && !valueDates->from.isNull() && !valueDates->from.isEmpty()) {
    Where before;
    // The legs CTE carries no value-date filter, so this sums every leg before the range's first
    // day; for example, legs of +100 and -40 before it give 60.
    before.add(QStringLiteral("VD < ?"), {kv::Value(isoDate(valueDates->from))});
    addList(before, QStringLiteral("Ccy"), ccys, true);
    // Its 11 columns line up with the leg SELECT's: NULL for the per-deal fields and Leg 0.
    q.sql += QStringLiteral(" UNION ALL SELECT Ccy, 2, kv_amount_sum(Volume), NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0 "
                            "FROM legs WHERE %1 GROUP BY Ccy")
                 .arg(before.sql());
    appendValues(q.values, before.values);
    // Volume is marked as an amount only when this row exists, since only then does kv_amount_sum
    // produce part of it.
    q.amounts = {QStringLiteral("Volume")};
  }
  // Ordered by Ccy, then isCom, TicketNum and Leg: a currency's leg rows come first and its
  // recalculation row last.
  q.sql += QStringLiteral(" ORDER BY 1, 2, 5, 11");
  return q;
}

void registerPositionProcedures() {
  static std::once_flag once;
  // call_once keeps registration to a single run, though kRegistered and positionProcedures both
  // call this.
  std::call_once(once, [] {
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_OpenPosition"), openPositionBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_CurrencyPosition"), currencyPositionBody);
  });
}

std::vector<ProcedureDefinition> positionProcedures() {
  registerPositionProcedures();
  (void)kRegistered;
  std::vector<ProcedureDefinition> out;
  ProcedureDefinition open;
  open.name = QStringLiteral("cnt_OpenPosition");
  open.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50), inParameter("@DateReport", kv::ado::adDate, kv::Value::null())};
  open.native = true;
  out.push_back(open);
  ProcedureDefinition ccy;
  ccy.name = QStringLiteral("cnt_CurrencyPosition");
  // Only @UserName: currencyPositionBody reads no report date.
  ccy.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50)};
  ccy.native = true;
  out.push_back(ccy);
  return out;
}

}  // namespace kv::db
