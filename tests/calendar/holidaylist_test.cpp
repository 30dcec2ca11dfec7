// The holiday list window and the holiday definition dialog: what the list shows and
// hides, its commands and their failures, the assignments it writes, and the dialog's
// controls, weekday numbering and saves.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>

#include "automation/format.h"
#include "calendar/calendar.h"
#include "calendar/dayrules.h"
#include "calendar/fmaddholiday.h"
#include "calendar/fmenterholidays.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar_fixture.h"
#include "picture.h"
#include "testenv.h"
#include "widgets/boundgrid.h"
#include "widgets/datepicker.h"

using namespace caltest;
using namespace kv::tamrio;

namespace {

// Shorthand for the 32-bit integer Value that database parameters take.
kv::Value i32(int v) { return kv::Value(std::int32_t(v)); }

}  // namespace

// Each test gets the CalendarTest database plus a column set holding the default holiday columns,
// and every list window opened here is initialised with that set.
class HolidayListTest : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    addDefaultHolidayColumns(set_);
  }
  // Opens the holiday list on set_ (mode 0 assigns one day, mode 1 the whole year); Init's success
  // is checked, but the window is returned either way.
  std::unique_ptr<fmEnterHolidays> open(int mode, int year = 2026, int ccy = kUsd, int day = 10) {
    auto w = std::make_unique<fmEnterHolidays>();
    EXPECT_TRUE(w->Init(&set_, mode, year, ccy, day));
    return w;
  }
  // ID2 of the definition whose Name1 matches.
  int idOf(const char* name) { return scalar(QStringLiteral("SELECT ID2 FROM Holidays WHERE Name1 = ?"), {kv::Value(QLatin1String(name))}); }
  // Grid row of a definition, 0 when it is not shown.
  int rowOf(fmEnterHolidays& w, const QString& name) {
    // Grid rows are 1-based; a row whose rowIndex is not positive is skipped, and the others are
    // matched on the Name column's text.
    auto* g = w.grid();
    const int col = g->columns().item(QStringLiteral("Name")).index();
    for (int r = 1; r <= g->rowCount(); ++r)
      if (g->rowIndex(r) > 0 && g->cellText(g->rowIndex(r), col) == name) return r;
    return 0;
  }
  // Cell text of a 1-based grid row in the named column.
  QString text(fmEnterHolidays& w, int row, const char* column) {
    auto* g = w.grid();
    return g->cellText(g->rowIndex(row), g->columns().item(QLatin1String(column)).index());
  }
  // The first name's row becomes the current row, then all rows are selected; a name that is not
  // shown gives row 0.
  void select(fmEnterHolidays& w, const QStringList& names) {
    std::vector<int> rows;
    for (const QString& n : names) rows.push_back(rowOf(w, n));
    w.grid()->setRow(rows.front());
    w.grid()->selectRows(rows);
  }
  GridFields set_;
};

// Veterans Day is marked removed (Del = 2) before the list opens, so the default view must leave
// it out along with the working-day type, TID1 = 1.
TEST_F(HolidayListTest, ListsEveryDefinitionButTheOrdinaryDayAndHidesRemovedOnes) {
  exec(QStringLiteral("UPDATE Holidays SET Del = 2 WHERE Name1 = 'Veterans Day'"));
  auto w = open(0);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Assign holiday for single day"));
  EXPECT_FALSE(w->grid()->multiSelect());
  // The expected count comes from the same table: rows that are neither type 1 nor marked removed.
  const int live = scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE TID1 <> 1 AND Del IS NULL"));
  EXPECT_EQ(w->grid()->itemCount(), live);
  EXPECT_EQ(rowOf(*w, QStringLiteral("Working day")), 0);
  EXPECT_EQ(rowOf(*w, QStringLiteral("Veterans Day")), 0);
  // Action 4 is the show/hide toggle; its text names what pressing it will do.
  EXPECT_EQ(w->cmdAction(4)->text(), QStringLiteral("Show all"));
  // The window's filter text is compared word for word.
  EXPECT_EQ(w->currentFilter(), QStringLiteral("(Del <> 2 and TID1 <> 1) or (Del = NULL and TID1 <> 1)"));
  // Sorted by the removal mark, then by type.
  int lastType = 0;
  for (int r = 1; r <= w->grid()->rowCount(); ++r) {
    const int type = w->grid()->cellValue(w->grid()->rowIndex(r), w->grid()->columns().item(QStringLiteral("HolidayType")).index()).toInt32();
    EXPECT_GE(type, lastType);
    lastType = type;
  }
  // Showing all adds exactly the one removed definition and puts it on the last row.
  w->Toggle();
  EXPECT_EQ(w->cmdAction(4)->text(), QStringLiteral("Hide removed"));
  EXPECT_EQ(w->grid()->itemCount(), live + 1);
  const int removed = rowOf(*w, QStringLiteral("Veterans Day"));
  EXPECT_EQ(removed, w->grid()->rowCount()) << "removed ones last";
  // Removed rows are drawn in red and struck through by this named format condition.
  auto* fc = w->grid()->fmtConditions().find(QStringLiteral("FC_DeletedPoint"));
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->formatStyle().foreColor().value_or(0), 0xFF0000u);
  EXPECT_TRUE(fc->formatStyle().fontStrikethru().value_or(false));
  // On a removed row only Add, Restore and the toggle work.
  w->grid()->setRow(removed);
  // UpdateCommands is called after setRow so the enabled states reflect the removed row.
  w->UpdateCommands();
  EXPECT_TRUE(w->cmdAction(0)->isEnabled());
  EXPECT_FALSE(w->cmdAction(1)->isEnabled());
  EXPECT_FALSE(w->cmdAction(2)->isEnabled());
  EXPECT_TRUE(w->cmdAction(3)->isEnabled());
  EXPECT_TRUE(w->cmdAction(4)->isEnabled());
  EXPECT_FALSE(w->cmdAction(5)->isEnabled());
  // Toggling back hides the removed row again.
  w->Toggle();
  EXPECT_EQ(w->grid()->itemCount(), live);
}

TEST_F(HolidayListTest, FullDateShowsWeekdayNamesCountedFromTheFirstDayAndDayMonthTexts) {
  // A dated holiday on 29 February is added, then the list is opened once for each week start
  // stored in CalendarSettings.FirstDay.
  exec(QStringLiteral("INSERT INTO Holidays (Name1, D1, TID1, MD, MY) VALUES ('Leap', '2024-02-29', 3, 29, 2)"));
  for (int firstDay : {2, 1}) {
    SCOPED_TRACE(firstDay);
    exec(QStringLiteral("UPDATE CalendarSettings SET FirstDay = ?"), {i32(firstDay)});
    auto w = open(1);
    EXPECT_EQ(w->firstDay(), firstDay);
    // "Saturday" is stored as 6: the sixth day of a week that begins on FirstDay.
    EXPECT_EQ(text(*w, rowOf(*w, QStringLiteral("Saturday")), "FullDate"), weekdayName(firstDay, 6));
    // A dated holiday shows its day and month through the "d mmmm" format, without the year.
    EXPECT_EQ(text(*w, rowOf(*w, QStringLiteral("Leap")), "FullDate"),
              kv::formatValue(kv::Value(kv::Date::fromQDate(QDate(2024, 2, 29))), QStringLiteral("d mmmm")));
    // The definition dialog names the same day for the same number.
    fmAddHoliday d;
    // A dialog given the list's types and week start, with no definitions and no column set, is
    // the one for a new definition.
    ASSERT_TRUE(d.Init(0, w->types(), w->firstDay(), nullptr, nullptr));
    EXPECT_EQ(d.weekdayList()->itemText(d.weekdayList()->findData(6)), weekdayName(firstDay, 6));
  }
  // With FirstDay 2, day 6 is Saturday, so that week begins on Monday.
  EXPECT_EQ(weekdayName(2, 6), QLocale().dayName(Qt::Saturday, QLocale::LongFormat));
}

TEST_F(HolidayListTest, AssignmentsFollowTheTypeAndTheMode) {
  exec(QStringLiteral("INSERT INTO Holidays (Name1, D1, TID1, MD, MY) VALUES ('Leap', '2024-02-29', 4, 29, 2)"));
  // Calendar 36 is the 2027 calendar that every assignment below writes into.
  exec(QStringLiteral("INSERT INTO Calendars (ID1, Year1) VALUES (36, 2027)"));
  struct Case {
    const char* what;
    int mode;
    QStringList names;
    const char* expect;  // SQL count that must be 1
  };
  // Day1 is the day of the year: in 2027, 25 December is day 359 and 28 February is day 59; 2027
  // has no 29 February, so Leap lands on the 28th, and the year has 52 Sundays.
  const Case cases[] = {
      {"a dated one keeps its own day", 0, {"Christmas Day"}, "SELECT count(*) = 1 FROM CalendarDays WHERE Day1 = 359 AND ODate = '2027-12-25' AND TID1 = 3"},
      {"a weekday one takes the chosen day", 0, {"Saturday"}, "SELECT count(*) = 1 FROM CalendarDays WHERE Day1 = 10 AND TID1 = 2"},
      {"29 February in a common year", 0, {"Leap"}, "SELECT count(*) = 1 FROM CalendarDays WHERE Day1 = 59 AND ODate = '2027-02-28' AND TID1 = 4"},
      {"the whole year", 1, {"Sunday", "New Year's Day"},
       "SELECT count(*) = 52 + 1 FROM CalendarDays WHERE (TID1 = 2 OR Day1 = 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty calendar 36, so the count covers only what this Assign wrote.
    exec(QStringLiteral("DELETE FROM CalendarDays WHERE ID1 = 36"));
    auto w = open(c.mode, 2027, kAud, 10);
    select(*w, c.names);
    w->Assign();
    // A completed assignment gives Result 1, and the window hides itself.
    EXPECT_EQ(w->Result(), 1);
    EXPECT_FALSE(w->isVisible());
    // The case's condition is narrowed to calendar 36; on failure the total number of rows is
    // printed.
    EXPECT_EQ(scalar(QLatin1String(c.expect) + QStringLiteral(" AND ID1 = 36")), 1)
        << scalar(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE ID1 = 36"));
  }
  // 2027-01-10 is a Sunday: the whole-year Sunday row and New Year's Day are there.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE ID1 = 36 AND Day1 = 10")), 1);

  // A definition gone behind the window's back is not written; the others are, and the
  // failure is said once.
  EXPECT_TRUE(service_->messages.isEmpty());
  exec(QStringLiteral("DELETE FROM CalendarDays WHERE ID1 = 36"));
  auto w = open(1, 2027, kAud, 10);
  select(*w, {QStringLiteral("Juneteenth"), QStringLiteral("Victory Day"), QStringLiteral("Unity Day")});
  // The calendar days that refer to Victory Day go first, then its definition row, while the
  // window still shows it as selected.
  exec(QStringLiteral("DELETE FROM CalendarDays WHERE ID2 = ?"), {i32(idOf("Victory Day"))});
  exec(QStringLiteral("DELETE FROM Holidays WHERE Name1 = 'Victory Day'"));
  w->Assign();
  EXPECT_EQ(w->Result(), 1);
  EXPECT_EQ(service_->messages, QStringList{QStringLiteral("Korvane Calendar. Can't assign holiday to calendar")});
  // Juneteenth and Unity Day are still written, leaving two rows.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE ID1 = 36")), 2);
}

TEST_F(HolidayListTest, RemovalAsksFirstAndStopsAtTheFirstRefusal) {
  int asked = 0;
  int answer = 1;
  // Every modal dialog is expected to be the message box; it is counted and answered with Ok when
  // answer is 0, and with Cancel otherwise.
  onModal([&](QDialog& d) {
    auto& m = dynamic_cast<fmMessage&>(d);
    ++asked;
    (answer == 0 ? m.okButton() : m.cancelButton())->click();
  });
  auto w = open(1);
  const QStringList three = {"Juneteenth", "Independence Day", "Veterans Day"};
  select(*w, three);
  w->Remove();
  // One question covers all three selected rows, and Cancel writes nothing.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Del = 2")), 0) << "cancelled";

  // The second of three has gone behind the window's back.
  answer = 0;
  // Same pattern as in the assignment test: calendar days first, then the definition row.
  exec(QStringLiteral("DELETE FROM CalendarDays WHERE ID2 = ?"), {i32(idOf("Independence Day"))});
  exec(QStringLiteral("DELETE FROM Holidays WHERE Name1 = 'Independence Day'"));
  // The rows are chosen again by name on the still-open window, so Independence Day stays
  // selected.
  select(*w, three);
  w->Remove();
  // One message is shown; Juneteenth, before the missing row, is removed, and Veterans Day, after
  // it, is left.
  EXPECT_EQ(service_->messages, QStringList{QStringLiteral("Korvane Calendar. Can't remove holiday")});
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Del = 2 AND Name1 = 'Juneteenth'")), 1);
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Del IS NULL AND Name1 = 'Veterans Day'")), 1);
  EXPECT_EQ(rowOf(*w, QStringLiteral("Juneteenth")), 0) << "reloaded, removed ones hidden";

  // Restore asks nothing.
  w->Toggle();
  select(*w, {QStringLiteral("Juneteenth")});
  w->Restore();
  // asked is still 2, from the two Remove calls.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Del IS NULL AND Name1 = 'Juneteenth'")), 1);

  // Editing needs exactly one selected row.
  select(*w, {QStringLiteral("Juneteenth"), QStringLiteral("Veterans Day")});
  // Edit with two rows selected refuses with a message.
  w->Edit();
  EXPECT_EQ(service_->messages.last(), QStringLiteral("Korvane Calendar. Can't edit multi rows"));
}

// Each case replaces the body of the stored procedure the list loads from, and Init must then
// fail; an empty type set or a body with no result set fails without a message.
TEST_F(HolidayListTest, LoadingFailuresByResultSet) {
  struct Case {
    const char* what;
    const char* body;
    const char* message;  // nullptr: none
  };
  const Case cases[] = {
      {"no holiday types", "SELECT 1 AS ID1; SELECT TID1, Description1 FROM HolidayTypes WHERE 0; "
                           "SELECT * FROM Holidays; SELECT 2 AS FirstDay", nullptr},
      {"two result sets", "SELECT 1 AS ID1; SELECT TID1, Description1 FROM HolidayTypes", "Can't load holidays from database"},
      {"three result sets", "SELECT 1 AS ID1; SELECT TID1, Description1 FROM HolidayTypes; SELECT * FROM Holidays",
       "Can't load holiday types from database"},
      {"no result set", "RETURN 0", nullptr},
      {"a failing run", "SELECT * FROM NoSuchTable", "Can't load holiday types from database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->messages.clear();
    // The procedure named CldAllInfo is rewritten in kv_Procedures for this case.
    exec(QStringLiteral("UPDATE kv_Procedures SET Body = ? WHERE Name = 'CldAllInfo'"), {kv::Value(QLatin1String(c.body))});
    fmEnterHolidays w;
    EXPECT_FALSE(w.Init(&set_, 0, 2026, kUsd, 1));
    if (c.message) EXPECT_EQ(service_->messages, QStringList{QStringLiteral("Korvane Calendar. ") + QLatin1String(c.message)});
    else EXPECT_TRUE(service_->messages.isEmpty());
  }
}

TEST_F(HolidayListTest, DefinitionsAreAddedAndEditedThroughTheDialog) {
  auto w = open(0);
  // The modal hook fills the Add dialog with type 3, a name padded with blanks and 7 January as
  // the date, then presses Ok.
  onModal([&](QDialog& d) {
    auto& a = dynamic_cast<fmAddHoliday&>(d);
    EXPECT_EQ(a.windowTitle(), QStringLiteral("Add holiday"));
    a.typeList()->setCurrentIndex(a.typeList()->findData(3));
    a.nameBox()->setText(QStringLiteral("  Bank Holiday "));
    a.fullDatePicker()->setValue(kv::Value(kv::Date::fromQDate(QDate(2026, 1, 7))));
    a.okButton()->click();
    // Result 0 after Ok.
    EXPECT_EQ(a.Result(), 0);
  });
  w->Add();
  // The name is stored trimmed, and the date as month 1, day 7 of type 3.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 = 'Bank Holiday' AND MY = 1 AND MD = 7 AND TID1 = 3")), 1);
  const int row = rowOf(*w, QStringLiteral("Bank Holiday"));
  ASSERT_GT(row, 0) << "the list reloaded";

  // Edit: the name and comment change, the rest is written again with the id.
  w->grid()->setRow(row);
  // The log is cleared so that only the parameters of the edit's save are checked.
  service_->log.clear();
  onModal([&](QDialog& d) {
    auto& a = dynamic_cast<fmAddHoliday&>(d);
    EXPECT_EQ(a.windowTitle(), QStringLiteral("Edit holiday"));
    // In edit mode the type, weekday and date inputs are disabled, and a dated holiday has no
    // weekday chosen.
    EXPECT_FALSE(a.typeList()->isEnabled());
    EXPECT_FALSE(a.weekdayList()->isEnabled());
    EXPECT_EQ(a.weekdayList()->currentIndex(), -1);
    EXPECT_FALSE(a.fullDatePicker()->isEnabled());
    EXPECT_EQ(a.nameBox()->text(), QStringLiteral("Bank Holiday"));
    a.nameBox()->setText(QStringLiteral("Bank Holiday (Jan)"));
    a.commentBox()->setText(QStringLiteral("Once a year"));
    a.okButton()->click();
  });
  w->Edit();
  // The save passes the definition's id, and the unchanged month is sent again.
  EXPECT_TRUE(service_->log.contains(QStringLiteral("@ID2 = %1").arg(idOf("Bank Holiday (Jan)"))));
  EXPECT_TRUE(service_->log.contains(QStringLiteral("@MY = 1")));
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 = 'Bank Holiday (Jan)' AND Comment = 'Once a year' AND MD = 7")), 1);
}

// Adds a helper that returns the holiday types, the result set keyed "2" in CldAllInfo's output.
class DefinitionDialogTest : public HolidayListTest {
 protected:
  kv::ado::RecordsetPtr types() {
    std::unique_ptr<SourceValues> out;
    // ExecProc is run with no parameters and must return 0.
    EXPECT_EQ(ExecProc(QStringLiteral("CldAllInfo"), nullptr, out), 0);
    return out->recordset(kv::Value(QStringLiteral("2")));
  }
};

TEST_F(DefinitionDialogTest, ControlsFollowTheChosenType) {
  // An extra type 5 covers a type that has none of the special day inputs.
  exec(QStringLiteral("INSERT INTO HolidayTypes (TID1, Description1) VALUES (5, 'Other')"));
  fmAddHoliday d;
  ASSERT_TRUE(d.Init(0, types(), 2, nullptr, nullptr));
  d.show();
  // Nothing is chosen yet, so the inputs frame and Ok start disabled.
  EXPECT_EQ(d.typeList()->count(), 4) << "every type but the ordinary day";
  EXPECT_EQ(d.typeList()->currentIndex(), -1);
  EXPECT_FALSE(d.fieldsFrame()->isEnabled());
  EXPECT_FALSE(d.okButton()->isEnabled());
  // Before any choice the date label and point picker show, and the weekday list does not.
  EXPECT_TRUE(d.fullDateLabel()->isVisible());
  EXPECT_TRUE(d.pointPicker()->isVisible());
  EXPECT_FALSE(d.weekdayList()->isVisible());

  struct Case {
    int type;
    bool weekday, full, point, label;
  };
  // Type 2 shows only the weekday inputs, 3 the full-date picker, 4 the point picker and 5 neither
  // picker; the date label shows for every type but 2.
  for (const Case& c : {Case{2, true, false, false, false}, Case{3, false, true, false, true}, Case{4, false, false, true, true},
                        Case{5, false, false, false, true}}) {
    SCOPED_TRACE(c.type);
    d.typeList()->setCurrentIndex(d.typeList()->findData(c.type));
    EXPECT_TRUE(d.fieldsFrame()->isEnabled());
    EXPECT_EQ(d.weekdayList()->isVisible(), c.weekday);
    EXPECT_EQ(d.weekdayLabel()->isVisible(), c.weekday);
    EXPECT_EQ(d.fullDatePicker()->isVisible(), c.full);
    EXPECT_EQ(d.pointPicker()->isVisible(), c.point);
    EXPECT_EQ(d.fullDateLabel()->isVisible(), c.label);
  }
  // Ok needs a name with more than blanks and, for a weekday holiday, the weekday.
  d.typeList()->setCurrentIndex(d.typeList()->findData(2));
  d.nameBox()->setText(QStringLiteral("   "));
  EXPECT_FALSE(d.okButton()->isEnabled());
  // editingFinished trims the box, so blanks alone leave it empty.
  emit d.nameBox()->editingFinished();
  EXPECT_EQ(d.nameBox()->text(), QString());
  d.nameBox()->setText(QStringLiteral("Payday"));
  // A type 2 holiday still needs its weekday before Ok is enabled.
  EXPECT_FALSE(d.okButton()->isEnabled());
  d.weekdayList()->setCurrentIndex(0);
  EXPECT_TRUE(d.okButton()->isEnabled());
  // The weekday list begins on the first day of the week: Monday is stored as 1.
  EXPECT_EQ(d.weekdayList()->itemText(0), QLocale().dayName(Qt::Monday, QLocale::LongFormat));
  d.okButton()->click();
  EXPECT_EQ(scalar(QStringLiteral("SELECT WD FROM Holidays WHERE Name1 = 'Payday'")), 1);
  // Ok saves at once and sets Result to 0.
  EXPECT_EQ(d.Result(), 0);

  fmAddHoliday sunday;
  // With FirstDay 1 the list runs from Sunday to Saturday.
  ASSERT_TRUE(sunday.Init(0, types(), 1, nullptr, nullptr));
  EXPECT_EQ(sunday.weekdayList()->itemText(0), QLocale().dayName(Qt::Sunday, QLocale::LongFormat));
  EXPECT_EQ(sunday.weekdayList()->itemText(6), QLocale().dayName(Qt::Saturday, QLocale::LongFormat));

  // A type without a day input writes the point picker's date.
  fmAddHoliday other;
  ASSERT_TRUE(other.Init(0, types(), 2, nullptr, nullptr));
  other.typeList()->setCurrentIndex(other.typeList()->findData(5));
  other.nameBox()->setText(QStringLiteral("Other day"));
  other.pointPicker()->setValue(kv::Value(kv::Date::fromQDate(QDate(2026, 9, 14))));
  other.okButton()->click();
  // The point picker's date is stored whole and as month 9, day 14.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 = 'Other day' AND D1 = '2026-09-14' AND MY = 9 AND MD = 14")), 1);
}

TEST_F(DefinitionDialogTest, RefusalsAndFailuresAreReported) {
  // An empty type list.
  auto empty = kv::ado::Recordset::create();
  empty->appendField(QStringLiteral("TID1"), kv::ado::adInteger);
  empty->appendField(QStringLiteral("Description1"), kv::ado::adVarWChar, 50);
  empty->open();
  fmAddHoliday none;
  EXPECT_FALSE(none.Init(0, empty, 2, nullptr, nullptr));
  EXPECT_EQ(service_->messages.last(), QStringLiteral("Korvane Calendar. Can't load holiday types from database"));

  // Editing rows whose type or weekday is not in the lists.
  auto w = open(0);
  // Type 7 and the two rows are added after the window opened, so LoadHolidays must reload them.
  exec(QStringLiteral("INSERT INTO HolidayTypes (TID1, Description1) VALUES (7, 'Odd')"));
  exec(QStringLiteral("INSERT INTO Holidays (Name1, TID1, WD) VALUES ('Ninth day', 2, 9), ('Odd one', 7, NULL)"));
  w->LoadHolidays();
  struct Case {
    const char* name;
    const char* message;
  };
  for (const Case& c : {Case{"Ninth day", "Can't define correction weekday"}, Case{"Odd one", "Can't define correction holiday type"}}) {
    SCOPED_TRACE(c.name);
    // The definitions recordset is moved to the row by its bookmark before the edit dialog is
    // opened on it.
    w->definitions()->setBookmark(w->grid()->rowBookmark(w->grid()->rowIndex(rowOf(*w, QLatin1String(c.name)))).toInt32());
    // A copy of the types without type 7, so Odd one's type is unknown to the dialog; weekday 9
    // lies outside the seven days.
    kv::ado::RecordsetPtr known = w->types()->clone();
    known->setFilter(QStringLiteral("TID1 <> 7"));
    fmAddHoliday d;
    // Mode 1 with the definitions and the column set is the edit call.
    EXPECT_FALSE(d.Init(1, known, 2, w->definitions(), &set_));
    EXPECT_EQ(service_->messages.last(), QStringLiteral("Korvane Calendar. ") + QLatin1String(c.message));
  }

  // A duplicate name: said once, and the dialog keeps what was typed.
  service_->messages.clear();
  fmAddHoliday dup;
  ASSERT_TRUE(dup.Init(0, types(), 2, nullptr, nullptr));
  dup.show();
  dup.typeList()->setCurrentIndex(dup.typeList()->findData(3));
  // Lower-case "christmas day" still counts as a duplicate of Christmas Day.
  dup.nameBox()->setText(QStringLiteral("christmas day"));
  dup.okButton()->click();
  EXPECT_EQ(service_->messages, QStringList{QStringLiteral("Korvane Calendar. There is duplicate holiday name")});
  EXPECT_TRUE(dup.isVisible());
  EXPECT_EQ(dup.nameBox()->text(), QStringLiteral("christmas day"));
  // The close box is a cancel.
  dup.close();
  EXPECT_EQ(dup.Result(), 1);
}

// A name or comment holds 200 characters: the dialog refuses a longer one (pasted
// whole) with a message before anything is stored and keeps it for the user to
// shorten; one of 200 is stored whole.
TEST_F(DefinitionDialogTest, TextsLongerThanTheDatabaseHoldsAreRefusedBeforeSaving) {
  struct Case {
    const char* what;
    QString name, comment;
    const char* message;  // none: saved
  };
  // n200 and c200 are exactly 200 characters; one '+' makes 201 and fifty make 250.
  const QString n200 = QString(199, QLatin1Char('N')) + QLatin1Char('!');
  const QString c200 = QString(199, QLatin1Char('c')) + QLatin1Char('!');
  const Case cases[] = {
      {"name of 201", n200 + QLatin1Char('+'), QStringLiteral("short"),
       "Korvane Calendar. The name may hold at most 200 characters; the text entered has 201."},
      {"comment of 250", QStringLiteral("Long comment day"), c200 + QString(50, QLatin1Char('+')),
       "Korvane Calendar. The comment may hold at most 200 characters; the text entered has 250."},
      {"name and comment of 200", n200, c200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->messages.clear();
    const int before = scalar(QStringLiteral("SELECT count(*) FROM Holidays"));
    fmAddHoliday d;
    ASSERT_TRUE(d.Init(0, types(), 2, nullptr, nullptr));
    d.show();
    d.typeList()->setCurrentIndex(d.typeList()->findData(3));
    d.nameBox()->setText(c.name);
    d.commentBox()->setText(c.comment);
    // setText does not cut the text, so the length check falls to Ok.
    EXPECT_EQ(d.nameBox()->text(), c.name) << "the box keeps what was pasted";
    d.okButton()->click();
    if (c.message) {
      EXPECT_EQ(service_->messages, QStringList{QLatin1String(c.message)});
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(d.commentBox()->text(), c.comment);
      // On a refusal the dialog stays open with both texts kept, and no row is added.
      EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays")), before);
    } else {
      EXPECT_TRUE(service_->messages.isEmpty()) << service_->messages.join(QLatin1Char('\n')).toStdString();
      EXPECT_EQ(d.Result(), 0);
      // Both 200-character texts are stored unchanged.
      EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 = ? AND Comment = ?"),
                       {kv::Value(c.name), kv::Value(c.comment)}),
                1);
    }
  }
}

// The pictures of the holiday list with two definitions chosen (their rows
// highlighted, the others not) and of the definition dialog with what was entered:
// the type, the name, the comment and the day and month of a dated holiday.
TEST_F(DefinitionDialogTest, PicturesShowTheChosenRowsAndTheEnteredDefinition) {
  auto w = open(1);
  // The window gets a fixed size and is shown, and events are processed so the grid is painted
  // before grab.
  w->resize(760, 460);
  w->show();
  select(*w, {QStringLiteral("Saturday"), QStringLiteral("Sunday")});
  QCoreApplication::processEvents();
  QImage picture = w->grab().toImage();
  QString shot = kvtest::screenshotPath(QStringLiteral("calendar_holiday_list"));
  picture.save(shot);
  std::printf("Holiday list: %s\n", qPrintable(shot));
  // The grid's view is a QTreeView whose model row r - 1 is grid row r.
  auto* view = static_cast<QTreeView*>(w->grid()->viewWidget());
  const QColor highlight = view->palette().color(QPalette::Highlight);
  const auto highlighted = [&](const char* name) {
    const int r = rowOf(*w, QLatin1String(name));
    EXPECT_GT(r, 0) << name;
    const QRect cell = view->visualRect(view->model()->index(r - 1, 0));
    // The row band spans the header's full width and is mapped from viewport into window
    // coordinates, the picture's frame.
    const QRect row(view->viewport()->mapTo(w.get(), QPoint(0, cell.y())), QSize(view->header()->length(), cell.height()));
    // The row must carry some ink, and it counts as highlighted when more than half its pixels are
    // within 20 of the highlight colour.
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(row, picture)), 30) << name;
    return kvtest::pixelsNear(picture, kvtest::areaOf(row, picture), highlight, 20) > row.width() * row.height() / 2;
  };
  EXPECT_TRUE(highlighted("Saturday"));
  EXPECT_TRUE(highlighted("Sunday"));
  EXPECT_FALSE(highlighted("Christmas Day"));

  fmAddHoliday d;
  ASSERT_TRUE(d.Init(0, types(), 2, nullptr, nullptr));
  d.typeList()->setCurrentIndex(d.typeList()->findData(3));
  d.nameBox()->setText(QStringLiteral("Bank Holiday"));
  d.commentBox()->setText(QStringLiteral("Last Monday of August"));
  d.fullDatePicker()->setValue(kv::Value(kv::Date::fromQDate(QDate(2026, 8, 31))));
  d.show();
  QCoreApplication::processEvents();
  picture = d.grab().toImage();
  shot = kvtest::screenshotPath(QStringLiteral("calendar_holiday_dialog"));
  picture.save(shot);
  std::printf("Holiday definition dialog: %s\n", qPrintable(shot));
  // The date picker draws the day and the month name with two spaces between them.
  const QString day = QStringLiteral("31  ") + QLocale().monthName(8);
  for (const QString& text : {d.typeList()->itemText(d.typeList()->findData(3)), QStringLiteral("Bank Holiday"),
                              QStringLiteral("Last Monday of August"), day, QStringLiteral("Ok")})
    EXPECT_TRUE(kvtest::drawnText(d, picture, text));
  // A dated holiday shows no weekday input in the picture.
  EXPECT_FALSE(kvtest::widgetShowing(d, QStringLiteral("Day of week"))) << "no weekday for a dated holiday";
}
