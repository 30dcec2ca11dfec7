#include "database/condition.h"

#include "ado/filter.h"
#include "ado/recordset.h"
#include "automation/error.h"
#include "database/schema.h"

namespace kv::db {

namespace {

[[noreturn]] void refuse(const QString& why) {
  throw kv::AutomationError(kv::ado::adoerr::InvalidArgument, QStringLiteral("The condition is refused: %1.").arg(why));
}

QString shown(const QString& s) { return s.size() > 40 ? s.left(40) + QStringLiteral("...") : s; }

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

void appendNode(const kv::ado::FilterNode& n, const ConditionColumns& columns, SqlCondition& out) {
  using kv::ado::FilterNode;
  using kv::ado::FilterOp;
  if (n.kind != FilterNode::Kind::Compare) {
    const QString joiner = n.kind == FilterNode::Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
    out.sql += QLatin1Char('(');
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) out.sql += joiner;
      appendNode(n.children[i], columns, out);
    }
    out.sql += QLatin1Char(')');
    return;
  }
  const auto it = columns.constFind(n.field.trimmed().toLower());
  if (it == columns.constEnd())
    refuse(QStringLiteral("\"%1\" is not a column that a condition may use").arg(shown(n.field)));
  const QString& col = it.value();
  for (const kv::Value& v : n.values)
    if (v.isNull() && !((n.op == FilterOp::Eq || n.op == FilterOp::Ne) && n.values.size() == 1))
      refuse(QStringLiteral("NULL can only be compared with = or <> (column %1)").arg(n.field));

  if (n.op == FilterOp::In) {
    if (n.values.empty()) refuse(QStringLiteral("IN needs at least one value (column %1)").arg(n.field));
    QStringList marks;
    for (const kv::Value& v : n.values) {
      marks << QStringLiteral("?");
      out.values.push_back(v);
    }
    out.sql += QStringLiteral("%1 IN (%2)").arg(col, marks.join(QStringLiteral(", ")));
    return;
  }
  if (n.values.size() != 1) refuse(QStringLiteral("the comparison on %1 needs one value").arg(n.field));
  const kv::Value& v = n.values.front();
  if (v.isNull()) {
    out.sql += col + (n.op == FilterOp::Eq ? QStringLiteral(" IS NULL") : QStringLiteral(" IS NOT NULL"));
    return;
  }
  if (n.op == FilterOp::Like) {
    if (!v.isString()) refuse(QStringLiteral("LIKE needs a text pattern (column %1)").arg(n.field));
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
  out.values.push_back(v);
}

}  // namespace

ConditionColumns dealConditionColumns(const QString& alias) {
  ConditionColumns cols;
  for (const QString& c : dealColumns()) {
    if (c == QLatin1String("Conversation")) continue;
    cols.insert(c.toLower(), alias.isEmpty() ? c : alias + QLatin1Char('.') + c);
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
  appendNode(root, columns, out);
  return out;
}

}  // namespace kv::db
