// The shared window routines and the day rules: binding column sets to a grid, value
// lists, sorting and grouping kept across a rebind, window placements, the question
// dialog, the dictionary failure, dated holidays moved into a year and weekday numbers.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "calendar/calendar.h"
#include "calendar/dayrules.h"
#include "calendar/gridfields.h"
#include "calendar/services.h"
#include "calendar/windowutils.h"
#include "automationerror.h"
#include "calendar_fixture.h"
#include "testenv.h"
#include "components/component.h"
#include "system/system.h"
#include "widgets/boundgrid.h"

using namespace caltest;
using namespace kv::tamrio;

// moveIntoYear keeps the month and day, and 29 February falls back to the 28th in a year without
// it. 2025 and 2100, a century year not divisible by 400, give the 28th, while 2028 keeps the
// 29th. A source year later than the target moves the same way.
TEST(DayRules, DatedHolidaysMoveIntoTheYear) {
  struct Case {
    QDate from;
    int year;
    QDate expected;
  };
  const Case cases[] = {
      {QDate(2024, 2, 29), 2025, QDate(2025, 2, 28)}, {QDate(2024, 2, 29), 2028, QDate(2028, 2, 29)},
      {QDate(2024, 2, 29), 2100, QDate(2100, 2, 28)}, {QDate(2023, 12, 31), 2024, QDate(2024, 12, 31)},
      {QDate(2030, 1, 7), 2026, QDate(2026, 1, 7)},
  };
  for (const Case& c : cases) EXPECT_EQ(moveIntoYear(c.from, c.year), c.expected) << qPrintable(c.from.toString(Qt::ISODate));
  // The moved date is day 59 of 2025 (31 + 28), and the last day of a leap year is day 366.
  EXPECT_EQ(moveIntoYear(QDate(2024, 2, 29), 2025).dayOfYear(), 59);
  EXPECT_EQ(QDate(2028, 12, 31).dayOfYear(), 366);
}

// weekdayOf maps position n in a week that starts on firstDay to a Qt day number. With firstDay 1
// (Sunday), position 1 is 7 and position 2 is Monday (1); with firstDay 7 (Saturday), position 3
// is Monday. A firstDay of 0 or 9 acts as Monday, while n outside 1..7 gives 0.
TEST(DayRules, WeekdayNumbersCountFromTheFirstDay) {
  struct Case {
    int firstDay, n, qtDay;
  };
  // firstDay 1 Sunday .. 7 Saturday; Qt days 1 Monday .. 7 Sunday.
  const Case cases[] = {{1, 1, 7}, {1, 2, 1}, {1, 7, 6}, {2, 1, 1}, {2, 7, 7}, {7, 1, 6}, {7, 3, 1}, {0, 1, 1}, {9, 7, 7},
                        {2, 0, 0}, {2, 8, 0}};
  for (const Case& c : cases) EXPECT_EQ(weekdayOf(c.firstDay, c.n), c.qtDay) << c.firstDay << "/" << c.n;
  // weekdayName uses the same numbering with the locale's long day names, and position 9 gives an
  // empty name. monthName gives the locale's standalone long month name.
  EXPECT_EQ(weekdayName(2, 1), QLocale().dayName(1, QLocale::LongFormat));
  EXPECT_EQ(weekdayName(1, 1), QLocale().dayName(7, QLocale::LongFormat));
  EXPECT_TRUE(weekdayName(2, 9).isEmpty());
  EXPECT_EQ(monthName(1), QLocale().standaloneMonthName(1, QLocale::LongFormat));
  EXPECT_GT(monthName(1).size(), 3) << "the full name, not the abbreviation";
}

// Adds nothing to CalendarTest; the tests below run on its setup under their own name.
class WindowUtilsTest : public CalendarTest {};

TEST_F(WindowUtilsTest, BindingAColumnSetStopsAtTheFirstColumnTheGridRefuses) {
  GridFields set;
  addDefaultDayColumns(set);
  set.localName(kv::Value(QStringLiteral("Comment")))->setVisible(false);
  kv::widgets::BoundGrid grid;
  // Every column of the set is added with its key, data field and caption, hidden ones included,
  // which stay hidden. So all nine default day columns bind, and column 1 is FullDate on field
  // ODate with caption Date.
  ASSERT_TRUE(BindGridColumns(grid, set));
  ASSERT_EQ(grid.columns().count(), 9);
  EXPECT_EQ(grid.columns().item(1).key(), QStringLiteral("FullDate"));
  EXPECT_EQ(grid.columns().item(1).dataField(), QStringLiteral("ODate"));
  EXPECT_EQ(grid.columns().item(1).caption(), QStringLiteral("Date"));
  EXPECT_FALSE(grid.columns().item(QStringLiteral("Comment")).visible());

  // A grid that has a column keyed like the fourth one takes the first three only.
  kv::widgets::BoundGrid other;
  other.columns().add(QStringLiteral("Taken"), QStringLiteral("Description"));
  // The grid's own column makes adding the fourth column fail. Binding then returns false and
  // keeps the three columns already added, giving 1 + 3.
  EXPECT_FALSE(BindGridColumns(other, set));
  EXPECT_EQ(other.columns().count(), 1 + 3);
  // GetFieldName finds a column by key regardless of case and returns its data field, so
  // "description" gives Comment2. An unknown key raises error 5.
  EXPECT_EQ(GetFieldName(set, QStringLiteral("description")), QStringLiteral("Comment2"));
  EXPECT_EQ(kvtest::errorNumber([&] { GetFieldName(set, QStringLiteral("Unknown")); }), 5);
}

TEST_F(WindowUtilsTest, ValueListsAreFilledOnceAndLookedUpByValue) {
  kv::widgets::BoundGrid grid;
  grid.columns().add(QStringLiteral("Type"), QStringLiteral("HolidayType"));
  auto types = kv::ado::Recordset::create();
  types->appendField(QStringLiteral("TID1"), kv::ado::adInteger);
  types->appendField(QStringLiteral("Description1"), kv::ado::adVarWChar, 50);
  types->open();
  // An empty recordset fills nothing and FillValueList returns false, leaving the column without a
  // value list.
  EXPECT_FALSE(FillValueList(grid, QStringLiteral("HolidayType"), types, QStringLiteral("Description1"), QStringLiteral("TID1")));
  EXPECT_FALSE(grid.columns().item(1).hasValueList());
  for (const auto& [id, text] : std::vector<std::pair<int, const char*>>{{4, "Four"}, {2, "Two"}})
    types->appendRow({kv::Value(std::int32_t(id)), kv::Value(QLatin1String(text))});
  types->moveFirst();
  // Each row adds an id-to-text pair. GetValueListText then finds the text by id: 2 gives "Two",
  // and 3, which is not in the list, raises 9.
  EXPECT_TRUE(FillValueList(grid, QStringLiteral("HolidayType"), types, QStringLiteral("Description1"), QStringLiteral("TID1")));
  EXPECT_EQ(GetValueListText(grid, QStringLiteral("HolidayType"), 2), QStringLiteral("Two"));
  EXPECT_EQ(kvtest::errorNumber([&] { GetValueListText(grid, QStringLiteral("HolidayType"), 3); }), 9);
  types->moveFirst();
  // A second fill of a column that already has a list returns true without adding the rows again,
  // so the list keeps two entries.
  EXPECT_TRUE(FillValueList(grid, QStringLiteral("HolidayType"), types, QStringLiteral("Description1"), QStringLiteral("TID1")));
  EXPECT_EQ(grid.columns().item(1).valueList().count(), 2) << "filled once";
  // A failure (no such field) is logged.
  kv::widgets::BoundGrid third;
  third.columns().add(QStringLiteral("Type"), QStringLiteral("HolidayType"));
  types->moveFirst();
  // A missing text field makes the fill fail, and the error is written to the service log as "ERR
  // 3265 ...".
  EXPECT_FALSE(FillValueList(third, QStringLiteral("HolidayType"), types, QStringLiteral("NoField"), QStringLiteral("TID1")));
  ASSERT_FALSE(service_->log.isEmpty());
  EXPECT_TRUE(service_->log.last().startsWith(QStringLiteral("ERR 3265")));
}

TEST_F(WindowUtilsTest, SortingAndGroupingSurviveAChangeOfDataSource) {
  kv::widgets::BoundGrid grid;
  for (const char* c : {"A", "B", "C"}) grid.columns().add(QLatin1String(c), QLatin1String(c)).setDataField(QLatin1String(c));
  grid.groups().add(3, kv::widgets::soDescending);
  grid.groups().add(1, kv::widgets::soAscending);
  grid.sortKeys().add(2, kv::widgets::soDescending);
  grid.sortKeys().add(1, kv::widgets::soAscending);
  GridState state;
  // SaveGridState records the groups and sort keys with their columns and orders. After the data
  // source is cleared and both lists are changed, RestoreGridState puts back exactly the saved
  // lists in their saved order, and the extra sort key is gone.
  SaveGridState(grid, state);
  grid.setDataSource(nullptr);
  grid.groups().clear();
  grid.sortKeys().add(3);
  RestoreGridState(grid, state);
  ASSERT_EQ(grid.groups().count(), 2);
  EXPECT_EQ(grid.groups().item(1).columnIndex, 3);
  EXPECT_EQ(grid.groups().item(1).sortOrder, kv::widgets::soDescending);
  EXPECT_EQ(grid.groups().item(2).columnIndex, 1);
  ASSERT_EQ(grid.sortKeys().count(), 2);
  EXPECT_EQ(grid.sortKeys().item(1).columnIndex, 2);
  EXPECT_EQ(grid.sortKeys().item(2).columnIndex, 1);
}

TEST_F(WindowUtilsTest, PlacementsAreCentredThenTakenFromTheSettings) {
  QWidget w;
  w.resize(300, 200);
  const QString key = QStringLiteral("Software\\Korvane, Ltd.\\Calendar\\Test");
  // With no stored settings, the window keeps its own size and is centred on the primary screen's
  // available area: x is screen.x + (width - 300) / 2.
  RestoreWindowPlacement(w, key);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(w.x(), screen.x() + (screen.width() - 300) / 2);
  EXPECT_EQ(w.size(), QSize(300, 200));
  // A stored position is applied as it stands, off the screen too.
  service_->settings[key + QStringLiteral("|Left")] = kv::Value(float(-5000));
  service_->settings[key + QStringLiteral("|Width")] = kv::Value(float(kv::sys::pixelsToTwipsX(400)));
  RestoreWindowPlacement(w, key);
  EXPECT_EQ(w.x(), qRound(kv::sys::twipsToPixelsX(-5000)));
  EXPECT_EQ(w.width(), 400);
  w.move(10, 20);
  // SaveWindowPlacement writes all four values as single-precision twips, so a Top of 20 pixels is
  // stored as pixelsToTwipsY(20).
  SaveWindowPlacement(w, key);
  for (const char* n : {"Left", "Top", "Width", "Height"})
    EXPECT_EQ(service_->settings[key + QLatin1Char('|') + QLatin1String(n)].type(), kv::VarType::Single) << n;
  EXPECT_FLOAT_EQ(service_->settings[key + QStringLiteral("|Top")].toSingle(), float(kv::sys::pixelsToTwipsY(20)));
  // The Calendars window's placement key is built by calendarsWindowKey and compared character for
  // character.
  EXPECT_EQ(calendarsWindowKey(),
            QStringLiteral("Software\\Korvane, Ltd.\\\\Calendar\\7E34C663-43BF-11d6-8AE5-0050228F1EE8\\Window Calendars"));
}

TEST_F(WindowUtilsTest, QuestionDialogAnswersOkOnlyForOk) {
  struct Case {
    int state;
    const char* press;  // "ok", "cancel", "escape", "close"
    int expected;
    bool cancelShown;
  };
  // State 0 is checked only with OK, which answers 0 while Cancel stays hidden. State 1 shows
  // Cancel as well, and Cancel, Escape or closing the window all answer 1.
  const Case cases[] = {{0, "ok", 0, false}, {1, "ok", 0, true}, {1, "cancel", 1, true}, {1, "escape", 1, true},
                        {1, "close", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    bool seen = false;
    // onModal hands the dialog that AskQuestion opens to the callback. The test then checks the
    // title, presses a button and sees the dialog hidden before AskQuestion returns its answer.
    onModal([&](QDialog& d) {
      auto& m = dynamic_cast<fmMessage&>(d);
      seen = true;
      EXPECT_EQ(m.windowTitle(), QStringLiteral("Remove holiday"));
      m.show();
      EXPECT_EQ(m.cancelButton()->isVisible(), c.cancelShown);
      const QString press = QLatin1String(c.press);
      if (press == QLatin1String("ok")) m.okButton()->click();
      else if (press == QLatin1String("cancel")) m.cancelButton()->click();
      else if (press == QLatin1String("escape")) QTest::keyClick(&m, Qt::Key_Escape);
      else m.close();
      EXPECT_FALSE(m.isVisible());
    });
    EXPECT_EQ(AskQuestion(QStringLiteral("Remove holiday"), QStringLiteral("Are you sure ?"), c.state), c.expected);
    EXPECT_TRUE(seen);
  }
  // Enter presses no button by itself.
  fmMessage m;
  m.show();
  QTest::keyClick(&m, Qt::Key_Return);
  EXPECT_TRUE(m.isVisible());
  m.setMessage(QStringLiteral("Are you sure ?"));
  m.SetState(1);
  // The dialog with its message and state 1 is grabbed into an image file, and the file's path is
  // printed for a visual check.
  const QString shot = kvtest::screenshotPath(QStringLiteral("calendar_question"));
  ASSERT_TRUE(m.grab().save(shot));
  std::printf("Question dialog: %s\n", qPrintable(shot));
}

TEST_F(WindowUtilsTest, ADictionaryThatCannotBeCreatedIsReportedOnce) {
  resetDictionary();
  // While the registry fails to create the dictionary class, GetDictionary leaves Dictionary null
  // and shows one message with error number 429. Once creation works, the next call creates the
  // object, and a further call adds no new message.
  kv::com::Registry::instance().setFailing(QStringLiteral("Quendel.Lexorin"), true);
  GetDictionary();
  kv::com::Registry::instance().setFailing(QStringLiteral("Quendel.Lexorin"), false);
  EXPECT_EQ(Dictionary(), nullptr);
  ASSERT_EQ(service_->messages.size(), 1);
  EXPECT_TRUE(service_->messages[0].startsWith(QStringLiteral("Error activate dictionary object. Error Number 429.\r\n")))
      << qPrintable(service_->messages[0]);
  GetDictionary();
  EXPECT_NE(Dictionary(), nullptr);
  GetDictionary();
  EXPECT_EQ(service_->messages.size(), 1);
}
