/*
 * Builds the SQL behind four native report procedures: the netting by deal and currency, the
 * netting by pair, the broker commission position and the deposit report. Each body reads
 * @UserName, builds its statements from the filter state stored under that user and the
 * procedure's owner code, and hands the resulting PositionQuery list to addResults. Builder joins
 * SQL fragments with Where conditions and appends each condition's bound values in step, so the
 * value vector follows the `?` marks. Registration runs once per process, both from a static
 * initializer and from reportProcedures(). createReportTables adds the BrokerTariffs table that
 * the broker query left-joins.
 */
#include "database/procedures_reports.h"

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

// The primary key allows one tariff per broker and currency, so the broker query's LEFT JOIN adds
// at most one DailyFee to each grouped row.
const char* const kTables = R"SQL(
-- A broker's tariff per currency it charges in: the rate per million of a deal's USD
-- amount and the fee for every trading day with commissions in that currency.
CREATE TABLE IF NOT EXISTS BrokerTariffs (
  BrID INT NOT NULL REFERENCES Brokers(BrID),
  CcyID INT NOT NULL REFERENCES Currencies(CcyID),
  CommissionBp FLOAT NOT NULL DEFAULT 0,
  DailyFee MONEY NOT NULL DEFAULT 0,
  PRIMARY KEY (BrID, CcyID));
)SQL";

// The deal columns of the detail window and the ticket, after a view's own.
const char* const kDealFields =
    "t.DealID AS TradeID, t.TicketNum, t.TCID, t.Status, t.ConfTime, t.DealTime, t.Bank1ID, t.DealerID, "
    "t.PureDealType, t.DealType";

// A stored date range on one column as a condition of its own ("1 = 1" without one).
Where rangeOn(const QString& column, const std::optional<FilterState::DateRange>& range) {
  Where w;
  // The range is kept apart from the deal filter because the netting queries splice it into
  // several places, and each place needs its own copy of the bound values.
  addDateRange(w, column, range, false);
  return w;
}

// `sql` with each %n replaced by the condition's text, and the condition's values
// appended once per place, in the order the places come.
struct Builder {
  QString sql;
  std::vector<kv::Value> values;
  // Each pointer fills the lowest %n still left in the text, so the places must be numbered in the
  // order they appear. A condition listed twice, or in two calls, contributes its values each
  // time. For example, "%1 AND %2" with {&w, &near} gives w's text and values first, then near's.
  Builder& add(const QString& part, std::initializer_list<const Where*> wheres) {
    QString text = part;
    for (const Where* w : wheres) {
      text = text.arg(w->sql());
      appendValues(values, w->values);
    }
    sql += text;
    return *this;
  }
};

QString userOf(ProcedureContext& ctx) { return ctx.param(QStringLiteral("@UserName")).toStringOr(); }

// Both netting procedures read the same owner's stored filter. The pair variant only switches
// pairs on, which moves the currency list onto the deal instead of onto each flow.
void nettingBody(ProcedureContext& ctx) { addResults(ctx, nettingQuery(ctx.db(), userOf(ctx), kNettingOwner, false)); }
void nettingPairBody(ProcedureContext& ctx) { addResults(ctx, nettingQuery(ctx.db(), userOf(ctx), kNettingOwner, true)); }
void brokerBody(ProcedureContext& ctx) {
  addResults(ctx, brokerPositionQuery(ctx.db(), userOf(ctx), kBrokerPositionOwner));
}
void depoReportBody(ProcedureContext& ctx) { addResults(ctx, depoReportQuery(ctx.db(), userOf(ctx), kDepoReportOwner)); }

// The single input is @UserName, at most 50 wide characters. native marks the entry as one run by
// a body registered under the same name.
ProcedureDefinition nativeProcedure(const char* name) {
  ProcedureDefinition d;
  d.name = QLatin1String(name);
  d.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50)};
  d.native = true;
  return d;
}

// Evaluated at static initialization, so the bodies are registered before any lookup. The
// call_once in registerReportProcedures makes the later call from reportProcedures harmless.
const bool kRegistered = [] {
  registerReportProcedures();
  return true;
}();

}  // namespace

// IF NOT EXISTS makes repeated calls leave an existing table alone. The sqlite message is copied
// into a QString before it is freed, and only then thrown.
void createReportTables(sqlite3* db) {
  char* err = nullptr;
  if (sqlite3_exec(db, kTables, nullptr, nullptr, &err) != SQLITE_OK) {
    const QString msg = QString::fromUtf8(err ? err : "unknown error");
    sqlite3_free(err);
    throw kv::AutomationError(-2147217900, QStringLiteral("Schema (broker tariffs): %1.").arg(msg));
  }
}

// Deal dates are left out of dealFilter because the range (kind 2) applies to value dates here.
// The extra condition (kind 7) is parenthesized so that any OR inside it cannot bind with the
// surrounding ANDs.
std::vector<PositionQuery> nettingQuery(sqlite3* db, const QString& user, int owner, bool pairs) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner, {.dealDates = false, .currencyOnDeal = pairs});
  const SqlCondition netting = fs.conditionSql(user, owner, 7, QStringLiteral("t"));
  if (!netting.isEmpty()) w.add(QStringLiteral("(%1)").arg(netting.sql), netting.values);
  const auto range = fs.dates(user, owner, 2);
  const QString fields = QLatin1String(kDealFields);
  Builder b;
  if (pairs) {
    // One row per deal: the flows of each currency that fall in the range.
    const Where near = rangeOn(QStringLiteral("t.ValDateP1C1"), range);
    const Where far = rangeOn(QStringLiteral("t.ValDateP2C1"), range);
    // The near flow counts only when its value date is in range, and the far flow only for type 8
    // with its far date in range. For example, a swap whose near date is inside and far date
    // outside yields just Volume1.
    b.add(QStringLiteral("SELECT t.CounterPartyID AS CounterpartyID, t.PairCcy, "
                         "kv_amount_add(CASE WHEN %1 THEN t.Volume1 ELSE 0 END, "
                         "CASE WHEN t.PureDealType = 8 AND %2 THEN COALESCE(t.VolumeP2C1, 0) ELSE 0 END) AS Volume, "),
          {&near, &far});
    b.add(QStringLiteral("kv_amount_add(CASE WHEN %1 THEN COALESCE(t.VolumeP1C2, 0) ELSE 0 END, "
                         "CASE WHEN t.PureDealType = 8 AND %2 THEN COALESCE(t.VolumeP2C2, 0) ELSE 0 END) AS Volume2, "),
          {&near, &far});
    b.add(QStringLiteral("t.ValDateP1C1 AS ValDate, t.ValDateP2C1 AS ValDate2, t.ExchRate1 AS Rate, t.NETTING, %1 "
                         "FROM Tickets t WHERE ")
              .arg(fields),
          {});
    // The values are appended in the order w, near, far, matching %1, %2 and %3. Only deals with
    // at least one flow in range survive.
    b.add(QStringLiteral("%1 AND t.PureDealType IN (2, 4, 8) AND t.PairCcy IS NOT NULL AND "
                         "(%2 OR (t.PureDealType = 8 AND %3)) ORDER BY t.CounterPartyID, t.PairCcy, t.DealID"),
          {&w, &near, &far});
  } else {
    // Every flow in the range, summed per deal and currency.
    const Where p1c1 = rangeOn(QStringLiteral("t.ValDateP1C1"), range);
    const Where p1c2 = rangeOn(QStringLiteral("t.ValDateP1C2"), range);
    const Where p2c1 = rangeOn(QStringLiteral("t.ValDateP2C1"), range);
    const Where p2c2 = rangeOn(QStringLiteral("t.ValDateP2C2"), range);
    Where flows;
    addList(flows, QStringLiteral("Ccy"), fs.list(user, owner, FilterList::Currency), true);
    // Each leg is tested against its own value date column. Type 16 contributes only Ccy1 flows
    // (near and far), and type 4 contributes no far flows.
    b.add(QStringLiteral("WITH legs AS ("
                         "SELECT t.DealID AS TradeID, t.Ccy1ID AS Ccy, t.Volume1 AS Volume FROM Tickets t "
                         "WHERE %1 AND t.PureDealType IN (2, 4, 8, 16) AND t.Volume1 IS NOT NULL AND %2"),
          {&w, &p1c1});
    b.add(QStringLiteral(" UNION ALL SELECT t.DealID, t.Ccy2ID, t.VolumeP1C2 FROM Tickets t "
                         "WHERE %1 AND t.PureDealType IN (2, 4, 8) AND t.Ccy2ID IS NOT NULL AND t.VolumeP1C2 IS NOT NULL AND %2"),
          {&w, &p1c2});
    b.add(QStringLiteral(" UNION ALL SELECT t.DealID, t.Ccy1ID, t.VolumeP2C1 FROM Tickets t "
                         "WHERE %1 AND t.PureDealType IN (8, 16) AND t.VolumeP2C1 IS NOT NULL AND %2"),
          {&w, &p2c1});
    b.add(QStringLiteral(" UNION ALL SELECT t.DealID, t.Ccy2ID, t.VolumeP2C2 FROM Tickets t "
                         "WHERE %1 AND t.PureDealType = 8 AND t.Ccy2ID IS NOT NULL AND t.VolumeP2C2 IS NOT NULL AND %2)"),
          {&w, &p2c2});
    // Grouping by deal and currency merges flows of one currency. For example, a deal whose two
    // Ccy1 flows are both in range gives one row with their sum. Passing "%1" through arg keeps
    // the place for Builder, which fills it with the currency list, so that list filters the
    // grouped flows. Rate falls back to DepoRate when ExchRate1 is Null.
    b.add(QStringLiteral(" SELECT t.CounterPartyID AS CounterpartyID, f.Ccy, f.Volume, NULL AS Volume2, "
                         "t.ValDateP1C1 AS ValDate, t.ValDateP2C1 AS ValDate2, COALESCE(t.ExchRate1, t.DepoRate) AS Rate, "
                         "t.NETTING, %2 FROM (SELECT TradeID, Ccy, kv_amount_sum(Volume) AS Volume FROM legs "
                         "WHERE %1 GROUP BY TradeID, Ccy) f JOIN Tickets t ON t.DealID = f.TradeID "
                         "ORDER BY t.CounterPartyID, f.Ccy, t.DealID")
              .arg(QStringLiteral("%1"), fields),
          {&flows});
  }
  // These name the amount columns of the result: both volumes in pair mode, and only Volume
  // otherwise, matching the columns each SELECT builds with kv_amount functions.
  const QStringList amounts = pairs ? QStringList{QStringLiteral("Volume"), QStringLiteral("Volume2")}
                                    : QStringList{QStringLiteral("Volume")};
  return {{b.sql, b.values, amounts}};
}

std::vector<PositionQuery> brokerPositionQuery(sqlite3* db, const QString& user, int owner) {
  const FilterState fs(db);
  // Only the trade days and the brokers (kept as the owner's dealer list), of the
  // deals that count.
  Where w;
  addCountedDeals(w);
  addDateRange(w, QStringLiteral("t.DealTime"), fs.dates(user, owner, 1), true);
  addList(w, QStringLiteral("t.BrokerID"), fs.dealers(user, owner), true);
  Builder b;
  // Commissions are summed per broker, trade day and commission currency, and the tariff's
  // DailyFee is added once per such group. For example, DealsVolume 300, DailyFee 50 and PerUSD
  // 100 give SumVolume 350 and USDSum 3.5. With a missing or zero rate, USDSum is Null and RecRate
  // is 0. The inner join drops commissions whose currency code is not in Currencies.
  b.add(QStringLiteral(
            "SELECT b.BrID, b.TTDate, b.Ccy, b.DealsVolume, COALESCE(f.DailyFee, 0) AS DailyVolume, "
            "kv_amount_add(b.DealsVolume, COALESCE(f.DailyFee, 0)) AS SumVolume, "
            "CAST((b.DealsVolume + COALESCE(f.DailyFee, 0)) / NULLIF(r.PerUSD, 0) AS REAL) AS USDSum, "
            "CAST(COALESCE(r.PerUSD, 0) AS REAL) AS RecRate FROM ("
            "SELECT t.BrokerID AS BrID, t.TradeDate AS TTDate, c.CcyID AS Ccy, kv_amount_sum(t.Commission) AS DealsVolume "
            "FROM Tickets t JOIN Currencies c ON c.Ccy = t.CommissionCcy "
            "WHERE %1 AND t.BrokerID IS NOT NULL AND t.Commission IS NOT NULL "
            "GROUP BY t.BrokerID, t.TradeDate, c.CcyID) b "
            "LEFT JOIN BrokerTariffs f ON f.BrID = b.BrID AND f.CcyID = b.Ccy "
            "LEFT JOIN CurrencyRates r ON r.CcyID = b.Ccy ORDER BY b.BrID, b.TTDate, b.Ccy"),
        {&w});
  return {{b.sql, b.values, {QStringLiteral("DealsVolume"), QStringLiteral("DailyVolume"), QStringLiteral("SumVolume")}}};
}

std::vector<PositionQuery> depoReportQuery(sqlite3* db, const QString& user, int owner) {
  const FilterState fs(db);
  // The stored dealer condition (kind 1) is applied on top of the standard deal filter.
  Where w = dealFilter(fs, user, owner, {.dealDates = true, .currencyOnDeal = true});
  const SqlCondition dealers = fs.conditionSql(user, owner, 1, QStringLiteral("t"));
  if (!dealers.isEmpty()) w.add(QStringLiteral("(%1)").arg(dealers.sql), dealers.values);
  // The deposits with their taxed rate (rt), interest and the interest the taxes
  // change.
  const QString deposits = QStringLiteral(
      "WITH d AS (SELECT t.Ccy1ID AS Ccy, t.TradeDate AS ODate, c.Ccy AS Caption, t.TicketNum, t.TCID, t.Bank1ID, "
      "t.DealType, t.DealTime, t.DealerID, t.Volume1, t.DepoRate AS Rate, t.ValDateP1C1, t.ValDateP2C1, "
      "kv_amount_add(COALESCE(t.VolumeP2C1, 0), t.Volume1) AS Interest, "
      "CAST(CASE WHEN t.Volume1 < 0 THEN t.DepoRate * (1 - COALESCE(x.GiveTax, 0)) "
      "WHEN COALESCE(x.TakeTax, 0) > 0 AND t.DepoRate > COALESCE(x.MaxTakeRate, 0) * 100 "
      "THEN t.DepoRate + (t.DepoRate - x.MaxTakeRate * 100) * x.TakeTax ELSE t.DepoRate END AS REAL) AS RateTax, "
      "CAST(julianday(t.ValDateP2C1) - julianday(t.ValDateP1C1) AS INTEGER) AS Days, "
      "COALESCE(NULLIF(t.YearLength, 0), 360) AS Base, t.DepoType, t.DealID AS TradeID, t.Status, t.ConfTime "
      "FROM Tickets t LEFT JOIN Currencies c ON c.CcyID = t.Ccy1ID LEFT JOIN DepoTaxes x ON x.CcyID = t.Ccy1ID "
      "WHERE %1 AND t.PureDealType = 16 AND t.Volume1 IS NOT NULL AND t.DepoRate IS NOT NULL) ");
  // gr, grt, tr and trt are volume-weighted rate sums. For example, Given -100 at 5 and Taken 300
  // at 6 give gr 500 and tr 1800, so Pozition is 200, PozitionRate is 1300/200 = 6.5 and ARGive is
  // 5. NULLIF turns a zero divisor into Null.
  const QString sums = QStringLiteral(
      "kv_amount_sum(CASE WHEN Volume1 < 0 THEN Volume1 ELSE 0 END) AS Given, "
      "kv_amount_sum(CASE WHEN Volume1 > 0 THEN Volume1 ELSE 0 END) AS Taken, "
      "SUM(CASE WHEN Volume1 < 0 THEN -Volume1 * Rate ELSE 0 END) AS gr, "
      "SUM(CASE WHEN Volume1 < 0 THEN -Volume1 * RateTax ELSE 0 END) AS grt, "
      "SUM(CASE WHEN Volume1 > 0 THEN Volume1 * Rate ELSE 0 END) AS tr, "
      "SUM(CASE WHEN Volume1 > 0 THEN Volume1 * RateTax ELSE 0 END) AS trt, COUNT(*) AS Deals, "
      "kv_amount_sum(Interest) AS Interest, kv_amount_sum(CASE WHEN Volume1 < 0 THEN Interest ELSE 0 END) AS GiveInterest, "
      "kv_amount_sum(CASE WHEN Volume1 > 0 THEN Interest ELSE 0 END) AS TakeInterest");
  Builder rows;
  rows.add(deposits, {&w});
  // The rows of a day and the summary row of a currency: one compound statement, so
  // that the date keeps its column type.
  const QString figures = QStringLiteral(
      "kv_amount_add(Given, Taken) AS Pozition, CAST((tr - gr) / NULLIF(Given + Taken, 0) AS REAL) AS PozitionRate, "
      "CAST((trt - grt) / NULLIF(Given + Taken, 0) AS REAL) AS PozitionRateT, Given, "
      "CAST(gr / NULLIF(-Given, 0) AS REAL) AS ARGive, CAST(grt / NULLIF(-Given, 0) AS REAL) AS ARTGive, "
      "Taken, CAST(tr / NULLIF(Taken, 0) AS REAL) AS ARTake, "
      "CAST(trt / NULLIF(Taken, 0) AS REAL) AS ARTTake, Deals, Summary, Interest, GiveInterest, TakeInterest");
  // Day rows carry Summary 0 and the currency total carries 2 with a Null ODate. The ORDER BY
  // therefore lists each currency's days before its summary row.
  rows.add(QStringLiteral(", days AS (SELECT Ccy, ODate, 0 AS Summary, %1 FROM d GROUP BY Ccy, ODate), "
                          "ccys AS (SELECT Ccy, 2 AS Summary, %1 FROM d GROUP BY Ccy) "
                          "SELECT Ccy, ODate, %2 FROM days UNION ALL SELECT Ccy, NULL, %2 FROM ccys "
                          "ORDER BY Ccy, Summary, ODate")
               .arg(sums, figures),
           {});
  Builder deals;
  // Every statement restates the deposits WITH clause, so each one binds its own copy of w's
  // values.
  deals.add(deposits, {&w});
  // Tax is the interest the tax changes. For example, 1,000,000 at 12 against 12.7 over 90 days on
  // base 360 gives 1,000,000 * 0.7 / 100 * 90 / 360 = 1750.
  deals.add(QStringLiteral(
                "SELECT Ccy, ODate, Caption, TicketNum, TCID, Bank1ID, DealType, DealTime, DealerID, Volume1, Rate, "
                "ValDateP1C1, ValDateP2C1, Interest, "
                "CAST(abs(Volume1) * abs(RateTax - Rate) / 100.0 * Days / Base AS REAL) AS Tax, RateTax, DepoType, "
                "TradeID, Status, ConfTime FROM d ORDER BY Ccy, ODate, TicketNum, TradeID"),
            {});
  Builder counts;
  counts.add(deposits, {&w});
  counts.add(QStringLiteral("SELECT COUNT(DISTINCT Ccy) AS CcyCount, COUNT(*) AS DealCount FROM d"), {});
  const QStringList amounts = {QStringLiteral("Pozition"), QStringLiteral("Given"), QStringLiteral("Taken"),
                               QStringLiteral("Interest"), QStringLiteral("GiveInterest"), QStringLiteral("TakeInterest")};
  // Three result sets are returned in this order: day and summary rows, deal rows, then the
  // counts.
  return {{rows.sql, rows.values, amounts}, {deals.sql, deals.values, {QStringLiteral("Interest")}}, {counts.sql, counts.values, {}}};
}

void registerReportProcedures() {
  static std::once_flag once;
  // call_once keeps the four name-to-body bindings from being made twice, even when callers race.
  std::call_once(once, [] {
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_Netting"), nettingBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_NettingPair"), nettingPairBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_BrokerPosition"), brokerBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("ncnt_DepoReport1"), depoReportBody);
  });
}

std::vector<ProcedureDefinition> reportProcedures() {
  registerReportProcedures();
  (void)kRegistered;
  // The definitions follow the registration order, and each name must match a name bound in
  // registerReportProcedures.
  return {nativeProcedure("cnt_Netting"), nativeProcedure("cnt_NettingPair"), nativeProcedure("cnt_BrokerPosition"),
          nativeProcedure("ncnt_DepoReport1")};
}

}  // namespace kv::db
