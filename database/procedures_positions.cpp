#include "database/procedures_positions.h"

#include <QDate>
#include <QStringList>

#include <mutex>

#include "automation/error.h"
#include "database/filterstate.h"

namespace kv::db {

using kv::ado::ProcedureContext;
using kv::ado::ProcedureDefinition;
using kv::ado::ProcedureParameter;

namespace {

QString isoDate(const kv::Value& v) {
  return QDate(1899, 12, 30).addDays(v.toDate().day()).toString(QStringLiteral("yyyy-MM-dd"));
}

QString isoNextDay(const kv::Value& v) {
  return QDate(1899, 12, 30).addDays(v.toDate().day() + 1).toString(QStringLiteral("yyyy-MM-dd"));
}

// Conditions joined with AND and their bound values, in order.
struct Where {
  QStringList parts;
  std::vector<kv::Value> values;

  void add(const QString& sql, std::vector<kv::Value> v = {}) {
    parts << sql;
    values.insert(values.end(), v.begin(), v.end());
  }
  QString sql() const { return parts.isEmpty() ? QStringLiteral("1 = 1") : parts.join(QStringLiteral(" AND ")); }
};

kv::Value idValue(const QString& id, bool numeric) {
  if (numeric) {
    bool ok = false;
    const qlonglong n = id.trimmed().toLongLong(&ok);
    if (ok) return kv::Value(static_cast<std::int64_t>(n));
  }
  return kv::Value(id);
}

// "expr IN (?, ?, ...)"; nothing for an empty list (no restriction).
QString inList(const QString& expr, const std::vector<FilterState::Item>& items, bool numeric,
               std::vector<kv::Value>& values) {
  QStringList marks;
  for (const FilterState::Item& it : items) {
    marks << QStringLiteral("?");
    values.push_back(idValue(it.id, numeric));
  }
  return QStringLiteral("%1 IN (%2)").arg(expr, marks.join(QStringLiteral(", ")));
}

void addList(Where& w, const QString& expr, const std::vector<FilterState::Item>& items, bool numeric) {
  if (items.empty()) return;
  std::vector<kv::Value> v;
  const QString sql = inList(expr, items, numeric, v);
  w.add(sql, std::move(v));
}

void addDateRange(Where& w, const QString& expr, const std::optional<FilterState::DateRange>& range, bool dateTime) {
  if (!range) return;
  if (!range->from.isNull() && !range->from.isEmpty()) w.add(expr + QStringLiteral(" >= ?"), {kv::Value(isoDate(range->from))});
  if (!range->to.isNull() && !range->to.isEmpty()) {
    if (dateTime) w.add(expr + QStringLiteral(" < ?"), {kv::Value(isoNextDay(range->to))});
    else w.add(expr + QStringLiteral(" <= ?"), {kv::Value(isoDate(range->to))});
  }
}

// The stored filters of a user and owner that select deals (alias t of Tickets).
// The value-date range is left to the caller, which knows which value date counts.
Where dealFilter(const FilterState& fs, const QString& user, int owner, bool currencyOnDeal) {
  Where w;
  addDateRange(w, QStringLiteral("t.DealTime"), fs.dates(user, owner, 1), true);
  addList(w, QStringLiteral("t.DealerID"), fs.dealers(user, owner), false);
  addList(w, QStringLiteral("t.TCID"), fs.list(user, owner, FilterList::TCID), false);
  const auto attributes = fs.list(user, owner, FilterList::Attribute);
  if (!attributes.empty()) {
    std::vector<kv::Value> v;
    const QString in = inList(QStringLiteral("a.AttributeID"), attributes, true, v);
    w.add(QStringLiteral("EXISTS (SELECT 1 FROM DealAttributes a WHERE a.TicketNum = t.TicketNum AND %1)").arg(in),
          std::move(v));
  }
  addList(w, QStringLiteral("t.PureDealType"), fs.list(user, owner, FilterList::DealType), true);
  const auto banks = fs.list(user, owner, FilterList::Bank);
  if (!banks.empty()) {
    // A counterparty is named by its bank code or by its number.
    std::vector<kv::Value> v;
    const QString byCode = inList(QStringLiteral("t.Bank1ID"), banks, false, v);
    const QString byId = inList(QStringLiteral("CAST(t.CounterPartyID AS TEXT)"), banks, false, v);
    w.add(QStringLiteral("(%1 OR %2)").arg(byCode, byId), std::move(v));
  }
  addList(w, QStringLiteral("t.CategoryID"), fs.list(user, owner, FilterList::Category), true);
  addList(w, QStringLiteral("t.DeskID"), fs.list(user, owner, FilterList::Desk), true);
  addList(w, QStringLiteral("t.PairCcy"), fs.list(user, owner, FilterList::Pair), true);
  if (currencyOnDeal) {
    const auto ccys = fs.list(user, owner, FilterList::Currency);
    if (!ccys.empty()) {
      std::vector<kv::Value> v;
      const QString c1 = inList(QStringLiteral("t.Ccy1ID"), ccys, true, v);
      const QString c2 = inList(QStringLiteral("t.Ccy2ID"), ccys, true, v);
      w.add(QStringLiteral("(%1 OR %2)").arg(c1, c2), std::move(v));
    }
  }
  const SqlCondition client = fs.conditionSql(user, owner, 5, QStringLiteral("t"));
  if (!client.isEmpty()) w.add(QStringLiteral("(%1)").arg(client.sql), client.values);
  return w;
}

void appendValues(std::vector<kv::Value>& out, const std::vector<kv::Value>& v) { out.insert(out.end(), v.begin(), v.end()); }

void openPositionBody(ProcedureContext& ctx) {
  const PositionQuery q =
      openPositionQuery(ctx.db(), ctx.param(QStringLiteral("@UserName")).toStringOr(), kOpenPositionOwner,
                        ctx.param(QStringLiteral("@DateReport")));
  ctx.addResult(ctx.query(q.sql, q.values));
}

void currencyPositionBody(ProcedureContext& ctx) {
  const PositionQuery q =
      currencyPositionQuery(ctx.db(), ctx.param(QStringLiteral("@UserName")).toStringOr(), kCurrencyPositionOwner);
  ctx.addResult(ctx.query(q.sql, q.values));
}

ProcedureParameter in(const char* name, kv::ado::DataType type, kv::Value def = {}, int size = 0) {
  ProcedureParameter p;
  p.name = QLatin1String(name);
  p.type = type;
  p.size = size;
  p.direction = kv::ado::adParamInput;
  p.defaultValue = std::move(def);
  return p;
}

// Native bodies are registered when this file is linked into a process.
const bool kRegistered = [] {
  registerPositionProcedures();
  return true;
}();

}  // namespace

PositionQuery openPositionQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport) {
  const FilterState fs(db);
  Where w = dealFilter(fs, user, owner, true);
  w.add(QStringLiteral("t.PairCcy IS NOT NULL"));
  if (!dateReport.isNull() && !dateReport.isEmpty())
    w.add(QStringLiteral("t.DealTime < ?"), {kv::Value(isoNextDay(dateReport))});
  addDateRange(w, QStringLiteral("t.ValDateP1C1"), fs.dates(user, owner, 2), false);
  // Near legs of every currency deal, far legs of swaps; a pair's rows together.
  PositionQuery q;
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
  appendValues(q.values, w.values);
  appendValues(q.values, w.values);
  return q;
}

PositionQuery currencyPositionQuery(sqlite3* db, const QString& user, int owner) {
  const FilterState fs(db);
  const Where w = dealFilter(fs, user, owner, false);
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
    appendValues(q.values, w.values);
  }

  Where legWhere;
  addDateRange(legWhere, QStringLiteral("VD"), valueDates, false);
  addList(legWhere, QStringLiteral("Ccy"), ccys, true);
  q.sql = QStringLiteral("WITH legs AS (%1) SELECT Ccy, 0 AS isCom, Volume, DealTime, TicketNum, DealerID, "
                         "Bank1ID, PureDealType, TCID, Status, Leg FROM legs WHERE %2")
              .arg(legs.join(QStringLiteral(" UNION ALL ")), legWhere.sql());
  appendValues(q.values, legWhere.values);

  // The recalculation row of a currency: what its legs before the report date
  // carry into it. Only with a report date.
  if (valueDates && !valueDates->from.isNull() && !valueDates->from.isEmpty()) {
    Where before;
    before.add(QStringLiteral("VD < ?"), {kv::Value(isoDate(valueDates->from))});
    addList(before, QStringLiteral("Ccy"), ccys, true);
    q.sql += QStringLiteral(" UNION ALL SELECT Ccy, 2, SUM(Volume), NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0 "
                            "FROM legs WHERE %1 GROUP BY Ccy")
                 .arg(before.sql());
    appendValues(q.values, before.values);
  }
  q.sql += QStringLiteral(" ORDER BY 1, 2, 5, 11");
  return q;
}

void registerPositionProcedures() {
  static std::once_flag once;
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
  open.parameters = {in("@UserName", kv::ado::adVarWChar, {}, 50), in("@DateReport", kv::ado::adDate, kv::Value::null())};
  open.native = true;
  out.push_back(open);
  ProcedureDefinition ccy;
  ccy.name = QStringLiteral("cnt_CurrencyPosition");
  ccy.parameters = {in("@UserName", kv::ado::adVarWChar, {}, 50)};
  ccy.native = true;
  out.push_back(ccy);
  return out;
}

}  // namespace kv::db
