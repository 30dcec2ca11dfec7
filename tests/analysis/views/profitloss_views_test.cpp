// The two profit-and-loss windows in the real analysis control over the demo
// database: binding with and without the rate source, a refresh at the server's
// rates and at live rates, the totals on the toolbar, the rates window's tools and
// RateClose, the filter state handed to the server, the deals behind a row, and
// pictures of both windows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <map>

#include "analysis/control/utils.h"
#include "analysis/views/profitloss.h"
#include "analysis/windows/frmdetails.h"
#include "automation/format.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "controlfixture.h"
#include "support/automationerror.h"
#include "support/gridtext.h"
#include "support/wait.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using namespace kv::analysis::views;
using kvtest::PositionWindowsTest;

namespace {

// A rate source of this process in place of the program: mid rates a little apart
// from the demo's administrative rates, so that live values differ from the
// server's; -1 for the currencies it is told not to know.
class FakeBaseClass : public QObject {
  Q_OBJECT
 public:
  static inline int created = 0, shows = 0, hides = 0, shutDowns = 0, asked = 0;
  static inline FakeBaseClass* last = nullptr;
  static inline QStringList unknown;
  static inline int failFrom = -1;  // the question that fails (0-based), -1 none
  static inline int failNumber = 462;  // and its error: 462 the server did not answer
  // When set, the answer for every currency, but those of `answers`.
  static inline std::vector<double> everyAnswer;
  static inline std::map<QString, std::vector<double>> answers;
  FakeBaseClass() {
    ++created;
    last = this;
  }
  ~FakeBaseClass() override {
    if (last == this) last = nullptr;
  }
  Q_INVOKABLE void Show() { ++shows; }
  Q_INVOKABLE void Hide() { ++hides; }
  Q_INVOKABLE void ShutDown() { ++shutDowns; }
  Q_INVOKABLE kv::Value GetRate(const QString& ccy, const kv::Value& date) {
    Q_UNUSED(date)
    if (failFrom >= 0 && asked >= failFrom) throw kv::AutomationError(failNumber, QStringLiteral("org.freedesktop.DBus.Error.NoReply"));
    ++asked;
    if (const auto it = answers.find(ccy.toUpper()); it != answers.end()) return answerOf(it->second);
    if (!everyAnswer.empty()) return answerOf(everyAnswer);
    static const std::map<QString, double> kMid = {{"EUR", 1.1}, {"GBP", 1.3}, {"AUD", 0.65}, {"RUB", 90.0},
                                                   {"RUR", 90.0}, {"JPY", 150.0}, {"CHF", 0.9}};
    kv::Array a(0, 2);
    const auto it = kMid.find(ccy.toUpper());
    const bool known = it != kMid.end() && !unknown.contains(ccy.toUpper());
    const double mid = known ? it->second : 2.0;
    a.at(0) = kv::Value(1.0);
    a.at(1) = kv::Value(known || it == kMid.end() ? mid : -1.0);
    a.at(2) = kv::Value(known || it == kMid.end() ? mid : -1.0);
    return kv::Value(std::move(a));
  }
  static kv::Value answerOf(const std::vector<double>& answer) {
    kv::Array a(0, 2);
    for (std::int32_t i = 0; i < 3; ++i) a.at(i) = kv::Value(answer.at(static_cast<std::size_t>(i)));
    return kv::Value(std::move(a));
  }
 signals:
  void RateClose();
};

class ProfitLossWindowsTest : public PositionWindowsTest {
 protected:
  void SetUp() override {
    PositionWindowsTest::SetUp();
    FakeBaseClass::created = FakeBaseClass::shows = FakeBaseClass::hides = FakeBaseClass::shutDowns =
        FakeBaseClass::asked = 0;
    FakeBaseClass::unknown.clear();
    FakeBaseClass::failFrom = -1;
    FakeBaseClass::failNumber = 462;
    FakeBaseClass::everyAnswer.clear();
    FakeBaseClass::answers.clear();
    kv::com::Registry::instance().registerFactory(
        QStringLiteral("Ostrel.BaseClass"), [] { return new FakeBaseClass; },
        QStringLiteral("{DCB979CA-DBDB-11D3-9934-00A0C941A55C}"));
  }
  void TearDown() override {
    PositionWindowsTest::TearDown();
    kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), false);
    kv::com::Registry::instance().unregister(QStringLiteral("Ostrel.BaseClass"));
  }
  kv::widgets::ToolbarTool* tool(const char* key) { return control->mainMenu()->tool(QString::fromLatin1(key)); }
  // The words the window shows beside its totals (empty while their band is hidden).
  QString besideTheTotals() {
    const kv::widgets::ToolbarTool* t = tool("ID_NotValued");
    return t->visible() && control->mainMenu()->band(QStringLiteral("NotValued"))->visible() ? t->text() : QString();
  }
  void pictures(const QString& name) { kvtest::narrowAndWidePictures(host, name, host.size()); }
  // A state tool's change runs its command, as a click does.
  void click(const char* key, int state) { tool(key)->setState(state); }
  ProfitLossView* view() { return qobject_cast<ProfitLossView*>(control->BoundView()); }
  // Every detail row's ProfitLoss, by currency id and day.
  std::map<std::pair<int, double>, kv::Currency> detailValues() {
    std::map<std::pair<int, double>, kv::Currency> out;
    kv::ado::RecordsetPtr rs = view()->MainRecordset();
    rs->clearFilter();
    for (rs->moveFirst(); !rs->eof(); rs->moveNext())
      if (!rs->value(QStringLiteral("Summary")).toBool())
        out[{rs->value(QStringLiteral("Caption")).toInt32(), rs->value(QStringLiteral("ValDate")).toDate().serial}] =
            rs->value(QStringLiteral("ProfitLoss")).toCurrency();
    return out;
  }
};

struct WindowCase {
  int type;
  const char* appName;
  const char* picture;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.appName; }

class ProfitLossWindowCases : public ProfitLossWindowsTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ProfitLossWindowCases, AdministrativeThenLiveRatesWithTotalsOnTheToolbar) {
  const WindowCase& c = GetParam();
  control->setWindowType(c.type);
  ASSERT_NE(view(), nullptr);
  EXPECT_EQ(control->App_Name(), QLatin1String(c.appName));
  EXPECT_EQ(FakeBaseClass::created, 1);
  EXPECT_TRUE(view()->WithAdminRate());
  EXPECT_TRUE(tool("ID_ReutersRate")->enabled());
  EXPECT_TRUE(tool("ID_RateSource")->enabled());

  refresh(true, 0);
  EXPECT_EQ(FakeBaseClass::asked, 0);  // the server's rates
  const auto admin = detailValues();
  ASSERT_FALSE(admin.empty());
  const auto shown = [&](const char* key) { return tool(key)->text(); };
  const kv::Currency total = view()->TotalProfitLoss();
  EXPECT_EQ(shown("ID_Profit"), kv::formatValue(kv::Value(total), QStringLiteral("#,##0.00")));
  EXPECT_EQ(tool("ID_Profit")->foreColor(), total.scaled < 0 ? 255 : 0x80000008);
  const kv::Currency net = total - view()->CurComUSD();
  EXPECT_EQ(shown("ID_ProffitWithCommission"), kv::formatValue(kv::Value(net), QStringLiteral("#,##0.00")));
  if (c.type == kmPairCounterparty) {
    // The USD/RUB book holds dollars and roubles only.
    for (const auto& [key, pl] : admin) EXPECT_TRUE(key.first == 840 || key.first == 643 || key.first == 810 || key.first == 997) << key.first;
  }

  // Live rates: the rate source is asked once per row of a currency other than USD.
  click("ID_RateSource", 1);
  EXPECT_FALSE(view()->WithAdminRate());
  refresh(true, 0);
  EXPECT_GT(FakeBaseClass::asked, 0);
  const auto live = detailValues();
  int differ = 0;
  for (const auto& [key, pl] : live)
    if (key.first != 840 && admin.count(key) && admin.at(key) != pl) ++differ;
  EXPECT_GT(differ, 0);
  control->ExecuteToolCommand(tool("ID_expand"));
  control->setFocus();
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QLatin1String(c.picture))));

  // The rates window: shown and hidden from the tool; a user close unpresses it.
  click("ID_ReutersRate", 1);
  EXPECT_EQ(FakeBaseClass::shows, 1);
  ASSERT_NE(FakeBaseClass::last, nullptr);
  emit FakeBaseClass::last->RateClose();
  EXPECT_EQ(tool("ID_ReutersRate")->state(), 0);
  EXPECT_NE(view()->ReutersRate(), nullptr);  // kept: later runs still ask it
  click("ID_ReutersRate", 1);
  click("ID_ReutersRate", 0);
  EXPECT_EQ(FakeBaseClass::shows, 2);
  EXPECT_EQ(FakeBaseClass::hides, 2);  // the unpressed tool hid it once more

  // Unloading shuts the rate source down.
  control->Control_Unload();
  EXPECT_EQ(FakeBaseClass::shutDowns, 1);
}

// The day cell of a summary row reads "Summary"; the detail window names the
// currency and the row's day (or "Summary"), a currency's group row the currency
// alone. Each display mode shows its rows; the rows stay whole in DisplayRecordset.
TEST_P(ProfitLossWindowCases, SummaryRowsReadSummaryAndTheDetailWindowNamesEachRow) {
  const WindowCase& c = GetParam();
  control->setWindowType(c.type);
  refresh(true, 0);
  kv::widgets::ReportGrid* grid = control->mainTable();
  grid->expandAll();
  const int valDate = grid->columns().item(QStringLiteral("ValDate")).index();
  const int dataRow = kvtest::findRow(grid, view(), [](bool summary) { return !summary; });
  const int summaryRow = kvtest::findRow(grid, view(), [](bool summary) { return summary; });
  ASSERT_GT(dataRow, 0);
  ASSERT_GT(summaryRow, 0);
  const QString day = grid->cellText(grid->rowIndex(dataRow), valDate);
  EXPECT_FALSE(day.isEmpty());
  EXPECT_NE(day, QStringLiteral("Summary"));
  EXPECT_EQ(grid->cellText(grid->rowIndex(summaryRow), valDate), QStringLiteral("Summary"));

  grid->setRow(dataRow);
  control->GridDoubleClick();
  auto* details = qobject_cast<frmDetails*>(control->formDetails());
  ASSERT_NE(details, nullptr);
  const QString prefix = QLatin1String(c.appName) + QStringLiteral(" - ");
  kv::ado::RecordsetPtr rs = view()->MainRecordset();
  rs->setAbsolutePosition(grid->rowIndex(dataRow));
  const QString ccy = grid->valueListText(grid->columns().item(QStringLiteral("Caption")).index(), rs->value(QStringLiteral("Caption")));
  const QString title = details->windowTitle();
  EXPECT_TRUE(title.startsWith(prefix + ccy + QStringLiteral(" (")) && title.endsWith(QLatin1Char(')')) &&
              !title.contains(QStringLiteral("Summary")))
      << title.toStdString();
  EXPECT_GT(details->MainTable()->itemCount(), 0);
  grid->setRow(summaryRow);
  EXPECT_TRUE(details->windowTitle().endsWith(QStringLiteral(" (Summary)"))) << details->windowTitle().toStdString();
  EXPECT_GT(details->MainTable()->itemCount(), 0);
  ASSERT_TRUE(grid->isGroupItem(1));
  grid->setRow(1);
  EXPECT_EQ(details->windowTitle().count(QLatin1Char('(')), 0) << details->windowTitle().toStdString();
  EXPECT_EQ(details->MainTable()->itemCount(), 0);
  tool("ID_DetailWIndow")->setState(0);

  kvtest::checkWindowDisplayModes(control);  // ends with details only
  // By name: every row in DisplayRecordset, the details in MainRecordset.
  const kv::Value all = kv::com::getProperty(view(), QStringLiteral("DisplayRecordset"));
  const kv::Value shown = kv::com::getProperty(view(), QStringLiteral("MainRecordset"));
  ASSERT_TRUE(all.toObject() && shown.toObject());
  EXPECT_EQ(kv::com::getProperty(all.toObject(), QStringLiteral("RecordCount")).toInt32(),
            grid->itemCount() + view()->NumTable());
  EXPECT_EQ(kv::com::getProperty(shown.toObject(), QStringLiteral("RecordCount")).toInt32(), grid->itemCount());
  kv::com::setProperty(view(), QStringLiteral("PLSQLWhere"), kv::Value(QStringLiteral("Ccy = 978")));
  EXPECT_EQ(kv::com::getProperty(view(), QStringLiteral("PLSQLWhere")).toString(), QStringLiteral("Ccy = 978"));
  tool("ID_ShowDetails")->setState(0);
}

// The record accessor by name: "Profit/Loss" answers a slot outside 0 to 17 with an
// empty record and stores nothing there; the USD/RUB book raises error 9.
TEST_P(ProfitLossWindowCases, QPControlOutsideTheSlotsByName) {
  const WindowCase& c = GetParam();
  control->setWindowType(c.type);
  const bool lenient = c.type == kmProffit;
  const kv::Value slot8 = kv::com::getProperty(view(), QStringLiteral("QPControl"), {kv::Value(std::int16_t(8))});
  for (int index : {18, -1}) {
    SCOPED_TRACE(index);
    const kv::Value i(static_cast<std::int16_t>(index));
    kv::Value record;
    EXPECT_EQ(kvtest::errorNumber([&] { record = kv::com::getProperty(view(), QStringLiteral("QPControl"), {i}); }),
              lenient ? 0 : 9);
    EXPECT_EQ(kvtest::errorNumber([&] { kv::com::setProperty(view(), QStringLiteral("QPControl"), slot8, {i}); }),
              lenient ? 0 : 9);
    if (lenient) {
      ASSERT_TRUE(record.toObject());
      EXPECT_FALSE(kv::com::getProperty(record.toObject(), QStringLiteral("Enabled")).toBool());
      EXPECT_EQ(kv::com::getProperty(record.toObject(), QStringLiteral("Common")).toObject(), nullptr);
    }
  }
  // The slots themselves are untouched.
  for (int index = 0; index < kFilterSlots; ++index)
    EXPECT_EQ(view()->QPControl(index).Common.data(), control->FilterControls()[index].Common.data()) << index;
}

// "Profit/Loss" logs the steps of its binding and of a run; the USD/RUB book writes
// no line.
TEST_P(ProfitLossWindowCases, TheLogFollowsTheBindingAndTheRun) {
  const WindowCase& c = GetParam();
  kv::analysisservices::UserContext& context = kv::analysisservices::UserContext::instance();
  context.clearLog();
  control->setWindowType(c.type);
  refresh(true, 0);
  QStringList lines;
  for (const auto& e : context.logEntries())
    if (e.number == 0) lines << e.text;
  const QStringList steps = {"Start Set Util", "Start ReutersRate", "End ReutersRate", "End Set Util",
                             "Start Get Recordset", "Start Get Connect", "End Get Connect", "End Get Recordset",
                             "AsConnect_ExecuteComplete", "End AsConnect_ExecuteComplete"};
  if (c.type == kmProffit) {
    EXPECT_EQ(lines, steps);
  } else {
    for (const QString& step : steps) EXPECT_FALSE(lines.contains(step)) << step.toStdString();
  }
}

// Amounts in the billions (roubles and yen) stand whole in columns fitted to them.
TEST_P(ProfitLossWindowCases, EveryAmountStandsWhole) {
  const WindowCase& c = GetParam();
  kv::analysisservices::RegistryStore::instance().DeleteKey(Utils::ViewKey(QLatin1String(c.appName)) +
                                                            QStringLiteral("\\Property\\Columns"));
  control->setWindowType(c.type);
  // Both kinds of rows, whatever display mode an earlier window stored.
  tool("ID_ShowDetails")->setState(0);
  tool("ID_ShowSummary")->setState(0);
  refresh(true, 0);
  kv::widgets::ReportGrid* grid = control->mainTable();
  KV_ASSERT_WAIT(!grid->rowsPending(), 30000);
  // The report holds amounts of ten digits and more.
  double largest = 0;
  kv::ado::RecordsetPtr rs = view()->DisplayRecordset()->clone();
  for (rs->moveFirst(); !rs->eof(); rs->moveNext())
    for (const char* f : {"Sell", "Buy", "OpenPosition"})
      largest = std::max(largest, std::abs(rs->value(QLatin1String(f)).toDoubleOr(0)));
  EXPECT_GE(largest, 1e9);
  control->mainMenu()->item(QStringLiteral("ID_expand")).click();
  const QStringList cut = kvtest::elidedCellsOfEveryScreen(*grid);
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  grid->setFirstRow(1);
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QLatin1String(c.picture) + QStringLiteral("_whole"))));
}

// Whatever leaves positions at live rates without a rate (pairs the rate source has
// just added, manual rows without a rate, a feed without fresh rates), every run says
// beside the totals how many and that the totals leave them out, with the count of the
// rows the grid shows without a rate, in the detail and the summary display. A box
// tells the feed going from fresh rates to none, once per drop: not the pairs just
// subscribed and not yet fed, nor the runs while it stays down.
TEST_P(ProfitLossWindowCases, EveryRunSaysBesideTheTotalsHowManyPositionsTheyLeaveOut) {
  const WindowCase& c = GetParam();
  control->setWindowType(c.type);
  click("ID_RateSource", 1);
  const std::vector<double> added{0, -1, -1}, awaited{1, -1, -1}, fed{1, 2, 2};
  struct Step {
    const char* name;
    std::vector<double> every;
    std::map<QString, std::vector<double>> answers;
    bool box;
  } steps[] = {
      {"the first run: every pair new to the rate source", added, {}, false},
      {"the next run: the pairs subscribed, none fed yet", awaited, {}, false},
      {"EUR not fed yet, the others fed", fed, {{"EUR", awaited}}, false},
      {"the feed dropped: no fresh rates", awaited, {}, true},
      {"the same at the next auto-refresh", awaited, {}, false},
      {"fed again, EUR a manual row without a rate", fed, {{"EUR", added}}, false},
      {"the feed dropped again", awaited, {}, true},
      {"every pair fed", fed, {}, false},
  };
  kv::widgets::ReportGrid* grid = control->mainTable();
  kv::widgets::ToolbarTool* said = tool("ID_NotValued");
  ASSERT_NE(said, nullptr);
  const QRegularExpression statement(
      QStringLiteral("^(\\d+) of the (\\d+) positions at live rates are not valued: the totals leave them out\\.$"));
  const auto statedCount = [&]() -> int {
    if (!said->visible() || !control->mainMenu()->band(QStringLiteral("NotValued"))->visible()) return 0;
    const auto m = statement.match(said->text());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FakeBaseClass::everyAnswer = step.every;
    FakeBaseClass::answers = step.answers;
    messages.clear();
    tool("ID_ShowDetails")->setState(1);
    tool("ID_ShowSummary")->setState(0);
    refresh(true, 0, step.box ? 1 : 0);
    // The rows the grid shows without a current rate.
    const int rateColumn = grid->columns().item(QStringLiteral("CurrentRate")).index();
    int unvalued = 0, rows = grid->itemCount();
    for (int i = 1; i <= rows; ++i) unvalued += grid->cellText(i, rateColumn).isEmpty() ? 1 : 0;
    ASSERT_GT(rows, 0);
    EXPECT_EQ(statedCount(), unvalued) << said->text().toStdString();
    if (unvalued > 0) {
      EXPECT_EQ(said->foreColor(), 0xFF00FF);  // the colour of the rows without a rate
      EXPECT_FALSE(said->toolTipText().isEmpty());
    }
    if (step.box) {
      ASSERT_EQ(messages.size(), 1);
      EXPECT_TRUE(messages.front().startsWith(QStringLiteral("Live rates are not available: the rate source has no fresh "
                                                             "rates from its feed.\r")))
          << messages.front().toStdString();
      EXPECT_TRUE(messages.front().endsWith(QStringLiteral("positions at live rates are not valued.")))
          << messages.front().toStdString();
      if (messages.front().contains(QStringLiteral(" of the "))) {
        EXPECT_TRUE(messages.front().contains(QStringLiteral("\r%1 of the ").arg(unvalued))) << messages.front().toStdString();
      }
    } else {
      EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    }
    // Summaries only: the same words beside the totals.
    tool("ID_ShowDetails")->setState(0);
    tool("ID_ShowSummary")->setState(1);
    EXPECT_EQ(statedCount(), unvalued);
    if (unvalued > 0 && step.box) {
      EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QLatin1String(c.picture) + QStringLiteral("_not_valued"))));
    }
  }
  tool("ID_ShowDetails")->setState(1);
  tool("ID_ShowSummary")->setState(0);
}

INSTANTIATE_TEST_SUITE_P(Windows, ProfitLossWindowCases,
                         ::testing::Values(WindowCase{kmProffit, "Profit/Loss", "profit_loss_live"},
                                           WindowCase{kmPairCounterparty, "Profit/Loss USD/RUB",
                                                      "profit_loss_usdrub_live"}));

// Rows of a pair that the rate source feeds but answers without a rate (not fed yet,
// while its other pairs are): not valued, no current rate, and no box (the feed is up).
TEST_F(ProfitLossWindowsTest, RowsWithoutALiveRateShowNoRate) {
  FakeBaseClass::unknown = {"EUR"};
  control->setWindowType(kmProffit);
  click("ID_RateSource", 1);
  refresh(true, 0);
  kv::ado::RecordsetPtr rs = view()->MainRecordset();
  rs->clearFilter();
  int eurRows = 0;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    if (rs->value(QStringLiteral("Caption")).toInt32() != 978 || rs->value(QStringLiteral("Summary")).toBool()) continue;
    ++eurRows;
    EXPECT_FALSE(rs->value(QStringLiteral("RateFound")).toBool());
    EXPECT_EQ(rs->value(QStringLiteral("ProfitLoss")).toCurrency().scaled, 0);
    EXPECT_TRUE(rs->value(QStringLiteral("CurrentRate")).isNull());
  }
  EXPECT_GT(eurRows, 0);
}

// Without a rate source, a run at live rates ends at the server's rates: a box says so,
// and the band beside the totals says it after the run's end, until a run does not ask
// for live rates or has them.
TEST_F(ProfitLossWindowsTest, WithoutRateSourceOneMessageAndTheServersRates) {
  kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), true);
  control->setWindowType(kmProffit);
  const QString notStarted = QStringLiteral("Live rates are not available: the rate source could not be started.\r"
                                            "The positions are valued at the rates of the server.");
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.front(), notStarted);
  messages.clear();
  EXPECT_TRUE(tool("ID_ReutersRate")->visible());
  EXPECT_FALSE(tool("ID_ReutersRate")->enabled());
  EXPECT_FALSE(tool("ID_RateSource")->enabled());
  EXPECT_EQ(view()->ReutersRate(), nullptr);
  // With live rates asked for, the run tries again, ends with the server's rates and
  // says so.
  view()->setWithAdminRate(false);
  int ended = 0;
  QObject::connect(control, &Pendrel::UnActivProgress, control, [&] { ++ended; });
  refresh(true, 0, 1);
  EXPECT_GT(ended, 0);
  EXPECT_NE(view()->TotalProfitLoss().scaled, 0);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.front(), notStarted);
  // The box's words beside the totals, a sentence per line (the tip on one line).
  const QString notice = QString(notStarted).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  EXPECT_EQ(besideTheTotals(), notice);
  EXPECT_EQ(tool("ID_NotValued")->foreColor(), 0xFF00FF);
  EXPECT_EQ(tool("ID_NotValued")->toolTipText(), QString(notStarted).replace(QLatin1Char('\r'), QLatin1Char(' ')));
  pictures(QStringLiteral("profit_loss_server_rates"));
  // A run at the server's rates has nothing to say of live rates.
  view()->setWithAdminRate(true);
  messages.clear();
  refresh(true, 0);
  EXPECT_EQ(besideTheTotals(), QString());
  view()->setWithAdminRate(false);
  refresh(true, 0, 1);
  EXPECT_EQ(besideTheTotals(), notice);
  // Once it can be created, the next run has it and its live rates, without a word.
  kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), false);
  messages.clear();
  refresh(true, 0);
  EXPECT_EQ(FakeBaseClass::created, 1);
  EXPECT_NE(view()->ReutersRate(), nullptr);
  EXPECT_TRUE(tool("ID_RateSource")->enabled());
  EXPECT_GT(FakeBaseClass::asked, 0);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(besideTheTotals(), QString());
}

// The rate source fails part-way through a run: the run goes on at the server's rates
// and says so in the suite's words, with how many positions took them, and the log
// has the failure. A rate source that did not answer in time is asked again by the
// next run: the status bar says it (the control's status text, which its host shows),
// no box; an error it reported is told in a box. Either way the band beside the totals
// says it on one line after the run's end (above the positions left without a value,
// when the rate source left one so before it failed), until a run does not ask for
// live rates.
TEST_F(ProfitLossWindowsTest, ARateSourceFailingPartWayIsToldWithTheRatesUsed) {
  struct Case {
    const char* name;
    int error;
    bool box;
    const char* why;
    std::vector<double> firstAnswer;  // of the question before the failure (empty: a rate)
  } cases[] = {
      {"no answer in time", 462, false, "the rate source does not answer", {}},
      {"an error of the rate source", 5, true, "the rate source reported an error", {}},
      {"no answer in time after a pair without a rate", 462, false, "the rate source does not answer", {0, -1, -1}},
  };
  kv::analysisservices::UserContext& context = kv::analysisservices::UserContext::instance();
  QStringList statusShown;
  QObject::connect(control, &Pendrel::MouseMove, control, [&] { statusShown << control->StatBarText(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->setWindowType(kmProffit);
    view()->setWithAdminRate(false);
    FakeBaseClass::asked = 0;
    FakeBaseClass::failFrom = 1;
    FakeBaseClass::failNumber = c.error;
    FakeBaseClass::everyAnswer = c.firstAnswer;
    messages.clear();
    statusShown.clear();
    context.clearLog();
    refresh(true, 0, c.box ? 1 : 0);
    const QString told = c.box ? messages.value(0) : statusShown.value(statusShown.size() - 1);
    const QRegularExpression words(QStringLiteral("^Live rates are not available: %1\\.%2"
                                                  "(\\d+) of the (\\d+) positions are valued at the rates of the server, "
                                                  "the others at live rates\\.$")
                                       .arg(QLatin1String(c.why), c.box ? QStringLiteral("\r") : QStringLiteral(" ")));
    const auto m = words.match(told);
    ASSERT_TRUE(m.hasMatch()) << told.toStdString();
    EXPECT_EQ(m.captured(1).toInt() + 1, m.captured(2).toInt());  // one row took a live rate
    if (!c.box) {
      EXPECT_EQ(control->StatBarText(), told);
    }
    EXPECT_TRUE(std::any_of(context.logEntries().begin(), context.logEntries().end(), [](const auto& e) {
      return e.text.startsWith(QLatin1String("Return Reuters Rate - "));
    }));
    QString band = QStringLiteral("Live rates are not available: %1.\n%2 of the %3 positions are valued at the rates of "
                                  "the server, the others at live rates.")
                       .arg(QLatin1String(c.why), m.captured(1), m.captured(2));
    if (!c.firstAnswer.empty())
      band += QStringLiteral("\n1 of the %1 positions at live rates are not valued: the totals leave them out.").arg(m.captured(2));
    EXPECT_EQ(besideTheTotals(), band);
    if (!c.firstAnswer.empty()) pictures(QStringLiteral("profit_loss_part_way"));
    view()->setWithAdminRate(true);
    messages.clear();
    refresh(true, 0);
    EXPECT_EQ(besideTheTotals(), QString());
  }
}

TEST_F(ProfitLossWindowsTest, DetailRowsSelectTheirDeals) {
  control->setWindowType(kmProffit);
  refresh(true, 0);
  kv::ado::RecordsetPtr deals = view()->DetRecordset();
  ASSERT_NE(deals, nullptr);
  kv::ado::RecordsetPtr rs = view()->MainRecordset();
  rs->clearFilter();
  // Each currency's summary selects as many deal legs as its detail rows count.
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    if (!rs->value(QStringLiteral("Summary")).toBool()) continue;
    deals->setFilter(rs->value(QStringLiteral("CurrentFilter")).toString());
    EXPECT_EQ(deals->recordCount(), rs->value(QStringLiteral("Deals")).toInt64())
        << rs->value(QStringLiteral("CurrentFilter")).toString().toStdString();
  }
  deals->clearFilter();
}

// A Profit/Loss view whose fill dwells a while as it looks for its rate source, so that
// the window paints beside it; the threads make no handshake, which would order them.
class FillThatDwells : public Profit_Loss {
 public:
  using Profit_Loss::Profit_Loss;

 protected:
  FillRateSource rateSourceForFill() override {
    QThread::msleep(40);
    return Profit_Loss::rateSourceForFill();
  }
};

// The window's grid painted over and over while each run's fill values the positions on
// its worker, at the server's rates and at live rates, runs after runs, each started
// with the currency codes of the Caption column not loaded (as a new window's first
// run, or a run after a rebind that could not load them). The list is filled on the
// window's thread before the fill starts, and the fill names the currencies by a copy
// handed to it: the grid's own list, which painting indexes as it reads and whose
// change the grid takes, is the window's alone. (The fill filled it and read it on its
// worker while the window painted: ThreadSanitizer reported both threads at once in the
// list and the grid's group rows.) Every run of a kind gives the same totals.
TEST_F(ProfitLossWindowsTest, TheGridIsPaintedWhileItsFillRuns) {
  Pendrel::setViewFactory([](int type, QObject* parent) -> AnalysisView* {
    if (type == kmProffit) return new FillThatDwells(parent);
    return CreateView(type, parent);
  });
  control->setWindowType(kmProffit);
  ASSERT_NE(dynamic_cast<FillThatDwells*>(view()), nullptr);
  kv::widgets::ReportGrid* grid = control->mainTable();
  kv::widgets::GridColumn* caption = grid->columns().find(QStringLiteral("Caption"));
  ASSERT_NE(caption, nullptr);
  std::map<bool, kv::Currency> totals;  // by live rates
  int paintedWhileFilling = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const bool live = round % 2 == 1;
    view()->setWithAdminRate(!live);
    grid->repaint();  // the rows of the last run, by their currency codes
    caption->valueList().clear();
    control->ExecuteToolCommand(tool("ID_refresh"));
    const QDeadlineTimer hang(kvtest::kHangMs);
    while (view()->IsRunning() && !hang.hasExpired()) {
      if (grid->readsHeld()) {
        grid->repaint();
        ++paintedWhileFilling;
      }
      QCoreApplication::processEvents();
    }
    ASSERT_FALSE(view()->IsRunning());
    ASSERT_GT(view()->NumTable(), 0);
    EXPECT_GT(caption->valueList().count(), 0);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    const auto [first, inserted] = totals.emplace(live, view()->TotalProfitLoss());
    if (!inserted) {
      EXPECT_EQ(view()->TotalProfitLoss().scaled, first->second.scaled) << (live ? "live" : "server's rates");
    }
  }
  EXPECT_GT(paintedWhileFilling, 0);
  EXPECT_NE(totals[false].scaled, totals[true].scaled);
}

// The filter state handed over before a run: owner 11 with currencies and clients,
// owner 30 without.
TEST(ProfitLossFilters, PrepQueryByView) {
  struct Case {
    AnalysisView* view;
    const char* owner;
    bool currencies;
  } cases[] = {{new Profit_Loss, "11", true}, {new Profit_LossUSDRUB, "30", false}};
  for (const Case& c : cases) {
    kvtest::BoundView b(c.view, false);
    auto* v = static_cast<ProfitLossView*>(c.view);
    v->setServerFilters(b.filters);
    FilterValues& f = v->Filters();
    f.Relative = true;
    f.ValLong = kv::Value(std::int32_t(0));
    f.ValDate = kv::Value(kv::Date::today());
    f.Dealer = f.Deal = f.Bank = f.Client = f.Status = kvtest::listOfAll();
    v->PrepQuery();
    const QString calls = b.filters->calls.join(QLatin1Char('\n'));
    EXPECT_TRUE(calls.contains(QStringLiteral("SetDateFilter(")));
    EXPECT_EQ(calls.contains(QStringLiteral("SetCurrencyFilter(")), c.currencies) << calls.toStdString();
    EXPECT_EQ(calls.contains(QStringLiteral(", 5)")), c.currencies) << calls.toStdString();
    for (const QString& call : b.filters->calls) {
      if (!call.startsWith(QLatin1String("ResolveCategoryKeys"))) {
        EXPECT_TRUE(call.contains(QStringLiteral(", %1").arg(QLatin1String(c.owner)))) << call.toStdString();
      }
    }
    // Recalculation lifts deal types, counterparties, categories and desks.
    b.filters->calls.clear();
    v->setWithRecalc(true);
    f.Deal = kvtest::texts({"Spot"});
    v->PrepQuery();
    for (const QString& call : b.filters->calls) {
      if (call.startsWith(QLatin1String("SetDealTypeFilter"))) {
        EXPECT_TRUE(call.contains(QLatin1String("Empty"))) << call.toStdString();
      }
    }
  }
}

}  // namespace

#include "profitloss_views_test.moc"
