// The two position windows in the analysis control, refreshed from the demo
// database and rendered to pictures.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QVBoxLayout>

#include "analysis/control/pendrel.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/openposition.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "controlfixture.h"
#include "testenv.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;
using kvtest::lastWorkingDayOffset;
using kvtest::PositionWindowsTest;

namespace {

TEST_F(PositionWindowsTest, CurrencyPairsWindowWithData) {
  control->setWindowType(kmOpenPosition);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Currency Pairs"));
  refresh(true, lastWorkingDayOffset());
  AnalysisView* view = control->BoundView();
  kv::widgets::ReportGrid* grid = control->mainTable();
  EXPECT_EQ(grid->itemCount(), view->NumDeal() + view->NumTable());
  grid->expandAll();
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("currency_pairs"))));

  AllSettings s = view->ViewSetting();
  s.DisplaySetting = vwSummary;
  view->setViewSetting(s);
  view->RebindTable();
  EXPECT_EQ(grid->itemCount(), view->NumTable());
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("currency_pairs_summary"))));
}

TEST_F(PositionWindowsTest, CurrencyPositionWindowWithData) {
  control->setWindowType(kmCurrencyPosition);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Currency Position"));
  // A report date a few working days back: the spot legs of the days before.
  refresh(true, lastWorkingDayOffset());
  AnalysisView* view = control->BoundView();
  kv::widgets::ReportGrid* grid = control->mainTable();
  EXPECT_EQ(grid->itemCount(), view->NumDeal() + view->NumTable());
  grid->expandAll();
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("currency_position"))));
}

}  // namespace
