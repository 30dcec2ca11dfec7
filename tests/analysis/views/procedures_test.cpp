// The position procedures against the demo database: every stored filter of the
// views' owner codes narrows the rows, and the rows of one group come together.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QSet>

#include <functional>
#include <tuple>

#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "database/procedures_dayviews.h"
#include "database/procedures_positions.h"
#include "support/demodatabase.h"
#include "support/valuelists.h"
#include "testenv.h"

using kv::analysisservices::UserContext;
using kvtest::list;

namespace {

// User name sent to every procedure as @UserName and under which clearOwner and storeDealer store
// and remove filters. The last block of the open-position test stores a filter under another name
// and expects it to have no effect.
const QString kUser = QStringLiteral("proc-tester");

// Turns an ISO "yyyy-MM-dd" string into a date Value, the form the date-filter setters and
// @DateReport take.
kv::Value day(const QString& iso) { return kv::Value(kv::Date::fromQDate(QDate::fromString(iso, Qt::ISODate))); }

class PositionProceduresTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. It builds the sandbox demo database with 4000 live and 10
  // archive deals around a fixed base date, then points the shared UserContext singleton at it.
  // Every test uses that context, so any filter a test stores persists in the database until it is
  // cleared.
  static void SetUpTestSuite() {
    kv::db::DemoOptions o;
    o.liveDeals = 4000;
    o.archiveDeals = 10;
    o.baseDate = QDate(2026, 6, 12);
    const QString path = kvtest::sandboxDemoDatabase(QStringLiteral("positions.db"), o);
    UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
    UserContext::instance().setUserName(kUser);
  }
  // Each test gets its own open conn_. The open-position and currency-position owners are reset
  // here because stored filters outlive a test; the day-view tests reset their owners at the start
  // of every case.
  void SetUp() override {
    conn_.open(UserContext::instance().ConnectionString());
    clearOwner(kv::db::kOpenPositionOwner);
    clearOwner(kv::db::kCurrencyPositionOwner);
  }

 public:
  // Resets every stored filter of one owner. It nulls both date slots (1 and 2), empties text
  // slots 1 and 5, and sets each list filter to an empty Value. It then calls StoreDealerF with
  // @isDelete 2, which the tests use to drop the owner's dealer list; no later call passes
  // @StaffID.
  static void clearOwner(int owner) {
    UserContext& u = UserContext::instance();
    u.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 1);
    u.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 2);
    u.SetFilterText(QString(), owner, 1);
    u.SetFilterText(QString(), owner, 5);
    // The pointer-to-member loop needs every setter listed to share the (Value, int) signature. A
    // setter taking other parameters would not deduce into this initializer list.
    for (auto setter : {&UserContext::SetDealTypeFilter, &UserContext::SetCurrencyFilter, &UserContext::SetPairFilter,
                        &UserContext::SetBankFilter, &UserContext::SetTCIDFilter, &UserContext::SetAttributeFilter,
                        &UserContext::SetDeskFilter, &UserContext::SetCategoryFilter})
      (u.*setter)(kv::Value(), owner);
    // Built on the connection string rather than conn_ because the method is static and is also
    // called before any test connection exists. refresh() loads the procedure's parameters so that
    // indexing them by name works.
    kv::ado::Command c;
    c.setCommandType(kv::ado::adCmdStoredProc);
    c.setCommandText(QStringLiteral("StoreDealerF"));
    c.setActiveConnection(UserContext::instance().ConnectionString());
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@ownID")].setValue(std::int32_t(owner));
    c.parameters()[QStringLiteral("@UserName")].setValue(kUser);
    c.parameters()[QStringLiteral("@isDelete")].setValue(std::int32_t(2));
    c.execute();
  }
  // Non-static forwarder, reached through the fixture pointer that commonFilterCases captures.
  void storeDealerFor(int owner, const QString& id) { storeDealer(owner, id); }
  // Adds one dealer id to the owner's stored dealer list (@isDelete 1), with a single-space short
  // name. Static so the case lambdas can call it without capturing the fixture.
  static void storeDealer(int owner, const QString& id) {
    kv::ado::Command c;
    c.setCommandType(kv::ado::adCmdStoredProc);
    c.setCommandText(QStringLiteral("StoreDealerF"));
    c.setActiveConnection(UserContext::instance().ConnectionString());
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@ownID")].setValue(std::int32_t(owner));
    c.parameters()[QStringLiteral("@UserName")].setValue(kUser);
    c.parameters()[QStringLiteral("@isDelete")].setValue(std::int32_t(1));
    c.parameters()[QStringLiteral("@StaffID")].setValue(id);
    c.parameters()[QStringLiteral("@ShortName")].setValue(QStringLiteral(" "));
    c.execute();
  }

  // Executes a position procedure on conn_ and returns its first recordset. cnt_CurrencyPosition
  // gets no @DateReport; every other procedure gets one, null by default, which the tests treat as
  // no report date.
  kv::ado::RecordsetPtr run(const QString& procedure, const kv::Value& dateReport = kv::Value::null()) {
    kv::ado::Command c;
    c.setCommandType(kv::ado::adCmdStoredProc);
    c.setCommandText(procedure);
    c.setActiveConnection(&conn_);
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@UserName")].setValue(kUser);
    if (procedure != QLatin1String("cnt_CurrencyPosition"))
      c.parameters()[QStringLiteral("@DateReport")].setValue(dateReport);
    return c.execute();
  }
  // One number from SQL over the deal table.
  long long scalar(const QString& sql) {
    // Reads the first column of the first row as a 64-bit integer, so the SQL must return exactly
    // one value.
    kv::ado::RecordsetPtr rs = conn_.execute(sql);
    return rs->value(0).toInt64();
  }
  // Deal legs that cnt_OpenPosition returns for deals matching a condition.
  long long openLegs(const QString& condition) {
    // Counts each live paired deal once, plus once more for each type-8 deal whose far-leg volume
    // is set, so such a deal yields two rows. For example, three matching deals of which one is
    // type 8 with VolumeP2C1 give 4. COALESCE turns the SUM over no rows into 0, so an empty match
    // gives 0 rather than null.
    return scalar(QStringLiteral("SELECT COUNT(*) + COALESCE(SUM(PureDealType = 8 AND VolumeP2C1 IS NOT NULL), 0) "
                                 "FROM Tickets WHERE Status NOT IN (-1, -2) AND PairCcy IS NOT NULL AND (%1)")
                      .arg(condition));
  }

  // Per-test connection opened in SetUp, used by run, scalar and the direct checks.
  kv::ado::Connection conn_;
};

TEST_F(PositionProceduresTest, OpenPositionAppliesEachStoredFilter) {
  const int owner = kv::db::kOpenPositionOwner;
  UserContext& u = UserContext::instance();
  // One stored filter and the SQL condition that should select the same deals. name feeds
  // SCOPED_TRACE, so a failure reports which filter broke.
  struct Case {
    const char* name;
    std::function<void()> store;
    QString condition;  // the same selection written directly over the deal table
  };
  // The lambdas capture u and owner by reference. They run inside the loop below, while both are
  // still alive.
  const std::vector<Case> cases = {
      {"no filter", [] {}, QStringLiteral("1 = 1")},
      {"deal date range", [&] { u.SetDateFilter(day("2026-06-01"), day("2026-06-05"), owner, 1); },
       QStringLiteral("TradeDate BETWEEN '2026-06-01' AND '2026-06-05'")},
      {"value date", [&] { u.SetDateFilter(day("2026-06-10"), day("2026-06-10"), owner, 2); },
       QStringLiteral("ValDateP1C1 = '2026-06-10'")},
      {"dealers through the dealer list", [&] { storeDealer(owner, QStringLiteral("D3")); }, QStringLiteral("DealerID = 'D3'")},
      {"local TCIDs", [&] { u.SetTCIDFilter(list({kv::Value("LON1")}), owner); }, QStringLiteral("TCID = 'LON1'")},
      {"deal types", [&] { u.SetDealTypeFilter(list({std::uint8_t(8)}), owner); }, QStringLiteral("PureDealType = 8")},
      {"pairs", [&] { u.SetPairFilter(list({std::int32_t(1), std::int32_t(2)}), owner); }, QStringLiteral("PairCcy IN (1, 2)")},
      {"desks", [&] {
         // The desk filter is passed as an array holding the desk id at (0,0) and its name at
         // (1,0). The expected condition checks only DeskID.
         kv::Array d(0, 1, 0, 0);
         d.at(0, 0) = std::int32_t(2);
         d.at(1, 0) = kv::Value("Forward");
         u.SetDeskFilter(kv::Value(d), owner);
       },
       QStringLiteral("DeskID = 2")},
      {"client condition", [&] { u.SetFilterText(QStringLiteral("ClDeal = 2"), owner, 5); }, QStringLiteral("ClDeal = 2")},
      {"non-client condition", [&] { u.SetFilterText(QStringLiteral("ClDeal <> 2"), owner, 5); }, QStringLiteral("ClDeal <> 2")},
      {"attributes", [&] { u.SetAttributeFilter(list({std::int32_t(1)}), owner); },
       QStringLiteral("TicketNum IN (SELECT TicketNum FROM DealAttributes WHERE AttributeID = 1)")},
      {"counterparties by bank code",
       [&] {
         // Takes the bank code of the first Tickets row, so the filter matches at least one deal.
         // The expected condition repeats the same subquery.
         const QString code = conn_.execute(QStringLiteral("SELECT Bank1ID FROM Tickets LIMIT 1"))->value(0).toString();
         u.SetBankFilter(list({kv::Value(code)}), owner);
       },
       QStringLiteral("Bank1ID = (SELECT Bank1ID FROM Tickets LIMIT 1)")},
  };
  // Clearing first makes each case measure one filter alone instead of the sum of all earlier
  // ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOwner(owner);
    c.store();
    kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_OpenPosition"));
    const long long expected = openLegs(c.condition);
    EXPECT_EQ(rs->recordCount(), expected);
    // Guards against a vacuous case. If the chosen filter value matched every deal, the count
    // check would pass even though the procedure ignored the filter.
    if (std::string(c.name) != "no filter") {
      EXPECT_LT(expected, openLegs(QStringLiteral("1 = 1")));
    }
    // The rows of one pair follow each other.
    QSet<int> seen;
    // Grouping check. Whenever the pair changes, the new pair must not have been seen before, so
    // each pair's rows are contiguous, though the pairs need not be sorted. For example, pairs
    // 1,1,2,1 fail on the last 1, while 3,3,1,2 pass. last starts at -1 so the first row always
    // counts as a change.
    int last = -1;
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      const int pair = rs->value(QStringLiteral("PairCcy")).toInt32();
      if (pair != last) {
        EXPECT_FALSE(seen.contains(pair)) << pair;
        seen.insert(pair);
        last = pair;
      }
    }
  }
  // The report date leaves out deals made after it.
  clearOwner(owner);
  // With every filter cleared, the report date alone must limit rows to deals traded on or before
  // it.
  EXPECT_EQ(run(QStringLiteral("cnt_OpenPosition"), day("2026-06-05"))->recordCount(),
            openLegs(QStringLiteral("TradeDate <= '2026-06-05'")));
  // Another user's filters do not apply.
  const QString other = UserContext::instance().UserName();
  // Stores a pair filter while the context carries another user name, then restores the name
  // before running. The procedure, called with kUser, must return the unfiltered count.
  UserContext::instance().setUserName(QStringLiteral("someone-else"));
  u.SetPairFilter(list({std::int32_t(1)}), owner);
  UserContext::instance().setUserName(other);
  EXPECT_EQ(run(QStringLiteral("cnt_OpenPosition"))->recordCount(), openLegs(QStringLiteral("1 = 1")));
}

TEST_F(PositionProceduresTest, CurrencyPositionGivesLegsPerCurrencyAndRecalculationRows) {
  const int owner = kv::db::kCurrencyPositionOwner;
  UserContext& u = UserContext::instance();
  // Stores a single-day value-date filter. The later block shows that this slot is what makes the
  // procedure emit recalculation rows.
  u.SetDateFilter(day("2026-06-12"), day("2026-06-12"), owner, 2);
  kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_CurrencyPosition"));
  ASSERT_GT(rs->recordCount(), 0);
  // seen checks that each currency's rows are contiguous. recalculated holds the currencies that
  // already had an isCom 2 row, so a second such row for one currency fails.
  QSet<int> seen, recalculated;
  int last = -1;
  double sumUsd = 0;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    const int ccy = rs->value(QStringLiteral("Ccy")).toInt32();
    if (ccy != last) {
      EXPECT_FALSE(seen.contains(ccy)) << ccy;
      seen.insert(ccy);
      last = ccy;
    }
    // Rows with isCom 2 are the recalculation rows. They are kept out of the USD sum, which must
    // match the plain leg volumes.
    if (rs->value(QStringLiteral("isCom")).toInt32() == 2) {
      EXPECT_FALSE(recalculated.contains(ccy));
      recalculated.insert(ccy);
    } else if (ccy == 840) {
      sumUsd += rs->value(QStringLiteral("Volume")).toDouble();
    }
  }
  // With a value date stored, the procedure must return at least one recalculation row.
  EXPECT_FALSE(recalculated.isEmpty());
  // USD (id 840) legs due on the report date, as the deal table has them.
  const double direct = conn_.execute(QStringLiteral(
      "SELECT COALESCE(SUM(v), 0) FROM ("
      " SELECT Volume1 AS v, Status FROM Tickets WHERE Ccy1ID = 840 AND ValDateP1C1 = '2026-06-12' AND PureDealType <> 32"
      " UNION ALL SELECT VolumeP1C2, Status FROM Tickets WHERE Ccy2ID = 840 AND ValDateP1C2 = '2026-06-12'"
      " UNION ALL SELECT VolumeP2C1, Status FROM Tickets WHERE Ccy1ID = 840 AND ValDateP2C1 = '2026-06-12'"
      " UNION ALL SELECT VolumeP2C2, Status FROM Tickets WHERE Ccy2ID = 840 AND ValDateP2C2 = '2026-06-12')"
      " WHERE Status NOT IN (-1, -2)"))->value(0).toDouble();
  // Compared within 0.01 because both sides are floating-point sums. The direct query adds the
  // four leg kinds that fall due on the day, skipping type 32 only on the first leg, exactly as
  // written.
  EXPECT_NEAR(sumUsd, direct, 0.01);

  // A currency filter keeps that currency only; without a report date there is no
  // recalculation row.
  u.SetCurrencyFilter(list({std::int32_t(978)}), owner);
  // Nulls the value-date slot, so the next run must return only the filtered currency and no isCom
  // 2 row.
  u.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 2);
  rs = run(QStringLiteral("cnt_CurrencyPosition"));
  ASSERT_GT(rs->recordCount(), 0);
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    EXPECT_EQ(rs->value(QStringLiteral("Ccy")).toInt32(), 978);
    EXPECT_NE(rs->value(QStringLiteral("isCom")).toInt32(), 2);
  }
}

// --- day views -------------------------------------------------------------------

// The stored filters of owners 3, 4 and 5 that every day-view procedure applies, each
// with the same selection written directly over the deal table.
struct FilterCase {
  const char* name;
  // Takes the owner as a parameter so one case list serves each day-view procedure with its own
  // owner code.
  std::function<void(int owner)> store;
  QString condition;
};

// Builds the filter cases shared by the day-view tests. The lambdas keep t, a reference to the
// singleton, and conn by reference, so the fixture and connection must outlive the returned
// vector; each test uses it within its own body. The callers append their view-specific cases
// afterwards.
std::vector<FilterCase> commonFilterCases(PositionProceduresTest* t, kv::ado::Connection& conn) {
  UserContext& u = UserContext::instance();
  return {
      {"no filter", [](int) {}, QStringLiteral("1 = 1")},
      {"dealers through the dealer list", [t](int owner) { t->storeDealerFor(owner, QStringLiteral("D3")); },
       QStringLiteral("DealerID = 'D3'")},
      {"attributes", [&u](int owner) { u.SetAttributeFilter(list({std::int32_t(1)}), owner); },
       QStringLiteral("TicketNum IN (SELECT TicketNum FROM DealAttributes WHERE AttributeID = 1)")},
      {"desks", [&u](int owner) {
         // Same array layout as in the open-position desk case, here with desk 3.
         kv::Array d(0, 1, 0, 0);
         d.at(0, 0) = std::int32_t(3);
         d.at(1, 0) = kv::Value("Money Market");
         u.SetDeskFilter(kv::Value(d), owner);
       },
       QStringLiteral("DeskID = 3")},
      {"categories", [&u](int owner) { u.SetCategoryFilter(list({std::int32_t(4), std::int32_t(6)}), owner); },
       QStringLiteral("CategoryID IN (4, 6)")},
      {"client condition", [&u](int owner) { u.SetFilterText(QStringLiteral("ClDeal = 2"), owner, 5); },
       QStringLiteral("ClDeal = 2")},
      {"non-client condition", [&u](int owner) { u.SetFilterText(QStringLiteral("ClDeal <> 2"), owner, 5); },
       QStringLiteral("ClDeal <> 2")},
      {"counterparties by bank code",
       [&u, &conn](int owner) {
         // The bank is taken from a type-16 deal. cnt_DepoPosition counts only type 16, so this
         // keeps the bank filter from selecting no rows there.
         const QString code =
             conn.execute(QStringLiteral("SELECT Bank1ID FROM Tickets WHERE PureDealType = 16 LIMIT 1"))->value(0).toString();
         u.SetBankFilter(list({kv::Value(code)}), owner);
       },
       QStringLiteral("Bank1ID = (SELECT Bank1ID FROM Tickets WHERE PureDealType = 16 LIMIT 1)")},
  };
}

// A sort key of each row must not fall below the previous one.
template <class Key>
void expectOrdered(const kv::ado::RecordsetPtr& rs, Key key) {
  // The first flag skips the comparison on the first row, so the default-constructed last never
  // matters. Only operator< is used, so tuples compare lexicographically and equal keys are
  // allowed. For example, (1,5,10) followed by (1,5,9) fails, while (2,0,0) after (1,9,9) passes.
  decltype(key()) last{};
  bool first = true;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    const auto k = key();
    if (!first) {
      // absolutePosition tells which row broke the order.
      EXPECT_FALSE(k < last) << "row " << rs->absolutePosition();
    }
    last = k;
    first = false;
  }
}

TEST_F(PositionProceduresTest, ForwardPositionGivesOneLegPerDealInPairAndTimeOrder) {
  const int owner = kv::db::kForwardPositionOwner;
  UserContext& u = UserContext::instance();
  // One row per spot, outright and swap deal (a swap's far leg).
  const auto rows = [&](const QString& condition) {
    // Unlike openLegs, counts one row per deal of types 2, 4 and 8. A type-8 deal counts only when
    // its far-leg volume is set.
    return scalar(QStringLiteral("SELECT COUNT(*) FROM Tickets WHERE PureDealType IN (2, 4, 8) AND PairCcy IS NOT NULL "
                                 "AND (PureDealType <> 8 OR VolumeP2C1 IS NOT NULL) AND Status NOT IN (-1, -2) AND (%1)")
                      .arg(condition));
  };
  std::vector<FilterCase> cases = commonFilterCases(this, conn_);
  cases.push_back({"deal dates", [&](int o) { u.SetDateFilter(day("2026-06-01"), day("2026-06-05"), o, 1); },
                   QStringLiteral("TradeDate BETWEEN '2026-06-01' AND '2026-06-05'")});
  // A null upper bound leaves the deal-date range open at its end.
  cases.push_back({"open end of the deal dates", [&](int o) { u.SetDateFilter(day("2026-06-10"), kv::Value::null(), o, 1); },
                   QStringLiteral("TradeDate >= '2026-06-10'")});
  // The value-date slot filters on the leg the row shows: the far-leg date for type 8 and the
  // near-leg date otherwise.
  cases.push_back({"value dates of the leg", [&](int o) { u.SetDateFilter(day("2026-07-01"), day("2026-09-30"), o, 2); },
                   QStringLiteral("CASE WHEN PureDealType = 8 THEN ValDateP2C1 ELSE ValDateP1C1 END "
                                  "BETWEEN '2026-07-01' AND '2026-09-30'")});
  cases.push_back({"deal types", [&](int o) { u.SetDealTypeFilter(list({std::uint8_t(4), std::uint8_t(8)}), o); },
                   QStringLiteral("PureDealType IN (4, 8)")});
  cases.push_back({"pairs", [&](int o) { u.SetPairFilter(list({std::int32_t(1), std::int32_t(3)}), o); },
                   QStringLiteral("PairCcy IN (1, 3)")});
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearOwner(owner);
    c.store(owner);
    kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_ForwardPosition"));
    EXPECT_EQ(rs->recordCount(), rows(c.condition));
    if (std::string(c.name) != "no filter") {
      EXPECT_LT(rs->recordCount(), rows(QStringLiteral("1 = 1")));
    }
    // Rows must ascend by pair, then deal time, then ticket number.
    expectOrdered(rs, [&] {
      return std::make_tuple(rs->value(QStringLiteral("PairCcy")).toInt32(), rs->value(QStringLiteral("DealTime")).toDate().serial,
                             rs->value(QStringLiteral("TicketNum")).toInt32());
    });
  }
  // A swap brings its far leg: amounts, rate and dates of the second leg.
  clearOwner(owner);
  // With only type-8 deals, the first row's fields are checked against its deal. The row's TradeID
  // is matched to DealID, and the amounts, rate, value date and TCID must come from the far leg.
  u.SetDealTypeFilter(list({std::uint8_t(8)}), owner);
  kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_ForwardPosition"));
  ASSERT_GT(rs->recordCount(), 0);
  const kv::ado::RecordsetPtr deal = conn_.execute(
      QStringLiteral("SELECT VolumeP2C1, VolumeP2C2, ExchRate2, ValDateP2C1, TCID, Status FROM Tickets WHERE DealID = ?"),
      {rs->value(QStringLiteral("TradeID"))});
  EXPECT_EQ(rs->value(QStringLiteral("Volume")).toDouble(), deal->value(0).toDouble());
  EXPECT_EQ(rs->value(QStringLiteral("Volume2")).toDouble(), deal->value(1).toDouble());
  EXPECT_EQ(rs->value(QStringLiteral("Rate")).toDouble(), deal->value(2).toDouble());
  EXPECT_EQ(rs->value(QStringLiteral("ValDate")).toDate().serial, deal->value(3).toDate().serial);
  EXPECT_EQ(rs->value(QStringLiteral("TCID")).toString(), deal->value(4).toString());
  // The DealTime column must carry the date field type, not text.
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("DealTime"))), kv::ado::adDate);
  // The report day leaves out what was dealt after it.
  clearOwner(owner);
  // The report date limits the forward rows to deals traded on or before it.
  EXPECT_EQ(run(QStringLiteral("cnt_ForwardPosition"), day("2026-06-05"))->recordCount(),
            rows(QStringLiteral("TradeDate <= '2026-06-05'")));
}

TEST_F(PositionProceduresTest, SingleCurrencyGivesLegsAndTheirDeals) {
  const int owner = kv::db::kSingleCurrencyOwner;
  UserContext& u = UserContext::instance();
  // Currency legs of the FX deals: two per spot and outright, four per swap.
  const QString legs = QStringLiteral(
      "SELECT Ccy1ID AS Ccy, ValDateP1C1 AS VD, * FROM Tickets WHERE PureDealType IN (2, 4, 8) "
      "UNION ALL SELECT Ccy2ID, ValDateP1C2, * FROM Tickets WHERE PureDealType IN (2, 4, 8) "
      "UNION ALL SELECT Ccy1ID, ValDateP2C1, * FROM Tickets WHERE PureDealType = 8 AND VolumeP2C1 IS NOT NULL "
      "UNION ALL SELECT Ccy2ID, ValDateP2C2, * FROM Tickets WHERE PureDealType = 8 AND VolumeP2C2 IS NOT NULL");
  // Applies an aggregate (what) to the union of legs, keeping live legs that meet the condition.
  // Near legs come in twice per deal; a type-8 deal adds a far leg for each set far volume. So a
  // type-8 deal with both far volumes gives four rows.
  const auto count = [&](const QString& what, const QString& condition) {
    return scalar(QStringLiteral("SELECT %1 FROM (%2) WHERE Status NOT IN (-1, -2) AND %3").arg(what, legs, condition));
  };
  std::vector<FilterCase> cases = commonFilterCases(this, conn_);
  cases.push_back({"deal dates", [&](int o) { u.SetDateFilter(day("2026-06-08"), day("2026-06-09"), o, 1); },
                   QStringLiteral("TradeDate BETWEEN '2026-06-08' AND '2026-06-09'")});
  cases.push_back({"value dates of the leg", [&](int o) { u.SetDateFilter(day("2026-06-10"), day("2026-06-16"), o, 2); },
                   QStringLiteral("VD BETWEEN '2026-06-10' AND '2026-06-16'")});
  cases.push_back({"currencies of the leg", [&](int o) { u.SetCurrencyFilter(list({std::int32_t(392)}), o); },
                   QStringLiteral("Ccy = 392")});
  cases.push_back({"deal types", [&](int o) { u.SetDealTypeFilter(list({std::uint8_t(2)}), o); },
                   QStringLiteral("PureDealType = 2")});
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearOwner(owner);
    c.store(owner);
    // The first set has one row per leg, ordered by currency, deal time and TradeID.
    kv::ado::RecordsetPtr set1 = run(QStringLiteral("cnt_SingleCurrency"));
    EXPECT_EQ(set1->recordCount(), count(QStringLiteral("COUNT(*)"), c.condition));
    if (std::string(c.name) != "no filter") {
      EXPECT_LT(set1->recordCount(), count(QStringLiteral("COUNT(*)"), QStringLiteral("1 = 1")));
    }
    expectOrdered(set1, [&] {
      return std::make_tuple(set1->value(QStringLiteral("Ccy")).toInt32(), set1->value(QStringLiteral("DealTime")).toDate().serial,
                             set1->value(QStringLiteral("TradeID")).toInt64());
    });
    // The second set holds each deal of the first once, in TradeID order.
    kv::ado::RecordsetPtr set2 = set1->nextRecordset();
    // ASSERT_TRUE ends the whole test, not just this case, because set2 is used right after.
    ASSERT_TRUE(set2);
    // DISTINCT because a deal with several legs in the first set must appear only once in the
    // second.
    EXPECT_EQ(set2->recordCount(), count(QStringLiteral("COUNT(DISTINCT DealID)"), c.condition));
    expectOrdered(set2, [&] { return set2->value(QStringLiteral("TradeID")).toInt64(); });
    // Checks only that these columns exist in the deal set; a missing one gives a negative index.
    for (const char* field : {"TicketNum", "TCID", "Bank1ID", "PureDealType", "DealType", "Ccy1", "Ccy2", "Volume1",
                              "ExchRate1", "ExchRate2", "ValDateP1C1", "ValDateP2C1", "Status", "ConfTime"})
      EXPECT_GE(set2->fieldIndex(QLatin1String(field)), 0) << field;
  }
}

TEST_F(PositionProceduresTest, DepoPositionGivesDepositsByCurrencyAndValueDay) {
  const int owner = kv::db::kDepoPositionOwner;
  UserContext& u = UserContext::instance();
  // Counts only live type-16 deals, the rows this view returns.
  const auto count = [&](const QString& condition) {
    return scalar(QStringLiteral("SELECT COUNT(*) FROM Tickets WHERE PureDealType = 16 AND Status NOT IN (-1, -2) AND (%1)")
                      .arg(condition));
  };
  std::vector<FilterCase> cases = commonFilterCases(this, conn_);
  // Value-date range with an open end, compared to the near-leg value date.
  cases.push_back({"value dates", [&](int o) { u.SetDateFilter(day("2026-06-12"), kv::Value::null(), o, 2); },
                   QStringLiteral("ValDateP1C1 >= '2026-06-12'")});
  cases.push_back({"currencies", [&](int o) { u.SetCurrencyFilter(list({std::int32_t(978), std::int32_t(826)}), o); },
                   QStringLiteral("Ccy1ID IN (978, 826)")});
  // The view hands over no deal dates: a stale one stored for the owner is not read.
  cases.push_back({"deal dates are not the view's", [&](int o) { u.SetDateFilter(day("2026-06-12"), day("2026-06-12"), o, 1); },
                   QStringLiteral("1 = 1")});
  // No narrowing check here, because the deal-date case must return the full count.
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearOwner(owner);
    c.store(owner);
    kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_DepoPosition"));
    EXPECT_EQ(rs->recordCount(), count(c.condition));
    expectOrdered(rs, [&] {
      return std::make_tuple(rs->value(QStringLiteral("Ccy")).toInt32(), rs->value(QStringLiteral("ValDate")).toDate().serial,
                             rs->value(QStringLiteral("TicketNum")).toInt32());
    });
  }
  // Term, kind and interest of each deposit as the deal table has them.
  clearOwner(owner);
  // Requires more than 100 rows, so the field checks below cover many deposits.
  kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_DepoPosition"));
  ASSERT_GT(rs->recordCount(), 100);
  QSet<int> kinds;
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    // One lookup per row by TradeID, giving the term in days, start plus back amount, and the
    // deposit rate.
    const kv::ado::RecordsetPtr deal = conn_.execute(
        QStringLiteral("SELECT julianday(ValDateP2C1) - julianday(ValDateP1C1), VolumeP2C1 + Volume1, DepoRate "
                       "FROM Tickets WHERE DealID = ?"),
        {rs->value(QStringLiteral("TradeID"))});
    // Duration is the whole-day difference of the two value dates, by julianday.
    EXPECT_EQ(rs->value(QStringLiteral("Duration")).toInt32(), deal->value(0).toInt32());
    // Interest must equal Volume1 plus VolumeP2C1. For example, a start of -1000 and a back amount
    // of 1005 give 5.
    EXPECT_NEAR(rs->value(QStringLiteral("Interest")).toDouble(), deal->value(1).toDouble(), 1e-6);
    EXPECT_EQ(rs->value(QStringLiteral("Rate")).toDouble(), deal->value(2).toDouble());
    // Interest is earned on a deposit given, paid on one taken.
    EXPECT_EQ(rs->value(QStringLiteral("Volume")).toDouble() < 0, rs->value(QStringLiteral("Interest")).toDouble() > 0);
    kinds.insert(rs->value(QStringLiteral("DepoType")).toInt32());
  }
  // The unfiltered rows must cover deposit kinds 1, 2 and 4, and no other kind.
  EXPECT_EQ(kinds, (QSet<int>{1, 2, 4}));
}

}  // namespace
