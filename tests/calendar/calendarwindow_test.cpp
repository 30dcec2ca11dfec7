// The Calendar control and its window: the column sets before and after Show, the tree
// of currencies and calendars, the days with their computed columns and colours, the
// commands (refresh, new calendar, exceptions, assignments, expand and collapse) and
// closing, also after a failed start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QHeaderView>
#include <QTreeView>
#include <QTreeWidget>
#include <QWindow>

#include "automationerror.h"
#include "calendar/calendar.h"
#include "calendar/dayrules.h"
#include "calendar/dialogs.h"
#include "calendar/fmcalendar.h"
#include "calendar/fmenterholidays.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "calendar_fixture.h"
#include "picture.h"
#include "testenv.h"
#include "widgets/boundgrid.h"
#include "widgets/toolbar.h"

using namespace caltest;
using namespace kv::tamrio;

namespace {

// Each of the three rounds first deletes objects queued with deleteLater and then runs pending
// events, because handling events in one round can queue further deletions; tests call this before
// checking that a QPointer has become null.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

}  // namespace

// Holds at most one Calendar control per test in control_, created by open(); TearDown closes it
// even when a test stops early.
class CalendarWindowTest : public CalendarTest {
 protected:
  // ForceClosing has to report success while the control still exists; the control is then
  // destroyed and the queued deletions are flushed before the base TearDown runs.
  void TearDown() override {
    if (control_) {
      EXPECT_TRUE(control_->ForceClosing());
    }
    control_.reset();
    settle();
    CalendarTest::TearDown();
  }
  // Returns null when Show fails to start a window, as the failed-start test shows through
  // calendarWindow().
  fmCalendar* open() {
    control_ = std::make_unique<Calendar>();
    control_->Show();
    return control_->calendarWindow();
  }
  // Chooses a node as a click on it does.
  void choose(fmCalendar* w, const QString& key) {
    // Nodes are keyed "K<currency code>" for a currency and "K<code>_<year>" for a calendar, e.g.
    // "K840_2026".
    QTreeWidgetItem* n = w->node(key);
    ASSERT_NE(n, nullptr) << qPrintable(key);
    // The parent is expanded first so that the calendar node is visible in the tree, as it would
    // be for a user clicking it.
    if (n->parent()) n->parent()->setExpanded(true);
    w->tree()->setCurrentItem(n);
    // Setting the current item may already show the node; the click is emitted only when it did
    // not, so that a node is never loaded twice.
    if (w->shownNode() != n) emit w->tree()->itemClicked(n, 0);
  }
  // Makes the day of a date the grid's current row.
  void goToDay(fmCalendar* w, const QDate& d) {
    auto* g = w->grid();
    // Grid rows are 1-based; rowIndex maps a visual row to a data index, and rows whose index is
    // not positive hold no day and are skipped.
    for (int r = 1; r <= g->rowCount(); ++r) {
      const int idx = g->rowIndex(r);
      if (idx > 0 && g->cellValue(idx, g->columns().item(QStringLiteral("FullDate")).index()).toDate().toQDate() == d) {
        g->setRow(r);
        return;
      }
    }
    // FAIL() returns from this void helper, so the caller goes on with whatever row was current
    // before.
    FAIL() << "no row for " << qPrintable(d.toString(Qt::ISODate));
  }
  QString cell(fmCalendar* w, const QString& column) {
    auto* g = w->grid();
    // Reads the named column in the current row, going from visual row to data index through
    // rowIndex().
    return g->cellText(g->rowIndex(g->row()), g->columns().item(column).index());
  }
  std::unique_ptr<Calendar> control_;
};

TEST_F(CalendarWindowTest, TheControlGuardsItsColumnSetsWhileTheWindowIsOpen) {
  Calendar control;
  // Before Show the control is a 16x16 widget that owns the two column sets, nine columns each.
  EXPECT_EQ(control.size(), QSize(16, 16));
  GridFields* headers = control.Headers();
  GridFields* holidays = control.HolidayHeaders();
  EXPECT_EQ(headers->count(), 9);
  EXPECT_EQ(holidays->count(), 9);
  // With no window open there is nothing to close, and ForceClosing still succeeds.
  EXPECT_TRUE(control.ForceClosing()) << "nothing open";
  // Version is a zero-based array of five elements; the test checks its bounds, that the last
  // element is empty and the value of element 1.
  const kv::Value version = control.Version();
  ASSERT_TRUE(version.isArray());
  EXPECT_EQ(version.toArray().lbound(), 0);
  EXPECT_EQ(version.toArray().ubound(), 4);
  EXPECT_TRUE(version.toArray().at(4).isEmpty());
  EXPECT_EQ(version.toArray().at(1).toInt32(), 1);

  // The first Show creates the window; the second must return the same window rather than open
  // another one.
  control.Show();
  QPointer<fmCalendar> first = control.calendarWindow();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  control.Show();
  EXPECT_EQ(control.calendarWindow(), first.data()) << "one window";
  QString description;
  // errorNumber runs the call, catches the automation error and returns its number, filling in the
  // description; while the window is open both sets refuse access.
  EXPECT_EQ(kvtest::errorNumber([&] { control.Headers(); }, &description), kCalendarError);
  EXPECT_EQ(description, QStringLiteral("Property is accessed only before show method"));
  EXPECT_EQ(kvtest::errorNumber([&] { control.HolidayHeaders(); }), kCalendarError);

  // The user closes the window: the sets are the host's again, and a new window
  // takes the same sets.
  first->close();
  // close() queues the window for deletion, so the events are flushed before the QPointer is
  // checked for null.
  settle();
  EXPECT_FALSE(first);
  // After the user closes the window the control hands out the same set object it gave out before
  // Show.
  EXPECT_EQ(control.Headers(), headers);
  control.Show();
  ASSERT_NE(control.calendarWindow(), nullptr);
  // ForceClosing drops the window at once: calendarWindow() is null without a settle().
  EXPECT_TRUE(control.ForceClosing());
  EXPECT_EQ(control.calendarWindow(), nullptr);
}

TEST_F(CalendarWindowTest, TheWindowStaysAboveTheHostsMainWindow) {
  QWidget main;
  main.resize(800, 600);
  // The control sits in an inner child widget, yet the window's transient parent must be the
  // top-level main window's handle.
  auto* inner = new QWidget(&main);
  auto* control = new Calendar(inner);
  // The main window is shown first so that it has a window handle to compare with.
  main.show();
  control->Show();
  QPointer<fmCalendar> w = control->calendarWindow();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isWindow());
  ASSERT_NE(w->windowHandle(), nullptr);
  EXPECT_EQ(w->windowHandle()->transientParent(), main.windowHandle());
  EXPECT_TRUE(control->ForceClosing());
  settle();
}

TEST_F(CalendarWindowTest, AWindowOutlivesItsControlWithTheColumnSets) {
  auto control = std::make_unique<Calendar>();
  // Columns can only be added before Show; this one has to survive the control's destruction
  // together with the window.
  control->Headers()->Add(QStringLiteral("Extra"), QStringLiteral("STUB_X"), QStringLiteral("Extra"));
  control->Show();
  QPointer<fmCalendar> w = control->calendarWindow();
  ASSERT_TRUE(w);
  choose(w, QStringLiteral("K840_2026"));
  // Destroying the control while its window is open must leave the window alive and visible.
  control.reset();
  settle();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  // The window still reads its columns by local name.
  w->executeTool(QStringLiteral("ID_Refresh"));
  goToDay(w, QDate(2026, 12, 25));
  EXPECT_EQ(cell(w, QStringLiteral("HolidayName")), QStringLiteral("Christmas Day"));
  EXPECT_EQ(cell(w, QStringLiteral("DayOfYear")), QStringLiteral("359"));
  // Taken down with the main window while open (the program ends): its layout is kept.
  EXPECT_EQ(service_->layouts.count(QString::fromLatin1(kLayoutKey)), 0u);
  // Deleting the window directly, as happens when the program ends, has to save the grid layout
  // once.
  delete w.data();
  EXPECT_EQ(service_->layouts.count(QString::fromLatin1(kLayoutKey)), 1u);
}

TEST_F(CalendarWindowTest, TreeHoldsTheCurrenciesWithTheirCalendarsByYear) {
  fmCalendar* w = open();
  ASSERT_NE(w, nullptr);
  // The tree has one top-level node for each currency with CcyType 0, whether or not that currency
  // has calendars.
  const int currencies = scalar(QStringLiteral("SELECT count(*) FROM Currencies WHERE CcyType = 0"));
  EXPECT_EQ(w->tree()->topLevelItemCount(), currencies);
  QTreeWidgetItem* usd = w->node(QStringLiteral("K840"));
  ASSERT_NE(usd, nullptr);
  EXPECT_EQ(usd->text(0), QStringLiteral("USD"));
  ASSERT_EQ(usd->childCount(), 2);
  EXPECT_EQ(usd->child(0)->text(0), QStringLiteral("2026"));
  EXPECT_NE(w->node(QStringLiteral("K840_2027")), nullptr);
  EXPECT_EQ(w->node(QStringLiteral("K36"))->childCount(), 0) << "a currency without calendars";
  // No calendar shown yet: the grid is empty and disabled, its tools too.
  EXPECT_FALSE(w->grid()->isEnabled());
  EXPECT_EQ(w->grid()->itemCount(), 0);
  auto* bar = w->toolbar();
  EXPECT_TRUE(bar->tool(QStringLiteral("ID_New"))->enabled());
  EXPECT_FALSE(bar->tool(QStringLiteral("ID_Copy"))->enabled());
  EXPECT_TRUE(bar->tool(QStringLiteral("ID_Refresh"))->enabled());
  // The status bar tells what a tool does while the pointer is on it.
  emit bar->mouseEnter(bar->tool(QStringLiteral("ID_New")));
  EXPECT_EQ(w->statusText(), QStringLiteral("Create new calendar"));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(bar, &leave);
  EXPECT_EQ(w->statusText(), QString());
}

TEST_F(CalendarWindowTest, DaysShowTheirTypesColoursAndComputedColumns) {
  // An AUD calendar for the leap year 2028 is added before the window opens so that the tree lists
  // it.
  exec(QStringLiteral("INSERT INTO Calendars (ID1, Year1) VALUES (36, 2028)"));
  fmCalendar* w = open();
  ASSERT_NE(w, nullptr);
  choose(w, QStringLiteral("K840_2026"));
  auto* g = w->grid();
  EXPECT_TRUE(g->isEnabled());
  // A calendar holds one row per day: 365 for 2026, with the copy tool enabled only once a
  // calendar is shown.
  ASSERT_EQ(g->itemCount(), 365);
  EXPECT_TRUE(w->toolbar()->tool(QStringLiteral("ID_Copy"))->enabled());
  goToDay(w, QDate(2026, 7, 4));
  EXPECT_EQ(cell(w, QStringLiteral("HolidayType")), QStringLiteral("Holiday"));
  EXPECT_EQ(cell(w, QStringLiteral("HolidayName")), QStringLiteral("Independence Day"));
  // 4 July is day 185: 31+28+31+30+31+30 = 181 days before July, plus 4.
  EXPECT_EQ(cell(w, QStringLiteral("DayOfYear")), QStringLiteral("185"));
  EXPECT_EQ(cell(w, QStringLiteral("DayOfMonth")), QStringLiteral("4"));
  EXPECT_EQ(cell(w, QStringLiteral("Month")), QStringLiteral("7"));
  EXPECT_EQ(cell(w, QStringLiteral("MonthName")), monthName(7));
  goToDay(w, QDate(2026, 7, 5));
  EXPECT_EQ(cell(w, QStringLiteral("HolidayType")), QStringLiteral("Weekly holiday"));
  EXPECT_EQ(cell(w, QStringLiteral("Description")), QStringLiteral("Weekend"));
  goToDay(w, QDate(2026, 12, 31));
  EXPECT_EQ(cell(w, QStringLiteral("DayOfYear")), QStringLiteral("365"));
  // The three day types have their colours.
  struct Colour {
    const char* key;
    const char* text;
    std::uint32_t colour;
    bool bold;
  };
  // Each formatting condition is looked up by key; its text and style are compared, and value_or
  // supplies a default when the style leaves a property unset.
  for (const Colour& c : {Colour{"FC_Holiday", "Weekly holiday", 0x0000FF, true}, Colour{"FC_Celebrate", "Holiday", 0xFF00FF, true},
                          Colour{"FC_HolidayPoint", "One-off holiday", 0xFF00FF, false}}) {
    auto* fc = g->fmtConditions().find(QLatin1String(c.key));
    ASSERT_NE(fc, nullptr) << c.key;
    EXPECT_EQ(fc->value1().toString(), QLatin1String(c.text));
    EXPECT_EQ(fc->formatStyle().foreColor().value_or(0), c.colour);
    EXPECT_EQ(fc->formatStyle().fontBold().value_or(false), c.bold);
  }
  // A leap year has a day 366; January's name is the full one.
  choose(w, QStringLiteral("K36_2028"));
  // 2028 is a leap year, so there are 366 rows and 31 December is day 366.
  ASSERT_EQ(g->itemCount(), 366);
  goToDay(w, QDate(2028, 12, 31));
  EXPECT_EQ(cell(w, QStringLiteral("DayOfYear")), QStringLiteral("366"));
  goToDay(w, QDate(2028, 1, 15));
  EXPECT_EQ(cell(w, QStringLiteral("MonthName")), QLocale().standaloneMonthName(1, QLocale::LongFormat));
  EXPECT_EQ(cell(w, QStringLiteral("HolidayType")), QString()) << "an ordinary day";

  // A click on a header sorts through the service object: none -> -1, -1 -> 1, 1 -> 0.
  const int col = g->columns().item(QStringLiteral("DayOfYear")).index();
  emit g->columnHeaderClick(col);
  EXPECT_EQ(service_->lastSortOrder, QStringLiteral("-1:%1").arg(col));
  emit g->columnHeaderClick(col);
  EXPECT_EQ(service_->lastSortOrder, QStringLiteral("1:%1").arg(col));
  EXPECT_EQ(g->cellText(g->rowIndex(1), col), QStringLiteral("1"));
}

TEST_F(CalendarWindowTest, ReloadingKeepsPositionGroupingAndSorting) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K840_2026"));
  auto* g = w->grid();
  // Row 100 and column 3 are set so the test can check that clicking the same calendar again keeps
  // the position instead of resetting it.
  g->setRow(100);
  g->setCol(3);
  QTreeWidgetItem* n = w->node(QStringLiteral("K840_2026"));
  emit w->tree()->itemClicked(n, 0);  // the calendar shown, chosen again
  EXPECT_EQ(g->row(), 100);
  EXPECT_EQ(g->col(), 3);

  const int month = g->columns().item(QStringLiteral("MonthName")).index();
  // Grouping by month name and sorting by day of year in descending order must both survive the
  // refresh below.
  g->groups().add(month);
  g->sortKeys().add(g->columns().item(QStringLiteral("DayOfYear")).index(), kv::widgets::soDescending);
  g->rebind(false);
  w->executeTool(QStringLiteral("ID_Refresh"));
  EXPECT_EQ(w->tree()->currentItem(), w->node(QStringLiteral("K840_2026"))) << "the same node again";
  ASSERT_EQ(g->groups().count(), 1);
  EXPECT_EQ(g->groups().item(1).columnIndex, month);
  ASSERT_EQ(g->sortKeys().count(), 1);
  EXPECT_EQ(g->sortKeys().item(1).sortOrder, kv::widgets::soDescending);
  // After the reload the first row is a group row; once ID_ExpandGrid has run, row 2 is a day
  // inside the first group.
  EXPECT_TRUE(g->isGroupItem(1));
  w->executeTool(QStringLiteral("ID_ExpandGrid"));
  EXPECT_FALSE(g->isGroupItem(2));

  // On a currency the refresh keeps the currency and the grid stays empty.
  choose(w, QStringLiteral("K978"));
  w->executeTool(QStringLiteral("ID_Refresh"));
  EXPECT_EQ(w->tree()->currentItem(), w->node(QStringLiteral("K978")));
  EXPECT_FALSE(g->isEnabled());
  EXPECT_EQ(g->itemCount(), 0);
}

TEST_F(CalendarWindowTest, ThePopupMenuAppearsOnlyOverDays) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K840"));
  // The first argument is the mouse button: value 2 opens the menu only while a calendar is shown,
  // and value 1 never opens it.
  emit w->grid()->mouseUp(2, 0, 10, 10);
  EXPECT_EQ(w->toolbar()->lastPopup(), nullptr);
  choose(w, QStringLiteral("K840_2026"));
  emit w->grid()->mouseUp(1, 0, 10, 10);
  EXPECT_EQ(w->toolbar()->lastPopup(), nullptr);
  emit w->grid()->mouseUp(2, 0, 10, 10);
  QMenu* menu = w->toolbar()->lastPopup();
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  // Separators are skipped so that only the four command texts are compared.
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"Assign holiday for single day ...", "Assign group holidays for calendar ...",
                                "Except day from holidays list", "Except day from holiday list with message ..."}));
  // The menu is closed so that it does not stay open after the test.
  menu->close();
}

TEST_F(CalendarWindowTest, CollapsingMovesTheSelectionToTheCurrency) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K978_2027"));
  ASSERT_GT(w->grid()->itemCount(), 0);
  // Collapsing moves the selection from the calendar to its currency and empties the grid.
  w->executeTool(QStringLiteral("ID_Collapse"));
  EXPECT_EQ(w->tree()->currentItem(), w->node(QStringLiteral("K978")));
  EXPECT_FALSE(w->grid()->isEnabled());
  EXPECT_EQ(w->grid()->itemCount(), 0);
  w->executeTool(QStringLiteral("ID_Expand"));
  // ID_Expand expands every currency node.
  for (int i = 0; i < w->tree()->topLevelItemCount(); ++i) EXPECT_TRUE(w->tree()->topLevelItem(i)->isExpanded());
  // A user's collapse of the currency whose calendar is shown does the same.
  choose(w, QStringLiteral("K840_2026"));
  // When the user collapses the currency of the shown calendar, the same happens as with the
  // collapse tool.
  w->node(QStringLiteral("K840"))->setExpanded(false);
  EXPECT_EQ(w->tree()->currentItem(), w->node(QStringLiteral("K840")));
  EXPECT_EQ(w->grid()->itemCount(), 0);
}

TEST_F(CalendarWindowTest, ANewCalendarIsCreatedSelectedAndShown) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K36"));
  QStringList captions;
  // The hook types 2030 and clicks Create; if the dialog is still visible because the year was
  // refused, it clicks Cancel so that the modal dialog ends.
  onModal([&](QDialog& d) {
    auto& y = dynamic_cast<fmSelectYear&>(d);
    captions << y.windowTitle();
    y.yearBox()->setText(QStringLiteral("2030"));
    y.createButton()->click();
    if (y.isVisible()) y.cancelButton()->click();
  });
  w->executeTool(QStringLiteral("ID_New"));
  // The dialog caption names the currency code of the chosen currency node.
  EXPECT_EQ(captions, QStringList{QStringLiteral("Select year AUD currency")});
  EXPECT_EQ(w->tree()->currentItem(), w->node(QStringLiteral("K36_2030")));
  EXPECT_EQ(w->grid()->itemCount(), 365);
  // The new calendar is selected and shown with 365 days, under its expanded currency.
  EXPECT_TRUE(w->node(QStringLiteral("K36"))->isExpanded());
  // The same year again is refused and said so; nothing changes.
  w->executeTool(QStringLiteral("ID_New"));
  ASSERT_EQ(service_->messages.size(), 1);
  EXPECT_EQ(service_->messages[0],
            QStringLiteral("Korvane Calendar. Can't create calendar: there is a calendar of this year already"));
  EXPECT_EQ(captions.last(), QStringLiteral("Select year AUD currency")) << "from the calendar node, the parent's code";
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Calendars WHERE ID1 = 36")), 1);
}

TEST_F(CalendarWindowTest, ExceptionsTurnTheCurrentDayIntoAWorkingDay) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K840_2026"));
  auto* g = w->grid();
  goToDay(w, QDate(2026, 7, 4));
  // Every row is selected, but only the current row, 4 July, may be excepted.
  g->selectAll();  // several rows selected: only the current one is excepted
  // The log is cleared so that the checks only see the lines this command writes.
  service_->log.clear();
  w->executeTool(QStringLiteral("ID_Except"));
  // The log shows the procedure's parameters: no @Comment, and @Day1 is 185 for 4 July.
  EXPECT_FALSE(service_->log.join(QLatin1Char('\n')).contains(QStringLiteral("@Comment"))) << "no comment sent";
  EXPECT_TRUE(service_->log.contains(QStringLiteral("@Day1 = 185")));
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM CalendarDays WHERE ID1 = 840 AND Year1 = 2026 AND TID1 = 1")), 1);
  goToDay(w, QDate(2026, 7, 4));
  // After the exception the day reloads as a working day.
  EXPECT_EQ(cell(w, QStringLiteral("HolidayType")), QStringLiteral("Working day"));

  // A description longer than the day's comment holds (200) is refused in the dialog,
  // which stays open; one of 200 is stored whole.
  const QString long200 = QString(199, QLatin1Char('L')) + QLatin1Char('!');
  struct Case {
    QString typed;
    bool except;
    QString stored;  // null: Null
    QString message;  // the refusal, when the dialog refuses
  };
  // Each case runs against 25 December, and its stored value depends on the cases before it: blank
  // text stores Null, text is trimmed, Cancel and a refused text leave the previous comment, and
  // 200 characters are stored whole.
  const Case cases[] = {
      {QStringLiteral("   "), true, QString(), QString()},
      {QStringLiteral("  Year-end run "), true, QStringLiteral("Year-end run"), QString()},
      {QStringLiteral("ignored"), false, QStringLiteral("Year-end run"), QString()},
      {long200 + QStringLiteral("+"), true, QStringLiteral("Year-end run"),
       QStringLiteral("Korvane Calendar. The description may hold at most 200 characters; the text entered has 201.")},
      {long200, true, long200, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.left(20).toStdString());
    service_->messages.clear();
    bool accepted = false;
    // The hook types the case's text and clicks Except or Cancel; accepted records whether the
    // dialog ended accepted.
    onModal([&](QDialog& d) {
      auto& m = dynamic_cast<fmExceptMess&>(d);
      m.messageBox()->setText(c.typed);
      (c.except ? m.exceptButton() : m.cancelButton())->click();
      accepted = m.result() == QDialog::Accepted;
    });
    goToDay(w, QDate(2026, 12, 25));
    w->executeTool(QStringLiteral("ID_Except2"));
    // The comment is read over a new connection to the test's database, where 25 December is Day1
    // 359.
    const kv::Value stored = [&] {
      kv::ado::Connection conn;
      conn.open(connection_);
      return conn.execute(QStringLiteral("SELECT Comment FROM CalendarDays WHERE ID1 = 840 AND Year1 = 2026 AND Day1 = 359"))->value(0);
    }();
    if (c.stored.isNull()) EXPECT_TRUE(stored.isNull());
    else EXPECT_EQ(stored.toString(), c.stored);
    // Only an Except click with no refusal ends the dialog as accepted.
    EXPECT_EQ(accepted, c.except && c.message.isEmpty());
    EXPECT_EQ(service_->messages, c.message.isEmpty() ? QStringList() : QStringList{c.message});
  }
  goToDay(w, QDate(2026, 12, 25));
  EXPECT_EQ(cell(w, QStringLiteral("Comment")), long200);

  // A calendar removed behind the window's back: the exception is refused and said so.
  exec(QStringLiteral("DELETE FROM CalendarDays WHERE ID1 = 840 AND Year1 = 2026"));
  exec(QStringLiteral("DELETE FROM Calendars WHERE ID1 = 840 AND Year1 = 2026"));
  // The exception on the current day must be refused with a message, and the log must hold the
  // parameter line the test expects.
  w->executeTool(QStringLiteral("ID_Except"));
  EXPECT_EQ(service_->messages, QStringList{QStringLiteral("Korvane Calendar. Can't except day from holidays")});
  EXPECT_TRUE(service_->log.join(QLatin1Char('\n')).contains(QStringLiteral(".Parameters(0).Value = 2")));
}

TEST_F(CalendarWindowTest, CommandsNeedACalendarAndADayRow) {
  fmCalendar* w = open();
  const int before = scalar(QStringLiteral("SELECT count(*) FROM CalendarDays"));
  bool dialogShown = false;
  // Any dialog at all is recorded and rejected; the test expects none to appear.
  onModal([&](QDialog& d) {
    dialogShown = true;
    d.reject();
  });
  choose(w, QStringLiteral("K840"));
  // With a currency node shown, all four day commands do nothing.
  for (const char* tool : {"ID_Except", "ID_Except2", "ID_AssignSingle", "ID_AssignMany"}) w->executeTool(QLatin1String(tool));
  // A group row is no day.
  choose(w, QStringLiteral("K840_2026"));
  auto* g = w->grid();
  // Grouping by month with rebind(true) puts a group row at row 1, which holds no day.
  g->groups().add(g->columns().item(QStringLiteral("Month")).index());
  g->rebind(true);
  g->setRow(1);
  ASSERT_TRUE(g->isGroupItem(1));
  // ID_AssignMany is not in this loop; the three commands that act on a single day must ignore the
  // group row.
  for (const char* tool : {"ID_Except", "ID_Except2", "ID_AssignSingle"}) w->executeTool(QLatin1String(tool));
  EXPECT_FALSE(dialogShown);
  // No rows were written and no message was shown.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM CalendarDays")), before);
  EXPECT_TRUE(service_->messages.isEmpty());
}

TEST_F(CalendarWindowTest, HolidaysAssignedInTheListAppearInTheDays) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K840_2026"));
  goToDay(w, QDate(2026, 3, 10));
  // Each reload replaces the days recordset, so comparing pointers shows whether a reload
  // happened.
  const kv::ado::RecordsetPtr before = w->days();
  int seenMode = -1;
  onModal([&](QDialog& d) {
    auto& list = dynamic_cast<fmEnterHolidays&>(d);
    // The caption tells the single-day mode apart from the group mode.
    seenMode = list.windowTitle() == QLatin1String("Assign holiday for single day") ? 0 : 1;
    auto* g = list.grid();
    for (int r = 1; r <= g->rowCount(); ++r) {
      if (g->cellText(g->rowIndex(r), g->columns().item(QStringLiteral("Name")).index()) == QLatin1String("Labour Day")) {
        g->setRow(r);
        break;
      }
    }
    // Command 5 of the list is clicked; the checks below expect it to assign the chosen holiday
    // and end the dialog.
    list.cmdAction(5)->click();
  });
  w->executeTool(QStringLiteral("ID_AssignSingle"));
  EXPECT_EQ(seenMode, 0);
  EXPECT_NE(w->days(), before) << "reloaded after an assignment";
  // The holiday lands on 1 May, its own date, and not on 10 March, the current day.
  goToDay(w, QDate(2026, 5, 1));
  EXPECT_EQ(cell(w, QStringLiteral("HolidayName")), QStringLiteral("Labour Day")) << "a dated holiday keeps its own day";
  // Once the list is finished the window no longer holds it.
  EXPECT_EQ(w->enterHolidays(), nullptr);

  // Closed without assigning: no reload.
  onModal([&](QDialog& d) { d.close(); });
  const kv::ado::RecordsetPtr kept = w->days();
  w->executeTool(QStringLiteral("ID_AssignMany"));
  EXPECT_EQ(w->days(), kept);
}

TEST_F(CalendarWindowTest, ForceClosingClosesTheHolidayListFirst) {
  fmCalendar* w = open();
  QPointer<fmCalendar> window(w);
  choose(w, QStringLiteral("K840_2026"));
  goToDay(w, QDate(2026, 3, 10));
  bool closed = false;
  QPointer<fmEnterHolidays> list;
  // Inside the modal hook the list is shown and ForceClosing is called while it is open; the list
  // has to be hidden before ForceClosing returns.
  onModal([&](QDialog& d) {
    list = &dynamic_cast<fmEnterHolidays&>(d);
    d.show();
    closed = control_->ForceClosing();
    EXPECT_FALSE(d.isVisible());
  });
  w->executeTool(QStringLiteral("ID_AssignSingle"));
  EXPECT_TRUE(closed);
  // The window and the list are deleted later, so the queued deletions are flushed before the
  // QPointers are checked.
  settle();
  EXPECT_FALSE(window);
  EXPECT_FALSE(list);
  EXPECT_EQ(control_->calendarWindow(), nullptr);
  // Closing saved the grid layout and the placement.
  EXPECT_EQ(service_->layouts.count(QString::fromLatin1(kLayoutKey)), 1u);
  EXPECT_EQ(service_->settings.count(calendarsWindowKey() + QStringLiteral("|Width")), 1u);
}

TEST_F(CalendarWindowTest, AFailedStartReportsAndLeavesTheSavedLayoutAlone) {
  struct Case {
    const char* what;
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"a calendar of a settlement currency", "UPDATE Currencies SET CcyType = 2 WHERE CcyID = 978",
       "Korvane Calendar. Can't load relation currency to calendars"},
      {"no holiday types", "UPDATE kv_Procedures SET Body = replace(Body, 'FROM HolidayTypes', 'FROM HolidayTypes WHERE 0') WHERE Name = 'CldAllInfo'",
       "Korvane Calendar. Can't load holiday types from database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The base SetUp runs again for each case, giving a fresh database copy and a new service_, so
    // the cases do not affect each other.
    CalendarTest::SetUp();  // a fresh copy of the database
    // A layout is stored beforehand to show that a failed start neither overwrites nor removes it.
    service_->layouts[QString::fromLatin1(kLayoutKey)] = QStringLiteral("the user's layout");
    // The first case changes the EUR currency's type; the second rewrites the stored procedure's
    // body so that its holiday-type query returns no rows.
    exec(QLatin1String(c.sql));
    Calendar control;
    control.Show();
    // A failed start shows exactly one message, opens no window and saves no placement.
    EXPECT_EQ(control.calendarWindow(), nullptr);
    EXPECT_EQ(service_->messages, QStringList{QLatin1String(c.message)});
    EXPECT_EQ(service_->layouts[QString::fromLatin1(kLayoutKey)], QStringLiteral("the user's layout"));
    EXPECT_EQ(service_->settings.count(calendarsWindowKey() + QStringLiteral("|Left")), 0u);
    // With no window left open, the column sets can be read again.
    EXPECT_NE(control.Headers(), nullptr) << "closed: the sets are accessible";
    settle();
  }
}

// The picture of a calendar: the chosen calendar selected in the tree, the days in
// the grid with the colours of their types (weekly holidays red, one-off holidays
// magenta, working days in the text colour), row headers that mark the current day,
// and the grid's empty area, right of the last column, in the button-face colour.
TEST_F(CalendarWindowTest, PictureShowsTheDaysTheirColoursAndTheCurrentDay) {
  fmCalendar* w = open();
  choose(w, QStringLiteral("K978_2026"));
  w->resize(1000, 560);
  // 3 April is day 93 (31+28+31+3); with row 88 as the first visible row, the days from 3 to 7
  // April are on screen.
  goToDay(w, QDate(2026, 4, 3));
  w->grid()->setFirstRow(88);
  settle();
  const QImage picture = w->grab().toImage();
  const QString shot = kvtest::screenshotPath(QStringLiteral("calendar_window"));
  picture.save(shot);
  std::printf("Calendar window: %s\n", qPrintable(shot));

  auto* g = w->grid();
  auto* view = static_cast<QTreeView*>(g->viewWidget());
  QTreeWidgetItem* chosen = w->tree()->currentItem();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->text(0), QStringLiteral("2026"));
  const QRect node = w->tree()->visualItemRect(chosen);
  // At least a third of the selected node's pixels must be near the highlight colour.
  EXPECT_GT(kvtest::pixelsNear(picture, kvtest::areaOf(QRect(w->tree()->viewport()->mapTo(w, node.topLeft()), node.size()), picture),
                               w->tree()->palette().color(QPalette::Highlight), 20),
            node.width() * node.height() / 3)
      << "the calendar is selected in the tree";

  // A day's row in the picture (grid row by its date), and the row header beside it.
  QWidget* headers = view->findChild<QWidget*>(QStringLiteral("RowHeaders"));
  ASSERT_TRUE(headers && headers->isVisible());
  // Grid rows are 1-based and model rows 0-based, hence r - 1; the returned rectangle is in window
  // coordinates and spans the viewport's width.
  const auto rowAt = [&](const QDate& d) -> QRect {
    for (int r = 1; r <= g->rowCount(); ++r) {
      const int idx = g->rowIndex(r);
      if (idx > 0 && g->cellValue(idx, g->columns().item(QStringLiteral("FullDate")).index()).toDate().toQDate() == d) {
        const QRect cell = view->visualRect(view->model()->index(r - 1, 0));
        return QRect(view->viewport()->mapTo(w, QPoint(0, cell.y())), QSize(view->viewport()->width(), cell.height()));
      }
    }
    ADD_FAILURE() << "no row for " << qPrintable(d.toString(Qt::ISODate));
    return {};
  };
  const auto headerOf = [&](const QDate& d) {
    const QRect r = rowAt(d);
    // The rectangle is inset by 3 pixels on each side so that header borders do not count as a
    // mark.
    return QRect(headers->mapTo(w, QPoint()).x() + 3, r.y() + 3, headers->width() - 6, r.height() - 6);
  };
  const QColor red(255, 0, 0), magenta(255, 0, 255);
  const auto inColour = [&](const QDate& d, const QColor& c) { return kvtest::pixelsNear(picture, kvtest::areaOf(rowAt(d), picture), c, 40); };
  struct Day {
    QDate date;
    const char* what;
    bool red, magenta;
  };
  // In 2026, 4 April is a Saturday, 6 April is Easter Monday and 7 April is a working day; more
  // than 20 pixels of a colour count as that colour being present.
  for (const Day& d : {Day{QDate(2026, 4, 4), "Saturday", true, false}, Day{QDate(2026, 4, 6), "Easter Monday", false, true},
                       Day{QDate(2026, 4, 7), "a working day", false, false}}) {
    SCOPED_TRACE(d.what);
    EXPECT_EQ(inColour(d.date, red) > 20, d.red);
    EXPECT_EQ(inColour(d.date, magenta) > 20, d.magenta);
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(rowAt(d.date), picture)), 100) << "the row's texts";
  }
  const QColor mark = headers->palette().color(QPalette::ButtonText);
  // Only the current day's row header shows the mark; the header of a day that is not current has
  // none.
  EXPECT_GT(kvtest::pixelsNear(picture, kvtest::areaOf(headerOf(QDate(2026, 4, 3)), picture), mark, 60), 3) << "the current day";
  EXPECT_EQ(kvtest::pixelsNear(picture, kvtest::areaOf(headerOf(QDate(2026, 4, 7)), picture), mark, 60), 0);
  const QRect row = rowAt(QDate(2026, 4, 7));
  // The header's length minus its scroll offset is where the last column ends in viewport
  // coordinates.
  const int columnsEnd = view->header()->length() - view->header()->offset();
  ASSERT_LT(columnsEnd + 10, view->viewport()->width()) << "no empty area right of the columns";
  // The area is inset by 4 pixels so that column edges are not counted as background.
  const QRect empty(row.x() + columnsEnd + 4, row.y(), view->viewport()->width() - columnsEnd - 8, row.height());
  EXPECT_EQ(kvtest::backgroundOf(picture, kvtest::areaOf(empty, picture)), QApplication::palette().color(QPalette::Button));
  EXPECT_EQ(kvtest::backgroundOf(picture, kvtest::areaOf(row, picture)), view->palette().color(QPalette::Base));
}
