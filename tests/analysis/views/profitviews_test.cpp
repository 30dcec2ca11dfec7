// The four profit-and-loss views: binding, the filter state each hands to the
// server, their rows from prepared results and from the worked-example database,
// the totals on the toolbar, the detail link and the range run across a weekend with
// a failing day.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <map>

#include "ado/catalogue.h"
#include "ado/recordset.h"
#include "analysis/control/utils.h"
#include "analysis/views/profitcurrency.h"
#include "analysis/views/profitlossdepo.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysis/views/profitlossrange.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "components/dispatch.h"
#include "database/filterstate.h"
#include "database/procedures_profit.h"
#include "profitfixture.h"
#include "support/valuelists.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using namespace kv::analysis::views;
using kv::ado::RecordsetPtr;
using kv::analysisservices::MessageReporter;
using kv::analysisservices::RegistryStore;
using kv::analysisservices::UserContext;
using kvtest::BoundView;
using kvtest::complete;
using kvtest::i32;
using kvtest::list;
using kvtest::result;
using kvtest::tool;
using kvtest::rowsOf;
using profittest::day;
using profittest::kDay;

namespace {

// A filter slot holding this value is left open: setRange(b, kAll, kAll) hands the depo view's
// range as SetDateFilter(Null, Null, 12, 2), and an open start makes the depo range run stop with
// a message.
const kv::Value kAll(QStringLiteral("All"));
// The toolbar total's colour when the figure is not a loss; a negative total takes 255 instead, as
// the checks below compare.
constexpr qint64 kWindowText = 0x80000008LL;

// Whole days from today to d, negative for a past date; a date five days ahead gives 5. It fills a
// relative offset (ValLong1) to match a date given in absolute form.
int offsetOf(const QDate& d) { return static_cast<int>(QDate::currentDate().daysTo(d)); }

// The views over the worked-example database.
class ProfitViewsTest : public kvtest::WorkedExampleTest {
 protected:
  // Runs once for the suite, so every test here reads the same worked-example file rather than a
  // fresh copy per test.
  static void SetUpTestSuite() { useDatabase(profittest::profitDatabase(QStringLiteral("profit_views.db"))); }
};

}  // namespace

// --- binding -----------------------------------------------------------------------

TEST_F(ProfitViewsTest, BindingSetsUpTheToolsSlotsAndColumns) {
  // One row of expectations per view: how to build it, what binding must leave in the toolbar,
  // filter panel and grid.
  struct Case {
    // Builds a new view each time, so no state carries from one case to the next.
    std::function<AnalysisView*()> make;
    const char* appName;
    DetailView det;
    bool detailTool;
    // The filter slots that must be enabled and shown; every slot not listed must be disabled and
    // hidden.
    std::vector<int> slotsOn;
    // Names of the grid's format conditions; the count is checked too, so an extra rule fails.
    std::vector<const char*> rules;
    // Captions from grid column 1 on; column 0 is not compared.
    QStringList firstColumns;
  };
  const std::vector<Case> cases = {
      {[] { return new Profit_LossDepo; }, "Profit/Loss Depo", dvCurrencyPair, true,
       {slotStartDate, slotRelative, slotCurrency, slotCounterparty, slotDealer, slotCategory, slotDesk, slotAttributes},
       {"Rate", "NegSumm", "Summ"}, {"Currency", "Amnt Given", "Avrg Rate Given"}},
      {[] { return new Profit_LossRange; }, "Profit/Loss Range", dvSingleCurrency, false,
       {slotStartDate, slotEndDate, slotRelative, slotDealer, slotClient}, {"Summ", "Negative"},
       {"Dealer", "Client Deals", "Client Deals Count "}},
      {[] { return new Profit_LossDepoRange; }, "Profit/Loss Depo Range", dvSingleCurrency, false,
       {slotStartDate, slotEndDate, slotRelative, slotCurrency, slotCounterparty, slotDealer, slotAttributes},
       {"Rate", "NegSumm", "Summ"}, {"ValueDate", "Currency", "Amnt Given"}},
      {[] { return new ProfitCurrency; }, "Profit/Loss Currency", dvNewDetail, true,
       {slotStartDate, slotEndDate, slotRelative, slotDealType, slotCurrency, slotCounterparty, slotDealer,
        slotCategory, slotDesk, slotStartValDate, slotEndValDate},  // no attributes in the database: no slot 14
       {"NegSumm", "Summ", "Negative"}, {"Currency", "Date", "Sell", "Buy"}},
  };
  // Binding alone must leave the Profit_Loss band visible, the total reading "0" and the grid
  // empty.
  for (const Case& c : cases) {
    BoundView b(c.make());
    const std::string name = c.appName;
    EXPECT_EQ(b.view->App_Name(), QLatin1String(c.appName));
    EXPECT_EQ(b.view->CurrentDet(), c.det) << name;
    EXPECT_TRUE(b.toolbar->band(QStringLiteral("Profit_Loss"))->visible()) << name;
    EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("0")) << name;
    EXPECT_EQ(tool(b, "ID_DetailWIndow").visible(), c.detailTool) << name;
    EXPECT_EQ(b.grid->itemCount(), 0) << name;
    // Checks every slot from 0 to kFilterSlots - 1 both ways, so a slot switched on by mistake
    // fails as surely as a missing one.
    for (int i = 0; i < kFilterSlots; ++i) {
      const bool on = std::find(c.slotsOn.begin(), c.slotsOn.end(), i) != c.slotsOn.end();
      EXPECT_EQ(b.view->QPControl(i).Enabled, on) << name << " slot " << i;
      EXPECT_EQ(!b.controls[static_cast<std::size_t>(i)]->isHidden(), on) << name << " slot " << i;
    }
    for (const char* rule : c.rules) EXPECT_NE(b.grid->fmtConditions().find(QLatin1String(rule)), nullptr) << name << rule;
    EXPECT_EQ(b.grid->fmtConditions().count(), static_cast<int>(c.rules.size())) << name;
    // Offset by one because the captions start at grid column 1.
    for (int i = 0; i < c.firstColumns.size(); ++i)
      EXPECT_EQ(b.grid->columns().item(i + 1).caption(), c.firstColumns[i]) << name;
  }
  // The profit views proper carry the family; the per-currency view has its second total.
  BoundView depo(new Profit_LossDepo);
  // The deposit view carries both family flags, and its tax switch is shown on the toolbar while
  // the summary switch is not.
  EXPECT_TRUE(depo.view->has(Family::FlagShutDown));
  EXPECT_TRUE(depo.view->has(Family::WithTaxe));
  EXPECT_TRUE(tool(depo, "ID_WithTaxe").visible());
  EXPECT_FALSE(tool(depo, "ID_ShowSummary").visible());
  // The dealer range view has neither taxes nor attributes, and its rate tool starts disabled.
  BoundView range(new Profit_LossRange);
  EXPECT_FALSE(range.view->has(Family::WithTaxe));
  EXPECT_FALSE(range.view->has(Family::Attributes));
  EXPECT_FALSE(tool(range, "ID_ReutersRate").enabled());
  // The per-currency view is outside the FlagShutDown family but shows a second total under the
  // caption CB Profit/Loss.
  BoundView ccy(new ProfitCurrency);
  EXPECT_FALSE(ccy.view->has(Family::FlagShutDown));
  EXPECT_TRUE(tool(ccy, "ID_ProffitWithCommission").visible());
  EXPECT_EQ(tool(ccy, "ID_ProffitWithCommission").caption(), QStringLiteral("CB Profit/Loss"));
  EXPECT_EQ(ccy.labels[slotStartValDate]->text(), QStringLiteral("Start Value"));

  // Release: the settings are written, the slots emptied, the family's flag set.
  auto* view = static_cast<ProfitView*>(depo.view.get());
  // After release the family flag is set, slot 0 has lost its control and the main table is gone.
  view->ClearUtil();
  EXPECT_TRUE(view->FlagShutDown());
  EXPECT_EQ(view->QPControl(0).Common, nullptr);
  EXPECT_EQ(view->Main_Table(), nullptr);
  // Without a rate source, showing it says so.
  view->ShowReutersRate();
  EXPECT_EQ(messages.size(), 1);
}

// --- filter state handed to the server ---------------------------------------------

TEST_F(ProfitViewsTest, EachViewHandsItsFiltersToTheServerUnderItsOwner) {
  // ISO strings, the form the recorded server calls print their dates in.
  const QString today = QDate::currentDate().toString(Qt::ISODate);
  const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
  // Each case builds a view, changes its filters and then compares the calls PrepQuery made
  // against the recording filters.
  struct Case {
    const char* name;
    std::function<AnalysisView*()> make;
    std::function<void(FilterValues&, BoundView&)> setup;
    // Every listed call must appear in the recording; order and extra calls are not checked.
    QStringList expected;  // calls that must have been made
    QStringList absent;    // calls that must not
  };
  const std::vector<Case> cases = {
      {"depo: the report day as a range of one day", [] { return new Profit_LossDepo; },
       [](FilterValues& f, BoundView&) {
         // A relative start one day back: the depo view hands yesterday as both ends of range 2,
         // its one report day.
         f.Relative = true;
         // The stored offset and the date agree (-1 and yesterday), as a relative slot keeps them.
         f.ValLong = i32(-1);
         f.ValDate = kv::Value(kv::Date::fromSerial(kv::Date::today().day() - 1));
       },
       {QStringLiteral("SetDateFilter(%1, %1, 12, 2)").arg(yesterday), QStringLiteral("SetFilterText(, 12, 1)"),
        QStringLiteral("StoreDealerList(Empty, 12, Empty)"), QStringLiteral("SetBankFilter(Empty, 12)"),
        QStringLiteral("SetDeskFilter(Empty, 12)")},
       {}},
      {"depo: All hands no day", [] { return new Profit_LossDepo; }, [](FilterValues&, BoundView&) {},
       {QStringLiteral("SetDateFilter(Null, Null, 12, 2)")}, {}},
      {"depo: two dealers, currencies and attributes", [] { return new Profit_LossDepo; },
       [](FilterValues& f, BoundView& b) {
         // The dealers go both into the filter values and into the dealer control's checked array;
         // StoreDealerList then pairs the IDs [D1,D2] with those names.
         f.Dealer = list({kv::Value("AVDEEV A."), kv::Value("BAUER K.")});
         kv::com::setProperty(b.controls[slotDealer], QStringLiteral("ArrayChecked"), f.Dealer);
         // The currency is checked by name in the control but reaches the server as its code,
         // [978].
         kv::com::setProperty(b.controls[slotCurrency], QStringLiteral("ArrayChecked"), list({kv::Value("EUR")}));
         f.Bank = list({kv::Value("BANKRU01")});
       },
       {QStringLiteral("SetFilterText(DealerID IN ('AVDEEV A.', 'BAUER K.'), 12, 1)"),
        QStringLiteral("StoreDealerList([D1,D2], 12, [AVDEEV A.,BAUER K.])"), QStringLiteral("SetCurrencyFilter([978], 12)"),
        QStringLiteral("SetBankFilter([BANKRU01], 12)")},
       {}},
      {"range: open ends and the client condition", [] { return new Profit_LossRange; },
       [](FilterValues& f, BoundView&) {
         // A start five days back and no end: the range view hands the start date and Null for the
         // end.
         f.ValDate = kv::Value(kv::Date::fromQDate(QDate::currentDate().addDays(-5)));
         // The offset matches the date, five days back.
         f.ValLong = i32(-5);
         // The word "Client" selects ClDeal = 2; the next case shows the lower-case "client" gives
         // ClDeal <> 2, so the match is case-sensitive. This view never hands a bank filter.
         f.Client = list({kv::Value("Client")});
       },
       {QStringLiteral("SetDateFilter(%1, Null, 13, 2)").arg(QDate::currentDate().addDays(-5).toString(Qt::ISODate)),
        QStringLiteral("SetFilterText(ClDeal = 2, 13, 5)"), QStringLiteral("StoreDealerList(Empty, 13, Empty)")},
       {QStringLiteral("SetBankFilter(Empty, 13)")}},
      {"range: another word is the non-client deals", [] { return new Profit_LossRange; },
       [](FilterValues& f, BoundView&) { f.Client = list({kv::Value("client")}); },
       {QStringLiteral("SetFilterText(ClDeal <> 2, 13, 5)"), QStringLiteral("SetDateFilter(Null, Null, 13, 2)")}, {}},
      {"depo range: no days before the run", [] { return new Profit_LossDepoRange; }, [](FilterValues&, BoundView&) {},
       {QStringLiteral("StoreDealerList(Empty, 14, Empty)"), QStringLiteral("SetCurrencyFilter(Empty, 14)"),
        QStringLiteral("SetAttributeFilter(Empty, 14)")},
       {QStringLiteral("SetDateFilter(Null, Null, 14, 2)"), QStringLiteral("SetDeskFilter(Empty, 14)")}},
      {"currency: two ranges and the deal types", [] { return new ProfitCurrency; },
       [today](FilterValues& f, BoundView&) {
         // Both ends of range 2 set to today; range 1, the value days, stays open and is still
         // handed as Null, Null.
         f.ValDate = f.EndDate = kv::Value(kv::Date::today());
         f.ValLong = f.EndLong = i32(0);
         // Spot and Swap reach the server as types [2,8]; choosing all three types hands Empty, as
         // the next case shows.
         f.Deal = list({kv::Value("Spot"), kv::Value("Swap")});
       },
       {QStringLiteral("SetDateFilter(%1, %1, 20, 2)").arg(today), QStringLiteral("SetDateFilter(Null, Null, 20, 1)"),
        QStringLiteral("SetDealTypeFilter([2,8], 20)"), QStringLiteral("SetCategoryFilter(Empty, 20)")},
       {}},
      {"currency: all three deal types are no restriction", [] { return new ProfitCurrency; },
       [](FilterValues& f, BoundView&) { f.Deal = list({kv::Value("Spot"), kv::Value("Outright"), kv::Value("Swap")}); },
       {QStringLiteral("SetDealTypeFilter(Empty, 20)")}, {}},
  };
  // Every case starts from a fresh view with both range ends set to kAll before its own changes.
  for (const Case& c : cases) {
    // The panel's lists are the database's directories.
    BoundView b(c.make());
    setRange(b, kAll, kAll);
    c.setup(b.view->Filters(), b);
    // Drops the calls made while binding and setting up, so only those from PrepQuery are
    // compared.
    b.filters->calls.clear();
    b.view->PrepQuery();
    for (const QString& call : c.expected)
      EXPECT_TRUE(b.filters->calls.contains(call)) << c.name << ": " << call.toStdString() << " in\n"
                                                   << b.filters->calls.join(QLatin1Char('\n')).toStdString();
    for (const QString& call : c.absent) EXPECT_FALSE(b.filters->calls.contains(call)) << c.name << ": " << call.toStdString();
  }
}

// --- rows from prepared results -----------------------------------------------------

TEST_F(ProfitViewsTest, RangeKeepsEveryDealerRowAndAddsTheTotalsRow) {
  // Rows are fed in directly, without the database, to check how the range view builds its
  // display.
  BoundView b(new Profit_LossRange);
  using namespace kv::ado;
  // Dealers of three desks: every row is a dealer of the report, whatever its Caption.
  const RecordsetPtr rs =
      result({{"Caption", adInteger}, {"StaffID", adVarWChar}, {"BrClientDealVolume", adDouble}, {"ClientCount", adBigInt},
              {"BrDealVolume", adDouble}, {"DealCount", adBigInt}, {"ProfitLoss", adDouble}},
             {{i32(1), kv::Value("D2"), kv::Value(1111111.11), kv::Value(std::int64_t(1)), kv::Value(1111111.11),
               kv::Value(std::int64_t(1)), kv::Value(20000.0)},
              {i32(2), kv::Value("D3"), kv::Value::null(), kv::Value(std::int64_t(0)), kv::Value(1111111.11),
               kv::Value(std::int64_t(1)), kv::Value(-5000.0)},
              {i32(3), kv::Value("D1"), kv::Value::null(), kv::Value::null(), kv::Value(5e7), kv::Value(std::int64_t(7)),
               kv::Value::null()}});
  // Hands rs to the view as the finished result of a run.
  complete(b, rs);
  // Three dealer rows; the deal count 9 is the sum of DealCount, 1 + 1 + 7.
  EXPECT_EQ(b.view->NumTable(), 3);
  EXPECT_EQ(b.view->NumDeal(), 9);
  const auto rows = rowsOf(b.view->MainRecordset());
  // Three dealers plus the totals row appended at the end.
  ASSERT_EQ(rows.size(), 4u);
  // The dealer row's Caption holds StaffID, not the desk number the result carried.
  EXPECT_EQ(rows[2].at(QStringLiteral("Caption")).toString(), QStringLiteral("D1"));
  EXPECT_EQ(rows[2].at(QStringLiteral("ProfitLoss")).toCurrency(), kv::Currency{});  // Null reads 0
  // The totals row: Caption 0, ClientCount 1 + 0 + Null = 1, Deals 9, ProfitLoss 20000 - 5000 + 0
  // = 15000, ClientDeals only the D2 figure since the others are Null.
  const auto& totals = rows[3];
  EXPECT_TRUE(totals.at(QStringLiteral("Summary")).toBool());
  EXPECT_EQ(totals.at(QStringLiteral("Caption")).toInt32(), 0);
  EXPECT_EQ(totals.at(QStringLiteral("ClientCount")).toInt32(), 1);
  EXPECT_EQ(totals.at(QStringLiteral("Deals")).toInt32(), 9);
  EXPECT_EQ(totals.at(QStringLiteral("ProfitLoss")).toCurrency(), kv::Currency::fromDouble(15000));
  EXPECT_EQ(totals.at(QStringLiteral("ClientDeals")).toCurrency(), kv::Currency::fromDouble(1111111.11));
  // The total on the toolbar; the totals row reads "Summary" through the dealer list.
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("15,000.00"));
  EXPECT_EQ(tool(b, "ID_Profit").foreColor(), kWindowText);
  EXPECT_GT(tool(b, "ID_Profit").width(), 0);
  // The grid shows names through the dealer list: D2 reads BAUER K., and the totals row's Caption
  // 0 reads Summary.
  EXPECT_EQ(b.cell(4, QStringLiteral("Caption")), QStringLiteral("Summary"));
  EXPECT_EQ(b.cell(1, QStringLiteral("Caption")), QStringLiteral("BAUER K."));
  // A non-empty result enables every tool in ViewBase::resultTools().
  for (const QString& t : ViewBase::resultTools()) EXPECT_TRUE(tool(b, t.toLatin1().constData()).enabled()) << t.toStdString();
  EXPECT_EQ(b.lastPairs, 3);
  EXPECT_EQ(b.unActiv, 2);

  // A loss shows red; an empty result shows 0 and disables the result tools.
  const RecordsetPtr loss = result({{"StaffID", adVarWChar}, {"ProfitLoss", adDouble}}, {{kv::Value("D2"), kv::Value(-1.5)}});
  complete(b, loss);
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("-1.50"));
  EXPECT_EQ(tool(b, "ID_Profit").foreColor(), 255);
  // An empty result resets the total to 0.00 in the normal colour, disables the result tools and
  // empties the grid.
  complete(b, result({{"StaffID", adVarWChar}}, {}));
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("0.00"));
  EXPECT_EQ(tool(b, "ID_Profit").foreColor(), kWindowText);
  EXPECT_FALSE(tool(b, "ID_PrintAll").enabled());
  EXPECT_EQ(b.grid->itemCount(), 0);
}

TEST_F(ProfitViewsTest, CurrencyGroupsDaysOfACurrencyWithSummaryRowsAndDealFilters) {
  // The per-currency view takes three chained results: legs, the server's two totals and the
  // deals.
  BoundView b(new ProfitCurrency);
  using namespace kv::ado;
  // USD day 3 holds deals 11, 12 and a zero amount 14; USD day 4 deal 13; EUR day 3 deal 15; then
  // USD day 5 deal 16 after the EUR row.
  const RecordsetPtr legs =
      result({{"Ccy", adInteger}, {"ValDate", adDate}, {"Volume", adDouble}, {"USDVol1", adDouble}, {"USDVol2", adDouble},
              {"TradeID", adInteger}},
             {{i32(840), day(3), kv::Value(100.0), kv::Value(100.0), kv::Value(100.0), i32(11)},
              {i32(840), day(3), kv::Value(-40.0), kv::Value(-40.0), kv::Value(-40.0), i32(12)},
              {i32(840), day(3), kv::Value(0.0), kv::Value(0.0), kv::Value(0.0), i32(14)},
              {i32(840), day(4), kv::Value(-200.0), kv::Value(-200.0), kv::Value(-200.0), i32(13)},
              {i32(978), day(3), kv::Value(50.0), kv::Value(55.5), kv::Value(54.4), i32(15)},
              // The same currency again, apart from its rows: a group of its own.
              {i32(840), day(5), kv::Value(10.0), kv::Value(10.0), kv::Value(10.0), i32(16)}});
  // Prl1 and Prl2 feed the two toolbar totals.
  const RecordsetPtr totals = result({{"Prl1", adDouble}, {"Prl2", adDouble}}, {{kv::Value(-12.5), kv::Value(7.25)}});
  const RecordsetPtr deals = result({{"TradeID", adInteger}, {"Bank1ID", adVarWChar}},
                                    {{i32(11), kv::Value("A")}, {i32(12), kv::Value("B")}, {i32(13), kv::Value("C")},
                                     {i32(14), kv::Value("D")}, {i32(15), kv::Value("E")}, {i32(16), kv::Value("F")}});
  // Links the results in the order the procedure returns them, as nextRecordset() then walks them.
  legs->setNextRecordset(totals);
  totals->setNextRecordset(deals);
  complete(b, legs);

  // Six deals in all from the six leg rows.
  EXPECT_EQ(b.view->NumTable(), 3);
  EXPECT_EQ(b.view->NumDeal(), 6);
  RecordsetPtr main = b.view->MainRecordset();
  // Clears the display filter so day rows and summary rows are all read.
  main->clearFilter();
  const auto rows = rowsOf(main);
  ASSERT_EQ(rows.size(), 7u);  // USD: 2 days + summary, EUR: 1 + summary, USD again: 1 + summary
  const auto money = [](const std::map<QString, kv::Value>& r, const char* f) { return r.at(QLatin1String(f)).toCurrency(); };
  // Buy sums the positive volumes and Sell the negative ones, 100 and -40, for a Total of 60.
  EXPECT_EQ(money(rows[0], "Buy"), kv::Currency::fromDouble(100));
  EXPECT_EQ(money(rows[0], "Sell"), kv::Currency::fromDouble(-40));
  EXPECT_EQ(money(rows[0], "Total"), kv::Currency::fromDouble(60));
  EXPECT_EQ(rows[0].at(QStringLiteral("Deals")).toInt32(), 3);  // the deal of amount 0 counts
  // A day row's filter ORs its deals' TradeIDs in leg order; the detail view applies it.
  EXPECT_EQ(rows[0].at(QStringLiteral("CurrentFilter")).toString(),
            QStringLiteral("TradeID = 11 OR TradeID = 12 OR TradeID = 14"));
  // A positive day row leaves NegSumm Null rather than false.
  EXPECT_TRUE(rows[0].at(QStringLiteral("NegSumm")).isNull());
  EXPECT_EQ(rows[1].at(QStringLiteral("CurrentFilter")).toString(), QStringLiteral("TradeID = 13"));
  // The USD summary: Total 60 + (-200) = -140, so NegSumm is true, and four deals.
  const auto& usd = rows[2];
  EXPECT_TRUE(usd.at(QStringLiteral("Summary")).toBool());
  EXPECT_EQ(money(usd, "Total"), kv::Currency::fromDouble(-140));
  EXPECT_TRUE(usd.at(QStringLiteral("NegSumm")).toBool());
  EXPECT_EQ(usd.at(QStringLiteral("Deals")).toInt32(), 4);
  // The summary's filter joins its day rows' filters in their order.
  EXPECT_EQ(usd.at(QStringLiteral("CurrentFilter")).toString(),
            QStringLiteral("TradeID = 11 OR TradeID = 12 OR TradeID = 14 OR TradeID = 13"));
  // USDTotal sums USDVol1 and USDCB sums USDVol2 for the EUR day.
  EXPECT_EQ(money(rows[3], "USDTotal"), kv::Currency::fromDouble(55.5));
  EXPECT_EQ(money(rows[3], "USDCB"), kv::Currency::fromDouble(54.4));
  EXPECT_FALSE(rows[4].at(QStringLiteral("NegSumm")).toBool());

  // The server's two totals on the toolbar.
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("-12.50"));
  EXPECT_EQ(tool(b, "ID_Profit").foreColor(), 255);
  EXPECT_EQ(tool(b, "ID_ProffitWithCommission").text(), QStringLiteral("7.25"));
  EXPECT_EQ(tool(b, "ID_ProffitWithCommission").foreColor(), kWindowText);

  // Grouped by currency, summary rows read "Summary" in their Date cell.
  EXPECT_EQ(b.grid->groups().count(), 1);
  b.grid->expandAll();
  QStringList dates;
  for (int i = 1; i <= b.grid->itemCount(); ++i) dates << b.cell(i, QStringLiteral("Date"));
  EXPECT_EQ(dates.count(QStringLiteral("Summary")), 3);

  // The detail link: a day row selects its deals, the caption names the day.
  QSignalSpy caption(&b.util, &EventClass::SetDetCaption);
  // Turning the detail window on makes RowChange fill the detail set.
  tool(b, "ID_DetailWIndow").setState(1);
  int dataRow = 0;
  // Picks the first grid row that is neither a group header nor a summary row.
  for (int r = 1; r <= b.grid->rowCount() && !dataRow; ++r)
    if (!b.grid->isGroupItem(r) && b.grid->cellText(b.grid->rowIndex(r), b.grid->columns().item(QStringLiteral("Date")).index()) != QStringLiteral("Summary"))
      dataRow = r;
  ASSERT_GT(dataRow, 0);
  b.grid->setRow(dataRow);
  b.view->RowChange();
  // The detail set is narrowed to the row's deals: some, but fewer than all six.
  EXPECT_GT(b.view->DetRecordset()->recordCount(), 0);
  EXPECT_LT(b.view->DetRecordset()->recordCount(), 6);
  ASSERT_FALSE(caption.isEmpty());
  EXPECT_TRUE(caption.last().at(0).toString().endsWith(QLatin1Char(')')));
  // On a group row: no deal.
  b.grid->setRow(1);
  b.view->RowChange();
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 0);

  // Each display mode shows its rows; the summary display without grouping.
  for (const kvtest::DisplayMode& m : {kvtest::DisplayMode{vwSummary, 3}, {vwDetail, 4}, {vwAll, 7}}) {
    kvtest::checkDisplayModes(b, {m});
    EXPECT_EQ(b.grid->groups().count(), m.mode == vwSummary ? 0 : 1);
  }

  // An empty result rebinds an empty grid: tools off, both totals 0, no detail rows.
  complete(b, result({{"Ccy", adInteger}}, {}));
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(b.view->MainRecordset()->state(), kv::ado::adStateOpen);
  EXPECT_EQ(b.view->DetRecordset(), nullptr);
  EXPECT_EQ(tool(b, "ID_ProffitWithCommission").text(), QStringLiteral("0.00"));
  EXPECT_FALSE(tool(b, "ID_expand").enabled());
  EXPECT_EQ(b.lastPair, QString());
  EXPECT_TRUE(messages.isEmpty());
}

// --- runs against the worked-example database ---------------------------------------

TEST_F(ProfitViewsTest, DepoRunShowsOneRowPerCurrencyWithItsMargin) {
  // A run against the worked-example database for the report day.
  BoundView b(new Profit_LossDepo);
  auto* view = static_cast<Profit_LossDepo*>(b.view.get());
  // Start on the report day, end open.
  setRange(b, day(0), kAll);
  // Taxes on, so the given rate is reduced and the taken rate is capped.
  view->setWithTaxe(true);
  run(b);
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  // Three currency rows from the six deposits running over the day.
  EXPECT_EQ(b.view->NumTable(), 3);
  EXPECT_EQ(b.view->NumDeal(), 6);
  const auto rows = rowsOf(view->DisplayRecordset());
  ASSERT_EQ(rows.size(), 3u);
  // RUB: 100 m taken at 12 %, over the cap of 10 %: counted as 13 %; 50 m given at 15 %
  // less 20 %; margin of the matched 50 m for one day on 365, at 90 roubles a dollar.
  const double eg = 0.8 * kv::analysis::views::depo::DepoEquivalentRate(365, 0.15, 30, {});
  const double et = kv::analysis::views::depo::DepoEquivalentRate(365, 0.13, 30, {});
  const auto& rub = rows[0];
  EXPECT_EQ(rub.at(QStringLiteral("Caption")).toInt32(), 643);
  EXPECT_NEAR(rub.at(QStringLiteral("RateGiven")).toDouble(), eg, 1e-12);
  EXPECT_NEAR(rub.at(QStringLiteral("RateTaken")).toDouble(), et, 1e-12);
  // One day of margin on the matched 50 m: 5e7 times the rate difference over 365; the USD figure
  // divides by 90.
  EXPECT_NEAR(rub.at(QStringLiteral("PLinCcy")).toDouble(), 5e7 * (eg - et) / 365, 1e-4);
  EXPECT_NEAR(rub.at(QStringLiteral("PLinUSD")).toDouble(), rub.at(QStringLiteral("PLinCcy")).toDouble() / 90, 1e-4);
  EXPECT_EQ(rub.at(QStringLiteral("Position")).toCurrency(), kv::Currency::fromDouble(5e7));
  EXPECT_FALSE(rub.at(QStringLiteral("NegSumm")).toBool());
  // The filter the detail window applies to pick this currency's deals.
  EXPECT_EQ(rub.at(QStringLiteral("CurrentFilter")).toString(), QStringLiteral("Ccy = 643"));
  // USD: 10 m given against 6 m taken; short 4 m.
  EXPECT_TRUE(rows[1].at(QStringLiteral("NegSumm")).toBool());
  // USD has two deposits, and its position is short, hence NegSumm.
  EXPECT_EQ(rows[1].at(QStringLiteral("Deals")).toInt32(), 2);
  // The USD total on the toolbar is the sum of the rows.
  kv::Currency total{};
  for (const auto& r : rows) total = total + r.at(QStringLiteral("PLinUSD")).toCurrency();
  EXPECT_EQ(view->TotalPLinUSD(), total);
  EXPECT_EQ(tool(b, "ID_Profit").text(), kv::formatValue(kv::Value(total), QStringLiteral("#,##0.00")));
  // The grid shows currency codes and percentages.
  EXPECT_EQ(b.cell(1, QStringLiteral("Caption")), QStringLiteral("RUB"));
  EXPECT_TRUE(b.cell(1, QStringLiteral("RateGiven")).endsWith(QLatin1Char('%')));
  // The detail rows of a currency; the applied filter became the stored query.
  tool(b, "ID_DetailWIndow").setState(1);
  b.grid->setRow(2);
  QSignalSpy caption(&b.util, &EventClass::SetDetCaption);
  b.view->RowChange();
  EXPECT_EQ(b.view->DetRecordset()->recordCount(), 2);
  ASSERT_FALSE(caption.isEmpty());
  EXPECT_EQ(caption.last().at(0).toString(), QStringLiteral("USD"));
  EXPECT_FALSE(tool(b, "ID_undo").enabled());
  // Running stored the filters under the view's Query key, with the report day as Date.
  EXPECT_TRUE(RegistryStore::instance().ReadValue(Utils::ViewKey(b.view->App_Name()) + QStringLiteral("\\Query"),
                                                  QStringLiteral("Date"), kv::Value()).toDate().day() == kv::Date::fromQDate(kDay).day());

  // A day without deposits: an empty grid and 0 on the toolbar.
  setRange(b, day(400), kAll);
  run(b);
  EXPECT_EQ(b.view->NumTable(), 0);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("0.00"));
  EXPECT_FALSE(tool(b, "ID_PrintAll").enabled());
}

namespace {

// cnt_ProfitLossDepoRange failing for the calls that ask for one day.
class FailingDay {
 public:
  // Keeps the real body of cnt_ProfitLossDepoRange and registers a wrapper in its place for the
  // object's lifetime.
  explicit FailingDay(const kv::Value& failing) : original_(kv::ado::Catalogue::native(QStringLiteral("cnt_ProfitLossDepoRange"))) {
    // The failing day as a day number, comparable with the stored range ends.
    const std::int32_t bad = failing.toDate().day();
    kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLossDepoRange"), [this, bad](kv::ado::ProcedureContext& ctx) {
      // Reads the range this user's depo-range owner has stored in range 2, the same filter state
      // the view writes before each fetch.
      const auto range = kv::db::FilterState(ctx.db()).dates(ctx.param(QStringLiteral("@UserName")).toStringOr(),
                                                             kv::db::kProfitDepoRangeOwner, 2);
      // Any call whose range contains the failing day throws, so a fetch of several days fails
      // whole; one day per fetch confines the failure to that day.
      if (range && range->from.toDate().day() <= bad && bad <= range->to.toDate().day())
        throw kv::AutomationError(-2147217871, QStringLiteral("Query timeout expired"));
      // Every other call runs the real procedure.
      original_(ctx);
    });
  }
  // Puts the real body back, so later runs and tests call the true procedure.
  ~FailingDay() { kv::ado::Catalogue::registerNative(QStringLiteral("cnt_ProfitLossDepoRange"), original_); }

 private:
  kv::ado::NativeBody original_;
};

}  // namespace

TEST_F(ProfitViewsTest, DepoRangeWalksEveryCalendarDayWithOneMessageForFailingDays) {
  BoundView b(new Profit_LossDepoRange);
  auto* view = static_cast<Profit_LossDepoRange*>(b.view.get());
  // Counts progress ends: every run, finished, failed or refused, must end it once.
  QSignalSpy unActiv(&b.util, &EventClass::UnActivProgress);
  // Thursday to Monday: the weekend has rows of its own.
  setRange(b, day(-1), day(3));
  run(b);
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  const auto rows = rowsOf(view->DisplayRecordset());
  std::map<std::int32_t, QList<int>> byDay;
  // Groups the display rows by their day, listing the currency codes in row order.
  for (const auto& r : rows) byDay[r.at(QStringLiteral("Caption")).toDate().day()] << r.at(QStringLiteral("CcyID")).toInt32();
  const auto d = [](int offset) { return kv::Date::fromQDate(kDay.addDays(offset)).day(); };
  EXPECT_EQ(byDay[d(-1)], QList<int>({643, 840}));  // RUB; USD 3 and 1
  EXPECT_EQ(byDay[d(0)], QList<int>({643, 840, 978}));
  EXPECT_EQ(byDay[d(1)], QList<int>({643, 840, 978}));  // Saturday
  EXPECT_EQ(byDay[d(2)], QList<int>({643, 840, 978}));  // Sunday
  EXPECT_EQ(byDay[d(3)], QList<int>({643, 840}));       // the weekend deposits matured
  // Five days; the deals per day add to 4 + 6 + 6 + 6 + 4.
  EXPECT_EQ(b.view->NumTable(), 5);
  EXPECT_EQ(b.view->NumDeal(), 4 + 6 + 6 + 6 + 4);
  // The day's rows are those of the report day's view for that day.
  BoundView single(new Profit_LossDepo);
  setRange(single, day(1), kAll);
  run(single);
  const auto saturday = rowsOf(static_cast<Profit_LossDepo*>(single.view.get())->DisplayRecordset());
  ASSERT_EQ(saturday.size(), 3u);
  for (const auto& r : rows) {
    if (r.at(QStringLiteral("Caption")).toDate().day() == d(1) && r.at(QStringLiteral("CcyID")).toInt32() == 978) {
      EXPECT_EQ(r.at(QStringLiteral("PLinUSD")).toCurrency(), saturday[2].at(QStringLiteral("PLinUSD")).toCurrency());
    }
  }
  // Grouped by day in the grid.
  EXPECT_EQ(b.grid->groups().count(), 1);
  EXPECT_EQ(b.grid->itemCount(), 13);
  EXPECT_GE(unActiv.count(), 1);

  // A day per call, Saturday failing: one message, the other days shown.
  view->setDaysPerFetch(1);
  {
    // Scoped so the real procedure is restored as soon as this run ends.
    FailingDay failing(day(1));
    messages.clear();
    run(b);
  }
  ASSERT_EQ(messages.size(), 1);
  // The message names the failing day's ISO date and carries the server's text.
  EXPECT_TRUE(messages[0].contains(profittest::iso(1))) << messages[0].toStdString();
  EXPECT_TRUE(messages[0].contains(QStringLiteral("Query timeout expired")));
  // The other four days still show: 13 rows less Saturday's 3 leaves 10.
  EXPECT_EQ(b.view->NumTable(), 4);
  EXPECT_EQ(b.grid->itemCount(), 10);

  // A start after the end: nothing fetched, the empty display.
  messages.clear();
  // A start after the end fetches nothing and gives no message.
  setRange(b, day(3), day(1));
  run(b);
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(b.view->NumTable(), 0);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(tool(b, "ID_Profit").text(), QStringLiteral("0.00"));

  // An open start is no range: a message, and the progress ends.
  const int ends = unActiv.count();
  // An open start gives no days to walk, so the run stops with one message.
  setRange(b, kAll, kAll);
  run(b);
  EXPECT_EQ(messages.size(), 1);
  EXPECT_EQ(unActiv.count(), ends + 1);

  // Filters the server refuses: their message, no run, and the progress ends.
  struct RefusingFilters : kvtest::RecordingFilters {
    void SetCurrencyFilter(const kv::Value&, int) override {
      throw kv::AutomationError(-2147217900, QStringLiteral("The filter state cannot be written."));
    }
  };
  messages.clear();
  setRange(b, day(-1), day(3));
  b.base()->setServerFilters(std::make_shared<RefusingFilters>());
  // The refusal stops the run before it starts: not running, one message with the server's text,
  // one more progress end.
  view->StartAnalyser();
  EXPECT_FALSE(view->IsRunning());
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].contains(QStringLiteral("The filter state cannot be written."))) << messages[0].toStdString();
  EXPECT_EQ(unActiv.count(), ends + 2);
}

TEST_F(ProfitViewsTest, DepoRangeRunCanBeCancelledAndRestarted) {
  BoundView b(new Profit_LossDepoRange);
  auto* view = static_cast<Profit_LossDepoRange*>(b.view.get());
  // One day per fetch over 61 days, so the run is still fetching when cancelled.
  view->setDaysPerFetch(1);
  setRange(b, day(-30), day(30));
  b.base()->setServerFilters(defaultServerFilters());
  view->StartAnalyser();
  EXPECT_TRUE(view->IsRunning());
  view->CancelRun();
  EXPECT_FALSE(view->IsRunning());
  // Lets any queued fetch results arrive; none may reach the grid after the cancel.
  QTest::qWait(100);
  // Nothing of the cancelled run reaches the grid.
  EXPECT_EQ(b.grid->itemCount(), 0);
  // The largest batch, to finish the full run quickly.
  view->setDaysPerFetch(Profit_LossDepoRange::kMaxDaysPerFetch);
  run(b);
  EXPECT_EQ(b.view->NumTable(), 60);  // the day after the last maturity has none
}

// --- stored queries ---------------------------------------------------------------------

TEST_F(ProfitViewsTest, StoredQueriesKeepTheFiltersOfEachView) {
  BoundView b(new ProfitCurrency);
  FilterValues& f = b.view->Filters();
  // Trade dates three days back to the report day; value days from day 5 with a relative offset,
  // end open.
  setRange(b, day(-3), day(0));
  f.ValDate1 = day(5);
  f.ValLong1 = i32(offsetOf(kDay.addDays(5)));
  f.Deal = list({kv::Value("Swap")});
  // Stores the filters under the name Swaps, then opens the range before reading them back.
  b.view->WriteQueryPar(QStringLiteral("Swaps"));
  setRange(b, kAll, kAll);
  b.view->InitQuPar(QStringLiteral("Swaps"));
  // Reading the query restores both ranges, leaves the open value-day end open and restores the
  // deal type.
  EXPECT_EQ(f.ValDate.toDate().day(), day(-3).toDate().day());
  EXPECT_EQ(f.ValDate1.toDate().day(), day(5).toDate().day());
  EXPECT_TRUE(isAll(f.EndDate1));
  EXPECT_EQ(joinList(f.Deal), QStringLiteral("Swap"));
  EXPECT_TRUE(tool(b, "ID_undo").enabled());

  // The dealer range view stores its client choice and the commission switch too.
  BoundView r(new Profit_LossRange);
  setRange(r, day(-3), kAll);
  r.view->Filters().Client = list({kv::Value("Client")});
  static_cast<ProfitView*>(r.view.get())->setWithCommission(true);
  r.view->WriteQueryPar(QStringLiteral("Query"));
  // Writing copies Client into the stored list stClient.
  EXPECT_EQ(joinList(r.view->Filters().stClient), QStringLiteral("Client"));
  r.view->Filters().Client = list({kAll});
  static_cast<ProfitView*>(r.view.get())->setWithCommission(false);
  // The switch's tool shows the stored state; reading the query clicks nothing (a
  // click would refresh the view while it is being bound).
  QSignalSpy clicks(r.toolbar, &kv::widgets::Toolbar::toolClick);
  // Reading restores the client list and the switch and sets the switch tool's state to 1 without
  // a toolClick signal.
  r.view->InitQuPar(QStringLiteral("Query"));
  EXPECT_EQ(clicks.count(), 0);
  EXPECT_EQ(joinList(r.view->Filters().Client), QStringLiteral("Client"));
  EXPECT_TRUE(r.view->WithCommission());
  EXPECT_EQ(tool(r, "ID_WithCommission").state(), 1);
  EXPECT_FALSE(tool(r, "ID_undo").enabled());
}
