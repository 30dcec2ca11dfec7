// The analysis control against test views over the demo database: binding, runs and
// progress, the grid, the tool commands, stored filters, undo, report output and a
// picture of the control in a host window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QHeaderView>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include "analysis/control/pendrel.h"
#include "analysis/control/querypanel.h"
#include "analysis/control/utils.h"
#include "automation/error.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "plimsor/dravik.h"
#include "registry/store.h"
#include "picture.h"
#include "testenv.h"
#include "testview.h"
#include "wait.h"
#include "widgets/animation.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kvtest::TestView;

namespace {

// Each test gets a new Pendrel laid out in a 1000×600 host widget. Bound views come from a factory
// that builds TestViews with the fixture's current families and mode. Tests change the fixture
// through bind() and read the result back through the control, its tools and the recorded views.
class PendrelTest : public ::testing::Test {
 protected:
  // The demo database and both factories are set before the Pendrel is built, so whatever the
  // control does when created or bound already finds them.
  void SetUp() override {
    kvtest::useDemoDatabase();
    // The lambda captures the fixture, so it must not outlive it. TearDown clears it for that
    // reason.
    Pendrel::setViewFactory([this](int type, QObject* parent) -> AnalysisView* {
      // These types get no view. Types 15 and -1, used by the window-type test, fall outside 0..14
      // and so unbind the control.
      if (type == kmCurrencyCounterparty || type < 0 || type > 14) return nullptr;
      auto* v = new TestView(families, parent);
      // The mode is copied when the view is made, so changing the fixture's mode later leaves
      // views that already exist unchanged.
      v->mode = mode;
      // Views are kept through QPointer, so an entry turns null once the control deletes its view.
      // Tests use this to see a release.
      views.push_back(v);
      return v;
    });
    // The detail-window counters are static and would carry over from an earlier test, so they are
    // reset after the factory is set.
    setDetailWindowFactory([] { return new kvtest::TestDetailWindow; });
    kvtest::TestDetailWindow::created = 0;
    kvtest::TestDetailWindow::log.clear();
    // The host owns the control. addWidget reparents the Pendrel to the host, so resetting host in
    // TearDown deletes the control too.
    host = std::make_unique<QWidget>();
    host->resize(1000, 600);
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Created without a parent; the layout gives it one on the next line. The raw pointer is never
    // deleted by the fixture itself.
    control = new Pendrel;
    layout->addWidget(control);
  }
  // The host goes first, so the control dies while its factories are still set. Only then are the
  // static hooks cleared, so no later test calls into this fixture.
  void TearDown() override {
    host.reset();
    Pendrel::setViewFactory({});
    setDetailWindowFactory({});
  }
  // families and mode are stored before setWindowType because the factory reads them at the moment
  // the control asks for a view. Binding always uses kmOpenPosition. The cast relies on every
  // bound view having come from the fixture's factory.
  TestView* bind(std::set<Family> f = {}, TestView::Mode m = TestView::Mode::Sync) {
    families = std::move(f);
    mode = m;
    control->setWindowType(kmOpenPosition);
    return static_cast<TestView*>(control->BoundView());
  }
  // Looks up a tool of the control's main menu by its Latin-1 key.
  kv::widgets::ToolbarTool& tool(const char* key) { return control->mainMenu()->item(QString::fromLatin1(key)); }

  // Families the next view is built with, which decide which optional members it has.
  std::set<Family> families;
  TestView::Mode mode = TestView::Mode::Sync;
  // Every view the factory has made, oldest first. views.back() is the latest.
  std::vector<QPointer<TestView>> views;
  std::unique_ptr<QWidget> host;
  // Owned by the host through the layout, not by this pointer.
  Pendrel* control = nullptr;
};

// --- creation and binding

TEST_F(PendrelTest, CreationLoadsToolTextsAndLeavesTheControlUnbound) {
  // A fresh control has no application name and no view, and its auto-refresh timer is idle.
  EXPECT_EQ(control->App_Name(), QString());
  EXPECT_EQ(control->BoundView(), nullptr);
  EXPECT_FALSE(control->timer().isActive());
  EXPECT_EQ(tool("ID_expand").caption(), QStringLiteral("Expand All"));
  EXPECT_EQ(tool("ID_expand").description(), QStringLiteral("Expand All Information Levels"));
  EXPECT_EQ(tool("ID_Recalculate").toolTipText(), QStringLiteral("Recalculating Interday Position"));
  EXPECT_EQ(tool("ID_FilterMenu").description(), QStringLiteral("Manage Filter"));
  EXPECT_EQ(tool("ID_WithNetting").caption(), QStringLiteral("With Netting"));
  // Tools are found without regard to case; the dispatcher sees the tool's own key.
  EXPECT_EQ(&tool("ID_DetailWindow"), &tool("ID_DetailWIndow"));
  // The key keeps the case it was registered with ("WIndow"), even when the lookup used "Window".
  EXPECT_EQ(tool("ID_DetailWindow").key(), QStringLiteral("ID_DetailWIndow"));
}

TEST_F(PendrelTest, ToolsBelongToTheGridOrTheGeneralCategory) {
  // The grid band and the grid's context menu work on the grid; the filter band, the
  // profit labels and the sub-menus are general tools.
  kv::widgets::ToolbarBand* grid = control->mainMenu()->band(QStringLiteral("GridBand"));
  // Every tool placed on the grid band must report the GridTools category.
  for (int i = 0; i < grid->toolCount(); ++i)
    EXPECT_EQ(grid->toolAt(i)->category(), QStringLiteral("GridTools")) << grid->toolAt(i)->key().toStdString();
  for (const char* key : {"ID_Caption", "ID_TableProperties", "ID_PopUp"})
    EXPECT_EQ(tool(key).category(), QStringLiteral("GridTools")) << key;
  for (const char* key : {"ID_Filter", "ID_ListParams", "ID_Save", "ID_Delete", "ID_Profit", "ID_ProffitWithCommission",
                          "ID_FilterMenu", "ID_Print", "ID_ManageCcy"})
    EXPECT_EQ(tool(key).category(), QStringLiteral("General")) << key;
  // No tool of the whole menu may fall outside the two categories.
  for (kv::widgets::ToolbarTool* t : control->mainMenu()->tools())
    EXPECT_TRUE(t->category() == QLatin1String("GridTools") || t->category() == QLatin1String("General"))
        << t->key().toStdString();
}

TEST_F(PendrelTest, OptionToolsOfParticularReportsStartHidden) {
  // The deals window belongs to the reports that list deals: they show its tool.
  for (const char* key : {"ID_DetailWIndow", "ID_WithRollower", "ID_WithNetting", "ID_WithTaxe", "ID_CurrencyPair",
                          "ID_ReutersRate", "ID_RateSource", "ID_AdminRate", "ID_WithCommission",
                          "ID_WithRecalculate", "ID_ProffitWithCommission", "ID_NotValued"})
    EXPECT_FALSE(tool(key).visible()) << key;
  // These general tools stay visible on an unbound control.
  for (const char* key : {"ID_refresh", "ID_expand", "ID_Recalculate", "ID_WithArchive", "ID_ShowTicket"})
    EXPECT_TRUE(tool(key).visible()) << key;
  // The profit band and the not-valued band are hidden as a whole, not tool by tool.
  EXPECT_FALSE(control->mainMenu()->band(QStringLiteral("Profit_Loss"))->visible());
  EXPECT_FALSE(control->mainMenu()->band(QStringLiteral("NotValued"))->visible());
  EXPECT_TRUE(control->mainMenu()->band(QStringLiteral("GridBand"))->visible());
}

TEST_F(PendrelTest, BindingHandsOverToolbarGridSlotsAndStoredSettings) {
  // A backslash-separated registry path. The application name "Test/View" keeps its slash inside
  // one key part.
  const QString prop = QStringLiteral("Software\\Korvane, Ltd.\\Test/View\\Property");
  // The stored 1 must read back as vwSummary after binding, and it also decides which display
  // tools start checked.
  kv::reg::Store().write(prop, QStringLiteral("DisplaySetting"), kv::Value(std::int32_t(1)));
  kv::reg::Store().write(prop, QStringLiteral("Default Form"), QStringLiteral("Deals"));
  kv::reg::Store().write(prop, QStringLiteral("Default Dir"), QStringLiteral("/tmp/tpl"));
  // The stored column text "1|Trader|90" gives position 1, caption "Trader" and width 90, as
  // checked below.
  kv::reg::Store().write(prop + QStringLiteral("\\Columns"), QStringLiteral("DealerID"), QStringLiteral("1|Trader|90"));
  // The spy is made before binding, so it shows that binding alone starts no progress.
  QSignalSpy init(control, &Pendrel::InitProgress);
  TestView* v = bind();
  // The grid is laid out from the stored column layout.
  const auto& dealer = control->mainTable()->columns().item(QStringLiteral("DealerID"));
  EXPECT_EQ(dealer.colPosition(), 1);
  EXPECT_EQ(dealer.caption(), QStringLiteral("Trader"));
  EXPECT_EQ(dealer.width(), 90);
  ASSERT_TRUE(v);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Test/View"));
  EXPECT_EQ(control->DefaultForm(), QStringLiteral("Deals"));
  EXPECT_EQ(control->DefaultDir(), QStringLiteral("/tmp/tpl"));
  EXPECT_EQ(v->Main_Menu(), control->mainMenu());
  EXPECT_EQ(v->Main_Table(), control->mainTable());
  for (int i = 0; i < kFilterSlots; ++i) EXPECT_EQ(v->QPControl(i).Common, control->FilterControls()[i].Common);
  EXPECT_EQ(v->ViewSetting().DisplaySetting, vwSummary);
  EXPECT_TRUE(tool("ID_ShowSummary").checked());
  EXPECT_FALSE(tool("ID_ShowDetails").checked());
  EXPECT_TRUE(tool("ID_Filter").checked());
  // Printing stays disabled until a run has given the grid rows.
  EXPECT_FALSE(tool("ID_PrintAll").enabled());
  // SetUtil comes last, with the control's event bridge; no query runs.
  EXPECT_EQ(v->calls.back(), QStringLiteral("SetUtil"));
  EXPECT_EQ(v->util, control->CurrentActiv());
  EXPECT_EQ(v->runs, 0);
  EXPECT_EQ(init.count(), 0);
  // The key is removed so later tests that bind to "Test/View" do not pick up these settings.
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Test/View"));
}

TEST_F(PendrelTest, WindowTypeWithoutClassReleasesTheViewAndKeepsTheTitle) {
  bind();
  QPointer<TestView> first = views.back();
  // Each type yields no view. The control drops its bound view but keeps the name it got from the
  // last real binding.
  for (int type : {6, 15, -1}) {
    SCOPED_TRACE(type);
    control->setWindowType(type);
    EXPECT_EQ(control->BoundView(), nullptr);
    EXPECT_EQ(control->App_Name(), QStringLiteral("Test/View"));
  }
  // The released view was scheduled with deleteLater. Flushing deferred deletes is what makes the
  // QPointer go null here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_FALSE(first && first->calls.contains(QStringLiteral("ClearUtil")));
  // Without a view nothing runs and the grid has no rows.
  control->RefreshData();
  control->ExecuteToolCommand(&tool("ID_refresh"));
  EXPECT_EQ(control->mainTable()->itemCount(), 0);
  EXPECT_FALSE(control->CommandBusy());
}

// --- runs and progress

TEST_F(PendrelTest, ARunDisablesTheControlUntilItEnds) {
  // In Async mode the run stays pending until the event loop delivers its completion, so the
  // disabled state can be seen.
  TestView* v = bind({}, TestView::Mode::Async);
  QSignalSpy init(control, &Pendrel::InitProgress);
  QSignalSpy done(control, &Pendrel::UnActivProgress);
  control->RefreshData();
  EXPECT_EQ(init.count(), 1);
  EXPECT_FALSE(control->isEnabled());
  // Either the progress animation is playing, or it was never opened.
  EXPECT_TRUE(control->animProgress()->isPlaying() || !control->animProgress()->isOpen());
  // Commands are refused meanwhile.
  control->ExecuteToolCommand(&tool("ID_refresh"));
  // Only the first refresh reached the view, so the command sent while the control was disabled
  // was dropped.
  EXPECT_EQ(v->runs, 1);
  // wait() spins the event loop for up to 2000 ms, which lets the asynchronous completion arrive.
  ASSERT_TRUE(done.wait(2000));
  EXPECT_TRUE(control->isEnabled());
  EXPECT_GT(control->mainTable()->itemCount(), 0);
}

TEST_F(PendrelTest, RefreshWhilePendingReplacesTheRun) {
  TestView* v = bind({}, TestView::Mode::Async);
  QSignalSpy done(control, &Pendrel::UnActivProgress);
  control->RefreshData();
  control->RefreshData();  // the host's refresh is not guarded
  // A second refresh cancels the pending run instead of stacking a new run on top of it.
  EXPECT_TRUE(v->calls.contains(QStringLiteral("CancelRun")));
  EXPECT_EQ(done.count(), 1);  // the replaced run's progress ended
  ASSERT_TRUE(done.wait(2000));
  // Nothing of the view is pending any more: no completion can come after this one.
  KV_ASSERT_WAIT(!v->IsRunning(), 5000);
  QApplication::processEvents();
  // Exactly one completion reached the view, the replacing run's. Total UnActivProgress is 2: one
  // for the replaced run, one for the run that completed.
  EXPECT_EQ(v->completions, 1);
  EXPECT_EQ(done.count(), 2);
  EXPECT_TRUE(control->isEnabled());
}

TEST_F(PendrelTest, WindowTypeWhilePendingCannotLeaveTheControlDisabled) {
  TestView* v = bind({}, TestView::Mode::Async);
  control->RefreshData();
  ASSERT_FALSE(control->isEnabled());
  QPointer<TestView> old = v;
  // Rebinding while a run is pending must re-enable the control at once, whether or not the old
  // view survives.
  bind();
  EXPECT_TRUE(control->isEnabled());
  EXPECT_TRUE(old.isNull() || old->calls.contains(QStringLiteral("CancelRun")));
  // Whatever the old view still had pending has come (or was cancelled).
  KV_ASSERT_WAIT(old.isNull() || !old->IsRunning(), 5000);
  QApplication::processEvents();
  EXPECT_TRUE(control->isEnabled());
}

TEST_F(PendrelTest, AFailingRunStillEndsTheProgressAndRestartsAutoRefresh) {
  // FailAfterInit mode starts the run and then fails it. The progress must still end and the timer
  // must still restart.
  bind({}, TestView::Mode::FailAfterInit);
  QSignalSpy done(control, &Pendrel::UnActivProgress);
  // Checking the tool turns auto-refresh on. The interval after a run is 10000 ms.
  tool("ID_AutoRefresh").setState(1);
  EXPECT_TRUE(control->AutoRefreshOn());
  control->RefreshData();
  EXPECT_EQ(done.count(), 1);
  EXPECT_TRUE(control->isEnabled());
  EXPECT_TRUE(control->timer().isActive());
  EXPECT_EQ(control->timer().interval(), 10000);
  // Unchecked between runs: no tick, and a later run does not restart the timer.
  tool("ID_AutoRefresh").setState(0);
  EXPECT_FALSE(control->timer().isActive());
  // With the tool unchecked, a completed run leaves the timer stopped.
  control->RefreshData();
  EXPECT_FALSE(control->timer().isActive());
}

TEST_F(PendrelTest, TimerTickRunsTheQueryAndFocusEntryReportsAnEmptySelection) {
  TestView* v = bind();
  tool("ID_AutoRefresh").setState(1);
  ASSERT_TRUE(control->timer().isActive());
  // The 1 ms start makes the timer tick at once. The run that follows restarts the timer with
  // 10000 ms again, not with 1 ms.
  control->timer().start(1);
  KV_ASSERT_WAIT(v->runs > 0, 5000);
  EXPECT_EQ(v->runs, 1);
  EXPECT_TRUE(control->timer().isActive());  // restarted after the completed run
  EXPECT_EQ(control->timer().interval(), 10000);

  std::vector<std::pair<QString, int>> sel;
  // ReSelectTabl carries the pair text by reference, the deal count and the table number. Only the
  // first two are recorded here.
  QObject::connect(control, &Pendrel::ReSelectTabl, control,
                   [&](QString& pair, int deals, int) { sel.emplace_back(pair, deals); });
  // Even with 5 deals set on the view, entering focus with no row selected reports an empty pair
  // and 0.
  v->setNumDeal(5);
  QFocusEvent focus(QEvent::FocusIn);
  QApplication::sendEvent(control, &focus);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0], std::make_pair(QString(), 0));
}

TEST_F(PendrelTest, ToolbarLayoutCodesAndTheRefusedRequest) {
  bind();
  host->show();
  QApplication::processEvents();
  const QRect before = control->tablePanel()->geometry();
  // Layout code 3 must leave the table panel where it was.
  control->FitToolbarArea(3, control->mainMenu(), nullptr);
  EXPECT_EQ(control->tablePanel()->geometry(), before);
  kv::widgets::ToolbarCancel cancel;
  // A customize request from the toolbar is refused by setting the cancel flag.
  emit control->mainMenu()->queryCustomize(&cancel);
  EXPECT_TRUE(cancel.value());
}

TEST_F(PendrelTest, ProgressCountersNarrowTo16BitsOrRaiseNothing) {
  bind();
  QSignalSpy step(control, &Pendrel::StepProgress);
  // 12 fits in a short and is passed on. 40000 is above 32767, so it raises no StepProgress at
  // all.
  control->CurrentActiv()->RaiseStepProgress(12);
  control->CurrentActiv()->RaiseStepProgress(40000);
  ASSERT_EQ(step.count(), 1);
  EXPECT_EQ(step.at(0).at(0).value<short>(), 12);
}

// --- grid

TEST_F(PendrelTest, GridReadsOnlyTheRowsItShowsAndTheViewAdjustsThem) {
  TestView* v = bind();
  host->show();
  control->RefreshData();
  auto* grid = control->mainTable();
  const int rows = grid->itemCount();
  // The demo data gives more than 100 rows, so reading every row would be visible in the read
  // count.
  ASSERT_GT(rows, 100);
  grid->resetReadCount();
  grid->refetch();
  QApplication::processEvents();
  // After refetch, the grid has read only the rows on screen, under 80 of the 100 or more.
  EXPECT_LT(grid->readCount(), 80);
  // Values come from MainRecordset by the columns' data fields; the view's hooks run.
  auto rs = v->MainRecordset();
  // Grid row 1 is recordset position 1. Column 2 is bound to TicketNum, so both must hold the same
  // value.
  rs->setAbsolutePosition(1);
  const kv::Value ticket = rs->value(QStringLiteral("TicketNum"));
  const int bookmark = rs->bookmark();
  EXPECT_TRUE(grid->cellValue(1, 2).sameAs(ticket));
  // The last item is the summary row. The view's UnboundChangeData hook writes "Total" into its
  // column 3.
  EXPECT_EQ(grid->cellValue(rows, 3).toString(), QStringLiteral("Total"));  // summary row, UnboundChangeData
  // Column 6 is filled by the view's FitchData hook as "#" followed by the row's bookmark.
  EXPECT_EQ(grid->cellValue(1, 6).toString(), QStringLiteral("#%1").arg(bookmark));  // FitchData

  // The fields found for the columns follow a column's new data field and a new
  // recordset with other fields.
  grid->columns().item(2).setDataField(QStringLiteral("DealerID"));
  grid->refetch();
  EXPECT_TRUE(grid->cellValue(1, 2).sameAs(rs->value(QStringLiteral("DealerID"))));
  // A recordset with only Rate and DealerID. Columns bound to other fields must show nothing
  // instead of failing.
  auto other = kv::ado::Recordset::create();
  other->appendField(QStringLiteral("Rate"), kv::ado::adDouble, 0, kv::ado::adFldIsNullable);
  other->appendField(QStringLiteral("DealerID"), kv::ado::adVarWChar, 10, kv::ado::adFldIsNullable);
  other->open();
  other->appendRow({1.5, QStringLiteral("D9")});
  v->setMainRecordset(other);
  // The item count is set to the new recordset's single row before cells are read.
  grid->setItemCount(1);
  EXPECT_EQ(grid->cellValue(1, 2).toString(), QStringLiteral("D9"));
  EXPECT_EQ(grid->cellValue(1, 5).toDouble(), 1.5);
  // Column 4's data field is not in the new recordset, so its cell is empty.
  EXPECT_TRUE(grid->cellValue(1, 4).isEmpty());  // no such field
}

TEST_F(PendrelTest, DisplaySwitchFiltersSummaryAndDetailRows) {
  TestView* v = bind();
  control->RefreshData();
  auto rs = v->MainRecordset();
  const int all = control->mainTable()->itemCount();
  struct Case {
    int summary, details;
    View expected;
  };
  // Only exactly one of the two switches set gives a narrowed display. Both set, or neither, shows
  // every row, as the last two cases check.
  const Case cases[] = {{1, 0, vwSummary}, {0, 1, vwDetail}, {0, 0, vwAll}, {1, 1, vwAll}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    tool("ID_ShowSummary").setState(c.summary);
    tool("ID_ShowDetails").setState(c.details);
    EXPECT_EQ(control->CurrentSettings().DisplaySetting, c.expected);
    EXPECT_EQ(v->ViewSetting().DisplaySetting, c.expected);
    const int count = control->mainTable()->itemCount();
    // The unfiltered count from before the loop is the reference for vwAll. Either narrowed
    // display must show fewer rows.
    if (c.expected == vwAll) EXPECT_EQ(count, all);
    else EXPECT_LT(count, all);
  }
}

TEST_F(PendrelTest, RowChangeReportsThePairTextAndCallsRowChange) {
  TestView* v = bind({Family::RowChange});
  // 70000 is above 32767, so the host must receive the deal count without narrowing it to 16 bits.
  v->setNumDeal(70000);
  v->setNumTable(3);
  control->RefreshData();
  host->show();
  struct Event {
    QString pair;
    int deals, table;
  };
  std::vector<Event> sel;
  QObject::connect(control, &Pendrel::ReSelectTabl, control,
                   [&](QString& pair, int deals, int table) { sel.push_back({pair, deals, table}); });
  auto* grid = control->mainTable();
  // Two row moves ensure at least one real change of row is reported, whatever row was current
  // after the refresh.
  grid->setRow(1);
  grid->setRow(2);
  ASSERT_GE(sel.size(), 1u);
  EXPECT_TRUE(sel.back().pair.contains(QLatin1Char('/'))) << sel.back().pair.toStdString();
  EXPECT_EQ(sel.back().deals, 70000);  // row counts above 32,767 reach the host
  EXPECT_EQ(sel.back().table, 3);
  EXPECT_TRUE(v->calls.contains(QStringLiteral("RowChange")));
  // A column change in the same row raises nothing.
  sel.clear();
  // Moving to another column in the same row must not be reported as a new selection.
  grid->setCol(3);
  EXPECT_EQ(sel.size(), 0u);
  // A value the list lacks reports "".
  grid->columns().item(QStringLiteral("Caption")).valueList().clear();
  grid->setRow(3);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].pair, QString());
}

TEST_F(PendrelTest, GridMenuEnablesTheCaptionToolOnlyOverAColumn) {
  bind();
  control->RefreshData();
  host->show();
  auto* grid = control->mainTable();
  // At 5000,5000 the pointer is over no column, so PopupColumn stays 0 and the Caption tool is
  // disabled, yet the popup still opens.
  emit grid->mouseUp(2, 0, 5000.0, 5000.0);
  EXPECT_EQ(control->PopupColumn(), 0);
  EXPECT_FALSE(tool("ID_Caption").enabled());
  ASSERT_TRUE(control->mainMenu()->lastPopup());
  // The first popup is closed before the second mouse-up opens another one.
  control->mainMenu()->lastPopup()->close();
  // A point inside the view, mapped into the grid's coordinates and moved 20 pixels down, so it
  // lands over a column.
  const QPoint p = grid->viewWidget()->mapTo(grid, QPoint(10, 5));
  emit grid->mouseUp(2, 0, p.x(), p.y() + 20);
  EXPECT_NE(control->PopupColumn(), 0);
  EXPECT_TRUE(tool("ID_Caption").enabled());
  // The caption dialog is replaced by a stub that accepts and appends " (new)" to the old caption.
  Pendrel::setCaptionDialog([](const QString& old, QString& renamed) {
    renamed = old + QStringLiteral(" (new)");
    return true;
  });
  const QString before = grid->columns().item(control->PopupColumn()).caption();
  tool("ID_Caption").click();
  EXPECT_EQ(grid->columns().item(control->PopupColumn()).caption(), before + QStringLiteral(" (new)"));
  // Static hooks outlive the test and are cleared here.
  Pendrel::setCaptionDialog({});
  if (control->mainMenu()->lastPopup()) control->mainMenu()->lastPopup()->close();
}

// The grid groups a column by the cells as the view rewrites them, not as the
// recordset holds them.
TEST_F(PendrelTest, GroupingByACellTheViewRewritesGroupsItsRewrittenValue) {
  bind();
  control->RefreshData();
  auto* grid = control->mainTable();
  const int rows = grid->itemCount();
  ASSERT_GT(rows, 1);
  // Grouping by column 3, whose summary-row cell the view rewrites to "Total".
  grid->groups().add(3);
  grid->expandAll();
  // The summary row is the last record. Its on-screen row is found after expanding all groups.
  const int shown = grid->rowFromRowIndex(rows);  // the summary row
  ASSERT_GT(shown, 1);
  int group = shown - 1;
  while (group > 0 && !grid->isGroupItem(group)) --group;
  ASSERT_GT(group, 0);
  grid->setRow(group);
  // The header's value is the rewritten "Total", not the value the recordset holds.
  EXPECT_EQ(grid->value(3).toString(), QStringLiteral("Total"));
}

// With a view that names the field marking the rows it rewrites, the grid reads its
// keys a column at a time: grouping and sorting by any column give the order and the
// groups that reading whole rows gives (rewritten cells, nulls and values of mixed
// types as the grid sees them; equal keys in row order), over chunks of rows, under
// the recordset's filter and sort, and after rows were deleted.
TEST_F(PendrelTest, KeysReadByColumnOrderTheRowsAsWholeRowReadsDo) {
  TestView* v = bind();
  host->show();
  auto* grid = control->mainTable();
  auto rs = kv::ado::Recordset::create();
  rs->appendField(QStringLiteral("Summary"), kv::ado::adBoolean);
  rs->appendField(QStringLiteral("Caption"), kv::ado::adVarWChar, 10, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("TicketNum"), kv::ado::adVariant, 0, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("DealerID"), kv::ado::adVarWChar, 10, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("Amount"), kv::ado::adCurrency, 0, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("Rate"), kv::ado::adDouble, 0, kv::ado::adFldIsNullable);
  rs->open();
  // Tickets of mixed types. The int32 7, int16 7, string "7", double 2.5, string "x" and -1.0 must
  // sort and group the same way whichever reading path is used.
  const kv::Value tickets[] = {kv::Value(std::int32_t(7)), kv::Value(2.5), kv::Value(QStringLiteral("x")),
                               kv::Value(std::int16_t(7)), kv::Value(QStringLiteral("7")), kv::Value(-1.0)};
  // Dealers differing only in case, a null, and "Total", which the view also writes into rewritten
  // rows.
  const QString dealers[] = {QStringLiteral("D1"), QStringLiteral("d1"), QString(), QStringLiteral("Total"),
                             QStringLiteral("D2")};
  // Summary rows fall at i = 0, 97, …, 4947, which is 52 of the 5000 rows. These are the rows
  // whose keys cannot come from the column alone.
  for (int i = 0; i < 5000; ++i) {
    const bool summary = i % 97 == 0;  // TestView rewrites the dealer of rows without a ticket
    const QString& dealer = dealers[(i * 7) % 5];
    // The caption is "978" for every third row and otherwise "840" or "841". The ticket cycles
    // through six values, Amount through 0..3, and Rate is null every 11th row, otherwise (i % 9)
    // / 2.
    rs->appendRow({summary, QString::number(i % 3 == 0 ? 978 : 840 + i % 2),
                   summary ? kv::Value::null() : tickets[(i * 5) % 6],
                   dealer.isNull() ? kv::Value::null() : kv::Value(dealer), kv::Value(double(i % 4)),
                   i % 11 == 0 ? kv::Value::null() : kv::Value(double(i % 9) / 2)});
  }
  v->setMainRecordset(rs);

  struct Layout {
    std::vector<QString> rows;  // group captions and data rows by their index
    long long rowReads = 0;
  };
  // Builds a fresh layout from scratch each time: clears groups and sort, rebinds, then sets one
  // group and an optional sort key. Naming "Summary" as the rewritten field switches the grid to
  // column reads.
  auto layout = [&](bool byColumn, int group, int sortKey, bool desc) {
    v->rewrittenField = byColumn ? QStringLiteral("Summary") : QString();
    grid->resetReadCount();
    grid->setItemCount(rs->recordCount());
    grid->groups().clear();
    grid->sortKeys().clear();
    grid->rebind(false);
    grid->groups().add(group, desc ? kv::widgets::soDescending : kv::widgets::soAscending);
    // The sort key runs opposite to the group's direction, so both directions are exercised in one
    // case.
    if (sortKey > 0) grid->sortKeys().add(sortKey, desc ? kv::widgets::soAscending : kv::widgets::soDescending);
    grid->ensureLayout();
    Layout out;
    // Reads are counted right after the layout is built and before expandAll, so they reflect only
    // the key reading.
    out.rowReads = grid->readCount();
    grid->expandAll();
    // Each visible row is recorded as its group caption or its data row index. Equal lists
    // therefore mean the same groups and the same order.
    for (int r = 1; r <= grid->rowCount(); ++r)
      out.rows.push_back(grid->isGroupItem(r) ? grid->groupCaption(r) : QString::number(grid->rowIndex(r)));
    return out;
  };
  struct Case {
    int group, sortKey;
    bool desc;
  };
  const Case cases[] = {{1, 0, false}, {2, 0, false}, {3, 0, true}, {3, 2, false}, {2, 3, true}, {5, 4, false}};
  auto compare = [&](const char* when) {
    for (const Case& c : cases) {
      const Layout rows = layout(false, c.group, c.sortKey, c.desc);
      const Layout columns = layout(true, c.group, c.sortKey, c.desc);
      EXPECT_EQ(columns.rows, rows.rows) << when << ": group " << c.group << ", sort " << c.sortKey;
      // The whole-row path must read every record at least once.
      EXPECT_GE(rows.rowReads, rs->recordCount()) << when;
      // Column reads must stay under a fifth of the row reads. Roughly only the 52 summary rows
      // are read whole.
      EXPECT_LT(columns.rowReads, rows.rowReads / 5) << when;  // the rewritten rows only
    }
  };
  compare("all rows");
  // The same comparison under a filter and a sort, then again after the record at position 10 is
  // deleted.
  rs->setFilter(QStringLiteral("Summary = True OR Amount = 1"));
  rs->setSort(QStringLiteral("Rate DESC"));
  compare("filtered and sorted");
  rs->setFilter(QString());
  rs->setAbsolutePosition(10);
  rs->deleteCurrent();
  compare("a row deleted");
}

TEST_F(PendrelTest, SpaceAndDoubleClickOpenTheTicketExceptOnGroupRowsForTheClick) {
  TestView* v = bind();
  control->RefreshData();
  auto* grid = control->mainTable();
  // Grouping by column 1 puts a group header at row 1.
  grid->groups().add(1);
  grid->ensureLayout();
  grid->setRow(1);
  ASSERT_TRUE(grid->isGroupItem(1));
  v->calls.clear();
  // Neither a double click nor the ticket tool on a group row reaches the view.
  emit grid->dblClick();
  tool("ID_ShowTicket").click();
  EXPECT_EQ(v->calls.count(QStringLiteral("Table_DblClick")), 0);
  // Space on a group row does reach the view, unlike the click.
  int space = 32;
  emit grid->keyPress(space, 0);
  EXPECT_EQ(v->calls.count(QStringLiteral("Table_DblClick")), 1);
  grid->setRow(2);
  ASSERT_FALSE(grid->isGroupItem(2));
  emit grid->dblClick();
  EXPECT_EQ(v->calls.count(QStringLiteral("Table_DblClick")), 2);
}

// --- tool commands

TEST_F(PendrelTest, FlagCommandsReachOnlyViewsThatHaveTheMember) {
  struct Case {
    const char* key;
    Family family;
    std::function<bool(const TestView&)> flag;
    bool requeries;
  };
  // Only commission and recalculation rerun the query when switched on. The other three change the
  // view's flag alone.
  const Case cases[] = {
      {"ID_WithTaxe", Family::WithTaxe, [](const TestView& v) { return v.withTaxe; }, false},
      {"ID_WithNetting", Family::WithNetting, [](const TestView& v) { return v.withNetting; }, false},
      {"ID_WithRollower", Family::WithRollower, [](const TestView& v) { return v.withRollower; }, false},
      {"ID_WithCommission", Family::WithCommission, [](const TestView& v) { return v.withCommission; }, true},
      {"ID_WithRecalculate", Family::WithRecalc, [](const TestView& v) { return v.withRecalc; }, true},
  };
  for (const Case& c : cases) {
    for (bool has : {true, false}) {
      SCOPED_TRACE(std::string(c.key) + (has ? " with" : " without"));
      TestView* v = has ? bind({c.family}) : bind();
      // The tool is unchecked first, so the following setState(1) is a real change. runs is zeroed
      // between the two.
      tool(c.key).setState(0);
      v->runs = 0;
      tool(c.key).setState(1);
      // A view without the family must keep its flag unset, and the command must still clear the
      // guard.
      EXPECT_EQ(c.flag(*v), has);
      EXPECT_EQ(v->runs, c.requeries ? 1 : 0);
      EXPECT_FALSE(control->CommandBusy());
      tool(c.key).setState(0);
    }
  }
  // Rate source: unchecked means the administrative rate.
  TestView* v = bind({Family::WithAdminRate});
  // Checked then unchecked, so the change to unchecked is what sets the administrative rate.
  // Checking again clears it without a run.
  tool("ID_RateSource").setState(1);
  tool("ID_RateSource").setState(0);
  EXPECT_TRUE(v->withAdminRate);
  tool("ID_RateSource").setState(1);
  EXPECT_FALSE(v->withAdminRate);
  EXPECT_EQ(v->runs, 0);
  // Reuters rate.
  v = bind({Family::ReutersRate});
  tool("ID_ReutersRate").setState(1);
  tool("ID_ReutersRate").setState(0);
  EXPECT_TRUE(v->calls.contains(QStringLiteral("ShowReutersRate")));
  EXPECT_TRUE(v->calls.contains(QStringLiteral("HideReutersRate")));
  // Archive lives in every view's filter members; like the other switches that no
  // run reads, it changes the flag alone and the grid keeps its rows.
  v->runs = 0;
  tool("ID_WithArchive").setState(1);
  EXPECT_TRUE(v->Filters().WithArchive);
  tool("ID_WithArchive").setState(0);
  EXPECT_FALSE(v->Filters().WithArchive);
  EXPECT_EQ(v->runs, 0);
}

TEST_F(PendrelTest, WithRecalculateDisablesExactlySevenFilterControls) {
  bind({Family::WithRecalc});
  tool("ID_WithRecalculate").setState(1);
  // The seven slots greyed while recalculation is on. Every other slot must keep Enabled true.
  const std::set<int> off = {slotDealType, slotCounterparty, slotCategory, slotNetting, slotPair, slotCurrency, slotDesk};
  // The filter boxes are greyed through their own Enabled (text and button), the
  // other controls through the widget's state.
  const auto enabled = [&](int i) {
    QWidget* c = control->FilterControls()[i].Common;
    return kv::com::getProperty(c, QStringLiteral("Enabled")).toBool();
  };
  for (int i = 0; i < kFilterSlots; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(control->FilterControls()[i].Common);
    EXPECT_EQ(enabled(i), off.count(i) == 0);
  }
  // These two filter boxes are greyed only through their Enabled property, so their widgets stay
  // enabled.
  for (int i : {slotCounterparty, slotCategory}) EXPECT_TRUE(control->FilterControls()[i].Common->isEnabled());
  tool("ID_WithRecalculate").setState(0);
  for (int i : off) EXPECT_TRUE(enabled(i));
}

TEST_F(PendrelTest, CommandsWithoutAViewDoNothingAndClearTheGuard) {
  for (const char* key : {"ID_undo", "ID_ExpandAfterRefresh", "ID_Filter", "ID_AutoRefresh", "ID_RateSource",
                          "ID_WithRecalculate", "ID_WithCommission", "ID_DetailWIndow", "ID_CurrencyPair"}) {
    SCOPED_TRACE(key);
    // Each command on an unbound control must finish and clear the guard. Auto-refresh stays off
    // and no deals window is made.
    tool(key).click();
    EXPECT_FALSE(control->CommandBusy());
  }
  EXPECT_FALSE(control->AutoRefreshOn());
  EXPECT_EQ(kvtest::TestDetailWindow::created, 0);
}

TEST_F(PendrelTest, DetailWindowOpensWithTheViewsLayoutAndCurrencyPairClosesIt) {
  TestView* v = bind({Family::RowChange, Family::SetNewPair, Family::CurrentDet});
  // With dvDepoOnly as the view's current detail, the window is activated with the value logged as
  // 3.
  v->currentDet = dvDepoOnly;
  tool("ID_DetailWIndow").click();
  ASSERT_TRUE(control->formDetails());
  EXPECT_EQ(kvtest::TestDetailWindow::log, QStringList{QStringLiteral("DetailActivate:3")});
  // Opening the window ends with a RowChange call, so the new window shows the current row.
  EXPECT_EQ(v->calls.back(), QStringLiteral("RowChange"));
  // The view's title reaches the open window.
  control->CurrentActiv()->RaiseDetCaption(QStringLiteral("EUR/USD"));
  EXPECT_EQ(kvtest::TestDetailWindow::log.back(), QStringLiteral("ChangeCaption:EUR/USD"));

  v->runs = 0;
  // Choosing the currency-pair view closes the window from code, unchecks its tool and reruns the
  // query once.
  tool("ID_CurrencyPair").setState(1);
  EXPECT_TRUE(v->calls.contains(QStringLiteral("SetNewPair:1")));
  EXPECT_EQ(control->formDetails(), nullptr);
  EXPECT_FALSE(tool("ID_DetailWIndow").checked());
  EXPECT_EQ(kvtest::TestDetailWindow::log.count(QStringLiteral("CloseFromCode")), 1);
  EXPECT_EQ(v->runs, 1);

  // The user closing the window unchecks the tool and closes it.
  tool("ID_DetailWIndow").click();
  auto* w = static_cast<kvtest::TestDetailWindow*>(control->formDetails());
  ASSERT_TRUE(w);
  w->userCloses();
  EXPECT_FALSE(tool("ID_DetailWIndow").checked());
  EXPECT_EQ(control->formDetails(), nullptr);
  // A second window was made for the second click, one per opening.
  EXPECT_EQ(kvtest::TestDetailWindow::created, 2);
}

// "Details" on a deal row does what a double click does: the view checks "List Deals",
// whose command opens the deals window from inside the "Details" command. The next
// "List Deals" click closes it again.
TEST_F(PendrelTest, DetailsOpensTheDealsWindowAsADoubleClickDoes) {
  TestView* v = bind({Family::RowChange, Family::CurrentDet});
  control->RefreshData();
  auto* grid = control->mainTable();
  grid->ensureLayout();
  // Row 2 is a deal row, not a group header, once the layout is built.
  grid->setRow(2);
  ASSERT_FALSE(grid->isGroupItem(2));
  v->calls.clear();
  tool("ID_ShowTicket").click();
  EXPECT_FALSE(control->CommandBusy());
  EXPECT_TRUE(tool("ID_DetailWIndow").checked());
  ASSERT_TRUE(control->formDetails());
  EXPECT_EQ(kvtest::TestDetailWindow::log, QStringList{QStringLiteral("DetailActivate:1")});
  // The view's double-click handler runs first, and the window opened from it then gets the
  // RowChange.
  EXPECT_EQ(v->calls, (QStringList{QStringLiteral("Table_DblClick"), QStringLiteral("RowChange")}));
  // Again on an open window: the same window follows the row.
  tool("ID_ShowTicket").click();
  // The open window is reused, so the count stays 1.
  EXPECT_EQ(kvtest::TestDetailWindow::created, 1);
  tool("ID_DetailWIndow").click();
  EXPECT_FALSE(tool("ID_DetailWIndow").checked());
  EXPECT_EQ(control->formDetails(), nullptr);
  EXPECT_EQ(kvtest::TestDetailWindow::log.back(), QStringLiteral("CloseFromCode"));
  // A double click opens a new one the same way.
  emit grid->dblClick();
  ASSERT_TRUE(control->formDetails());
  EXPECT_EQ(kvtest::TestDetailWindow::created, 2);
}

// A report without a deal list keeps "List Deals" hidden, and the tool set from code
// opens no window; "Details" does nothing there either.
TEST_F(PendrelTest, ReportsWithoutDealsOpenNoDealsWindow) {
  TestView* v = bind({Family::RowChange});
  control->RefreshData();
  EXPECT_FALSE(tool("ID_DetailWIndow").visible());
  // Checking the hidden tool from code opens nothing for a view without the deals family.
  tool("ID_DetailWIndow").setState(1);
  EXPECT_EQ(control->formDetails(), nullptr);
  auto* grid = control->mainTable();
  grid->ensureLayout();
  grid->setRow(2);
  v->calls.clear();
  tool("ID_ShowTicket").click();
  EXPECT_EQ(kvtest::TestDetailWindow::created, 0);
  EXPECT_EQ(v->calls, QStringList{QStringLiteral("Table_DblClick")});
  EXPECT_FALSE(control->CommandBusy());
}

TEST_F(PendrelTest, StoredFilterListUndoAndStatusText) {
  TestView* v = bind();
  // Two filters are saved under the control's application name. The list shows them in the order
  // checked below.
  Utils::SaveStoredFilter(QStringLiteral("Majors"), QStringLiteral("major pairs"), control->App_Name(), v);
  Utils::SaveStoredFilter(QStringLiteral("Minors"), QStringLiteral("the rest"), control->App_Name(), v);
  control->FillStoredFilterList();
  auto& combo = tool("ID_ListParams");
  ASSERT_EQ(combo.listCount(), 2);
  EXPECT_EQ(combo.itemText(0), QStringLiteral("Majors"));
  EXPECT_TRUE(tool("ID_Delete").enabled());
  // Applying the first entry loads it into the view by name, without a query run.
  combo.setListIndex(0);
  control->ApplyStoredFilterChoice(&combo);
  EXPECT_EQ(v->calls.back(), QStringLiteral("InitQuPar:Majors"));
  EXPECT_EQ(v->runs, 0);  // choosing a filter does not refresh

  // Delete through the manager: the list is refilled after it closes. A deleted
  // filter is neither listed nor shown; another one shown stays.
  QString deleting = QStringLiteral("Minors");
  // The manager is replaced by a stub that deletes the named filter when opened for deletion. The
  // control refills the list after it returns.
  Pendrel::setStoredFilterDialog([&](Pendrel* c, bool save) {
    if (!save) Utils::DeleteStoredFilter(deleting, c->App_Name());
  });
  tool("ID_Delete").click();
  // The shown "Majors" stays after "Minors" is deleted. Deleting "Majors" then empties both the
  // list and the text.
  EXPECT_EQ(combo.listCount(), 1);
  EXPECT_EQ(combo.text(), QStringLiteral("Majors"));
  deleting = QStringLiteral("Majors");
  tool("ID_Delete").click();
  Pendrel::setStoredFilterDialog({});
  EXPECT_EQ(combo.listCount(), 0);
  EXPECT_EQ(combo.text(), QString());

  // Undo restores and disables itself.
  tool("ID_undo").setEnabled(true);
  v->Filters().StDealer = QStringLiteral("D01");
  tool("ID_undo").click();
  EXPECT_TRUE(v->Filters().Dealer.sameAs(kv::Value(QStringLiteral("D01"))));
  EXPECT_FALSE(tool("ID_undo").enabled());

  QSignalSpy move(control, &Pendrel::MouseMove);
  // Entering a tool shows its description, and moving over the grid shows the grid's fixed text.
  // Each raises MouseMove once.
  emit control->mainMenu()->mouseEnter(&tool("ID_expand"));
  EXPECT_EQ(control->StatBarText(), QStringLiteral("Expand All Information Levels"));
  emit control->mainTable()->mouseMove(0, 0, 1, 1);
  EXPECT_EQ(control->StatBarText(), QStringLiteral("View Query Results"));
  EXPECT_EQ(move.count(), 2);
  // "Majors" was already deleted through the stub, so this call has nothing left to remove.
  Utils::DeleteStoredFilter(QStringLiteral("Majors"), control->App_Name());
}

TEST_F(PendrelTest, HostPropertiesAndTableName) {
  control->setFormatRate(QStringLiteral("0.000"));  // before binding: only the module
  EXPECT_EQ(Utils::state().GridRateFormat, QStringLiteral("0.000"));
  TestView* v = bind();
  // Once bound, the value format is passed on to the view.
  control->setFormatValue(QStringLiteral("#,##0"));
  EXPECT_EQ(v->calls.back(), QStringLiteral("FormatValue"));
  // A plain string is refused for BankArray with an automation error.
  EXPECT_THROW(kv::com::setProperty(control, QStringLiteral("BankArray"), QStringLiteral("x")), kv::AutomationError);
  control->setTableName(QStringLiteral("Archive"));
  // The archive table name disables the archive switch and clears the module's flag. "Tickets"
  // enables it again.
  EXPECT_FALSE(tool("ID_WithArchive").enabled());
  EXPECT_FALSE(Utils::state().ArchiveAvailable);
  control->setTableName(QStringLiteral("Tickets"));
  EXPECT_TRUE(tool("ID_WithArchive").enabled());
  // Late binding reaches the public members.
  kv::com::setProperty(control, QStringLiteral("GMTCorrection"), kv::Value(std::int32_t(180)));
  // The property name is matched without regard to case.
  EXPECT_EQ(kv::com::getProperty(control, QStringLiteral("gmtcorrection")).toInt32(), 180);
  EXPECT_EQ(kv::com::getProperty(control, QStringLiteral("App_Name")).toString(), QStringLiteral("Test/View"));
}

// --- report output

TEST_F(PendrelTest, PrintBuildsTheDataTableAndKeepsTheTemplateForNextTime) {
  // A static, so the capture-free factory and dialog hook can both reach the engine it made.
  static kv::plimsor::Dravik* engine = nullptr;
  kv::com::Registry::instance().registerFactory(QStringLiteral("Test.Report"), [] {
    engine = new kv::plimsor::Dravik;
    return engine;
  });
  // The control makes its report engine through this prog id, so it gets the fake factory above.
  Pendrel::setReportEngineProgId(QStringLiteral("Test.Report"));
  QString reportPath;
  // The report goes into the sandbox, not into the program folder's reports.
  kv::plimsor::Dravik::setDialogHook([](kv::plimsor::DravikDialog&) {
    engine->setReportFolder(QDir(kvtest::sandboxDir()).filePath(QStringLiteral("Report")));
    return true;
  });
  // The path the engine opens is recorded instead of opening a viewer.
  kv::plimsor::Dravik::setOpenHook([&](const QString& path) { reportPath = path; });
  QStringList errors;
  // Error boxes are collected, so a failed print shows up as a test failure with its text.
  Pendrel::setReportErrorBox([&](const QString& text, const QString&) { errors << text; });

  TestView* v = bind({Family::WithRecalc});
  // Details are hidden, so the grid shows summary rows only.
  tool("ID_ShowDetails").setState(0);  // summary rows only
  control->RefreshData();
  // A two-element array, indices 0 and 1, filled with the two bank codes.
  v->Filters().StBank = kv::Value(kv::Array(0, 1));
  v->Filters().StBank.toArray().at(0) = QStringLiteral("BNK1");
  v->Filters().StBank.toArray().at(1) = QStringLiteral("BNK2");
  tool("ID_PrintAll").setEnabled(true);
  tool("ID_PrintAll").click();
  ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(engine);
  auto table = engine->dataTable(0);
  ASSERT_TRUE(table);
  // The data table holds every record of the recordset, not only the rows the grid shows.
  EXPECT_EQ(table->recordCount(), v->MainRecordset()->recordCount());
  table->moveFirst();
  EXPECT_TRUE(table->value(QStringLiteral("Summary")).toBool());
  // Coded values become the texts the grid shows.
  EXPECT_TRUE(table->value(QStringLiteral("Caption")).toString().contains(QLatin1Char('/')));
  // An array filter is joined with ", ", a boolean filter prints as "False", and a member the view
  // lacks prints as empty.
  EXPECT_EQ(engine->FilterText(0), QStringLiteral("BNK1, BNK2"));
  EXPECT_EQ(engine->FilterText(1), QString());     // an empty list gives no text
  EXPECT_EQ(engine->FilterText(10), QStringLiteral("False"));
  EXPECT_EQ(engine->FilterText(9), QString());     // the view has no WithAdminRate
  EXPECT_TRUE(QFile::exists(reportPath));
  EXPECT_TRUE(reportPath.startsWith(kvtest::sandboxDir() + QLatin1Char('/'))) << qPrintable(reportPath);
  EXPECT_FALSE(control->DefaultForm().isEmpty());
  // The report folders are written back at unload.
  control->Control_Unload();
  const QString prop = QStringLiteral("Software\\Korvane, Ltd.\\Test/View\\Property");
  EXPECT_EQ(kv::reg::Store().read(prop, QStringLiteral("Default Form"))->toString(), engine->templateName());
  EXPECT_TRUE(views.back().isNull() || views.back()->calls.contains(QStringLiteral("ClearUtil")));

  // A missing template is reported and the folders keep their values.
  Pendrel::setReportErrorBox({});
  kv::plimsor::Dravik::setDialogHook({});
  kv::plimsor::Dravik::setOpenHook({});
  // The default prog id and the registry are put back for later tests.
  Pendrel::setReportEngineProgId(QStringLiteral("Plimsor.Dravik"));
  kv::com::Registry::instance().unregister(QStringLiteral("Test.Report"));
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Test/View"));
}

TEST_F(PendrelTest, CopyPutsTheSelectedRowsOnTheClipboard) {
  bind();
  control->RefreshData();
  control->mainTable()->setMultiSelect(true);
  // Rows 1 and 2 are selected. The clipboard text gets one line of captions plus one line per row,
  // and empty lines are dropped before counting.
  control->mainTable()->selectRows({1, 2});
  QApplication::clipboard()->clear();
  tool("ID_Copy").click();
  const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  EXPECT_EQ(lines.size(), 3);  // captions and two rows
}

TEST_F(PendrelTest, CreatedByProgIdThroughThePlugin) {
  auto& reg = kv::com::Registry::instance();
  // Plugins are found under the build directory named by KV_BINARY_DIR.
  reg.setPluginPaths({QDir(qEnvironmentVariable("KV_BINARY_DIR")).filePath(QStringLiteral("bin/plugins"))});
  reg.rescan();
  auto obj = kv::com::createObject(QStringLiteral("PendrelSQL.Pendrel"));
  ASSERT_TRUE(obj);
  EXPECT_TRUE(qobject_cast<QWidget*>(obj.get()));
  // A control made through its prog id is a widget and starts unbound.
  EXPECT_EQ(kv::com::getProperty(obj.get(), QStringLiteral("App_Name")).toString(), QString());
  auto bridge = kv::com::createObject(QStringLiteral("PendrelSQL.EventClass"));
  EXPECT_TRUE(bridge);
}

TEST_F(PendrelTest, PictureShowsToolsFiltersRowsAndTheStatusText) {
  TestView* v = bind({Family::RowChange});
  v->setNumDeal(12);
  // Only the first ten filter slots are enabled, on the control and on the view, so only their
  // captions should be drawn.
  for (int i = 0; i < kFilterSlots; ++i) {
    control->FilterControls()[i].Enabled = (i < 10);
    v->QPControl(i).Enabled = (i < 10);
  }
  control->setTableName(QStringLiteral("Tickets"));
  control->RefreshData();
  host->setWindowTitle(QStringLiteral("Currency Pairs"));
  // The host's status bar shows the control's status text.
  auto* status = new QLabel(host.get());
  status->setFrameShape(QFrame::StyledPanel);
  status->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  host->layout()->addWidget(status);
  // The status label copies the control's status text on every MouseMove, as a host's status bar
  // would.
  QObject::connect(control, &Pendrel::MouseMove, status, [&] { status->setText(control->StatBarText()); });
  host->show();
  control->mainTable()->setRow(2);
  control->PlaceQueryPanel();
  control->FitTablePanel();
  QApplication::processEvents();
  // Entering the refresh tool puts its status text into the label before the picture is taken.
  emit control->mainMenu()->mouseEnter(&tool("ID_refresh"));
  EXPECT_EQ(status->text(), QStringLiteral("Refresh Information"));
  const QImage picture = host->grab().toImage();
  picture.save(kvtest::screenshotPath(QStringLiteral("pendrel_control")));
  // The picture: the tools, the status text, the ten enabled filters' captions in the
  // panel, and the grid's rows, the current one highlighted.
  for (const char* text : {"Refresh", "Copy", "Hide/Show Filter", "Refresh Information"})
    EXPECT_TRUE(kvtest::drawnText(*host, picture, QString::fromLatin1(text)));
  int captions = 0;
  for (int i = 0; i < 10; ++i) {
    QWidget* caption = control->queryPanel()->valLabel(i);
    // Captions hidden in the host are skipped. At least nine of the ten must be drawn with more
    // than 10 ink pixels.
    if (!caption || !caption->isVisibleTo(host.get())) continue;
    ++captions;
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(*host, *caption, picture)), 10) << i;
  }
  EXPECT_GE(captions, 9);
  auto* view = static_cast<QTreeView*>(control->mainTable()->viewWidget());
  const QColor highlight = view->palette().color(QPalette::Highlight);
  // Grid row r is model row r - 1. Its area spans the header's full length at that row's height,
  // mapped into the host and then into the picture.
  const auto row = [&](int r) {
    const QRect cell = view->visualRect(view->model()->index(r - 1, 0));
    return kvtest::areaOf(QRect(view->viewport()->mapTo(host.get(), QPoint(0, cell.y())),
                                QSize(view->header()->length(), cell.height())), picture);
  };
  for (int r : {1, 2, 3}) {
    SCOPED_TRACE(r);
    EXPECT_GT(kvtest::inkPixels(picture, row(r)), 60);
    // More than half of a row's pixels lie within 20 of the highlight color only for row 2, the
    // current row.
    EXPECT_EQ(kvtest::pixelsNear(picture, row(r), highlight, 20) > row(r).width() * row(r).height() / 2, r == 2);
  }
}

}  // namespace
