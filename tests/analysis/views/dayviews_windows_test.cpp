// The day-aggregated position windows in the real analysis control, refreshed
// from the demo database: per-day and summary rows, the drill-down to the detail
// window and from there to the deal ticket, rendered to pictures.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include "analysis/windows/frmdetails.h"
#include "analysis/windows/frmticket.h"
#include "controlfixture.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kvtest::findRow;
using kvtest::PositionWindowsTest;

namespace {

struct DayWindowCase {
  int type;
  const char* appName;
  int startOffset;      // the first date of the query
  int detailLayout;
  const char* picture;
};

class DayWindowsTest : public PositionWindowsTest, public ::testing::WithParamInterface<DayWindowCase> {};

// The window with data, a double click on a day row to the detail window with that
// day's deals, the summary row's deals, and the ticket of a deal from there.
TEST_P(DayWindowsTest, RowsDrillDownToTheDetailWindowAndTheTicket) {
  const DayWindowCase& c = GetParam();
  control->setWindowType(c.type);
  EXPECT_EQ(control->App_Name(), QLatin1String(c.appName));
  refresh(true, c.startOffset);
  AnalysisView* view = control->BoundView();
  kv::widgets::ReportGrid* grid = control->mainTable();

  // Per-day rows and one summary row per group; several days in a group.
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  rs->clearFilter();
  int summaries = 0, days = 0, mostDays = 0, run = 0;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    if (rs->value(QStringLiteral("Summary")).toBoolOr(false)) {
      ++summaries;
      mostDays = std::max(mostDays, run);
      run = 0;
    } else {
      ++days;
      ++run;
    }
  }
  EXPECT_EQ(summaries, view->NumTable());
  EXPECT_GT(view->NumTable(), 2);
  EXPECT_GT(mostDays, 1);
  EXPECT_EQ(grid->itemCount(), days + summaries);
  grid->expandAll();
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QLatin1String(c.picture))));

  // A double click on a day row opens the detail window on that day's deals.
  const int dayRow = findRow(grid, view, [](bool summary) { return !summary; });
  ASSERT_GT(dayRow, 0);
  grid->setRow(dayRow);
  rs->setAbsolutePosition(grid->rowIndex(dayRow));
  const int dayDeals = rs->value(QStringLiteral("Deals")).toInt32();
  const QString dayText = rs->value(QStringLiteral("Date")).toString();
  const QString groupText = grid->valueListText(grid->columns().item(QStringLiteral("Caption")).index(),
                                                rs->value(QStringLiteral("Caption")));
  control->GridDoubleClick();
  auto* details = qobject_cast<frmDetails*>(control->formDetails());
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(details->isVisible());
  EXPECT_EQ(details->WindowType(), c.detailLayout);
  EXPECT_EQ(details->windowTitle(), QStringLiteral("%1 - %2 (%3)").arg(QLatin1String(c.appName), groupText, dayText));
  // A row counts deals (legs in Single Currency, where a deal has several).
  // Cash Flow's summary row adds up its days' deals: a swap's or a deposit's
  // second day counts the deal again.
  const auto expectDeals = [&](int deals, bool summary = false) {
    const int shown = details->MainTable()->itemCount();
    if (c.type == kmSingleCurrency || (c.type == kmCashFlow && summary)) {
      EXPECT_GT(shown, 0);
      EXPECT_LE(shown, deals);
    } else {
      EXPECT_EQ(shown, deals);
    }
  };
  expectDeals(dayDeals);
  details->resize(900, 360);
  QTest::qWait(50);
  EXPECT_TRUE(details->grab().save(kvtest::screenshotPath(QLatin1String(c.picture) + QStringLiteral("_details"))));

  // The summary row lists every deal of the group.
  const int summaryRow = findRow(grid, view, [](bool summary) { return summary; });
  ASSERT_GT(summaryRow, 0);
  grid->setRow(summaryRow);
  rs->setAbsolutePosition(grid->rowIndex(summaryRow));
  EXPECT_TRUE(details->windowTitle().endsWith(QStringLiteral(" (Summary)"))) << details->windowTitle().toStdString();
  expectDeals(rs->value(QStringLiteral("Deals")).toInt32(), true);

  // The ticket of the first deal opens from the detail window.
  QStringList ticketMessages;
  details->MainTable()->setRow(1);
  EXPECT_TRUE(kvtest::openTicket(details, QLatin1String(c.picture) + QStringLiteral("_ticket"), ticketMessages));
  EXPECT_TRUE(ticketMessages.isEmpty()) << ticketMessages.join(QLatin1Char('\n')).toStdString();

  // Unchecking the tool closes the window.
  control->mainMenu()->tool(QStringLiteral("ID_DetailWindow"))->setState(0);
  QTest::qWait(20);
  EXPECT_EQ(control->formDetails(), nullptr);
}

// Each display mode shows its rows, and the mode the window closed with comes back
// with it: details only still shows the days.
TEST_P(DayWindowsTest, EachDisplayModeShowsItsRowsAndTheModeIsKeptWhenReopened) {
  const DayWindowCase& c = GetParam();
  control->setWindowType(c.type);
  refresh(true, c.startOffset);
  kvtest::checkWindowDisplayModes(control);
  const int days = control->mainTable()->itemCount();  // details only

  control->Control_Unload();
  delete control;
  control = new Pendrel;
  host.layout()->addWidget(control);
  control->setWindowType(c.type);
  EXPECT_EQ(control->BoundView()->ViewSetting().DisplaySetting, vwDetail);
  EXPECT_EQ(control->mainMenu()->tool(QStringLiteral("ID_ShowDetails"))->state(), 1);
  EXPECT_EQ(control->mainMenu()->tool(QStringLiteral("ID_ShowSummary"))->state(), 0);
  refresh(true, c.startOffset);
  EXPECT_EQ(control->mainTable()->itemCount(), days);
  EXPECT_GT(days, 0);
  control->mainTable()->expandAll();
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QLatin1String(c.picture) + QStringLiteral("_details_only"))));
  // Back to both for the windows that follow.
  control->mainMenu()->tool(QStringLiteral("ID_ShowDetails"))->setState(0);
}

INSTANTIATE_TEST_SUITE_P(
    DayViews, DayWindowsTest,
    ::testing::Values(DayWindowCase{kmForwardPosition, "Position History", -6, dvCurrencyPair, "position_history"},
                      DayWindowCase{kmSingleCurrency, "Single Currency", -6, dvNewDetail, "single_currency"},
                      DayWindowCase{kmDepoPosition, "Depo Position", 0, dvCurrencyPair, "depo_position"},
                      DayWindowCase{kmCashFlow, "Cash Flow", 0, dvNewDetail, "cash_flow"}),
    [](const ::testing::TestParamInfo<DayWindowCase>& info) { return std::string(info.param.picture); });

}  // namespace
