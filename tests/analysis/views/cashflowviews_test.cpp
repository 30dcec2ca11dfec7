// The cash-flow view and the dealers report: rows and summaries from prepared
// results, the column groups of the chosen deal types, the filter state each hands
// to the server, runs through the executor (replaced, failed, executor missing),
// and their stored queries.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTest>

#include <functional>

#include <sqlite3.h>

#include "analysis/control/utils.h"
#include "analysis/views/cashflow.h"
#include "analysis/views/dealersreport.h"
#include "analysis/views/rowfilter.h"
#include "analysisservices/services.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "database/demodata.h"
#include "korvaneexecute/executor.h"
#include "support/valuelists.h"
#include "support/wait.h"
#include "testenv.h"
#include "viewfixture.h"

using namespace kv::analysis;
using namespace kv::analysis::views;
using kv::analysisservices::MessageReporter;
using kv::analysisservices::RegistryStore;
using kv::analysisservices::UserContext;
using kv::ado::RecordsetPtr;
using kvtest::BoundView;
using kvtest::day;
using kvtest::i32;
using kvtest::isoToday;
using kvtest::list;
using kvtest::money;
using kvtest::PrepCase;
using kvtest::relative;
using kvtest::resetFilters;
using kvtest::result;
using kvtest::rowsOf;
using kvtest::runPrepCases;

namespace {

// The text the filters read as an open bound or an unrestricted choice; the tests use it as an
// open end date, an open trade-day end and, wrapped by list, a deal-type choice of everything.
const kv::Value kAll(QStringLiteral("All"));
// Currencies travel as these numbers. Flow rows and deals carry them in Ccy, Ccy1 and Ccy2, and
// the row filters compare against them, for example "Ccy1 = 840".
constexpr std::int32_t kUsd = 840, kEur = 978;

// First result set of cnt_CashFlow: Ccy, ValDate, Daily, Cumulated, Spot_Buy, Deals,
// Summary (the other amounts read as 0).
RecordsetPtr flowRows(const std::vector<std::vector<kv::Value>>& rows) {
  using namespace kv::ado;
  // Each inner row must list its values in this column order. A Summary of 2 marks a currency's
  // summary row (its ValDate is null) and 0 marks a day row, while the view's own Summary column
  // reads as a boolean.
  return result({{"Ccy", adInteger}, {"ValDate", adDate}, {"Daily", adCurrency}, {"Cumulated", adCurrency},
                 {"Spot_Buy", adCurrency}, {"Deals", adInteger}, {"Summary", adInteger}},
                rows);
}

// Second result set: the deals, with the fields the row filters read.
RecordsetPtr dealRows(const std::vector<std::vector<kv::Value>>& rows) {
  using namespace kv::ado;
  // TradeID is what the selection checks collect. The two value-date fields and the two currency
  // fields are what each row's CurrentFilter matches. The rows reach the view as the second result
  // set, attached with setNextRecordset.
  return result({{"TradeID", adInteger}, {"Ccy1", adInteger}, {"Ccy2", adInteger}, {"ValDateP1C1", adDate},
                 {"ValDateP2C1", adDate}},
                rows);
}

// Shares one demo database across the suite and collects, per test, the text of every message the
// views report, so tests can count and show them.
class CashFlowViewTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so every run through the executor reads the same cashflow.db; the
  // failed-run test works on a copy of that file.
  static void SetUpTestSuite() { kvtest::useDemoDatabase(QStringLiteral("cashflow.db"), 3000); }
  void SetUp() override {
    // Cleared per test so a count such as messages.size() == 1 covers only the current test.
    messages.clear();
    // The hook keeps only the message text; the second argument is ignored.
    MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
  }
  void TearDown() override {
    // Unhooked so no later suite writes into a fixture that no longer exists.
    MessageReporter::setHook(nullptr);
    // The creation-failure test switches the executor's ProgId to failing; switching it back here
    // means a test that stops early still leaves later tests able to create the executor.
    kv::com::Registry::instance().setFailing(QString::fromLatin1(kv::korvaneexecute::ExecuteManager::kProgId), false);
    // Deletes both reports' keys, so the applied query and stored filters one test writes cannot
    // reach the next one, for instance the disabled undo tool at first start.
    for (const char* app : {"Cash Flow", "Dealers Report"})
      RegistryStore::instance().DeleteKey(QStringLiteral("Software\\Korvane, Ltd.\\%1").arg(QLatin1String(app)));
  }

  // Every filter open, value dates from today on, deals of any trade day: the
  // report over the demo data.
  static void openFilters(BoundView& b) {
    // Starts from the reset state, so the trade-day filters stay as resetFilters leaves them.
    resetFilters(b);
    FilterValues& f = b.view->Filters();
    // relative(filters, start offset, end): value dates from today, offset 0, with an open end.
    relative(f, 0, kAll);
  }

  QStringList messages;
};

}  // namespace

// --- rows ----------------------------------------------------------------------------

TEST_F(CashFlowViewTest, RowsCarryTheServersAmountsWithSummariesFiltersAndCounts) {
  // Binds the view to a grid, toolbar and query-panel controls; b.base() gives the base through
  // which a prepared result is delivered.
  BoundView b(new CashFlow);
  // Row filters are ISO dates whatever the locale.
  const QLocale saved;
  // Under a German default locale, dates format differently from ISO, so the #2027-01-04# expected
  // below shows that the filters are built without the locale.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // USD, EUR, then USD again: three groups, in the order delivered.
  RecordsetPtr rows = flowRows({
      {i32(kUsd), day("2027-01-04"), money(-5), money(-5), money(10), i32(2), i32(0)},
      {i32(kUsd), day("2027-01-05"), money(3), money(-2), money(0), i32(5), i32(0)},
      {i32(kUsd), day("2027-01-06"), money(1), money(-1), money(0), i32(1), i32(0)},
      {i32(kUsd), kv::Value::null(), money(-1), money(-1), money(10), i32(7), i32(2)},
      {i32(kEur), day("2027-01-04"), money(0), money(0), money(0), i32(1), i32(0)},
      {i32(kEur), kv::Value::null(), money(0), money(0), money(0), i32(1), i32(2)},
      {i32(kUsd), day("2027-02-01"), money(4), money(4), money(0), i32(1), i32(0)},
      {i32(kUsd), kv::Value::null(), money(4), money(4), money(0), i32(1), i32(2)},
  });
  // Four deals. The fourth pairs EUR with a currency that no flow row carries, so only EUR rows
  // can select it.
  rows->setNextRecordset(dealRows({
      {i32(1), i32(kEur), i32(kUsd), day("2027-01-04"), kv::Value::null()},
      {i32(2), i32(kUsd), i32(kEur), day("2027-01-03"), day("2027-01-04")},
      {i32(3), i32(kEur), i32(kUsd), day("2027-01-05"), kv::Value::null()},
      {i32(4), i32(826), i32(kEur), day("2027-01-04"), kv::Value::null()},
  }));
  // Hands the prepared result straight to the view with no command, as a completed run would. The
  // locale is restored on the next line, before any ASSERT can return early.
  b.base()->QueryComplete(nullptr, rows);
  QLocale::setDefault(saved);

  // Three groups, because the later USD run after EUR counts as a group of its own and is not
  // merged with the first.
  EXPECT_EQ(b.view->NumTable(), 3);
  // NumDeal counts the four deals of the second result set, not anything in the flow rows.
  EXPECT_EQ(b.view->NumDeal(), 4) << "the deals of the second result set";
  const auto out = rowsOf(b.view->MainRecordset());
  // One output row per delivered row, summaries included: 3 + 1, then 1 + 1, then 1 + 1.
  ASSERT_EQ(out.size(), 8u);
  const auto& first = out[0];
  // Caption holds the currency number of the row.
  EXPECT_EQ(first.at(QStringLiteral("Caption")).toInt32(), kUsd);
  EXPECT_EQ(first.at(QStringLiteral("Date")).toDate().day(), day("2027-01-04").toDate().day());
  // Currency is fixed-point, so money(10) reads back as 10 times kScale.
  EXPECT_EQ(first.at(QStringLiteral("Spot_Buy")).toCurrency().scaled, 10 * kv::Currency::kScale);
  EXPECT_EQ(first.at(QStringLiteral("Spot")).toCurrency().scaled, 0) << "a column the result lacks reads 0";
  EXPECT_FALSE(first.at(QStringLiteral("Summary")).toBoolOr(false));
  // The expected string is compared character for character, spacing included. It pairs each of
  // the two value-date fields with each of the two currency fields.
  EXPECT_EQ(first.at(QStringLiteral("CurrentFilter")).toString(),
            QStringLiteral("(ValDateP1C1 = #2027-01-04#  AND Ccy1 = 840) OR (ValDateP2C1 = #2027-01-04# AND Ccy1 = 840) OR "
                           "(ValDateP1C1 = #2027-01-04# AND Ccy2 = 840) OR (ValDateP2C1 = #2027-01-04# AND Ccy2 = 840)"));
  // The currency-only filter, with no date part.
  EXPECT_EQ(first.at(QStringLiteral("CurrentFilter1")).toString(), QStringLiteral("Ccy1 = 840 OR Ccy2 = 840"));
  // The summary adds up its rows' deals; NegSumm follows the cumulated position.
  const auto& usd = out[3];
  EXPECT_TRUE(usd.at(QStringLiteral("Summary")).toBool());
  EXPECT_EQ(usd.at(QStringLiteral("Deals")).toInt32(), 8);
  // Its Cumulated is -1, which is below zero, so NegSumm is set.
  EXPECT_TRUE(usd.at(QStringLiteral("NegSumm")).toBool());
  EXPECT_EQ(usd.at(QStringLiteral("CurrentFilter")).toString(), QStringLiteral("Ccy1 = 840 OR Ccy2 = 840"));
  EXPECT_FALSE(out[5].at(QStringLiteral("NegSumm")).toBool()) << "a cumulated position of 0 is not negative";

  // Each row's filter selects its deals.
  const RecordsetPtr deals = b.view->DetRecordset();
  ASSERT_TRUE(deals);
  // Applies a row's filter to the deals and collects the TradeIDs in recordset order. It clears
  // the filter afterwards so the next call starts from all four deals.
  const auto selected = [&](const kv::Value& filter) {
    deals->setFilter(filter.toString());
    std::vector<int> ids;
    for (deals->moveFirst(); !deals->eof(); deals->moveNext()) ids.push_back(deals->value(QStringLiteral("TradeID")).toInt32());
    deals->clearFilter();
    return ids;
  };
  // Deal 1 (EUR/USD, first value date 01-04) and deal 2 (USD/EUR, second value date 01-04) match.
  // Deal 3 is on 01-05, and deal 4 has no USD.
  EXPECT_EQ(selected(first.at(QStringLiteral("CurrentFilter"))), (std::vector<int>{1, 2}));
  // The EUR day row on 01-04 also takes deal 4, whose Ccy2 is EUR and whose first value date is
  // 01-04.
  EXPECT_EQ(selected(out[4].at(QStringLiteral("CurrentFilter"))), (std::vector<int>{1, 2, 4}));
  // The summary filter has no date part, so it takes every deal with USD on either side: 1, 2 and
  // 3.
  EXPECT_EQ(selected(usd.at(QStringLiteral("CurrentFilter"))), (std::vector<int>{1, 2, 3}));

  // The grid: "Summary" in a summary row's Date cell; the fetched Date of a summary
  // row is 1 January 5000, of a day row its day.
  b.grid->expandAll();
  // Grid rows are numbered from 1. The loop keeps the first row whose Date cell reads "Summary"
  // and the first one that does not; expandAll above makes the rows inside groups reachable.
  int summaryRow = 0, dayRow = 0;
  for (int r = 1; r <= b.grid->itemCount(); ++r) {
    const QString text = b.cell(r, QStringLiteral("Date"));
    if (text == QLatin1String("Summary") && !summaryRow) summaryRow = r;
    if (text != QLatin1String("Summary") && !dayRow) dayRow = r;
  }
  ASSERT_GT(summaryRow, 0);
  ASSERT_GT(dayRow, 0);
  const int dateColumn = b.grid->columns().item(QStringLiteral("Date")).index();
  // FitchData looks a row up by its bookmark and the column's index. A summary row's Date comes
  // back as 1 January 5000.
  EXPECT_EQ(b.view->FitchData(dateColumn, b.grid->rowBookmark(summaryRow)).toDate().toQDate(), QDate(5000, 1, 1));
  EXPECT_EQ(b.view->FitchData(dateColumn, b.grid->rowBookmark(dayRow)).type(), kv::VarType::Date);
  // FitchData supplies nothing for the Daily column of a day row.
  EXPECT_TRUE(b.view->FitchData(b.grid->columns().item(QStringLiteral("Daily")).index(), b.grid->rowBookmark(dayRow)).isEmpty());

  // A run with rows enables the result tools, stores the applied query and ends
  // the progress.
  EXPECT_TRUE(b.toolbar->tool(QStringLiteral("ID_PrintSelection"))->enabled());
  EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
  // The filters the run applied are written under the report's Query key, which TearDown deletes
  // afterwards.
  EXPECT_FALSE(RegistryStore::instance()
                   .ReadValue(QStringLiteral("Software\\Korvane, Ltd.\\Cash Flow\\Query"), QStringLiteral("Relative"), {})
                   .isEmpty());
  // The progress was ended at least once.
  EXPECT_GE(b.unActiv, 1);
}

// --- column groups -------------------------------------------------------------------

TEST_F(CashFlowViewTest, TheColumnGroupsFollowTheChosenDealTypes) {
  BoundView b(new CashFlow);
  // The columns of the deal-type groups, in the order the expected lists use. Interest, Take and
  // Return belong with Deposit.
  const QStringList all = {"Spot", "Spot_Sell", "Spot_Buy", "Swap", "Swap_Sell", "Swap_Buy", "Outright", "Outright_Sell",
                           "Outright_Buy", "Deposit", "Deposit_Give", "Deposit_Take", "Interest", "Take", "Return"};
  struct Case {
    const char* name;
    kv::Value deal;
    QStringList shown;
  };
  // A deal-type choice against the group columns it must leave visible. FRA is a type with no
  // columns of its own, so it shows none of them.
  const std::vector<Case> cases = {
      {"all", list({kAll}), all},
      {"spot and deposit", kvtest::texts({"Spot", "Deposit"}),
       {"Spot", "Spot_Sell", "Spot_Buy", "Deposit", "Deposit_Give", "Deposit_Take", "Interest", "Take", "Return"}},
      {"swap", kvtest::texts({"Swap"}), {"Swap", "Swap_Sell", "Swap_Buy"}},
      {"FRA has no columns", kvtest::texts({"FRA"}), {}},
  };
  // The user's stored layout hid a column of a group: choosing its type shows it.
  b.grid->columns().item(QStringLiteral("Spot_Sell")).setVisible(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.view->Filters().Deal = c.deal;
    // RebindTable is what applies the Deal filter to the columns.
    b.view->RebindTable();
    QStringList shown;
    // The list is built in the order of all, not in the grid's column order.
    for (const QString& key : all)
      if (b.grid->columns().item(key).visible()) shown << key;
    EXPECT_EQ(shown, c.shown);
    // The other columns keep the layout.
    EXPECT_TRUE(b.grid->columns().item(QStringLiteral("Cumulated")).visible());
    EXPECT_FALSE(b.grid->columns().item(QStringLiteral("CurrentFilter")).visible());
  }
}

// Both reports fill alike: day rows read "Summary" False, so that the details-only
// display shows them, and every display mode shows the rows of its kind.
TEST_F(CashFlowViewTest, DayRowsReadSummaryFalseAndEachDisplayModeShowsItsRows) {
  // Each new view is handed to a BoundView, whose view member holds it.
  for (AnalysisView* view : std::initializer_list<AnalysisView*>{new CashFlow, new DealersReport}) {
    BoundView b(view);
    SCOPED_TRACE(b.view->App_Name().toStdString());
    // Only the first result set is delivered, with no deals. Rows 0, 1 and 3 are day rows; rows 2
    // and 4 are summaries.
    b.base()->QueryComplete(nullptr, flowRows({
                                         {i32(kUsd), day("2027-01-04"), money(-5), money(-5), money(0), i32(2), i32(0)},
                                         {i32(kUsd), day("2027-01-05"), money(3), money(-2), money(0), i32(1), i32(0)},
                                         {i32(kUsd), kv::Value::null(), money(-2), money(-2), money(0), i32(3), i32(2)},
                                         {i32(kEur), day("2027-01-04"), money(7), money(7), money(0), i32(1), i32(0)},
                                         {i32(kEur), kv::Value::null(), money(7), money(7), money(0), i32(1), i32(2)},
                                     }));
    const auto out = rowsOf(b.view->MainRecordset());
    ASSERT_EQ(out.size(), 5u);
    for (std::size_t i : {0u, 1u, 3u}) {
      // Compared with sameAs against a boolean false rather than read through toBool, so the
      // stored value itself must be False.
      EXPECT_TRUE(out[i].at(QStringLiteral("Summary")).sameAs(kv::Value(false))) << i;
      EXPECT_TRUE(out[i].at(QStringLiteral("NegSumm")).sameAs(kv::Value(false))) << i;
    }
    // Each mode is paired with the row count it must show: 3 day rows, 2 summaries, all 5. The
    // detail mode comes back at the end to check a return from the summary layout.
    for (const kvtest::DisplayMode& m : {kvtest::DisplayMode{vwDetail, 3}, {vwSummary, 2}, {vwAll, 5}, {vwDetail, 3}}) {
      kvtest::checkDisplayModes(b, {m});
      // Summary layout: the currency instead of date and day, no grouping, no bold;
      // the others one group on the currency, however often rebound.
      const bool summary = m.mode == vwSummary;
      EXPECT_EQ(b.grid->columns().item(QStringLiteral("Caption")).visible(), summary);
      EXPECT_EQ(b.grid->columns().item(QStringLiteral("Date")).visible(), !summary);
      EXPECT_EQ(b.grid->columns().item(QStringLiteral("Daily")).visible(), !summary);
      // The day layouts group once on the currency, and they still group only once after being
      // rebound again.
      EXPECT_EQ(b.grid->groups().count(), summary ? 0 : 1);
      EXPECT_EQ(b.grid->fmtConditions().item(QStringLiteral("NegSumm")).formatStyle().fontBold().value_or(false), !summary);
    }
    // The day rows of the details-only display read their day.
    b.grid->expandAll();
    // The last mode checked is the details-only display, so no expanded row may show a summary
    // caption.
    for (int r = 1; r <= b.grid->itemCount(); ++r) EXPECT_NE(b.cell(r, QStringLiteral("Date")), QStringLiteral("Summary"));
  }
}

// --- filters handed to the server ---------------------------------------------------------

TEST_F(CashFlowViewTest, CashFlowHandsItsFiltersToOwner6) {
  // Each case has a name, the filter setup, the calls the prepared run must make, and names of
  // calls it must not make. Every expected call carries owner 6.
  const std::vector<PrepCase> cases = {
      // Relative ranges are resolved when the run starts (a window left open past
      // midnight sends the new day).
      {"relative value and trade dates",
       [](FilterValues& f, BoundView&) {
         // The value-date range runs from five days ago to today and goes out with 2 as its last
         // argument.
         relative(f, -5, i32(0));
         // The trade-date range starts at an offset of -30 with an open end. It goes out with 1,
         // and the open end becomes Null.
         f.ValLong1 = i32(-30);
         // ValDate1 agrees with the offset, so the date sent is isoToday(-30) either way.
         f.ValDate1 = kv::Value(kv::Date::fromSerial(kv::Date::today().day() - 30));
         f.EndLong1 = kAll;
       },
       {QStringLiteral("SetDateFilter(%1, %2, 6, 2)").arg(isoToday(-5), isoToday(0)),
        QStringLiteral("SetDateFilter(%1, Null, 6, 1)").arg(isoToday(-30))},
       {}},
      {"absolute dates and an open start",
       [](FilterValues& f, BoundView&) {
         // An open start becomes Null. The end goes out as the absolute date, not as one day from
         // today.
         f.ValDate = kAll;
         f.EndDate = day("2027-03-01");
         f.EndLong = i32(1);
       },
       {QStringLiteral("SetDateFilter(Null, 2027-03-01, 6, 2)"), QStringLiteral("SetDateFilter(Null, Null, 6, 1)")},
       {}},
      {"two dealers, three deal types, an account",
       [](FilterValues& f, BoundView& b) {
         // Two dealers make an IN list, with each name quoted.
         f.Dealer = kvtest::texts({"AVDEEV A.", "BAUER K."});
         // The dealer control is given the same checked names as the filter, so the control and
         // the filter agree when the run is prepared.
         kv::com::setProperty(b.controls[slotDealer], QStringLiteral("ArrayChecked"), f.Dealer);
         // From the expected calls: Spot is 2, Swap 8 and Deposit 16; the dealers-report case adds
         // Outright as 4.
         f.Deal = kvtest::texts({"Spot", "Swap", "Deposit"});
         // A chosen account kind goes out as a one-item list.
         f.LoroNostro = kvtest::texts({"NOSTRO"});
       },
       {QStringLiteral("SetFilterText(DealerID IN ('AVDEEV A.', 'BAUER K.'), 6, 1)"),
        QStringLiteral("StoreDealerList([D1,D2], 6, [AVDEEV A.,BAUER K.])"), QStringLiteral("SetDealTypeFilter([2,8,16], 6)"),
        QStringLiteral("StoreNostroList([NOSTRO], 6)")},
       {}},
      {"everything open",
       [](FilterValues&, BoundView&) {},
       {QStringLiteral("SetFilterText(, 6, 1)"), QStringLiteral("StoreDealerList(Empty, 6, Empty)"),
        QStringLiteral("SetDealTypeFilter(Empty, 6)"), QStringLiteral("SetBankFilter(Empty, 6)"),
        QStringLiteral("StoreNostroList([All], 6)")},
       {QStringLiteral("SetPairFilter"), QStringLiteral("SetTCIDFilter")}},
  };
  // The last lambda resets the filters before each case is applied, so no case inherits another's
  // choices.
  runPrepCases(new CashFlow, cases, [](BoundView& b) { resetFilters(b); });
}

// The dealers report sends owner 72 and never stores a dealer list; its dealer reaches the server
// only through the filter text.
TEST_F(CashFlowViewTest, DealersReportHandsItsFiltersToOwner72WithoutADealerList) {
  const std::vector<PrepCase> cases = {
      {"relative dates resolved",
       [](FilterValues& f, BoundView&) { relative(f, -5, i32(0)); },
       {QStringLiteral("SetDateFilter(%1, %2, 72, 2)").arg(isoToday(-5), isoToday(0))},
       {QStringLiteral("StoreDealerList")}},
      {"one dealer and every deal type",
       [](FilterValues& f, BoundView&) {
         // A single dealer gives "=" instead of IN. The apostrophe is doubled inside the quotes,
         // as SQL text requires.
         f.Dealer = kvtest::texts({"O'NEIL P."});
         f.Deal = kvtest::texts({"Spot", "Outright", "Swap", "Deposit"});
       },
       {QStringLiteral("SetFilterText(DealerID = 'O''NEIL P.', 72, 1)"),
        QStringLiteral("SetDealTypeFilter([2,4,8,16], 72)"), QStringLiteral("StoreNostroList([All], 72)")},
       {QStringLiteral("StoreDealerList")}},
  };
  runPrepCases(new DealersReport, cases, [](BoundView& b) { resetFilters(b); });
}

// --- runs through the executor ------------------------------------------------------------

TEST_F(CashFlowViewTest, ARunGoesThroughTheExecutorAndShowsItsRowsWhenItCompletes) {
  BoundView b(new CashFlow);
  openFilters(b);
  auto* view = static_cast<CashFlow*>(b.view.get());
  // Rollover on reaches the procedure as @R1 = 2. Netting, left at its default of off, gives @N1 =
  // 0.
  view->setWithRollower(true);
  // The command has started but not finished: progress began once, and no rows have been shown
  // yet.
  view->StartAnalyser();
  ASSERT_TRUE(view->IsRunning()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(b.initProgress, 1);
  EXPECT_EQ(b.reselect, 0) << "StartAnalyser returns before the rows arrive";
  // The switches reach the procedure as @R1 and @N1.
  const kv::Value params = view->ExObj()->parameterValues();
  std::map<QString, kv::Value> byName;
  // parameterValues is an array of [name, value] pairs; they are indexed by name here.
  for (const kv::Value& p : params.toArray().cells()) byName[p.toArray().at(0).toString()] = p.toArray().at(1);
  EXPECT_EQ(byName[QStringLiteral("@R1")].toInt32(), 2);
  EXPECT_EQ(byName[QStringLiteral("@N1")].toInt32(), 0);
  // The report date is today's serial day.
  EXPECT_EQ(byName[QStringLiteral("@DateReport")].toDate().serial, kv::Date::today().day());

  // Waits up to 30 seconds for the command to finish and for its rows to reach the view.
  KV_ASSERT_WAIT(!view->IsRunning(), 30000);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(b.reselect, 1);
  EXPECT_GT(view->NumTable(), 1);
  ASSERT_TRUE(view->DetRecordset());
  // After a real run, NumDeal equals the whole detail recordset.
  EXPECT_EQ(view->NumDeal(), view->DetRecordset()->recordCount());
  EXPECT_EQ(view->ExObj(), nullptr) << "the completed command is released";
  // The manager no longer holds a cnt_CashFlow command either.
  EXPECT_EQ(kv::korvaneexecute::ExecuteManager::forThread().commandCount(QStringLiteral("cnt_CashFlow")), 0);
  EXPECT_GE(b.unActiv, 1);
}

TEST_F(CashFlowViewTest, ARefreshWhileRunningReplacesTheRunAndOnlyTheNewOneReachesTheView) {
  BoundView b(new CashFlow);
  openFilters(b);
  auto* view = static_cast<CashFlow*>(b.view.get());
  view->StartAnalyser();
  // Kept only to compare identities; it is not used after the run is replaced.
  kv::korvaneexecute::ExecuteCommand* first = view->ExObj();
  ASSERT_NE(first, nullptr);
  // A second start while the first is still running swaps in a new command.
  view->StartAnalyser();
  EXPECT_NE(view->ExObj(), first);
  KV_ASSERT_WAIT(!view->IsRunning(), 30000);
  // Only one completion reached the view.
  EXPECT_EQ(b.reselect, 1);
  const int rows = view->NumTable();
  EXPECT_GT(rows, 0);
  // A third run, started once the second has shown its result, shows that the replaced
  // run never completed into the view: its cancellation queued whatever completion it
  // has before the second run started, so that completion would have come before the
  // third run's.
  view->StartAnalyser();
  ASSERT_TRUE(view->IsRunning());
  KV_ASSERT_WAIT(!view->IsRunning(), 30000) << "the third run never ended";
  // Every start began a progress, the replaced one included.
  EXPECT_EQ(b.initProgress, 3);
  EXPECT_EQ(b.reselect, 2) << "the replaced run completed into the view";
  EXPECT_EQ(view->NumTable(), rows);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

TEST_F(CashFlowViewTest, AnExecutorThatCannotBeCreatedGivesOneMessageAndAnIdleWindow) {
  BoundView b(new CashFlow);
  openFilters(b);
  // Drops the thread's manager, so the next run must create one and meet the failing ProgId.
  kv::korvaneexecute::ExecuteManager::resetForThread();
  kv::com::Registry::instance().setFailing(QString::fromLatin1(kv::korvaneexecute::ExecuteManager::kProgId), true);
  b.view->StartAnalyser();
  EXPECT_FALSE(b.view->IsRunning());
  ASSERT_EQ(messages.size(), 1);
  // The message starts with the error header and number, and it names the ProgId that could not be
  // created.
  EXPECT_TRUE(messages.front().startsWith(QStringLiteral("Error Return Information. Error number: 429\r")));
  EXPECT_TRUE(messages.front().contains(QStringLiteral("KorvaneExecute.ExecuteManager")));
  // The progress began once and was ended, and nothing was left on the grid or enabled for
  // printing.
  EXPECT_EQ(b.initProgress, 1);
  EXPECT_GE(b.unActiv, 1);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_PrintAll"))->enabled());
  EXPECT_EQ(b.lastPairs, 0);
}

TEST_F(CashFlowViewTest, AFailingPrepQueryStartsNothingAndEndsTheProgress) {
  // A dealer or account list that could not be stored would let every deal through;
  // the dealers report stores no dealer list.
  struct Case {
    const char* name;
    std::function<AnalysisView*()> make;
    // True makes storing the dealer list fail; false makes storing the account list fail.
    bool failDealers;
  };
  const std::vector<Case> cases = {
      {"cash flow, dealer list", [] { return new CashFlow; }, true},
      {"cash flow, accounts", [] { return new CashFlow; }, false},
      {"dealers report, accounts", [] { return new DealersReport; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundView b(c.make());
    openFilters(b);
    // One dealer is chosen, so the cash flow has a dealer list to store.
    b.view->Filters().Dealer = kvtest::texts({"AVDEEV A."});
    // Exactly one of the two stores fails in each case.
    b.filters->storeDealersOk = !c.failDealers;
    b.filters->storeNostroOk = c.failDealers;
    messages.clear();
    // The count is taken before the start, since BoundView may already have counted ended
    // progresses.
    const int before = b.unActiv;
    b.view->StartAnalyser();
    EXPECT_FALSE(b.view->IsRunning());
    EXPECT_GT(b.unActiv, before);
    EXPECT_EQ(messages.size(), 1);
    EXPECT_EQ(b.reselect, 0) << "no run, no rows";
    // Only the cash flow is checked for a command; the other case skips this check.
    if (auto* cash = qobject_cast<CashFlow*>(b.view.get())) {
      EXPECT_EQ(cash->ExObj(), nullptr) << "no command was started";
    }
  }
}

TEST_F(CashFlowViewTest, AFailedRunShowsTheExecutorsErrorAndTheNextRunReleasesItsCommand) {
  // A database whose deal table is gone: the procedure fails on the server.
  const QString source = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("cashflow.db"));
  const QString broken = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("cashflow-broken.db"));
  QFile::remove(broken);
  ASSERT_TRUE(QFile::copy(source, broken));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(broken.toUtf8().constData(), &db), SQLITE_OK);
  // A rollback journal means the rename is written into the database file itself before the
  // executor opens it.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; ALTER TABLE Tickets RENAME TO TicketsGone", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  BoundView b(new CashFlow);
  openFilters(b);
  auto* view = static_cast<CashFlow*>(b.view.get());
  auto& manager = kv::korvaneexecute::ExecuteManager::forThread();
  // Points the manager at the broken copy. The empty string set later gives back the connection
  // the other runs use, as the successful run after it shows.
  manager.setConnectionString(kv::db::connectionStringFor(broken));
  view->StartAnalyser();
  KV_ASSERT_WAIT(!view->IsRunning(), 30000);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages.front().startsWith(QStringLiteral("Error Return Information. Error number: -2147217900\r")))
      << messages.front().toStdString();
  // The server's error names the missing table.
  EXPECT_TRUE(messages.front().contains(QStringLiteral("Tickets")));
  EXPECT_FALSE(view->DetRecordset());
  EXPECT_EQ(b.grid->itemCount(), 0);
  // The view and the manager both keep the failed command.
  ASSERT_NE(view->ExObj(), nullptr) << "the failed command stays until the next run";
  EXPECT_EQ(manager.commandCount(QStringLiteral("cnt_CashFlow")), 1);

  manager.setConnectionString(QString());
  messages.clear();
  view->StartAnalyser();
  KV_ASSERT_WAIT(!view->IsRunning(), 30000);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  // The next run released the failed command, and its own command was released when it completed.
  EXPECT_EQ(manager.commandCount(QStringLiteral("cnt_CashFlow")), 0);
  EXPECT_GT(view->NumTable(), 0);
}

// --- stored queries ---------------------------------------------------------------------

TEST_F(CashFlowViewTest, StoredQueriesKeepTheirFiltersAndEachReportItsOwn) {
  RegistryStore& reg = RegistryStore::instance();
  BoundView cash(new CashFlow);
  BoundView dealers(new DealersReport);
  auto* view = static_cast<CashFlow*>(cash.view.get());
  FilterValues& f = view->Filters();
  resetFilters(cash);
  // Value dates from three days ago, with an open end.
  relative(f, -3, kAll);
  // Trade dates from ten days ago, with an open end.
  f.ValLong1 = i32(-10);
  f.ValDate1 = kv::Value(kv::Date::fromSerial(kv::Date::today().day() - 10));
  f.EndDate1 = f.EndLong1 = kAll;
  f.Deal = kvtest::texts({"Spot", "Deposit"});
  f.LoroNostro = kvtest::texts({"LORO", "NOSTRO"});
  f.Netting = QStringLiteral("All");
  // The switches are set opposite to the values they are given after the reset, so reading the
  // query back must restore them.
  view->setWithRollower(true);
  view->setWithNetting(false);
  view->WriteQueryPar(QStringLiteral("Morning"));
  const QString key = QStringLiteral("Software\\Korvane, Ltd.\\Cash Flow\\Stored Filters\\Morning");
  // The trade range's start is stored as its offset, -10.
  EXPECT_EQ(reg.ReadValue(key, QStringLiteral("Trade Date"), {}).toInt32(), -10);
  // Lists are stored joined with "|".
  EXPECT_EQ(reg.ReadValue(key, QStringLiteral("LORO NOSTRO"), {}).toString(), QStringLiteral("LORO|NOSTRO"));
  EXPECT_TRUE(reg.ReadValue(key, QStringLiteral("With Rollower"), {}).toBool());

  resetFilters(cash);
  view->setWithRollower(false);
  view->setWithNetting(true);
  // InitQuPar applies the stored query to the filters, the switches, the toolbar tools and the
  // deal-type control.
  view->InitQuPar(QStringLiteral("Morning"));
  EXPECT_TRUE(f.Relative);
  EXPECT_EQ(f.ValLong.toInt32(), -3);
  // Relative, so the trade start date is rebuilt from the stored offset as today minus 10.
  EXPECT_EQ(f.ValDate1.toDate().day(), kv::Date::today().day() - 10);
  EXPECT_TRUE(isAll(f.EndDate1));
  EXPECT_EQ(joinList(f.Deal), QStringLiteral("Spot|Deposit"));
  EXPECT_EQ(joinList(f.LoroNostro), QStringLiteral("LORO|NOSTRO"));
  EXPECT_TRUE(view->WithRollower());
  EXPECT_FALSE(view->WithNetting());
  EXPECT_EQ(cash.toolbar->tool(QStringLiteral("ID_WithRollower"))->state(), 1);
  EXPECT_EQ(cash.toolbar->tool(QStringLiteral("ID_WithNetting"))->state(), 0);
  // Applying a stored query enables undo.
  EXPECT_TRUE(cash.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
  // The deal-type control checks the two stored types.
  EXPECT_EQ(kv::com::getProperty(cash.controls[slotDealType], QStringLiteral("ArrayChecked")).toArray().cells().size(), 2u);

  // Absolute dates are kept as dates; the offsets follow today.
  f.Relative = false;
  f.ValDate = day("2027-01-04");
  // The offset is written as 0. Because Relative is off, the stored date wins and the offset is
  // recomputed on reading as that date's day minus today's.
  f.ValLong = i32(0);
  view->WriteQueryPar(QStringLiteral("Morning"));
  resetFilters(cash);
  view->ReadQueryPar(QStringLiteral("Morning"));
  EXPECT_FALSE(f.Relative);
  EXPECT_EQ(f.ValDate.toDate().day(), day("2027-01-04").toDate().day());
  EXPECT_EQ(f.ValLong.toInt32(), day("2027-01-04").toDate().day() - kv::Date::today().day());

  // The dealers report neither sees the cash-flow filter nor keeps the switches;
  // values written by hand stay in its key untouched.
  const QString dealersKey = QStringLiteral("Software\\Korvane, Ltd.\\Dealers Report\\Stored Filters\\Morning");
  // The cash flow wrote only under its own key.
  EXPECT_TRUE(reg.ReadValue(dealersKey, QStringLiteral("Relative"), {}).isEmpty());
  // A value written by hand, which the dealers report must neither use nor remove.
  reg.WriteValue(dealersKey, QStringLiteral("With Netting"), kv::Value(true));
  dealers.view->WriteQueryPar(QStringLiteral("Morning"));
  dealers.view->InitQuPar(QStringLiteral("Morning"));
  // Netting stays off and its tool unchecked despite the stored true.
  EXPECT_FALSE(dealers.view->WithNetting());
  EXPECT_EQ(dealers.toolbar->tool(QStringLiteral("ID_WithNetting"))->state(), 0);
  // WriteQueryPar leaves a value it does not own in place.
  EXPECT_TRUE(reg.ReadValue(dealersKey, QStringLiteral("With Netting"), {}).toBool());
  // The dealers report writes no rollover switch.
  EXPECT_TRUE(reg.ReadValue(dealersKey, QStringLiteral("With Rollower"), {}).isEmpty());
}

TEST_F(CashFlowViewTest, FirstStartShowsTheDefaultsInTheQueryPanel) {
  BoundView b(new CashFlow);
  const FilterValues& f = b.view->Filters();
  EXPECT_TRUE(f.Relative);
  EXPECT_EQ(f.ValLong.toInt32(), 0);
  EXPECT_TRUE(isAll(f.EndLong));
  EXPECT_EQ(f.ValLong1.toInt32(), 0);
  EXPECT_TRUE(isAll(f.EndDate1));
  EXPECT_EQ(f.Netting, QStringLiteral("All"));
  EXPECT_FALSE(b.view->WithNetting());
  EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
  // The value-date start and trade-date start controls carry these captions.
  EXPECT_EQ(b.labels[slotStartDate]->text(), QStringLiteral("Start Value"));
  EXPECT_EQ(b.labels[slotStartValDate]->text(), QStringLiteral("Start Trade"));
  // Used slots shown, the others hidden.
  for (int slot : {slotStartDate, slotEndDate, slotRelative, slotDealType, slotCurrency, slotCounterparty, slotDealer,
                   slotCategory, slotDesk, slotLoroNostro, slotStartValDate, slotEndValDate})
    EXPECT_TRUE(b.view->QPControl(slot).Enabled) << slot;
  for (int slot : {slotNetting, slotPair, slotTypeDate, slotLocalTCID}) EXPECT_FALSE(b.view->QPControl(slot).Enabled) << slot;
  // The deal-type control lists the four kinds, in this order.
  const kv::Value kinds = kv::com::getProperty(b.controls[slotDealType], QStringLiteral("SArrayData"));
  EXPECT_EQ(joinList(kinds), QStringLiteral("Spot|Outright|Swap|Deposit"));
  EXPECT_TRUE(b.view->has(Family::WithRollower));
  EXPECT_EQ(b.view->CurrentDet(), dvNewDetail);
}

TEST_F(CashFlowViewTest, TheDealersReportKeepsWhatAHostPutsInItsTwoExtraMembers) {
  BoundView b(new DealersReport);
  QObject* view = b.view.get();
  // Both members start empty.
  EXPECT_TRUE(kv::com::getProperty(view, QStringLiteral("Table_Splitter")).isEmpty());
  EXPECT_EQ(kv::com::getProperty(view, QStringLiteral("Dop_Table")).toObject(), nullptr);
  QObject table;
  // The values are set and read back through the generic property calls, as a host would do.
  kv::com::setProperty(view, QStringLiteral("Table_Splitter"), kv::Value(std::int32_t(2400)));
  kv::com::setProperty(view, QStringLiteral("Dop_Table"), kv::Value(kv::ObjectRef(&table)));
  EXPECT_EQ(kv::com::getProperty(view, QStringLiteral("Table_Splitter")).toInt32(), 2400);
  EXPECT_EQ(kv::com::getProperty(view, QStringLiteral("Dop_Table")).toObject(), &table);
  // The dealers report has no netting switch, but it does have the print copy of the detail deals.
  EXPECT_FALSE(b.view->has(Family::WithNetting));
  EXPECT_TRUE(b.view->has(Family::DetRecForPrint));
}
