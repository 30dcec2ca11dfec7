/*
 * Builds the SELECTs of the three day-aggregated position procedures and registers their native
 * bodies in the ado catalogue. A body reads @UserName and @DateReport through callOf, calls the
 * matching query builder with its view's owner code, and addResults runs the returned queries in
 * order, one result set each. Each builder loads the FilterState and starts from reportFilter,
 * then adds its value-date and currency conditions. It fills the %n slots of its text with Where
 * fragments and appends their bound values in the order their placeholders appear. Registration
 * runs at load through kRegistered and again from dayViewProcedures, only the first run taking
 * effect.
 */
#include "database/procedures_dayviews.h"

#include <mutex>

#include "database/dealfilter.h"
#include "database/filterstate.h"
#include "database/procedures.h"

namespace kv::db {

using kv::ado::ProcedureContext;
using kv::ado::ProcedureDefinition;

namespace {

// The deal columns the detail window and the ticket read, after a view's own.
const char* const kDealFields =
    "t.DealID AS TradeID, t.TicketNum, t.TCID, t.Status, t.ConfTime, t.Bank1ID, t.DealerID, t.PureDealType, t.DealType";

// The user's and owner's deal filter, with the report-day condition on t.DealTime added after it;
// the options go straight to dealFilter.
Where reportFilter(const FilterState& fs, const QString& user, int owner, const kv::Value& dateReport,
                   const DealFilterOptions& options) {
  Where w = dealFilter(fs, user, owner, options);
  addReportDay(w, QStringLiteral("t.DealTime"), dateReport);
  return w;
}

struct Call {
  QString user;
  kv::Value dateReport;
};

// @DateReport is passed on exactly as given, null included, and reaches addReportDay unchanged.
Call callOf(ProcedureContext& ctx) {
  return {ctx.param(QStringLiteral("@UserName")).toStringOr(), ctx.param(QStringLiteral("@DateReport"))};
}

void forwardPositionBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx);
  addResults(ctx, forwardPositionQuery(ctx.db(), c.user, kForwardPositionOwner, c.dateReport));
}

void singleCurrencyBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx);
  addResults(ctx, singleCurrencyQuery(ctx.db(), c.user, kSingleCurrencyOwner, c.dateReport));
}

void depoPositionBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx);
  addResults(ctx, depoPositionQuery(ctx.db(), c.user, kDepoPositionOwner, c.dateReport));
}

// Every day-view procedure takes the same two inputs: @UserName as a wide string of size 50 and
// @DateReport with a null default.
ProcedureDefinition nativeProcedure(const char* name) {
  ProcedureDefinition d;
  d.name = QLatin1String(name);
  d.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50),
                  inParameter("@DateReport", kv::ado::adDate, kv::Value::null())};
  d.native = true;
  return d;
}

// Native bodies are registered when this file is linked into a process.
const bool kRegistered = [] {
  registerDayViewProcedures();
  return true;
}();

}  // namespace

// The deal filter w goes into both branches of the UNION ALL, while the value-date range sits on
// the outer ValDate. It therefore tests each row's own leg date: a swap is kept or dropped by its
// far date, a spot or outright by its only date.
std::vector<PositionQuery> forwardPositionQuery(sqlite3* db, const QString& user, int owner,
                                                const kv::Value& dateReport) {
  const FilterState fs(db);
  const Where w = reportFilter(fs, user, owner, dateReport, {});
  Where rows;
  addDateRange(rows, QStringLiteral("ValDate"), fs.dates(user, owner, 2), false);
  // The only leg of a spot or an outright, the far leg of a swap: what the deal
  // leaves open at a forward date.
  PositionQuery q;
  q.sql = QStringLiteral(
              "SELECT PairCcy, DealTime, Volume, Volume2, ValDate, ValDate2, Rate, TradeID, TicketNum, TCID, Status, "
              "ConfTime, Bank1ID, DealerID, PureDealType, DealType FROM ("
              " SELECT t.PairCcy, t.DealTime, t.Volume1 AS Volume, t.VolumeP1C2 AS Volume2, t.ValDateP1C1 AS ValDate, "
              "t.ValDateP1C2 AS ValDate2, t.ExchRate1 AS Rate, %3 FROM Tickets t "
              "WHERE %1 AND t.PureDealType IN (2, 4) AND t.PairCcy IS NOT NULL"
              " UNION ALL"
              " SELECT t.PairCcy, t.DealTime, t.VolumeP2C1, t.VolumeP2C2, t.ValDateP2C1, t.ValDateP2C2, t.ExchRate2, %3 "
              "FROM Tickets t WHERE %1 AND t.PureDealType = 8 AND t.PairCcy IS NOT NULL AND t.VolumeP2C1 IS NOT NULL"
              ") WHERE %2 ORDER BY PairCcy, DealTime, TicketNum")
              .arg(w.sql(), rows.sql(), QLatin1String(kDealFields));
  // w.values twice, once per %1 branch, then the outer %2 values; this order must match the ?
  // placeholders in the text, or values bind to the wrong conditions.
  appendValues(q.values, w.values);
  appendValues(q.values, w.values);
  appendValues(q.values, rows.values);
  return {q};
}

// Two result sets share one WITH clause holding up to four legs per deal; set 2 lists each deal
// with at least one leg passing the leg filter, the IN collapsing a deal's several legs into one
// row.
std::vector<PositionQuery> singleCurrencyQuery(sqlite3* db, const QString& user, int owner,
                                               const kv::Value& dateReport) {
  const FilterState fs(db);
  // The currency list is matched against each leg's Ccy further down, so a deal contributes only
  // its legs in the chosen currencies.
  const Where w = reportFilter(fs, user, owner, dateReport, {.currencyOnDeal = false});
  // Every currency leg of the FX deals: near legs of all, far legs of swaps.
  static const char* const kLegs[] = {
      "SELECT t.Ccy1ID AS Ccy, t.DealTime, t.Volume1 AS Volume, t.DealID AS TradeID, t.ValDateP1C1 AS ValDate, "
      "1 AS Leg FROM Tickets t WHERE %1 AND t.PureDealType IN (2, 4, 8) AND t.Volume1 IS NOT NULL",
      "SELECT t.Ccy2ID, t.DealTime, t.VolumeP1C2, t.DealID, t.ValDateP1C2, 2 FROM Tickets t "
      "WHERE %1 AND t.PureDealType IN (2, 4, 8) AND t.Ccy2ID IS NOT NULL AND t.VolumeP1C2 IS NOT NULL",
      "SELECT t.Ccy1ID, t.DealTime, t.VolumeP2C1, t.DealID, t.ValDateP2C1, 3 FROM Tickets t "
      "WHERE %1 AND t.PureDealType = 8 AND t.VolumeP2C1 IS NOT NULL",
      "SELECT t.Ccy2ID, t.DealTime, t.VolumeP2C2, t.DealID, t.ValDateP2C2, 4 FROM Tickets t "
      "WHERE %1 AND t.PureDealType = 8 AND t.Ccy2ID IS NOT NULL AND t.VolumeP2C2 IS NOT NULL",
  };
  QStringList legs;
  std::vector<kv::Value> legValues;
  // Each leg text has one %1, so w.values is appended once per leg: four copies, in union order.
  for (const char* leg : kLegs) {
    legs << QString::fromLatin1(leg).arg(w.sql());
    appendValues(legValues, w.values);
  }
  Where legWhere;
  addDateRange(legWhere, QStringLiteral("ValDate"), fs.dates(user, owner, 2), false);
  addList(legWhere, QStringLiteral("Ccy"), fs.list(user, owner, FilterList::Currency), true);
  const QString with = QStringLiteral("WITH legs AS (%1) ").arg(legs.join(QStringLiteral(" UNION ALL ")));

  PositionQuery set1;
  // Leg (1 and 2 the near legs' first and second currency, 3 and 4 the swap's far legs) breaks
  // ties inside a deal, so a swap with both currencies set gives four rows in that order.
  set1.sql = with + QStringLiteral("SELECT Ccy, DealTime, Volume, TradeID, ValDate, Leg FROM legs WHERE %1 "
                                   "ORDER BY Ccy, DealTime, TradeID, Leg")
                        .arg(legWhere.sql());
  // Both sets repeat the WITH text, so both bind the leg values first and the leg-filter values
  // after.
  appendValues(set1.values, legValues);
  appendValues(set1.values, legWhere.values);

  PositionQuery set2;
  set2.sql = with + QStringLiteral("SELECT t.DealID AS TradeID, t.TicketNum, t.TCID, t.Bank1ID, t.PureDealType, "
                                   "t.DealType, t.Ccy1ID AS Ccy1, t.Ccy2ID AS Ccy2, t.Volume1, t.ExchRate1, t.DepoRate, "
                                   "t.ExchRate2, t.ValDateP1C1, t.ValDateP2C1, t.Status, t.ConfTime, t.DealTime, "
                                   "t.DealerID FROM Tickets t WHERE t.DealID IN (SELECT TradeID FROM legs WHERE %1) "
                                   "ORDER BY t.DealID")
                        .arg(legWhere.sql());
  appendValues(set2.values, legValues);
  appendValues(set2.values, legWhere.values);
  return {set1, set2};
}

// Value dates are tested on the start date ValDateP1C1. Interest adds the maturity flow to the
// start flow: a deposit given with Volume1 -1000 and VolumeP2C1 1010 gives 10. Duration is 30 for
// a maturity 30 days after the start.
std::vector<PositionQuery> depoPositionQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport) {
  const FilterState fs(db);
  Where w = reportFilter(fs, user, owner, dateReport, {.dealDates = false});
  addDateRange(w, QStringLiteral("t.ValDateP1C1"), fs.dates(user, owner, 2), false);
  PositionQuery q;
  // The computed columns are cast, or read as amounts, so that their type does not
  // depend on the first row's value.
  q.sql = QStringLiteral(
              "SELECT t.Ccy1ID AS Ccy, t.ValDateP1C1 AS ValDate, t.Volume1 AS Volume, t.DepoRate AS Rate, "
              "CAST(julianday(t.ValDateP2C1) - julianday(t.ValDateP1C1) AS INTEGER) AS Duration, t.DepoType, "
              "kv_amount_add(t.VolumeP2C1, t.Volume1) AS Interest, t.VolumeP2C1 AS Volume2, t.ValDateP2C1 AS ValDate2, "
              "t.DealTime, %2 FROM Tickets t WHERE %1 AND t.PureDealType = 16 AND t.Volume1 IS NOT NULL "
              "ORDER BY Ccy, ValDate, TicketNum")
              .arg(w.sql(), QLatin1String(kDealFields));
  q.values = w.values;
  q.amounts = {QStringLiteral("Interest")};
  return {q};
}

void registerDayViewProcedures() {
  // call_once keeps the three names from being registered twice, though both kRegistered and
  // dayViewProcedures call this.
  static std::once_flag once;
  std::call_once(once, [] {
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ForwardPosition"), forwardPositionBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_SingleCurrency"), singleCurrencyBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_DepoPosition"), depoPositionBody);
  });
}

std::vector<ProcedureDefinition> dayViewProcedures() {
  // Registering here too means the bodies are present whenever these definitions are used.
  registerDayViewProcedures();
  (void)kRegistered;
  return {nativeProcedure("cnt_ForwardPosition"), nativeProcedure("cnt_SingleCurrency"),
          nativeProcedure("cnt_DepoPosition")};
}

}  // namespace kv::db
