// The holiday-calendar procedures: creating calendars, the weekday and date rules of
// CldIUMain, the day rows of CldGetMain, the definitions of CldIUCelebrate and the
// demo calendars, called the way the calendar library calls them.
#include <gtest/gtest.h>

#include <QDate>

#include "database/demodata_calendar.h"
#include "database/procedures_calendar.h"
#include "demo_fixture.h"

using namespace kvdbtest;
using kv::ado::Connection;
using kv::ado::RecordsetPtr;

namespace {

// Bundles one procedure call: its return code, its first result set and the command itself, which
// stays in the struct so that out() can still read output parameters by name after the call.
struct ProcRun {
  int ret = -1;
  RecordsetPtr rs;
  std::unique_ptr<kv::ado::Command> cmd;
  kv::Value out(const char* name) const { return cmd->parameters()[QLatin1String(name)].value(); }
};

// call() hands the command back through &r.cmd, and the return code is read from the command's
// first parameter. So every test compares ret against the kv::db::cld codes without a separate
// return-value query.
ProcRun run(Connection& conn, const char* proc, const Params& params = {}) {
  ProcRun r;
  r.rs = call(conn, proc, params, &r.cmd);
  r.ret = r.cmd->parameters()[0].value().toInt32();
  return r;
}

// Wraps an int as a 32-bit value, the type the tests later read back with toInt32().
kv::Value i32(int v) { return kv::Value(std::int32_t(v)); }
// Builds a date parameter from year, month and day through QDate, e.g. day(2027, 12, 25) for
// Christmas 2027.
kv::Value day(int y, int m, int d) { return kv::Value(kv::Date::fromQDate(QDate(y, m, d))); }

// Currency numbers as stored in ID1 of Calendars and CalendarDays; marks() and the procedures take
// them as @ID1.
constexpr int kUsd = 840;
constexpr int kChf = 756;
constexpr int kAud = 36;  // no demo calendars

}  // namespace

// Before each test, conn_ is opened on the copy that writableCopy() returns, and the procedures
// write their calendars and definitions into that copy.
class CalendarProcedureTest : public DemoDb {
 protected:
  void SetUp() override {
    path_ = writableCopy();
    conn_.open(cs(path_));
  }
  // Adds a definition through CldIUCelebrate and returns its new ID2 from the @ID2 output
  // parameter. Type 2 (weekday) sends only @WD, and every other type sends @D1. For example,
  // define("Friday", 2, {}, 5) sends @WD = 5 and no date. A non-zero return is reported with the
  // name.
  int define(const QString& name, int type, const kv::Value& d1, int wd = 0) {
    Params p = {{"@Name1", kv::Value(name)}, {"@TID1", i32(type)}};
    if (type == 2) p.push_back({"@WD", i32(wd)});
    else p.push_back({"@D1", d1});
    ProcRun r = run(conn_, "CldIUCelebrate", p);
    EXPECT_EQ(r.ret, 0) << qPrintable(name);
    return r.out("@ID2").toInt32();
  }
  // Counts the CalendarDays rows of one currency and year. `where` is pasted into the SQL as text,
  // so callers pass a literal condition such as "ID2 = 7". The default "1 = 1" keeps every row.
  int marks(int ccy, int year, const QString& where = QStringLiteral("1 = 1")) {
    return scalar(conn_, QStringLiteral("SELECT count(*) FROM CalendarDays WHERE ID1 = ? AND Year1 = ? AND ") + where,
                  {i32(ccy), i32(year)});
  }
  QString path_;
  Connection conn_;
};

// Called with only @ID1 and @Year1, CldIUMain creates a calendar. The cases run in order on one
// database, so the second CHF/2030 call meets the calendar the first one made. Years 1899 and 3001
// fall outside the accepted range, and 4242 names no currency.
TEST_F(CalendarProcedureTest, CreatingACalendarReportsWhatStopsIt) {
  struct Case {
    int ccy, year, expected;
  };
  const Case cases[] = {
      {kChf, 2030, kv::db::cld::kOk},
      {kChf, 2030, kv::db::cld::kCalendarExists},
      {4242, 2030, kv::db::cld::kNoCurrency},
      {kChf, 1899, kv::db::cld::kBadYear},
      {kChf, 3001, kv::db::cld::kBadYear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ccy << "/" << c.year);
    EXPECT_EQ(run(conn_, "CldIUMain", {{"@ID1", i32(c.ccy)}, {"@Year1", i32(c.year)}}).ret, c.expected);
  }
  // The repeated create left one calendar row, not two.
  EXPECT_EQ(scalar(conn_, QStringLiteral("SELECT count(*) FROM Calendars WHERE ID1 = ? AND Year1 = 2030"), {i32(kChf)}), 1);
  EXPECT_EQ(marks(kChf, 2030), 0) << "a new calendar has ordinary days only";
  // Writing a day needs the calendar and a definition of the type given.
  const int sat = scalar(conn_, QStringLiteral("SELECT ID2 FROM Holidays WHERE Name1 = 'Saturday'"));
  // The Saturday definition exists, but there is no CHF calendar for 2031, so the calendar check
  // fails first.
  EXPECT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(2)}, {"@ID1", i32(kChf)}, {"@ID2", i32(sat)}, {"@Year1", i32(2031)}}).ret,
            kv::db::cld::kNoCalendar);
  // Saturday is a weekday (type 2) definition, as the later tests show. Asking for it as type 3
  // therefore finds no definition of that type, just as the unknown ID2 9999 does below.
  EXPECT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(3)}, {"@ID1", i32(kChf)}, {"@ID2", i32(sat)}, {"@Year1", i32(2030)}}).ret,
            kv::db::cld::kNoDefinition);
  EXPECT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(3)}, {"@ID1", i32(kChf)}, {"@ID2", i32(9999)}, {"@Year1", i32(2030)}}).ret,
            kv::db::cld::kNoDefinition);
}

// Each case sets FirstDay, clears the year's marks, defines a fresh weekday definition and applies
// it to AUD 2028. It then checks both the count and every marked row's weekday.
TEST_F(CalendarProcedureTest, WeekdayDefinitionsMarkEveryWeekdayCountedFromFirstDay) {
  ASSERT_EQ(run(conn_, "CldIUMain", {{"@ID1", i32(kAud)}, {"@Year1", i32(2028)}}).ret, 0);
  struct Case {
    int firstDay;     // CalendarSettings.FirstDay, 1 Sunday .. 7 Saturday
    int wd;           // the definition's weekday number
    int qtDayOfWeek;  // the day it must mean (1 Monday .. 7 Sunday)
  };
  // With FirstDay 2 the WD number matches Qt's numbering. FirstDay 1 shifts it by one: WD 1 is
  // Sunday (7) and WD 7 is Saturday (6). FirstDay 7 shifts it by two: WD 1 is Saturday and WD 2 is
  // Sunday. FirstDay 0 must behave like 2.
  const Case cases[] = {{2, 1, 1}, {2, 6, 6}, {2, 7, 7}, {1, 1, 7}, {1, 7, 6}, {7, 1, 6}, {7, 2, 7}, {0, 1, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "FirstDay " << c.firstDay << ", WD " << c.wd);
    // No WHERE clause, so every row of CalendarSettings takes the case's FirstDay.
    conn_.execute(QStringLiteral("UPDATE CalendarSettings SET FirstDay = ?"), {i32(c.firstDay)});
    // Removes the previous case's marks, so marks() counts only this case's definition.
    conn_.execute(QStringLiteral("DELETE FROM CalendarDays WHERE ID1 = ? AND Year1 = 2028"), {i32(kAud)});
    // The counter makes each name new, since CldIUCelebrate refuses a name that already exists
    // (see kDuplicateName below).
    const int id = define(QStringLiteral("Weekly %1").arg(++n), 2, {}, c.wd);
    ASSERT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(2)}, {"@ID1", i32(kAud)}, {"@ID2", i32(id)}, {"@Year1", i32(2028)}}).ret, 0);
    int expected = 0;
    // 2028 is a leap year that starts on a Saturday: 366 days are 52 weeks plus two days. Saturday
    // and Sunday each occur 53 times, and every other weekday 52 times.
    for (QDate d(2028, 1, 1); d.year() == 2028; d = d.addDays(1)) expected += d.dayOfWeek() == c.qtDayOfWeek;
    EXPECT_EQ(marks(kAud, 2028), expected);
    RecordsetPtr rs = conn_.execute(QStringLiteral("SELECT ODate, Day1 FROM CalendarDays WHERE ID1 = ? AND Year1 = 2028"), {i32(kAud)});
    for (; !rs->eof(); rs->moveNext()) {
      const QDate d = rs->value(0).toDate().toQDate();
      EXPECT_EQ(d.dayOfWeek(), c.qtDayOfWeek) << qPrintable(d.toString(Qt::ISODate));
      // Day1 holds the day of the year of ODate.
      EXPECT_EQ(rs->value(1).toInt32(), d.dayOfYear());
    }
  }
}

// Definitions of types 3 and 4 carry a date from any year, and CldIUMain moves it into the
// calendar's year by month and day. Point day 2019-12-31 lands on day 366 in 2028 and day 365 in
// 2027. The leap day falls back to 28 February in common years.
TEST_F(CalendarProcedureTest, DatedDefinitionsMoveIntoTheYearAndTwentyNinthFebruaryFallsBack) {
  const int leap = define(QStringLiteral("Leap day"), 3, day(2024, 2, 29));
  const int point = define(QStringLiteral("Point day"), 4, day(2019, 12, 31));
  struct Case {
    int id, type, year;
    QDate expected;
  };
  const Case cases[] = {
      {leap, 3, 2028, QDate(2028, 2, 29)},
      {leap, 3, 2027, QDate(2027, 2, 28)},
      {leap, 3, 2100, QDate(2100, 2, 28)},  // divisible by 100: a common year
      {leap, 3, 2400, QDate(2400, 2, 29)},
      {point, 4, 2028, QDate(2028, 12, 31)},  // day 366
      {point, 4, 2027, QDate(2027, 12, 31)},  // day 365
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qPrintable(c.expected.toString(Qt::ISODate)));
    // The return code is ignored because years repeat across cases (2028 and 2027 twice each), and
    // the second create reports that the calendar exists.
    run(conn_, "CldIUMain", {{"@ID1", i32(kAud)}, {"@Year1", i32(c.year)}});
    ASSERT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(c.type)}, {"@ID1", i32(kAud)}, {"@ID2", i32(c.id)}, {"@Year1", i32(c.year)}}).ret, 0);
    RecordsetPtr rs = conn_.execute(
        QStringLiteral("SELECT Day1, ODate, TID1 FROM CalendarDays WHERE ID1 = ? AND Year1 = ? AND ID2 = ?"),
        {i32(kAud), i32(c.year), i32(c.id)});
    // One definition gives exactly one row per calendar year.
    ASSERT_EQ(rs->recordCount(), 1);
    EXPECT_EQ(rs->value(0).toInt32(), c.expected.dayOfYear());
    EXPECT_EQ(rs->value(1).toDate().toQDate(), c.expected);
    EXPECT_EQ(rs->value(2).toInt32(), c.type);
  }
}

// The order of steps matters. Christmas 2027 is written first as a dated day, then 6 March 2027 (a
// Saturday) as an exception, then the Saturday definition. The checks show that the weekday
// definition skips days that already carry a mark.
TEST_F(CalendarProcedureTest, SingleDaysExceptionsAndTheirOrder) {
  ASSERT_EQ(run(conn_, "CldIUMain", {{"@ID1", i32(kAud)}, {"@Year1", i32(2027)}}).ret, 0);
  const int sat = scalar(conn_, QStringLiteral("SELECT ID2 FROM Holidays WHERE Name1 = 'Saturday'"));
  const int xmas = scalar(conn_, QStringLiteral("SELECT ID2 FROM Holidays WHERE Name1 = 'Christmas Day'"));
  // Christmas 2027 is a Saturday: the dated holiday keeps its day when the weekends
  // are assigned afterwards.
  ASSERT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(3)}, {"@ID1", i32(kAud)}, {"@ID2", i32(xmas)}, {"@Year1", i32(2027)},
                                     {"@Day1", i32(359)}, {"@ODate", day(2027, 12, 25)}}).ret, 0);
  // An exception with a comment turns a Saturday into a working day ...
  const ProcRun ex = run(conn_, "CldIUMain", {{"@TID1", i32(1)}, {"@ID1", i32(kAud)}, {"@ID2", i32(1)}, {"@Year1", i32(2027)},
                                          {"@Day1", i32(QDate(2027, 3, 6).dayOfYear())}, {"@ODate", day(2027, 3, 6)},
                                          {"@Comment", kv::Value(QStringLiteral("  Year-end run  "))}});
  ASSERT_EQ(ex.ret, 0);
  // ... and the weekday definition leaves both marks alone.
  ASSERT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(2)}, {"@ID1", i32(kAud)}, {"@ID2", i32(sat)}, {"@Year1", i32(2027)}}).ret, 0);
  // 2027 starts on a Friday and has 365 days, so it has 52 Saturdays. Two of them already carry
  // another mark (6 March and 25 December), which leaves 50.
  EXPECT_EQ(marks(kAud, 2027, QStringLiteral("ID2 = %1").arg(sat)), 52 - 2);
  EXPECT_EQ(marks(kAud, 2027, QStringLiteral("ID2 = %1 AND Day1 = 359").arg(xmas)), 1);
  // The comment was sent with surrounding blanks and is stored trimmed.
  EXPECT_EQ(marks(kAud, 2027, QStringLiteral("TID1 = 1 AND Comment = 'Year-end run'")), 1);
  // A single day is written over whatever it carried; an exception without a comment
  // clears the old one.
  ASSERT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(1)}, {"@ID1", i32(kAud)}, {"@ID2", i32(1)}, {"@Year1", i32(2027)},
                                     {"@Day1", i32(359)}, {"@ODate", day(2027, 12, 25)}}).ret, 0);
  // Day 359 lost its Christmas mark and now carries the exception, with a NULL comment.
  EXPECT_EQ(marks(kAud, 2027, QStringLiteral("Day1 = 359 AND TID1 = 1 AND ID2 = 1 AND Comment IS NULL")), 1);

  struct Bad {
    const char* what;
    Params params;
  };
  // Each entry is appended to the same base parameters (TID1 1, AUD, 2027). Day 10 is 10 January,
  // so an ODate of 11 January contradicts it.
  const std::vector<Bad> bad = {
      {"day 366 of a common year", {{"@Day1", i32(366)}}},
      {"day 0", {{"@Day1", i32(0)}}},
      {"a date that is not the day", {{"@Day1", i32(10)}, {"@ODate", day(2027, 1, 11)}}},
      {"a date of another year", {{"@ODate", day(2026, 1, 11)}}},
      {"no day at all", {}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Params p = {{"@TID1", i32(1)}, {"@ID1", i32(kAud)}, {"@ID2", i32(1)}, {"@Year1", i32(2027)}};
    // The base parameters come first and the case's @Day1 and @ODate follow.
    p.insert(p.end(), b.params.begin(), b.params.end());
    EXPECT_EQ(run(conn_, "CldIUMain", p).ret, kv::db::cld::kBadDay);
  }
  // The day alone is enough: the date follows from it.
  ASSERT_EQ(run(conn_, "CldIUMain", {{"@TID1", i32(2)}, {"@ID1", i32(kAud)}, {"@ID2", i32(sat)}, {"@Year1", i32(2027)},
                                     {"@Day1", i32(3)}}).ret, 0);
  // Only @Day1 = 3 was sent, and the stored ODate is 2027-01-03, derived from the day number.
  EXPECT_EQ(scalar(conn_, QStringLiteral("SELECT count(*) FROM CalendarDays WHERE ID1 = ? AND Year1 = 2027 AND Day1 = 3"
                                         " AND ODate = '2027-01-03'"), {i32(kAud)}), 1);
}

// CldGetMain returns one row per day, 365 for 2027 and 366 for 2028, with unmarked days included.
// On a calendar just created, 31 December comes back with a NULL TID1.
TEST_F(CalendarProcedureTest, DaysOfACalendarComeOnePerDayWithTheirMarks) {
  for (int year : {2027, 2028}) {
    SCOPED_TRACE(year);
    ASSERT_EQ(run(conn_, "CldIUMain", {{"@ID1", i32(kAud)}, {"@Year1", i32(year)}}).ret, 0);
    const ProcRun r = run(conn_, "CldGetMain", {{"@ID1", i32(kAud)}, {"@Year1", i32(year)}});
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.rs->recordCount(), QDate(year, 1, 1).daysInYear());
    // ODate must come back as a date field, not text.
    EXPECT_EQ(r.rs->fieldType(r.rs->fieldIndex(QStringLiteral("ODate"))), kv::ado::adDate);
    for (const char* f : {"ODate", "TID1", "Name1", "Comment2", "Comment"}) EXPECT_GE(r.rs->fieldIndex(QLatin1String(f)), 0) << f;
    r.rs->moveLast();
    EXPECT_EQ(r.rs->value(QStringLiteral("ODate")).toDate().toQDate(), QDate(year, 12, 31));
    EXPECT_TRUE(r.rs->value(QStringLiteral("TID1")).isNull());
  }
  // The demo's USD calendar of the base year: weekends, holidays and their comments.
  const ProcRun usd = run(conn_, "CldGetMain", {{"@ID1", i32(kUsd)}, {"@Year1", i32(kBaseDate.year())}});
  ASSERT_EQ(usd.ret, 0);
  // Moving to the position equal to the day of the year reaches 4 July only if the rows come in
  // date order and positions count from 1.
  usd.rs->setAbsolutePosition(QDate(kBaseDate.year(), 7, 4).dayOfYear());
  EXPECT_EQ(usd.rs->value(QStringLiteral("Name1")).toString(), QStringLiteral("Independence Day"));
  EXPECT_EQ(usd.rs->value(QStringLiteral("TID1")).toInt32(), 3);
  // After the filter, the current row is the first weekend row. Its Comment2 holds the description
  // "Weekend".
  usd.rs->setFilter(QStringLiteral("TID1 = 2"));
  EXPECT_GE(usd.rs->recordCount(), 100);
  EXPECT_EQ(usd.rs->value(QStringLiteral("Comment2")).toString(), QStringLiteral("Weekend"));

  // No AUD calendar exists for 2040.
  EXPECT_EQ(run(conn_, "CldGetMain", {{"@ID1", i32(kAud)}, {"@Year1", i32(2040)}}).ret, kv::db::cld::kNoCalendar);
}

// A dated definition stores the month and day of D1 in MY and MD: 2026-08-31 gives 8 and 31. WD
// stays NULL, and Del is NULL while the definition is live.
TEST_F(CalendarProcedureTest, DefinitionsAreAddedChangedRemovedAndRestored) {
  const int id = define(QStringLiteral("Bank Holiday"), 3, day(2026, 8, 31));
  RecordsetPtr rs = conn_.execute(QStringLiteral("SELECT MY, MD, D1, WD, Del FROM Holidays WHERE ID2 = ?"), {i32(id)});
  EXPECT_EQ(rs->value(0).toInt32(), 8);
  EXPECT_EQ(rs->value(1).toInt32(), 31);
  EXPECT_TRUE(rs->value(3).isNull());
  EXPECT_TRUE(rs->value(4).isNull());

  struct Case {
    const char* what;
    Params params;
    int expected;
  };
  // The cases run in order on one database, so "removing" sees the comment set by "changing its
  // own name only", and "an unknown mark" meets an already removed definition. Names are compared
  // without letter case, and a name of blanks counts as missing. Del 2 removes a definition, and 3
  // is no known mark.
  const std::vector<Case> cases = {
      {"a name in other letter case", {{"@Name1", kv::Value("bank holiday")}, {"@TID1", i32(3)}, {"@D1", day(2026, 1, 2)}},
       kv::db::cld::kDuplicateName},
      {"a blank name", {{"@Name1", kv::Value("   ")}, {"@TID1", i32(3)}, {"@D1", day(2026, 1, 2)}}, kv::db::cld::kIncomplete},
      {"the ordinary-day type", {{"@Name1", kv::Value("Ordinary")}, {"@TID1", i32(1)}, {"@D1", day(2026, 1, 2)}},
       kv::db::cld::kIncomplete},
      {"a weekday outside 1..7", {{"@Name1", kv::Value("Eighth")}, {"@TID1", i32(2)}, {"@WD", i32(8)}}, kv::db::cld::kIncomplete},
      {"a dated type without a date", {{"@Name1", kv::Value("Undated")}, {"@TID1", i32(4)}}, kv::db::cld::kIncomplete},
      {"an unknown type", {{"@Name1", kv::Value("Odd")}, {"@TID1", i32(9)}, {"@D1", day(2026, 1, 2)}}, kv::db::cld::kIncomplete},
      {"changing an unknown definition",
       {{"@ID2", i32(9999)}, {"@Name1", kv::Value("X")}, {"@TID1", i32(3)}, {"@D1", day(2026, 1, 2)}}, kv::db::cld::kNoSuchHoliday},
      {"changing its own name only",
       {{"@ID2", i32(id)}, {"@Name1", kv::Value("Bank Holiday")}, {"@Comment", kv::Value("Late summer")}, {"@TID1", i32(3)},
        {"@D1", day(2026, 8, 31)}, {"@MY", i32(8)}, {"@MD", i32(31)}},
       kv::db::cld::kOk},
      {"removing", {{"@ID2", i32(id)}, {"@Del", kv::Value(std::int16_t(2))}}, kv::db::cld::kOk},
      {"removing an unknown one", {{"@ID2", i32(9999)}, {"@Del", kv::Value(std::int16_t(2))}}, kv::db::cld::kNoSuchHoliday},
      {"an unknown mark", {{"@ID2", i32(id)}, {"@Del", kv::Value(std::int16_t(3))}}, kv::db::cld::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(conn_, "CldIUCelebrate", c.params).ret, c.expected);
  }
  // The removed definition still carries the comment from the change made before it.
  EXPECT_EQ(scalar(conn_, QStringLiteral("SELECT count(*) FROM Holidays WHERE ID2 = ? AND Del = 2 AND Comment = 'Late summer'"),
                   {i32(id)}),
            1);
  // A removed definition keeps its name; a restore (sent as 4) makes it live again.
  EXPECT_EQ(run(conn_, "CldIUCelebrate", {{"@Name1", kv::Value("BANK HOLIDAY")}, {"@TID1", i32(3)}, {"@D1", day(2026, 1, 2)}}).ret,
            kv::db::cld::kDuplicateName);
  // Del 4 restores the definition, which sets Del back to NULL.
  EXPECT_EQ(run(conn_, "CldIUCelebrate", {{"@ID2", i32(id)}, {"@Del", kv::Value(std::int16_t(4))}}).ret, 0);
  EXPECT_EQ(scalar(conn_, QStringLiteral("SELECT count(*) FROM Holidays WHERE ID2 = ? AND Del IS NULL"), {i32(id)}), 1);
  // A weekday definition keeps no date.
  const int wd = define(QStringLiteral("Friday"), 2, {}, 5);
  EXPECT_EQ(scalar(conn_, QStringLiteral("SELECT count(*) FROM Holidays WHERE ID2 = ? AND WD = 5 AND D1 IS NULL AND MY IS NULL"),
                   {i32(wd)}),
            1);
}

// CldAllInfo returns four result sets, walked with nextRecordset() until none is left: calendars,
// the four day types (first "Working day"), the definitions with the columns listed, and the
// settings. The demo sets FirstDay to 2.
TEST_F(CalendarProcedureTest, AllInfoGivesFourResultSetsWithFirstDayLast) {
  const ProcRun r = run(conn_, "CldAllInfo");
  ASSERT_EQ(r.ret, 0);
  std::vector<RecordsetPtr> sets;
  for (RecordsetPtr s = r.rs; s; s = s->nextRecordset()) sets.push_back(s);
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_GE(sets[0]->fieldIndex(QStringLiteral("ID1")), 0);
  EXPECT_GE(sets[0]->fieldIndex(QStringLiteral("Year1")), 0);
  EXPECT_EQ(sets[1]->recordCount(), 4);
  EXPECT_EQ(sets[1]->value(QStringLiteral("Description1")).toString(), QStringLiteral("Working day"));
  for (const char* f : {"ID2", "Name1", "D1", "TID1", "Comment", "MD", "MY", "WD", "Del"})
    EXPECT_GE(sets[2]->fieldIndex(QLatin1String(f)), 0) << f;
  EXPECT_EQ(sets[3]->value(QStringLiteral("FirstDay")).toInt32(), 2);
  // The demo calendars: the main currencies in the base year and the next.
  sets[0]->setFilter(QStringLiteral("Ccy = 'USD'"));
  EXPECT_EQ(sets[0]->recordCount(), 2);
  // An empty filter brings back all 12 calendar rows.
  sets[0]->setFilter(QString());
  EXPECT_EQ(sets[0]->recordCount(), 12);
}

// 22 March 2285 is the earliest possible Easter Sunday and 25 April 2038 the latest, so both ends
// of the range are checked.
TEST(DemoCalendars, EasterSundays) {
  for (const auto& [y, d] : std::vector<std::pair<int, QDate>>{{2024, QDate(2024, 3, 31)}, {2025, QDate(2025, 4, 20)},
                                                              {2026, QDate(2026, 4, 5)}, {2027, QDate(2027, 3, 28)},
                                                              {2038, QDate(2038, 4, 25)}, {2285, QDate(2285, 3, 22)}})
    EXPECT_EQ(kv::db::easterSunday(y), d) << y;
}
