// The rates window as a user drives it: settings and layout, the toolbar commands,
// adding, editing, switching and deleting rows in the grid, the inverted-list editor
// and the about window, against a stand-in DDE server object.
#include <gtest/gtest.h>

#include <cmath>

#include <QApplication>
#include <QDateEdit>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWindow>

#include "components/component.h"
#include "frmabout.h"
#include "frmrate.h"
#include "frmrateinverted.h"
#include "ostrelfixture.h"
#include "registry/store.h"
#include "support/wait.h"
#include "system/system.h"
#include "picture.h"
#include "testenv.h"
#include "widgets/boundgrid.h"
#include "widgets/datepicker.h"
#include "widgets/toolbar.h"

namespace {

using kv::ostrel::frmRate;
using ostreltest::FakeDde;
using ostreltest::rateOf;
namespace rf = kv::ostrel::rf;

// Root of every settings section these tests write or read; each section path is built as this
// root followed by a subsection name and a backslash-separated part.
const QString kRoot = QStringLiteral("Software\\Korvane, Ltd.\\");

using ostreltest::day;

// Helpers that reach the window's grid, toolbar tools, columns and rows. The window itself, its
// files, the FakeDde object, the clock, the message list and the message-box answer come from the
// RatesWindowTest fixture this class builds on.
class RatesWindowUse : public ostreltest::RatesWindowTest {
 protected:
  // Dereferences the window's grid pointer, so it needs a window that has its grid.
  kv::widgets::BoundGrid& grid(frmRate& w) { return *w.MainTable(); }
  // Looks a toolbar tool up by its key. The tests treat the result as present and never check it
  // for null.
  kv::widgets::ToolbarTool* tool(frmRate& w, const char* key) { return w.MainMenu()->tool(QString::fromLatin1(key)); }
  // Gives a field's grid column index. The tests subtract 1 from it to get the tree view model's
  // column, so the grid numbers columns one higher than the model does.
  int col(frmRate& w, const char* key) { return grid(w).columns().item(QString::fromLatin1(key)).index(); }
  // An ungrouped window with rows for the given currencies on Wednesday 4 March (spot).
  std::unique_ptr<frmRate> openFlat(std::initializer_list<const char*> ccys) {
    // Starts from open(), which gives a window grouped by currency.
    auto w = open();
    // Turns the By Currency tool off before any row exists, so each row added below shows as its
    // own grid line rather than under a group.
    tool(*w, "ID_ByCurrency")->setState(0);
    // Each GetRate adds the pair on 4 March (spot, since the fixture's day is Monday 2 March) and
    // subscribes it. The answer is thrown away.
    for (const char* c : ccys) w->GetRate(QString::fromLatin1(c), day(2026, 3, 4));
    return w;
  }
  // The grid row that shows a currency (ungrouped grid).
  int rowOf(frmRate& w, const QString& ccy) {
    // Grid rows count from 1, and rowIndex maps a visible position to the grid's own row. The
    // currency is compared as the grid shows it, already in upper case.
    for (int r = 1; r <= grid(w).rowCount(); ++r)
      if (grid(w).cellText(grid(w).rowIndex(r), col(w, rf::Ccy)) == ccy) return r;
    // 0 means no row shows that currency; callers either assert it is above 0 or use it where 0
    // would fail a check.
    return 0;
  }
  // Fills the add-new line and commits it.
  void addLine(frmRate& w, const kv::Value& ccy, const kv::Value& date, const kv::Value& bid = {},
               const kv::Value& rang = {}) {
    // "Add New" opens no line when rows exist but none is current, so row 1 is made current first.
    // An empty grid needs no current row.
    if (grid(w).itemCount() > 0 && grid(w).row() < 1) grid(w).setRow(1);
    tool(w, "ID_AddNew")->click();
    // Row -1 is the add-new line, so a failure here means the tool did not open it.
    ASSERT_EQ(grid(w).row(), -1);
    if (!ccy.isEmpty()) grid(w).setValue(col(w, rf::Ccy), ccy);
    // Empty values are skipped, so a case can leave a field untouched: the "noDate" case relies on
    // this to commit a line without a date.
    if (!date.isEmpty()) grid(w).setValue(col(w, rf::ValueDate), date);
    if (!bid.isEmpty()) grid(w).setValue(col(w, rf::Bid), bid);
    if (!rang.isEmpty()) grid(w).setValue(col(w, rf::Rang), rang);
    // Committing runs the window's checks. A refusal shows up only as a text in the fixture's
    // message list, and the line is closed either way.
    grid(w).commitRow();
  }
};

// The defaults a window opens with: grouping by currency, hidden columns and tool texts from the
// string table.
TEST_F(RatesWindowUse, StartsWithTheDesignSettingsAndTheStringTableTexts) {
  auto w = open();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("REUTERS Rates"));
  // Groups count from 1, like rows.
  ASSERT_EQ(grid(*w).groups().count(), 1);
  EXPECT_EQ(grid(*w).groups().item(1).columnIndex, col(*w, rf::Ccy));
  // The grouped column is hidden, since the group row already shows the currency.
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::Ccy)).visible());
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::ValueDate)).visible());
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::ReturnValue)).visible());
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::ErrorStr)).visible());
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::Link)).visible());
  EXPECT_EQ(tool(*w, "ID_AddNew")->toolTipText(), QStringLiteral("Add New Rate"));
  EXPECT_EQ(tool(*w, "ID_ConfugireInverted")->description(), QStringLiteral("Configure Rate Inverted"));
  EXPECT_EQ(tool(*w, "ID_ConfugireInverted")->caption(), QStringLiteral("Confugire Inverted"));
  EXPECT_EQ(w->connectionTip(), QStringLiteral("DDE Connection Establishing"));
  // Image 1 goes with the conversation being set up or up; the tests below see image 2 once it is
  // down.
  EXPECT_EQ(w->connectionImage(), 1);
  // The tool under the pointer describes itself in the status bar; a row change clears it.
  emit w->MainMenu()->mouseEnter(tool(*w, "ID_AllAuto"));
  // Status panel 1 holds the description of the tool under the pointer.
  EXPECT_EQ(w->statusText(1), QStringLiteral("All to Auto"));
}

TEST_F(RatesWindowUse, RateColumnsHoldWideRatesThatArriveAfterTheFirstPaint) {
  // Shown first with short values only: the columns that are sized to their contents
  // must still hold a rate of five integer digits that the feed delivers later.
  auto w = openFlat({"EUR"});
  // The grid is shown before any rate is fed, so column widths are first set from short contents
  // only.
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // Lets pending layout and paint events run, so the widths checked are the ones after the first
  // paint.
  QApplication::processEvents();
  // Ten characters: a five-digit integer part, the point and four decimals. The checks below are
  // strict, so the column must be wider than this text.
  const int rateText = grid(*w).fontMetrics().horizontalAdvance(QStringLiteral("15000.0000"));
  EXPECT_GT(grid(*w).columnWidth(col(*w, rf::Bid)), rateText);
  EXPECT_GT(grid(*w).columnWidth(col(*w, rf::Ask)), rateText);
}

// One stored window place, given in twips, and the place the window must take from it.
struct PlaceCase {
  const char* name;
  double left, top;
  std::int32_t height;
  // A value below -1 stands for the screen area's width or height in twips less 1000, worked out
  // at run time because it depends on the screens.
  double expectLeft, expectTop;  // twips; < -1: the screen's width/height less 1000
  // True when the stored height must be refused and the window must keep its default of 440
  // pixels.
  bool keepHeight;
};

class WindowPlace : public RatesWindowUse, public ::testing::WithParamInterface<PlaceCase> {};

// Writes Left, Top and Height under the window section before the window opens, so it places
// itself from them.
TEST_P(WindowPlace, IsCorrectedWhenItLiesOutsideTheScreens) {
  const PlaceCase& c = GetParam();
  kv::reg::Store store;
  const QString section = kRoot + QStringLiteral("Reuters Rate\\Window");
  // Left and Top are written as float values and Height as a 32-bit integer, matching the kinds
  // the tests expect the window to read back.
  store.write(section, QStringLiteral("Left"), kv::Value(float(c.left)));
  store.write(section, QStringLiteral("Top"), kv::Value(float(c.top)));
  store.write(section, QStringLiteral("Height"), kv::Value(c.height));
  // The virtual geometry spans every screen, so positions are measured from its top-left corner
  // rather than from the primary screen's.
  const QRect screens = QGuiApplication::primaryScreen()->virtualGeometry();
  auto w = open();
  const double left = kv::sys::pixelsToTwipsX(w->x() - screens.left());
  const double top = kv::sys::pixelsToTwipsY(w->y() - screens.top());
  // For "rightOfScreens", a left of 300000 twips lies beyond the screens. The window must move to
  // the full width in twips less 1000, which leaves part of it on screen.
  const double wantLeft = c.expectLeft < -1 ? kv::sys::pixelsToTwipsX(screens.width()) - 1000 : c.expectLeft;
  const double wantTop = c.expectTop < -1 ? kv::sys::pixelsToTwipsY(screens.height()) - 1000 : c.expectTop;
  // 16 twips of tolerance covers rounding between pixels and twips in both directions.
  EXPECT_NEAR(left, wantLeft, 16);
  EXPECT_NEAR(top, wantTop, 16);
  // A stored height of 100 twips is refused (default 440 pixels kept), while 101 is taken as
  // stored: the boundary sits between the two cases.
  if (c.keepHeight) EXPECT_EQ(w->height(), 440);
  else EXPECT_NEAR(kv::sys::pixelsToTwipsY(w->height()), c.height, 16);
}

// A top of -50 moves to 0. A left of 300000 moves back onto the screens. Inside values stay as
// stored. Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(Places, WindowPlace,
                         ::testing::Values(PlaceCase{"inside", 1500, 900, 6000, 1500, 900, false},
                                           PlaceCase{"rightOfScreens", 300000, 900, 6000, -2, 900, false},
                                           PlaceCase{"aboveScreens", 1500, -50, 6000, 1500, 0, false},
                                           PlaceCase{"tooLowHeight", 1500, 900, 100, 1500, 900, true},
                                           PlaceCase{"lowestHeight", 1500, 900, 101, 1500, 900, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RatesWindowUse, PlaceGroupingAndGridLayoutPersistUnderTheReutersRateSections) {
  {
    // Moves, sizes, regroups, expands and resizes a column, then unloads. All of these must be
    // written at unload and read back by the next window.
    auto w = open();
    w->move(120, 80);
    w->resize(700, 380);
    // Setting By Date's state through the toolbar, not by a click, still has the toolbar switch By
    // Currency off, as the stored "By Ccy" 0 shows.
    tool(*w, "ID_ByDate")->setState(1);  // the toolbar turns By Currency off
    // Expand All sets ExpandAfterRefresh, which is stored as "Expand After Refresh".
    tool(*w, "ID_ExpandAll")->click();
    grid(*w).columns().item(col(*w, rf::Bid)).setWidth(133);
    w->unload();
  }
  kv::reg::Store store;
  EXPECT_EQ(store.read(kRoot + QStringLiteral("Reuters Rate"), QStringLiteral("By Date"))->toInt32(), 1);
  EXPECT_EQ(store.read(kRoot + QStringLiteral("Reuters Rate"), QStringLiteral("By Ccy"))->toInt32(), 0);
  EXPECT_TRUE(store.read(kRoot + QStringLiteral("Reuters Rate"), QStringLiteral("Expand After Refresh"))->toBool());
  // Only the presence of Width is checked; the restored size is checked on the next window
  // instead.
  EXPECT_TRUE(store.read(kRoot + QStringLiteral("Reuters Rate\\Window"), QStringLiteral("Width")).has_value());
  auto w = open();
  EXPECT_EQ(w->pos(), QPoint(120, 80));
  EXPECT_EQ(w->size(), QSize(700, 380));
  EXPECT_TRUE(w->ExpandAfterRefresh);
  ASSERT_EQ(grid(*w).groups().count(), 1);
  // Grouped by date now: the date column is hidden and the currency column is shown.
  EXPECT_EQ(grid(*w).groups().item(1).columnIndex, col(*w, rf::ValueDate));
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::ValueDate)).visible());
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::Ccy)).visible());
  EXPECT_EQ(grid(*w).columns().item(col(*w, rf::Bid)).width(), 133);
}

// A window closed while a line is being added saves its layout with the State column
// hidden; the next window shows it again.
TEST_F(RatesWindowUse, AWindowClosedWhileAddingShowsTheStateColumnNextTime) {
  {
    // A row is needed so that row 1 can be current; without a current row "Add New" opens no line.
    auto w = open();
    w->GetRate("EUR", day(2026, 3, 4));
    grid(*w).setRow(1);
    tool(*w, "ID_AddNew")->click();
    // While the add-new line is open the State column is hidden, so the layout is saved in that
    // state.
    ASSERT_FALSE(grid(*w).columns().item(col(*w, rf::State)).visible());
    w->unload();
  }
  auto w = open();
  // The next window must show State again, even though the saved layout had it hidden.
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::State)).visible());
}

TEST_F(RatesWindowUse, GroupingToolsRegroupTheGrid) {
  auto w = open();
  // By Date and By Currency exclude each other: turning one on turns the other off.
  tool(*w, "ID_ByDate")->click();  // By Currency goes off
  EXPECT_EQ(tool(*w, "ID_ByCurrency")->state(), 0);
  ASSERT_EQ(grid(*w).groups().count(), 1);
  EXPECT_EQ(grid(*w).groups().item(1).columnIndex, col(*w, rf::ValueDate));
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::ValueDate)).visible());
  // A second click turns By Date off as well, so the grid has no group and every grouping column
  // is shown.
  tool(*w, "ID_ByDate")->click();  // both off
  EXPECT_EQ(grid(*w).groups().count(), 0);
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::ValueDate)).visible());
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::Ccy)).visible());
}

// One add-new line and its outcome. An empty message means the line is accepted; expectRang is
// checked only then.
struct AddCase {
  const char* name;
  kv::Value ccy, date, bid, rang;
  // Must match the window's text exactly, since it is compared with the whole message list.
  const char* message;  // "" none
  std::int32_t expectRang;
};

class AddingRows : public RatesWindowUse, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddingRows, AddsOrRefusesTheNewLine) {
  const AddCase& c = GetParam();
  // A USD row is there from the start, so "duplicate" can clash with it and an accepted line gives
  // two rows.
  auto w = openFlat({"USD"});
  // Cleared so that only texts raised by this line are compared.
  messages.clear();
  addLine(*w, c.ccy, c.date, c.bid, c.rang);
  // Accepted or refused, the add-new line is closed afterwards.
  EXPECT_FALSE(grid(*w).allowAddNew());  // the line is closed either way
  if (QString::fromLatin1(c.message).isEmpty()) {
    EXPECT_TRUE(messages.isEmpty()) << qPrintable(messages.join("|"));
    ASSERT_EQ(rowCount(*w), 2);
    // Currencies are stored in upper case, so "eur" is looked up as EUR.
    const QString ccy = c.ccy.toString().toUpper();
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::Rang).toInt32(), c.expectRang);
    // 4 March has an item, so an accepted row is automatic (state 2) and subscribed exactly once.
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::State).toInt32(), 2);
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::LinkStr).toString(), ccy + QStringLiteral("=,[BID,ASK]"));
    EXPECT_TRUE(FakeDde::last->calls.filter(QStringLiteral("Add ") + ccy).size() == 1);
    EXPECT_EQ(grid(*w).itemCount(), 2);
  } else {
    EXPECT_EQ(messages, QStringList{QString::fromLatin1(c.message)});
    EXPECT_EQ(rowCount(*w), 1);
    // A refused line leaves no pending edit in the recordset, so a later update cannot store it by
    // accident.
    EXPECT_EQ(w->book().rateTable()->editMode(), kv::ado::adEditNone);
  }
}

// Wednesday 4 March 2026, spot for the fixture's Monday, as a date value.
const kv::Value kWed = kv::Value(kv::Date::fromQDate(QDate(2026, 3, 4)));
// A rank of 0, a negative rank or text becomes 1, while the text "100" becomes 100. A currency
// that is not three Latin letters is refused by name. Missing, unparsable or NaN dates and bids
// that are empty or text are refused as incorrect fields.
INSTANTIATE_TEST_SUITE_P(
    Lines, AddingRows,
    ::testing::Values(AddCase{"rangZero", kv::Value("eur"), kWed, kv::Value(1.1), kv::Value(std::int32_t(0)), "", 1},
                      AddCase{"rangNegative", kv::Value("EUR"), kWed, {}, kv::Value(std::int32_t(-5)), "", 1},
                      AddCase{"rangText", kv::Value("EUR"), kWed, {}, kv::Value("x"), "", 1},
                      AddCase{"rang100", kv::Value("EUR"), kWed, {}, kv::Value("100"), "", 100},
                      AddCase{"twoLetters", kv::Value("EU"), kWed, {}, {}, "Invalid Currency Name.", 0},
                      AddCase{"digits", kv::Value("123"), kWed, {}, {}, "Invalid Currency Name.", 0},
                      AddCase{"punctuation", kv::Value("E$#"), kWed, {}, {}, "Invalid Currency Name.", 0},
                      AddCase{"notLatin", kv::Value(QStringLiteral("РУБ")), kWed, {}, {}, "Invalid Currency Name.", 0},
                      AddCase{"dateNaN", kv::Value("EUR"), kv::Value(kv::Date::fromSerial(std::nan(""))), {}, {},
                              "Some Fields are Empty or has Incorrect Values", 0},
                      AddCase{"duplicate", kv::Value("usd"), kWed, {}, {}, "This Rate is already Exists", 0},
                      AddCase{"emptyBid", kv::Value("EUR"), kWed, kv::Value(""), {},
                              "Some Fields are Empty or has Incorrect Values", 0},
                      AddCase{"textBid", kv::Value("EUR"), kWed, kv::Value("abc"), {},
                              "Some Fields are Empty or has Incorrect Values", 0},
                      AddCase{"noDate", kv::Value("EUR"), {}, {}, {}, "Some Fields are Empty or has Incorrect Values", 0},
                      AddCase{"dateNoDate", kv::Value("EUR"), kv::Value("31.02.x"), {}, {},
                              "Some Fields are Empty or has Incorrect Values", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Adding under a currency group takes the group's currency, so only the date is typed.
TEST_F(RatesWindowUse, AddingInACurrencyGroupTakesTheGroupsCurrencyAndTheFridayOfAWeekend) {
  auto w = open();
  w->GetRate("EUR", day(2026, 3, 4));
  w->GetRate("GBP", day(2026, 3, 4));
  grid(*w).expandAll();
  // The current row is the EUR group row.
  int eurGroup = 0;
  // Takes the last group row whose caption holds EUR; with one EUR group that is the only match.
  for (int r = 1; r <= grid(*w).rowCount(); ++r)
    if (grid(*w).isGroupItem(r) && grid(*w).groupCaption(r).contains("EUR")) eurGroup = r;
  ASSERT_GT(eurGroup, 0);
  grid(*w).setRow(eurGroup);
  tool(*w, "ID_AddNew")->click();
  // NewRowCcy holds the group's currency while the line is open and is emptied once the line is
  // committed.
  EXPECT_EQ(w->NewRowCcy, QStringLiteral("EUR"));
  EXPECT_FALSE(grid(*w).columns().item(col(*w, rf::State)).visible());
  // Saturday 7 March is stored on Friday 6 March, as GetRate does for a weekend date.
  grid(*w).setValue(col(*w, rf::ValueDate), day(2026, 3, 7));  // a Saturday
  grid(*w).commitRow();
  ASSERT_EQ(rowCount(*w), 3);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 6), rf::Ccy).toString(), QStringLiteral("EUR"));
  // Friday 6 March has no tenor item for the day of 2 March, so the new row is manual and gets no
  // link.
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 6), rf::State).toInt32(), 1);  // Friday of week one: no tenor
  EXPECT_TRUE(w->NewRowCcy.isEmpty());
}

// With rows but no current one, "Add New" opens no line and leaves every column shown
// (the State column stayed hidden until the next line was added).
TEST_F(RatesWindowUse, AddNewWithoutACurrentRowLeavesTheGridAsItIs) {
  // With a row present, row 0 means rows exist but none is current.
  auto w = open();
  w->GetRate("EUR", day(2026, 3, 4));
  grid(*w).setRow(0);
  ASSERT_LT(grid(*w).row(), 1);
  tool(*w, "ID_AddNew")->click();
  // No line was opened, and since none was opened the State column was never hidden.
  EXPECT_FALSE(grid(*w).allowAddNew());
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::State)).visible());
}

TEST_F(RatesWindowUse, TheDatePickerEditsTheValueDateAndEnterCommitsTheLine) {
  // An empty ungrouped window, so the add-new line is the only line and sits at model row 0.
  auto w = openFlat({});
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  tool(*w, "ID_AddNew")->click();
  grid(*w).setValue(col(*w, rf::Ccy), kv::Value("chf"));
  auto* view = qobject_cast<QTreeView*>(grid(*w).viewWidget());
  // The model column is the grid column less 1.
  const QModelIndex dateCell = view->model()->index(0, col(*w, rf::ValueDate) - 1);
  view->setCurrentIndex(dateCell);
  int began = 0, ended = 0;
  // The two counters show that opening the value-date cell starts the window's own date editor and
  // does not end it at once.
  QObject::connect(&grid(*w), &kv::widgets::ReportGrid::beginCustomEdit, [&](int) { ++began; });
  QObject::connect(&grid(*w), &kv::widgets::ReportGrid::endCustomEdit, [&](int) { ++ended; });
  view->edit(dateCell);  // as a double click or F2 does
  EXPECT_EQ(began, 1);
  EXPECT_EQ(ended, 0);
  ASSERT_TRUE(w->DateEd()->isVisible());
  // An empty date cell proposes the fixture's day, Monday 2 March.
  EXPECT_EQ(w->DateEd()->date(), QDate(2026, 3, 2));  // an empty cell proposes today
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const QRect cell = view->visualRect(dateCell);
  // The picker is 6 pixels wider than the cell, within 1 pixel of rounding.
  EXPECT_NEAR(w->DateEd()->width(), cell.width() + 6, 1);
  w->DateEd()->setValue(day(2026, 3, 5));
  // The picture shows the picker over the new line's value-date cell, with the date
  // picked in it.
  const QImage picture = w->grab().toImage();
  picture.save(kvtest::screenshotPath("ostrel_rates_window_date_editor"));
  // Both rectangles are mapped into window coordinates before the containment check, since the
  // picker and the cell have different parents.
  const QRect picker(w->DateEd()->mapTo(w.get(), QPoint()), w->DateEd()->size());
  const QRect cellAt(view->viewport()->mapTo(w.get(), cell.topLeft()), cell.size());
  EXPECT_TRUE(picker.contains(cellAt.center())) << "picker " << picker.x() << "," << picker.y() << " cell " << cellAt.x() << "," << cellAt.y();
  EXPECT_EQ(w->DateEd()->editor()->date(), QDate(2026, 3, 5));
  // Checks that the picker's own text is drawn in the grabbed picture, not only set on the widget.
  EXPECT_TRUE(kvtest::drawnText(*w, picture, w->DateEd()->editor()->text()));
  // Return in the picker commits the whole add-new line, not just the date.
  QTest::keyClick(w->DateEd()->editor(), Qt::Key_Return);
  EXPECT_FALSE(w->DateEd()->isVisible());
  ASSERT_EQ(rowCount(*w), 1);
  // 5 March from Monday 2 March gets a link of two items, the spot item and a tenor item.
  EXPECT_EQ(field(*w, "CHF", QDate(2026, 3, 5), rf::LinkStr).toString(), QStringLiteral("CHF=,[BID,ASK];CHFSN=,[BID,ASK]"));
  EXPECT_FALSE(grid(*w).allowAddNew());
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::State)).visible());
}

TEST_F(RatesWindowUse, EscapeOnTheAddLineClosesItWithoutARow) {
  // One row exists, so an abandoned line must leave exactly one.
  auto w = openFlat({"EUR"});
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  tool(*w, "ID_AddNew")->click();
  grid(*w).setValue(col(*w, rf::Ccy), kv::Value("GBP"));
  QTest::keyClick(grid(*w).viewWidget(), Qt::Key_Escape);
  EXPECT_FALSE(grid(*w).allowAddNew());
  // After Escape no row is current: the add-new line is gone and no other row took its place.
  EXPECT_EQ(grid(*w).row(), 0);
  EXPECT_EQ(rowCount(*w), 1);
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::State)).visible());
}

// Escape while the add-new line's date editor has the keys abandons the line as Escape
// in the grid does: the editor closes, no row is added, and a click on another row
// afterwards commits nothing and shows no box. The keys and the click go through the
// window system to whatever has the focus, as a user's do.
TEST_F(RatesWindowUse, EscapeInTheDateEditorAbandonsTheAddLine) {
  auto w = openFlat({"EUR"});
  w->show();
  // The window must be active so that keys and clicks sent to its QWindow reach the widget with
  // focus, as a user's do.
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  QWindow* window = w->windowHandle();
  grid(*w).setRow(1);
  tool(*w, "ID_AddNew")->click();
  ASSERT_EQ(grid(*w).row(), -1);
  // Two letters cannot be a currency, so a commit of this line would raise an "Invalid Currency
  // Name." box, and the empty message list later proves nothing was committed.
  grid(*w).setValue(col(*w, rf::Ccy), kv::Value("GB"));  // a currency half typed
  auto* view = qobject_cast<QTreeView*>(grid(*w).viewWidget());
  const QModelIndex dateCell = view->model()->index(0, col(*w, rf::ValueDate) - 1);
  view->setCurrentIndex(dateCell);
  view->edit(dateCell);
  ASSERT_TRUE(w->DateEd()->isVisible());
  // Keys go to the focus widget, so the test waits until the picker's editor holds it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == w->DateEd()->editor(); }, 5000));
  QTest::keyClick(window, Qt::Key_1);  // a date half typed
  const QImage typing = w->grab().toImage();
  typing.save(kvtest::screenshotPath("ostrel_rates_window_date_editor_before_escape"));
  EXPECT_TRUE(kvtest::drawnText(*w, typing, w->DateEd()->editor()->text()));

  QTest::keyClick(window, Qt::Key_Escape);
  const QImage abandoned = w->grab().toImage();
  abandoned.save(kvtest::screenshotPath("ostrel_rates_window_date_editor_after_escape"));
  EXPECT_FALSE(grid(*w).allowAddNew());
  EXPECT_FALSE(w->DateEd()->isVisible());
  // No widget in the window may still show the half-typed date once the editor has closed.
  EXPECT_EQ(kvtest::widgetShowing(*w, w->DateEd()->editor()->text()), nullptr);
  EXPECT_EQ(grid(*w).row(), 0);
  // No pending row change is left that a later row move could commit.
  EXPECT_FALSE(grid(*w).rowChanged());
  EXPECT_TRUE(grid(*w).columns().item(col(*w, rf::State)).visible());

  // A click on the EUR row makes it current and commits nothing.
  QModelIndex eur;
  // Finds the EUR cell in the model, so the click lands on the row by its text rather than by
  // position.
  for (int r = 0; r < view->model()->rowCount() && !eur.isValid(); ++r) {
    const QModelIndex i = view->model()->index(r, col(*w, rf::Ccy) - 1);
    if (i.data().toString() == QLatin1String("EUR")) eur = i;
  }
  ASSERT_TRUE(eur.isValid());
  const QRect eurCell = view->visualRect(eur);
  ASSERT_FALSE(eurCell.isEmpty());
  // The point is mapped from the viewport into window coordinates, because the click goes through
  // the QWindow.
  QTest::mouseClick(window, Qt::LeftButton, {}, view->viewport()->mapTo(w.get(), eurCell.center()));
  // Row 1 is EUR, the only row.
  EXPECT_TRUE(QTest::qWaitFor([&] { return grid(*w).row() == 1; }, 5000)) << "the click left the grid on row " << grid(*w).row();
  w->grab().save(kvtest::screenshotPath("ostrel_rates_window_date_editor_after_click"));
  // A validation box here would mean the click committed the abandoned line.
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(rowCount(*w), 1);
  EXPECT_FALSE(grid(*w).allowAddNew());
}

TEST_F(RatesWindowUse, EditingARateMakesTheRowManualAndTextThatIsNoNumberReverts) {
  auto w = openFlat({"EUR", "GBP"});
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  auto* view = qobject_cast<QTreeView*>(grid(*w).viewWidget());
  const int eur = rowOf(*w, "EUR");
  ASSERT_GT(eur, 0);
  // Through the cell editor: type and move to another row.
  const QModelIndex bid = view->model()->index(eur - 1, col(*w, rf::Bid) - 1);
  view->setCurrentIndex(bid);
  view->edit(bid);
  // The editor opened by view->edit takes the focus, so the focus widget is the line edit.
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  editor->setText(QStringLiteral("1.2345"));
  // Another row is clicked while the editor is open: the editor commits on the way.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                    view->visualRect(view->model()->index(rowOf(*w, "GBP") - 1, col(*w, rf::Ccy) - 1)).center());
  // Moving to GBP commits the open editor on the way.
  EXPECT_EQ(grid(*w).row(), rowOf(*w, "GBP"));
  // A typed rate makes the row manual with no error: state 1, IsError 0. The link text stays
  // stored while the item is removed from the server.
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::IsError).toInt32(), 0);
  EXPECT_DOUBLE_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.2345);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LinkStr).toString(), QStringLiteral("EUR=,[BID,ASK]"));
  EXPECT_TRUE(FakeDde::last->calls.contains(QStringLiteral("Remove EUR=,[BID,ASK]")));

  const int gbp = rowOf(*w, "GBP");
  grid(*w).setRow(gbp);
  grid(*w).setCol(col(*w, rf::Ask));
  // Text that is no number is set in Ask; emitting cellEdited runs the window's edit handling.
  grid(*w).setValue(col(*w, rf::Ask), kv::Value("abc"));
  emit grid(*w).cellEdited(col(*w, rf::Ask));
  // The text was refused at once, so the row has no pending change.
  EXPECT_FALSE(grid(*w).rowChanged());
  grid(*w).setRow(rowOf(*w, "EUR"));
  // GBP stays automatic with no stored ask (-1), since nothing was committed.
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 4), rf::State).toInt32(), 2);
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 4), rf::Ask).toDouble(), -1);
}

TEST_F(RatesWindowUse, ClickingTheStateCellSwitchesAutomaticAndManual) {
  auto w = openFlat({"EUR"});
  // Saturday 7 March becomes Friday 6 March, which has no item, so GBP is a manual row.
  w->GetRate("GBP", day(2026, 3, 7));  // Saturday: a manual row on Friday 6 March, no item
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const int eur = rowOf(*w, "EUR");
  grid(*w).setRow(eur);
  grid(*w).setCol(col(*w, rf::State));
  // A click on the State cell toggles the current row; to manual removes its item and clears its
  // link.
  emit grid(*w).click();
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::LinkStr).toString(), QString());
  EXPECT_TRUE(FakeDde::last->calls.contains(QStringLiteral("Remove EUR=,[BID,ASK]")));

  // Back to automatic while connected.
  emit grid(*w).click();
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 2);
  // Two Add calls in all: one when EUR was first added, one now on its return to automatic.
  EXPECT_EQ(FakeDde::last->calls.filter(QStringLiteral("Add EUR=,[BID,ASK]")).size(), 2);

  // A manual row whose date has no item stays manual and says why.
  grid(*w).setRow(rowOf(*w, "GBP"));
  grid(*w).setCol(col(*w, rf::State));
  emit grid(*w).click();
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::State).toInt32(), 1);
  // Switching to automatic is refused for a date without an item: the row stays manual and its
  // error text says why.
  EXPECT_EQ(field(*w, "GBP", QDate(2026, 3, 6), rf::ErrorStr).toString(), QStringLiteral("Invalid Date"));

  // Not connected: nothing changes.
  grid(*w).setRow(rowOf(*w, "EUR"));
  grid(*w).setCol(col(*w, rf::State));
  emit grid(*w).click();  // to manual
  // Marked disconnected directly, so the next click finds no conversation.
  w->DDEConnected = false;
  emit grid(*w).click();
  // Without a conversation the click changes nothing: EUR stays manual.
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 1);
}

TEST_F(RatesWindowUse, DeletingAsksFirstAndAClientThenHearsUnknown) {
  auto w = openFlat({"EUR", "GBP"});
  FakeDde::last->send("EUR=,[BID,ASK]", "1.08\t1.09");
  grid(*w).setRow(rowOf(*w, "EUR"));
  // The fixture's box answer: 2 is No, 1 is Yes.
  answer = 2;  // no
  tool(*w, "ID_Delete")->click();
  EXPECT_EQ(rowCount(*w), 2);
  answer = 1;
  tool(*w, "ID_Delete")->click();
  // The question is asked every time; the last text in the list belongs to the second click.
  EXPECT_EQ(messages.last(), QStringLiteral("Are you sure want to remove this Rate from Dictionary?"));
  EXPECT_EQ(rowCount(*w), 1);
  // Both the table and the grid lose the row.
  EXPECT_EQ(grid(*w).itemCount(), 1);
  EXPECT_EQ(grid(*w).cellText(1, col(*w, rf::Ccy)), QStringLiteral("GBP"));
  // Deleting an automatic row also removes its item from the server.
  EXPECT_TRUE(FakeDde::last->calls.contains(QStringLiteral("Remove EUR=,[BID,ASK]")));
  // A late value for the deleted row changes nothing; the next request answers unknown.
  FakeDde::last->send("EUR=,[BID,ASK]", "1.10\t1.11");
  const auto r = rateOf(w->GetRate("EUR", day(2026, 3, 4)));
  // A late value finds no row, and the next request adds EUR again as a new, awaited pair: state 0
  // and no rate.
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.bid, -1);
}

TEST_F(RatesWindowUse, DeleteAllEmptiesTheTableInMemoryOnlyAfterYes) {
  auto w = openFlat({"EUR", "GBP"});
  // Unloading writes both rows to the file, so the next window loads them without any GetRate.
  w->unload();
  w = openFlat({});
  ASSERT_EQ(rowCount(*w), 2);
  answer = 2;
  tool(*w, "ID_DeleteAll")->click();
  EXPECT_EQ(rowCount(*w), 2);
  answer = 1;
  tool(*w, "ID_DeleteAll")->click();
  // Shown only on the Yes pass; on the No pass the table kept both rows.
  EXPECT_EQ(messages.last(), QStringLiteral("Are you sure want to remove All Rates from Current List?"));
  EXPECT_EQ(rowCount(*w), 0);
  EXPECT_EQ(grid(*w).itemCount(), 0);
  // The file is rewritten only when the window closes.
  EXPECT_TRUE(QFile::exists(w->book().rateFilePath()));  // until the window closes
}

TEST_F(RatesWindowUse, AllAutoAndAllManualSwitchEveryRow) {
  auto w = openFlat({"EUR", "GBP"});
  w->GetRate("JPY", day(2026, 3, 23));  // no item: manual
  // All Manual removes every row's item and clears its link text.
  tool(*w, "ID_AllManual")->click();
  for (const char* c : {"EUR", "GBP"}) {
    EXPECT_EQ(field(*w, c, QDate(2026, 3, 4), rf::State).toInt32(), 1);
    EXPECT_EQ(field(*w, c, QDate(2026, 3, 4), rf::LinkStr).toString(), QString());
  }
  w->DDEConnected = false;
  FakeDde::last->calls.clear();
  // Without a conversation All Auto makes no server call at all.
  tool(*w, "ID_AllAuto")->click();  // the conversation is down: nothing happens
  EXPECT_TRUE(FakeDde::last->calls.isEmpty());
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 1);
  w->DDEConnected = true;
  // With the conversation up, every row that has an item turns automatic; JPY on 23 March has
  // none, stays manual and says so.
  tool(*w, "ID_AllAuto")->click();
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::State).toInt32(), 2);
  EXPECT_EQ(field(*w, "JPY", QDate(2026, 3, 23), rf::State).toInt32(), 1);
  EXPECT_EQ(field(*w, "JPY", QDate(2026, 3, 23), rf::ErrorStr).toString(), QStringLiteral("Invalid Date"));
  // The subscription table given to the server lists only the two rows that have an item.
  EXPECT_EQ(FakeDde::last->lastTable.size(), 2u);
}

TEST_F(RatesWindowUse, TheCurrencyHeaderReversesTheDateOrderAndARowChangeClearsTheStatus) {
  auto w = openFlat({"EUR"});
  w->GetRate("EUR", day(2026, 3, 5));
  // Sort order 1 is ascending, -1 descending.
  EXPECT_EQ(grid(*w).sortKeys().item(1).sortOrder, 1);
  // A click on the currency header reverses the date order of the first sort key.
  emit grid(*w).columnHeaderClick(col(*w, rf::Ccy));
  EXPECT_EQ(grid(*w).sortKeys().item(1).sortOrder, -1);
  EXPECT_EQ(grid(*w).cellText(grid(*w).rowIndex(1), col(*w, rf::ValueDate)).isEmpty(), false);
  // A click on another header leaves the order as it is.
  emit grid(*w).columnHeaderClick(col(*w, rf::Bid));
  EXPECT_EQ(grid(*w).sortKeys().item(1).sortOrder, -1);
  emit w->MainMenu()->mouseEnter(tool(*w, "ID_About"));
  grid(*w).setRow(1);
  // Moving from row 1 to row 2 changes the row, and a row change clears the tool description.
  grid(*w).setRow(2);
  EXPECT_TRUE(w->statusText(1).isEmpty());
}

TEST_F(RatesWindowUse, TheInvertedListEditorAddsAndDeletesCurrenciesThatGetRateHonours) {
  auto w = openFlat({"NZD", "SEK"});
  FakeDde::last->send("NZD=,[BID,ASK]", "1.25\t1.26");
  // A left of -300 lies off the screens and a height of 50 is too low; the editor must correct
  // both when it opens.
  kv::reg::Store().write(kRoot + QStringLiteral("Reuters Rate\\Rate Inverted"), QStringLiteral("Left"), kv::Value(float(-300)));
  kv::reg::Store().write(kRoot + QStringLiteral("Reuters Rate\\Rate Inverted"), QStringLiteral("Height"), kv::Value(std::int32_t(50)));
  kv::ostrel::frmRateInverted* editor = nullptr;
  // The configure tool below returns only once the editor is closed, so the editor is driven from
  // a zero-delay timer that runs while that click waits.
  QTimer::singleShot(0, [&] {
    editor = w->InvertedEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->x(), QGuiApplication::primaryScreen()->virtualGeometry().left());
    // The stored height of 50 is refused and the editor takes 360 pixels.
    EXPECT_EQ(editor->height(), 360);
    auto& g = *editor->MainGrid();
    // Three entries before any user entry: the fixed ones.
    EXPECT_EQ(g.itemCount(), 3);
    auto add = [&](const char* code) {
      editor->MainMenu()->tool("ID_AddNew")->click();
      g.setValue(g.columns().item("Ccy").index(), kv::Value(code));
      g.commitRow();
    };
    // "nzd" is accepted; "eur" clashes with a fixed entry, "NZ" is no currency name, and "SEK" is
    // accepted. That gives two boxes, in this order, and five entries.
    add("nzd");
    add("eur");
    add("NZ");
    add("SEK");
    EXPECT_EQ(messages, (QStringList{"This Currency Name already exists.", "Invald Currency Name."}));
    EXPECT_EQ(g.itemCount(), 5);
    editor->grab().save(kvtest::screenshotPath("ostrel_inverted_editor"));
    // Row headers beside the rows.
    EXPECT_TRUE(g.rowHeaders());
    // The row headers are a child widget found by object name.
    auto* headers = g.viewWidget()->findChild<QWidget*>(QStringLiteral("RowHeaders"));
    ASSERT_TRUE(headers && headers->isVisible());
    // The headers' right edge must meet the viewport's left edge, so they stand beside the rows
    // without overlapping them.
    EXPECT_EQ(headers->mapTo(editor, QPoint()).x() + headers->width(),
              static_cast<QTreeView*>(g.viewWidget())->viewport()->mapTo(editor, QPoint()).x());
    // A selection of a fixed entry and the two user entries: the user entries go.
    std::vector<int> rows;
    // Selects GBP, which is fixed, together with the two user entries.
    for (int r = 1; r <= g.rowCount(); ++r) {
      const QString c = g.cellText(g.rowIndex(r), g.columns().item("Ccy").index());
      if (c == "GBP" || c == "NZD" || c == "SEK") rows.push_back(r);
    }
    g.selectRows(rows);
    editor->MainMenu()->tool("ID_Delete")->click();
    // Only the user entries are deleted; a selected fixed entry stays.
    EXPECT_EQ(g.itemCount(), 3);
    // NZD is added again, so the list written at close holds it.
    add("NZD");
    editor->close();
  });
  tool(*w, "ID_ConfugireInverted")->click();
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(editor->isVisible());
  // NZD is served inverted now; the list was written at the editor's close.
  EXPECT_DOUBLE_EQ(rateOf(w->GetRate("NZD", day(2026, 3, 4))).bid, 0.8);
  EXPECT_TRUE(QFile::exists(w->book().invertedFilePath()));
  // Delete All leaves the fixed entries.
  QTimer::singleShot(0, [&] {
    // Delete All leaves the three fixed entries, so NZD goes.
    editor->MainMenu()->tool("ID_DeleteAll")->click();
    EXPECT_EQ(editor->MainGrid()->itemCount(), 3);
    editor->close();
  });
  tool(*w, "ID_ConfugireInverted")->click();
  // NZD is out of the list, so the rate fed is answered as it came.
  EXPECT_DOUBLE_EQ(rateOf(w->GetRate("NZD", day(2026, 3, 4))).bid, 1.25);
}

// The DDE server's process ends: the window shows it as it shows a conversation that
// is not active, answers no automatic row's last rate as a rate, starts the server
// again (quietly, again and again while it cannot) and subscribes every link again;
// fresh values make the rows live.
TEST_F(RatesWindowUse, ALostDdeServerIsShownStartedAgainAndEveryLinkSubscribedAgain) {
  auto w = openFlat({"EUR", "GBP"});
  // 23 March has no item, so JPY is a manual row the loss must not touch.
  w->GetRate("JPY", day(2026, 3, 23));  // a manual row
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0850\t1.0852");
  FakeDde::last->send("GBP=,[BID,ASK]", "1.2700\t1.2702");
  EXPECT_DOUBLE_EQ(rateOf(w->GetRate("EUR", day(2026, 3, 4))).bid, 1.085);  // the control
  // Followed by a guarded pointer: a new object may be made where the lost one was.
  const QPointer<FakeDde> lost = FakeDde::last;
  // Makes creating the server object fail, so the first restart attempts fail.
  kv::com::Registry::instance().setFailing(QStringLiteral("KMDDEAPI.CommonDDE"), true);
  // Called directly, as the server's loss event would call it.
  w->DDE_Api_ServerLost();
  EXPECT_TRUE(w->ddeServerLost());
  EXPECT_FALSE(w->DDEConnected);
  EXPECT_EQ(w->connectionImage(), 2);
  EXPECT_EQ(w->connectionTip(), QStringLiteral("DDE Connect Terminated"));
  for (const char* ccy : {"EUR", "GBP"}) {
    SCOPED_TRACE(ccy);
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::IsError).toInt32(), 1);
    EXPECT_EQ(field(*w, ccy, QDate(2026, 3, 4), rf::ErrorStr).toString(), QStringLiteral("Not Connected"));
    const auto r = rateOf(w->GetRate(ccy, day(2026, 3, 4)));
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.bid, -1);
    EXPECT_EQ(r.ask, -1);
  }
  // The manual row gets no error.
  EXPECT_EQ(field(*w, "JPY", QDate(2026, 3, 23), rf::IsError).toInt32(), 0);
  EXPECT_DOUBLE_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::Bid).toDouble(), 1.085);  // kept for the grid
  // The server cannot be started: the attempt is logged, nobody is asked.
  KV_ASSERT_WAIT(logText().contains(QStringLiteral("Error Activate DDE Chanel.")), 5000);
  EXPECT_TRUE(messages.isEmpty()) << qPrintable(messages.join("|"));
  EXPECT_TRUE(w->ddeServerLost());
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // Waits for the delayed redraws, so the picture shows the rows' new state.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->pendingRedraws() == 0; }, 5000));
  w->grab().save(kvtest::screenshotPath("ostrel_rates_window_server_lost"));

  // Creation works again; the window's repeated attempts must now succeed within 10 seconds.
  kv::com::Registry::instance().setFailing(QStringLiteral("KMDDEAPI.CommonDDE"), false);
  KV_ASSERT_WAIT(!w->ddeServerLost(), 10000);
  ASSERT_NE(FakeDde::last, nullptr);
  // A new object must be used, not the one that was lost.
  EXPECT_TRUE(lost.isNull() || FakeDde::last != lost.data()) << "the lost server object is still the one used";
  EXPECT_TRUE(w->DDEConnected);
  EXPECT_EQ(w->connectionImage(), 1);
  // Every link is subscribed again, the two automatic rows, in one table.
  ASSERT_EQ(FakeDde::last->lastTable.size(), 2u);
  // Subscribed again is not live: the row waits for a fresh value.
  EXPECT_EQ(rateOf(w->GetRate("EUR", day(2026, 3, 4))).bid, -1);  // no fresh value yet
  FakeDde::last->send("EUR=,[BID,ASK]", "1.0950\t1.0952");
  const auto r = rateOf(w->GetRate("EUR", day(2026, 3, 4)));
  EXPECT_EQ(r.state, 1);
  EXPECT_DOUBLE_EQ(r.bid, 1.095);
  EXPECT_EQ(field(*w, "EUR", QDate(2026, 3, 4), rf::ErrorStr).toString(), QString());
  // GBP was not fed again, so it still has no rate.
  EXPECT_EQ(rateOf(w->GetRate("GBP", day(2026, 3, 4))).bid, -1);
}

TEST_F(RatesWindowUse, TheAboutWindowShowsTheVersionAndSaysWhenThereIsNoSystemInformation) {
  auto w = open();
  // The about window is made with the rates window as parent.
  kv::ostrel::frmAbout about(w.get());
  EXPECT_EQ(about.windowTitle(), QStringLiteral("  Korvane Rate Source"));
  EXPECT_EQ(about.lblVersion->text(), QStringLiteral("Version 3.0.2"));
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
  about.grab().save(kvtest::screenshotPath("ostrel_about"));
  // With no system information program found, the button raises a box instead of starting one.
  about.cmdSysInfo->click();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith(QStringLiteral("System Information Is Unavailable At This Time"))) << qPrintable(messages[0]);
  // A folder named in the machine settings without the program in it changes nothing.
  kv::reg::Store machine(kv::reg::Hive::LocalMachine);
  // Names the test folder, which holds no such program.
  machine.write(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"), QStringLiteral("MSINFO"), kv::Value(folder()));
  QString value;
  // GetKeyValue returns true and gives the stored folder when the value exists.
  EXPECT_TRUE(kv::ostrel::frmAbout::GetKeyValue(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"),
                                                QStringLiteral("MSINFO"), value));
  EXPECT_EQ(value, folder());
  about.cmdSysInfo->click();
  // A second box: the named folder lacks the program, so nothing is started.
  EXPECT_EQ(messages.size(), 2);
  machine.deleteKey(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"));
  // Once the key is deleted it returns false and empties the value.
  EXPECT_FALSE(kv::ostrel::frmAbout::GetKeyValue(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"),
                                                 QStringLiteral("MSINFO"), value));
  EXPECT_TRUE(value.isEmpty());
  // OK hides the window.
  about.cmdOk->click();
  EXPECT_FALSE(about.isVisible());
}

}  // namespace
