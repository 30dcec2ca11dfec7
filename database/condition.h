#pragma once
// Condition texts that the views hand to the server ("DealerID IN ('D1', 'D2')",
// "ClDeal <> 2", "NETTING = 2"), turned into SQL with bound values.
//
// The text is parsed with the recordset filter grammar. Every field must be one of
// the allowed columns and is written into the SQL by its own spelling from that
// list; every literal becomes a bound value. Nothing of the text is ever copied
// into the SQL. A text that does not parse, names a column that is not allowed, or
// compares a column with a value of another kind (a number column with a text, a
// date column with a number ...) is refused with error 3001 and a description of
// the fault. The database server's procedures apply the same rules to the stored
// tree (database/postgres), so a condition either is refused on both engines or
// selects the same deals on both.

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

// What a column holds, which decides the literals it may be compared with: text
// columns 'text' (and LIKE), number columns numbers, date and date-time columns
// #dates#, flag columns True and False. Every column may be compared with NULL by =
// and <>.
enum class ColumnKind { Text, Number, Date, DateTime, Boolean };

struct ConditionColumn {
  QString sql;  // the SQL expression the column stands for
  ColumnKind kind = ColumnKind::Text;
};

// Allowed columns, by the name as a condition may write it (its ASCII letters compared
// without case; no other letter is folded).
using ConditionColumns = QHash<QString, ConditionColumn>;

// The deal-table columns a condition may name, qualified with `alias` ("t.DealerID")
// or bare when alias is empty.
KV_DATABASE_EXPORT ConditionColumns dealConditionColumns(const QString& alias = {});

// What a condition may hold, on both engines: AND and OR nested at most this deep,
// and at most this many values (every literal of the text counts, each value of an
// IN list too). Within that, more than 16 equalities on one column in an OR are one
// set membership for the embedded database (the set bound as one JSON array), and
// long AND / OR chains are written in groups.
inline constexpr int kMaxConditionNesting = 20;
inline constexpr std::size_t kMaxConditionValues = 2000;

// Translates a condition text; an empty or blank text gives an empty condition.
KV_DATABASE_EXPORT SqlCondition translateCondition(const QString& text, const ConditionColumns& columns);

// Translates a condition over the deal columns and has the database compile it as a
// view's procedure embeds it, so that what it could not run is refused now (3001,
// with the reason) rather than on every run of the view.
void checkCondition(sqlite3* db, const QString& text);

}  // namespace kv::db
