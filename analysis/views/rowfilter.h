#pragma once
// Texts of the recordset filters with which a view's rows select their deals in
// DetRecordset. Dates are written as ISO dates between "#", the form the filter
// reads back whatever the user's locale; lists of deal ids are built in one pass.

#include <QString>

#include <cstdint>

#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

// "#yyyy-MM-dd#" of a day serial (its whole part).
KV_ANALYSIS_VIEWS_EXPORT QString dateLiteral(double day);

// The deals of one day: "Field >= #day# AND Field < #next day#".
KV_ANALYSIS_VIEWS_EXPORT QString dayFilter(const QString& field, double day);

// "Field = a OR Field = b OR ...": ids appended one by one, and whole filters of
// the same field joined with " OR ", each step in time linear in what it adds.
class KV_ANALYSIS_VIEWS_EXPORT IdFilter {
 public:
  explicit IdFilter(QString field) : prefix_(std::move(field) + QStringLiteral(" = ")) {}
  void add(std::int64_t id);
  // Joins another filter's terms (" OR " between them).
  void append(const IdFilter& other);
  void clear() { text_.clear(); }
  bool isEmpty() const { return text_.isEmpty(); }
  const QString& text() const { return text_; }

 private:
  QString prefix_;
  QString text_;
};

}  // namespace kv::analysis::views
