/*
 * Creates the rate and deposit-tax tables and builds the SELECTs of four profit procedures:
 * deposits with their taxes and rates, deposits over a range, profit and loss per dealer and desk,
 * and currency legs converted to USD. Each native body reads @UserName, plus @DateReport for
 * cnt_ProfitLossDepo only, then calls its builder with the view's owner code and hands the queries
 * to addResults. The builders start from dealFilter without deal dates and join CurrencyRates or
 * DepoTaxes, so those tables, as createProfitTables makes them, must exist before the queries run.
 */
#include "database/procedures_profit.h"

#include <sqlite3.h>

#include <mutex>

#include "automation/error.h"
#include "database/dealfilter.h"
#include "database/filterstate.h"
#include "database/procedures.h"

namespace kv::db {

using kv::ado::ProcedureContext;
using kv::ado::ProcedureDefinition;

namespace {

// IF NOT EXISTS lets the script run again on a database that already has these objects. CcyID as
// primary key gives each currency at most one rate and one tax row, so the LEFT JOINs never
// multiply a deal.
const char* const kTables = R"SQL(
-- The rates of the day: units of a currency per US dollar at the market (mid) and
-- as the central bank fixed them.
CREATE TABLE IF NOT EXISTS CurrencyRates (
  CcyID INT PRIMARY KEY REFERENCES Currencies(CcyID),
  RateDate DATE,
  PerUSD FLOAT,
  CBPerUSD FLOAT);
-- Deposit taxes per currency: the share taken off the rate of deposits given, and
-- the factor on the part of a taken deposit's rate above the cap (a fraction a year).
CREATE TABLE IF NOT EXISTS DepoTaxes (
  CcyID INT PRIMARY KEY REFERENCES Currencies(CcyID),
  GiveTax FLOAT NOT NULL DEFAULT 0,
  TakeTax FLOAT NOT NULL DEFAULT 0,
  MaxTakeRate FLOAT NOT NULL DEFAULT 0);
-- The deposits by start day: the days of the deposit views read them alone.
CREATE INDEX IF NOT EXISTS ix_Tickets_DepoStart ON Tickets (PureDealType, ValDateP1C1);
)SQL";

// The deal columns of the detail window and the ticket, after a view's own.
const char* const kDealFields =
    "t.DealID AS TradeID, t.TicketNum, t.TCID, t.Status, t.ConfTime, t.DealTime, t.Bank1ID, t.DealerID, "
    "t.PureDealType, t.DealType";

struct Call {
  QString user;
  kv::Value dateReport;
};

// Without a date the value stays empty instead of reading @DateReport, which the range procedures
// do not declare.
Call callOf(ProcedureContext& ctx, bool withDate) {
  return {ctx.param(QStringLiteral("@UserName")).toStringOr(),
          withDate ? ctx.param(QStringLiteral("@DateReport")) : kv::Value()};
}

void depoBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx, true);
  addResults(ctx, profitDepoQuery(ctx.db(), c.user, kProfitDepoOwner, c.dateReport, false));
}

void depoRangeBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx, false);
  // The range variant passes no report date and asks for the FixedRate column.
  addResults(ctx, profitDepoQuery(ctx.db(), c.user, kProfitDepoRangeOwner, kv::Value(), true));
}

void rangeBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx, false);
  addResults(ctx, profitRangeQuery(ctx.db(), c.user, kProfitRangeOwner));
}

void currencyBody(ProcedureContext& ctx) {
  const Call c = callOf(ctx, false);
  addResults(ctx, profitCurrencyQuery(ctx.db(), c.user, kProfitCurrencyOwner));
}

// Deposits that run over a stored range of days: started on or before its last day,
// maturing after its first.
void addRunningOver(Where& w, const std::optional<FilterState::DateRange>& range) {
  // Each bound is optional, and an empty or missing one adds no condition. A start on the last day
  // counts, but a deposit maturing on the range's first day is left out.
  if (!range) return;
  if (!range->to.isNull() && !range->to.isEmpty()) w.add(QStringLiteral("t.ValDateP1C1 <= ?"), {kv::Value(isoDate(range->to))});
  if (!range->from.isNull() && !range->from.isEmpty())
    w.add(QStringLiteral("t.ValDateP2C1 > ?"), {kv::Value(isoDate(range->from))});
}

// An amount in USD: divided by its currency's rate of the day (NULL when none is known).
QString usd(const QString& amount, const QString& rateAlias) {
  // The amount is parenthesised so a compound expression such as the FX profit is divided whole; a
  // zero rate also gives NULL. For example, 150 at PerUSD 1.5 gives 100.
  return QStringLiteral("(%1) / NULLIF(%2.PerUSD, 0)").arg(amount, rateAlias);
}

ProcedureDefinition nativeProcedure(const char* name, bool withDate) {
  ProcedureDefinition d;
  d.name = QLatin1String(name);
  d.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50)};
  // Only cnt_ProfitLossDepo takes @DateReport, with a null default.
  if (withDate) d.parameters.push_back(inParameter("@DateReport", kv::ado::adDate, kv::Value::null()));
  d.native = true;
  return d;
}

const bool kRegistered = [] {
  registerProfitProcedures();
  return true;
}();

}  // namespace

void createProfitTables(sqlite3* db) {
  char* err = nullptr;
  // sqlite3_exec stops at the first failing statement; the message is copied before sqlite3_free
  // releases it, and a null err falls back to a fixed text.
  if (sqlite3_exec(db, kTables, nullptr, nullptr, &err) != SQLITE_OK) {
    const QString msg = QString::fromUtf8(err ? err : "unknown error");
    sqlite3_free(err);
    throw kv::AutomationError(-2147217900, QStringLiteral("Schema (rates and deposit taxes): %1.").arg(msg));
  }
}

// Drops deals dealt after the report day and keeps deposits running over the kind 2 value-date
// range; both leg dates are required so that Duration and MatDate exist.
std::vector<PositionQuery> profitDepoQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport,
                                           bool range) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner, {.dealDates = false});
  addReportDay(w, QStringLiteral("t.DealTime"), dateReport);
  addRunningOver(w, fs.dates(user, owner, 2));
  // Missing tax or rate rows read as 0, and PayReceive is 2 for a deposit given (Volume1 below
  // zero), else 1, with Volume its absolute size. %2 carries its own trailing comma, so the list
  // stays valid with or without FixedRate.
  PositionQuery q;
  // Computed columns are cast, or read as amounts, so that their type does not depend
  // on the first row.
  q.sql = QStringLiteral(
              "SELECT t.Ccy1ID AS Ccy, CAST(COALESCE(x.GiveTax, 0) AS REAL) AS GiveTax, "
              "CAST(COALESCE(x.TakeTax, 0) AS REAL) AS TakeTax, CAST(COALESCE(x.MaxTakeRate, 0) AS REAL) AS MaxTakeRate, "
              "CAST(COALESCE(r.PerUSD, 0) AS REAL) AS CurrentRate, c.YearLength AS DepoBase, "
              "CASE WHEN t.Volume1 < 0 THEN 2 ELSE 1 END AS PayReceive, CAST(abs(t.Volume1) AS REAL) AS Volume, "
              "t.DepoRate AS Rate, CAST(julianday(t.ValDateP2C1) - julianday(t.ValDateP1C1) AS INTEGER) AS Duration, "
              "%2t.ValDateP1C1 AS ValDate, t.ValDateP2C1 AS MatDate, "
              "kv_amount_add(t.VolumeP2C1, t.Volume1) AS Interest, %3, t.VolumeP2C1 AS Volume2, "
              "t.ValDateP2C1 AS ValDate2 "
              "FROM Tickets t LEFT JOIN Currencies c ON c.CcyID = t.Ccy1ID LEFT JOIN DepoTaxes x ON x.CcyID = t.Ccy1ID "
              "LEFT JOIN CurrencyRates r ON r.CcyID = t.Ccy1ID "
              "WHERE %1 AND t.PureDealType = 16 AND t.Volume1 IS NOT NULL AND t.ValDateP1C1 IS NOT NULL "
              "AND t.ValDateP2C1 IS NOT NULL ORDER BY t.Ccy1ID, t.ValDateP1C1, t.TicketNum, t.DealID")
              .arg(w.sql(), range ? QStringLiteral("1 AS FixedRate, ") : QString(), QLatin1String(kDealFields));
  // Only the %1 fragment holds placeholders, so w.values binds as is.
  q.values = w.values;
  q.amounts = {QStringLiteral("Interest")};
  return {q};
}

// One row per dealer and desk, with the deal-date range taken from the kind 2 dates; each deal's
// volume and profit are converted to USD before summing.
std::vector<PositionQuery> profitRangeQuery(sqlite3* db, const QString& user, int owner) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner, {.dealDates = false});
  addDateRange(w, QStringLiteral("t.DealTime"), fs.dates(user, owner, 2), true);
  // A deal's profit in USD: a currency deal revalued at its pair's mid rate (in the
  // second currency, both legs of a swap), a deposit at its rate against the
  // currency's money-market rate over its term (in its currency).
  const QString fx = QStringLiteral(
      "t.Volume1 * (p.MidRate - t.ExchRate1) + COALESCE(t.VolumeP2C1 * (p.MidRate - t.ExchRate2), 0)");
  // A deposit given of Volume1 -1000 at DepoRate 5 against InterestRate 3, for 360 days with
  // YearLength 360, gives 1000 × 2 / 100 × 1 = 20.
  const QString depo = QStringLiteral(
      "-t.Volume1 * (t.DepoRate - c1.InterestRate) / 100.0 * "
      "(julianday(t.ValDateP2C1) - julianday(t.ValDateP1C1)) / c1.YearLength");
  // For FX, Volume1 1000 at ExchRate1 1.10 with MidRate 1.12 gives 20 in the second currency,
  // divided by r2.PerUSD; a missing far leg adds 0. Other deal types have PL 0. ClDeal 2 rows feed
  // BrClientDealVolume, which is NULL for a dealer with none. A dealer without a Staff row falls
  // under Caption 0.
  PositionQuery q;
  q.sql = QStringLiteral(
              "SELECT COALESCE(s.DeskID, 0) AS Caption, d.DealerID AS StaffID, "
              "CAST(SUM(CASE WHEN d.ClDeal = 2 THEN d.Usd END) AS REAL) AS BrClientDealVolume, "
              "SUM(CASE WHEN d.ClDeal = 2 THEN 1 ELSE 0 END) AS ClientCount, CAST(SUM(d.Usd) AS REAL) AS BrDealVolume, "
              "COUNT(*) AS DealCount, CAST(SUM(d.PL) AS REAL) AS ProfitLoss FROM ("
              " SELECT t.DealerID, t.ClDeal, %2 AS Usd, "
              " CASE WHEN t.PureDealType IN (2, 4, 8) THEN %3 WHEN t.PureDealType = 16 THEN %4 ELSE 0 END AS PL"
              " FROM Tickets t LEFT JOIN CurrencyPairs p ON p.PairID = t.PairCcy"
              " LEFT JOIN Currencies c1 ON c1.CcyID = t.Ccy1ID"
              " LEFT JOIN CurrencyRates r1 ON r1.CcyID = t.Ccy1ID LEFT JOIN CurrencyRates r2 ON r2.CcyID = t.Ccy2ID"
              " WHERE %1 AND t.Volume1 IS NOT NULL) d LEFT JOIN Staff s ON s.StaffID = d.DealerID "
              "GROUP BY d.DealerID, s.DeskID ORDER BY COALESCE(s.DeskID, 0), d.DealerID")
              .arg(w.sql(), usd(QStringLiteral("abs(t.Volume1)"), QStringLiteral("r1")),
                   usd(fx, QStringLiteral("r2")), usd(depo, QStringLiteral("r1")));
  // Only %1 binds values; %2 to %4 are plain expressions.
  q.values = w.values;
  return {q};
}

// Three result sets share one WITH clause. legs holds every currency leg of the deals passing the
// deal filter, which takes its deal dates from kind 2 on DealTime. chosen keeps the legs whose own
// value date lies in the kind 1 range and whose currency is listed.
std::vector<PositionQuery> profitCurrencyQuery(sqlite3* db, const QString& user, int owner) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner, {.dealDates = false, .currencyOnDeal = false});
  addDateRange(w, QStringLiteral("t.DealTime"), fs.dates(user, owner, 2), true);
  // Every currency leg of the currency deals: near legs of all, far legs of swaps.
  static const char* const kLegs[] = {
      "SELECT t.Ccy1ID AS Ccy, t.ValDateP1C1 AS ValDate, t.Volume1 AS Volume, t.DealID AS TradeID, 1 AS Leg "
      "FROM Tickets t WHERE %1 AND t.PureDealType IN (2, 4, 8) AND t.Volume1 IS NOT NULL AND t.ValDateP1C1 IS NOT NULL",
      "SELECT t.Ccy2ID, t.ValDateP1C2, t.VolumeP1C2, t.DealID, 2 FROM Tickets t WHERE %1 AND t.PureDealType IN (2, 4, 8) "
      "AND t.Ccy2ID IS NOT NULL AND t.VolumeP1C2 IS NOT NULL AND t.ValDateP1C2 IS NOT NULL",
      "SELECT t.Ccy1ID, t.ValDateP2C1, t.VolumeP2C1, t.DealID, 3 FROM Tickets t WHERE %1 AND t.PureDealType = 8 "
      "AND t.VolumeP2C1 IS NOT NULL AND t.ValDateP2C1 IS NOT NULL",
      "SELECT t.Ccy2ID, t.ValDateP2C2, t.VolumeP2C2, t.DealID, 4 FROM Tickets t WHERE %1 AND t.PureDealType = 8 "
      "AND t.Ccy2ID IS NOT NULL AND t.VolumeP2C2 IS NOT NULL AND t.ValDateP2C2 IS NOT NULL",
  };
  QStringList legs;
  std::vector<kv::Value> legValues;
  for (const char* leg : kLegs) {
    legs << QString::fromLatin1(leg).arg(w.sql());
    // One copy of w.values per leg text, in union order.
    appendValues(legValues, w.values);
  }
  Where legWhere;
  addDateRange(legWhere, QStringLiteral("l.ValDate"), fs.dates(user, owner, 1), false);
  addList(legWhere, QStringLiteral("l.Ccy"), fs.list(user, owner, FilterList::Currency), true);
  const QString with = QStringLiteral("WITH legs AS (%1), chosen AS (SELECT l.* FROM legs l WHERE %2) ")
                           .arg(legs.join(QStringLiteral(" UNION ALL ")), legWhere.sql());
  // Each set repeats the WITH text, so each binds these same values: the leg values first, then
  // chosen's filter values.
  std::vector<kv::Value> withValues = legValues;
  appendValues(withValues, legWhere.values);

  // Set 1 lists each chosen leg in USD at the market rate and at the central-bank rate; 1500 at
  // PerUSD 1.5 gives 1000, and a missing or zero rate gives NULL.
  PositionQuery set1;
  set1.sql = with + QStringLiteral(
                        "SELECT l.Ccy, l.ValDate, CAST(l.Volume AS REAL) AS Volume, "
                        "CAST(l.Volume / NULLIF(r.PerUSD, 0) AS REAL) AS USDVol1, "
                        "CAST(l.Volume / NULLIF(r.CBPerUSD, 0) AS REAL) AS USDVol2, "
                        "l.TradeID FROM chosen l LEFT JOIN CurrencyRates r ON r.CcyID = l.Ccy "
                        "ORDER BY l.Ccy, l.ValDate, l.TradeID, l.Leg");
  set1.values = withValues;

  // Set 2 is one row of totals over the chosen legs: legs without a rate add nothing, and with no
  // chosen legs both sums are NULL.
  PositionQuery set2;
  set2.sql = with + QStringLiteral(
                        "SELECT CAST(SUM(l.Volume / NULLIF(r.PerUSD, 0)) AS REAL) AS Prl1, "
                        "CAST(SUM(l.Volume / NULLIF(r.CBPerUSD, 0)) AS REAL) AS Prl2 FROM chosen l LEFT JOIN CurrencyRates r ON r.CcyID = l.Ccy");
  set2.values = withValues;

  // Set 3 lists each deal with at least one chosen leg, once, by DealID.
  PositionQuery set3;
  set3.sql = with + QStringLiteral(
                        "SELECT t.DealID AS TradeID, t.TicketNum, t.TCID, t.Bank1ID, t.PureDealType, t.DealType, "
                        "t.Ccy1ID AS Ccy1, t.Ccy2ID AS Ccy2, t.Volume1, t.ExchRate1, t.DepoRate, t.ExchRate2, "
                        "t.ValDateP1C1, t.ValDateP2C1, t.Status, t.ConfTime, t.DealTime, t.DealerID FROM Tickets t "
                        "WHERE t.DealID IN (SELECT TradeID FROM chosen) ORDER BY t.DealID");
  set3.values = withValues;
  return {set1, set2, set3};
}

void registerProfitProcedures() {
  static std::once_flag once;
  // call_once registers the four names a single time, though kRegistered and profitProcedures both
  // call this.
  std::call_once(once, [] {
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLossDepo"), depoBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLossDepoRange"), depoRangeBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLossRange"), rangeBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitCurrency"), currencyBody);
  });
}

std::vector<ProcedureDefinition> profitProcedures() {
  registerProfitProcedures();
  (void)kRegistered;
  return {nativeProcedure("cnt_ProfitLossDepo", true), nativeProcedure("cnt_ProfitLossDepoRange", false),
          nativeProcedure("cnt_ProfitLossRange", false), nativeProcedure("cnt_ProfitCurrency", false)};
}

}  // namespace kv::db
