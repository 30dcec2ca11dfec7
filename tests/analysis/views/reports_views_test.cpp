// The counterparty, broker, deposit and conversion reports bound to a grid and a
// toolbar: the filters each hands to the server, their rows from prepared results
// and from the worked-example database, the totals, colours and detail filters.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include "ado/catalogue.h"
#include "ado/connection.h"
#include "ado/recordset.h"
#include "analysis/control/utils.h"
#include "analysis/views/brokersposition.h"
#include "analysis/views/conversionreport.h"
#include "analysis/views/deporeport.h"
#include "analysis/views/netting.h"
#include "analysisservices/services.h"
#include "components/dispatch.h"
#include "reportsfixture.h"
#include "support/valuelists.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using namespace kv::analysis::views;
using kv::ado::RecordsetPtr;
using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;
using kvtest::BoundView;
using kvtest::complete;
using kvtest::i32;
using kvtest::list;
using kvtest::result;
using kvtest::tool;
using reportstest::day;

namespace {

const kv::Value kAll(QStringLiteral("All"));
constexpr qint64 kWindowText = 0x80000008LL;


// Each MainRecordset row as "a:b:c" of the named fields (amounts to cents).
QStringList rowsOf(const RecordsetPtr& rs, std::initializer_list<const char*> fields) {
  QStringList out;
  if (!rs || rs->state() != kv::ado::adStateOpen) return out;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    QStringList cells;
    for (const char* f : fields) {
      const kv::Value v = rs->value(QLatin1String(f));
      if (v.isNull()) cells << QStringLiteral("-");
      else if (v.type() == kv::VarType::Currency || v.type() == kv::VarType::Double)
        cells << QString::number(v.toDouble(), 'f', 2);
      else cells << v.toString();
    }
    out << cells.join(QLatin1Char(':'));
  }
  return out;
}

// The views over the worked-example database.
class ReportViewsTest : public kvtest::WorkedExampleTest {
 protected:
  static void SetUpTestSuite() { useDatabase(reportstest::reportsDatabase(QStringLiteral("reports_views.db"))); }
};

// --- counterparty position ----------------------------------------------------------

TEST_F(ReportViewsTest, NettingHandsOverOnlyTheParsedNettingConditionAndTheListOfItsMode) {
  BoundView b(new Netting);
  auto* v = static_cast<Netting*>(b.view.get());
  setRange(b, day(0), kAll);
  FilterValues& f = v->Filters();
  struct Case {
    const char* netting;
    DetailView mode;
    const char* condition;
  };
  // An unknown text clears the condition instead of keeping the last one.
  for (const Case& c : {Case{"yes", dvSingleCurrency, "NETTING = 2"}, Case{"No", dvSingleCurrency, "NETTING <> 2"},
                        Case{"Maybe", dvSingleCurrency, ""}, Case{"YES", dvCurrencyPair, ""},
                        Case{"all", dvSingleCurrency, ""}}) {
    b.view->SetNewPair(c.mode);
    f.Netting = QString::fromLatin1(c.netting);
    b.filters->calls.clear();
    v->PrepQuery();
    EXPECT_EQ(v->ClientFilter(), QLatin1String(c.condition)) << c.netting;
    EXPECT_EQ(b.filters->calls.last(), QStringLiteral("SetFilterText(%1, 10, 7)").arg(QLatin1String(c.condition)))
        << c.netting;
    // The list of the other mode always goes out empty.
    EXPECT_TRUE(b.filters->calls.contains(c.mode == dvCurrencyPair ? QStringLiteral("SetCurrencyFilter(Empty, 10)")
                                                                   : QStringLiteral("SetPairFilter(Empty, 10)")))
        << b.filters->calls.join(QLatin1Char('\n')).toStdString();
  }
  // Dealers and deal types: one dealer in quotes, every chosen deal type as its bit.
  b.view->SetNewPair(dvSingleCurrency);
  f.Dealer = kvtest::texts({"D1", "D'2"});
  f.Deal = kvtest::texts({"Spot", "Swap", "Deposit"});
  f.Pair = kvtest::texts({"All", "USD"});
  b.filters->calls.clear();
  v->PrepQuery();
  const QString calls = b.filters->calls.join(QLatin1Char('\n'));
  EXPECT_TRUE(calls.contains(QStringLiteral("SetFilterText(DealerID IN ('D1', 'D''2'), 10, 1)"))) << calls.toStdString();
  EXPECT_TRUE(calls.contains(QStringLiteral("SetDealTypeFilter([2,8,16], 10)"))) << calls.toStdString();
  EXPECT_TRUE(calls.contains(QStringLiteral("SetCurrencyFilter(Empty, 10)"))) << calls.toStdString();
  EXPECT_TRUE(calls.startsWith(QStringLiteral("SetDateFilter("))) << calls.toStdString();
  EXPECT_TRUE(b.filters->calls.first().endsWith(QStringLiteral(", 10, 2)"))) << calls.toStdString();
}

TEST_F(ReportViewsTest, NettingSumsPerCounterpartyAndCurrencyWhateverTheServersOrder) {
  BoundView b(new Netting);
  b.view->Filters().Netting = QStringLiteral("Yes");
  b.view->PrepQuery();
  using kv::ado::adInteger;
  const kv::Value null = kv::Value::null();
  // Counterparty 5 in currency 1, 2, then 1 again; a Null volume counts as a deal.
  complete(b, result({{"CounterpartyID", adInteger}, {"Ccy", adInteger}, {"Volume", kv::ado::adCurrency},
                      {"Volume2", kv::ado::adCurrency}, {"NETTING", adInteger}, {"Bank1ID", kv::ado::adVarWChar}},
                     {{i32(5), i32(1), kv::Value(100.0), null, i32(2), kv::Value("B5")},
                      {i32(5), i32(2), kv::Value(-40.0), null, i32(2), kv::Value("B5")},
                      {i32(5), i32(1), null, null, i32(2), kv::Value("B5")},
                      {i32(7), i32(3), kv::Value(-5.5), null, i32(2), kv::Value("B7")}}));
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "Ccy", "Volume", "Deals", "CurrentFilter"}),
            (QStringList{"5:1:100.00:2:CounterPartyID = 5 AND Ccy = 1 AND NETTING = 2",
                         "5:2:-40.00:1:CounterPartyID = 5 AND Ccy = 2 AND NETTING = 2",
                         "7:3:-5.50:1:CounterPartyID = 7 AND Ccy = 3 AND NETTING = 2"}));
  EXPECT_EQ(b.view->NumTable(), 2);
  EXPECT_EQ(b.view->NumDeal(), 4);
  // The detail filters select the rows' deals in DetRecordset.
  RecordsetPtr det = b.view->DetRecordset();
  ASSERT_TRUE(det);
  det->setFilter(QStringLiteral("CounterPartyID = 5 AND Ccy = 1 AND NETTING = 2"));
  EXPECT_EQ(det->recordCount(), 2);
  EXPECT_TRUE(b.grid->columns().item(QStringLiteral("Caption")).visible() == false);
  EXPECT_EQ(b.grid->groups().count(), 1);
}

TEST_F(ReportViewsTest, NettingPerPairShowsVolume2AndDropsTheRedOfNegativeVolumes) {
  BoundView b(new Netting);
  auto& volume2 = b.grid->columns().item(QStringLiteral("Volume2"));
  auto& negative = b.grid->fmtConditions().item(QStringLiteral("Negative")).formatStyle();
  EXPECT_FALSE(volume2.visible());
  EXPECT_EQ(negative.foreColor().value_or(0), 255);
  b.view->SetNewPair(dvCurrencyPair);
  EXPECT_EQ(b.view->CurrentDet(), dvCurrencyPair);
  EXPECT_TRUE(volume2.visible());
  EXPECT_EQ(negative.foreColor().value_or(0), kWindowText);
  EXPECT_FALSE(b.controls[slotCurrency]->isEnabled());
  EXPECT_TRUE(b.controls[slotPair]->isEnabled());
  b.view->SetNewPair(dvSingleCurrency);
  EXPECT_FALSE(volume2.visible());
  EXPECT_EQ(negative.foreColor().value_or(0), 255);
  EXPECT_FALSE(b.controls[slotPair]->isEnabled());
}

TEST_F(ReportViewsTest, NettingRunsAgainstTheDatabaseAndFollowsTheGridToTheDetailWindow) {
  BoundView b(new Netting);
  setRange(b, day(0), day(10));
  run(b);
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  // The procedure's flows summed per counterparty and currency (see its own test).
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "Ccy", "Volume", "Deals"}),
            (QStringList{"1:643:-9000000.00:1", "1:840:-450000.00:3", "1:978:500000.00:2", "2:840:1200000.00:2",
                         "2:978:-2000000.00:1", "3:840:3000000.00:1"}));
  EXPECT_EQ(b.view->NumTable(), 3);
  EXPECT_EQ(b.view->NumDeal(), 10);
  EXPECT_EQ(b.lastDeals, 10);
  EXPECT_EQ(b.lastPairs, 3);
  EXPECT_EQ(b.lastPair, QStringLiteral("North Trust Bank"));
  // With the detail tool checked, a currency row shows its deals under the bank's
  // name and the currency; the bank's group row shows none.
  QStringList captions;
  QObject::connect(&b.util, &EventClass::SetDetCaption, [&](const QString& t) { captions << t; });
  tool(b, "ID_DetailWIndow").setState(1);
  b.grid->expandAll();
  int dataRow = 0;
  for (int r = 1; r <= b.grid->rowCount() && !dataRow; ++r)
    if (!b.grid->isGroupItem(r)) dataRow = r;
  ASSERT_GT(dataRow, 0);
  b.grid->setRow(dataRow - 1);
  b.view->RowChange();
  EXPECT_EQ(b.view->DetRecordset()->filter(), QStringLiteral("Bank1ID=''"));
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 0);
  b.grid->setRow(dataRow);
  b.view->RowChange();
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 1);
  EXPECT_EQ(captions, (QStringList{QStringLiteral("North Trust Bank"), QStringLiteral("North Trust Bank (RUB)")}));
  // Per pair: one row per deal's pair.
  b.view->SetNewPair(dvCurrencyPair);
  run(b);
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "Ccy", "Deals"}),
            (QStringList{"1:1:2", "1:2:1", "2:1:1"}));
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 4);
}

// --- a row that cannot be built ---------------------------------------------------------

// A value of the result that does not convert, or a total beyond the range of an
// amount, stops the fill at that row: the run ends as a failed one, with one message
// that gives the error's number and description, no rows of the half-built grid, no
// deals and no stored query.
TEST_F(ReportViewsTest, AnErrorWhileTheRowsAreBuiltEndsTheRunWithOneMessageAndNoRows) {
  using kv::ado::adInteger;
  using kv::ado::adVarWChar;
  const kv::Value bad(QStringLiteral("12 million"));
  const kv::Value large(kv::Currency::fromScaled(5000000000000000000));  // twice beyond the range
  const QString typeMismatch = QStringLiteral("Error Start Analyser. Error number: 13\rType mismatch");
  struct Case {
    AnalysisView* view;
    RecordsetPtr result;
    QString says;
  };
  const Case cases[] = {
      {new Netting,
       result({{"CounterpartyID", adInteger}, {"Ccy", adInteger}, {"Volume", adVarWChar}},
              {{i32(5), i32(1), kv::Value(QStringLiteral("100"))}, {i32(7), i32(2), bad}}),
       typeMismatch},
      {new Netting,
       result({{"CounterpartyID", adInteger}, {"Ccy", adInteger}, {"Volume", kv::ado::adCurrency}},
              {{i32(5), i32(1), large}, {i32(5), i32(1), large}}),
       QStringLiteral("Error Start Analyser. Error number: 6\rOverflow")},
      {new BrokersPosition,
       result({{"BrID", adInteger}, {"TTDate", kv::ado::adDate}, {"Ccy", adInteger}, {"DealsVolume", adVarWChar}},
              {{i32(1), day(0), i32(840), kv::Value(QStringLiteral("10"))}, {i32(2), day(0), i32(978), bad}}),
       typeMismatch},
      {new DepoReport,
       result({{"Ccy", adInteger}, {"ODate", kv::ado::adDate}, {"Given", adVarWChar}, {"Summary", adInteger}},
              {{i32(840), day(0), kv::Value(QStringLiteral("5")), i32(0)}, {i32(840), day(1), bad, i32(0)}}),
       typeMismatch},
  };
  for (const Case& c : cases) {
    BoundView b(c.view);
    SCOPED_TRACE(b.view->App_Name().toStdString());
    const QString query = StoredQuery::key(b.view->App_Name(), kAppliedQuery);
    kv::analysisservices::RegistryStore::instance().DeleteKey(query);
    messages.clear();
    complete(b, c.result);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.front(), c.says);
    EXPECT_EQ(b.view->NumTable(), 0);
    EXPECT_EQ(b.grid->itemCount(), 0);
    EXPECT_EQ(b.view->DetRecordset(), nullptr);
    EXPECT_FALSE(tool(b, "ID_PrintAll").enabled());
    EXPECT_EQ(b.lastPair, QString());
    EXPECT_TRUE(kv::analysisservices::RegistryStore::instance().ReadValue(query, QStringLiteral("Relative"), {}).isEmpty());
  }
}

// --- broker commissions ---------------------------------------------------------------

TEST_F(ReportViewsTest, BrokersPositionGroupsPerBrokerAndDayWithAUsdSummaryAndTheTotal) {
  BoundView b(new BrokersPosition);
  auto* v = static_cast<BrokersPosition*>(b.view.get());
  using kv::ado::adInteger;
  const kv::Value d0 = day(0), d1 = day(1);
  const auto at = [](const kv::Value& d, int hour) { return kv::Value(kv::Date::fromSerial(d.toDate().serial + hour / 24.0)); };
  // Broker 1 on day 0 in three currencies (at different times), broker 2 on day 0,
  // then broker 1 on day 0 again (not adjacent: a group of its own); a rate of 0.
  complete(b, result({{"BrID", adInteger}, {"TTDate", kv::ado::adDate}, {"Ccy", adInteger},
                      {"DealsVolume", kv::ado::adCurrency}, {"DailyVolume", kv::ado::adCurrency},
                      {"SumVolume", kv::ado::adCurrency}, {"USDSum", kv::ado::adCurrency}, {"RecRate", kv::ado::adDouble}},
                     {{i32(1), at(d0, 9), i32(840), kv::Value(10.0), kv::Value(50.0), kv::Value(60.0), kv::Value(60.0), kv::Value(1.0)},
                      {i32(1), at(d0, 15), i32(978), kv::Value(4.0), kv::Value(45.0), kv::Value(49.0), kv::Value(54.44), kv::Value(0.9)},
                      {i32(1), at(d0, 16), i32(826), kv::Value(2.0), kv::Value(0.0), kv::Value(2.0), kv::Value::null(), kv::Value(0.0)},
                      {i32(2), at(d0, 10), i32(978), kv::Value(20.0), kv::Value(60.0), kv::Value(80.0), kv::Value(88.89), kv::Value(0.9)},
                      {i32(1), at(d0, 17), i32(840), kv::Value(1.0), kv::Value(0.0), kv::Value(1.0), kv::Value(-300.0), kv::Value(1.0)}}));
  const QString day0 = d0.toString();
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "DateCom", "CcyID", "SumCom", "SumUSD", "CurRate", "RateFound", "Summary"}),
            (QStringList{"1:" + day0 + ":840:60.00:60.00:1.00:True:False", "1:" + day0 + ":978:49.00:54.44:0.90:True:False",
                         "1:" + day0 + ":826:2.00:0.00:0.00:False:False", "1:" + day0 + ":0:-:114.44:1.00:True:True",
                         "2:" + day0 + ":978:80.00:88.89:0.90:True:False", "2:" + day0 + ":0:-:88.89:1.00:True:True",
                         "1:" + day0 + ":840:1.00:-300.00:1.00:True:False", "1:" + day0 + ":0:-:-300.00:1.00:True:True"}));
  EXPECT_EQ(b.view->NumTable(), 3);
  EXPECT_EQ(b.view->NumDeal(), 5);
  EXPECT_NEAR(v->CommissionTotalUSD().toDouble(), 114.44 + 88.89 - 300.0, 1e-9);
  // The total on the toolbar, red below zero; the grid grouped by broker and day.
  kv::widgets::ToolbarTool& profit = tool(b, "ID_Profit");
  EXPECT_EQ(profit.caption(), QStringLiteral("Commission in USD"));
  EXPECT_EQ(profit.text(), QStringLiteral("-96.67"));
  EXPECT_EQ(profit.foreColor(), 255);
  EXPECT_EQ(b.grid->groups().count(), 2);
  EXPECT_EQ(b.cell(4, QStringLiteral("CcyID")), QStringLiteral("USD Summary"));
  // DetRecordset keeps the run's rows; the rate-source members do nothing, the
  // taxes switch keeps what it is given (by name, as the control and hosts reach
  // them).
  ASSERT_TRUE(b.view->DetRecordset());
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 5);
  for (const char* member : {"ShowReutersRate", "HideReutersRate"}) kv::com::call(v, QString::fromLatin1(member));
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  kv::com::setProperty(v, QStringLiteral("WithTaxe"), kv::Value(true));
  EXPECT_TRUE(kv::com::getProperty(v, QStringLiteral("WithTaxe")).toBool());
  // A rebind keeps the grouping; an empty run empties the grid, the total and the
  // rows kept.
  b.view->RebindTable();
  EXPECT_EQ(b.grid->groups().count(), 2);
  complete(b, result({{"BrID", adInteger}}, {}));
  EXPECT_EQ(b.view->DetRecordset(), nullptr);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(profit.text(), QStringLiteral("0.00"));
  EXPECT_EQ(profit.foreColor(), kWindowText);
  EXPECT_EQ(b.lastPair, QString());
  EXPECT_EQ(b.lastDeals, 0);
}

TEST_F(ReportViewsTest, BrokersPositionClearsItsGridWhenTheServerFails) {
  BoundView b(new BrokersPosition);
  using kv::ado::adInteger;
  complete(b, result({{"BrID", adInteger}, {"TTDate", kv::ado::adDate}, {"Ccy", adInteger}, {"USDSum", kv::ado::adCurrency}},
                     {{i32(1), day(0), i32(840), kv::Value(5.0)}}));
  EXPECT_EQ(b.grid->itemCount(), 2);
  // A failed run shows its error once and leaves no rows of the previous run.
  b.view->setNumTable(0);
  b.view->setNumDeal(0);
  static_cast<BrokersPosition*>(b.view.get())->RenewRecordset();
  b.base()->QueryComplete(std::make_shared<const kv::AutomationError>(-2147217900, QStringLiteral("Deadlock")), nullptr);
  EXPECT_EQ(messages.size(), 1);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("0.00"));
  EXPECT_FALSE(tool(b, "ID_PrintAll").enabled());
}

TEST_F(ReportViewsTest, BrokersPositionStoresTheChosenBrokersAndTheTradeDays) {
  BoundView b(new BrokersPosition);
  setRange(b, day(-3), kAll);
  b.filters->calls.clear();
  b.view->PrepQuery();
  EXPECT_EQ(b.filters->calls, (QStringList{QStringLiteral("SetDateFilter(%1, Null, 15, 1)").arg(reportstest::iso(-3)),
                                           QStringLiteral("StoreDealerList(Empty, 15, Empty)")}));
  // The broker box: slot 8 titled "Broker ID", the only list shown.
  EXPECT_EQ(b.labels[slotDealer]->text(), QStringLiteral("Broker ID"));
  for (int slot = 0; slot < kFilterSlots; ++slot)
    EXPECT_EQ(b.view->QPControl(slot).Enabled, slot <= slotRelative || slot == slotDealer) << slot;
}

TEST_F(ReportViewsTest, BrokersPositionRunsAgainstTheDatabase) {
  BoundView b(new BrokersPosition);
  setRange(b, day(0), day(0));
  run(b);
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "CcyID", "SumCom", "SumUSD", "RateFound"}),
            (QStringList{"1:840:61.80:61.80:True", "1:978:49.00:54.44:True", "1:0:-:116.24:True", "2:826:2.40:0.00:False",
                         "2:978:80.00:88.89:True", "2:0:-:88.89:True"}));
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("205.13"));
  EXPECT_EQ(b.cell(1, QStringLiteral("Caption")), QStringLiteral("MARSTON"));
}

// --- deposit report ---------------------------------------------------------------------

TEST_F(ReportViewsTest, DepoReportRunsSynchronouslyAndMarksItsSummaryRows) {
  BoundView b(new DepoReport);
  setRange(b, day(-1), day(0));
  b.base()->setServerFilters(defaultServerFilters());
  b.view->StartAnalyser();
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  // No progress start, one end; the counts of the third result set.
  EXPECT_EQ(b.initProgress, 0);
  EXPECT_GE(b.unActiv, 1);
  EXPECT_EQ(b.view->NumTable(), 2);
  EXPECT_EQ(b.view->NumDeal(), 4);
  EXPECT_EQ(b.lastDeals, 4);
  const QString d1 = reportstest::iso(-1);
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "Summary", "NegSumm", "Position", "Deals", "CurrentFilter"}),
            (QStringList{"643:False:False:50000000.00:2:Ccy = 643 AND ODate >= #" + d1 + "# AND ODate < #" +
                             reportstest::iso(0) + "#",
                         "643:True:False:50000000.00:2:Ccy = 643",
                         "840:False:False:2000000.00:2:Ccy = 840 AND ODate >= #" + reportstest::iso(0) +
                             "# AND ODate < #" + reportstest::iso(1) + "#",
                         "840:True:False:2000000.00:2:Ccy = 840"}));
  // The summary row reads "Summary" in its date cell; each row's filter selects its
  // deposits.
  EXPECT_EQ(b.cell(2, QStringLiteral("Date")), QStringLiteral("Summary"));
  RecordsetPtr det = b.view->DetRecordset();
  ASSERT_TRUE(det);
  RecordsetPtr rows = b.view->MainRecordset();
  for (rows->moveFirst(); !rows->eof(); rows->moveNext()) {
    det->setFilter(rows->value(QStringLiteral("CurrentFilter")).toString());
    EXPECT_EQ(det->recordCount(), rows->value(QStringLiteral("Deals")).toInt32());
  }
  // The print copy: the four deposits and a header row per currency.
  det->clearFilter();
  RecordsetPtr print = b.view->GetDetRecForPrint();
  QStringList headers;
  int deals = 0;
  for (print->moveFirst(); !print->eof(); print->moveNext()) {
    if (print->value(QStringLiteral("Summary")).toBool()) headers << print->value(QStringLiteral("Caption")).toString();
    else ++deals;
  }
  EXPECT_EQ(deals, 4);
  EXPECT_EQ(headers, (QStringList{QStringLiteral("RUB"), QStringLiteral("USD")}));
  // Each display mode shows its rows; the summary rows alone by currency, not
  // grouped.
  for (const kvtest::DisplayMode& m : {kvtest::DisplayMode{vwSummary, 2}, {vwDetail, 2}, {vwAll, 4}, {vwSummary, 2}}) {
    kvtest::checkDisplayModes(b, {m});
    EXPECT_EQ(b.grid->groups().count(), m.mode == vwSummary ? 0 : 1);
    EXPECT_EQ(b.grid->columns().item(QStringLiteral("Caption")).visible(), m.mode == vwSummary);
  }

  // Nothing dealt: the no-result path with zero counts, the grid empty.
  setRange(b, day(100), day(101));
  b.view->StartAnalyser();
  EXPECT_EQ(b.view->NumTable(), 0);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(b.view->DetRecordset(), nullptr);
  EXPECT_EQ(b.lastPair, QString());
  EXPECT_EQ(b.lastDeals, 0);
}

TEST_F(ReportViewsTest, DepoReportWithoutACountSetReportsMinusOne) {
  // A stand-in procedure with the rows and the deposits but no count set.
  const QString path = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("reports_nocount.db"));
  QFile::remove(path);
  QFile::copy(reportstest::reportsDatabase(QStringLiteral("reports_views.db")), path);
  {
    kv::ado::Connection c;
    c.open(kv::db::connectionStringFor(path));
    kv::ado::ProcedureDefinition def;
    def.name = QStringLiteral("ncnt_DepoReport1");
    def.parameters = {{QStringLiteral("@UserName"), kv::ado::adVarWChar, 50, kv::ado::adParamInput, {}}};
    def.body = QStringLiteral(
        "SELECT 840 AS Ccy, NULL AS ODate, -5 AS Pozition, NULL AS Given, 1 AS Deals, 2 AS Summary;\n"
        "SELECT 840 AS Ccy, '2026-06-12' AS ODate, 'B1' AS Bank1ID, 'USD' AS Caption");
    kv::ado::Catalogue::install(c.handle(), def);
  }
  const QString before = UserContext::instance().ConnectionString();
  UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
  BoundView b(new DepoReport);
  setRange(b, day(0), kAll);
  b.base()->setServerFilters(defaultServerFilters());
  b.view->StartAnalyser();
  UserContext::instance().setConnectionString(before);
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(b.view->NumTable(), -1);
  EXPECT_EQ(b.view->NumDeal(), -1);
  EXPECT_EQ(b.lastPairs, -1);
  // A negative summary: "NegSumm", and a Null amount reads 0.
  EXPECT_EQ(rowsOf(b.view->MainRecordset(), {"Caption", "Summary", "NegSumm", "Position", "Given", "CurrentFilter"}),
            QStringList{QStringLiteral("840:True:True:-5.00:0.00:Ccy = 840")});
  EXPECT_EQ(b.grid->itemCount(), 1);
  ASSERT_TRUE(b.view->DetRecordset());
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 1);
}

// --- conversion report -------------------------------------------------------------------

TEST_F(ReportViewsTest, ConversionReportHandsOverItsFiltersAndShowsNoRows) {
  BoundView b(new ConversionReport);
  FilterValues& f = b.view->Filters();
  setRange(b, day(-3), kAll);
  f.ValDate1 = day(0);
  f.ValLong1 = i32(static_cast<int>(QDate::currentDate().daysTo(day(0).toDate().toQDate())));
  f.EndDate1 = f.EndLong1 = day(5);
  f.Dealer = kvtest::texts({"D1"});
  f.Deal = kvtest::texts({"Spot", "Swap"});
  b.filters->calls.clear();
  b.view->StartAnalyser();
  EXPECT_EQ(b.filters->calls,
            (QStringList{QStringLiteral("SetDateFilter(%1, Null, 71, 1)").arg(reportstest::iso(-3)),
                         QStringLiteral("SetDateFilter(%1, %2, 71, 2)").arg(reportstest::iso(0), reportstest::iso(5)),
                         QStringLiteral("SetFilterText(DealerID = 'D1', 71, 1)"), QStringLiteral("SetPairFilter(Empty, 71)"),
                         QStringLiteral("SetDealTypeFilter([2,8], 71)"), QStringLiteral("SetAttributeFilter(Empty, 71)"),
                         QStringLiteral("SetBankFilter(Empty, 71)"), QStringLiteral("ResolveCategoryKeys(Empty)"),
                         QStringLiteral("SetCategoryFilter(Empty, 71)"), QStringLiteral("SetDeskFilter(Empty, 71)")}));
  EXPECT_EQ(b.view->NumTable(), 0);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(b.lastPair, QString());
  EXPECT_EQ(b.lastDeals, 0);
  EXPECT_FALSE(tool(b, "ID_PrintAll").enabled());
  // Summary display after a run: the pair column shown, no groups; back to all: one
  // group level again. (The report has no data source: no mode has rows to count.)
  AllSettings s = b.view->ViewSetting();
  s.DisplaySetting = vwSummary;
  b.view->setViewSetting(s);
  b.view->RebindTable();
  EXPECT_TRUE(b.grid->columns().item(QStringLiteral("Caption")).visible());
  EXPECT_EQ(b.grid->groups().count(), 0);
  EXPECT_FALSE(b.grid->fmtConditions().item(QStringLiteral("Summ")).formatStyle().fontBold().value_or(false));
  s.DisplaySetting = vwAll;
  b.view->setViewSetting(s);
  b.view->RebindTable();
  b.view->RebindTable();
  EXPECT_EQ(b.grid->groups().count(), 1);
  EXPECT_FALSE(b.grid->columns().item(QStringLiteral("Caption")).visible());
  // A host's number formats reach exactly the amount and the rate columns.
  UserContext::instance().setValueFormat(QStringLiteral("#,##0"));
  b.view->FormatValue();
  b.view->FormatRate();
  QStringList amounts, rates;
  for (int i = 1; i <= b.grid->columns().count(); ++i) {
    const auto& c = b.grid->columns().item(i);
    if (c.format() == QLatin1String("#,##0")) amounts << c.key();
    if (c.format() == QLatin1String("0.0000")) rates << c.key();
  }
  UserContext::instance().setValueFormat(QStringLiteral("#,##0.00"));
  EXPECT_EQ(amounts, (QStringList{"SellCcy1", "SellCcy2", "BuyCcy1", "BuyCcy2", "SumCcy1", "SumCcy2"}));
  EXPECT_EQ(rates, (QStringList{"RateSell", "RateBuy", "AverageRate"}));
}

}  // namespace
