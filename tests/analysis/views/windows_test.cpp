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
#include "testenv.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;

namespace {

int lastWorkingDayOffset() {
  int back = -1;
  while (QDate::currentDate().addDays(back).dayOfWeek() > 5) --back;
  return back;
}

kv::Value listOfAll() {
  kv::Array a(0, 0);
  a.at(0) = kv::Value(QStringLiteral("All"));
  return kv::Value(std::move(a));
}

class PositionWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::useDemoDatabase(QStringLiteral("windows.db"), 6000);
    kv::analysisservices::MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
    Pendrel::setViewFactory([](int type, QObject* parent) { return CreateView(type, parent); });
    host.resize(1280, 640);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    control = new Pendrel;
    layout->addWidget(control);
    host.show();
  }
  void TearDown() override {
    control->Control_Unload();
    Pendrel::setViewFactory({});
    kv::analysisservices::MessageReporter::setHook(nullptr);
  }
  // Runs the bound view with the given first date and waits for its rows.
  void refresh(bool relative, int offset) {
    AnalysisView* view = control->BoundView();
    ASSERT_NE(view, nullptr);
    FilterValues& f = view->Filters();
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Pair2, &f.Status, &f.TCID, &f.Client}) *v = listOfAll();
    f.KeyArray = kv::Value();
    f.Relative = relative;
    f.ValLong = kv::Value(std::int32_t(offset));
    f.ValDate = kv::Value(kv::Date::fromSerial(kv::Date::today().day() + offset));
    f.EndDate = f.EndLong = kv::Value(QStringLiteral("All"));
    // The query becomes the applied one and the panel shows it.
    view->WriteQueryPar(QStringLiteral("Query"));
    view->InitQuPar(QStringLiteral("Query"));
    view->StartAnalyser();
    QTRY_VERIFY_WITH_TIMEOUT(!view->IsRunning(), 30000);
    QTest::qWait(50);
    ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    ASSERT_GT(view->NumTable(), 0);
  }

  QWidget host;
  Pendrel* control = nullptr;
  QStringList messages;
};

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
