// Fennick.Tavish: absolute and relative dates, "All", and DateChange only for the
// user's changes. Also a picture of a query panel built from both filter controls.
#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextCharFormat>
#include <QTest>

#include "automation/error.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "platform/automation/locale_guard.h"
#include "support/automationerror.h"
#include "support/mouse.h"
#include "support/picture.h"
#include "support/testenv.h"
#include "widgets/panel.h"
#include "widgets/toolbar.h"

using kv::fennick::Merrow;
using kv::fennick::Tavish;
using kvtest::errorNumber;

namespace {

// Tests Fennick.Tavish: RetDate written in absolute and relative mode and read back as a date and
// as RetLong, the offset in days from today. It checks how bad values are refused with error 380
// and which user actions raise DateChange, including typing, stepping and the wheel after a click.
// It also covers range partners found by design names, and a grabbed picture of a query panel
// built from both filter controls, checked for drawn texts and colours. kToday is taken once and
// serves as the base for every relative case.
const QDate kToday = QDate::currentDate();

// Wraps a day as a kv::Date value, the type RetDate returns for a real date.
kv::Value date(const QDate& d) { return kv::Value(kv::Date::fromQDate(d)); }

// serial is the day number of 2026-01-15 as kv::Date counts it. Written as an Int32, it names that
// day in both modes, whereas a small integer such as -3 in relative mode is an offset from today.
// Text is parsed either as an offset ("-3") or as a date ("2026-02-01"). "All" is accepted here
// without AllowAll and reads back with an offset of 0.
TEST(TavishTest, RetDateWrittenAndReadBack) {
  const double serial = kv::Date::fromQDate(QDate(2026, 1, 15)).serial;
  struct Case {
    const char* name;
    bool relative;
    kv::Value written;
    QDate shown;  // invalid: "All"
    int offset;
  } cases[] = {
      {"absolute date", false, date(QDate(2026, 1, 15)), QDate(2026, 1, 15), int(kToday.daysTo(QDate(2026, 1, 15)))},
      {"absolute day serial", false, kv::Value(std::int32_t(serial)), QDate(2026, 1, 15), int(kToday.daysTo(QDate(2026, 1, 15)))},
      {"relative offset", true, kv::Value(std::int32_t(-3)), kToday.addDays(-3), -3},
      {"relative offset as text", true, kv::Value("-3"), kToday.addDays(-3), -3},
      {"relative given a date", true, date(kToday.addDays(2)), kToday.addDays(2), 2},
      {"relative given a day serial", true, kv::Value(std::int32_t(serial)), QDate(2026, 1, 15), int(kToday.daysTo(QDate(2026, 1, 15)))},
      {"date text", false, kv::Value("2026-02-01"), QDate(2026, 2, 1), int(kToday.daysTo(QDate(2026, 2, 1)))},
      {"All", false, kv::Value("All"), QDate(), 0},
      {"All relative", true, kv::Value("All"), QDate(), 0},
  };
  for (const Case& c : cases) {
    Tavish box;
    box.setRelative(c.relative);
    box.setRetDate(c.written);
    // An invalid expected date marks the "All" cases, which read back as text, not as a Date.
    if (c.shown.isValid()) {
      ASSERT_EQ(box.retDate().type(), kv::VarType::Date) << c.name;
      EXPECT_EQ(box.retDate().toDate().toQDate(), c.shown) << c.name;
    } else {
      EXPECT_EQ(box.retDate().toString(), "All") << c.name;
    }
    // retLong is the number of days from today to the shown day. For 2026-01-15 that is
    // kToday.daysTo of that day, and for "All" it is 0.
    EXPECT_EQ(box.retLong().toInt32(), c.offset) << c.name;
  }
}

// An empty Value and unparsable text both raise 380 and leave the earlier date in place.
TEST(TavishTest, BadValuesAreRefusedAndKeepTheDate) {
  Tavish box;
  box.setRetDate(date(QDate(2026, 5, 5)));
  for (const kv::Value& bad : {kv::Value(), kv::Value("next Tuesday")}) {
    EXPECT_EQ(errorNumber([&] { box.setRetDate(bad); }), 380);
    EXPECT_EQ(box.date(), QDate(2026, 5, 5));
  }
}

// Switching to relative turns the shown day into an offset (-5), and switching back shows the same
// day in the date editor.
TEST(TavishTest, SwitchingModeKeepsTheDateShown) {
  Tavish box;
  box.setRetDate(date(kToday.addDays(-5)));
  box.setRelative(true);
  EXPECT_EQ(box.offsetEditor()->value(), -5);
  EXPECT_EQ(box.retDate().toDate().toQDate(), kToday.addDays(-5));
  box.setRelative(false);
  EXPECT_EQ(box.dateEditor()->date(), kToday.addDays(-5));
}

// Every write by code above is silent, including the mode, AllowAll, "All" and offset 0. Only the
// user's actions count, and only when they change the value.
TEST(TavishTest, OnlyTheUsersChangesRaiseDateChange) {
  Tavish box;
  box.show();
  QSignalSpy changes(&box, &Tavish::DateChange);
  box.setRetDate(date(QDate(2026, 3, 1)));
  box.setRelative(true);
  box.setAllowAll(true);
  box.setRetDate(kv::Value("All"));
  box.setRetDate(kv::Value(std::int32_t(0)));
  EXPECT_EQ(changes.count(), 0);

  box.userSetOffset(-1);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(box.retLong().toInt32(), -1);
  box.userSetOffset(-1);  // the same value again: no change
  EXPECT_EQ(changes.count(), 1);
  box.userSetAll(true);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(box.retDate().toString(), "All");
  box.userPickDate(kToday.addDays(-7));  // picking a date leaves "All"
  // Picking a day seven days back while "All" is set ends "All" and gives offset -7.
  EXPECT_EQ(box.retLong().toInt32(), -7);
  EXPECT_FALSE(box.isAll());

  // With AllowAll off, the user's attempt to choose "All" is ignored and raises nothing.
  box.setAllowAll(false);
  const int before = changes.count();
  box.userSetAll(true);  // not offered
  EXPECT_EQ(changes.count(), before);
  EXPECT_FALSE(box.isAll());
}

// Typing "15" into the day section changes nothing yet; Return completes the edit and raises one
// change, to the 15th.
TEST(TavishTest, TypingADateReportsOnceWhenComplete) {
  Tavish box;
  box.setRetDate(date(QDate(2026, 1, 1)));
  box.show();
  box.dateEditor()->setFocus();
  QSignalSpy changes(&box, &Tavish::DateChange);
  box.dateEditor()->setSelectedSection(QDateTimeEdit::DaySection);
  QTest::keyClicks(box.dateEditor(), "15");
  EXPECT_EQ(changes.count(), 0);
  QTest::keyClick(box.dateEditor(), Qt::Key_Return);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(box.date(), QDate(2026, 1, 15));
}

// A step (Up key, arrows, wheel) in the middle of typing completes the change at
// once, from the value typed so far, in both modes.
TEST(TavishTest, AStepWhileTypingReportsAtOnce) {
  Tavish box;
  box.setRetDate(date(QDate(2026, 1, 1)));
  box.show();
  box.dateEditor()->setFocus();
  QSignalSpy changes(&box, &Tavish::DateChange);
  box.dateEditor()->setSelectedSection(QDateTimeEdit::DaySection);
  QTest::keyClicks(box.dateEditor(), "15");
  EXPECT_EQ(changes.count(), 0);
  // Up after typing completes the edit and steps it. The exact day is left open, but the box's
  // date must differ from the start and match what the editor shows.
  QTest::keyClick(box.dateEditor(), Qt::Key_Up);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_NE(box.date(), QDate(2026, 1, 1));
  EXPECT_EQ(box.date(), box.dateEditor()->date());  // what the box shows is what it reports

  box.setRelative(true);
  box.setRetDate(kv::Value(std::int32_t(0)));
  box.offsetEditor()->setFocus();
  box.offsetEditor()->selectAll();
  changes.clear();
  // With all text selected, "3" replaces the 0, and Down then steps to 2 with a single change.
  QTest::keyClicks(box.offsetEditor(), "3");
  EXPECT_EQ(changes.count(), 0);
  QTest::keyClick(box.offsetEditor(), Qt::Key_Down);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(box.retLong().toInt32(), 2);
}

// The wheel as a mouse gives it, over a box in an active window whose focus is
// elsewhere: the box takes no focus from it and keeps its date, and the wheel scrolls
// what the box lies on; once the box is clicked into, the wheel steps its date.
TEST(TavishTest, TheWheelStepsTheDateOnlyAfterAClickIntoTheBox) {
  // For each mode, the day shown at the start and the day one notch down after the box has been
  // clicked into.
  struct Case {
    const char* name;
    bool relative;
    QDate start;
    QDate afterOneNotchDown;
  } cases[] = {
      {"absolute", false, QDate(2026, 1, 15), QDate(2026, 1, 14)},
      {"relative", true, kToday, kToday.addDays(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The box on a page taller than the window, which scrolls.
    QScrollArea window;
    window.resize(300, 120);
    auto* page = new QWidget;
    page->resize(280, 600);
    // This edit holds focus while the wheel is turned over the box.
    auto* elsewhere = new QLineEdit(page);
    elsewhere->move(5, 5);
    auto* box = new Tavish(page);
    box->setGeometry(5, 40, 150, 24);
    box->setRelative(c.relative);
    box->setRetDate(date(c.start));
    window.setWidget(page);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    elsewhere->setFocus();
    QSignalSpy changes(box, &Tavish::DateChange);
    // The cast gives both branches of ?: their common base type, so one pointer serves either
    // editor.
    QAbstractSpinBox* editor = c.relative ? static_cast<QAbstractSpinBox*>(box->offsetEditor()) : box->dateEditor();
    const QPoint over(8, editor->height() / 2);  // over the day, the first part of a date

    // Five notches down over the unfocused box leave its date and the focus unchanged and scroll
    // the page instead.
    kvtest::wheelNotches(editor, over, -5);
    EXPECT_EQ(box->date(), c.start);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(QApplication::focusWidget(), elsewhere);
    EXPECT_GT(window.verticalScrollBar()->value(), 0) << "the page under the box scrolls";

    // Scrolls back to the top, where the box at y 40 lies inside the 120-pixel window, before
    // clicking into it.
    window.verticalScrollBar()->setValue(0);
    kvtest::click(editor, over);
    ASSERT_EQ(QApplication::focusWidget(), editor);
    // After the click, one notch down moves one day back and raises exactly one change.
    kvtest::wheelNotches(editor, over, -1);
    EXPECT_EQ(box->date(), c.afterOneNotchDown);
    EXPECT_EQ(changes.count(), 1);
  }
}

// The start names its partner through "topcontrol" and the end names it through "bootcontrol",
// both as object names of siblings in the same parent, with "globalsynchro" and "synchvalue" set
// on each side. Design names are matched without regard to letter case.
TEST(TavishTest, RangePartnersAreFoundByDesignNamesAndMarkTheRange) {
  QWidget panel;
  auto* start = new Tavish(&panel);
  start->setObjectName("DateReport(2)");
  auto* end = new Tavish(&panel);
  end->setObjectName("DateReport(3)");
  start->setDesignSetting("globalsynchro", kv::Value(std::int32_t(1)));
  start->setDesignSetting("topcontrol", kv::Value("DateReport(3)"));
  start->setDesignSetting("synchvalue", kv::Value(true));
  end->setDesignSetting("GlobalSynchro", kv::Value(std::int32_t(1)));
  end->setDesignSetting("bootcontrol", kv::Value("DateReport(2)"));
  end->setDesignSetting("synchvalue", kv::Value(true));
  EXPECT_EQ(start->partner(), end);
  EXPECT_EQ(end->partner(), start);
  start->setRetDate(date(QDate(2026, 6, 10)));
  end->setRetDate(date(QDate(2026, 6, 12)));
  // After the user picks June 9 on the start, the end's calendar marks the days of the range up to
  // June 12 with a background brush. June 11 lies inside the range and June 20 outside it.
  start->userPickDate(QDate(2026, 6, 9));
  QCalendarWidget* cal = end->dateEditor()->calendarWidget();
  EXPECT_TRUE(cal->dateTextFormat(QDate(2026, 6, 11)).background().style() != Qt::NoBrush);
  EXPECT_TRUE(cal->dateTextFormat(QDate(2026, 6, 20)).background().style() == Qt::NoBrush);
  EXPECT_EQ(errorNumber([&] { start->setDesignSetting("colour", kv::Value(1)); }), 438);
}

// The filter controls in a query panel: the picture shows the captions, the dates
// (a day, "All", a day relative to today) and the lists' choices. A day is shown in the
// locale's short form, here the C locale's ("2 Mar 2026"), whatever the user's is.
TEST(FilterControlsPicture, QueryPanelShowsCaptionsDatesAndChoices) {
  using namespace kv::widgets;
  // The guard holds for the whole test, so the drawn day and the text searched for below use the
  // same locale.
  const LocaleGuard locale(QLocale::c());
  QWidget host;
  host.resize(720, 190);
  auto* bar = new Toolbar(&host);
  bar->addTool("ID_refresh", tkButton, "Refresh");
  bar->addTool("ID_expand", tkButton, "Expand All");
  bar->addTool("ID_Filter", tkStateButton, "Hide/Show Filter")->setState(1);
  bar->addTool("ID_ListParams", tkCombo)->setText("Query");
  bar->addBand("GridBand", {"ID_refresh", "", "ID_expand"});
  bar->addBand("FilterBand", {"ID_Filter", "ID_ListParams"});
  // The bar takes its docked height, and the panel is placed 2 pixels below it.
  bar->setGeometry(0, 0, 720, bar->dockedHeight());
  auto* panel = new Panel(&host);
  panel->setGeometry(0, bar->dockedHeight() + 2, 720, 150);
  auto* title = new Panel(panel);
  title->setCaption("Query Params");
  title->setBevelOuter(pbNone);
  // Without autoFillBackground, the palette's Window colour would not be painted behind the title,
  // and the background check at the end would fail.
  title->setAutoFillBackground(true);
  QPalette tp = title->palette();
  tp.setColor(QPalette::Window, QColor(0xC8, 0xD3, 0xE3));
  title->setPalette(tp);
  title->setAlignment(paLeft);
  title->setGeometry(2, 2, 716, 18);
  auto* grid = new QGridLayout;
  auto* inner = new QWidget(panel);
  inner->setGeometry(8, 26, 704, 118);
  // Widgets added to this layout later are reparented to inner by Qt, which is why the controls
  // are created without a parent.
  inner->setLayout(grid);
  auto* d0 = new Tavish;
  d0->setRetDate(date(QDate(2026, 3, 2)));
  auto* d1 = new Tavish;
  d1->setAllowAll(true);
  // Set after AllowAll, so this control shows "All" with its button pressed.
  d1->setRetDate(kv::Value("All"));
  auto* d2 = new Tavish;
  d2->setRelative(true);
  // Relative offset -3, drawn as "Today - 3".
  d2->setRetDate(kv::Value(std::int32_t(-3)));
  auto* deals = new Merrow;
  // The lambda builds a three-element text array (bounds 0..2) in place.
  deals->setArrayData(kv::Value([] {
    kv::Array a(0, 2);
    a.at(0) = kv::Value("Spot");
    a.at(1) = kv::Value("Outright");
    a.at(2) = kv::Value("Swap");
    return a;
  }()));
  deals->setArrayChecked(kv::Value("Spot"));
  // Given no data, this list shows "All".
  auto* dealers = new Merrow;
  auto* desks = new Merrow;
  // A single text serves as the whole list data and as the choice.
  desks->setArrayData(kv::Value("Treasury"));
  desks->setArrayChecked(kv::Value("Treasury"));
  const std::pair<const char*, QWidget*> cells[] = {{"Start Date", d0}, {"End Date", d1}, {"Start Val Date", d2},
                                                    {"Deal Type", deals}, {"Dealer ID", dealers}, {"Desk", desks}};
  int i = 0;
  for (const auto& [caption, w] : cells) {
    // Captions go in even columns and controls in the odd column to their right, three pairs to a
    // row. For example, i = 4 gives row 1, with the caption in column 2 and the control in column
    // 3.
    grid->addWidget(new QLabel(caption), i / 3, (i % 3) * 2);
    w->setMinimumWidth(140);
    grid->addWidget(w, i / 3, (i % 3) * 2 + 1);
    ++i;
  }
  host.show();
  // The window must be exposed before grab() can capture what was painted.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  const QImage picture = host.grab().toImage();
  picture.save(kvtest::screenshotPath("filter_controls"));
  // Every caption, each date control's date (a day, "All", a day relative to today)
  // and each list's choice is drawn; the panel's title on its own colour.
  for (const char* text : {"Start Date", "End Date", "Start Val Date", "Deal Type", "Dealer ID", "Desk", "2 Mar 2026",
                           "Today - 3", "Refresh"})
    EXPECT_TRUE(kvtest::drawnText(host, picture, QString::fromLatin1(text)));
  EXPECT_TRUE(d1->isAll());
  QStringList inAll;
  // Collects the visible children of the "All" control whose text is "All"; each must have more
  // than 15 ink pixels in its area.
  for (QWidget* w : d1->findChildren<QWidget*>())
    if (w->isVisibleTo(&host) && kvtest::shownText(*w) == QLatin1String("All")) {
      inAll << w->metaObject()->className();
      EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(host, *w, picture)), 15) << w->metaObject()->className();
    }
  // Exactly two such children.
  EXPECT_EQ(inAll.size(), 2) << "the text and the pressed button";
  for (const auto& [list, text] : {std::pair{deals, "Spot"}, std::pair{dealers, "All"}, std::pair{desks, "Treasury"}}) {
    EXPECT_EQ(list->text(), QLatin1String(text));
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(host, *list, picture)), 30) << text;
  }
  const QRect titleArea = kvtest::areaOf(host, *title, picture);
  // The title area's background must be the colour set on its palette, with ink for its caption on
  // it.
  EXPECT_EQ(kvtest::backgroundOf(picture, titleArea), QColor(0xC8, 0xD3, 0xE3));
  EXPECT_GT(kvtest::inkPixels(picture, titleArea), 40) << "Query Params";
}

}  // namespace
