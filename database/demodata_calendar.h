#pragma once
// The demo holiday calendars as rows, the same for either database engine: holiday
// types, the first day of the week, the holiday definitions and, for the main
// currencies, calendars of the base year and the next one with their weekends, public
// holidays and one exception. The days follow the rules of CldIUMain: dated holidays
// first (moved into the calendar's year), then the weekends fill the days that carry
// no holiday yet.

#include <QDate>
#include <QString>

#include <functional>
#include <vector>

#include "kv_database_export.h"

namespace kv::db {

struct DemoCalendars {
  struct Type {
    int id;
    QString text;
  };
  struct Holiday {
    int id;
    QString name;
    int type;
    QDate date;  // dated types
    int weekday; // type 2: 1..7 counted from firstDay
    QString comment;
  };
  struct Calendar {
    int currency, year;
  };
  struct Day {
    int currency, year, day;
    QDate date;
    int type, holiday;
    QString comment;
  };
  std::vector<Type> types;
  int firstDay = 2;  // Monday
  std::vector<Holiday> holidays;
  std::vector<Calendar> calendars;
  std::vector<Day> days;
};

// `currencyId` gives the id of a currency code (0: no such currency, no calendars).
DemoCalendars demoCalendars(const QDate& baseDate, const std::function<int(const QString& code)>& currencyId);

// Easter Sunday of a year (Gregorian calendar).
KV_DATABASE_EXPORT QDate easterSunday(int year);

}  // namespace kv::db
