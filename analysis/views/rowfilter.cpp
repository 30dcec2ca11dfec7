/*
 * Writes filter texts for the recordset: a day serial counts whole days from kEpoch, and IdFilter
 * grows one string in place with " OR " between terms.
 */
#include "analysis/views/rowfilter.h"

#include <QDate>

#include <charconv>
#include <cmath>

namespace kv::analysis::views {

namespace {

const QDate kEpoch(1899, 12, 30);

}  // namespace

QString dateLiteral(double day) {
  return QLatin1Char('#') + kEpoch.addDays(static_cast<qint64>(std::floor(day))).toString(Qt::ISODate) +
         QLatin1Char('#');
}

QString dayFilter(const QString& field, double day) {
  // Flooring once makes both bounds whole days, so 45000.6 gives >= day 45000 and < day 45001,
  // covering every time of that day.
  const double d = std::floor(day);
  return field + QStringLiteral(" >= ") + dateLiteral(d) + QStringLiteral(" AND ") + field + QStringLiteral(" < ") +
         dateLiteral(d + 1);
}

void IdFilter::add(std::int64_t id) {
  // Digits written in place: no string is made for each id.
  char digits[24];
  // 24 bytes hold any int64 in decimal (at most 20 characters with the sign).
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  if (!text_.isEmpty()) text_ += QLatin1StringView(" OR ");
  text_ += prefix_;
  text_ += QLatin1StringView(digits, end - digits);
}

void IdFilter::append(const IdFilter& other) {
  if (other.text_.isEmpty()) return;
  if (!text_.isEmpty()) text_ += QLatin1StringView(" OR ");
  text_ += other.text_;
}

}  // namespace kv::analysis::views
