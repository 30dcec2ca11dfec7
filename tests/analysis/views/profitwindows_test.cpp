// The four profit-and-loss windows in the analysis control, refreshed from the demo
// database, drilled down where they lead to deals, and rendered to pictures.

#include <gtest/gtest.h>

#include <QTest>

#include "analysis/control/pendrel.h"
#include "analysis/control/utils.h"
#include "analysis/windows/frmdetails.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysisservices/services.h"
#include "controlfixture.h"
#include "support/wait.h"
#include "testenv.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;

namespace {

using kvtest::listOfAll;

// The control in its window (the position windows' fixture), with the columns of
// the four views sized anew.
class ProfitWindowsTest : public kvtest::PositionWindowsTest {
 protected:
  void SetUp() override {
    // Columns fit their texts: no width stored by an earlier binding.
    for (const char* app : {"Profit/Loss Depo", "Profit/Loss Depo Range", "Profit/Loss Range", "Profit/Loss Currency"})
      kv::analysisservices::RegistryStore::instance().DeleteKey(Utils::ViewKey(QLatin1String(app)) +
                                                                QStringLiteral("\\Property\\Columns"));
    kvtest::PositionWindowsTest::SetUp();
  }
  // Runs the bound view over days `from` to `to` from today (relative) and waits (the
  // test ends when it cannot).
  void refresh(int from, const kv::Value& to) {
    kvtest::runOrEndTest("refresh", [&] {
      AnalysisView* view = control->BoundView();
      ASSERT_NE(view, nullptr);
      // Binding starts no run of its own.
      ASSERT_FALSE(view->IsRunning());
      kvtest::relativeRangeOfAll(view->Filters(), from, to);
      view->WriteQueryPar(QStringLiteral("Query"));
      view->InitQuPar(QStringLiteral("Query"));
      control->ExecuteToolCommand(control->mainMenu()->tool(QStringLiteral("ID_refresh")));
      KV_ASSERT_WAIT(!view->IsRunning(), 30000);
      QTest::qWait(50);
      EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    });
  }
  // The second total of the profit band shows only in the views that fill it.
  void expectSecondTotal(bool shown) {
    kv::widgets::ToolbarTool* second = control->mainMenu()->tool(QStringLiteral("ID_ProffitWithCommission"));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(control->mainMenu()->band(QStringLiteral("Profit_Loss"))->visible());
    EXPECT_EQ(second->visible(), shown);
    if (shown) {
      EXPECT_NE(second->text(), QString());
    }
  }
  void shoot(const char* name) {
    QTest::qWait(50);
    EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QLatin1String(name))));
  }
  // A double click on grid row `row` opens the detail window over the row's deals.
  frmDetails* drillDown(int row, const char* picture) {
    control->mainTable()->setRow(row);
    control->GridDoubleClick();
    auto* details = qobject_cast<frmDetails*>(control->formDetails());
    if (!details) return nullptr;
    details->resize(900, 360);
    QTest::qWait(50);
    EXPECT_TRUE(details->grab().save(kvtest::screenshotPath(QLatin1String(picture))));
    return details;
  }
};

}  // namespace

TEST_F(ProfitWindowsTest, DepoWindowWithItsDeals) {
  control->setWindowType(kmProfitDepo);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Profit/Loss Depo"));
  refresh(0, kv::Value(QStringLiteral("All")));
  AnalysisView* view = control->BoundView();
  EXPECT_GT(view->NumTable(), 2);
  EXPECT_EQ(control->mainTable()->itemCount(), view->NumTable());
  EXPECT_NE(control->mainMenu()->tool(QStringLiteral("ID_Profit"))->text(), QStringLiteral("0"));
  expectSecondTotal(false);
  shoot("profit_loss_depo");
  // A double click opens the detail window over the first currency's deposits.
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  rs->setAbsolutePosition(1);
  const int deals = rs->value(QStringLiteral("Deals")).toInt32();
  const QString ccy = control->mainTable()->valueListText(control->mainTable()->columns().item(QStringLiteral("Caption")).index(),
                                                          rs->value(QStringLiteral("Caption")));
  frmDetails* details = drillDown(1, "profit_loss_depo_details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->WindowType(), dvCurrencyPair);
  EXPECT_EQ(details->MainTable()->itemCount(), deals);
  EXPECT_EQ(details->windowTitle(), QStringLiteral("Profit/Loss Depo - ") + ccy);
}

TEST_F(ProfitWindowsTest, DepoRangeWindowOverAMonth) {
  control->setWindowType(kmProfitDepoRange);
  refresh(-30, kv::Value(std::int32_t(0)));
  AnalysisView* view = control->BoundView();
  EXPECT_EQ(view->NumTable(), 31);
  expectSecondTotal(false);
  control->mainTable()->expandAll();
  shoot("profit_loss_depo_range");
}

TEST_F(ProfitWindowsTest, RangeWindowWithItsDealers) {
  control->setWindowType(kmProfitRange);
  refresh(-30, kv::Value(std::int32_t(0)));
  AnalysisView* view = control->BoundView();
  EXPECT_GT(view->NumTable(), 5);
  EXPECT_EQ(control->mainTable()->itemCount(), view->NumTable() + 1);
  // All deals of the month, the client deals among them.
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  rs->moveLast();
  ASSERT_TRUE(rs->value(QStringLiteral("Summary")).toBool());
  EXPECT_LT(rs->value(QStringLiteral("ClientCount")).toInt32(), rs->value(QStringLiteral("Deals")).toInt32());
  EXPECT_EQ(rs->value(QStringLiteral("Deals")).toInt32(), view->NumDeal());
  expectSecondTotal(false);
  shoot("profit_loss_range");
}

TEST_F(ProfitWindowsTest, CurrencyWindowWithItsDeals) {
  control->setWindowType(kmProfitCurrency);
  refresh(-5, kv::Value(std::int32_t(0)));
  AnalysisView* view = control->BoundView();
  EXPECT_GT(view->NumTable(), 3);
  expectSecondTotal(true);
  control->mainTable()->expandAll();
  shoot("profit_loss_currency");
  // The first day row of the first currency: its deals in the detail window.
  kv::widgets::ReportGrid* grid = control->mainTable();
  ASSERT_TRUE(grid->isGroupItem(1));
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  rs->setAbsolutePosition(grid->rowIndex(2));
  ASSERT_FALSE(rs->value(QStringLiteral("Summary")).toBool());
  const int deals = rs->value(QStringLiteral("Deals")).toInt32();
  frmDetails* details = drillDown(2, "profit_loss_currency_details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->WindowType(), dvNewDetail);
  EXPECT_EQ(details->MainTable()->itemCount(), deals);
  EXPECT_TRUE(details->windowTitle().endsWith(QLatin1Char(')'))) << details->windowTitle().toStdString();
}
