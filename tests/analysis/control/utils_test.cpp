// The shared module: code tables, field formatting, directories, registry layout,
// stored filters, helper procedures and the undo of filter values.

#include <gtest/gtest.h>

#include <QLabel>

#include <functional>

#include "ado/connection.h"
#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "database/filterstate.h"
#include "fennick/merrow.h"
#include "registry/store.h"
#include "support/demodatabase.h"
#include "support/valuelists.h"
#include "testview.h"
#include "widgets/reportgrid.h"

using namespace kv::analysis;
namespace U = kv::analysis::Utils;
using kvtest::list;

namespace {

// --- code tables

TEST(UtilsCodes, LoroNostroAndDealTypeWords) {
  // Each case gives a word, its expected loro/nostro code and its expected deal-type bit.
  struct Case {
    const char* word;
    int loroNostro, dealBit;
  };
  // Loro/nostro words match in any letter case ("LORO" and "loro" both give 2). Deal-type words
  // match only as written ("spot" and "fra" give 0). A trailing space or an empty word gives 0 for
  // both.
  const Case cases[] = {{"LORO", 2, 0},   {"loro", 2, 0},    {"Nostro", 1, 0},  {"Spot", 0, 2},
                        {"spot", 0, 0},   {"Outright", 0, 4}, {"Swap", 0, 8},   {"Deposit", 0, 16},
                        {"FRA", 0, 32},   {"fra", 0, 0},     {"", 0, 0},       {"NOSTRO ", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(U::GetLoroNostroCode(QString::fromLatin1(c.word)), c.loroNostro);
    EXPECT_EQ(U::GetDealTypeBit(QString::fromLatin1(c.word)), c.dealBit);
  }
}

TEST(UtilsCodes, ListCaptions) {
  // A null value gives "All", a one-element list gives its element, and more elements give "List".
  EXPECT_EQ(U::GetListCaption(kv::Value()), QStringLiteral("All"));
  EXPECT_EQ(U::GetListCaption(list({QStringLiteral("ABC")})), QStringLiteral("ABC"));
  EXPECT_EQ(U::GetListCaption(list({QStringLiteral("A"), QStringLiteral("B")})), QStringLiteral("List"));
  EXPECT_EQ(U::GetKeyListCaption(kv::Value()), QStringLiteral("All"));
  EXPECT_EQ(U::GetKeyListCaption(list({QStringLiteral("12|Bonds")})), QStringLiteral("Bonds"));
  // The caption is the text after the last "|", so "10|Treasury|11|Liquidity" gives "Liquidity".
  // Text without "|" comes back whole, and an empty entry throws.
  EXPECT_EQ(U::GetKeyListCaption(list({QStringLiteral("10|Treasury|11|Liquidity")})), QStringLiteral("Liquidity"));
  EXPECT_EQ(U::GetKeyListCaption(list({QStringLiteral("Plain")})), QStringLiteral("Plain"));
  EXPECT_EQ(U::GetKeyListCaption(list({QStringLiteral("1|A"), QStringLiteral("2|B")})), QStringLiteral("List"));
  EXPECT_THROW(U::GetKeyListCaption(list({QString()})), kv::AutomationError);
}

TEST(UtilsCodes, PairParts) {
  struct Case {
    int part;
    const char* text;
    const char* expected;
  };
  // Parts 1 and 2 split at "/" and any other part number gives empty text. Parts after the second
  // are ignored, and a leading "/" leaves part 1 empty.
  const Case cases[] = {{1, "EUR/USD", "EUR"}, {2, "EUR/USD", "USD"}, {3, "EUR/USD", ""},
                        {0, "EUR/USD", ""},    {2, "EUR/USD/X", "USD"}, {1, "/USD", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.part) + c.text);
    EXPECT_EQ(U::GetPairPart(c.part, QString::fromLatin1(c.text)), QString::fromLatin1(c.expected));
  }
  // Text without "/" throws when part 2 is asked for.
  EXPECT_THROW(U::GetPairPart(2, QStringLiteral("EURUSD")), kv::AutomationError);
}

TEST(UtilsCodes, StatusNamesAndCodesAreInverse) {
  // -3 is left out of the round trip because its name, "Unidentified", does not map back to it.
  // Name lookup ignores letter case, as "checked" gives 0.
  for (int code : {-4, -2, -1, 0, 1, 2, 3, 4}) EXPECT_EQ(U::GetStatusCode(U::GetStatusName(code)), code);
  EXPECT_EQ(U::GetStatusName(-3), QStringLiteral("Unidentified"));
  EXPECT_EQ(U::GetStatusCode(QStringLiteral("checked")), 0);
}

TEST(UtilsCodes, AppendToArrayGrowsAtTheEnd) {
  kv::Value v;
  // The first append turns an empty value into a zero-based array with one element; each later
  // append raises ubound by one.
  U::AppendToArray(v, QStringLiteral("a"));
  ASSERT_TRUE(v.isArray());
  EXPECT_EQ(v.toArray().lbound(), 0);
  EXPECT_EQ(v.toArray().ubound(), 0);
  U::AppendToArray(v, QStringLiteral("b"));
  U::AppendToArray(v, QStringLiteral("c"));
  U::AppendToArray(v, QStringLiteral("d"));
  ASSERT_EQ(v.toArray().ubound(), 3);
  EXPECT_EQ(v.toArray().at(0).toString(), QStringLiteral("a"));
  EXPECT_EQ(v.toArray().at(3).toString(), QStringLiteral("d"));
}

// --- field formatting

TEST(UtilsFormat, FormatFieldValueKindsNullsAndMissingFields) {
  auto rs = kv::ado::Recordset::create();
  rs->appendField(QStringLiteral("Rate"), kv::ado::adDouble, 0, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("Amount"), kv::ado::adCurrency, 0, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("Empty"), kv::ado::adDouble, 0, kv::ado::adFldIsNullable);
  rs->open();
  // One row: a rate, a currency amount and a null in Empty.
  rs->appendRow({1.23456, kv::Currency::fromDouble(1234567.5), kv::Value::null()});
  rs->moveFirst();
  // FormatFieldValue reads these formats from the shared state, so they must be set before the
  // cases run.
  U::state().GridRateFormat = QStringLiteral("0.0000");
  U::state().GridValueFormat = QStringLiteral("0.00");
  struct Case {
    const char* field;
    bool zeroIfNull;
    int kind;
    kv::Value expected;
  };
  // Kind 1 uses the rate format, kind 2 the value format, kind 0 returns the raw value and kind 3
  // gives an empty Value. A null or missing field gives "<<Error>>", or an int16 zero when
  // zeroIfNull is set.
  const Case cases[] = {
      {"Rate", false, 1, QStringLiteral("1.2346")},
      {"Amount", false, 2, QStringLiteral("1234567.50")},
      {"Rate", false, 0, 1.23456},
      {"Rate", false, 3, kv::Value()},
      {"Empty", false, 2, QStringLiteral("<<Error>>")},
      {"Empty", true, 2, kv::Value(std::int16_t(0))},
      {"NoSuchField", false, 1, QStringLiteral("<<Error>>")},
      {"NoSuchField", true, 0, kv::Value(std::int16_t(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " kind " + std::to_string(c.kind));
    const kv::Value got = U::FormatFieldValue(QString::fromLatin1(c.field), c.zeroIfNull, c.kind, rs);
    // On failure the value's text is printed.
    EXPECT_TRUE(got.sameAs(c.expected)) << got.toStringOr().toStdString();
  }
}

// --- directories and helper procedures against the demo database

class UtilsDb : public ::testing::Test {
 protected:
  // Each test makes sure the shared demo database exists and is the current connection.
  void SetUp() override { kvtest::useDemoDatabase(); }
  kv::db::FilterState filters() {
    // The connection is opened on first use and then kept open for the whole fixture.
    if (!conn_.isOpen()) conn_.open(kv::analysisservices::UserContext::instance().ConnectionString());
    return kv::db::FilterState(conn_);
  }
  kv::ado::Connection conn_;
};

TEST_F(UtilsDb, LoadDirectoriesFillsEveryList) {
  U::State& s = U::state();
  // Resets the shared state so lists left by earlier tests cannot make the checks pass.
  s = U::State();
  U::LoadDirectories();
  for (const kv::Value* v : {&s.CurrencyList, &s.PairList, &s.DealerList, &s.LocalTCIDList, &s.AttributeList,
                             &s.BrokerList, &s.TraderList, &s.BankList, &s.DeskList})
    EXPECT_TRUE(v->isArray());
  // Broker and trader directories: (0, i) short name, (1, i) id.
  EXPECT_TRUE(s.BrokerList.toArray().at(0, 0).isString());
  // Both directories are two-dimensional: (0, 0) is the first short name.
  EXPECT_TRUE(s.TraderList.toArray().at(0, 0).isString());
}

TEST_F(UtilsDb, AFailingDealerListKeepsTheOldListsFromThatStepOn) {
  U::State& s = U::state();
  s = U::State();
  const kv::Value old = QStringLiteral("old");
  // Every list from the dealer step on starts as "old", so any list that gets reloaded can be told
  // apart.
  s.DealerList = s.LocalTCIDList = s.AttributeList = s.BrokerList = s.TraderList = s.BankList = s.DeskList = old;
  {
    // Kept in a block so the failing procedure's lifetime ends before the checks.
    kvtest::FailingProcedure failing(kv::analysisservices::UserContext::instance().ConnectionString(),
                                     QStringLiteral("GetDealerList"));
    EXPECT_THROW(U::LoadDirectories(), kv::AutomationError);
  }
  // Currency and pair lists load before the failing dealer step, so they are arrays. The dealer
  // list and every list after it keep "old", which shows the load stops at the first failure.
  EXPECT_TRUE(s.CurrencyList.isArray());
  EXPECT_TRUE(s.PairList.isArray());
  for (const kv::Value* v : {&s.DealerList, &s.LocalTCIDList, &s.AttributeList, &s.BrokerList, &s.TraderList,
                             &s.BankList, &s.DeskList})
    EXPECT_TRUE(v->sameAs(old));
}

TEST_F(UtilsDb, ParentPairListJoinsAPairAndItsReverse) {
  auto pairs = kv::ado::Recordset::create();
  pairs->appendField(QStringLiteral("Ccy1"), kv::ado::adVarWChar, 3);
  pairs->appendField(QStringLiteral("Ccy2"), kv::ado::adVarWChar, 3);
  pairs->open();
  // Holds a pair, its reverse and one more pair. The result has two entries, with the reverse
  // folded into "EUR/USD".
  pairs->appendRow({QStringLiteral("EUR"), QStringLiteral("USD")});
  pairs->appendRow({QStringLiteral("USD"), QStringLiteral("EUR")});
  pairs->appendRow({QStringLiteral("GBP"), QStringLiteral("USD")});
  U::state().PairRecordset = pairs;
  kv::fennick::Merrow box;
  FilterControl slot;
  slot.Common = &box;
  const kv::Value got = U::FillParentPairControl(slot);
  ASSERT_TRUE(got.isArray());
  ASSERT_EQ(got.toArray().ubound(), 1);
  EXPECT_EQ(got.toArray().at(0).toString(), QStringLiteral("EUR/USD"));
  EXPECT_EQ(got.toArray().at(1).toString(), QStringLiteral("GBP/USD"));
  // The filter slot's control gets TypeData 2.
  EXPECT_EQ(box.property("TypeData").toInt(), 2);
  // A pair recordset that cannot be walked still sets the slot, with Empty.
  auto closed = kv::ado::Recordset::create();
  U::state().PairRecordset = closed;
  EXPECT_TRUE(U::FillParentPairControl(slot).isEmpty());
  // Cleared so later tests do not see this fake pair recordset.
  U::state().PairRecordset.reset();
}

TEST_F(UtilsDb, ValueListFillers) {
  kv::widgets::ReportGrid grid;
  auto& pair = grid.columns().add(QStringLiteral("Pair"), QStringLiteral("Pair"));
  U::FillPairValueList(&pair);
  // The pair list comes from the demo database, which holds more than five pairs.
  EXPECT_GT(pair.valueList().count(), 5);
  auto& trader = grid.columns().add(QStringLiteral("Trader"), QStringLiteral("Trader"));
  U::state().TraderList = kv::Value();
  U::FillTraderValueList(&trader);
  ASSERT_GT(trader.valueList().count(), 1);
  // Value-list items are counted from 1, so item(count) is the last one. A trader list rebuilt
  // from an empty directory ends with "Summary".
  EXPECT_EQ(trader.valueList().item(trader.valueList().count()).text, QStringLiteral("Summary"));
  // An empty broker list clears the value list and adds nothing.
  auto& broker = grid.columns().add(QStringLiteral("Broker"), QStringLiteral("Broker"));
  broker.valueList().add(1, QStringLiteral("stale"));
  U::state().BrokerList = kv::Value();
  U::FillBrokerValueList(&broker);
  EXPECT_EQ(broker.valueList().count(), 0);
  auto& cp = grid.columns().add(QStringLiteral("Cpty"), QStringLiteral("Cpty"));
  // Fills the counterparty value list from the database.
  U::GetAllCpID(&cp);
  EXPECT_GT(cp.valueList().count(), 0);
}

TEST_F(UtilsDb, ParentAndChildCurrencies) {
  // An unknown currency such as "ZZZ" comes back unchanged, and a currency's children start with
  // the currency itself.
  EXPECT_EQ(U::GetParentCcy(QStringLiteral("USD")), QStringLiteral("USD"));
  EXPECT_EQ(U::GetParentCcy(QStringLiteral("ZZZ")), QStringLiteral("ZZZ"));
  const kv::Value children = U::GetChildrenCcy(QStringLiteral("USD"));
  ASSERT_TRUE(children.isArray());
  EXPECT_EQ(children.toArray().at(0).toString(), QStringLiteral("USD"));
}

TEST_F(UtilsDb, ArchiveProbe) {
  U::state().DealTableName = QStringLiteral("Archive");
  // ProbeArchive checks the table named in DealTableName. On the demo database "Archive" is
  // missing and "Tickets" exists, and the test leaves "Tickets" in place.
  U::ProbeArchive();
  EXPECT_FALSE(U::state().ArchiveAvailable);
  U::state().DealTableName = QStringLiteral("Tickets");
  U::ProbeArchive();
  EXPECT_TRUE(U::state().ArchiveAvailable);
}

TEST_F(UtilsDb, StoreDealerAndNostroListsReplaceTheOwnersList) {
  // An owner id used only here, so the stored lists do not mix with other tests.
  const int owner = 6;
  ASSERT_TRUE(U::StoreDealerList(list({QStringLiteral("D01"), QStringLiteral("D02")}), owner, kv::Value()));
  auto dealers = filters().dealers(QStringLiteral("tester"), owner);
  ASSERT_EQ(dealers.size(), 2u);
  // Dealers stored without names get a single space as the name.
  EXPECT_EQ(dealers[0].name, QStringLiteral(" "));
  // Storing again replaces the owner's whole list: two dealers become one, with the given name.
  ASSERT_TRUE(U::StoreDealerList(list({QStringLiteral("D03")}), owner, list({QStringLiteral("Smith")})));
  dealers = filters().dealers(QStringLiteral("tester"), owner);
  ASSERT_EQ(dealers.size(), 1u);
  EXPECT_EQ(dealers[0].name, QStringLiteral("Smith"));
  // A null list clears the owner's dealers.
  ASSERT_TRUE(U::StoreDealerList(kv::Value(), owner, kv::Value()));
  EXPECT_TRUE(filters().dealers(QStringLiteral("tester"), owner).empty());

  ASSERT_TRUE(U::StoreNostroList(list({QStringLiteral("loro"), QStringLiteral("Nostro")}), owner));
  // Words are stored as codes in list order, "loro" as 2 and "Nostro" as 1. A list that holds
  // "All" clears the stored codes.
  EXPECT_EQ(filters().nostro(QStringLiteral("tester"), owner), (std::vector<int>{2, 1}));
  ASSERT_TRUE(U::StoreNostroList(list({QStringLiteral("All"), QStringLiteral("LORO")}), owner));
  EXPECT_TRUE(filters().nostro(QStringLiteral("tester"), owner).empty());
}

// The same list stored again writes nothing (no commit makes the other connections
// page the database in again); a list that differs in an id, a name, its order or its
// length is stored.
TEST_F(UtilsDb, StoringTheSameListAgainWritesNothing) {
  // A separate owner from the test above, so this sequence starts from its own state.
  const int owner = 9;
  kv::ado::Connection observer;
  observer.open(kv::analysisservices::UserContext::instance().ConnectionString());
  // SQLite's data_version, read on a second connection, changes only when another connection
  // commits. A changed value therefore marks a write.
  const auto version = [&] { return observer.execute(QStringLiteral("PRAGMA data_version"))->value(0).toInt64(); };
  struct Case {
    const char* name;
    std::function<bool()> store;
    bool writes;
  };
  const kv::Value ids = list({QStringLiteral("D01"), QStringLiteral("D02")});
  // The cases run in order, and each one is judged against the list the case before it stored.
  // "nostro again" differs only in letter case, so its codes are equal. "nostro all" and a null
  // list both mean no codes, so the second stores nothing.
  const Case cases[] = {
      {"two dealers", [&] { return U::StoreDealerList(ids, owner, list({QStringLiteral("Avdeev"), QStringLiteral("Bauer")})); }, true},
      {"the same again", [&] { return U::StoreDealerList(ids, owner, list({QStringLiteral("Avdeev"), QStringLiteral("Bauer")})); }, false},
      {"another name", [&] { return U::StoreDealerList(ids, owner, list({QStringLiteral("Avdeev"), QStringLiteral("Carter")})); }, true},
      {"another order",
       [&] { return U::StoreDealerList(list({QStringLiteral("D02"), QStringLiteral("D01")}), owner,
                                       list({QStringLiteral("Carter"), QStringLiteral("Avdeev")})); }, true},
      {"no names", [&] { return U::StoreDealerList(list({QStringLiteral("D02")}), owner, kv::Value()); }, true},
      {"no names again", [&] { return U::StoreDealerList(list({QStringLiteral("D02")}), owner, kv::Value()); }, false},
      {"all dealers", [&] { return U::StoreDealerList(kv::Value(), owner, kv::Value()); }, true},
      {"all dealers again", [&] { return U::StoreDealerList(kv::Value(), owner, kv::Value()); }, false},
      {"nostro", [&] { return U::StoreNostroList(list({QStringLiteral("loro"), QStringLiteral("Nostro")}), owner); }, true},
      {"nostro again", [&] { return U::StoreNostroList(list({QStringLiteral("LORO"), QStringLiteral("nostro")}), owner); }, false},
      {"nostro all", [&] { return U::StoreNostroList(list({QStringLiteral("All")}), owner); }, true},
      {"nostro all again", [&] { return U::StoreNostroList(kv::Value(), owner); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = version();
    ASSERT_TRUE(c.store());
    EXPECT_EQ(version() != before, c.writes);
  }
  const auto dealers = filters().dealers(QStringLiteral("tester"), owner);
  // The sequence ends with "all dealers" and "nostro all", so both lists are empty.
  EXPECT_TRUE(dealers.empty());
  EXPECT_TRUE(filters().nostro(QStringLiteral("tester"), owner).empty());
  ASSERT_TRUE(U::StoreDealerList(ids, owner, list({QStringLiteral("Avdeev"), QStringLiteral("Bauer")})));
  const auto stored = filters().dealers(QStringLiteral("tester"), owner);
  ASSERT_EQ(stored.size(), 2u);
  // The stored list keeps the given order: D02 with Bauer is second.
  EXPECT_EQ(stored[1].id, QStringLiteral("D02"));
  EXPECT_EQ(stored[1].name, QStringLiteral("Bauer"));
}

TEST_F(UtilsDb, AFailingDealerStoreIsLoggedAndReportsFalse) {
  auto& ctx = kv::analysisservices::UserContext::instance();
  const QString good = ctx.ConnectionString();
  // A connection string that cannot open, so both stores fail.
  ctx.setConnectionString(QStringLiteral("Provider=Nothing;Data Source=x"));
  ctx.clearLog();
  EXPECT_FALSE(U::StoreDealerList(kv::Value(), 6, kv::Value()));
  EXPECT_FALSE(U::StoreNostroList(kv::Value(), 6));
  // Restored before the asserts, so a failing ASSERT cannot leave the shared context pointing at
  // the bad connection.
  ctx.setConnectionString(good);
  // Two failing stores leave one log entry, and it is the dealer store's.
  ASSERT_EQ(ctx.logEntries().size(), 1u);
  EXPECT_TRUE(ctx.logEntries()[0].text.startsWith(QStringLiteral("Pendrel. Store Dealer Filter. \r\n")));
  EXPECT_TRUE(U::GetCustomEditValue());  // the demo data stores 2
}

// --- registry layout

TEST(UtilsRegistry, ViewSettingsDefaultsAndRoundTrip) {
  AllSettings s;
  // Starts from non-default values, so the read of a never-written name is seen to reset them.
  s.DisplaySetting = vwDetail;
  s.QPVisible = false;
  U::ReadViewSettings(QStringLiteral("Never Written"), s);
  EXPECT_EQ(s, AllSettings{});
  // The default alignment is drTop.
  EXPECT_EQ(s.QPAlign, drTop);

  AllSettings w;
  w.DisplaySetting = vwSummary;
  w.QPVisible = false;
  w.AutoExpand = true;
  w.QPAlign = drNone;
  w.QPPositionX = 1440.5f;
  w.QPPositionY = 720.0f;
  U::WriteViewSettings(QStringLiteral("Profit/Loss"), w);
  AllSettings r;
  // Read back under a lower-case name, which shows the name is matched in any case.
  U::ReadViewSettings(QStringLiteral("profit/loss"), r);
  EXPECT_EQ(r, w);
  // "/" stays inside the name: no key "Profit" appears.
  EXPECT_FALSE(kv::reg::Store().keyExists(QStringLiteral("Software\\Korvane, Ltd.\\Profit")));
  // The alignment value is stored with the Int32 type.
  EXPECT_EQ(kv::reg::Store().read(QStringLiteral("Software\\Korvane, Ltd.\\Profit/Loss\\Property"),
                                  QStringLiteral("Aligment"))->type(),
            kv::VarType::Int32);

  // An empty name writes no Property key at the root.
  U::WriteViewSettings(QString(), w);
  EXPECT_FALSE(kv::reg::Store().read(QStringLiteral("Software\\Korvane, Ltd.\\Property"), QStringLiteral("Visible")));
  QString dir;
  U::WriteDefaultForm(QString(), QStringLiteral("Form"), QStringLiteral("/tmp/t"));
  // The default form and its directory round-trip even under an empty name.
  EXPECT_EQ(U::ReadDefaultForm(QString(), dir), QStringLiteral("Form"));
  EXPECT_EQ(dir, QStringLiteral("/tmp/t"));
}

TEST(UtilsRegistry, ColumnLayoutRoundTripKeepsOrderCaptionsAndWidths) {
  const QString app = QStringLiteral("Layout/Test");
  kv::widgets::ReportGrid grid;
  auto& cols = grid.columns();
  cols.add(QStringLiteral("Pair"), QStringLiteral("A"));
  // The caption contains "|", which is also the separator of the stored value.
  cols.add(QStringLiteral("Buy|Sell"), QStringLiteral("B"));  // "|" inside a caption
  cols.add(QStringLiteral("Currency"), QStringLiteral("Ccy/Code"));
  cols.item(3).setWidth(120);
  // Column indices are counted from 1. Column 3 gets a set width, and column 2 is moved to
  // position 1.
  cols.item(2).setColPosition(1);
  U::SaveColumnLayout(app, &cols);
  const QString key = QStringLiteral("Software\\Korvane, Ltd.\\Layout/Test\\Property\\Columns");
  // Each value is stored under the column key as "position|caption|width"; column 3 gives
  // "3|Currency|120".
  EXPECT_EQ(kv::reg::Store().read(key, QStringLiteral("Ccy/Code"))->toString(), QStringLiteral("3|Currency|120"));

  kv::widgets::ReportGrid other;
  auto& o = other.columns();
  o.add(QStringLiteral("a"), QStringLiteral("A"));
  o.add(QStringLiteral("b"), QStringLiteral("B"));
  o.add(QStringLiteral("c"), QStringLiteral("Ccy/Code"));
  // The grid has other captions but the same keys. The load brings back positions and captions,
  // including one that contains "|", and the set width.
  U::LoadColumnLayout(app, &o);
  EXPECT_EQ(o.item(QStringLiteral("B")).colPosition(), 1);
  EXPECT_EQ(o.item(QStringLiteral("A")).colPosition(), 2);
  EXPECT_EQ(o.item(QStringLiteral("B")).caption(), QStringLiteral("Buy|Sell"));
  EXPECT_EQ(o.item(QStringLiteral("Ccy/Code")).caption(), QStringLiteral("Currency"));
  EXPECT_EQ(o.item(QStringLiteral("Ccy/Code")).width(), 120);
  // Widths the grid fitted are fitted again; the one set stays set.
  EXPECT_TRUE(o.item(QStringLiteral("A")).widthFitted());
  EXPECT_TRUE(o.item(QStringLiteral("B")).widthFitted());
  EXPECT_FALSE(o.item(QStringLiteral("Ccy/Code")).widthFitted());
  EXPECT_EQ(o.item(QStringLiteral("A")).width(), cols.item(1).width());  // until the first fit

  // A column gone from the grid leaves no value behind after the next save.
  cols.remove(3);
  // Saving after the column is removed also removes its stored value.
  U::SaveColumnLayout(app, &cols);
  EXPECT_FALSE(kv::reg::Store().read(key, QStringLiteral("Ccy/Code")).has_value());
  // A stored key the grid lacks, and a position out of range, change nothing.
  kv::reg::Store().write(key, QStringLiteral("Gone"), QStringLiteral("1|Gone|10"));
  // A key the grid lacks, and a position beyond the grid's one column, are both ignored, so the
  // caption stays "a".
  kv::reg::Store().write(key, QStringLiteral("A"), QStringLiteral("9|Far|10"));
  kv::widgets::ReportGrid third;
  third.columns().add(QStringLiteral("a"), QStringLiteral("A"));
  U::LoadColumnLayout(app, &third.columns());
  EXPECT_EQ(third.columns().item(1).caption(), QStringLiteral("a"));
}

TEST(UtilsRegistry, StoredFiltersNeverNestIntoOtherKeys) {
  const QString app = QStringLiteral("Filters/Test");
  kvtest::TestView view;
  // Saving passes the name to the view's WriteQueryPar.
  U::SaveStoredFilter(QStringLiteral("EUR/USD"), QStringLiteral("euro"), app, &view);
  EXPECT_EQ(view.calls.back(), QStringLiteral("WriteQueryPar:EUR/USD"));
  // Creates a subkey below the filter's key. The list below still shows only the filter: (0, i) is
  // the name and (1, i) the description.
  kv::reg::Store().write(U::StoredFilterKey(app, QStringLiteral("EUR/USD")) + QStringLiteral("\\Category"),
                         QStringLiteral("1"), QStringLiteral("x"));
  const kv::Value listed = U::GetStoredFilterList(app);
  ASSERT_TRUE(listed.isArray());
  EXPECT_EQ(listed.toArray().at(0, 0).toString(), QStringLiteral("EUR/USD"));
  EXPECT_EQ(listed.toArray().at(1, 0).toString(), QStringLiteral("euro"));

  // Names that would nest or that are reserved (in any case) are refused.
  for (const char* bad : {"EUR/USD\\Category", "a\\b", "", "query", "PROPERTY", "Srored Filters"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(U::SaveStoredFilter(QString::fromLatin1(bad), QStringLiteral("d"), app, &view), kv::AutomationError);
  }
  // Deleting such a name touches nothing.
  U::DeleteStoredFilter(QStringLiteral("EUR/USD\\Category"), app);
  EXPECT_TRUE(kv::reg::Store().keyExists(U::StoredFilterKey(app, QStringLiteral("EUR/USD")) + QStringLiteral("\\Category")));

  // Deleting the real filter removes its key along with the subkey, and the list becomes Empty.
  U::DeleteStoredFilter(QStringLiteral("EUR/USD"), app);
  EXPECT_TRUE(U::GetStoredFilterList(app).isEmpty());
  EXPECT_FALSE(kv::reg::Store().keyExists(U::StoredFilterKey(app, QStringLiteral("EUR/USD"))));
  U::DeleteStoredFilter(QStringLiteral("Never"), app);  // no failure
}

// --- undo

// A filter control with the members the undo pushes.
class FakeFilter : public QWidget {
  Q_OBJECT
  Q_PROPERTY(kv::Value RetDate READ getRetDate WRITE setRetDate)
  Q_PROPERTY(kv::Value ArrayChecked READ getArrayChecked WRITE setArrayChecked)
  Q_PROPERTY(QString Titul MEMBER titul)
  Q_PROPERTY(QString Text MEMBER text)
 public:
  // Accessors for the Qt properties that the undo sets by name.
  kv::Value getRetDate() const { return retDate; }
  void setRetDate(const kv::Value& v) { retDate = v; }
  kv::Value getArrayChecked() const { return arrayChecked; }
  void setArrayChecked(const kv::Value& v) { arrayChecked = v; }
  kv::Value retDate, arrayChecked;
  // titul starts as "unchanged", so a caption the undo never touches can be told apart.
  QString titul = QStringLiteral("unchanged"), text;
};

class UndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every slot gets its own control and starts enabled. owner frees the controls, and controls
    // is a view of them by slot.
    for (int i = 0; i < kFilterSlots; ++i) {
      controls[i] = new FakeFilter;
      owner.emplace_back(controls[i]);
      slotList[static_cast<std::size_t>(i)].Common = controls[i];
      slotList[static_cast<std::size_t>(i)].Enabled = true;
    }
  }
  FakeFilter* controls[kFilterSlots] = {};
  std::vector<std::unique_ptr<QWidget>> owner;
  FilterControls slotList{};
};

TEST_F(UndoTest, DatesFollowTheRelativeChoice) {
  // In both modes the stored offset replaces ValLong (-99 becomes -5). Relative mode puts the
  // offset in the start slot; absolute mode puts the stored dates in both date slots.
  for (bool relative : {true, false}) {
    SCOPED_TRACE(relative);
    kvtest::TestView view({Family::Attributes});
    FilterValues& f = view.Filters();
    f.Relative = relative;
    f.StValLong = kv::Value(std::int32_t(-5));
    f.StValDate = kv::Date::fromQDate(QDate(2024, 3, 1));
    f.StEndLong = kv::Value(std::int32_t(0));
    f.StEndDate = kv::Date::fromQDate(QDate(2024, 3, 31));
    f.ValLong = kv::Value(std::int32_t(-99));
    U::UndoFilter(&view, slotList);
    EXPECT_EQ(f.ValLong.toInt32(), -5);
    if (relative) {
      EXPECT_EQ(controls[slotStartDate]->retDate.toInt32(), -5);
    } else {
      EXPECT_EQ(controls[slotStartDate]->retDate.toDate().toQDate(), QDate(2024, 3, 1));
      EXPECT_EQ(controls[slotEndDate]->retDate.toDate().toQDate(), QDate(2024, 3, 31));
    }
  }
}

TEST_F(UndoTest, ListsAndCaptionsComeBackAndDisabledSlotsAreNotTouched) {
  kvtest::TestView view({Family::Attributes});
  FilterValues& f = view.Filters();
  // Two banks give the counterparty caption "List", and the key "12|Bonds" gives the category
  // caption "Bonds".
  f.StBank = list({QStringLiteral("BNK1"), QStringLiteral("BNK2")});
  f.StDeal = list({QStringLiteral("Spot")});
  f.SKeyArray = list({QStringLiteral("12|Bonds")});
  f.StNetting = QStringLiteral("Netting");
  f.stClient = list({QStringLiteral("Client")});
  f.StAttributes = list({QStringLiteral("Hedge")});
  f.Client = list({QStringLiteral("Other")});
  // The dealer slot is disabled, and its control holds a marker that should survive.
  slotList[slotDealer].Enabled = false;
  controls[slotDealer]->arrayChecked = QStringLiteral("keep");
  f.StDealer = list({QStringLiteral("D01")});
  U::UndoFilter(&view, slotList);
  EXPECT_EQ(controls[slotCounterparty]->titul, QStringLiteral("List"));
  EXPECT_EQ(controls[slotCategory]->titul, QStringLiteral("Bonds"));
  EXPECT_EQ(controls[slotNetting]->text, QStringLiteral("Netting"));
  EXPECT_TRUE(controls[slotDealType]->arrayChecked.sameAs(f.StDeal));
  EXPECT_TRUE(controls[slotAttributes]->arrayChecked.sameAs(f.StAttributes));
  // The disabled dealer slot keeps its checks, the view still gets its value back.
  EXPECT_TRUE(controls[slotDealer]->arrayChecked.sameAs(kv::Value(QStringLiteral("keep"))));
  EXPECT_TRUE(f.Dealer.sameAs(f.StDealer));
  // The client goes back to its stored copy like the others.
  EXPECT_TRUE(f.Client.sameAs(f.stClient));
  EXPECT_TRUE(controls[slotClient]->arrayChecked.sameAs(f.stClient));

  // Empty bank list: "All"; a disabled counterparty slot keeps its caption.
  f.StBank = kv::Value();
  U::UndoFilter(&view, slotList);
  EXPECT_EQ(controls[slotCounterparty]->titul, QStringLiteral("All"));
  slotList[slotCounterparty].Enabled = false;
  controls[slotCounterparty]->titul = QStringLiteral("caption");
  f.StBank = list({QStringLiteral("X")});
  U::UndoFilter(&view, slotList);
  EXPECT_EQ(controls[slotCounterparty]->titul, QStringLiteral("caption"));
  EXPECT_TRUE(f.Bank.sameAs(f.StBank));
}

TEST_F(UndoTest, PairAndCurrencySlots) {
  const kv::Value pairs = list({QStringLiteral("EUR/USD")});
  const kv::Value pairs2 = list({QStringLiteral("GBP/USD")});
  {
    SCOPED_TRACE("both slots, view with the second pair list");
    // With the Pair2 family the pair slot gets StPair2 and the currency slot gets StPair.
    kvtest::TestView view({Family::Pair2});
    view.Filters().StPair = pairs;
    view.Filters().StPair2 = pairs2;
    U::UndoFilter(&view, slotList);
    EXPECT_TRUE(controls[slotPair]->arrayChecked.sameAs(pairs2));
    EXPECT_TRUE(controls[slotCurrency]->arrayChecked.sameAs(pairs));
  }
  {
    SCOPED_TRACE("both slots, view without it");
    // Slot states carry over between blocks. Here the pair slot holds a marker, and without Pair2
    // the pair slot is left alone.
    controls[slotPair]->arrayChecked = QStringLiteral("keep");
    kvtest::TestView view;
    view.Filters().StPair = pairs;
    U::UndoFilter(&view, slotList);
    EXPECT_TRUE(controls[slotPair]->arrayChecked.sameAs(kv::Value(QStringLiteral("keep"))));
    EXPECT_TRUE(controls[slotCurrency]->arrayChecked.sameAs(pairs));
  }
  {
    SCOPED_TRACE("pair slot only");
    // Once the currency slot is disabled, a Pair2 view puts StPair in the pair slot.
    slotList[slotCurrency].Enabled = false;
    kvtest::TestView view({Family::Pair2});
    view.Filters().StPair = pairs;
    U::UndoFilter(&view, slotList);
    EXPECT_TRUE(controls[slotPair]->arrayChecked.sameAs(pairs));
  }
}

}  // namespace

#include "utils_test.moc"
