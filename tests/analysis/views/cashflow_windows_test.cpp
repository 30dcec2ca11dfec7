// The dealers report bound to the real analysis control as a host binds it: its
// synchronous run over the demo database, the drill-down to the detail window and
// the print copy of the deals shown there, rendered to a report.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include "analysis/views/dealersreport.h"
#include "controlfixture.h"
#include "automation/format.h"
#include "plimsor/dravik.h"
#include "printedreport.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kvtest::findRow;
using kvtest::listOfAll;
using kvtest::PositionWindowsTest;

namespace {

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
  ASSERT_TRUE(QFile::exists(pdf)) << pdf.toStdString();

  // Every deal's values whole, on the pages of their column parts with the deal's id
  // repeated.
  const kvtest::PrintedReport printed = kvtest::readPrintedReport(pdf);
  const QStringList cut = kvtest::cutTexts(printed);
  EXPECT_TRUE(cut.isEmpty()) << cut.size() << " cut, e.g.\n" << cut.mid(0, 8).join(QLatin1Char('\n')).toStdString();
  std::vector<kvtest::PrintedColumn> columns;
  for (int f = 0; f < copy->fieldCount(); ++f) {
    if (copy->fieldName(f) == QLatin1String("Summary")) continue;
    // Amounts and rates with every decimal they have (as many as the type holds).
    const kv::ado::DataType type = copy->fieldType(f);
    const QString format = type == kv::ado::adCurrency ? QStringLiteral("#,##0.00##")
                           : type == kv::ado::adSingle ? QStringLiteral("#,##0.00####")
                           : type == kv::ado::adDouble || type == kv::ado::adNumeric ? QStringLiteral("#,##0.00######")
                                                                                      : QString();
    columns.push_back({copy->fieldName(f),
                       [copy, f, format](kv::ado::Bookmark b) {
                         const kv::Value v = copy->valueAt(b, f);
                         return format.isEmpty() || v.isNull() ? v.toStringOr() : kv::formatValue(v, format);
                       },
                       columns.empty()});
  }
  int parts = 0;
  const QStringList problems = kvtest::rowProblems(printed, copy, columns, &parts);
  EXPECT_TRUE(problems.isEmpty()) << problems.size() << " problems, e.g.\n"
                                  << problems.mid(0, 8).join(QLatin1Char('\n')).toStdString();
  EXPECT_GT(parts, 1) << "the deals' columns need more than one page's width";
  EXPECT_TRUE(kvtest::renderFirstPage(pdf, kvtest::screenshotPath(QStringLiteral("printed_dealers_copy"))));
  control->mainMenu()->tool(QStringLiteral("ID_DetailWindow"))->setState(0);
}

}  // namespace
