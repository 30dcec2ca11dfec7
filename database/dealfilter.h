#pragma once
// The WHERE clause that the view procedures build from the filter state a view
// stored for its user and owner code: conditions joined with AND, each with its
// values bound in order. Nothing of a stored text is ever copied into the SQL.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "automation/value.h"
#include "database/filterstate.h"

namespace kv::db {

// Conditions joined with AND and their bound values, in order.
struct Where {
  QStringList parts;
  std::vector<kv::Value> values;

  void add(const QString& sql, std::vector<kv::Value> v = {});
  QString sql() const;  // "1 = 1" when there is no condition
};

// The ISO text of a date's day, and of the day after it.
QString isoDate(const kv::Value& v);
QString isoNextDay(const kv::Value& v);

// "expr IN (?, ...)" over the stored ids (numbers when `numeric` and they read as
// numbers); no condition for an empty list.
void addList(Where& w, const QString& expr, const std::vector<FilterState::Item>& items, bool numeric);
// A stored date range on expr: from its first day; up to its last day inclusive
// (for a date-time column: before the day after it).
void addDateRange(Where& w, const QString& expr, const std::optional<FilterState::DateRange>& range, bool dateTime);
// Rows dealt up to a report day (nothing for an empty day).
void addReportDay(Where& w, const QString& dealTimeExpr, const kv::Value& dateReport);

// Leaves out the deals that count in no figure: deleted (-1) and faulty (-2) ones
// (the deal table's alias is t).
void addCountedDeals(Where& w);

// Which stored filters select deals (the deal table's alias is t).
struct DealFilterOptions {
  bool dealDates = true;       // the deal-date range (kind 1) on t.DealTime
  bool currencyOnDeal = true;  // the currency list on either currency of the deal
};

// The stored filters of a user and owner that select deals, and never a deleted (-1)
// or faulty (-2) deal: those count in no figure of a report. The value-date range is
// left to the caller, which knows which value date counts.
Where dealFilter(const FilterState& fs, const QString& user, int owner, const DealFilterOptions& options = {});

// Appends bound values.
void appendValues(std::vector<kv::Value>& out, const std::vector<kv::Value>& v);

}  // namespace kv::db
