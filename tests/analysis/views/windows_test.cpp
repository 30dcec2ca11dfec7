// The two position windows in the analysis control, refreshed from the demo
// database and rendered to pictures.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QHeaderView>
#include <QTreeView>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <thread>

#include "analysis/control/pendrel.h"
#include "analysis/control/utils.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/openposition.h"
#include "analysisservices/services.h"
#include "components/component.h"
#include "database/demodata.h"
#include "analysis/views/depoposition.h"
#include "analysis/views/forwardposition.h"
#include "analysis/views/singlecurrency.h"
#include "controlfixture.h"
#include "eventcount.h"
#include "gridtext.h"
#include "testenv.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;
using kvtest::lastWorkingDayOffset;
using kvtest::PositionWindowsTest;

namespace {

// The rows a position window shows, read through its grid: a summary row per group
// and detail rows (a row per deal where the window lists deals, else a row per
// currency and date that folds several deals). The fixture's demo data (6000 live deals
// over the last 90 days, the heaviest pairs and currencies dealt on every working day)
// gives each window at least the minimum of its case, about a third of what it shows,
// so a run that shows nothing, or only summaries, fails. The view's counters agree
// with the rows shown, and in the summary mode the grid shows exactly the summary rows
// it showed among the details.
struct ShownCase {
  int type;
  int startOffset;
  const char* name;
  int minSummaries, minDetails;
  bool rowPerDeal;
};

class ShownRowsTest : public PositionWindowsTest, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(ShownRowsTest, WindowShowsItsDetailAndSummaryRows) {
  const ShownCase& c = GetParam();
  control->setWindowType(c.type);
  refresh(true, c.startOffset);
  AnalysisView* view = control->BoundView();
  kv::widgets::ReportGrid* grid = control->mainTable();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !grid->rowsPending(); }, 30000));
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  ASSERT_TRUE(rs);
  const auto count = [&] {
    std::pair<int, int> summariesAndDetails{0, 0};
    grid->expandAll();
    for (int row = 1; row <= grid->rowCount(); ++row) {
      if (grid->isGroupItem(row)) continue;
      rs->setAbsolutePosition(grid->rowIndex(row));
      ++(rs->value(QStringLiteral("Summary")).toBoolOr(false) ? summariesAndDetails.first : summariesAndDetails.second);
    }
    return summariesAndDetails;
  };
  const auto [summaries, details] = count();
  EXPECT_GE(summaries, c.minSummaries);
  EXPECT_GE(details, c.minDetails);
  EXPECT_EQ(grid->itemCount(), summaries + details);
  EXPECT_EQ(view->NumTable(), summaries);
  if (c.rowPerDeal) EXPECT_EQ(view->NumDeal(), details);
  else EXPECT_GE(view->NumDeal(), details);
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QString::fromLatin1(c.name))));

  const AllSettings shown = view->ViewSetting();
  AllSettings s = shown;
  s.DisplaySetting = vwSummary;
  view->setViewSetting(s);
  view->RebindTable();
  EXPECT_EQ(count(), std::make_pair(summaries, 0));
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QString::fromLatin1(c.name) + QStringLiteral("_summary"))));
  // The display mode is kept with the window: the next test's window shows details.
  view->setViewSetting(shown);
}

INSTANTIATE_TEST_SUITE_P(
    Views, ShownRowsTest,
    ::testing::Values(ShownCase{kmOpenPosition, lastWorkingDayOffset(), "currency_pairs", 5, 20, true},
                      ShownCase{kmCurrencyPosition, lastWorkingDayOffset(), "currency_position", 5, 40, true},
                      ShownCase{kmForwardPosition, -6, "position_history", 10, 40, false},
                      ShownCase{kmSingleCurrency, -6, "single_currency", 5, 25, false},
                      ShownCase{kmDepoPosition, 0, "depo_position", 2, 5, false}),
    [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

// Refresh and Expand All as a dealer gives them: every text of every screen of rows,
// group captions and the bold summary rows included, is drawn whole.
TEST_F(PositionWindowsTest, CurrencyPairsExpandedShowsEveryTextWhole) {
  // Columns fitted to their contents: no column widths stored by an earlier window.
  kv::analysisservices::RegistryStore::instance().DeleteKey(Utils::ViewKey(QStringLiteral("Currency Pairs")) +
                                                            QStringLiteral("\\Property\\Columns"));
  control->setWindowType(kmOpenPosition);
  refresh(true, lastWorkingDayOffset());
  AnalysisView* view = control->BoundView();
  kv::widgets::ReportGrid* grid = control->mainTable();
  control->mainMenu()->item(QStringLiteral("ID_refresh")).click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->IsRunning() && !grid->rowsPending(); }, 30000));
  control->mainMenu()->item(QStringLiteral("ID_expand")).click();
  QTest::qWait(20);

  // The first summary row, and how many rows a screen shows.
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  int summary = 0;
  for (int row = 1; row <= grid->rowCount() && !summary; ++row) {
    if (grid->isGroupItem(row)) continue;
    rs->setAbsolutePosition(grid->rowIndex(row));
    if (rs->value(QStringLiteral("Summary")).toBoolOr(false)) summary = row;
  }
  ASSERT_GT(summary, 0);
  QStringList cut = kvtest::elidedCellsOfEveryScreen(*grid);
  // Back at the start: widths that grew for later screens keep the earlier ones whole.
  grid->setFirstRow(std::max(1, summary - 12));
  grid->grab();
  cut << kvtest::elidedCells(*grid);
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("currency_pairs_expanded"))));
}

// A window closed and opened again over its stored column layout: the columns the
// grid fitted still fit every text of an expanded report, a width the dealer dragged
// stays as it was.
TEST_F(PositionWindowsTest, CurrencyPairsReopenedRefitsFittedColumnsAndKeepsADraggedWidth) {
  kv::analysisservices::RegistryStore::instance().DeleteKey(Utils::ViewKey(QStringLiteral("Currency Pairs")) +
                                                            QStringLiteral("\\Property"));
  auto open = [this](bool expand) {
    control->setWindowType(kmOpenPosition);
    refresh(true, lastWorkingDayOffset());
    kv::widgets::ReportGrid* grid = control->mainTable();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !grid->rowsPending(); }, 30000));
    if (expand) control->mainMenu()->item(QStringLiteral("ID_expand")).click();
    grid->setFirstRow(1);
    grid->grab();
  };
  open(false);  // only the group rows seen: no column was fitted to amounts yet
  kv::widgets::ReportGrid* grid = control->mainTable();
  // The dealer drags the last shown column narrow.
  auto* header = static_cast<QTreeView*>(grid->viewWidget())->header();
  int dragged = 0;
  for (int c = grid->columns().count(); c >= 1 && !dragged; --c)
    if (grid->columns().item(c).visible()) dragged = c;
  ASSERT_GT(dragged, 0);
  header->resizeSection(dragged - 1, 30);
  const QString draggedCaption = grid->columns().item(dragged).caption();

  // Closed (the layout is stored) and opened again.
  control->Control_Unload();
  delete control;
  control = new Pendrel;
  host.layout()->addWidget(control);
  open(true);
  grid = control->mainTable();
  EXPECT_EQ(grid->columns().item(dragged).width(), 30);
  EXPECT_FALSE(grid->columns().item(dragged).widthFitted());

  const int page = std::max(1, grid->viewWidget()->height() / 24);
  QStringList cut;
  for (int first = 1; first <= grid->rowCount() && first < 40 * page; first += page) {
    grid->setFirstRow(first);
    grid->grab();
    for (const QString& cell : kvtest::elidedCells(*grid))
      if (!cell.contains(QStringLiteral(" / %1: ").arg(draggedCaption))) cut << cell;
  }
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(grid->columns().item(dragged).width(), 30);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("currency_pairs_reopened"))));
}

// The thread rule of a run: every view folds its rows on a worker thread, and the
// grid reads the new rows' keys in slices between events, never all in one turn.
template <class V>
class FillProbe : public V {
 public:
  using V::V;
  using V::UnboundChangeData;
  static inline std::thread::id fillThread;
  static inline int fills = 0;
  static inline std::function<void()> onRead;
  void FillViewRecordset() override {
    fillThread = std::this_thread::get_id();
    ++fills;
    V::FillViewRecordset();
  }
  // Each row the grid reads through the control.
  void UnboundChangeData(RowValues& values) override {
    if (onRead) onRead();
    V::UnboundChangeData(values);
  }
  // The keys are read through whole rows here, so that each row's read is seen.
  QString rewrittenRowsField() const override { return {}; }
};

struct FillCase {
  int type;
  int startOffset;
  const char* name;
};

class ViewFillTest : public PositionWindowsTest, public ::testing::WithParamInterface<FillCase> {};

template <class V>
void expectFillOffTheWindowThread(Pendrel* control, const std::function<void()>& onRead, const std::function<void()>& run) {
  FillProbe<V>::fills = 0;
  FillProbe<V>::fillThread = std::this_thread::get_id();
  FillProbe<V>::onRead = onRead;
  run();
  FillProbe<V>::onRead = nullptr;
  EXPECT_GT(FillProbe<V>::fills, 0);
  EXPECT_NE(FillProbe<V>::fillThread, std::this_thread::get_id());
  kv::ado::RecordsetPtr rs = control->BoundView()->MainRecordset();
  ASSERT_TRUE(rs);
  EXPECT_EQ(control->mainTable()->itemCount(), rs->recordCount());
}

TEST_P(ViewFillTest, RowsAreFoldedOffTheWindowThreadAndReadInSlices) {
  const FillCase& c = GetParam();
  Pendrel::setViewFactory([](int type, QObject* parent) -> AnalysisView* {
    switch (type) {
      case kmOpenPosition: return new FillProbe<views::OpenPosition>(parent);
      case kmForwardPosition: return new FillProbe<views::ForwardPosition>(parent);
      case kmSingleCurrency: return new FillProbe<views::SingleCurrency>(parent);
      case kmDepoPosition: return new FillProbe<views::DepoPosition>(parent);
      case kmCurrencyPosition: return new FillProbe<views::CurrencyPosition>(parent);
      default: return nullptr;
    }
  });
  control->setWindowType(c.type);
  kv::widgets::ReportGrid* grid = control->mainTable();
  constexpr int kSlice = 5;
  grid->setReadSliceRows(kSlice);
  // Rows the grid reads for their keys (it shows none of the new rows meanwhile), in
  // each event the window's thread handles.
  kvtest::CountPerEvent perEvent;
  int keyReads = 0;
  const auto onRead = [&] {
    if (!grid->rowsPending()) return;
    ++keyReads;
    perEvent.add();
  };

  const auto run = [&] {
    refresh(true, c.startOffset);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !grid->rowsPending(); }, 30000));
  };
  switch (c.type) {
    case kmOpenPosition: expectFillOffTheWindowThread<views::OpenPosition>(control, onRead, run); break;
    case kmForwardPosition: expectFillOffTheWindowThread<views::ForwardPosition>(control, onRead, run); break;
    case kmSingleCurrency: expectFillOffTheWindowThread<views::SingleCurrency>(control, onRead, run); break;
    case kmDepoPosition: expectFillOffTheWindowThread<views::DepoPosition>(control, onRead, run); break;
    case kmCurrencyPosition: expectFillOffTheWindowThread<views::CurrencyPosition>(control, onRead, run); break;
  }
  // Every row's keys were read, a slice at a time: spread over several events.
  ASSERT_GT(grid->itemCount(), 2 * kSlice);
  EXPECT_GE(keyReads, grid->itemCount());
  EXPECT_LE(perEvent.most(), kSlice);
}

INSTANTIATE_TEST_SUITE_P(Views, ViewFillTest,
                         ::testing::Values(FillCase{kmOpenPosition, lastWorkingDayOffset(), "currency_pairs"},
                                           FillCase{kmCurrencyPosition, lastWorkingDayOffset(), "currency_position"},
                                           FillCase{kmForwardPosition, -6, "position_history"},
                                           FillCase{kmSingleCurrency, -6, "single_currency"},
                                           FillCase{kmDepoPosition, 0, "depo_position"}),
                         [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// The rows the grid reads for their keys, through the view's rewrite.
class RewriteProbe : public views::OpenPosition {
 public:
  using OpenPosition::OpenPosition;
  static inline kv::widgets::ReportGrid* grid = nullptr;
  static inline int keyReads = 0;
  void UnboundChangeData(RowValues& values) override {
    if (grid && !grid->keyColumnsRead().empty()) ++keyReads;
    OpenPosition::UnboundChangeData(values);
  }
};

// Grouping the window by another column reads that column, not the rows (only the
// summary rows, which the view rewrites, are read whole, as shown), and the groups
// show the values as the view rewrites them: the summary rows' dealer cell names the
// pair's first currency.
TEST_F(PositionWindowsTest, CurrencyPairsRegroupReadsTheGroupedCellAndGroupsItsRewrittenValue) {
  Pendrel::setViewFactory([](int type, QObject* parent) -> AnalysisView* {
    return type == kmOpenPosition ? new RewriteProbe(parent) : nullptr;
  });
  control->setWindowType(kmOpenPosition);
  refresh(true, lastWorkingDayOffset());
  kv::widgets::ReportGrid* grid = control->mainTable();
  RewriteProbe::grid = grid;
  RewriteProbe::keyReads = 0;
  const int dealer = grid->columns().item(QStringLiteral("DealerName")).index();
  grid->groups().clear();
  grid->groups().add(dealer);
  grid->ensureLayout();
  RewriteProbe::grid = nullptr;
  EXPECT_EQ(RewriteProbe::keyReads, 0);
  ASSERT_GT(control->BoundView()->NumTable(), 0);
  int summaryRows = 0;
  for (int r = 1; r <= grid->rowCount(); ++r) {
    const QString caption = grid->groupCaption(r);
    if (grid->isGroupItem(r) && caption.startsWith(QStringLiteral("Dealers Name: Ccy1: ")))
      summaryRows += caption.section(QLatin1Char('('), -1).chopped(1).toInt();
  }
  EXPECT_EQ(summaryRows, control->BoundView()->NumTable());
}

}  // namespace
