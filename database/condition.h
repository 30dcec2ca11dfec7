#pragma once
// Condition texts that the views hand to the server ("DealerID IN ('D1', 'D2')",
// "ClDeal <> 2", "NETTING = 2"), turned into SQL with bound values.
//
// The text is parsed with the recordset filter grammar. Every field must be one of
// the allowed columns and is written into the SQL by its own spelling from that
// list; every literal becomes a bound value. Nothing of the text is ever copied
// into the SQL. A text that does not parse, or names a column that is not allowed,
// is refused with error 3001 and a description of the fault.

#include <QHash>
#include <QString>

#include <vector>

#include "automation/value.h"
#include "kv_database_export.h"

struct sqlite3;

namespace kv::db {

struct SqlCondition {
  QString sql;                    // "" when the text was empty
  std::vector<kv::Value> values;  // one per '?' in sql, in order
  bool isEmpty() const { return sql.isEmpty(); }
};

// Allowed columns: the name as a condition may write it (compared without case)
// and the SQL expression it stands for.
using ConditionColumns = QHash<QString, QString>;

// The deal-table columns a condition may name, qualified with `alias` ("t.DealerID")
// or bare when alias is empty.
KV_DATABASE_EXPORT ConditionColumns dealConditionColumns(const QString& alias = {});

// What a condition may hold so that the database can run it inside a view's query:
// AND and OR nested at most this deep, and at most this many bound values. Long chains
// are no limit: more than 16 equalities on one column in an OR are one set membership
// (the set bound as one JSON array), and long AND / OR chains are written in groups.
inline constexpr int kMaxConditionNesting = 20;
inline constexpr std::size_t kMaxConditionValues = 2000;

// Translates a condition text; an empty or blank text gives an empty condition.
KV_DATABASE_EXPORT SqlCondition translateCondition(const QString& text, const ConditionColumns& columns);

// Translates a condition over the deal columns and has the database compile it as a
// view's procedure embeds it, so that what it could not run is refused now (3001,
// with the reason) rather than on every run of the view.
void checkCondition(sqlite3* db, const QString& text);

}  // namespace kv::db
