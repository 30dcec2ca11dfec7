// The counterparty position and the broker commissions as windows of the real
// analysis control over the demo database, and the deposit and conversion reports
// created by a host and bound to the control: grouping, totals, colours, the
// drill-down to the detail window, rendered to pictures.

#include <gtest/gtest.h>

#include <QTest>

#include <set>

#include "analysis/windows/frmdetails.h"
#include "automation/format.h"
#include "components/dispatch.h"
#include "controlfixture.h"
#include "support/wait.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kvtest::PositionWindowsTest;

namespace {

// Window types a host gives the classes it creates itself.
constexpr int kHostDepoReport = 1070;
constexpr int kHostConversionReport = 1071;

class ReportWindowsTest : public PositionWindowsTest {
 protected:
  void SetUp() override {
    PositionWindowsTest::SetUp();
    // The host creates the two classes without a window type and binds them to
    // the control as the control binds its own.
    Pendrel::setViewFactory([](int type, QObject* parent) -> AnalysisView* {
      if (type == kHostDepoReport) return CreateViewClass(QStringLiteral("DepoReport"), parent);
      if (type == kHostConversionReport) return CreateViewClass(QStringLiteral("ConversionReport"), parent);
      return CreateView(type, parent);
    });
  }
  kv::widgets::ReportGrid* grid() const { return control->mainTable(); }
  // The first data row (1-based, group rows counted) after expanding every group.
  int firstDataRow() const {
    grid()->expandAll();
    for (int row = 1; row <= grid()->rowCount(); ++row)
      if (!grid()->isGroupItem(row)) return row;
    return 0;
  }
  QString valueText(const char* column, const kv::Value& v) const {
    return grid()->valueListText(grid()->columns().item(QLatin1String(column)).index(), v);
  }
  void picture(QWidget* w, const QString& name) {
    QTest::qWait(50);
    EXPECT_TRUE(w->grab().save(kvtest::screenshotPath(name)));
  }
};

TEST_F(ReportWindowsTest, CounterpartyPositionGroupsByBankAndListsARowsDeals) {
  control->setWindowType(kmNetting);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Counterparty Position"));
  refresh(true, 0);
  AnalysisView* view = control->BoundView();
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  // One row per bank and currency, the deals adding up to the run's count; the banks
  // are the groups.
  std::set<int> banks;
  int deals = 0, negative = 0;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    banks.insert(rs->value(QStringLiteral("Caption")).toInt32());
    deals += rs->value(QStringLiteral("Deals")).toInt32();
    if (rs->value(QStringLiteral("Volume")).toDouble() < 0) ++negative;
  }
  EXPECT_EQ(static_cast<int>(banks.size()), view->NumTable());
  EXPECT_EQ(deals, view->NumDeal());
  EXPECT_GT(negative, 0);
  EXPECT_EQ(grid()->groups().count(), 1);
  EXPECT_EQ(grid()->fmtConditions().item(QStringLiteral("Negative")).formatStyle().foreColor().value_or(0), 255);
  const int row = firstDataRow();
  ASSERT_GT(row, 0);
  picture(&host, QStringLiteral("counterparty_position"));

  // "List Deals" on a row: the detail window with that bank's deals in the currency.
  grid()->setRow(row);
  rs->setAbsolutePosition(grid()->rowIndex(row));
  const int rowDeals = rs->value(QStringLiteral("Deals")).toInt32();
  const QString title = valueText("Caption", rs->value(QStringLiteral("Caption"))) + QStringLiteral(" (") +
                        valueText("Ccy", rs->value(QStringLiteral("Ccy"))) + QLatin1Char(')');
  EXPECT_EQ(control->mainMenu()->tool(QStringLiteral("ID_DetailWIndow"))->caption(), QStringLiteral("List Deals"));
  control->GridDoubleClick();
  auto* details = qobject_cast<frmDetails*>(control->formDetails());
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->WindowType(), dvSingleCurrency);
  EXPECT_EQ(details->MainTable()->itemCount(), rowDeals);
  EXPECT_EQ(details->windowTitle(), QStringLiteral("Counterparty Position - ") + title);
  details->resize(900, 360);
  picture(details, QStringLiteral("counterparty_position_details"));
  control->mainMenu()->tool(QStringLiteral("ID_DetailWindow"))->setState(0);

  // Per pair: the currency column lists pairs, "Volume 2" shows, no red.
  control->mainMenu()->tool(QStringLiteral("ID_CurrencyPair"))->setState(1);
  KV_ASSERT_WAIT(!view->IsRunning(), 30000);
  QTest::qWait(50);
  EXPECT_EQ(view->CurrentDet(), dvCurrencyPair);
  EXPECT_GT(view->NumTable(), 0);
  EXPECT_TRUE(grid()->columns().item(QStringLiteral("Volume2")).visible());
  EXPECT_EQ(grid()->fmtConditions().item(QStringLiteral("Negative")).formatStyle().foreColor().value_or(0), 0x80000008LL);
  rs = view->MainRecordset();
  rs->moveFirst();
  EXPECT_TRUE(valueText("Ccy", rs->value(QStringLiteral("Ccy"))).contains(QLatin1Char('/')));
  firstDataRow();
  picture(&host, QStringLiteral("counterparty_position_pairs"));
}

TEST_F(ReportWindowsTest, BrokersPositionShowsDaysPerBrokerAndTheUsdTotal) {
  control->setWindowType(kmBrokerPosition);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Brokers Position"));
  refresh(true, -10);
  AnalysisView* view = control->BoundView();
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  // A "USD Summary" row per broker and day adds up that day's rows; the toolbar
  // total is the sum of every commission row.
  double summaries = 0, rows = 0, day = 0;
  int groups = 0, commissionRows = 0, magenta = 0;
  std::set<int> currencies, brokers;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    brokers.insert(rs->value(QStringLiteral("Caption")).toInt32());
    const double usd = rs->value(QStringLiteral("SumUSD")).toDouble();
    if (rs->value(QStringLiteral("Summary")).toBoolOr(false)) {
      EXPECT_NEAR(usd, day, 0.005);
      summaries += usd;
      day = 0;
      ++groups;
    } else {
      rows += usd;
      day += usd;
      ++commissionRows;
      currencies.insert(rs->value(QStringLiteral("CcyID")).toInt32());
      if (!rs->value(QStringLiteral("RateFound")).toBoolOr(true)) ++magenta;
    }
  }
  EXPECT_EQ(groups, view->NumTable());
  EXPECT_EQ(commissionRows, view->NumDeal());
  EXPECT_GT(currencies.size(), 2u);
  EXPECT_NEAR(summaries, rows, 0.01);
  kv::widgets::ToolbarTool* total = control->mainMenu()->tool(QStringLiteral("ID_Profit"));
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->caption(), QStringLiteral("Commission in USD"));
  EXPECT_EQ(total->text(), kv::formatValue(kv::Value(kv::Currency::fromDouble(rows)), QStringLiteral("#,##0.00")));
  EXPECT_TRUE(total->visible());
  EXPECT_EQ(grid()->groups().count(), 2);
  EXPECT_FALSE(control->mainMenu()->tool(QStringLiteral("ID_DetailWIndow"))->visible());
  // Every broker of the report, the retired EASTGATE (6) among them, is named in the
  // group rows and offered in the broker list of the query panel.
  EXPECT_EQ(brokers.count(6), 1u);
  QStringList offered;
  const kv::Value list = kv::com::getProperty(control->FilterControls()[slotDealer].Common, QStringLiteral("SArrayData"));
  for (const kv::Value& v : list.toArray().cells()) offered << v.toStringOr();
  for (int id : brokers) {
    SCOPED_TRACE(id);
    const QString name = valueText("Caption", kv::Value(std::int32_t(id)));
    EXPECT_FALSE(name.isEmpty());
    EXPECT_NE(name, QString::number(id));
    EXPECT_TRUE(offered.contains(name));
  }
  EXPECT_TRUE(offered.contains(QStringLiteral("EASTGATE")));
  firstDataRow();
  picture(&host, QStringLiteral("brokers_position"));
}

TEST_F(ReportWindowsTest, DepoReportBoundByAHostMarksSummariesAndListsTheirDeposits) {
  control->setWindowType(kHostDepoReport);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Depo Report"));
  AnalysisView* view = control->BoundView();
  ASSERT_NE(view, nullptr);
  QStringList events;
  QObject::connect(control, &Pendrel::InitProgress, [&](short) { events << QStringLiteral("init"); });
  QObject::connect(control, &Pendrel::UnActivProgress, [&] { events << QStringLiteral("end"); });
  refresh(true, -30);
  // The run is synchronous and starts no progress.
  EXPECT_FALSE(events.contains(QStringLiteral("init")));
  EXPECT_TRUE(events.contains(QStringLiteral("end")));
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  rs->clearFilter();
  int summaries = 0, deals = 0;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    if (!rs->value(QStringLiteral("Summary")).toBoolOr(false)) continue;
    ++summaries;
    deals += rs->value(QStringLiteral("Deals")).toInt32();
    EXPECT_EQ(rs->value(QStringLiteral("NegSumm")).toBool(), rs->value(QStringLiteral("Position")).toDouble() < 0);
  }
  // The counts come from the third result set.
  EXPECT_EQ(summaries, view->NumTable());
  EXPECT_EQ(deals, view->NumDeal());
  const int row = firstDataRow();
  ASSERT_GT(row, 0);
  picture(&host, QStringLiteral("depo_report"));

  grid()->setRow(row);
  rs->setAbsolutePosition(grid()->rowIndex(row));
  const int rowDeals = rs->value(QStringLiteral("Deals")).toInt32();
  control->GridDoubleClick();
  auto* details = qobject_cast<frmDetails*>(control->formDetails());
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->WindowType(), dvDepoOnly);
  EXPECT_EQ(details->MainTable()->itemCount(), rowDeals);
  details->resize(900, 360);
  picture(details, QStringLiteral("depo_report_details"));
  control->mainMenu()->tool(QStringLiteral("ID_DetailWindow"))->setState(0);

  // The print copy: every deposit, and a header row per currency.
  view->DetRecordset()->clearFilter();
  kv::ado::RecordsetPtr print = view->GetDetRecForPrint();
  ASSERT_TRUE(print);
  int headers = 0, rows = 0;
  for (print->moveFirst(); !print->eof(); print->moveNext())
    (print->value(QStringLiteral("Summary")).toBool() ? headers : rows)++;
  EXPECT_EQ(rows, view->DetRecordset()->recordCount());
  EXPECT_EQ(headers, view->NumTable());

  // The summary display: summary rows alone, by currency, not grouped.
  control->mainMenu()->tool(QStringLiteral("ID_ShowSummary"))->setState(1);
  QTest::qWait(20);
  if (view->ViewSetting().DisplaySetting == vwSummary) {
    EXPECT_EQ(grid()->itemCount(), summaries);
    EXPECT_EQ(grid()->groups().count(), 0);
    EXPECT_TRUE(grid()->columns().item(QStringLiteral("Caption")).visible());
    picture(&host, QStringLiteral("depo_report_summary"));
  }
}

TEST_F(ReportWindowsTest, ConversionReportBoundByAHostEndsEveryRunEmpty) {
  control->setWindowType(kHostConversionReport);
  EXPECT_EQ(control->App_Name(), QStringLiteral("Conversion Report"));
  AnalysisView* view = control->BoundView();
  ASSERT_NE(view, nullptr);
  // The applied query offers undo in this view.
  EXPECT_TRUE(control->mainMenu()->tool(QStringLiteral("ID_undo"))->enabled());
  QStringList events;
  QObject::connect(control, &Pendrel::UnActivProgress, [&] { events << QStringLiteral("end"); });
  QObject::connect(control, &Pendrel::ReSelectTabl, [&](QString& pair, int deals, int pairs) {
    events << QStringLiteral("reselect '%1' %2 %3").arg(pair).arg(deals).arg(pairs);
  });
  view->StartAnalyser();
  EXPECT_EQ(events, (QStringList{QStringLiteral("end"), QStringLiteral("reselect '' 0 0")}));
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(grid()->itemCount(), 0);
  EXPECT_EQ(grid()->columns().count(), 16);
  for (const char* hidden : {"Caption", "CurrentFilter", "CurrentFilter1"})
    EXPECT_FALSE(grid()->columns().item(QLatin1String(hidden)).visible()) << hidden;
  EXPECT_TRUE(grid()->columns().item(QStringLiteral("Summary")).visible());
  for (const char* t : {"ID_expand", "ID_PrintAll", "ID_ShowSummary"})
    EXPECT_FALSE(control->mainMenu()->tool(QLatin1String(t))->enabled()) << t;
  EXPECT_EQ(view->DetRecordset(), nullptr);
  picture(&host, QStringLiteral("conversion_report"));
}

}  // namespace
