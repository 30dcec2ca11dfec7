// The position windows in the analysis control, refreshed from the demo database
// and rendered to pictures; the day views drill down to the detail window and the
// deal ticket.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

#include "analysis/control/pendrel.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/dealersreport.h"
#include "analysis/views/openposition.h"
#include "analysis/windows/frmdetails.h"
#include "analysis/windows/frmticket.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "plimsor/dravik.h"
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
    setDetailWindowFactory([] { return CreateFrmDetails(); });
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
    setDetailWindowFactory({});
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

// --- the day views and their drill-down ----------------------------------------------

// The first grid row (1-based, group rows counted) whose record satisfies `want`.
int findRow(kv::widgets::ReportGrid* grid, AnalysisView* view, const std::function<bool(bool summary)>& want) {
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  for (int row = 1; row <= grid->rowCount(); ++row) {
    if (grid->isGroupItem(row)) continue;
    rs->setAbsolutePosition(grid->rowIndex(row));
    if (want(rs->value(QStringLiteral("Summary")).toBoolOr(false))) return row;
  }
  return 0;
}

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
  frmTicket::setMessageBox([&](const QString& text) { ticketMessages << text; });
  details->MainTable()->setRow(1);
  bool shown = false;
  QTimer::singleShot(100, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* ticket = qobject_cast<frmTicket*>(w);
      if (!ticket || !ticket->isVisible()) continue;
      shown = true;
      EXPECT_TRUE(ticket->grab().save(kvtest::screenshotPath(QLatin1String(c.picture) + QStringLiteral("_ticket"))));
      ticket->close();
    }
  });
  details->onDblClick();
  frmTicket::setMessageBox({});
  EXPECT_TRUE(shown);
  EXPECT_TRUE(ticketMessages.isEmpty()) << ticketMessages.join(QLatin1Char('\n')).toStdString();

  // Unchecking the tool closes the window.
  control->mainMenu()->tool(QStringLiteral("ID_DetailWindow"))->setState(0);
  QTest::qWait(20);
  EXPECT_EQ(control->formDetails(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    DayViews, DayWindowsTest,
    ::testing::Values(DayWindowCase{kmForwardPosition, "Position History", -6, dvCurrencyPair, "position_history"},
                      DayWindowCase{kmSingleCurrency, "Single Currency", -6, dvNewDetail, "single_currency"},
                      DayWindowCase{kmDepoPosition, "Depo Position", 0, dvCurrencyPair, "depo_position"},
                      DayWindowCase{kmCashFlow, "Cash Flow", 0, dvNewDetail, "cash_flow"}),
    [](const ::testing::TestParamInfo<DayWindowCase>& info) { return std::string(info.param.picture); });

// The dealers report, which no window type creates: a host creates it and the
// control binds it as its own view. Its run is synchronous; the copy of the deals
// the detail window shows goes to the report generator.
TEST_F(PositionWindowsTest, DealersReportRunsSynchronouslyAndPrintsTheDealsOfARow) {
  Pendrel::setViewFactory([](int type, QObject* parent) -> AnalysisView* {
    return type == kmCashFlow ? new views::DealersReport(parent) : nullptr;
  });
  control->setWindowType(kmCashFlow);
  auto* view = qobject_cast<views::DealersReport*>(control->BoundView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Dealers Report"));
  EXPECT_EQ(view->GetDetRecForPrint()->recordCount(), 0) << "no deals before the first run";
  int inits = 0, ends = 0;
  QObject::connect(control, &Pendrel::InitProgress, [&](short) { ++inits; });
  QObject::connect(control, &Pendrel::UnActivProgress, [&] { ++ends; });

  FilterValues& f = view->Filters();
  for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Status, &f.LoroNostro}) *v = listOfAll();
  f.Relative = true;
  f.ValLong = kv::Value(std::int32_t(0));
  f.ValDate = kv::Value(kv::Date::fromSerial(kv::Date::today().day()));
  f.EndDate = f.EndLong = kv::Value(QStringLiteral("All"));
  view->StartAnalyser();
  // The rows are there when StartAnalyser returns.
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  ASSERT_GT(view->NumTable(), 1);
  EXPECT_EQ(inits, 0);
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(view->DetRecordset());
  EXPECT_EQ(view->NumDeal(), view->DetRecordset()->recordCount() - view->NumTable());
  kv::widgets::ReportGrid* grid = control->mainTable();
  grid->expandAll();
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("dealers_report"))));

  // The deals of a day row, through the detail window, make the print copy.
  const int dayRow = findRow(grid, view, [](bool summary) { return !summary; });
  ASSERT_GT(dayRow, 0);
  grid->setRow(dayRow);
  control->GridDoubleClick();
  ASSERT_NE(control->formDetails(), nullptr);
  const kv::ado::RecordsetPtr deals = view->DetRecordset();
  const int shown = deals->recordCount();
  ASSERT_GT(shown, 0);
  kv::ado::RecordsetPtr copy = view->GetDetRecForPrint();
  ASSERT_EQ(copy->recordCount(), shown);
  ASSERT_EQ(copy->fieldCount(), deals->fieldCount() + 1);
  EXPECT_EQ(copy->fieldName(copy->fieldCount() - 1), QStringLiteral("Summary"));
  std::vector<kv::ado::Bookmark> rows = deals->visibleRows();
  copy->moveFirst();
  for (kv::ado::Bookmark b : rows) {
    EXPECT_EQ(copy->value(QStringLiteral("TicketNum")).toInt32(), deals->valueAt(b, deals->fieldIndex(QStringLiteral("TicketNum"))).toInt32());
    EXPECT_FALSE(copy->value(QStringLiteral("Summary")).toBool());
    copy->moveNext();
  }
  EXPECT_EQ(copy->fieldType(copy->fieldIndex(QStringLiteral("Summary"))), kv::ado::adBoolean);

  kv::plimsor::Dravik engine;
  engine.setReportFolder(QDir(kvtest::sandboxDir()).filePath(QStringLiteral("Report")));
  engine.setTemplateName(QStringLiteral("Default"));
  engine.setFilterText(0, QStringLiteral("Dealers Report"));
  engine.setDataTable(0, copy);
  const QString pdf = engine.generate();
  EXPECT_TRUE(QFile::exists(pdf)) << pdf.toStdString();
  EXPECT_GT(QFileInfo(pdf).size(), 1000);
  control->mainMenu()->tool(QStringLiteral("ID_DetailWindow"))->setState(0);
}

}  // namespace
