#pragma once
// Internals shared by connections, commands and the catalogue: SQLite bindings,
// reading result rows into recordsets, error mapping.

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "ado/connection.h"
#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_ado_export.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace kv::ado::detail {

// What the progress handler of a database handle checks while a statement runs.
struct ProgressState {
  std::atomic<const std::atomic<bool>*> cancelled{nullptr};
  std::atomic<bool> timedOut{false};
  std::atomic<long long> deadlineNs{0};  // steady clock; 0 = none
};

// Throws the error for a failed SQLite call. A statement stopped by the interrupt
// reports Cancelled, or Timeout when the deadline had passed.
[[noreturn]] KV_ADO_EXPORT void throwSqlite(sqlite3* db, int rc, const QString& context);

// Binds a value to a 1-based parameter slot: numbers and Booleans as integers or
// reals, Currency as a real (an amount that would not read back as itself is refused,
// 6), Date as ISO text ("yyyy-MM-dd" or "yyyy-MM-dd hh:mm:ss"), Null and Empty as
// NULL. Arrays and objects are refused (13).
KV_ADO_EXPORT void bindValue(sqlite3_stmt* st, int index, const kv::Value& v);

// Steps the prepared statement to its end and returns its rows as an open
// recordset positioned on the first row. Field types come from the declared
// column types (INT, BIGINT, SMALLINT, TINYINT, BIT, FLOAT/REAL, MONEY, DATE,
// DATETIME, NVARCHAR/TEXT), else from the first non-NULL value; the columns named in
// `amounts` (without regard to case) are amounts whatever they are declared as. With
// `size` (the last result of the same statement) the columns are reserved for that
// size at once, and `size` is set to this result's.
struct ResultSize;
RecordsetPtr readRows(sqlite3* db, sqlite3_stmt* st, const std::atomic<bool>* cancelled, ResultSize* size = nullptr,
                      const QStringList& amounts = {});

// An amount from its decimal text ("-123.4500": the server's form, and the exact
// results of the amount functions), exactly; digits past the fourth decimal round
// half away from zero; nullopt for other text and beyond the range of an amount.
std::optional<kv::Currency> amountFromText(const char* text, int len);
// The amount in a cell of an amount column: a number, or the exact text of a sum;
// anything else is error 6 naming the column.
kv::Currency amountOf(sqlite3_value* v, const char* colName);

// Text of a date in the database's form.
KV_ADO_EXPORT QString dateToText(kv::Date d);
// A text value as the database receives it, in UTF-8. A text that holds a NUL
// character is refused (3421): the server's driver would cut it there, so neither
// engine stores it.
KV_ADO_EXPORT QByteArray textValue(const QString& s);
// Parses the database's date text (also accepts a 'T' separator and fractions of
// seconds); false when it is not a date.
KV_ADO_EXPORT bool dateFromText(const char* s, int len, double* serial);

void checkCancelled(const std::atomic<bool>* cancelled);

// Runs SQL text statement by statement; '?' placeholders take `params` in order.
// Every statement that returns columns gives one result set (kept when keepRows).
Connection::Outcome runText(sqlite3* db, const QString& sql, const std::vector<kv::Value>& params,
                            const std::atomic<bool>& cancelled, bool keepRows);

}  // namespace kv::ado::detail
