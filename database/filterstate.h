#pragma once
// Server-side filter state of the report views, keyed by user and owner code.
//
// Before a run a view stores its filters here (date ranges, id lists, dealer and
// LORO/NOSTRO lists, condition texts); its stored procedure then reads them by user
// and owner. An Empty value or an empty list means no restriction. Each store is
// one transaction: it replaces the previous value whole or, on error, leaves it.

#include <QString>

#include <optional>
#include <vector>

#include "automation/value.h"
#include "database/condition.h"
#include "kv_database_export.h"

struct sqlite3;

namespace kv::ado {
class Connection;
struct FilterNode;
}

namespace kv::db {

enum class FilterList { DealType, Currency, Pair, Bank, TCID, Attribute, Desk, Category };

// The ListKind text stored for a list ("DealType", "Currency" ...).
QString filterListName(FilterList list);

class KV_DATABASE_EXPORT FilterState {
 public:
  // Over an open, idle connection of either engine. On the database server the
  // rows belong to the role that is logged on: a user name other than the
  // connection's is refused by the server.
  explicit FilterState(kv::ado::Connection& connection);
  explicit FilterState(sqlite3* db);                       // inside a procedure body

  // Date filter of kind 1 (deal date) or 2 (value date); Null or Empty for both
  // ends removes the filter. Dates may be Date values or texts that convert.
  void setDates(const QString& user, int owner, int kind, const kv::Value& from, const kv::Value& to);
  // A list of ids: Empty, or an array (1-D; a 2-D array takes row 0 as ids and row
  // 1 as names, as the desk list comes).
  void setList(const QString& user, int owner, FilterList list, const kv::Value& ids);
  // Dealer ids with their short names (names may be Empty: " " is stored).
  void setDealers(const QString& user, int owner, const kv::Value& ids, const kv::Value& names = {});
  // LORO/NOSTRO codes (2, 1, 0).
  void setNostro(const QString& user, int owner, const kv::Value& codes);
  // Condition text of kind 1 (dealer), 5 (client) or 7 (netting). The text is
  // checked against the deal columns first; a text that is refused stores nothing.
  void setCondition(const QString& user, int owner, int kind, const QString& text);
  // Removes every filter of the user and owner.
  void clear(const QString& user, int owner);

  struct DateRange {
    kv::Value from, to;  // Date or Null
  };
  std::optional<DateRange> dates(const QString& user, int owner, int kind) const;
  struct Item {
    QString id, name;
  };
  std::vector<Item> list(const QString& user, int owner, FilterList list) const;
  std::vector<Item> dealers(const QString& user, int owner) const;
  std::vector<int> nostro(const QString& user, int owner) const;
  QString condition(const QString& user, int owner, int kind) const;
  // The stored condition as SQL over the deal columns (qualified with `alias`).
  SqlCondition conditionSql(const QString& user, int owner, int kind, const QString& alias = {}) const;

 private:
  sqlite3* db_;
  kv::ado::Connection* server_ = nullptr;  // a database server connection, else null
};

// The parsed tree of a condition text as JSON, for the database server's procedures
// (which rebuild the SQL from it with their own column list).
KV_DATABASE_EXPORT QString conditionTreeJson(const QString& text);
// The JSON of a parsed tree as it is, unchecked (what a row stored past the client
// could hold: the server checks it again).
KV_DATABASE_EXPORT QString conditionTreeJson(const kv::ado::FilterNode& root);

}  // namespace kv::db
