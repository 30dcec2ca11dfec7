#pragma once
// The filter grammar of recordsets and of server-side condition texts.
//
//   expr       := term { OR term }
//   term       := factor { AND factor }
//   factor     := '(' expr ')' | comparison
//   comparison := field op literal | field IN '(' literal { ',' literal } ')'
//   op         := = | <> | < | > | <= | >= | LIKE
//   field      := name | '[' any text but ']' ']'
//   literal    := 'text' ('' inside is one quote) | number | #date# | True | False | NULL
//
// Keywords are matched without case. Dates between # are ISO (yyyy-mm-dd with an
// optional hh:mm[:ss] after a space or 'T') or mm/dd/yyyy. Chains of AND and OR are
// flat nodes, so thousands of terms need no deep recursion. A malformed text throws
// AutomationError 3001 whose description names the problem and its position.

#include <QString>

#include <vector>

#include "automation/value.h"
#include "kv_ado_export.h"

namespace kv::ado {

enum class FilterOp { Eq, Ne, Lt, Gt, Le, Ge, Like, In };

struct FilterNode {
  enum class Kind { Compare, And, Or };
  Kind kind = Kind::Compare;
  // Compare: the field as written (brackets removed), the operator and the
  // literal(s). One value except for In. A NULL literal is kv::Value::null();
  // numbers are Int32, Int64 or Double, #dates# are Date, True/False Boolean,
  // 'text' String.
  QString field;
  FilterOp op = FilterOp::Eq;
  std::vector<kv::Value> values;
  // And / Or: two or more operands.
  std::vector<FilterNode> children;
  // 0-based character offset of the node's first token in the text.
  int position = 0;
};

// Deepest nesting of parentheses accepted.
inline constexpr int kMaxFilterNesting = 256;

// Parses a filter text. An empty or blank text is an error too (callers treat an
// empty filter as "no filter" before parsing).
KV_ADO_EXPORT FilterNode parseFilter(const QString& text);

// The text of an operator ("=", "<>", "LIKE", "IN" ...).
KV_ADO_EXPORT QString filterOpText(FilterOp op);

// Case-insensitive LIKE match: '%' and '*' stand for any run of characters;
// every other character matches itself.
KV_ADO_EXPORT bool likeMatch(QStringView text, QStringView pattern);

}  // namespace kv::ado
