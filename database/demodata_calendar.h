#pragma once
// The demo holiday calendars: holiday types, the holiday definitions and, for the
// main currencies, calendars of the base year and the next one with their weekends
// and public holidays, written through the calendar procedures themselves.

#include <QDate>

struct sqlite3;

namespace kv::db {

// Inside the caller's transaction, on a database that has the currencies already.
void insertDemoCalendars(sqlite3* db, const QDate& baseDate);

// Easter Sunday of a year (Gregorian calendar).
QDate easterSunday(int year);

}  // namespace kv::db
