/*
 * Builds the WHERE clause for deal queries from a user's stored filter lists. Each non-empty list
 * becomes an IN over placeholders, date ranges become comparisons with ISO day texts, and the
 * stored condition text arrives already translated with its own values. Where appends each part's
 * values right after the values already held, so the nth '?' of sql() matches values[n] as long as
 * parts are added only through add. dealFilter always starts with the status test and then adds
 * the lists in a fixed order. A caller that adds more parts, such as a value-date range, appends
 * after them.
 */
#include "database/dealfilter.h"

#include <QDate>

namespace kv::db {

namespace {

// Gives a number only when `numeric` is set and the trimmed id reads as a whole number, so " 12 "
// binds as the integer 12. A non-numeric id such as "EUR" is bound as text even in a numeric list.
kv::Value idValue(const QString& id, bool numeric) {
  if (numeric) {
    bool ok = false;
    const qlonglong n = id.trimmed().toLongLong(&ok);
    if (ok) return kv::Value(static_cast<std::int64_t>(n));
  }
  return kv::Value(id);
}

// Appends one value per item to `values` in item order and writes a matching '?' for each. The
// caller passes an empty list never, since an empty IN would be refused; addList and dealFilter
// both check first.
QString inList(const QString& expr, const std::vector<FilterState::Item>& items, bool numeric,
               std::vector<kv::Value>& values) {
  QStringList marks;
  for (const FilterState::Item& it : items) {
    marks << QStringLiteral("?");
    values.push_back(idValue(it.id, numeric));
  }
  return QStringLiteral("%1 IN (%2)").arg(expr, marks.join(QStringLiteral(", ")));
}

// A value counts as set only when it is neither null nor empty, so an open end of a range adds no
// condition.
bool isSet(const kv::Value& v) { return !v.isNull() && !v.isEmpty(); }

}  // namespace

// Values are appended after those already held, which keeps them in the same order as the joined
// parts.
void Where::add(const QString& sql, std::vector<kv::Value> v) {
  parts << sql;
  values.insert(values.end(), v.begin(), v.end());
}

// Parts are joined with AND, so each part that contains OR must bring its own parentheses, as the
// bank, currency and condition parts do.
QString Where::sql() const { return parts.isEmpty() ? QStringLiteral("1 = 1") : parts.join(QStringLiteral(" AND ")); }

// Adds the value's day count to 1899-12-30 and formats the result as yyyy-MM-dd. The ISO text
// sorts and compares the same way as the stored day texts.
QString isoDate(const kv::Value& v) {
  return QDate(1899, 12, 30).addDays(v.toDate().day()).toString(QStringLiteral("yyyy-MM-dd"));
}

// One day later than isoDate, which gives an exclusive upper bound: "< next day" takes every time
// on the last day, including 23:59:59.
QString isoNextDay(const kv::Value& v) {
  return QDate(1899, 12, 30).addDays(v.toDate().day() + 1).toString(QStringLiteral("yyyy-MM-dd"));
}

// An empty list adds no part at all, so an unset filter selects everything rather than nothing.
void addList(Where& w, const QString& expr, const std::vector<FilterState::Item>& items, bool numeric) {
  if (items.empty()) return;
  std::vector<kv::Value> v;
  const QString sql = inList(expr, items, numeric, v);
  w.add(sql, std::move(v));
}

// Either end may be missing. A range with only `from` set becomes a single ">=" part, and one with
// neither end set adds nothing.
void addDateRange(Where& w, const QString& expr, const std::optional<FilterState::DateRange>& range, bool dateTime) {
  if (!range) return;
  if (isSet(range->from)) w.add(expr + QStringLiteral(" >= ?"), {kv::Value(isoDate(range->from))});
  if (isSet(range->to)) {
    // A date-time column is compared with "< day after" so that the whole last day counts. A
    // date-only column uses "<=" on the day itself.
    if (dateTime) w.add(expr + QStringLiteral(" < ?"), {kv::Value(isoNextDay(range->to))});
    else w.add(expr + QStringLiteral(" <= ?"), {kv::Value(isoDate(range->to))});
  }
}

// Deals on the report day itself still count, because the bound is the start of the next day.
void addReportDay(Where& w, const QString& dealTimeExpr, const kv::Value& dateReport) {
  if (isSet(dateReport)) w.add(dealTimeExpr + QStringLiteral(" < ?"), {kv::Value(isoNextDay(dateReport))});
}

// Every dealFilter starts with this part, so its SQL never comes out as "1 = 1" and never includes
// the left-out statuses.
void addCountedDeals(Where& w) {
  // Deleted (-1) and faulty (-2) deals count in no position, flow, margin or profit.
  w.add(QStringLiteral("t.Status NOT IN (-1, -2)"));
}

Where dealFilter(const FilterState& fs, const QString& user, int owner, const DealFilterOptions& options) {
  Where w;
  // This part is added first, so its SQL (which binds no value) leads every clause that dealFilter
  // returns.
  addCountedDeals(w);
  if (options.dealDates) addDateRange(w, QStringLiteral("t.DealTime"), fs.dates(user, owner, 1), true);
  addList(w, QStringLiteral("t.DealerID"), fs.dealers(user, owner), false);
  addList(w, QStringLiteral("t.TCID"), fs.list(user, owner, FilterList::TCID), false);
  const auto attributes = fs.list(user, owner, FilterList::Attribute);
  if (!attributes.empty()) {
    std::vector<kv::Value> v;
    // Attribute ids are bound as numbers. The deal matches when any one of its rows in
    // DealAttributes has one of the listed attributes.
    const QString in = inList(QStringLiteral("a.AttributeID"), attributes, true, v);
    w.add(QStringLiteral("EXISTS (SELECT 1 FROM DealAttributes a WHERE a.TicketNum = t.TicketNum AND %1)").arg(in),
          std::move(v));
  }
  addList(w, QStringLiteral("t.PureDealType"), fs.list(user, owner, FilterList::DealType), true);
  const auto banks = fs.list(user, owner, FilterList::Bank);
  if (!banks.empty()) {
    // A counterparty is named by its bank code or by its number.
    std::vector<kv::Value> v;
    // The same bank items are bound twice, first for the code comparison and then for the id
    // comparison. The values follow that order, matching the two IN lists as they appear in "(%1
    // OR %2)".
    const QString byCode = inList(QStringLiteral("t.Bank1ID"), banks, false, v);
    // The number is cast to text so that one text value matches either spelling: an item "17"
    // matches counterparty 17, and an item holding a bank code matches Bank1ID.
    const QString byId = inList(QStringLiteral("CAST(t.CounterPartyID AS TEXT)"), banks, false, v);
    w.add(QStringLiteral("(%1 OR %2)").arg(byCode, byId), std::move(v));
  }
  addList(w, QStringLiteral("t.CategoryID"), fs.list(user, owner, FilterList::Category), true);
  addList(w, QStringLiteral("t.DeskID"), fs.list(user, owner, FilterList::Desk), true);
  addList(w, QStringLiteral("t.PairCcy"), fs.list(user, owner, FilterList::Pair), true);
  if (options.currencyOnDeal) {
    const auto ccys = fs.list(user, owner, FilterList::Currency);
    if (!ccys.empty()) {
      std::vector<kv::Value> v;
      // A deal matches when either of its currencies is in the list. The values of the Ccy1ID list
      // come before those of the Ccy2ID list, in the order the two lists are written.
      const QString c1 = inList(QStringLiteral("t.Ccy1ID"), ccys, true, v);
      const QString c2 = inList(QStringLiteral("t.Ccy2ID"), ccys, true, v);
      w.add(QStringLiteral("(%1 OR %2)").arg(c1, c2), std::move(v));
    }
  }
  // Parentheses keep any OR inside the translated condition from binding looser than the AND
  // chain. Its values go after all earlier list values, in the same order as its '?' marks.
  const SqlCondition client = fs.conditionSql(user, owner, 5, QStringLiteral("t"));
  if (!client.isEmpty()) w.add(QStringLiteral("(%1)").arg(client.sql), client.values);
  return w;
}

// Values are appended, never inserted, so a caller that puts several Where clauses into one
// statement must append them in the order their SQL appears.
void appendValues(std::vector<kv::Value>& out, const std::vector<kv::Value>& v) {
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace kv::db
