#include "calendar/dayrules.h"

#include <QLocale>

namespace kv::tamrio {

QDate moveIntoYear(const QDate& date, int year) {
  if (!date.isValid()) return {};
  // QDate::addYears keeps the day where the target year has it and otherwise takes
  // the last day of the month: 29 February falls back to 28 February.
  return date.addYears(year - date.year());
}

int weekdayOf(int firstDay, int n) {
  if (n < 1 || n > 7) return 0;
  // The first day as a Qt weekday: Sunday (1) is 7, Monday (2) is 1, ... Any other
  // value counts from Monday, as the database does when it expands weekly holidays,
  // so that a number names the same day here and in the calendars.
  const int first = firstDay >= 1 && firstDay <= 7 ? (firstDay + 5) % 7 + 1 : 1;
  return (first - 1 + n - 1) % 7 + 1;
}

QString weekdayName(int firstDay, int n) {
  const int day = weekdayOf(firstDay, n);
  return day ? QLocale().dayName(day, QLocale::LongFormat) : QString();
}

QString monthName(int month) {
  return month >= 1 && month <= 12 ? QLocale().standaloneMonthName(month, QLocale::LongFormat) : QString();
}

}  // namespace kv::tamrio
