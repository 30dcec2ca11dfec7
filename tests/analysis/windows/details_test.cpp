// The detail window over deal rows built from the demo database in the four
// layouts: filling, value lists, caption, settings kept between openings, the grid
// commands and the ways it closes.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QTreeView>
#include <QScrollBar>
#include <QHeaderView>
#include <QScreen>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QWindow>

#include <set>

#include "analysis/windows/captiondialog.h"
#include "automation/text.h"
#include "analysis/windows/frmdetails.h"
#include "analysisservices/services.h"
#include "registry/store.h"
#include "strings/strings.h"
#include "system/system.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"
#include "windowsfixture.h"

using namespace kv::analysis;
using kv::analysisservices::RegistryStore;
using kv::widgets::ReportGrid;

namespace {

// A view that offers deal rows to the detail window and nothing else.
class DealRowsView : public AnalysisView {
 public:
  // The application name is kept as the view's App_Name, which the window puts before the caption
  // in its title and uses to build its stored settings keys, so tests that must not share stored
  // settings give each view its own name.
  DealRowsView(const QString& appName, DetailView layout, kv::ado::RecordsetPtr rows)
      : layout_(layout), rows_(std::move(rows)) {
    setApp_Name(appName);
  }
  // The three analyser hooks do nothing, so the view never runs an analysis and only the detail
  // accessors below carry data.
  void SetUtil(EventClass*) override {}
  void ClearUtil() override {}
  void StartAnalyser() override {}
  // Answers true only for the detail recordset, the current layout and row change; the window sees
  // every other family as absent.
  bool has(Family f) const override {
    return f == Family::DetRecordset || f == Family::CurrentDet || f == Family::RowChange;
  }
  // Returns whatever pointer is held, which after setRows may be a closed recordset or null;
  // CaptionAndRecordsetStates relies on both.
  kv::ado::RecordsetPtr DetRecordset() const override { return rows_; }
  DetailView CurrentDet() const override { return layout_; }
  // Swaps the rows under an already open window; nothing is refilled until the window's next
  // ChangeCaption.
  void setRows(kv::ado::RecordsetPtr rows) { rows_ = std::move(rows); }

 private:
  DetailView layout_;
  kv::ado::RecordsetPtr rows_;
};

// Deal rows with the field names each layout reads.
kv::ado::RecordsetPtr rowsFor(DetailView layout) {
  // The aliases rename Tickets columns to the field names each layout's columns bind to. For
  // example, Volume1 AS Volume feeds the single and pair layouts' Volum column. Both of those
  // layouts share one query. The new layout orders by PureDealType descending. The deposit query
  // takes only PureDealType 16 rows, which the PureDealType list shows as "Deposit". It derives
  // DepoType as DealID % 3, so codes 0, 1 and 2 all occur; DealID 7 gives 1, which the list shows
  // as "Deposit". Tax and RateTax are constant zeros.
  switch (layout) {
    case dvSingleCurrency:
    case dvCurrencyPair:
      return wintest::query(QStringLiteral(
          "SELECT TCID, TicketNum, Bank1ID, DealTime, DealerID, PureDealType, DealType, Volume1 AS Volume, "
          "ValDateP1C1 AS ValDate, ExchRate1 AS Rate, VolumeP1C2 AS Volume2, ValDateP1C2 AS ValDate2 "
          "FROM Tickets WHERE PureDealType IN (2, 4, 8) ORDER BY DealID LIMIT 60"));
    case dvNewDetail:
      return wintest::query(QStringLiteral(
          "SELECT TicketNum, TCID, Bank1ID, PureDealType, DealType, Ccy1ID AS Ccy1, Ccy2ID AS Ccy2, Volume1, "
          "ExchRate1, DepoRate, ExchRate2, ValDateP1C1, ValDateP2C1 FROM Tickets ORDER BY PureDealType DESC, DealID "
          "LIMIT 60"));
    case dvDepoOnly:
      return wintest::query(QStringLiteral(
          "SELECT TicketNum, TCID, Bank1ID, DealType, DealTime, DealerID, Ccy1ID AS Ccy, Volume1, DepoRate AS Rate, "
          "ValDateP1C1, ValDateP2C1, VolumeP2C1 + Volume1 AS Interest, 0.0 AS Tax, 0.0 AS RateTax, "
          "DealID % 3 AS DepoType FROM Tickets WHERE PureDealType = 16 ORDER BY DealID LIMIT 40"));
  }
  // A layout outside the four cases gives no recordset; the tests assert a non-null result before
  // opening a window.
  return nullptr;
}

// Columns are numbered from 1, and keys come in collection order, which stays the same when a
// column's display position moves.
QStringList columnKeys(const ReportGrid& grid) {
  QStringList keys;
  for (int i = 1; i <= grid.columns().count(); ++i) keys << grid.columns().item(i).key();
  return keys;
}

// Counts only the columns the layout shows; hidden columns still take part in columnKeys and in
// the cell checks.
int visibleColumns(const ReportGrid& grid) {
  int n = 0;
  for (int i = 1; i <= grid.columns().count(); ++i) n += grid.columns().item(i).visible() ? 1 : 0;
  return n;
}

// Each test starts from the demo database. TearDown clears the caption prompt so one test's stub
// cannot answer another test's Change Caption. It closes every window opened through open() from
// code, which raises no OnUnload and so needs no handler. The windows are deleted when windows_ is
// cleared.
class DetailWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { wintest::demoDatabase(); }
  void TearDown() override {
    windows::setCaptionPrompt({});
    for (auto& w : windows_)
      if (w) w->CloseFromCode();
    windows_.clear();
  }
  // Opens a detail window over a view as the control does.
  frmDetails* open(DealRowsView& view) {
    // Every call makes a new window, even for a view already shown. The vector owns it, so tests
    // may open the same view again after closing it from code.
    auto* w = new frmDetails();
    windows_.emplace_back(w);
    // Opened as the control opens it, in the view's own layout and with no second argument.
    w->DetailActivate(&view, nullptr, view.CurrentDet());
    return w;
  }
  // Looks a tool up by key in the window's main toolbar menu; every command test goes through
  // this.
  static kv::widgets::ToolbarTool& tool(frmDetails* w, const char* key) {
    return w->MainMenu()->item(QLatin1String(key));
  }
  std::vector<std::unique_ptr<frmDetails>> windows_;
};

// Single and pair layouts share the same twelve column keys, but single shows 9 of them and pair
// shows all 12. The new and deposit layouts show every column they have, 13 and 15.
TEST_F(DetailWindowTest, EveryLayoutFillsFromItsRecordset) {
  struct Layout {
    DetailView view;
    const char* name;
    QStringList keys;
    int visible;
  };
  const QStringList designKeys = {"TCID",   "TicketNum", "Bank1ID", "ConfTime", "DealerName", "PureDealType",
                                  "DealType", "Volum",   "ValueDate", "Rate",   "Volum2",     "ValDate2"};
  const Layout layouts[] = {
      {dvSingleCurrency, "single", designKeys, 9},
      {dvCurrencyPair, "pair", designKeys, 12},
      {dvNewDetail, "new",
       {"TicketNum", "TCID", "Bank1ID", "PureDealType", "DealType", "Ccy1", "Ccy2", "Volume1", "ExchRate1", "DepoRate",
        "ExchRate2", "ValDateP1C1", "ValDateP2C1"},
       13},
      {dvDepoOnly, "depo",
       {"TicketNum", "TCID", "Bank1ID", "DealType", "DealTime", "DealerID", "Ccy", "Volume1", "DepoRate", "ValDateP1C1",
        "ValDateP2C1", "Interest", "Tax", "RateTax", "DepoType"},
       15},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    auto rows = rowsFor(l.view);
    ASSERT_TRUE(rows);
    // More than five rows make the first-and-last-row and twenty-row checks below compare distinct
    // rows.
    ASSERT_GT(rows->recordCount(), 5);
    DealRowsView view(QStringLiteral("Fill ") + QLatin1String(l.name), l.view, rows);
    frmDetails* w = open(view);
    w->ChangeCaption(QStringLiteral("EUR/USD (30.11.2026)"));
    ReportGrid& grid = *w->MainTable();
    EXPECT_EQ(columnKeys(grid), l.keys);
    EXPECT_EQ(visibleColumns(grid), l.visible);
    EXPECT_EQ(grid.groups().count(), 0);
    // Without groups the grid shows one item per record, and the window keeps one bookmark per
    // record.
    EXPECT_EQ(grid.itemCount(), rows->recordCount());
    EXPECT_EQ(static_cast<int>(w->Bookmarks().size()), rows->recordCount());
    EXPECT_TRUE(w->MainMenu()->isEnabled());
    EXPECT_EQ(w->windowTitle(), view.App_Name() + QStringLiteral(" - EUR/USD (30.11.2026)"));

    // Every cell of a row is the field its column names, hidden columns included.
    for (int row : {1, rows->recordCount()}) {
      // Grid rows count from 1 while bookmarks count from 0, so row r uses Bookmarks()[r-1]. Every
      // column is then compared with the field its dataField names on that record, hidden columns
      // included.
      rows->setBookmark(w->Bookmarks()[static_cast<std::size_t>(row - 1)]);
      for (int c = 1; c <= grid.columns().count(); ++c) {
        const QString field = grid.columns().item(c).dataField();
        EXPECT_TRUE(grid.cellValue(row, c).sameAs(rows->value(field)))
            << "row " << row << " column " << grid.columns().item(c).key().toStdString();
      }
    }
    // The DealType value list is checked in every layout, including the deposit layout.
    const int dealType = grid.columns().item(QStringLiteral("DealType")).index();
    EXPECT_EQ(grid.valueListText(dealType, kv::Value(std::int32_t(7))), QStringLiteral("FRA Lend"));
    EXPECT_EQ(grid.valueListText(dealType, kv::Value(std::int32_t(8))), QStringLiteral("FRA Borrow"));
    // find returns null where a layout has no PureDealType column, as in the deposit layout, so
    // the Deposit check runs only where the column exists.
    if (const auto* pure = grid.columns().find(QStringLiteral("PureDealType"))) {
      EXPECT_EQ(grid.valueListText(pure->index(), kv::Value(std::int32_t(16))), QStringLiteral("Deposit"));
    }
    // Every text of the first rows fits its column: dates and times are not cut.
    const QFontMetrics fm(grid.font());
    // Allows 8 pixels of margin. Text that is 92 pixels wide needs a column at least 100 pixels
    // wide. Only the first 20 rows, or fewer, are measured.
    for (int row = 1; row <= std::min(20, rows->recordCount()); ++row)
      for (int c = 1; c <= grid.columns().count(); ++c) {
        const auto& col = grid.columns().item(c);
        if (!col.visible()) continue;
        const QString text = grid.cellText(row, c);
        EXPECT_LE(fm.horizontalAdvance(text) + 8, col.width()) << col.key().toStdString() << " cuts \"" << text.toStdString() << "\"";
      }
    grid.grab().save(kvtest::screenshotPath(QStringLiteral("details_") + QLatin1String(l.name)));
    w->grab().save(kvtest::screenshotPath(QStringLiteral("details_window_") + QLatin1String(l.name)));
  }
}

// Formats come from the user context, so the test compares against it rather than against fixed
// format strings.
TEST_F(DetailWindowTest, LayoutSpecificsFormatsAndLists) {
  auto& context = kv::analysisservices::UserContext::instance();
  DealRowsView single(QStringLiteral("Specifics"), dvSingleCurrency, rowsFor(dvSingleCurrency));
  frmDetails* w = open(single);
  auto& cols = w->MainTable()->columns();
  EXPECT_EQ(cols.item(QStringLiteral("Volum")).format(), context.ValueFormat());
  EXPECT_EQ(cols.item(QStringLiteral("Rate")).format(), context.RateFormat());
  // The column keyed ConfTime reads the DealTime field and sorts as date and time until it is
  // grouped, as GridCommands shows.
  EXPECT_EQ(cols.item(QStringLiteral("ConfTime")).dataField(), QStringLiteral("DealTime"));
  EXPECT_EQ(cols.item(QStringLiteral("ConfTime")).sortType(), kv::widgets::stDateTime);
  EXPECT_EQ(cols.item(QStringLiteral("ConfTime")).groupFormat(), QStringLiteral("Long Date"));
  ASSERT_TRUE(w->MainTable()->fmtConditions().find(QStringLiteral("NegValue")));
  // The single layout carries a NegValue format condition; the deposit layout below has none.
  EXPECT_EQ(*w->MainTable()->fmtConditions().item(QStringLiteral("NegValue")).formatStyle().foreColor(), 255u);

  DealRowsView depo(QStringLiteral("Specifics"), dvDepoOnly, rowsFor(dvDepoOnly));
  w = open(depo);
  ReportGrid& grid = *w->MainTable();
  const int depoType = grid.columns().item(QStringLiteral("DepoType")).index();
  // DepoType codes 0 and 1 both read "Deposit"; only code 2 reads the other text, spelled as the
  // list spells it.
  for (int code : {0, 1}) EXPECT_EQ(grid.valueListText(depoType, kv::Value(std::int32_t(code))), QStringLiteral("Deposit"));
  EXPECT_EQ(grid.valueListText(depoType, kv::Value(std::int32_t(2))), QStringLiteral("Rollower"));
  const auto& rate = grid.columns().item(QStringLiteral("DepoRate"));
  EXPECT_EQ(rate.caption(), QStringLiteral("Deposit Rate"));
  // The column keyed DepoRate binds to the field Rate, which the deposit query aliases from
  // DepoRate.
  EXPECT_EQ(rate.dataField(), QStringLiteral("Rate"));
  EXPECT_EQ(rate.format(), context.RateFormat());
  EXPECT_FALSE(grid.fmtConditions().find(QStringLiteral("NegValue")));
  // Currencies show their codes.
  const QString ccy = grid.cellText(1, grid.columns().item(QStringLiteral("Ccy")).index());
  EXPECT_EQ(ccy.size(), 3) << ccy.toStdString();
}

// An empty caption still keeps the separator after the application name.
TEST_F(DetailWindowTest, CaptionAndRecordsetStates) {
  auto rows = rowsFor(dvCurrencyPair);
  DealRowsView view(QStringLiteral("States"), dvCurrencyPair, rows);
  frmDetails* w = open(view);
  w->ChangeCaption(QString());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("States - "));

  // The view's filter for "no current row" leaves no rows and the toolbar off.
  rows->setFilter(QStringLiteral("Bank1ID=''"));
  // The filter matches no rows, so the refill leaves the grid empty and turns the toolbar off.
  w->ChangeCaption(QStringLiteral("none"));
  EXPECT_EQ(w->MainTable()->itemCount(), 0);
  EXPECT_FALSE(w->MainMenu()->isEnabled());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("States - none"));

  // A filter to one counterparty: rows in the recordset's order.
  rows->clearFilter();
  // Read right after clearFilter, at the recordset's current row. The count is taken before
  // ChangeCaption, so the grid is compared with the filtered recordset.
  const QString bank = rows->value(QStringLiteral("Bank1ID")).toString();
  rows->setFilter(QStringLiteral("Bank1ID='%1'").arg(bank));
  const int expected = rows->recordCount();
  w->ChangeCaption(bank);
  EXPECT_EQ(w->MainTable()->itemCount(), expected);
  EXPECT_TRUE(w->MainMenu()->isEnabled());
  // Column 3 is Bank1ID in this layout's key order: TCID, TicketNum, Bank1ID.
  for (int r = 1; r <= expected; ++r)
    EXPECT_EQ(w->MainTable()->cellValue(r, 3).toString(), bank);

  // A closed recordset: no rows, empty caption, the toolbar as it was.
  auto closed = kv::ado::Recordset::create();
  view.setRows(closed);
  w->ChangeCaption(QStringLiteral("closed"));
  EXPECT_EQ(w->MainTable()->itemCount(), 0);
  EXPECT_EQ(w->windowTitle(), QString());
  EXPECT_TRUE(w->MainMenu()->isEnabled());

  // No recordset at all: the toolbar goes off too.
  view.setRows(nullptr);
  // Only a null recordset turns the toolbar off as well.
  w->ChangeCaption(QStringLiteral("none"));
  EXPECT_EQ(w->windowTitle(), QString());
  EXPECT_FALSE(w->MainMenu()->isEnabled());
}

TEST_F(DetailWindowTest, SettingsKeptBetweenOpenings) {
  const QString app = QStringLiteral("Round Trip");
  DealRowsView single(app, dvSingleCurrency, rowsFor(dvSingleCurrency));
  frmDetails* w = open(single);
  // First opening: top left, the design height, as wide as its columns need (within
  // the screen), options off.
  EXPECT_EQ(w->pos(), QPoint(0, 0));
  // The first height is the design height in twips converted to pixels. The width must exceed the
  // converted design width and either cover all visible columns or be capped within one pixel of
  // nine tenths of the screen's available width.
  EXPECT_EQ(w->height(), qRound(kv::sys::twipsToPixelsY(6195)));
  int columnsWidth = 0;
  for (int i = 1; i <= w->MainTable()->columns().count(); ++i)
    if (w->MainTable()->columns().item(i).visible()) columnsWidth += w->MainTable()->columns().item(i).width();
  EXPECT_GT(w->width(), qRound(kv::sys::twipsToPixelsX(7350)));
  EXPECT_TRUE(w->width() >= columnsWidth || w->width() >= w->screen()->availableGeometry().width() * 9 / 10 - 1)
      << w->width() << " for columns of " << columnsWidth;
  EXPECT_FALSE(w->ExpandAfterRefresh());
  EXPECT_FALSE(w->MainTable()->groupByBoxVisible());
  EXPECT_EQ(tool(w, "ID_ExpandAfterRefresh").state(), 0);
  EXPECT_EQ(tool(w, "ID_GroupBox").state(), 0);
  // The key nests the application name, then the detail window, then the layout's segment, which
  // both single and pair layouts resolve to.
  EXPECT_EQ(w->SettingsKey(), QStringLiteral("Software\\Korvane, Ltd.\\Round Trip\\Details Window\\Single\\"));

  w->move(120, 80);
  w->resize(610, 450);
  tool(w, "ID_GroupBox").setState(1);
  tool(w, "ID_ExpandAfterRefresh").setState(1);
  auto& cols = w->MainTable()->columns();
  // The caption contains "|", the separator of the stored column value, to show that it survives a
  // save and a restore.
  cols.item(QStringLiteral("Bank1ID")).setCaption(QStringLiteral("Cpty | Bank"));
  cols.item(QStringLiteral("Bank1ID")).setWidth(140);
  cols.item(QStringLiteral("DealType")).setColPosition(2);
  w->MainTable()->groups().add(4);
  // Called directly, as the grid's groups-change signal would call it, so the grouped column is
  // hidden and sorts by date before the close saves it.
  w->onGroupsChange(4, kv::widgets::gcAdded);
  // Records every column's display position after DealType moved to 2, to compare with the
  // restored order.
  const QStringList order = [&] {
    QStringList keys;
    for (int i = 1; i <= cols.count(); ++i) keys << QString::number(cols.item(i).colPosition());
    return keys;
  }();
  int unloads = 0;
  QObject::connect(w, &DetailWindow::OnUnload, [&] { ++unloads; });
  // A close from code still saves the settings but raises no OnUnload.
  w->CloseFromCode();
  EXPECT_EQ(unloads, 0);

  auto& store = RegistryStore::instance();
  // Stored as position, caption and width joined by "|". With position P the value reads P|Cpty |
  // Bank|140, so reading it back must take the first field as the position and the last as the
  // width.
  EXPECT_EQ(store.ReadValue(w->SettingsKey() + QStringLiteral("Columns"), QStringLiteral("Bank1ID"), kv::Value()).toString(),
            QStringLiteral("%1|Cpty | Bank|140").arg(cols.item(QStringLiteral("Bank1ID")).colPosition()));

  w = open(single);
  auto& again = w->MainTable()->columns();
  EXPECT_EQ(w->pos(), QPoint(120, 80));
  EXPECT_EQ(w->size(), QSize(610, 450));
  EXPECT_TRUE(w->ExpandAfterRefresh());
  EXPECT_EQ(tool(w, "ID_ExpandAfterRefresh").state(), 1);
  EXPECT_TRUE(w->MainTable()->groupByBoxVisible());
  EXPECT_EQ(tool(w, "ID_GroupBox").state(), 1);
  // A caption holding "|" comes back whole, and so does the width after it.
  EXPECT_EQ(again.item(QStringLiteral("Bank1ID")).caption(), QStringLiteral("Cpty | Bank"));
  EXPECT_EQ(again.item(QStringLiteral("Bank1ID")).width(), 140);
  QStringList restored;
  for (int i = 1; i <= again.count(); ++i) restored << QString::number(again.item(i).colPosition());
  EXPECT_EQ(restored, order);
  ASSERT_EQ(w->MainTable()->groups().count(), 1);
  EXPECT_EQ(w->MainTable()->groups().item(1).columnIndex, 4);
  // Column 4 is ConfTime, restored as grouped: hidden and sorting by date only.
  EXPECT_FALSE(again.item(QStringLiteral("ConfTime")).visible());
  EXPECT_EQ(again.item(QStringLiteral("ConfTime")).sortType(), kv::widgets::stDate);
  w->grab().save(kvtest::screenshotPath(QStringLiteral("details_grouped")));
  // Moved just before the close, so the pair layout's opening below shows whether the position is
  // shared.
  w->move(200, 150);
  w->CloseFromCode();

  // The pair layout shares the place and keeps its own options.
  DealRowsView pair(app, dvCurrencyPair, rowsFor(dvCurrencyPair));
  // The pair layout opens at the single layout's last position but keeps its own columns, groups
  // and group-by box setting.
  w = open(pair);
  EXPECT_EQ(w->pos(), QPoint(200, 150));
  EXPECT_FALSE(w->MainTable()->groupByBoxVisible());
  EXPECT_EQ(w->MainTable()->groups().count(), 0);
  EXPECT_EQ(w->MainTable()->columns().item(QStringLiteral("Bank1ID")).caption(), QStringLiteral("Counterparty ID"));
  w->CloseFromCode();

  // Deposits keep their settings under a key of their own.
  DealRowsView depo(app, dvDepoOnly, rowsFor(dvDepoOnly));
  w = open(depo);
  EXPECT_EQ(w->SettingsKey(), QStringLiteral("Software\\Korvane, Ltd.\\Round Trip\\Details Window\\Depo\\"));
  w->CloseFromCode();
  const QString windowKey = frmDetails::viewKey(app) + QStringLiteral("\\Details Window\\");
  // Deposit columns live under the Depo key, and nothing is written to window-level Columns or
  // Options keys.
  EXPECT_TRUE(store.ListValues(windowKey + QStringLiteral("Depo\\Columns")).isArray());
  EXPECT_TRUE(store.ListValues(windowKey + QStringLiteral("Columns")).isEmpty());
  EXPECT_TRUE(store.ListValues(windowKey + QStringLiteral("Options")).isEmpty());

  // A view released while its window is open: the window empties and still saves
  // under the view's keys.
  auto* released = new DealRowsView(QStringLiteral("Released"), dvNewDetail, rowsFor(dvNewDetail));
  w = open(*released);
  w->ChangeCaption(QStringLiteral("before"));
  w->move(33, 44);
  // The view is deleted while its window is still open; the window must drop it and not read from
  // it again.
  delete released;
  w->ChangeCaption(QStringLiteral("after"));
  // After the view is gone, ChangeCaption leaves the title at its last value, empties the grid and
  // disables the toolbar.
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Released - before"));
  EXPECT_EQ(w->MainTable()->itemCount(), 0);
  EXPECT_FALSE(w->MainMenu()->isEnabled());
  w->CloseFromCode();
  // The position is still saved under the released view's application key, in twips within one
  // unit, and never under a key without the application name.
  EXPECT_NEAR(store.ReadValue(frmDetails::viewKey(QStringLiteral("Released")) + QStringLiteral("\\Details Window\\Position"),
                              QStringLiteral("Left"), kv::Value())
                  .toDouble(),
              kv::sys::pixelsToTwipsX(33), 1);
  EXPECT_TRUE(store.ListValues(QStringLiteral("Software\\Korvane, Ltd.\\Details Window\\Position")).isEmpty());
}

TEST_F(DetailWindowTest, DamagedStoredValuesApplyWhatTheyCan) {
  const QString app = QStringLiteral("Damaged");
  const QString key = frmDetails::layoutKey(app, dvNewDetail);
  auto& store = RegistryStore::instance();
  // The position "x" is not a number, so the TCID column keeps its default caption.
  store.WriteValue(key + QStringLiteral("Columns"), QStringLiteral("TCID"), kv::Value("x|Bad|100"));
  // A value with only position and caption applies the caption, and the width stays as an unstored
  // window gives it.
  store.WriteValue(key + QStringLiteral("Columns"), QStringLiteral("Bank1ID"), kv::Value("3|Caption only"));
  store.WriteValue(key + QStringLiteral("Columns"), QStringLiteral("Ccy1"), kv::Value("6|Currency 1|wide"));
  // Group 99 names no column and is dropped. Group "5|-1" becomes a descending group on column 5,
  // so one group remains.
  store.WriteValue(key + QStringLiteral("Columns\\Group"), QStringLiteral("1"), kv::Value("99|1"));
  store.WriteValue(key + QStringLiteral("Columns\\Group"), QStringLiteral("2"), kv::Value("5|-1"));
  // A text that is not a boolean leaves the group-by box hidden.
  store.WriteValue(key + QStringLiteral("Options"), QStringLiteral("Group by Box Visible"), kv::Value("maybe"));
  // The widths a window gives the columns when nothing is stored.
  DealRowsView pristineView(QStringLiteral("Pristine"), dvNewDetail, rowsFor(dvNewDetail));
  frmDetails* pristine = open(pristineView);
  const auto unstored = [&](const char* key) { return pristine->MainTable()->columns().item(QLatin1String(key)).width(); };
  DealRowsView view(app, dvNewDetail, rowsFor(dvNewDetail));
  frmDetails* w = open(view);
  auto& cols = w->MainTable()->columns();
  EXPECT_EQ(cols.item(QStringLiteral("TCID")).caption(), QStringLiteral("TCID"));
  EXPECT_EQ(cols.item(QStringLiteral("Bank1ID")).caption(), QStringLiteral("Caption only"));
  EXPECT_EQ(cols.item(QStringLiteral("Bank1ID")).width(), unstored("Bank1ID"));
  EXPECT_EQ(cols.item(QStringLiteral("Ccy1")).caption(), QStringLiteral("Currency 1"));
  EXPECT_EQ(cols.item(QStringLiteral("Ccy1")).width(), unstored("Ccy1"));
  ASSERT_EQ(w->MainTable()->groups().count(), 1);
  EXPECT_EQ(w->MainTable()->groups().item(1).columnIndex, 5);
  EXPECT_EQ(w->MainTable()->groups().item(1).sortOrder, kv::widgets::soDescending);
  EXPECT_FALSE(w->MainTable()->groupByBoxVisible());
}

TEST_F(DetailWindowTest, OnUnloadOnlyForTheUser) {
  DealRowsView view(QStringLiteral("Unload"), dvCurrencyPair, rowsFor(dvCurrencyPair));
  auto& store = RegistryStore::instance();
  const QString positionKey = frmDetails::viewKey(view.App_Name()) + QStringLiteral("\\Details Window\\Position");
  // Each way of closing carries the number of OnUnload signals it must raise: one for the user's
  // ways, none for code.
  struct Way {
    const char* name;
    std::function<void(frmDetails*)> close;
    int unloads;
  };
  const Way ways[] = {
      {"close box",
       [](frmDetails* w) {
         // What the window system sends when the user clicks the close box.
         QCloseEvent e;
         // Marked spontaneous as the window system's events are; the plain close() case below is
         // not spontaneous and expects no OnUnload.
         QSpontaneKeyEvent::setSpontaneous(&e);
         QCoreApplication::sendEvent(w->windowHandle(), &e);
       },
       1},
      {"code closing the window", [](frmDetails* w) { w->close(); }, 0},
      {"Esc in the grid", [](frmDetails* w) { QTest::keyClick(w->MainTable()->viewWidget(), Qt::Key_Escape); }, 1},
      {"Esc on the window", [](frmDetails* w) { QTest::keyClick(w, Qt::Key_Escape); }, 1},
      {"owner", [](frmDetails* w) { w->CloseFromCode(); }, 0},
  };
  // Each way moves its window 10 pixels further right, so every check reads a position saved by
  // that close and not by the one before.
  int x = 10;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    frmDetails* w = open(view);
    ASSERT_TRUE(w->isVisible());
    w->move(x, 20);
    int unloads = 0;
    // The owner answers OnUnload by closing the window from code, as the control does.
    QObject::connect(w, &DetailWindow::OnUnload, [&unloads, w] {
      ++unloads;
      w->CloseFromCode();
    });
    way.close(w);
    EXPECT_EQ(unloads, way.unloads);
    EXPECT_FALSE(w->isVisible());
    // Every way, the user's or the code's, saves the window's left edge, in twips within one unit.
    EXPECT_NEAR(store.ReadValue(positionKey, QStringLiteral("Left"), kv::Value()).toDouble(),
                kv::sys::pixelsToTwipsX(x), 1);
    x += 10;
  }
}

TEST_F(DetailWindowTest, GridCommands) {
  auto rows = rowsFor(dvSingleCurrency);
  DealRowsView view(QStringLiteral("Commands"), dvSingleCurrency, rows);
  frmDetails* w = open(view);
  ReportGrid& grid = *w->MainTable();

  // Grouping by the confirmation day (as the group-by box reports it), collapsed or
  // expanded after each refill.
  grid.groups().add(4);
  // Emitted as the group-by box would emit it; the window hides the grouped column and switches it
  // to date sorting.
  emit grid.groupsChange(4, kv::widgets::gcAdded);
  EXPECT_FALSE(grid.columns().item(4).visible());
  EXPECT_EQ(grid.columns().item(4).sortType(), kv::widgets::stDate);
  // Groups come back collapsed after a refill while Expand After Refresh is off.
  w->ChangeCaption(QStringLiteral("a"));
  ASSERT_TRUE(grid.isGroupItem(1));
  EXPECT_FALSE(grid.isExpanded(1));
  // One group row per day, whatever the times of the deals.
  std::set<std::int32_t> days;
  // The loop leaves the recordset at EOF; the expected group count is the number of distinct day
  // values among the deal times.
  for (rows->moveFirst(); !rows->eof(); rows->moveNext()) days.insert(rows->value(QStringLiteral("DealTime")).toDate().day());
  EXPECT_EQ(grid.rowCount(), static_cast<int>(days.size()));
  // Moves the recordset back to the first shown record before the next refill.
  rows->setBookmark(w->Bookmarks()[0]);
  // With Expand After Refresh on, the next refill opens the groups, and the two tools then
  // collapse and expand them on demand.
  tool(w, "ID_ExpandAfterRefresh").setState(1);
  w->ChangeCaption(QStringLiteral("b"));
  EXPECT_TRUE(grid.isExpanded(1));
  tool(w, "ID_CollapseAll").click();
  EXPECT_FALSE(grid.isExpanded(1));
  tool(w, "ID_ExpandAll").click();
  EXPECT_TRUE(grid.isExpanded(1));

  // The deals tool is off on a group row and on elsewhere.
  grid.setRow(1);
  // Called as the grid's row-change handler would call it. Row 1 is a group row, so Current Deals
  // is disabled; row 2 is a deal row inside the expanded group, so it is enabled.
  w->onRowColChange(0, 0);
  EXPECT_FALSE(tool(w, "ID_ShowDetails").enabled());
  grid.setRow(2);
  w->onRowColChange(1, 0);
  EXPECT_TRUE(tool(w, "ID_ShowDetails").enabled());

  grid.groups().remove(1);
  // Removing the group shows the column again and restores its date-and-time sorting.
  emit grid.groupsChange(4, kv::widgets::gcRemoved);
  EXPECT_TRUE(grid.columns().item(4).visible());
  EXPECT_EQ(grid.columns().item(4).sortType(), kv::widgets::stDateTime);

  // Copy: the selected rows go to the clipboard.
  w->ChangeCaption(QStringLiteral("c"));
  grid.selectRows({1, 2});
  QApplication::clipboard()->clear();
  tool(w, "ID_Copy").click();
  rows->setBookmark(w->Bookmarks()[0]);
  // The first selected row's TCID must appear in the copied text.
  EXPECT_TRUE(QApplication::clipboard()->text().contains(rows->value(QStringLiteral("TCID")).toString()));

  // Right click beside every column: the popup comes without "Change Caption".
  w->onMouseUp(2, 0, -40, -40);
  EXPECT_EQ(w->ClickedColumn(), 0);
  EXPECT_FALSE(tool(w, "ID_ChangeCaption").enabled());
  ASSERT_TRUE(w->MainMenu()->lastPopup());
  w->MainMenu()->lastPopup()->close();

  // Right click on a column, then rename it: cancelled, then confirmed.
  const QPoint header = grid.viewWidget()->mapTo(&grid, QPoint(30, 5));
  w->onMouseUp(2, 0, header.x(), header.y());
  ASSERT_GT(w->ClickedColumn(), 0);
  EXPECT_TRUE(tool(w, "ID_ChangeCaption").enabled());
  w->MainMenu()->lastPopup()->close();
  auto& column = grid.columns().item(w->ClickedColumn());
  const QString before = column.caption();
  QString offered;
  // The prompt is offered the old caption; returning false cancels, so the caption stays
  // unchanged.
  windows::setCaptionPrompt([&](const QString& old, QString&) {
    offered = old;
    return false;
  });
  tool(w, "ID_ChangeCaption").click();
  EXPECT_EQ(offered, before);
  EXPECT_EQ(column.caption(), before);
  windows::setCaptionPrompt([](const QString&, QString& caption) {
    caption = QStringLiteral("Renamed");
    return true;
  });
  tool(w, "ID_ChangeCaption").click();
  EXPECT_EQ(column.caption(), QStringLiteral("Renamed"));

  // The group-by box follows its tool.
  tool(w, "ID_GroupBox").setState(1);
  EXPECT_TRUE(grid.groupByBoxVisible());
  tool(w, "ID_GroupBox").setState(0);
  EXPECT_FALSE(grid.groupByBoxVisible());
}

TEST_F(DetailWindowTest, ToolTextsFromTheStringTable) {
  DealRowsView view(QStringLiteral("Texts"), dvSingleCurrency, rowsFor(dvSingleCurrency));
  frmDetails* w = open(view);
  // Before any ChangeCaption the title is just the text the window opens with, with no application
  // name.
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Ccy"));
  struct Texts {
    const char* key;
    const char* caption;
    const char* tip;
    const char* description;
  };
  // Tips and descriptions may differ from captions, and PopUpGrid has neither; every tool is in
  // the General category.
  const Texts texts[] = {
      {"ID_Copy", "Copy", "Copy", "Copy selected rows"},
      {"ID_GroupBox", "Group by Box", "Group by Box", "Display/Hide Group by Box"},
      {"ID_CollapseAll", "Collapse All", "Collapse All", "Collapse All Information Levels"},
      {"ID_ChangeCaption", "Change Caption", "Change Columns Caption", "Change Columns Caption"},
      {"ID_ShowDetails", "Details", "Current Deals", "Current Deals"},
      {"ID_PopUpGrid", "PopUpGrid", "", ""},
  };
  for (const Texts& t : texts) {
    SCOPED_TRACE(t.key);
    EXPECT_EQ(tool(w, t.key).caption(), QLatin1String(t.caption));
    EXPECT_EQ(tool(w, t.key).toolTipText(), QLatin1String(t.tip));
    EXPECT_EQ(tool(w, t.key).description(), QLatin1String(t.description));
    EXPECT_EQ(tool(w, t.key).category(), QStringLiteral("General"));
  }
  EXPECT_EQ(w->MainTable()->groupByBoxInfoText(), QStringLiteral("Drag a column header here to group by that column"));
}

}  // namespace


// Opened without a stored width, the window is as wide as its columns: each layout
// shows its last column whole beside the row headers and the vertical scroll bar of
// its many rows, and nothing scrolls sideways. (The user's stored column widths are
// narrow enough for the test's screen.)
TEST_F(DetailWindowTest, AsWideAsItsColumnsTheLastColumnIsWhole) {
  // Each layout gets its own application name, so stored columns and positions from one layout
  // cannot reach another.
  for (const DetailView layout : {dvSingleCurrency, dvCurrencyPair, dvNewDetail, dvDepoOnly}) {
    SCOPED_TRACE(int(layout));
    const QString app = QStringLiteral("Whole Columns %1").arg(int(layout));
    DealRowsView view(app, layout, rowsFor(layout));
    frmDetails* w = open(view);
    // The user narrows every shown column; the window's width is not kept.
    QStringList narrowed;
    const auto& first = w->MainTable()->columns();
    for (int i = 1; i <= first.count(); ++i)
      if (first.item(i).visible())
        narrowed << first.item(i).key() + QLatin1Char('=') + kv::fillIn(QStringLiteral("%1|%2|%3"), first.item(i).colPosition(), first.item(i).caption(), 40);
    const QString columnsKey = w->SettingsKey() + QStringLiteral("Columns");
    // Closed before the narrowed values are written, because the close saves the current columns
    // and would overwrite them.
    w->CloseFromCode();
    for (const QString& entry : narrowed)
      RegistryStore::instance().WriteValue(columnsKey, entry.section(QLatin1Char('='), 0, 0), kv::Value(entry.section(QLatin1Char('='), 1)));
    // Deleting only the stored width makes the reopened window size itself from the narrowed
    // columns, while its stored place still applies.
    kv::reg::Store().deleteValue(QStringLiteral("Software\\Korvane, Ltd.\\%1\\Details Window\\Position").arg(app), QStringLiteral("Width"));

    w = open(view);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    auto* rows = qobject_cast<QTreeView*>(w->MainTable()->viewWidget());
    ASSERT_TRUE(rows);
    // Enough rows are needed to show the vertical scroll bar, so the window's width must also
    // leave room for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows->verticalScrollBar()->isVisible(); }, 5000)) << "the rows fit: no scroll bar";
    // A window capped at nine tenths of the screen could not show every column, so the checks
    // below need a width below that cap.
    ASSERT_LT(w->width(), w->screen()->availableGeometry().width() * 9 / 10) << "the columns do not fit the screen";
    QHeaderView* header = rows->header();
    // Counts the hidden sections at the end of the header and steps back past them, then maps that
    // visual position to a logical section index.
    const int last = header->logicalIndex(header->count() - 1 - [&] {
      int hidden = 0;
      for (int v = header->count() - 1; v >= 0 && header->isSectionHidden(header->logicalIndex(v)); --v) ++hidden;
      return hidden;
    }());
    // The last shown column's right edge must lie inside the viewport, and the zero scroll maximum
    // confirms nothing scrolls sideways.
    EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last), rows->viewport()->width());
    EXPECT_EQ(rows->horizontalScrollBar()->maximum(), 0) << "the columns scroll sideways";
    w->grab().save(kvtest::screenshotPath(QStringLiteral("details_whole_columns_%1").arg(int(layout))));
  }
}
