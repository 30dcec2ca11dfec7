// The deal-level position views: query preparation, rows and summaries, cell texts,
// stored queries and the asynchronous run.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QPointer>
#include <QTest>

#include <functional>

#include "ado/recordset.h"
#include "analysis/views/asyncrun.h"
#include "analysis/control/utils.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/openposition.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "components/dispatch.h"
#include "database/demodata.h"
#include "support/wait.h"
#include "testenv.h"
#include "script/scripthost.h"
#include "support/automationerror.h"
#include "viewfixture.h"

using namespace kv::analysis;
using namespace kv::analysis::views;
using kv::analysisservices::MessageReporter;
using kv::analysisservices::RegistryStore;
using kv::analysisservices::UserContext;
using kvtest::BoundView;
using kvtest::list;

namespace {

// Gives today plus `daysFromToday` as "yyyy-MM-dd" text, the form in which the recorder writes
// dates. For example, `iso(-3)` three days before today builds the expected "SetDateFilter(d, d,
// 2, 1)" line, which must match character for character.
QString iso(int daysFromToday) {
  return QDate::currentDate().addDays(daysFromToday).toString(QStringLiteral("yyyy-MM-dd"));
}

// Builds the date as a day serial, today's serial plus the offset. A relative offset in `ValLong`
// and the absolute `ValDate` beside it then name the same day, as they do when the panel sets
// both.
kv::Value dateValue(int daysFromToday) {
  return kv::Value(kv::Date::fromSerial(kv::Date::today().day() + daysFromToday));
}

// The "All" marker stands for "no restriction" in scalar filter members and in the `ArrayChecked`
// property of the list controls. A list filter gets it wrapped in a one-element list instead.
const kv::Value kAll(QStringLiteral("All"));

// Shares one demo database for the whole suite and collects the text of every message a view
// reports. Views are bound one by one in each test through BoundView, which owns the view it is
// given.
class ViewsTest : public ::testing::Test {
 protected:
  // Builds the demo database at most once per suite, with 3000 live deals. The asynchronous-run
  // tests below need enough rows that a working day has deals.
  static void SetUpTestSuite() {
    kvtest::useDemoDatabase(QStringLiteral("views.db"), 3000);
  }
  // The messages are collected per test, so each test's `messages` holds only what its own views
  // reported. A test that expects one message can then assert on the count.
  void SetUp() override {
    messages.clear();
    MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
    // The confirm hook is cleared before each test because
    // RecalculationWarningCancelEndsProgressWithoutServerCall installs one that captures its own
    // locals. A later CurrencyPosition that asks for confirmation must not reach those locals.
    CurrencyPosition::setConfirmHook(nullptr);
  }
  // Unhooks the reporter, since the hook captures `this` and must not outlive the fixture.
  void TearDown() override { MessageReporter::setHook(nullptr); }

  // Every filter member and list control back to "no restriction".
  static void resetFilters(BoundView& b) {
    // First the filter members, then the eight list controls. Cases that tick a control must start
    // from "All" ticked, or a control ticked by an earlier case would change which IDs PrepQuery
    // finds.
    resetFilters(b.view->Filters());
    for (int slot : {slotPair, slotCurrency, slotDealer, slotDesk, slotLocalTCID, slotAttributes, slotClient, slotDealType})
      kv::com::setProperty(b.controls[static_cast<std::size_t>(slot)], QStringLiteral("ArrayChecked"), kAll);
  }
  // Dates become absolute and open ("All"). Each list member becomes a one-element list holding
  // "All", and `KeyArray` becomes an empty Value, meaning no categories. `Netting` and the St
  // twins are not touched here.
  static void resetFilters(FilterValues& f) {
    f.Relative = false;
    f.ValDate = f.ValLong = f.EndDate = f.EndLong = kAll;
    // A list holding "All" and an empty list are different values. Several cases below check that
    // both still lead to "no restriction".
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Pair2, &f.Status, &f.TCID, &f.Client, &f.Attributes})
      *v = list({kAll});
    f.KeyArray = kv::Value();
  }

  QStringList messages;
};

// --- query preparation ---------------------------------------------------------

struct PrepCase {
  // Unlike kvtest::PrepCase, this local version has no forbidden prefixes. A case only lists calls
  // that must appear among the recorded ones.
  const char* name;
  std::function<void(FilterValues&, BoundView&)> setup;
  QStringList expected;  // calls that must have been made
};

// For each case, the filters are reset, the case's setup runs, and PrepQuery runs once. Every
// expected line must be found somewhere in the recorded calls, in any order. Lines not listed are
// not checked. Owner 2 is the value OpenPosition passes in every call.
TEST_F(ViewsTest, OpenPositionPrepQueryHandsEachFilterToTheServer) {
  // Taken once, so every case compares against the same day.
  const QString today = iso(0);
  const std::vector<PrepCase> cases = {
      {"no dates: deal date today, value date cleared", [](FilterValues&, BoundView&) {},
       {QStringLiteral("SetDateFilter(%1, %1, 2, 1)").arg(today), QStringLiteral("SetDateFilter(Null, Null, 2, 2)")}},
      {"relative offset", [](FilterValues& f, BoundView&) {
         // Relative mode with an offset of -3. The deal-date filter (kind 1) then spans that
         // single day, `iso(-3)` on both ends, and the value-date filter (kind 2) stays Null.
         f.Relative = true;
         f.ValLong = kv::Value(std::int32_t(-3));
         f.ValDate = dateValue(-3);
       },
       {QStringLiteral("SetDateFilter(%1, %1, 2, 1)").arg(iso(-3)), QStringLiteral("SetDateFilter(Null, Null, 2, 2)")}},
      {"absolute deal and value dates", [](FilterValues& f, BoundView&) {
         // Absolute dates. `ValDate` gives the deal-date filter, and `EndDate` gives the
         // value-date filter as a one-day range on its own date, here today plus 2.
         f.ValDate = dateValue(-5);
         f.ValLong = kv::Value(std::int32_t(-5));
         f.EndDate = dateValue(2);
         f.EndLong = kv::Value(std::int32_t(2));
       },
       {QStringLiteral("SetDateFilter(%1, %1, 2, 1)").arg(iso(-5)), QStringLiteral("SetDateFilter(%1, %1, 2, 2)").arg(iso(2))}},
      {"all dealers", [](FilterValues&, BoundView&) {},
       {QStringLiteral("SetFilterText(, 2, 1)"), QStringLiteral("StoreDealerList(Empty, 2, Empty)")}},
      {"two dealers", [](FilterValues& f, BoundView& b) {
         // The dealers are ticked in the control as well as set in the filter. The text filter
         // uses the names, while StoreDealerList receives IDs ("[D1,D2]") that match the names
         // through the directory data loaded into the dealer control's `SArrayData`.
         f.Dealer = list({kv::Value("AVDEEV A."), kv::Value("BAUER K.")});
         kv::com::setProperty(b.controls[slotDealer], QStringLiteral("ArrayChecked"), f.Dealer);
       },
       {QStringLiteral("SetFilterText(DealerID IN ('AVDEEV A.', 'BAUER K.'), 2, 1)"),
        QStringLiteral("StoreDealerList([D1,D2], 2, [AVDEEV A.,BAUER K.])")}},
      {"a dealer name with a quote stays one literal", [](FilterValues& f, BoundView& b) {
         // A single dealer gives "=" rather than "IN". A single quote inside the name is written
         // doubled, so the literal stays one string in the filter text.
         f.Dealer = list({kv::Value("O'NEIL P.")});
         kv::com::setProperty(b.controls[slotDealer], QStringLiteral("ArrayChecked"), f.Dealer);
       },
       {QStringLiteral("SetFilterText(DealerID = 'O''NEIL P.', 2, 1)"), QStringLiteral("StoreDealerList([D9], 2, [O'NEIL P.])")}},
      {"a dealer list without elements is no restriction", [](FilterValues& f, BoundView&) { f.Dealer = list({}); },
       {QStringLiteral("SetFilterText(, 2, 1)"), QStringLiteral("StoreDealerList(Empty, 2, Empty)")}},
      {"all three deal types", [](FilterValues& f, BoundView&) {
         // Choosing all three deal types is the same as no restriction (Empty). A subset becomes
         // the type codes the expected lines show, for instance [2,8] for spot and swap.
         f.Deal = list({kv::Value("Spot"), kv::Value("Outright"), kv::Value("Swap")});
       },
       {QStringLiteral("SetDealTypeFilter(Empty, 2)")}},
      {"swap alone", [](FilterValues& f, BoundView&) { f.Deal = list({kv::Value("Swap")}); },
       {QStringLiteral("SetDealTypeFilter([8], 2)")}},
      {"spot and swap", [](FilterValues& f, BoundView&) { f.Deal = list({kv::Value("Spot"), kv::Value("Swap")}); },
       {QStringLiteral("SetDealTypeFilter([2,8], 2)")}},
      {"no deal type element", [](FilterValues& f, BoundView&) { f.Deal = list({}); },
       {QStringLiteral("SetDealTypeFilter(Empty, 2)")}},
      {"non-client deals", [](FilterValues& f, BoundView&) { f.Client = list({kv::Value("Non Client")}); },
       {QStringLiteral("SetFilterText(ClDeal <> 2, 2, 5)")}},
      {"client deals", [](FilterValues& f, BoundView&) { f.Client = list({kv::Value("Client")}); },
       {QStringLiteral("SetFilterText(ClDeal = 2, 2, 5)")}},
      {"client list without elements", [](FilterValues& f, BoundView&) { f.Client = list({}); },
       {QStringLiteral("SetFilterText(, 2, 5)")}},
      {"counterparties", [](FilterValues& f, BoundView&) { f.Bank = list({kv::Value("B1"), kv::Value("B2")}); },
       {QStringLiteral("SetBankFilter([B1,B2], 2)")}},
      {"all counterparties", [](FilterValues&, BoundView&) {}, {QStringLiteral("SetBankFilter(Empty, 2)")}},
      {"local TCIDs", [](FilterValues& f, BoundView&) { f.TCID = list({kv::Value("T2")}); },
       {QStringLiteral("SetTCIDFilter([T2], 2)")}},
      {"TCID list without elements", [](FilterValues& f, BoundView&) { f.TCID = list({}); },
       {QStringLiteral("SetTCIDFilter(Empty, 2)")}},
      {"desks with names", [](FilterValues& f, BoundView& b) {
         // A desk goes to the server as its directory ID followed by its name, for example
         // "[2,Forward Desk]". So the desk must also be ticked in the control that holds the desk
         // directory.
         f.Status = list({kv::Value("Forward Desk")});
         kv::com::setProperty(b.controls[slotDesk], QStringLiteral("ArrayChecked"), f.Status);
       },
       {QStringLiteral("SetDeskFilter([2,Forward Desk], 2)")}},
      {"pairs by id", [](FilterValues& f, BoundView& b) {
         // Pairs go to the server by directory ID, so the ticked pair name "USD/JPY" must resolve
         // to ID 2 through the pair control's data.
         f.Pair = list({kv::Value("USD/JPY")});
         kv::com::setProperty(b.controls[slotPair], QStringLiteral("ArrayChecked"), f.Pair);
       },
       {QStringLiteral("SetPairFilter([2], 2)")}},
      {"categories", [](FilterValues& f, BoundView&) { f.KeyArray = list({kv::Value("1|Banks")}); },
       {QStringLiteral("ResolveCategoryKeys([1|Banks])"), QStringLiteral("SetCategoryFilter([resolved], 2)")}},
  };
  // BoundView takes ownership of the new view and binds it to the fixture window.
  BoundView b(new OpenPosition);
  // The directories are set before and again after RefreshDirectory. The state lists copied into
  // the controls below are then the fixture's own, whatever the refresh loaded into them.
  kvtest::setDirectories();
  b.view->RefreshDirectory();
  kvtest::setDirectories();
  // Copies each directory into the `SArrayData` of its control, so ticked names can be turned into
  // IDs. The attribute slot takes the attribute list.
  for (int slot : {slotDealer, slotDesk, slotPair, slotAttributes}) {
    const kv::Value data = slot == slotDealer ? Utils::state().DealerList
                           : slot == slotDesk ? Utils::state().DeskList
                           : slot == slotPair ? Utils::state().PairList
                                              : Utils::state().AttributeList;
    // The slot enum values are used as indexes into the 18-slot `controls` array.
    kv::com::setProperty(b.controls[static_cast<std::size_t>(slot)], QStringLiteral("SArrayData"), data);
  }
  // Each case starts from a reset filter set. The dealer, desk and pair controls, which some cases
  // tick, are put back to "All".
  for (const PrepCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetFilters(b.view->Filters());
    for (int slot : {slotDealer, slotDesk, slotPair})
      kv::com::setProperty(b.controls[static_cast<std::size_t>(slot)], QStringLiteral("ArrayChecked"), kAll);
    c.setup(b.view->Filters(), b);
    // Cleared after setup, so only the calls PrepQuery makes are compared.
    b.filters->calls.clear();
    b.view->PrepQuery();
    // On a miss, prints the whole recorded call list, one call per line.
    for (const QString& call : c.expected) EXPECT_TRUE(b.filters->calls.contains(call)) << call.toStdString() << "\n in: " << b.filters->calls.join(QLatin1Char('\n')).toStdString();
  }
}

// With recalculation on, PrepQuery sends Empty for the currency, pair, deal type, category and
// desk filters, and skips ResolveCategoryKeys. It still sends the date, bank and client filters.
// CurrencyPosition passes owner 7, and its relative date goes out as kind 2.
TEST_F(ViewsTest, CurrencyPositionPrepQueryDropsFiltersWithRecalculation) {
  BoundView b(new CurrencyPosition);
  kvtest::setDirectories();
  kv::com::setProperty(b.controls[slotCurrency], QStringLiteral("SArrayData"), Utils::state().CurrencyList);
  kv::com::setProperty(b.controls[slotPair], QStringLiteral("SArrayData"), Utils::state().PairList);
  kv::com::setProperty(b.controls[slotDesk], QStringLiteral("SArrayData"), Utils::state().DeskList);
  // Sets the same restrictive filters each time and ticks the currency, pair and desk controls.
  // Only the recalculation switch differs between the two calls.
  const auto prepare = [&](bool recalc) {
    FilterValues& f = b.view->Filters();
    resetFilters(f);
    f.Relative = true;
    f.ValLong = kv::Value(std::int32_t(0));
    f.ValDate = dateValue(0);
    f.Pair = list({kv::Value("EUR")});
    f.Pair2 = list({kv::Value("EUR/USD")});
    f.Deal = list({kv::Value("Spot")});
    f.Bank = list({kv::Value("B1")});
    f.Status = list({kv::Value("Spot Desk")});
    f.Client = list({kv::Value("Client")});
    f.KeyArray = list({kv::Value("1|Banks")});
    kv::com::setProperty(b.controls[slotCurrency], QStringLiteral("ArrayChecked"), f.Pair);
    kv::com::setProperty(b.controls[slotPair], QStringLiteral("ArrayChecked"), f.Pair2);
    kv::com::setProperty(b.controls[slotDesk], QStringLiteral("ArrayChecked"), f.Status);
    // The switch must be set before PrepQuery, which reads it while building the calls.
    b.view->setWithRecalc(recalc);
    b.filters->calls.clear();
    b.view->PrepQuery();
    return b.filters->calls;
  };
  // The calls that must appear in both modes: the date, the bank and the client text filter.
  const QStringList kept = {QStringLiteral("SetDateFilter(%1, %1, 7, 2)").arg(iso(0)),
                            QStringLiteral("SetBankFilter([B1], 7)"), QStringLiteral("SetFilterText(ClDeal = 2, 7, 5)")};
  const QStringList plain = prepare(false);
  for (const QString& c : kept + QStringList{QStringLiteral("SetCurrencyFilter([2], 7)"), QStringLiteral("SetPairFilter([1], 7)"),
                                             QStringLiteral("SetDealTypeFilter([2], 7)"),
                                             QStringLiteral("SetCategoryFilter([resolved], 7)"),
                                             QStringLiteral("SetDeskFilter([1,Spot Desk], 7)")})
    EXPECT_TRUE(plain.contains(c)) << c.toStdString();
  const QStringList recalc = prepare(true);
  for (const QString& c : kept + QStringList{QStringLiteral("SetCurrencyFilter(Empty, 7)"), QStringLiteral("SetPairFilter(Empty, 7)"),
                                             QStringLiteral("SetDealTypeFilter(Empty, 7)"),
                                             QStringLiteral("SetCategoryFilter(Empty, 7)"),
                                             QStringLiteral("SetDeskFilter(Empty, 7)")})
    EXPECT_TRUE(recalc.contains(c)) << c.toStdString();
  // With recalculation, the category keys are not resolved at all, not merely sent as Empty.
  EXPECT_FALSE(recalc.join(QLatin1Char(' ')).contains(QStringLiteral("ResolveCategoryKeys")));

  // An open ("All") start date sends a Null date filter. `front()` also checks that the date
  // filter is the first call PrepQuery makes.
  b.view->Filters().ValDate = kAll;
  b.filters->calls.clear();
  b.view->PrepQuery();
  EXPECT_EQ(b.filters->calls.front(), QStringLiteral("SetDateFilter(Null, Null, 7, 2)"));
}

// When the recorder reports that the dealer list could not be stored, StartAnalyser begins the
// progress once, ends it once, starts no run, and reports exactly one message naming the dealer
// filter.
TEST_F(ViewsTest, FailedDealerListEndsTheRefreshWithoutARun) {
  BoundView b(new OpenPosition);
  kvtest::setDirectories();
  kv::com::setProperty(b.controls[slotDealer], QStringLiteral("SArrayData"), Utils::state().DealerList);
  resetFilters(b.view->Filters());
  b.view->Filters().Dealer = list({kv::Value("AVDEEV A.")});
  // Makes the recorder's StoreDealerList return false.
  b.filters->storeDealersOk = false;
  b.view->StartAnalyser();
  EXPECT_EQ(b.initProgress, 1);
  EXPECT_EQ(b.unActiv, 1);
  EXPECT_FALSE(b.view->IsRunning());
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages.front().contains(QStringLiteral("dealer filter")));
}

// Recalculation with a pair restriction asks for confirmation first. Answering no leaves the
// server filters untouched, ends the progress once and starts no run. The question is joined with
// "\r" before its closing "Continue?".
TEST_F(ViewsTest, RecalculationWarningCancelEndsProgressWithoutServerCall) {
  BoundView b(new CurrencyPosition);
  resetFilters(b.view->Filters());
  b.view->setWithRecalc(true);
  b.view->Filters().Pair2 = list({kv::Value("EUR/USD")});
  QString asked;
  CurrencyPosition::setConfirmHook([&](const QString& text) {
    asked = text;
    return false;
  });
  b.filters->calls.clear();
  b.view->StartAnalyser();
  EXPECT_TRUE(asked.startsWith(QStringLiteral("Result may by incorrect")));
  EXPECT_TRUE(asked.endsWith(QStringLiteral("\rContinue?")));
  // Cleared before the start, so any filter call made before the question would show here.
  EXPECT_TRUE(b.filters->calls.isEmpty());
  EXPECT_EQ(b.unActiv, 1);
  EXPECT_FALSE(b.view->IsRunning());

  // "All" pairs with recalculation ask nothing.
  asked.clear();
  // With "All" pairs and recalculation, no question is asked and the run starts. It is cancelled
  // so it does not go on after the test's view is gone.
  b.view->Filters().Pair2 = list({kAll});
  b.view->StartAnalyser();
  EXPECT_TRUE(asked.isEmpty());
  b.view->CancelRun();
}

// --- rows and summaries ---------------------------------------------------------

struct Deal {
  // The fields a test deal varies, in the order openPositionResult writes them. The other columns
  // get fixed values.
  kv::Value pair, ticket, confName, bank, rate, volume, volume2;
};

// Builds a result with the field layout of the open-position procedure. Every deal gets TCID "T1",
// a deal time of today, status 3, and both value dates today plus 2, so only the fields in Deal
// vary.
kv::ado::RecordsetPtr openPositionResult(const std::vector<Deal>& deals) {
  using namespace kv::ado;
  auto rs = Recordset::create();
  rs->appendField(QStringLiteral("PairCcy"), adInteger);
  rs->appendField(QStringLiteral("TicketNum"), adInteger);
  rs->appendField(QStringLiteral("ConfName"), adVarWChar, 30);
  rs->appendField(QStringLiteral("Bank1ID"), adVarWChar, 20);
  rs->appendField(QStringLiteral("Rate"), adDouble);
  rs->appendField(QStringLiteral("TCID"), adVarWChar, 10);
  rs->appendField(QStringLiteral("DealTime"), adDate);
  rs->appendField(QStringLiteral("Status"), adSmallInt);
  rs->appendField(QStringLiteral("Volume"), adDouble);
  rs->appendField(QStringLiteral("Volume2"), adDouble);
  rs->appendField(QStringLiteral("ValDate"), adDate);
  rs->appendField(QStringLiteral("ValDate2"), adDate);
  rs->open();
  // Field order in each row must match the appendField order above.
  for (const Deal& d : deals)
    rs->appendRow({d.pair, d.ticket, d.confName, d.bank, d.rate, kv::Value("T1"), dateValue(0), kv::Value(std::int16_t(3)),
                   d.volume, d.volume2, dateValue(2), dateValue(2)});
  return rs;
}

// The rows of MainRecordset whose Summary is True, in order.
std::vector<kv::ado::Bookmark> summaryRows(const kv::ado::RecordsetPtr& rs) {
  // Collects, in visible order, the bookmarks of rows whose "Summary" field is true. A Null
  // Summary counts as a data row.
  std::vector<kv::ado::Bookmark> out;
  const int s = rs->fieldIndex(QStringLiteral("Summary"));
  for (kv::ado::Bookmark b : rs->visibleRows())
    if (rs->valueAt(b, s).toBoolOr(false)) out.push_back(b);
  return out;
}

// Reads one field of the row at bookmark `b`, looked up by name.
kv::Value fieldAt(const kv::ado::RecordsetPtr& rs, kv::ado::Bookmark b, const char* name) {
  return rs->valueAt(b, rs->fieldIndex(QString::fromLatin1(name)));
}

// Two EUR/USD deals (pair 1). The summary nets the first amounts, -1,000,000 + 500,000 = -500,000,
// in DealerName, and the second amounts, 1,100,000 - 560,000 = 540,000, in BankName. Rate is
// 540,000 / 500,000 = 1.08, while each side keeps its own deal's rate.
TEST_F(ViewsTest, OpenPositionSummaryOfTheWorkedExample) {
  BoundView b(new OpenPosition);
  const kv::Value eurUsd(std::int32_t(1));
  b.base()->QueryComplete(nullptr, openPositionResult({
                                       {eurUsd, std::int32_t(10), "AVDEEV A.", "B1", 1.1, -1000000.0, 1100000.0},
                                       {eurUsd, std::int32_t(11), " BAUER K. ", "B2", 1.12, 500000.0, -560000.0},
                                   }));
  // One group and two deals. The progress is ended twice and the host is asked to reselect once
  // for a shown result.
  EXPECT_EQ(b.view->NumTable(), 1);
  EXPECT_EQ(b.view->NumDeal(), 2);
  EXPECT_EQ(b.unActiv, 2);
  EXPECT_EQ(b.reselect, 1);
  kv::ado::RecordsetPtr rs = b.view->MainRecordset();
  // Two deal rows plus one summary row.
  ASSERT_EQ(rs->recordCount(), 3);
  const auto sums = summaryRows(rs);
  ASSERT_EQ(sums.size(), 1u);
  const kv::ado::Bookmark s = sums.front();
  EXPECT_DOUBLE_EQ(fieldAt(rs, s, "DealerName").toDouble(), -500000.0);
  EXPECT_DOUBLE_EQ(fieldAt(rs, s, "BankName").toDouble(), 540000.0);
  EXPECT_NEAR(fieldAt(rs, s, "Rate").toDouble(), 1.08, 1e-12);
  EXPECT_NEAR(fieldAt(rs, s, "SellRate").toDouble(), 1.1, 1e-12);
  EXPECT_NEAR(fieldAt(rs, s, "BuyRate").toDouble(), 1.12, 1e-12);
  EXPECT_DOUBLE_EQ(fieldAt(rs, s, "SellCcy1").toDouble(), -1000000.0);
  EXPECT_DOUBLE_EQ(fieldAt(rs, s, "BuyCcy1").toDouble(), 500000.0);
  EXPECT_DOUBLE_EQ(fieldAt(rs, s, "BuyCcy2").toDouble(), 1100000.0);
  EXPECT_DOUBLE_EQ(fieldAt(rs, s, "SellCcy2").toDouble(), -560000.0);
  // The summary row carries -1 in TicketNum.
  EXPECT_EQ(fieldAt(rs, s, "TicketNum").toInt32(), -1);
  // Deal rows: trimmed dealer, amounts in buy or sell columns by the first amount's sign.
  const kv::ado::Bookmark sell = rs->visibleRows()[0], buy = rs->visibleRows()[1];
  // The padded dealer name comes back trimmed.
  EXPECT_EQ(fieldAt(rs, buy, "DealerName").toString(), QStringLiteral("BAUER K."));
  // A deal fills only one side for the first currency, chosen by the sign of its first amount. The
  // second amount goes to the opposite-side column.
  EXPECT_TRUE(fieldAt(rs, sell, "BuyCcy1").isNull());
  EXPECT_DOUBLE_EQ(fieldAt(rs, sell, "BuyCcy2").toDouble(), 1100000.0);
  EXPECT_TRUE(fieldAt(rs, buy, "SellCcy1").isNull());
  EXPECT_DOUBLE_EQ(fieldAt(rs, buy, "SellCcy2").toDouble(), -560000.0);
}

// Each case gets a fresh view and checks the group count, the deal count, one summary per group,
// and its own field checks.
TEST_F(ViewsTest, OpenPositionGroupEdgeCases) {
  const kv::Value p1(std::int32_t(1)), p2(std::int32_t(2));
  struct Case {
    const char* name;
    std::vector<Deal> deals;
    int groups;
    std::function<void(const kv::ado::RecordsetPtr&, const std::vector<kv::ado::Bookmark>&)> check;
  };
  const std::vector<Case> cases = {
      {"zero volume counts as buying",
       {{p1, std::int32_t(1), "A", "B", 1.2, 0.0, 0.0}, {p1, std::int32_t(2), "A", "B", 1.2, -100.0, 120.0}}, 1,
       [](const kv::ado::RecordsetPtr& rs, const std::vector<kv::ado::Bookmark>& s) {
         // A zero first amount goes to the buy column, so BuyCcy1 holds 0 and the second amount
         // goes to SellCcy2.
         EXPECT_DOUBLE_EQ(fieldAt(rs, rs->visibleRows()[0], "BuyCcy1").toDouble(), 0.0);
         EXPECT_DOUBLE_EQ(fieldAt(rs, rs->visibleRows()[0], "SellCcy2").toDouble(), 0.0);
         // No BuyRate, because the buying amounts sum to 0 and there is nothing to divide by.
         EXPECT_TRUE(fieldAt(rs, s[0], "BuyRate").isNull());  // buying amounts sum to 0
       }},
      {"an offsetting pair has no net rate",
       {{p1, std::int32_t(1), "A", "B", 1.1, -100.0, 110.0}, {p1, std::int32_t(2), "A", "B", 1.2, 100.0, -120.0}}, 1,
       [](const kv::ado::RecordsetPtr& rs, const std::vector<kv::ado::Bookmark>& s) {
         // -100 and +100 net to zero, so Rate stays Null. SellRate still comes from the selling
         // deal alone.
         EXPECT_TRUE(fieldAt(rs, s[0], "Rate").isNull());
         EXPECT_NEAR(fieldAt(rs, s[0], "SellRate").toDouble(), 1.1, 1e-12);
       }},
      {"only buying deals leave the sell rate unset",
       {{p1, std::int32_t(1), "A", "B", 1.3, 100.0, -130.0}}, 1,
       [](const kv::ado::RecordsetPtr& rs, const std::vector<kv::ado::Bookmark>& s) {
         EXPECT_TRUE(fieldAt(rs, s[0], "SellRate").isNull());
         EXPECT_NEAR(fieldAt(rs, s[0], "BuyRate").toDouble(), 1.3, 1e-12);
       }},
      {"Null dealer and counterparty read <<Error>>",
       {{p1, std::int32_t(1), kv::Value::null(), kv::Value::null(), 1.0, 1.0, -1.0}}, 1,
       [](const kv::ado::RecordsetPtr& rs, const std::vector<kv::ado::Bookmark>&) {
         // A Null dealer or counterparty is shown as the text "<<Error>>" instead of being left
         // empty.
         EXPECT_EQ(fieldAt(rs, rs->visibleRows()[0], "DealerName").toString(), QStringLiteral("<<Error>>"));
         EXPECT_EQ(fieldAt(rs, rs->visibleRows()[0], "BankName").toString(), QStringLiteral("<<Error>>"));
       }},
      {"two pairs and a pair split in the result",
       {{p1, std::int32_t(1), "A", "B", 1.0, 1.0, -1.0}, {p2, std::int32_t(2), "A", "B", 1.0, 1.0, -1.0},
        {p1, std::int32_t(3), "A", "B", 1.0, 1.0, -1.0}},
       3, [](const kv::ado::RecordsetPtr& rs, const std::vector<kv::ado::Bookmark>&) { EXPECT_EQ(rs->recordCount(), 6); }},
      {"second amounts of selling deals add up as currency",
       {{p1, std::int32_t(1), "A", "B", 1.0, -1.0, 0.00005}, {p1, std::int32_t(2), "A", "B", 1.0, -1.0, 0.00015}}, 1,
       [](const kv::ado::RecordsetPtr& rs, const std::vector<kv::ado::Bookmark>& s) {
         // 0.00005 rounds to 0.0000 and 0.00015 to 0.0002 (half to even) before adding.
         EXPECT_EQ(fieldAt(rs, s[0], "BuyCcy2").toCurrency().scaled, 2);
       }},
  };
  // A new BoundView per case, so no rows or counters carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundView b(new OpenPosition);
    b.base()->QueryComplete(nullptr, openPositionResult(c.deals));
    EXPECT_EQ(b.view->NumTable(), c.groups);
    EXPECT_EQ(b.view->NumDeal(), static_cast<int>(c.deals.size()));
    const auto sums = summaryRows(b.view->MainRecordset());
    EXPECT_EQ(static_cast<int>(sums.size()), c.groups);
    c.check(b.view->MainRecordset(), sums);
  }
}

// Thousands of deals: a pair's sums run on over the blocks the fill works in, and a
// deal whose amount cannot be stored ends the fill at that deal, keeping every row
// before it and the summary of each pair that was complete.
TEST_F(ViewsTest, OpenPositionLongResultEndsAtADealThatCannotBeStored) {
  // 5000 deals: indexes 0 to 4099 are pair 1 and the rest are pair 2. Even indexes sell (-1, +1.5)
  // and odd ones buy (+2, -3). Pair 1 thus has 2050 selling and 2050 buying deals.
  const kv::Value p1(std::int32_t(1)), p2(std::int32_t(2));
  std::vector<Deal> deals;
  for (int i = 0; i < 5000; ++i)
    deals.push_back({i < 4100 ? p1 : p2, std::int32_t(i + 1), QStringLiteral("D%1").arg(i % 7), "B", 1.5,
                     i % 2 ? 2.0 : -1.0, i % 2 ? -3.0 : 1.5});
  std::vector<Deal> spoiled = deals;
  // Deal index 4300 (ticket 4301) gets an amount too large to store. The fill stops there and
  // keeps the 4300 deals before it.
  spoiled[4300].volume = kv::Value(1e300);  // beyond the Currency range of the rows
  struct Case {
    const char* name;
    const std::vector<Deal>& deals;
    int stored, rows, summaries;
  };
  // Whole result: 5000 deals plus 2 summaries make 5002 rows. Spoiled result: 4300 deals plus pair
  // 1's summary make 4301 rows. Pair 2 still counts as a group but has no summary row.
  for (const Case& c : {Case{"whole", deals, 5000, 5002, 2}, Case{"ends at deal 4301", spoiled, 4300, 4301, 1}}) {
    SCOPED_TRACE(c.name);
    BoundView b(new OpenPosition);
    b.base()->QueryComplete(nullptr, openPositionResult(c.deals));
    EXPECT_EQ(b.view->NumDeal(), c.stored);
    EXPECT_EQ(b.view->NumTable(), 2);
    kv::ado::RecordsetPtr rs = b.view->MainRecordset();
    ASSERT_EQ(rs->recordCount(), c.rows);
    const auto s = summaryRows(rs);
    ASSERT_EQ(static_cast<int>(s.size()), c.summaries);
    // Bookmarks are 1-based row positions. Pair 1's summary follows its 4100 deal rows, so it sits
    // at 4101.
    EXPECT_EQ(s[0], 4101);
    // 2050 selling deals of -1 give -2050. 2050 buying deals of 2 give 4100. The sellers' second
    // amounts, 2050 x 1.5, give 3075.
    EXPECT_DOUBLE_EQ(fieldAt(rs, s[0], "SellCcy1").toDouble(), -2050.0);
    EXPECT_DOUBLE_EQ(fieldAt(rs, s[0], "BuyCcy1").toDouble(), 4100.0);
    EXPECT_DOUBLE_EQ(fieldAt(rs, s[0], "BuyCcy2").toDouble(), 3075.0);
    // Row 4100 is deal index 4099, the last of pair 1, so its dealer is "D" plus 4099 mod 7.
    EXPECT_EQ(fieldAt(rs, 4100, "DealerName").toString(), QStringLiteral("D%1").arg(4099 % 7));
    // The last deal row: 5001 in the whole result (before pair 2's summary), 4301 in the spoiled
    // one. Both hold ticket `stored`, for example deal index 4299 with ticket 4300.
    EXPECT_EQ(fieldAt(rs, c.rows - (c.summaries == 2 ? 1 : 0), "TicketNum").toInt32(), c.stored);
    if (c.summaries == 2) {
      // Pair 2 has 900 deals. Its 450 buying deals of 2 give 900.
      EXPECT_DOUBLE_EQ(fieldAt(rs, s[1], "BuyCcy1").toDouble(), 900.0);
    }
  }
}

// Three deals in two pairs: detail shows 3 rows, summary 2, all 5. SumCcy1 is visible in summary
// mode only, and the grid groups are dropped there and back again in the other modes.
TEST_F(ViewsTest, DisplayModesFilterRowsAndCountThem) {
  BoundView b(new OpenPosition);
  const kv::Value p1(std::int32_t(1)), p2(std::int32_t(2));
  b.base()->QueryComplete(nullptr, openPositionResult({{p1, std::int32_t(1), "A", "B", 1.0, 1.0, -1.0},
                                                       {p1, std::int32_t(2), "A", "B", 1.0, 2.0, -2.0},
                                                       {p2, std::int32_t(3), "A", "B", 1.0, 1.0, -1.0}}));
  // Each mode is checked alone, so the column and group checks run right after each switch.
  for (const kvtest::DisplayMode& m : {kvtest::DisplayMode{vwDetail, 3}, {vwSummary, 2}, {vwAll, 5}, {vwDetail, 3}}) {
    kvtest::checkDisplayModes(b, {m});
    EXPECT_EQ(b.grid->columns().item(QStringLiteral("SumCcy1")).visible(), m.mode == vwSummary);
    EXPECT_EQ(b.grid->groups().count(), m.mode == vwSummary ? 0 : 1);
  }
  // Summary mode moved Caption first; it stays there after switching back.
  EXPECT_EQ(b.grid->columns().item(QStringLiteral("Caption")).colPosition(), 1);
  EXPECT_FALSE(b.grid->columns().item(QStringLiteral("Caption")).visible());
}

// One currency-position result row. `isCom` 2 marks a recalculation row in the cases below, and 0
// an ordinary deal.
struct CcyRow {
  std::int32_t ccy;
  std::int32_t isCom;
  double volume;
};

// Tickets count up from 101. Each row has deal type 2, status 3, a deal time of today, dealer
// "D1", a Null counterparty and TCID "T1".
kv::ado::RecordsetPtr currencyResult(const std::vector<CcyRow>& rows) {
  using namespace kv::ado;
  auto rs = Recordset::create();
  for (const char* f : {"Ccy", "isCom", "TicketNum", "PureDealType", "Status"}) rs->appendField(QString::fromLatin1(f), adInteger);
  rs->appendField(QStringLiteral("Volume"), adDouble);
  rs->appendField(QStringLiteral("DealTime"), adDate);
  for (const char* f : {"DealerID", "Bank1ID", "TCID"}) rs->appendField(QString::fromLatin1(f), adVarWChar, 20);
  rs->open();
  std::int32_t ticket = 100;
  for (const CcyRow& r : rows)
    rs->appendRow({r.ccy, r.isCom, ++ticket, std::int32_t(2), std::int32_t(3), r.volume, dateValue(0), kv::Value("D1"),
                   kv::Value::null(), kv::Value("T1")});
  return rs;
}

// Each case checks, per summary row, the currency (Caption), the amount (in both Volume and
// Total), the deal count (in both Deals and TicketNum), NegSumm for a negative amount, and the
// recalculation text in DealerName.
TEST_F(ViewsTest, CurrencyPositionSummariesWithAndWithoutRecalculation) {
  struct Summary {
    std::int32_t ccy;
    double volume;
    int deals;
    QString dealer;
  };
  struct Case {
    const char* name;
    std::vector<CcyRow> rows;
    bool recalc;
    std::vector<Summary> summaries;
  };
  const std::vector<Case> cases = {
      {"deals of 100 and -250", {{1, 0, 100}, {1, 0, -250}}, false, {{1, -150, 2, {}}}},
      {"deals only, with recalculation", {{1, 0, 100}}, true, {{1, 100, 1, QStringLiteral("Recalc: 0.00")}}},
      {"recalculation row without the option", {{1, 0, 100}, {1, 0, 200}, {1, 2, 500}}, false, {{1, 300, 2, {}}}},
      {"recalculation row with the option", {{1, 0, 100}, {1, 0, 200}, {1, 2, 500}}, true,
       {{1, 800, 2, QStringLiteral("Recalc: 500.00")}}},
      {"recalculation rows only", {{1, 2, 500}, {2, 0, 10}}, false, {{2, 10, 1, {}}}},
      {"recalculation rows only, with the option", {{1, 2, 500}, {2, 0, 10}}, true,
       {{1, 500, 0, QStringLiteral("Recalc: 500.00")}, {2, 10, 1, QStringLiteral("Recalc: 0.00")}}},
      {"the later recalculation row counts", {{1, 2, 500}, {1, 2, 700}}, true, {{1, 700, 0, QStringLiteral("Recalc: 700.00")}}},
      {"a currency split in the result", {{1, 0, 1}, {2, 0, 2}, {1, 0, 3}}, false, {{1, 1, 1, {}}, {2, 2, 1, {}}, {1, 3, 1, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundView b(new CurrencyPosition);
    b.view->setWithRecalc(c.recalc);
    b.base()->QueryComplete(nullptr, currencyResult(c.rows));
    kv::ado::RecordsetPtr rs = b.view->MainRecordset();
    const auto sums = summaryRows(rs);
    ASSERT_EQ(sums.size(), c.summaries.size());
    EXPECT_EQ(b.view->NumTable(), static_cast<int>(c.summaries.size()));
    int deals = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const Summary& e = c.summaries[i];
      EXPECT_EQ(fieldAt(rs, sums[i], "Caption").toInt32(), e.ccy);
      EXPECT_DOUBLE_EQ(fieldAt(rs, sums[i], "Volume").toDouble(), e.volume);
      EXPECT_DOUBLE_EQ(fieldAt(rs, sums[i], "Total").toDouble(), e.volume);
      EXPECT_EQ(fieldAt(rs, sums[i], "Deals").toInt32(), e.deals);
      EXPECT_EQ(fieldAt(rs, sums[i], "TicketNum").toInt32(), e.deals);
      // NegSumm is expected exactly when the amount is negative, and a Null value counts as false.
      EXPECT_EQ(fieldAt(rs, sums[i], "NegSumm").toBoolOr(false), e.volume < 0);
      EXPECT_EQ(fieldAt(rs, sums[i], "DealerName").toStringOr(), e.dealer);
      deals += e.deals;
    }
    // The view's deal count is the sum of the summaries' counts, so recalculation rows never add
    // to it.
    EXPECT_EQ(b.view->NumDeal(), deals);
  }
  // Three deals of two currencies, the first split: three data rows, three summaries.
  BoundView b(new CurrencyPosition);
  // The split currency in the display modes: three data rows and three summaries, six rows in all.
  b.base()->QueryComplete(nullptr, currencyResult({{1, 0, 1}, {2, 0, 2}, {1, 0, 3}}));
  kvtest::checkDisplayModes(b, {{vwDetail, 3}, {vwSummary, 3}, {vwAll, 6}, {vwDetail, 3}});
}

// An empty result clears the grid, ends the progress twice and disables every result tool. The
// applied-query key, deleted first, is not written, so it is still without values afterwards.
TEST_F(ViewsTest, EmptyResultClearsTheGridAndKeepsTheStoredQuery) {
  BoundView b(new OpenPosition);
  RegistryStore::instance().DeleteKey(StoredQuery::key(b.view->App_Name(), kAppliedQuery));
  b.base()->QueryComplete(nullptr, openPositionResult({}));
  EXPECT_EQ(b.view->NumTable(), 0);
  EXPECT_EQ(b.grid->itemCount(), 0);
  EXPECT_EQ(b.lastPair, QString());
  EXPECT_EQ(b.unActiv, 2);
  for (const QString& t : ViewBase::resultTools()) EXPECT_FALSE(b.toolbar->tool(t)->enabled()) << t.toStdString();
  EXPECT_TRUE(RegistryStore::instance().ListValues(StoredQuery::key(b.view->App_Name(), kAppliedQuery)).isEmpty());

  // A server error: message, cleared grid, progress ended.
  auto error = std::make_shared<const kv::AutomationError>(-2147217900, QStringLiteral("boom"));
  // An error with no recordset reports the number and the text joined by "\r", and ends the
  // progress twice more (4 in all).
  b.base()->QueryComplete(error, nullptr);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.front(), QStringLiteral("Error Return Information. Error number: -2147217900\rboom"));
  EXPECT_EQ(b.unActiv, 4);
}

// 40000 deals in one currency. The count is above 32767 and must reach the host's counters
// exactly, together with one group and one reselect.
TEST_F(ViewsTest, LargeCountsReachTheHost) {
  BoundView b(new CurrencyPosition);
  std::vector<CcyRow> rows(40000, CcyRow{1, 0, 1.0});
  b.base()->QueryComplete(nullptr, currencyResult(rows));
  EXPECT_EQ(b.reselect, 1);
  EXPECT_EQ(b.lastDeals, 40000);
  EXPECT_EQ(b.lastPairs, 1);
}

// --- cells -------------------------------------------------------------------------

TEST_F(ViewsTest, SummaryCellTexts) {
  BoundView op(new OpenPosition);
  kvtest::setDirectories();
  const kv::Value eurUsd(std::int32_t(1));
  op.base()->QueryComplete(nullptr, openPositionResult({
                                        {eurUsd, std::int32_t(10), "AVDEEV A.", "B1", 1.1, -1000000.0, 1100000.0},
                                        {eurUsd, std::int32_t(11), "BAUER K.", "B2", 1.12, 500000.0, -560000.0},
                                    }));
  // Row 3 is the summary row (vwAll, result order).
  EXPECT_EQ(op.cell(3, QStringLiteral("TicketNum")), QStringLiteral("Summary"));
  // The summary's net amounts are shown labelled: -500,000 for the first currency and 540,000 for
  // the second.
  EXPECT_EQ(op.cell(3, QStringLiteral("DealerName")), QStringLiteral("Ccy1: -500,000.00"));
  EXPECT_EQ(op.cell(3, QStringLiteral("BankName")), QStringLiteral("Ccy2: 540,000.00"));
  EXPECT_EQ(op.cell(3, QStringLiteral("DateVal1")), QStringLiteral("Sell Rate: 1.10000"));
  EXPECT_EQ(op.cell(3, QStringLiteral("DateVal2")), QStringLiteral("Buy Rate: 1.12000"));
  EXPECT_EQ(op.cell(1, QStringLiteral("DealerName")), QStringLiteral("AVDEEV A."));
  EXPECT_EQ(op.cell(1, QStringLiteral("TicketNum")), QStringLiteral("10"));

  // Turns a column key into the grid's column index, the form FitchData takes.
  const auto colIndex = [&](BoundView& b, const char* key) { return b.grid->columns().item(QString::fromLatin1(key)).index(); };
  // Bookmarks are passed to FitchData as 32-bit integer values.
  const kv::Value summaryBookmark(static_cast<std::int32_t>(summaryRows(op.view->MainRecordset()).front()));
  const kv::Value firstBookmark(static_cast<std::int32_t>(op.view->MainRecordset()->visibleRows().front()));
  // FitchData names the pair's currencies from the directory ("EUR", "USD") where the cell text
  // says "Ccy1" and "Ccy2".
  EXPECT_EQ(op.view->FitchData(colIndex(op, "DealerName"), summaryBookmark).toString(), QStringLiteral("EUR: -500,000.00"));
  EXPECT_EQ(op.view->FitchData(colIndex(op, "BankName"), summaryBookmark).toString(), QStringLiteral("USD: 540,000.00"));
  EXPECT_EQ(op.view->FitchData(colIndex(op, "TicketNum"), summaryBookmark).toString(), QStringLiteral("Summary"));
  EXPECT_EQ(op.view->FitchData(colIndex(op, "DealerName"), firstBookmark).toString(), QStringLiteral("AVDEEV A."));
  // Empty for a column FitchData does not fill, for an index past the columns (99), and for a
  // bookmark that is no row (9999).
  EXPECT_TRUE(op.view->FitchData(colIndex(op, "Rate"), summaryBookmark).isEmpty());
  EXPECT_TRUE(op.view->FitchData(99, summaryBookmark).isEmpty());
  EXPECT_TRUE(op.view->FitchData(colIndex(op, "DealerName"), kv::Value(std::int32_t(9999))).isEmpty());

  BoundView cp(new CurrencyPosition);
  std::vector<CcyRow> rows(12, CcyRow{1, 0, 5.0});
  cp.base()->QueryComplete(nullptr, currencyResult(rows));
  // Twelve deals in one currency: the summary is row 13 and shows the deal count in BankName.
  EXPECT_EQ(cp.cell(13, QStringLiteral("BankName")), QStringLiteral("Deals: 12"));
  EXPECT_EQ(cp.cell(13, QStringLiteral("TicketNum")), QStringLiteral("Summary"));
  const kv::Value cpSummary(static_cast<std::int32_t>(summaryRows(cp.view->MainRecordset()).front()));
  EXPECT_EQ(cp.view->FitchData(colIndex(cp, "BankName"), cpSummary).toString(), QStringLiteral("Deals: 12"));
  EXPECT_TRUE(cp.view->FitchData(colIndex(cp, "Volume"), cpSummary).isEmpty());
}

// --- stored queries ------------------------------------------------------------------

TEST_F(ViewsTest, StoredQueryRoundTripAndTwins) {
  BoundView a(new OpenPosition);
  FilterValues& f = a.view->Filters();
  resetFilters(f);
  f.Relative = false;
  f.ValDate = dateValue(-10);
  f.EndDate = dateValue(5);
  f.Dealer = list({kv::Value("D1"), kv::Value("D2")});
  f.Deal = list({kv::Value("Swap")});
  f.Bank = list({kv::Value("B1")});
  f.Attributes = list({kv::Value("Hedge")});
  f.Pair = list({kv::Value("EUR/USD")});
  f.Status = list({kv::Value("Spot Desk")});
  f.TCID = list({});
  f.Client = list({kv::Value("Client")});
  f.Netting = QStringLiteral("Netting only");
  f.KeyArray = list({kv::Value("1|Banks"), kv::Value("1|2|Brokers")});
  f.StDealer = kv::Value("untouched");
  a.view->WriteQueryPar(QStringLiteral("Mine"));
  EXPECT_EQ(f.StDealer.toString(), QStringLiteral("untouched"));  // a named query leaves the twins alone

  // The categories are stored under the "Category" sub-key as a two-row array: row 0 holds the
  // index names and row 1 the keys.
  const kv::Value cat = RegistryStore::instance().ListValues(StoredQuery::key(QStringLiteral("Currency Pairs"), QStringLiteral("Mine")) + QStringLiteral("\\Category"));
  ASSERT_TRUE(cat.isArray());
  EXPECT_EQ(cat.toArray().at(0, 0).toString(), QStringLiteral("0"));
  EXPECT_EQ(cat.toArray().at(1, 1).toString(), QStringLiteral("1|2|Brokers"));

  BoundView b(new OpenPosition);
  FilterValues& g = b.view->Filters();
  g.StDealer = kv::Value("untouched");
  b.view->ReadQueryPar(QStringLiteral("Mine"));
  // Dates are compared by their recorder text. Reading gives back absolute dates and, beside them,
  // their offsets from today (-10 and 5).
  EXPECT_EQ(kvtest::RecordingFilters::text(g.ValDate), kvtest::RecordingFilters::text(dateValue(-10)));
  EXPECT_EQ(g.ValLong.toInt32(), -10);
  EXPECT_EQ(g.EndLong.toInt32(), 5);
  EXPECT_EQ(kvtest::RecordingFilters::text(g.Dealer), QStringLiteral("[D1,D2]"));
  EXPECT_EQ(kvtest::RecordingFilters::text(g.Deal), QStringLiteral("[Swap]"));
  EXPECT_EQ(kvtest::RecordingFilters::text(g.Attributes), QStringLiteral("[Hedge]"));
  // An empty TCID list is written and read back as an empty list, not as "All".
  EXPECT_EQ(kvtest::RecordingFilters::text(g.TCID), QStringLiteral("[]"));
  EXPECT_EQ(kvtest::RecordingFilters::text(g.Client), QStringLiteral("[Client]"));
  EXPECT_EQ(g.Netting, QStringLiteral("Netting only"));
  EXPECT_EQ(kvtest::RecordingFilters::text(g.KeyArray), QStringLiteral("[1|Banks,1|2|Brokers]"));
  EXPECT_EQ(g.StDealer.toString(), QStringLiteral("untouched"));

  // The applied query copies every value into its twin, both ways.
  b.view->WriteQueryPar(kAppliedQuery);
  EXPECT_EQ(kvtest::RecordingFilters::text(g.StDealer), QStringLiteral("[D1,D2]"));
  EXPECT_EQ(kvtest::RecordingFilters::text(g.SKeyArray), QStringLiteral("[1|Banks,1|2|Brokers]"));
  EXPECT_EQ(g.StNetting, QStringLiteral("Netting only"));

  // A query stored without categories leaves the category choice as it was.
  g.KeyArray = kv::Value();
  b.view->WriteQueryPar(QStringLiteral("NoCategories"));
  EXPECT_TRUE(RegistryStore::instance()
                  .ListValues(StoredQuery::key(QStringLiteral("Currency Pairs"), QStringLiteral("NoCategories")) +
                              QStringLiteral("\\Category"))
                  .isEmpty());
  a.view->ReadQueryPar(QStringLiteral("Mine"));
  a.view->ReadQueryPar(QStringLiteral("NoCategories"));
  EXPECT_EQ(kvtest::RecordingFilters::text(a.view->Filters().KeyArray), QStringLiteral("[1|Banks,1|2|Brokers]"));
}

// The values of the "Category" sub-key go to the entries their names give, in any
// order; a name that is no index of the list fails as the reader's error (9 out of
// range, 13 no number), the entries before it kept, except in the deposit view,
// whose reader leaves out what fails and reads on.
TEST_F(ViewsTest, StoredCategoriesGoToTheirIndexesAndANameThatIsNoIndexFails) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> values;  // name, data
    const char* keys;                                          // KeyArray after the read
    int error;                                                 // of the readers that stop
  };
  const Case cases[] = {
      {"no sub-key", {}, "[kept]", 0},
      {"names in any order", {{"1", "13|B"}, {"0", "12|A"}}, "[12|A,13|B]", 0},
      {"a name out of range", {{"0", "12|A"}, {"2", "14|C"}}, "[12|A,Empty]", 9},
      {"a name that is no number", {{"0", "12|A"}, {"x", "14|C"}}, "[12|A,Empty]", 13},
  };
  RegistryStore& reg = RegistryStore::instance();
  for (bool skips : {false, true}) {
    // The view is created without a window. Only its filters and stored-query reader are used
    // here.
    std::unique_ptr<AnalysisView> view(skips ? CreateView(kmProfitDepo) : CreateView(kmOpenPosition));
    for (const Case& c : cases) {
      SCOPED_TRACE(QStringLiteral("%1: %2").arg(view->App_Name(), QLatin1String(c.name)).toStdString());
      const QString key = StoredQuery::key(view->App_Name(), QStringLiteral("Categories"));
      reg.DeleteKey(key);
      reg.WriteValue(key, QStringLiteral("Status"), kv::Value(QStringLiteral("Desk 1")));
      if (!c.values.empty()) {
        // Bounds 0 to 1 for the first index (name, data) and 0 to n-1 for the second, one column
        // per entry.
        kv::Array t(0, 1, 0, static_cast<std::int32_t>(c.values.size()) - 1);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
          t.at(0, static_cast<std::int32_t>(i)) = kv::Value(QString::fromLatin1(c.values[i].first));
          t.at(1, static_cast<std::int32_t>(i)) = kv::Value(QString::fromLatin1(c.values[i].second));
        }
        reg.WriteValues(key + QStringLiteral("\\Category"), kv::Value(std::move(t)));
      }
      FilterValues& f = view->Filters();
      // A sentinel, so a read that finds no Category sub-key can be seen to leave `KeyArray`
      // alone.
      f.KeyArray = list({"kept"});
      // Cleared, so "Empty" shows when the reader stopped before reading "Status".
      f.Status = kv::Value();
      // The number of the automation error the read raises, 0 when it raises none.
      const int error = kvtest::errorNumber([&] { view->ReadQueryPar(QStringLiteral("Categories")); });
      EXPECT_EQ(error, skips ? 0 : c.error);
      EXPECT_EQ(kvtest::RecordingFilters::text(f.KeyArray), QLatin1String(c.keys));
      // "Status" follows the categories: read unless the reader stopped before it.
      EXPECT_EQ(kvtest::RecordingFilters::text(f.Status), error ? QStringLiteral("Empty") : QStringLiteral("[Desk 1]"));
      reg.DeleteKey(key);
    }
  }
}

// A relative query with offset -1, an open value date, an empty dealer text and no Deal value.
// These read as yesterday, "All" for both end members, an empty dealer list, and the list holding
// "All".
TEST_F(ViewsTest, StoredDatesByRelativeAndDefaults) {
  BoundView b(new OpenPosition);
  const QString key = StoredQuery::key(QStringLiteral("Currency Pairs"), QStringLiteral("Rel"));
  RegistryStore& reg = RegistryStore::instance();
  reg.DeleteKey(key);
  reg.WriteValue(key, QStringLiteral("Relative"), kv::Value(true));
  reg.WriteValue(key, QStringLiteral("Date"), kv::Value(std::int32_t(-1)));
  reg.WriteValue(key, QStringLiteral("Value Date"), kAll);
  reg.WriteValue(key, QStringLiteral("Dealer"), kv::Value(QString()));
  b.view->ReadQueryPar(QStringLiteral("Rel"));
  const FilterValues& f = b.view->Filters();
  EXPECT_TRUE(f.Relative);
  EXPECT_EQ(kvtest::RecordingFilters::text(f.ValDate), iso(-1));
  EXPECT_TRUE(isAll(f.EndDate));
  EXPECT_TRUE(isAll(f.EndLong));
  EXPECT_EQ(kvtest::RecordingFilters::text(f.Dealer), QStringLiteral("[]"));
  EXPECT_EQ(kvtest::RecordingFilters::text(f.Deal), QStringLiteral("[All]"));

  // Nothing stored: relative, deal date today, no other restriction.
  reg.DeleteKey(key);
  b.view->ReadQueryPar(QStringLiteral("Rel"));
  EXPECT_TRUE(f.Relative);
  EXPECT_EQ(f.ValLong.toInt32(), 0);
  EXPECT_EQ(kvtest::RecordingFilters::text(f.ValDate), iso(0));
  EXPECT_TRUE(isAll(f.EndDate));
  EXPECT_EQ(f.Netting, QStringLiteral("All"));

  // A name that would reach into another key is refused.
  EXPECT_THROW(b.view->ReadQueryPar(QStringLiteral("..\\Property")), kv::AutomationError);
}

// Stores a query with recalculation on, turns recalculation off, then applies the query. InitQuPar
// restores the option and the toolbar state, and pushes the values into the panel. A named query
// enables undo, and the applied query disables it again.
TEST_F(ViewsTest, InitQuParPushesValuesAndSwitchesUndo) {
  BoundView b(new CurrencyPosition);
  FilterValues& f = b.view->Filters();
  resetFilters(f);
  f.Relative = true;
  f.ValLong = kv::Value(std::int32_t(-2));
  f.Bank = list({kv::Value("B1"), kv::Value("B2")});
  b.view->setWithRecalc(true);
  b.view->WriteQueryPar(QStringLiteral("Stored"));
  b.view->setWithRecalc(false);
  b.view->InitQuPar(QStringLiteral("Stored"));
  EXPECT_TRUE(b.view->WithRecalc());
  EXPECT_EQ(b.toolbar->tool(QStringLiteral("ID_WithRecalculate"))->state(), 1);
  EXPECT_TRUE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
  // Two counterparties make the counterparty slot show "List" as its caption.
  EXPECT_EQ(kv::com::getProperty(b.controls[slotCounterparty], QStringLiteral("Titul")).toString(), QStringLiteral("List"));
  EXPECT_EQ(b.labels[slotStartDate]->text(), QStringLiteral("Value Date"));
  // The start-date control receives the relative offset resolved to a date, today minus 2, with
  // its Relative flag set.
  EXPECT_EQ(kvtest::RecordingFilters::text(kv::com::getProperty(b.controls[slotStartDate], QStringLiteral("RetDate"))), iso(-2));
  EXPECT_EQ(kv::com::getProperty(b.controls[slotStartDate], QStringLiteral("Relative")).toBool(), true);
  b.view->InitQuPar(kAppliedQuery);
  EXPECT_FALSE(b.toolbar->tool(QStringLiteral("ID_undo"))->enabled());
}

// --- binding -------------------------------------------------------------------------

TEST_F(ViewsTest, BindingSetsToolsSlotsAndConditions) {
  // With no archive, OpenPosition binds its archive tool disabled.
  Utils::state().ArchiveAvailable = false;
  BoundView op(new OpenPosition);
  EXPECT_EQ(op.view->NumTable(), 0);
  EXPECT_FALSE(op.toolbar->tool(QStringLiteral("ID_ShowTicket"))->visible());
  EXPECT_FALSE(op.toolbar->tool(QStringLiteral("ID_WithArchive"))->enabled());
  // OpenPosition binds 19 columns and one format condition. The TCID slot is enabled and the
  // currency slot disabled; CurrencyPosition has the reverse.
  EXPECT_EQ(op.grid->columns().count(), 19);
  EXPECT_EQ(op.grid->fmtConditions().count(), 1);
  EXPECT_TRUE(op.view->QPControl(slotLocalTCID).Enabled);
  EXPECT_FALSE(op.view->QPControl(slotCurrency).Enabled);
  // Scripts reach the view by member name.
  kv::com::call(op.view.get(), QStringLiteral("RebindTable"));
  kv::com::setProperty(op.view.get(), QStringLiteral("WithRecalc"), kv::Value(true));
  EXPECT_TRUE(op.view->WithRecalc());
  EXPECT_EQ(kv::com::getProperty(op.view.get(), QStringLiteral("App_Name")).toString(), QStringLiteral("Currency Pairs"));
  // A slot index outside 0 to 17 throws.
  EXPECT_THROW(op.view->setQPControl(18, FilterControl{}), kv::AutomationError);
  EXPECT_THROW(op.view->setQPControl(-1, FilterControl{}), kv::AutomationError);

  BoundView cp(new CurrencyPosition);
  EXPECT_TRUE(cp.toolbar->tool(QStringLiteral("ID_WithRecalculate"))->visible());
  EXPECT_EQ(cp.grid->columns().count(), 13);
  ASSERT_EQ(cp.grid->fmtConditions().count(), 3);
  // Format conditions are numbered from 1: the first is keyed on NegSumm and the third uses a
  // less-than test.
  EXPECT_EQ(cp.grid->fmtConditions().item(1).key(), QStringLiteral("NegSumm"));
  EXPECT_EQ(cp.grid->fmtConditions().item(3).conditionOperator(), kv::widgets::coLessThan);
  EXPECT_FALSE(cp.view->QPControl(slotLocalTCID).Enabled);
  EXPECT_TRUE(cp.view->QPControl(slotCurrency).Enabled);
}

// The members the control, its hosts and scripts reach by name, in the views'
// dispatch order; the second list only where a class has the member family.
const char* const kDispatchMembers[] = {
    "MainRecordset", "Relative", "ValDate", "ValLong", "EndDate", "WithArchive", "EndLong", "Dealer", "Deal", "Bank",
    "Pair", "Netting", "StNetting", "Category", "StValDate", "StValLong", "StEndDate", "StEndLong", "StDealer", "StDeal",
    "StBank", "StPair", "StCategory", "App_Name", "Status", "StStatus", "KeyArray", "SKeyArray", "TCID", "StTCID",
    "Attributes", "StAttributes", "AttributesID", "OPRecordset", "WithRecalc", "TypeDate", "StTypeDate", "DeskIDArray",
    "PairIDArray", "CcyIDArray", "LoroNostro", "stLoroNostro", "ValLong1", "StValLong1", "EndLong1", "StEndLong1",
    "ValDate1", "StValDate1", "EndDate1", "StEndDate1", "NumTable", "NumDeal", "Main_Table", "Main_Menu",
    "RefreshDirectory", "InitQuPar", "SetUtil", "ClearUtil", "PrepQuery", "RenewRecordset", "FormatValue", "FormatRate",
    "RebindTable", "ReNewFControl", "ReadQueryPar", "WriteQueryPar", "StartAnalyser", "FitchData", "UnboundChangeData",
    "Table_DblClick", "QPControl", "GetAllControl", "ViewSetting", "QPSettings", "Client", "stClient"};
// Members that CurrencyPosition has and OpenPosition lacks, checked on CurrencyPosition only.
const char* const kCurrencyPositionMembers[] = {"Pair2", "StPair2", "RecStatus"};

// Checks that every listed name resolves on both views. It then sets and reads filters, records
// and recordsets by name from C++, and drives the same names from a script. A slot index outside 0
// to 17 raises error 9 on every path.
TEST_F(ViewsTest, EveryPublicMemberIsReachableByNameFromCppAndScript) {
  BoundView op(new OpenPosition);
  BoundView cp(new CurrencyPosition);
  for (BoundView* b : {&op, &cp}) {
    SCOPED_TRACE(b->view->App_Name().toStdString());
    for (const char* name : kDispatchMembers)
      EXPECT_NE(kv::com::memberKind(b->view.get(), QString::fromLatin1(name)), kv::com::MemberKind::None) << name;
  }
  for (const char* name : kCurrencyPositionMembers)
    EXPECT_NE(kv::com::memberKind(cp.view.get(), QString::fromLatin1(name)), kv::com::MemberKind::None) << name;

  // C++ callers: filter members and their twins, records, recordsets.
  AnalysisView* v = op.view.get();
  kv::com::setProperty(v, QStringLiteral("ValDate"), dateValue(-3));
  kv::com::setProperty(v, QStringLiteral("stLoroNostro"), list({"LORO"}));
  kv::com::setProperty(v, QStringLiteral("Netting"), kv::Value(QStringLiteral("Yes")));
  // A property set by name lands in the Filters member of the same name.
  EXPECT_TRUE(v->Filters().ValDate.sameAs(dateValue(-3)));
  EXPECT_TRUE(v->Filters().stLoroNostro.sameAs(list({"LORO"})));
  EXPECT_EQ(v->Filters().Netting, QStringLiteral("Yes"));
  v->Filters().StDealer = list({"JD"});
  EXPECT_TRUE(kv::com::getProperty(v, QStringLiteral("StDealer")).sameAs(list({"JD"})));

  // Records and recordsets come as owning values: keep them while they are used.
  const kv::Value rsValue = kv::com::getProperty(v, QStringLiteral("MainRecordset"));
  // `rs` is a raw pointer into the object `rsValue` owns, so `rsValue` must stay alive while `rs`
  // is used.
  QObject* rs = rsValue.toObject();
  ASSERT_TRUE(rs);
  // The recordset reads as open (State 1), with the same count as the C++ accessor.
  EXPECT_EQ(kv::com::getProperty(rs, QStringLiteral("State")).toInt32(), 1);
  EXPECT_EQ(kv::com::getProperty(rs, QStringLiteral("RecordCount")).toInt32(), v->MainRecordset()->recordCount());

  // The slot index travels as a 16-bit integer argument of the indexed property.
  const kv::Value slotValue = kv::com::getProperty(v, QStringLiteral("QPControl"), {kv::Value(std::int16_t(slotDealer))});
  QObject* slot = slotValue.toObject();
  ASSERT_TRUE(slot);
  EXPECT_EQ(kv::com::getProperty(slot, QStringLiteral("Common")).toObject(), op.controls[slotDealer]);
  EXPECT_EQ(kv::com::getProperty(slot, QStringLiteral("Enabled")).toBool(), v->QPControl(slotDealer).Enabled);
  // A record is a copy; writing it back into another slot stores it there.
  kv::com::setProperty(slot, QStringLiteral("Enabled"), kv::Value(false));
  // Changing the returned record leaves the view's slot unchanged.
  EXPECT_TRUE(v->QPControl(slotDealer).Enabled);
  // Writing the changed record into another slot stores both its control and its Enabled flag
  // there.
  kv::com::setProperty(v, QStringLiteral("QPControl"), kv::Value::object(slot), {kv::Value(std::int16_t(slotTypeDate))});
  EXPECT_EQ(v->QPControl(slotTypeDate).Common.data(), op.controls[slotDealer]);
  EXPECT_FALSE(v->QPControl(slotTypeDate).Enabled);
  const kv::Value all = kv::com::call(v, QStringLiteral("GetAllControl"));
  ASSERT_TRUE(all.isArray());
  // GetAllControl gives a zero-based array with one entry per slot.
  EXPECT_EQ(all.toArray().lbound(1), 0);
  EXPECT_EQ(all.toArray().ubound(1), kFilterSlots - 1);

  const kv::Value settingsValue = kv::com::getProperty(v, QStringLiteral("ViewSetting"));
  QObject* settings = settingsValue.toObject();
  kv::com::setProperty(settings, QStringLiteral("DisplaySetting"), kv::Value(std::int32_t(vwSummary)));
  kv::com::setProperty(settings, QStringLiteral("QPAlign"), kv::Value(std::int32_t(drLeft)));
  kv::com::setProperty(v, QStringLiteral("ViewSetting"), kv::Value::object(settings));
  EXPECT_EQ(v->ViewSetting().DisplaySetting, vwSummary);
  EXPECT_EQ(v->ViewSetting().QPAlign, drLeft);
  v->QPSettings().Dealer = list({"AB"});
  // The read value is a copy taken before the clear, so writing it back restores the dealer list.
  const kv::Value query = kv::com::getProperty(v, QStringLiteral("QPSettings"));
  v->QPSettings().Dealer = {};
  kv::com::setProperty(v, QStringLiteral("QPSettings"), query);
  EXPECT_TRUE(v->QPSettings().Dealer.sameAs(list({"AB"})));
  kv::com::setProperty(cp.view.get(), QStringLiteral("Pair2"), list({"EUR/USD"}));
  EXPECT_TRUE(cp.view->Filters().Pair2.sameAs(list({"EUR/USD"})));

  // QPControl outside 0 to 17 is error 9, on read as on write, also from C++.
  for (int index : {-1, 18}) {
    SCOPED_TRACE(index);
    const kv::Value i(static_cast<std::int16_t>(index));
    EXPECT_EQ(kvtest::errorNumber([&] { kv::com::getProperty(v, QStringLiteral("QPControl"), {i}); }), 9);
    EXPECT_EQ(kvtest::errorNumber([&] { kv::com::setProperty(v, QStringLiteral("QPControl"), kv::Value::object(slot), {i}); }), 9);
    EXPECT_EQ(kvtest::errorNumber([&] { v->QPControl(index); }), 9);
  }

  // A host script drives the view by the same names.
  kv::script::ScriptHost host;
  host.addObject(QStringLiteral("View"), v);
  // `probe` changes a setting through a copy and writes it back, sets two filter members, and
  // returns four values joined by "|". `outside` reads slot 18.
  host.addCode(QStringLiteral(
      "function probe() {\n"
      "  var s = View.ViewSetting; s.QPVisible = false; View.ViewSetting = s;\n"
      "  View.ValDate = 'All'; View.StNetting = 'No';\n"
      "  var slots = View.GetAllControl();\n"
      "  return [slots.length, View.QPControl(8).Enabled, View.MainRecordset.RecordCount, View.App_Name].join('|');\n"
      "}\n"
      "function outside() { return View.QPControl(18).Enabled; }\n"));
  // The expected text takes slotDealer's Enabled for `QPControl(8)` and the count from the C++
  // recordset.
  EXPECT_EQ(host.run(QStringLiteral("probe")).toString(),
            QStringLiteral("18|%1|%2|Currency Pairs")
                .arg(v->QPControl(slotDealer).Enabled ? QStringLiteral("true") : QStringLiteral("false"))
                .arg(v->MainRecordset()->recordCount()));
  EXPECT_FALSE(v->ViewSetting().QPVisible);
  EXPECT_TRUE(v->Filters().ValDate.sameAs(kAll));
  EXPECT_EQ(v->Filters().StNetting, QStringLiteral("No"));
  // The script path also raises error 9 for slot 18.
  EXPECT_EQ(kvtest::errorNumber([&] { host.run(QStringLiteral("outside")); }), 9);
}

// The member families of the view classes: a class that lacks a family has none of
// its members by name (438, as an unknown member), one that has it answers for each.
TEST_F(ViewsTest, EachClassHasByNameTheMemberFamiliesItCarriesAndNoOthers) {
  struct ClassCase {
    const char* abbr;
    AnalysisView* (*create)();
  };
  const ClassCase classes[] = {
      {"OP", [] { return CreateView(kmOpenPosition); }},
      {"FP", [] { return CreateView(kmForwardPosition); }},
      {"SC", [] { return CreateView(kmSingleCurrency); }},
      {"DP", [] { return CreateView(kmDepoPosition); }},
      {"CF", [] { return CreateView(kmCashFlow); }},
      {"CP", [] { return CreateView(kmCurrencyPosition); }},
      {"PL", [] { return CreateView(kmProffit); }},
      {"NT", [] { return CreateView(kmNetting); }},
      {"PLD", [] { return CreateView(kmProfitDepo); }},
      {"PLR", [] { return CreateView(kmProfitRange); }},
      {"PLDR", [] { return CreateView(kmProfitDepoRange); }},
      {"BP", [] { return CreateView(kmBrokerPosition); }},
      {"PC", [] { return CreateView(kmProfitCurrency); }},
      {"DR", [] { return CreateViewClass(QStringLiteral("DepoReport")); }},
      {"CR", [] { return CreateViewClass(QStringLiteral("ConversionReport")); }},
      {"DLR", [] { return CreateViewClass(QStringLiteral("DealersReport")); }},
      {"PLU", [] { return CreateView(kmPairCounterparty); }},
  };
  const QStringList all = {"OP", "FP", "SC", "DP", "CF", "CP", "PL", "NT", "PLD",
                           "PLR", "PLDR", "BP", "PC", "DR", "CR", "DLR", "PLU"};
  const QStringList profitFamily = {"PL", "PLD", "PLR", "PLDR", "BP", "PLU"};
  // All class abbreviations except those given.
  const auto allBut = [&](const QStringList& left) {
    QStringList out = all;
    for (const QString& c : left) out.removeAll(c);
    return out;
  };
  struct FamilyCase {
    QStringList members;
    QStringList classes;
  };
  const FamilyCase families[] = {
      {{"Attributes", "StAttributes", "AttributesID"}, allBut({"PLR"})},
      {{"DetRecordset", "CurrentDet", "RowChange"}, allBut({"OP", "CP"})},
      {{"OPRecordset"}, QStringList{"OP", "CP"} + profitFamily},
      {{"WithRecalc"}, QStringList{"OP", "CP", "NT"} + profitFamily},
      {{"RecStatus"}, QStringList{"CP", "NT"} + profitFamily},
      {{"Pair2", "StPair2"}, {"CP", "NT"}},
      {{"WithCommission", "WithAdminRate"}, profitFamily},
      {{"ShowReutersRate", "HideReutersRate"}, profitFamily},
      {{"FlagShutDown", "PLSQLWhere", "DisplayRecordset"}, profitFamily},
      {{"ComComUSD", "CurComUSD"}, {"PL", "PLU"}},
      {{"WithTaxe"}, {"PLD", "PLDR", "BP"}},
      {{"WithNetting", "WithRollower"}, {"CF"}},
      {{"SetNewPair", "ClientFilter"}, {"NT"}},
  };
  for (const ClassCase& c : classes) {
    std::unique_ptr<AnalysisView> view(c.create());
    ASSERT_TRUE(view) << c.abbr;
    for (const FamilyCase& f : families) {
      const bool has = f.classes.contains(QLatin1String(c.abbr));
      for (const QString& member : f.members) {
        SCOPED_TRACE(QStringLiteral("%1.%2").arg(QLatin1String(c.abbr), member).toStdString());
        EXPECT_EQ(kv::com::memberKind(view.get(), member) != kv::com::MemberKind::None, has);
        if (!has) {
          // Checked only where the family is missing. Where it exists, reading could fail for
          // other reasons.
          EXPECT_EQ(kvtest::errorNumber([&] { kv::com::getProperty(view.get(), member); }), 438);
        }
      }
    }
  }
}

// Column captions and positions, and the display setting, changed in one window are read again by
// the next window of the same view.
TEST_F(ViewsTest, ColumnLayoutSurvivesTheWindow) {
  {
    BoundView b(new OpenPosition);
    b.grid->columns().item(QStringLiteral("Rate")).setCaption(QStringLiteral("Deal Rate"));
    b.grid->columns().item(QStringLiteral("Rate")).setColPosition(2);
    AllSettings s = b.view->ViewSetting();
    s.DisplaySetting = vwSummary;
    b.view->setViewSetting(s);
    // Clearing the view leaves it without a grid, before the BoundView goes out of scope.
    b.view->ClearUtil();
    EXPECT_EQ(b.view->Main_Table(), nullptr);
  }
  BoundView again(new OpenPosition);
  EXPECT_EQ(again.grid->columns().item(QStringLiteral("Rate")).caption(), QStringLiteral("Deal Rate"));
  EXPECT_EQ(again.grid->columns().item(QStringLiteral("Rate")).colPosition(), 2);
  AllSettings read;
  Utils::ReadViewSettings(QStringLiteral("Currency Pairs"), read);
  EXPECT_EQ(read.DisplaySetting, vwSummary);
  // Restores the default settings and removes the saved columns, so later tests bind the default
  // layout.
  Utils::WriteViewSettings(QStringLiteral("Currency Pairs"), AllSettings{});
  kv::analysisservices::RegistryStore::instance().DeleteKey(Utils::ViewKey(QStringLiteral("Currency Pairs")) + QStringLiteral("\\Property\\Columns"));
}

// --- asynchronous run -----------------------------------------------------------------------

TEST_F(ViewsTest, RefreshRunsOnTheDatabaseAndEndsProgressTwice) {
  BoundView b(new OpenPosition);
  b.base()->setServerFilters(defaultServerFilters());
  FilterValues& f = b.view->Filters();
  resetFilters(b);
  // The last working day before today: a day with deals.
  int back = -1;
  while (QDate::currentDate().addDays(back).dayOfWeek() > 5) --back;
  f.Relative = true;
  f.ValLong = kv::Value(std::int32_t(back));
  f.ValDate = dateValue(back);
  b.view->StartAnalyser();
  EXPECT_TRUE(b.view->IsRunning());
  // Waits up to 20 seconds for the progress to end twice, the count a shown result gives.
  KV_ASSERT_WAIT(b.unActiv == 2, 20000) << "progress ended " << b.unActiv << " times";
  EXPECT_FALSE(b.view->IsRunning());
  EXPECT_EQ(b.reselect, 1);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_GT(b.view->NumTable(), 0);
  EXPECT_GT(b.view->NumDeal(), 0);
  // In the default mode the grid holds every deal row plus one summary per group.
  EXPECT_EQ(b.grid->itemCount(), b.view->NumDeal() + b.view->NumTable());
  EXPECT_FALSE(b.lastPair.isEmpty());
  EXPECT_EQ(b.base()->run().connection(), nullptr);

  // Every deal's rate shows with all its decimals (amount x rate gives the amount shown).
  kv::ado::RecordsetPtr rows = b.view->MainRecordset();
  int checked = 0;
  for (int i = 1; i <= b.grid->itemCount(); ++i) {
    // The grid shows the rows in recordset order, so row `i` of the grid is position `i` of the
    // recordset.
    rows->setAbsolutePosition(i);
    if (rows->value(QStringLiteral("Summary")).toBool()) continue;
    const double rate = rows->value(QStringLiteral("Rate")).toDouble();
    const QString shown = b.cell(i, QStringLiteral("Rate"));
    // A tolerance of 1e-9 relative to the rate, with at least 1e-9 absolute.
    EXPECT_NEAR(kv::Value(shown).toDouble(), rate, 1e-9 * std::max(1.0, rate)) << "row " << i << " shows " << shown.toStdString();
    ++checked;
  }
  EXPECT_EQ(checked, b.view->NumDeal());
}

// The replaced run's completion never reaches the view. A third run, started once the
// second has shown its result, shows that it did not come: the replaced run was stopped
// (its worker ended) before the second started, so its completion, had it come, would
// have been queued before the third run's.
TEST_F(ViewsTest, ANewRefreshReplacesThePendingRun) {
  BoundView b(new CurrencyPosition);
  b.base()->setServerFilters(defaultServerFilters());
  resetFilters(b);
  // Two starts in a row. The second replaces the first, so only one result is shown.
  b.view->StartAnalyser();
  b.view->StartAnalyser();
  KV_ASSERT_WAIT(!b.view->IsRunning(), 20000);
  EXPECT_EQ(b.reselect, 1);
  const int pairs = b.view->NumTable();
  EXPECT_GT(pairs, 0);
  b.view->StartAnalyser();
  ASSERT_TRUE(b.view->IsRunning());
  KV_ASSERT_WAIT(!b.view->IsRunning(), 20000) << "the third run never ended";
  // Three starts begin the progress three times, but only the two runs not replaced show results.
  EXPECT_EQ(b.initProgress, 3);
  EXPECT_EQ(b.reselect, 2);  // one result shown per run not replaced
  EXPECT_EQ(b.unActiv, 4);   // each shown result ends the progress twice, as before
  // The same query on the same data gives the same number of groups.
  EXPECT_EQ(b.view->NumTable(), pairs);
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

// Two windows start the same query. Clearing one while its run is pending stops it, and its
// completion never reaches it.
TEST_F(ViewsTest, ClearUtilDropsAPendingCompletion) {
  // Two windows run the same query; one is cleared while its run is pending.
  auto* view = new OpenPosition;
  BoundView b(view);
  BoundView other(new OpenPosition);
  for (BoundView* w : {&b, &other}) {
    w->base()->setServerFilters(defaultServerFilters());
    resetFilters(*w);
    w->view->StartAnalyser();
  }
  ASSERT_TRUE(view->IsRunning());
  view->ClearUtil();
  EXPECT_FALSE(view->IsRunning());
  // The other window's completion arrives; the cleared one's, started with it, does not.
  KV_ASSERT_WAIT(!other.view->IsRunning() && other.reselect >= 1, 20000) << "the other window's run never completed";
  // One more pass of the event loop, so a completion queued for the cleared view would have
  // arrived before the checks.
  QCoreApplication::processEvents();
  EXPECT_EQ(other.reselect, 1);
  EXPECT_GT(other.view->NumTable(), 0);
  EXPECT_EQ(b.reselect, 0);
  EXPECT_EQ(b.unActiv, 0);
  EXPECT_EQ(view->NumTable(), 0);
}

// The recorder supplies the filters, so PrepQuery needs no server. A connection string to a
// missing file fails at once inside StartAnalyser: the progress ends twice, a reselect is
// requested once, and an entry is logged.
TEST_F(ViewsTest, ConnectionFailureIsLoggedAndEndsProgress) {
  BoundView b(new OpenPosition);
  b.base()->setServerFilters(std::make_shared<kvtest::RecordingFilters>());
  resetFilters(b.view->Filters());
  const QString good = UserContext::instance().ConnectionString();
  UserContext::instance().clearLog();
  UserContext::instance().setConnectionString(
      kv::db::connectionStringFor(QDir(kvtest::sandboxDir()).filePath(QStringLiteral("missing/none.db"))));
  b.view->StartAnalyser();
  // Restored right after the start, so later tests use the working database.
  UserContext::instance().setConnectionString(good);
  EXPECT_EQ(b.unActiv, 2);
  EXPECT_EQ(b.reselect, 1);
  EXPECT_FALSE(b.view->IsRunning());
  bool logged = false;
  for (const auto& e : UserContext::instance().logEntries())
    logged = logged || e.text.startsWith(QStringLiteral("Error Retrive New Connection. Pendrel Currency Pairs Window.\r\n"));
  EXPECT_TRUE(logged);
}

// A run's idle connection to the embedded database serves the view's next run (its
// memory map of the database stays) and closes after a while without one; another
// connection string, or a database file moved aside and replaced meanwhile, gets a
// connection of its own, and a run still going is stopped and its connection closed
// at once.
TEST_F(ViewsTest, AnIdleRunConnectionServesTheNextRunOnTheSameDatabaseFile) {
  const QString source =
      kv::ado::ConnectionString::parse(UserContext::instance().ConnectionString()).value(QStringLiteral("Data Source"));
  const QString dir = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("keptconnection"));
  QDir(dir).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString file = QDir(dir).filePath(QStringLiteral("deals.db"));
  ASSERT_TRUE(QFile::copy(source, file));
  const QString cs = kv::db::connectionStringFor(file);

  AsyncRun run;
  run.setIdleCloseMs(400);
  // Opens, runs one procedure and waits up to 30 seconds for its completion. It then releases the
  // run, after which the run shows no connection. It returns a QPointer, which becomes null once
  // the connection object is deleted.
  const auto runOnce = [&](const QString& connectionString) {
    run.openConnection(connectionString);
    QPointer<kv::ado::Connection> c = run.connection();
    bool completed = false;
    run.execute(QStringLiteral("cnt_CurrencyPosition"), {{QStringLiteral("@UserName"), kv::Value(QStringLiteral("test"))}},
                [&](kv::ado::ErrorPtr error, kv::ado::RecordsetPtr) {
                  EXPECT_FALSE(error) << qPrintable(error->description());
                  completed = true;
                });
    EXPECT_TRUE(QTest::qWaitFor([&] { return completed; }, 30000));
    run.release();
    EXPECT_EQ(run.connection(), nullptr);
    return c;
  };

  QPointer<kv::ado::Connection> first = runOnce(cs);
  ASSERT_TRUE(first);
  // After the release, the connection is kept for the next run.
  EXPECT_EQ(run.keptConnection(), first.data());
  EXPECT_TRUE(first->isOpen());
  EXPECT_EQ(runOnce(cs).data(), first.data()) << "the kept connection was not used again";
  // Once idle past 400 ms the kept connection is deleted, with 5 seconds allowed for the timer.
  KV_ASSERT_WAIT(first.isNull(), 400 + 5000);  // closed once idle for a while
  EXPECT_EQ(run.keptConnection(), nullptr);

  QPointer<kv::ado::Connection> second = runOnce(cs);
  ASSERT_TRUE(second);
  // Moves the file aside and puts a copy at the same path. The kept connection belongs to the old
  // file and must not serve the new one.
  ASSERT_TRUE(QFile::rename(file, file + QStringLiteral(".old")));
  ASSERT_TRUE(QFile::copy(file + QStringLiteral(".old"), file));
  QPointer<kv::ado::Connection> third = runOnce(cs);
  EXPECT_NE(third.data(), second.data()) << "a connection to the file moved aside served the file now at its path";
  KV_ASSERT_WAIT(second.isNull(), 5000);
  // Another connection string, here another user ID, gets a connection of its own.
  QPointer<kv::ado::Connection> fourth = runOnce(cs + QStringLiteral(";User ID=other"));
  EXPECT_NE(fourth.data(), third.data());
  EXPECT_EQ(fourth->userName(), QStringLiteral("other"));

  run.openConnection(cs);
  QPointer<kv::ado::Connection> pending = run.connection();
  run.execute(QStringLiteral("cnt_CurrencyPosition"), {{QStringLiteral("@UserName"), kv::Value(QStringLiteral("test"))}},
              [&](kv::ado::ErrorPtr, kv::ado::RecordsetPtr) { ADD_FAILURE() << "a stopped run completed"; });
  // Stopping a run that is still going closes its connection at once and keeps none. The callback
  // must never be called.
  run.stop();
  ASSERT_TRUE(pending);  // deleted later, closed now
  EXPECT_FALSE(pending->isOpen());
  EXPECT_EQ(run.keptConnection(), nullptr);
  // Gives the event loop time to delete the stopped connection before the run is destroyed.
  QTest::qWait(50);
}

}  // namespace
