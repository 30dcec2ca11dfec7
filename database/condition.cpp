#include "database/condition.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <sqlite3.h>

#include "ado/filter.h"
#include "ado/connection_p.h"
#include "ado/recordset.h"
#include "automation/error.h"
#include "database/schema.h"

namespace kv::db {

namespace {

[[noreturn]] void refuse(const QString& why) {
  throw kv::AutomationError(kv::ado::adoerr::InvalidArgument, QStringLiteral("The condition is refused: %1.").arg(why));
}

// At most 40 characters of a name, counted as the server counts them (a character
// outside the basic plane is one, not two halves).
QString shown(const QString& s) {
  const QList<uint> chars = s.toUcs4();
  if (chars.size() <= 40) return s;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), 40) + QStringLiteral("...");
}

// The key a column is found by: the name without surrounding blanks, with the ASCII
// letters in lower case. Nothing else is folded, so a name that only a Unicode case
// mapping would turn into a column's ("Tic\u212AetNum" with the Kelvin sign) names
// none, on either engine; the server's lower() would follow its locale.
QString columnKey(const QString& field) {
  auto blank = [](QChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  qsizetype from = 0, to = field.size();
  while (from < to && blank(field[from])) ++from;
  while (to > from && blank(field[to - 1])) --to;
  QString key = field.mid(from, to - from);
  for (QChar& c : key)
    if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
  return key;
}

// ADO patterns: '*' and '%' match any run; everything else is itself.
QString likePattern(const QString& p) {
  QString out;
  out.reserve(p.size() + 4);
  for (const QChar c : p) {
    if (c == QLatin1Char('*') || c == QLatin1Char('%')) out += QLatin1Char('%');
    else if (c == QLatin1Char('_') || c == QLatin1Char('\\')) out += QLatin1Char('\\') + QString(c);
    else out += c;
  }
  return out;
}

const ConditionColumn& column(const QString& field, const ConditionColumns& columns) {
  const auto it = columns.constFind(columnKey(field));
  if (it == columns.constEnd())
    refuse(QStringLiteral("\"%1\" is not a column that a condition may use").arg(shown(field)));
  return it.value();
}

// What a literal is, in the words of the refusals.
QString literalKind(const kv::Value& v) {
  switch (v.type()) {
    case kv::VarType::String: return QStringLiteral("a text");
    case kv::VarType::Date: return QStringLiteral("a date");
    case kv::VarType::Boolean: return QStringLiteral("True or False");
    default: return QStringLiteral("a number");
  }
}

bool fits(ColumnKind kind, const kv::Value& v) {
  switch (kind) {
    case ColumnKind::Text: return v.isString();
    case ColumnKind::Date:
    case ColumnKind::DateTime: return v.type() == kv::VarType::Date;
    case ColumnKind::Boolean: return v.type() == kv::VarType::Boolean;
    case ColumnKind::Number: return v.isNumberType();
  }
  return false;
}

// A comparison the database can run with the same meaning on both engines: a known
// column, NULL only with = and <>, LIKE only on text, and literals of the column's kind.
void checkCompare(const kv::ado::FilterNode& n, const ConditionColumns& columns) {
  using kv::ado::FilterOp;
  const ConditionColumn& col = column(n.field, columns);
  for (const kv::Value& v : n.values)
    if (v.isNull() && !((n.op == FilterOp::Eq || n.op == FilterOp::Ne) && n.values.size() == 1))
      refuse(QStringLiteral("NULL can only be compared with = or <> (column %1)").arg(shown(n.field)));
  if (n.op == FilterOp::In && n.values.empty())
    refuse(QStringLiteral("IN needs at least one value (column %1)").arg(shown(n.field)));
  if (n.op != FilterOp::In && n.values.size() != 1)
    refuse(QStringLiteral("the comparison on %1 needs one value").arg(shown(n.field)));
  if (n.op == FilterOp::Like && col.kind != ColumnKind::Text)
    refuse(QStringLiteral("LIKE compares text, and %1 does not hold text").arg(shown(n.field)));
  for (const kv::Value& v : n.values) {
    if (v.isNull()) continue;
    if (fits(col.kind, v)) {
      // The server's dates have no year before 1 (a date written "#-0001-01-01#" reads).
      if (v.type() == kv::VarType::Date && kv::ado::detail::dateToText(v.toDate()).startsWith(u'-'))
        refuse(QStringLiteral("%1 holds dates: compare it with a date of the years 1 to 9999, not with #%2#")
                   .arg(shown(n.field), kv::ado::detail::dateToText(v.toDate())));
      continue;
    }
    switch (col.kind) {
      case ColumnKind::Text:
        refuse(QStringLiteral("%1 holds text: compare it with a value in quotes, not with %2").arg(shown(n.field), literalKind(v)));
      case ColumnKind::Number:
        refuse(QStringLiteral("%1 holds numbers: compare it with a number, not with %2").arg(shown(n.field), literalKind(v)));
      case ColumnKind::Date:
      case ColumnKind::DateTime:
        refuse(QStringLiteral("%1 holds dates: compare it with a date written #yyyy-mm-dd#, not with %2")
                   .arg(shown(n.field), literalKind(v)));
      case ColumnKind::Boolean:
        refuse(QStringLiteral("%1 holds True or False: compare it with True or False, not with %2").arg(shown(n.field), literalKind(v)));
    }
  }
}

// Every literal of the condition, each value of an IN list too.
std::size_t valueCount(const kv::ado::FilterNode& n) {
  std::size_t count = n.values.size();
  for (const kv::ado::FilterNode& child : n.children) count += valueCount(child);
  return count;
}

// AND and OR at most kMaxConditionNesting deep, and every comparison sound, in the
// order of the text.
void checkNode(const kv::ado::FilterNode& n, const ConditionColumns& columns, int depth) {
  if (n.kind == kv::ado::FilterNode::Kind::Compare) {
    checkCompare(n, columns);
    return;
  }
  if (depth >= kMaxConditionNesting)
    refuse(QStringLiteral("AND and OR are nested more than %1 levels deep").arg(kMaxConditionNesting));
  for (const kv::ado::FilterNode& child : n.children) checkNode(child, columns, depth + 1);
}

// A date as the embedded database stores a date-time column: always with the time.
QString fullDateTime(const kv::Value& v) {
  QString text = kv::ado::detail::dateToText(v.toDate());
  if (text.size() == 10) text += QStringLiteral(" 00:00:00");
  return text;
}

// A literal as it is bound against a column of the kind.
kv::Value bound(const ConditionColumn& col, const kv::Value& v) {
  if (col.kind == ColumnKind::DateTime && v.type() == kv::VarType::Date) return kv::Value(fullDateTime(v));
  return v;
}

void appendCompare(const kv::ado::FilterNode& n, const ConditionColumns& columns, SqlCondition& out) {
  using kv::ado::FilterOp;
  const ConditionColumn& c = column(n.field, columns);
  const QString& col = c.sql;
  if (n.op == FilterOp::In) {
    QStringList marks;
    for (const kv::Value& v : n.values) {
      marks << QStringLiteral("?");
      out.values.push_back(bound(c, v));
    }
    out.sql += QStringLiteral("%1 IN (%2)").arg(col, marks.join(QStringLiteral(", ")));
    return;
  }
  const kv::Value& v = n.values.front();
  if (v.isNull()) {
    out.sql += col + (n.op == FilterOp::Eq ? QStringLiteral(" IS NULL") : QStringLiteral(" IS NOT NULL"));
    return;
  }
  if (n.op == FilterOp::Like) {
    out.sql += col + QStringLiteral(" LIKE ? ESCAPE '\\'");
    out.values.emplace_back(likePattern(v.toString()));
    return;
  }
  const char* op = "=";
  switch (n.op) {
    case FilterOp::Eq: op = "="; break;
    case FilterOp::Ne: op = "<>"; break;
    case FilterOp::Lt: op = "<"; break;
    case FilterOp::Gt: op = ">"; break;
    case FilterOp::Le: op = "<="; break;
    case FilterOp::Ge: op = ">="; break;
    default: refuse(QStringLiteral("unsupported operator"));
  }
  out.sql += QStringLiteral("%1 %2 ?").arg(col, QLatin1String(op));
  out.values.push_back(bound(c, v));
}

// Long chains of equalities on one column become one set membership, the whole set
// bound as a single JSON parameter; other long chains are written in runs grouped
// pairwise. So neither the expression depth nor the number of parameters grows with
// the length of a chain.
constexpr std::size_t kSetThreshold = 16;  // more equalities than this on one column form a set
constexpr std::size_t kRunLength = 64;     // longest flat AND / OR run written into the SQL

// The JSON form of a value that a set holds with the type it would be bound with (dates
// and non-finite numbers stay plain comparisons).
std::optional<QString> jsonItem(const kv::Value& v) {
  switch (v.type()) {
    case kv::VarType::Boolean: return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case kv::VarType::Byte:
    case kv::VarType::Int16:
    case kv::VarType::Int32:
    case kv::VarType::Int64: return QString::number(v.toInt64());
    case kv::VarType::Single:
    case kv::VarType::Double:
    case kv::VarType::Currency: {
      const double d = v.toDouble();
      if (!std::isfinite(d)) return std::nullopt;
      QString text = QString::number(d, 'g', 17);
      if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");  // stays real
      return text;
    }
    case kv::VarType::String: {
      QString out = QStringLiteral("\"");
      for (const QChar c : v.toString()) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) out += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20) out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else out += c;
      }
      return out + QLatin1Char('"');
    }
    default: return std::nullopt;
  }
}

// Whether a node is `field = literal` or `field IN (...)` with literals a set can hold.
bool isSetMember(const kv::ado::FilterNode& n) {
  using kv::ado::FilterNode;
  using kv::ado::FilterOp;
  if (n.kind != FilterNode::Kind::Compare || n.values.empty()) return false;
  if (n.op != FilterOp::In && !(n.op == FilterOp::Eq && n.values.size() == 1)) return false;
  return std::all_of(n.values.begin(), n.values.end(), [](const kv::Value& v) { return jsonItem(v).has_value(); });
}

void appendNode(const kv::ado::FilterNode& n, const ConditionColumns& columns, SqlCondition& out, int depth);

using Part = std::function<void()>;

// Operands joined by `joiner`: runs of at most kRunLength operands, runs grouped
// pairwise, so a chain of n operands nests only log2(n / kRunLength) levels deep.
void appendChain(const std::vector<Part>& parts, std::size_t from, std::size_t to, const QString& joiner,
                 SqlCondition& out) {
  out.sql += QLatin1Char('(');
  if (to - from <= kRunLength) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.sql += joiner;
      parts[i]();
    }
  } else {
    const std::size_t runs = (to - from + kRunLength - 1) / kRunLength;
    const std::size_t mid = from + (runs / 2) * kRunLength;
    appendChain(parts, from, mid, joiner, out);
    out.sql += joiner;
    appendChain(parts, mid, to, joiner, out);
  }
  out.sql += QLatin1Char(')');
}

void appendNode(const kv::ado::FilterNode& n, const ConditionColumns& columns, SqlCondition& out, int depth) {
  using kv::ado::FilterNode;
  if (n.kind == FilterNode::Kind::Compare) {
    appendCompare(n, columns, out);
    return;
  }
  const bool isOr = n.kind == FilterNode::Kind::Or;
  // In an OR, the equalities on a column that has more than kSetThreshold of them form
  // one set, written where the column first appears.
  QHash<QString, std::vector<kv::Value>> sets;
  if (isOr) {
    for (const FilterNode& child : n.children)
      if (isSetMember(child)) {
        auto& values = sets[column(child.field, columns).sql];
        values.insert(values.end(), child.values.begin(), child.values.end());
      }
    sets.removeIf([](const auto& set) { return set.value().size() <= kSetThreshold; });
  }
  std::vector<Part> parts;
  QSet<QString> written;
  for (const FilterNode& child : n.children) {
    if (!sets.isEmpty() && isSetMember(child)) {
      const QString col = column(child.field, columns).sql;
      if (sets.contains(col)) {
        if (written.contains(col)) continue;
        written.insert(col);
        parts.push_back([&out, col, &values = sets[col]] {
          QStringList items;
          for (const kv::Value& v : values) items << *jsonItem(v);
          out.sql += col + QStringLiteral(" IN (SELECT value FROM json_each(?))");
          out.values.emplace_back(QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']'));
        });
        continue;
      }
    }
    parts.push_back([&, child = &child] { appendNode(*child, columns, out, depth + 1); });
  }
  if (parts.size() == 1) {
    parts.front()();
    return;
  }
  appendChain(parts, 0, parts.size(), isOr ? QStringLiteral(" OR ") : QStringLiteral(" AND "), out);
}

}  // namespace

void checkCondition(sqlite3* db, const QString& text) {
  const SqlCondition c = translateCondition(text, dealConditionColumns(QStringLiteral("t")));
  if (c.isEmpty()) return;
  // After the view's own terms, a few parentheses deep, with some room to spare.
  QString sql = QStringLiteral("SELECT 1 FROM Tickets t WHERE t.TCID IS NOT NULL");
  for (int i = 0; i < 24; ++i) sql += QStringLiteral(" AND t.Status IS NOT NULL");
  sql += QStringLiteral(" AND ((((((") + c.sql + QStringLiteral("))))))");
  const QByteArray utf8 = sql.toUtf8();
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db, utf8.constData(), static_cast<int>(utf8.size()), &st, nullptr);
  const QString why = rc == SQLITE_OK ? QString() : QString::fromUtf8(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) refuse(QStringLiteral("the database cannot run it (%1)").arg(why));
}

ConditionColumns dealConditionColumns(const QString& alias) {
  ConditionColumns cols;
  for (const QString& c : dealColumns()) {
    if (c == QLatin1String("Conversation")) continue;
    const QString type = dealColumnType(c).toUpper();
    ColumnKind kind = ColumnKind::Number;
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("TEXT"))) kind = ColumnKind::Text;
    else if (type.startsWith(QLatin1String("DATETIME"))) kind = ColumnKind::DateTime;
    else if (type.startsWith(QLatin1String("DATE"))) kind = ColumnKind::Date;
    else if (type.startsWith(QLatin1String("BIT"))) kind = ColumnKind::Boolean;
    cols.insert(columnKey(c), {alias.isEmpty() ? c : alias + QLatin1Char('.') + c, kind});
  }
  return cols;
}

SqlCondition translateCondition(const QString& text, const ConditionColumns& columns) {
  SqlCondition out;
  if (text.trimmed().isEmpty()) return out;
  kv::ado::FilterNode root;
  try {
    root = kv::ado::parseFilter(text);
  } catch (const kv::AutomationError& e) {
    refuse(QStringLiteral("it does not parse (%1)").arg(e.description()));
  }
  if (valueCount(root) > kMaxConditionValues)
    refuse(QStringLiteral("it compares with more than %1 separate values").arg(kMaxConditionValues));
  checkNode(root, columns, 0);
  appendNode(root, columns, out, 0);
  return out;
}

}  // namespace kv::db
