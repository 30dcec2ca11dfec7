// Every report window printed as a dealer prints it (the dealers and deposit reports
// bound as a host binds them): refreshed from the demo database, deals and summaries
// expanded, "Print All" (or "Print Selection") through the report generator with the
// shipped template, the PDF read back. Every value stands whole on the printed pages
// (no ellipsis, nothing beyond the printable width), every row's cells are on one
// line of a page of each column part (the key columns repeated there), every page is
// numbered and carries its column header, and the first page is kept as a picture.
// Profit/Loss at live rates prints the positions it could not value without a value,
// and the words its window shows of them.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "analysis/control/pendrel.h"
#include "analysis/views/profitloss.h"
#include "components/component.h"
#include "controlfixture.h"
#include "plimsor/dravik.h"
#include "plimsor/dravikdialog.h"
#include "printedreport.h"
#include "testenv.h"
#include "widgets/animation.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kvtest::PositionWindowsTest;

namespace {

// A rate source of this process: every pair fed at 2.0, but EUR, whose pair the feed
// has not brought (state 1, no bid, no ask).
class HalfFedRates : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void ShutDown() {}
  Q_INVOKABLE kv::Value GetRate(const QString& ccy, const kv::Value&) {
    const double side = ccy.compare(QLatin1String("EUR"), Qt::CaseInsensitive) == 0 ? -1.0 : 2.0;
    kv::Array a(0, 2);
    a.at(0) = kv::Value(1.0);
    a.at(1) = a.at(2) = kv::Value(side);
    return kv::Value(std::move(a));
  }
};

struct PrintCase {
  const char* name;
  int type;
  int from;
  kv::Value to;
  const char* tool;   // "ID_PrintAll" or "ID_PrintSelection"
  int minParts;       // column parts the report needs at least
  const char* shows;  // a pattern the printed text holds: the grid's formats
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

// Windows that a host binds to a view it creates by class name.
constexpr int kHostDealersReport = 1070;
constexpr int kHostDepoReport = 1071;

class PrintedWindowsTest : public PositionWindowsTest, public ::testing::WithParamInterface<PrintCase> {
 protected:
  static inline kv::plimsor::Dravik* engine = nullptr;
  void SetUp() override {
    PositionWindowsTest::SetUp();
    Pendrel::setViewFactory([](int type, QObject* parent) -> AnalysisView* {
      if (type == kHostDealersReport) return CreateViewClass(QStringLiteral("DealersReport"), parent);
      if (type == kHostDepoReport) return CreateViewClass(QStringLiteral("DepoReport"), parent);
      return CreateView(type, parent);
    });
    // The profit windows run at the server's rates, without a rate source.
    kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), true);
    kv::com::Registry::instance().registerFactory(QStringLiteral("Test.Printed"), [] {
      engine = new kv::plimsor::Dravik;
      return engine;
    });
    Pendrel::setReportEngineProgId(QStringLiteral("Test.Printed"));
    kv::plimsor::Dravik::setDialogHook([this](kv::plimsor::DravikDialog& d) {
      animationPlayed = control->animProgress()->isPlaying();
      // The report goes into the sandbox, not into the program folder's reports.
      engine->setReportFolder(QDir(kvtest::sandboxDir()).filePath(QStringLiteral("Report")));
      return d.choose(QStringLiteral("Default.kvrt"));
    });
    kv::plimsor::Dravik::setOpenHook([this](const QString& path) { report = path; });
    Pendrel::setReportErrorBox([this](const QString& text, const QString&) { errors << text; });
  }
  void TearDown() override {
    Pendrel::setReportEngineProgId(QStringLiteral("Plimsor.Dravik"));
    kv::com::Registry::instance().unregister(QStringLiteral("Test.Printed"));
    kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), false);
    kv::plimsor::Dravik::setDialogHook({});
    kv::plimsor::Dravik::setOpenHook({});
    Pendrel::setReportErrorBox({});
    PositionWindowsTest::TearDown();
  }

  QString report;
  QStringList errors;
  bool animationPlayed = false;
};

TEST_P(PrintedWindowsTest, EveryValuePrintsWholeOnThePagesOfItsColumnPart) {
  const PrintCase& c = GetParam();
  open(c.type, c.from, c.to);
  // The profit windows say once that they have no rate source.
  messages.removeIf([](const QString& m) { return m.startsWith(QLatin1String("Live rates are not available: the rate source could not be started")); });
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  AnalysisView* view = control->BoundView();
  ASSERT_GT(view->NumTable(), 0);
  // Deals and summaries, whatever an earlier window left stored.
  control->mainMenu()->item(QStringLiteral("ID_ShowDetails")).setState(1);
  control->mainMenu()->item(QStringLiteral("ID_ShowSummary")).setState(1);
  control->mainTable()->expandAll();

  control->mainMenu()->item(QLatin1String(c.tool)).click();
  ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(QFile::exists(report)) << "no report written";
  EXPECT_TRUE(animationPlayed) << "the progress animation plays while the report is made";
  EXPECT_FALSE(control->animProgress()->isPlaying());

  const kv::ado::RecordsetPtr table = engine->dataTable(0), layout = engine->dataTable(1);
  ASSERT_TRUE(table && layout);
  ASSERT_GT(table->recordCount(), 0);
  const kvtest::PrintedReport printed = kvtest::readPrintedReport(report);
  ASSERT_FALSE(printed.pages.isEmpty());
  const QStringList cut = kvtest::cutTexts(printed);
  EXPECT_TRUE(cut.isEmpty()) << cut.size() << " cut, e.g.\n" << cut.mid(0, 8).join(QLatin1Char('\n')).toStdString();
  int parts = 0;
  const QStringList problems = kvtest::rowProblems(printed, table, kvtest::gridColumns(table, layout), &parts);
  EXPECT_TRUE(problems.isEmpty()) << problems.size() << " problems, e.g.\n"
                                  << problems.mid(0, 8).join(QLatin1Char('\n')).toStdString();
  EXPECT_GE(parts, c.minParts);
  const QString text = printed.text();
  EXPECT_TRUE(text.contains(QRegularExpression(QLatin1String(c.shows)))) << c.shows;
  // No words of positions left out where the window shows none.
  EXPECT_FALSE(text.contains(QStringLiteral("are not valued")));
  // One date format, the grids'.
  EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral(R"(\b\d{4}-\d\d-\d\d\b)"))));
  // Summary rows in a bold face.
  const int summary = table->fieldIndex(QStringLiteral("Summary"));
  bool anySummary = false;
  for (kv::ado::Bookmark b : table->visibleRows()) anySummary = anySummary || (summary >= 0 && table->valueAt(b, summary).toBoolOr(false));
  if (anySummary) {
    EXPECT_TRUE(QString::fromUtf8(kvtest::poppler(QStringLiteral("pdffonts"), {report})).contains(QStringLiteral("Bold")));
  }
  // A report wider than a portrait page is landscape.
  if (parts > 1) {
    EXPECT_GT(printed.pageWidth, printed.pageHeight);
  }
  EXPECT_TRUE(kvtest::renderFirstPage(report, kvtest::screenshotPath(QStringLiteral("printed_%1").arg(QLatin1String(c.name)))));
}

const kv::Value kAll(QStringLiteral("All"));
const char* const kAmount = R"(\b\d{1,3}(,\d{3})+\.\d\d\b)";

// Profit/Loss at live rates with EUR not fed: the grid shows its positions without a
// current rate and with 0.00 in USD (the field the totals leave out holds 0), and the
// window says beside the totals how many. The printed page shows those positions, and
// EUR's summary, without a value in USD and without a rate (no "0.00000"), and carries
// the same words.
TEST_F(PrintedWindowsTest, PositionsWithoutALiveRatePrintWithoutAValueWithTheWordsOfTheWindow) {
  kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), false);
  kv::com::Registry::instance().registerFactory(QStringLiteral("Ostrel.BaseClass"), [] { return new HalfFedRates; });
  struct Unregister {
    ~Unregister() { kv::com::Registry::instance().unregister(QStringLiteral("Ostrel.BaseClass")); }
  } unregister;
  open(kmProffit, 0, kAll);
  control->mainMenu()->item(QStringLiteral("ID_RateSource")).setState(1);  // live rates
  refreshAndWait();
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  control->mainMenu()->item(QStringLiteral("ID_ShowDetails")).setState(1);
  control->mainMenu()->item(QStringLiteral("ID_ShowSummary")).setState(1);
  control->mainTable()->expandAll();
  const kv::widgets::ToolbarTool* said = control->mainMenu()->tool(QStringLiteral("ID_NotValued"));
  ASSERT_TRUE(said && said->visible());
  const QString words = said->text();
  ASSERT_TRUE(words.endsWith(QStringLiteral(" positions at live rates are not valued: the totals leave them out.")))
      << words.toStdString();

  control->mainMenu()->item(QStringLiteral("ID_PrintAll")).click();
  ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(QFile::exists(report)) << "no report written";
  // What the generator printed: no value in USD where the grid shows no rate, and no
  // rate of 0 on a summary.
  const kv::ado::RecordsetPtr table = engine->dataTable(0), layout = engine->dataTable(1);
  ASSERT_TRUE(table && layout);
  const int ccy = table->fieldIndex(QStringLiteral("Caption")), summary = table->fieldIndex(QStringLiteral("Summary")),
            rate = table->fieldIndex(QStringLiteral("CurrentRate")), usd = table->fieldIndex(QStringLiteral("ProfitLoss"));
  int eurRows = 0, otherRows = 0;
  QStringList wrong;  // rows printed otherwise
  for (kv::ado::Bookmark b : table->visibleRows()) {
    const bool eur = table->valueAt(b, ccy).toStringOr() == QLatin1String("EUR");
    const QString rateText = table->valueAt(b, rate).toStringOr(), usdText = table->valueAt(b, usd).toStringOr();
    ++(eur ? eurRows : otherRows);
    if (eur ? rateText.isEmpty() && usdText.isEmpty() : !rateText.isEmpty() && !usdText.isEmpty()) continue;
    wrong << QStringLiteral("%1 %2: rate \"%3\", in USD \"%4\"")
                 .arg(table->valueAt(b, ccy).toStringOr(), table->valueAt(b, summary).toBoolOr(false) ? "summary" : "row",
                      rateText, usdText);
  }
  EXPECT_TRUE(wrong.isEmpty()) << wrong.size() << " rows, e.g.\n" << wrong.mid(0, 6).join(QLatin1Char('\n')).toStdString();
  EXPECT_GT(eurRows, 1);  // rows and the summary
  EXPECT_GT(otherRows, 1);
  const kvtest::PrintedReport printed = kvtest::readPrintedReport(report);
  ASSERT_FALSE(printed.pages.isEmpty());
  const QStringList problems = kvtest::rowProblems(printed, table, kvtest::gridColumns(table, layout));
  EXPECT_TRUE(problems.isEmpty()) << problems.size() << " problems, e.g.\n"
                                  << problems.mid(0, 8).join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(printed.pages.front().simplified().contains(words)) << printed.pages.front().toStdString();
  EXPECT_FALSE(printed.text().contains(QStringLiteral("0.00000")));
  EXPECT_TRUE(kvtest::renderFirstPage(report, kvtest::screenshotPath(QStringLiteral("printed_profit_loss_not_valued"))));
}

// Profit/Loss at live rates without its rate source (it could not be started): the run
// values at the server's rates and the window says so beside its totals; the printed
// page carries the same words.
TEST_F(PrintedWindowsTest, AWindowAtTheServersRatesForWantOfLiveRatesPrintsItsWords) {
  open(kmProffit, 0, kAll);
  auto* view = qobject_cast<kv::analysis::views::ProfitLossView*>(control->BoundView());
  ASSERT_NE(view, nullptr);
  view->setWithAdminRate(false);  // its tool is disabled without a rate source
  refreshAndWait();
  const kv::widgets::ToolbarTool* said = control->mainMenu()->tool(QStringLiteral("ID_NotValued"));
  ASSERT_TRUE(said && said->visible());
  const QString words = said->text();
  ASSERT_EQ(words, QStringLiteral("Live rates are not available: the rate source could not be started.\n"
                                  "The positions are valued at the rates of the server."));

  control->mainMenu()->item(QStringLiteral("ID_PrintAll")).click();
  ASSERT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(QFile::exists(report)) << "no report written";
  const kvtest::PrintedReport printed = kvtest::readPrintedReport(report);
  ASSERT_FALSE(printed.pages.isEmpty());
  EXPECT_TRUE(printed.pages.front().simplified().contains(words.simplified())) << printed.pages.front().toStdString();
  EXPECT_TRUE(kvtest::renderFirstPage(report, kvtest::screenshotPath(QStringLiteral("printed_profit_loss_server_rates"))));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PrintedWindowsTest,
    ::testing::Values(
        PrintCase{"currency_pairs", kmOpenPosition, kvtest::kLastWorkingDay, kAll, "ID_PrintAll", 1, R"(Sell Rate: \d\.\d{5}\b)"},
        PrintCase{"currency_position", kmCurrencyPosition, kvtest::kLastWorkingDay, kAll, "ID_PrintSelection", 1, kAmount},
        PrintCase{"position_history", kmForwardPosition, 0, kv::Value(std::int32_t(30)), "ID_PrintAll", 1, kAmount},
        PrintCase{"single_currency", kmSingleCurrency, 0, kv::Value(std::int32_t(30)), "ID_PrintAll", 1, kAmount},
        PrintCase{"depo_position", kmDepoPosition, 0, kv::Value(std::int32_t(30)), "ID_PrintAll", 1, kAmount},
        PrintCase{"cash_flow", kmCashFlow, 0, kv::Value(std::int32_t(30)), "ID_PrintAll", 2, kAmount},
        PrintCase{"cash_flow_selection", kmCashFlow, 0, kv::Value(std::int32_t(30)), "ID_PrintSelection", 2, kAmount},
        PrintCase{"dealers_report", kHostDealersReport, 0, kv::Value(std::int32_t(30)), "ID_PrintAll", 2, kAmount},
        PrintCase{"depo_report", kHostDepoReport, -30, kv::Value(std::int32_t(0)), "ID_PrintAll", 1, kAmount},
        PrintCase{"counterparty_position", kmNetting, 0, kAll, "ID_PrintAll", 1, kAmount},
        PrintCase{"brokers_position", kmBrokerPosition, -30, kv::Value(std::int32_t(0)), "ID_PrintAll", 1, kAmount},
        PrintCase{"profit_loss", kmProffit, 0, kAll, "ID_PrintAll", 1, kAmount},
        PrintCase{"profit_loss_usdrub", kmPairCounterparty, 0, kAll, "ID_PrintAll", 1, kAmount},
        PrintCase{"profit_loss_depo", kmProfitDepo, 0, kAll, "ID_PrintAll", 1, kAmount},
        PrintCase{"profit_loss_range", kmProfitRange, -30, kv::Value(std::int32_t(0)), "ID_PrintSelection", 1, kAmount},
        PrintCase{"profit_loss_depo_range", kmProfitDepoRange, -10, kv::Value(std::int32_t(0)), "ID_PrintAll", 1, kAmount},
        PrintCase{"profit_loss_currency", kmProfitCurrency, -30, kv::Value(std::int32_t(0)), "ID_PrintAll", 1, kAmount}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

}  // namespace

#include "printed_windows_test.moc"
