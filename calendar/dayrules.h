#pragma once
// Day rules of the calendars, shared by the windows: dated holidays moved into a
// calendar's year, and weekday numbers of weekly holidays, which count from the first
// day of the week (FirstDay: 1 Sunday .. 7 Saturday; any other value counts from Monday, as
// the database does).

#include <QDate>
#include <QString>

#include "kv_tamrio_export.h"

namespace kv::tamrio {

// The same day and month in another year; 29 February becomes 28 February in a
// common year.
KV_TAMRIO_EXPORT QDate moveIntoYear(const QDate& date, int year);

// The day (Qt numbering, 1 Monday .. 7 Sunday) that weekday number n (1..7) means
// when the week begins on firstDay; 0 for n outside 1..7.
KV_TAMRIO_EXPORT int weekdayOf(int firstDay, int n);

// The full name of weekday number n counted from firstDay, in the user's language;
// empty for n outside 1..7.
KV_TAMRIO_EXPORT QString weekdayName(int firstDay, int n);

// The full name of a month (1..12) as it stands alone, in the user's language.
KV_TAMRIO_EXPORT QString monthName(int month);

}  // namespace kv::tamrio
