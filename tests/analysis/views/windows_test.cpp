// The two position windows in the analysis control, refreshed from the demo
// database and rendered to pictures.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

#include "analysis/control/pendrel.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/openposition.h"
#include "analysisservices/services.h"
#include "components/component.h"
#include "plimsor/dravik.h"
#include "plimsor/dravikdialog.h"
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

// --- the printed report -------------------------------------------------------------

// Runs a poppler tool; its standard output.
QByteArray poppler(const QString& tool, const QStringList& args) {
  QProcess p;
  p.start(tool, args);
  if (!p.waitForFinished(60000)) return {};
  return p.readAllStandardOutput();
}

TEST_F(PositionWindowsTest, PrintedReportShowsEveryAmountAndRateWhole) {
  if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) GTEST_SKIP() << "poppler-utils are missing";
  static kv::plimsor::Dravik* engine = nullptr;
  kv::com::Registry::instance().registerFactory(QStringLiteral("Test.Printed"), [] {
    engine = new kv::plimsor::Dravik;
    return engine;
  });
  Pendrel::setReportEngineProgId(QStringLiteral("Test.Printed"));
  QString report;
  kv::plimsor::Dravik::setDialogHook([](kv::plimsor::DravikDialog& d) { return d.choose(QStringLiteral("Default.kvrt")); });
  kv::plimsor::Dravik::setOpenHook([&](const QString& path) { report = path; });
  QStringList errors;
  Pendrel::setReportErrorBox([&](const QString& text, const QString&) { errors << text; });

  control->setWindowType(kmOpenPosition);
  // Deals and summaries, whatever an earlier window left stored.
  control->mainMenu()->item(QStringLiteral("ID_ShowDetails")).setState(1);
  control->mainMenu()->item(QStringLiteral("ID_ShowSummary")).setState(1);
  refresh(true, lastWorkingDayOffset());
  control->mainTable()->expandAll();
  control->mainMenu()->item(QStringLiteral("ID_PrintAll")).click();
  Pendrel::setReportEngineProgId(QStringLiteral("Plimsor.Dravik"));
  kv::com::Registry::instance().unregister(QStringLiteral("Test.Printed"));
  kv::plimsor::Dravik::setDialogHook({});
  kv::plimsor::Dravik::setOpenHook({});
  Pendrel::setReportErrorBox({});
  ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(QFile::exists(report));

  // Every amount and rate the grid shows, summary texts included, stands whole in the
  // printed text; nothing is cut with an ellipsis.
  const QString text = QString::fromUtf8(poppler(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), report, QStringLiteral("-")}));
  ASSERT_FALSE(text.isEmpty());
  EXPECT_FALSE(text.contains(QChar(0x2026))) << "a text is cut";
  kv::ado::RecordsetPtr table = engine->dataTable(0);
  ASSERT_TRUE(table);
  int checked = 0;
  QStringList missing;
  for (kv::ado::Bookmark b : table->visibleRows())
    for (const char* field : {"BuyCcy1", "SellCcy1", "Rate", "BuyCcy2", "SellCcy2", "DealerName", "BankName", "ValueDate1", "Caption"}) {
      const QString shown = table->valueAt(b, table->fieldIndex(QString::fromLatin1(field))).toStringOr();
      if (shown.isEmpty()) continue;
      ++checked;
      if (!text.contains(shown)) missing << shown;
    }
  EXPECT_GT(checked, 100);
  EXPECT_TRUE(missing.isEmpty()) << missing.size() << " texts missing, e.g. " << missing.mid(0, 5).join(QStringLiteral(" | ")).toStdString();
  // The grid's texts: five-decimal rates, pairs by name, the summary lines.
  EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral(R"(\b\d\.\d{5}\b)"))));
  EXPECT_TRUE(text.contains(QStringLiteral("EUR/USD")));
  EXPECT_TRUE(text.contains(QStringLiteral("Sell Rate: ")));
  EXPECT_TRUE(text.contains(QStringLiteral("Summary")));
  const QStringList pageLines = text.split(QLatin1Char('\f'), Qt::SkipEmptyParts);
  ASSERT_GE(pageLines.size(), 1);
  EXPECT_TRUE(text.contains(QStringLiteral("Page 1 of %1").arg(pageLines.size())));
  // The column header on every page; summary rows in a bold face.
  for (const QString& page : pageLines) EXPECT_TRUE(page.contains(QStringLiteral("Dealers Name")));
  EXPECT_TRUE(QString::fromUtf8(poppler(QStringLiteral("pdffonts"), {report})).contains(QStringLiteral("Bold")));
  // Wider than a portrait page: landscape.
  const QString info = QString::fromUtf8(poppler(QStringLiteral("pdfinfo"), {report}));
  const auto size = QRegularExpression(QStringLiteral(R"(Page size:\s+([\d.]+) x ([\d.]+))")).match(info);
  ASSERT_TRUE(size.hasMatch()) << info.toStdString();
  EXPECT_GT(size.captured(1).toDouble(), size.captured(2).toDouble());

  // The first page as a picture.
  const QString shot = kvtest::screenshotPath(QStringLiteral("printed_report_page1"));
  const QString prefix = shot.left(shot.size() - 4);
  poppler(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("80"), QStringLiteral("-f"),
                                       QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-singlefile"),
                                       report, prefix});
  EXPECT_TRUE(QFile::exists(shot));
}

}  // namespace
