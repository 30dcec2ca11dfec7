#include "database/procedures_profitloss.h"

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

const char* const kRateTables = R"SQL(
-- The rates of the day: units of a currency per US dollar at the market (mid) and
-- as the central bank fixed them.
CREATE TABLE IF NOT EXISTS CurrencyRates (
  CcyID INT PRIMARY KEY REFERENCES Currencies(CcyID),
  RateDate DATE,
  PerUSD FLOAT,
  CBPerUSD FLOAT);
)SQL";

// Every currency leg of the FX deals: the near legs of all, the far legs of swaps.
// Each leg carries the other currency's leg of the same part and the deal's
// commission on its near leg when the commission is in the leg's currency.
const char* const kLegs[] = {
    "SELECT t.Ccy1ID AS Ccy, t.Ccy1 AS Code, t.ValDateP1C1 AS ValDate, t.Volume1 AS Volume, t.VolumeP1C2 AS Volume2, "
    "t.ValDateP1C2 AS ValDate2, t.ExchRate1 AS Rate, CASE WHEN t.CommissionCcy = t.Ccy1 THEN t.Commission END AS Com, "
    "%2 FROM Tickets t WHERE %1 AND t.Volume1 IS NOT NULL",
    "SELECT t.Ccy2ID, t.Ccy2, t.ValDateP1C2, t.VolumeP1C2, t.Volume1, t.ValDateP1C1, t.ExchRate1, "
    "CASE WHEN t.CommissionCcy = t.Ccy2 AND t.CommissionCcy <> t.Ccy1 THEN t.Commission END, %2 FROM Tickets t "
    "WHERE %1 AND t.Ccy2ID IS NOT NULL AND t.VolumeP1C2 IS NOT NULL",
    "SELECT t.Ccy1ID, t.Ccy1, t.ValDateP2C1, t.VolumeP2C1, t.VolumeP2C2, t.ValDateP2C2, t.ExchRate2, NULL, %2 "
    "FROM Tickets t WHERE %1 AND t.PureDealType = 8 AND t.VolumeP2C1 IS NOT NULL",
    "SELECT t.Ccy2ID, t.Ccy2, t.ValDateP2C2, t.VolumeP2C2, t.VolumeP2C1, t.ValDateP2C1, t.ExchRate2, NULL, %2 "
    "FROM Tickets t WHERE %1 AND t.PureDealType = 8 AND t.Ccy2ID IS NOT NULL AND t.VolumeP2C2 IS NOT NULL",
};

const char* const kDealFields =
    "t.DealID AS TradeID, t.TicketNum, t.TCID, t.Status, t.ConfTime, t.DealTime, t.Bank1ID, t.DealerID, "
    "t.PureDealType, t.DealType, t.CommissionCcy, t.Commission, t.Ccy1, t.Ccy2";

// A rate of CurrencyRates as the views revalue: USD per unit for the direct quotes,
// units per USD for the others; Null when none is known.
QString quoted(const char* column) {
  return QStringLiteral("CASE WHEN r.%1 IS NULL OR r.%1 <= 0 THEN NULL "
                        "WHEN c.Ccy IN ('GBP', 'EUR', 'AUD') THEN 1.0 / r.%1 ELSE r.%1 END")
      .arg(QLatin1String(column));
}

// The deals of the USD/RUB book: one side the US dollar, the other the rouble, either
// by its own code or as a settlement variant.
const char* const kUsdRubBook =
    "((t.Ccy1ID IN (SELECT CcyID FROM Currencies WHERE Ccy = 'USD' OR ParentID IN (SELECT CcyID FROM Currencies "
    "WHERE Ccy = 'USD')) AND t.Ccy2ID IN (SELECT CcyID FROM Currencies WHERE Ccy = 'RUB' OR ParentID IN (SELECT "
    "CcyID FROM Currencies WHERE Ccy = 'RUB'))) OR (t.Ccy2ID IN (SELECT CcyID FROM Currencies WHERE Ccy = 'USD' OR "
    "ParentID IN (SELECT CcyID FROM Currencies WHERE Ccy = 'USD')) AND t.Ccy1ID IN (SELECT CcyID FROM Currencies "
    "WHERE Ccy = 'RUB' OR ParentID IN (SELECT CcyID FROM Currencies WHERE Ccy = 'RUB'))))";

void body(ProcedureContext& ctx, int owner, bool usdRub) {
  const QString user = ctx.param(QStringLiteral("@UserName")).toStringOr();
  const ProfitLossQueries q = profitLossQuery(ctx.db(), user, owner, usdRub);
  ctx.checkCancelled();
  addResults(ctx, {q.deals, q.positions});
  kv::ado::RecordsetPtr total = queryRows(ctx, q.totalCommission);
  kv::Value v = total && !total->eof() ? total->value(0) : kv::Value();
  ctx.setParam(QStringLiteral("@TotalCom"),
               kv::Value(kv::Currency::fromDouble(v.isNull() || v.isEmpty() ? 0.0 : v.toDouble())));
}

void profitLossBody(ProcedureContext& ctx) { body(ctx, kProfitLossOwner, false); }
void profitLossURBody(ProcedureContext& ctx) { body(ctx, kProfitLossUROwner, true); }

ProcedureDefinition nativeProcedure(const char* name) {
  ProcedureDefinition d;
  d.name = QLatin1String(name);
  kv::ado::ProcedureParameter total = inParameter("@TotalCom", kv::ado::adCurrency, kv::Value(kv::Currency{}));
  total.direction = kv::ado::adParamInputOutput;
  d.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50), total};
  d.native = true;
  return d;
}

const bool kRegistered = [] {
  registerProfitLossProcedures();
  return true;
}();

}  // namespace

void createRateTables(sqlite3* db) {
  char* err = nullptr;
  if (sqlite3_exec(db, kRateTables, nullptr, nullptr, &err) != SQLITE_OK) {
    const QString msg = QString::fromUtf8(err ? err : "unknown error");
    sqlite3_free(err);
    throw kv::AutomationError(-2147217900, QStringLiteral("Schema (rates): %1.").arg(msg));
  }
}

ProfitLossQueries profitLossQuery(sqlite3* db, const QString& user, int owner, bool usdRubBook) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner, {.dealDates = false, .currencyOnDeal = false});
  w.add(QStringLiteral("t.PureDealType IN (2, 4, 8)"));
  if (usdRubBook) w.add(QLatin1String(kUsdRubBook));
  // The report day: the start of the stored deal-date range.
  kv::Value day = kv::Value::null();
  if (const auto range = fs.dates(user, owner, 1); range && !range->from.isNull() && !range->from.isEmpty())
    day = range->from;
  addReportDay(w, QStringLiteral("t.DealTime"), day);
  const bool dated = !day.isNull();

  QStringList legs;
  std::vector<kv::Value> legValues;
  for (const char* leg : kLegs) {
    legs << QString::fromLatin1(leg).arg(w.sql(), QLatin1String(kDealFields));
    appendValues(legValues, w.values);
  }
  Where open;
  if (dated) open.add(QStringLiteral("l.ValDate >= ?"), {kv::Value(isoDate(day))});
  if (!usdRubBook) addList(open, QStringLiteral("l.Ccy"), fs.list(user, owner, FilterList::Currency), true);
  const QString with = QStringLiteral("WITH legs AS (%1) ").arg(legs.join(QStringLiteral(" UNION ALL ")));

  ProfitLossQueries q;
  q.deals.sql = with + QStringLiteral("SELECT l.Ccy, l.ValDate, l.Volume, l.Volume2, l.ValDate2, l.Rate, l.TradeID, "
                                      "l.TicketNum, l.TCID, l.Status, l.ConfTime, l.DealTime, l.Bank1ID, l.DealerID, "
                                      "l.PureDealType, l.DealType FROM legs l WHERE %1 "
                                      "ORDER BY l.Ccy, l.ValDate, l.TicketNum")
                           .arg(open.sql());
  appendValues(q.deals.values, legValues);
  appendValues(q.deals.values, open.values);

  // Legs dealt before the report day carry the position in; the day's own legs are
  // its sells and buys. Without a report day every leg is the day's. The amounts are
  // summed exactly.
  const QString carried = dated ? QStringLiteral("l.DealTime < ?") : QStringLiteral("0 = 1");
  q.positions.sql =
      with + QStringLiteral("SELECT l.Ccy AS Caption, l.ValDate, "
                            "kv_amount_sum(CASE WHEN %2 THEN l.Volume ELSE 0 END) AS moveOVP, "
                            "kv_amount_sum(CASE WHEN NOT (%2) AND l.Volume < 0 THEN l.Volume ELSE 0 END) AS Sell, "
                            "kv_amount_sum(CASE WHEN NOT (%2) AND l.Volume >= 0 THEN l.Volume ELSE 0 END) AS Buy, "
                            "COUNT(*) AS Deals, COALESCE(kv_amount_sum(l.Com), 0) AS Comission, "
                            "MAX(%3) AS StartRate, MAX(%4) AS CurrentRate FROM legs l "
                            "JOIN Currencies c ON c.CcyID = l.Ccy LEFT JOIN CurrencyRates r ON r.CcyID = l.Ccy "
                            "WHERE %1 GROUP BY l.Ccy, l.ValDate ORDER BY l.Ccy, l.ValDate")
                   .arg(open.sql(), carried, quoted("CBPerUSD"), quoted("PerUSD"));
  appendValues(q.positions.values, legValues);
  // The carried test appears three times before the WHERE clause.
  if (dated)
    for (int i = 0; i < 3; ++i) q.positions.values.push_back(kv::Value(isoDate(day)));
  appendValues(q.positions.values, open.values);
  q.positions.amounts = {QStringLiteral("moveOVP"), QStringLiteral("Sell"), QStringLiteral("Buy"), QStringLiteral("Comission")};

  // Commission that no row carries (its currency is neither of the deal's), in USD.
  q.totalCommission.sql =
      with + QStringLiteral("SELECT SUM(d.Commission / r.PerUSD) FROM (SELECT DISTINCT l.TradeID, l.Commission, "
                            "l.CommissionCcy, l.Ccy1, l.Ccy2 FROM legs l WHERE %1) d "
                            "JOIN Currencies c ON c.Ccy = d.CommissionCcy JOIN CurrencyRates r ON r.CcyID = c.CcyID "
                            "WHERE d.Commission IS NOT NULL AND r.PerUSD > 0 AND d.CommissionCcy <> d.Ccy1 "
                            "AND d.CommissionCcy <> COALESCE(d.Ccy2, '')")
          .arg(open.sql());
  appendValues(q.totalCommission.values, legValues);
  appendValues(q.totalCommission.values, open.values);
  return q;
}

void registerProfitLossProcedures() {
  static std::once_flag once;
  std::call_once(once, [] {
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLoss"), profitLossBody);
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLossUR"), profitLossURBody);
  });
}

std::vector<ProcedureDefinition> profitLossProcedures() {
  registerProfitLossProcedures();
  (void)kRegistered;
  return {nativeProcedure("cnt_ProfitLoss"), nativeProcedure("cnt_ProfitLossUR")};
}

}  // namespace kv::db
