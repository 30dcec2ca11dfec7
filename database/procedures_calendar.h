#pragma once
// The holiday-calendar procedures of the deal database.
//
//   CldAllInfo                      four result sets: the calendars (ID1, Year1, Ccy),
//                                   the holiday types (TID1, Description1), the holiday
//                                   definitions (ID2, Name1, D1, TID1, Comment, MD, MY,
//                                   WD, Del) and, last, FirstDay
//   CldGetMain (@ID1, @Year1)       one row per day of the calendar's year: ODate, TID1,
//                                   Name1, Comment2 (the definition's comment), Comment
//   CldIUMain                       creates a calendar (only @ID1 and @Year1), or marks
//                                   a day or the whole year with a definition
//   CldIUCelebrate                  adds, changes, removes (@Del 2) or restores (@Del 4)
//                                   a holiday definition
//
// A calendar is a row of Calendars; CalendarDays holds only the days that carry a
// mark (a holiday, or an exception that makes a day an ordinary working day). Weekday
// numbers (WD) count from the first day of the week in CalendarSettings.FirstDay
// (1 Sunday .. 7 Saturday; 0 counts from Monday here). Every value is bound.
//
// Return values of CldIUMain: 0 done; 1 the calendar exists already; 2 no such
// calendar; 3 no such currency; 4 the day is not in the year; 5 the year is outside
// 1900..3000; 6 no such definition of that type.
// Return values of CldIUCelebrate: 0 done (@ID2 gives the definition's id); 1 no such
// definition; 2 another definition has that name; 3 the definition is incomplete.
//
// Holiday names, their comments and the comments of marked days hold at most
// kTextLength characters, in the columns and in the parameters alike: a longer text
// fails the call (error 3421 from the parameter) and nothing is written.

#include <vector>

#include "ado/catalogue.h"

struct sqlite3;

namespace kv::db {

namespace cld {
inline constexpr int kOk = 0;
inline constexpr int kCalendarExists = 1;
inline constexpr int kNoCalendar = 2;
inline constexpr int kNoCurrency = 3;
inline constexpr int kBadDay = 4;
inline constexpr int kBadYear = 5;
inline constexpr int kNoDefinition = 6;

inline constexpr int kNoSuchHoliday = 1;
inline constexpr int kDuplicateName = 2;
inline constexpr int kIncomplete = 3;

inline constexpr int kTextLength = 200;
}  // namespace cld

// Catalogue entries of the four procedures (SQL bodies).
std::vector<kv::ado::ProcedureDefinition> calendarProcedures();

}  // namespace kv::db
