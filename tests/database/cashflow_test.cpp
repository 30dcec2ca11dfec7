// cnt_CashFlow on a hand-checked fixture: a few deals whose flows were added up by
// hand, with and without roll-overs and netting; the filters of the cash-flow
// view and of the dealers report narrow rows and deals alike.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <array>

#include "database/filterstate.h"
#include "database/procedures_cashflow.h"
#include "demo_fixture.h"
#include "support/valuelists.h"

using namespace kvdbtest;
using kv::ado::RecordsetPtr;

namespace {

constexpr int kUsd = 840, kEur = 978;
const QString kUser = QStringLiteral("tester");

// Value days of the fixture.
const char* const kD1 = "2027-01-04";
const char* const kD2 = "2027-01-05";
const char* const kD3 = "2027-01-06";

// One deal of the fixture table.
struct Deal {
  int id;
  int type;  // PureDealType
  int cp;    // CounterPartyID
  const char* dealer;
  const char* dealTime;
  int ccy1, ccy2;
  double v1, v12;      // near leg amounts
  const char *d11, *d12;
  double v21, v22;     // far leg amounts (swap), maturity flow (deposit); 0 = none
  const char *d21, *d22;
  int depoType;
  int loroNostro;
};

// Deals 1-2: opposite spots with counterparty 1; 3: an outright; 4: a swap, also
// with counterparty 1; 5: a deposit given (interest 2); 6: a roll-over deposit
// taken (interest 1 paid); 7: an FRA (no flows); 8: dealt after the report day.
const std::vector<Deal> kDeals = {
    {1, 2, 1, "A", "2026-12-30 10:00:00", kEur, kUsd, 100, -110, kD1, kD1, 0, 0, nullptr, nullptr, 0, 0},
    {2, 2, 1, "A", "2026-12-30 11:00:00", kEur, kUsd, -40, 45, kD1, kD1, 0, 0, nullptr, nullptr, 0, 0},
    {3, 4, 2, "B", "2026-12-30 12:00:00", kEur, kUsd, 50, -56, kD2, kD2, 0, 0, nullptr, nullptr, 0, 1},
    {4, 8, 1, "A", "2026-12-30 13:00:00", kEur, kUsd, -30, 33, kD1, kD1, 30, -34, kD3, kD3, 0, 0},
    {5, 16, 3, "B", "2026-12-30 14:00:00", kUsd, 0, -200, 0, kD1, nullptr, 202, 0, kD3, nullptr, 1, 0},
    {6, 16, 1, "A", "2026-12-30 15:00:00", kUsd, 0, 100, 0, kD2, nullptr, -101, 0, kD3, nullptr, 2, 0},
    {7, 32, 1, "A", "2026-12-30 16:00:00", kUsd, 0, 1000, 0, kD1, nullptr, 0, 0, nullptr, nullptr, 0, 0},
    {8, 2, 4, "A", "2027-01-08 10:00:00", kEur, kUsd, 7, -8, kD1, kD1, 0, 0, nullptr, nullptr, 0, 0},
};

// Expected row: Ccy, day (0 on the summary row), then Daily, Daily_Sell, Daily_Buy,
// Cumulated, Spot, Spot_Sell, Spot_Buy, Outright, Outright_Sell, Outright_Buy, Swap,
// Swap_Sell, Swap_Buy, Deposit, Deposit_Give, Deposit_Take, Take, Return,
// Interest, Deals, Summary.
using Expected = std::array<long long, 23>;
const char* const kAmountColumns[] = {"Daily", "Daily_Sell", "Daily_Buy", "Cumulated", "Spot", "Spot_Sell", "Spot_Buy",
                                      "Outright", "Outright_Sell", "Outright_Buy", "Swap", "Swap_Sell", "Swap_Buy",
                                      "Deposit", "Deposit_Give", "Deposit_Take", "Take", "Return", "Interest"};
constexpr long long S = 0;  // day of a summary row
constexpr long long D1 = 1, D2 = 2, D3 = 3;

class CashFlowProcedureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = QDir(dir_.path()).filePath(QStringLiteral("cf.db"));
    kv::db::createEmptyDatabase(path_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO Tickets (DealID, TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, "
                                 "PureDealType, DealType, Ccy1, Ccy1ID, Ccy2ID, Volume1, VolumeP1C2, ValDateP1C1, "
                                 "ValDateP1C2, VolumeP2C1, VolumeP2C2, ValDateP2C1, ValDateP2C2, DealerID, "
                                 "CounterPartyID, DepoType, LoroNostro) VALUES (?1, 'MSK1', ?1, 3, ?2, ?2, "
                                 "substr(?2, 1, 10), ?3, 1, 'XXX', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                                 "?16, ?17)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    const auto text = [&](int i, const char* t) {
      if (t) sqlite3_bind_text(st, i, t, -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, i);
    };
    const auto number = [&](int i, double v) {
      if (v != 0) sqlite3_bind_double(st, i, v);
      else sqlite3_bind_null(st, i);
    };
    for (const Deal& d : kDeals) {
      sqlite3_reset(st);
      sqlite3_bind_int(st, 1, d.id);
      text(2, d.dealTime);
      sqlite3_bind_int(st, 3, d.type);
      sqlite3_bind_int(st, 4, d.ccy1);
      if (d.ccy2) sqlite3_bind_int(st, 5, d.ccy2);
      else sqlite3_bind_null(st, 5);
      number(6, d.v1);
      number(7, d.v12);
      text(8, d.d11);
      text(9, d.d12);
      number(10, d.v21);
      number(11, d.v22);
      text(12, d.d21);
      text(13, d.d22);
      text(14, d.dealer);
      sqlite3_bind_int(st, 15, d.cp);
      if (d.type == 16) sqlite3_bind_int(st, 16, d.depoType);
      else sqlite3_bind_null(st, 16);
      sqlite3_bind_int(st, 17, d.loroNostro);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    conn_.open(kv::db::connectionStringFor(path_) + QStringLiteral(";User ID=") + kUser);
  }

  kv::db::FilterState filters() { return kv::db::FilterState(conn_); }

  // Runs the procedure; the second result set goes to `deals`.
  RecordsetPtr run(int r1, int n1, RecordsetPtr* deals = nullptr, int owner = kv::db::kCashFlowOwner) {
    RecordsetPtr rows = call(conn_, "cnt_CashFlow",
                             {{"@UserName", kv::Value(kUser)},
                              {"@DateReport", kv::Value(kv::Date::fromQDate(QDate(2027, 1, 4)))},
                              {"@R1", kv::Value(std::int16_t(r1))},
                              {"@N1", kv::Value(std::int16_t(n1))},
                              {"@ownID", kv::Value(owner)}});
    if (deals) *deals = rows->nextRecordset();
    return rows;
  }

  static long long dayNumber(const kv::Value& v) {
    if (v.isNull()) return S;
    const QDate d = kv::Date::fromSerial(v.toDate().serial).toQDate();
    return QDate(2027, 1, 3).daysTo(d);
  }

  static void expectRows(const RecordsetPtr& rs, const std::vector<Expected>& expected) {
    ASSERT_EQ(rs->recordCount(), static_cast<int>(expected.size()));
    rs->moveFirst();
    for (const Expected& e : expected) {
      SCOPED_TRACE(testing::Message() << "row of currency " << e[0] << ", day " << e[1]);
      EXPECT_EQ(rs->value(QStringLiteral("Ccy")).toInt32(), e[0]);
      EXPECT_EQ(dayNumber(rs->value(QStringLiteral("ValDate"))), e[1]);
      for (int i = 0; i < 19; ++i) {
        const kv::Currency c = rs->value(QString::fromLatin1(kAmountColumns[i])).toCurrency();
        EXPECT_EQ(c.scaled, e[static_cast<std::size_t>(2 + i)] * kv::Currency::kScale) << kAmountColumns[i];
      }
      EXPECT_EQ(rs->value(QStringLiteral("Deals")).toInt32(), e[21]);
      EXPECT_EQ(rs->value(QStringLiteral("Summary")).toInt32(), e[22]);
      rs->moveNext();
    }
  }

  static std::vector<int> dealIds(const RecordsetPtr& deals) {
    std::vector<int> ids;
    for (deals->moveFirst(); !deals->eof(); deals->moveNext()) ids.push_back(deals->value(QStringLiteral("TradeID")).toInt32());
    return ids;
  }

  QTemporaryDir dir_;
  QString path_;
  kv::ado::Connection conn_;
};

// The EUR rows are the same with and without roll-overs.
const std::vector<Expected> kEurGross = {
    //   ccy   day  Daily  DS   DB  Cum  Spot  SS  SB  Out OS OB Swap SwS SwB Dep DG DT Take Ret Int Deals Sum
    {kEur, D1, 30, -70, 100, 30, 60, -40, 100, 0, 0, 0, -30, -30, 0, 0, 0, 0, 0, 0, 0, 3, 0},
    {kEur, D2, 50, 0, 50, 80, 0, 0, 0, 50, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    {kEur, D3, 30, 0, 30, 110, 0, 0, 0, 0, 0, 0, 30, 0, 30, 0, 0, 0, 0, 0, 0, 1, 0},
    {kEur, S, 110, -70, 180, 110, 60, -40, 100, 50, 0, 50, 0, -30, 30, 0, 0, 0, 0, 0, 0, 4, 2},
};

}  // namespace

TEST_F(CashFlowProcedureTest, FlowsPerCurrencyAndDayWithCumulatedPositionAndRollOvers) {
  struct Case {
    const char* name;
    int r1;
    std::vector<Expected> usd;
    std::vector<int> deals;
  };
  const std::vector<Case> cases = {
      {"with roll-overs",
       2,
       {
           {kUsd, D1, -232, -310, 78, -232, -65, -110, 45, 0, 0, 0, 33, 0, 33, -200, -200, 0, 0, 0, 0, 4, 0},
           {kUsd, D2, 44, -56, 100, -188, 0, 0, 0, -56, -56, 0, 0, 0, 0, 100, 0, 100, 0, 0, 0, 2, 0},
           {kUsd, D3, 67, -135, 202, -121, 0, 0, 0, 0, 0, 0, -34, -34, 0, 100, -100, 200, -1, 2, 1, 3, 0},
           {kUsd, S, -121, -501, 380, -121, -65, -110, 45, -56, -56, 0, -1, -34, 33, 0, -300, 300, -1, 2, 1, 6, 2},
       },
       {1, 2, 3, 4, 5, 6}},
      {"without roll-overs (@R1 = 0)",
       0,
       {
           {kUsd, D1, -232, -310, 78, -232, -65, -110, 45, 0, 0, 0, 33, 0, 33, -200, -200, 0, 0, 0, 0, 4, 0},
           {kUsd, D2, -56, -56, 0, -288, 0, 0, 0, -56, -56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
           {kUsd, D3, 168, -34, 202, -120, 0, 0, 0, 0, 0, 0, -34, -34, 0, 200, 0, 200, 0, 2, 2, 2, 0},
           {kUsd, S, -120, -400, 280, -120, -65, -110, 45, -56, -56, 0, -1, -34, 33, 0, -200, 200, 0, 2, 2, 5, 2},
       },
       {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordsetPtr deals;
    RecordsetPtr rows = run(c.r1, 0, &deals);
    std::vector<Expected> expected = c.usd;  // currencies by id: USD (840) before EUR (978)
    expected.insert(expected.end(), kEurGross.begin(), kEurGross.end());
    expectRows(rows, expected);
    ASSERT_TRUE(deals);
    EXPECT_EQ(dealIds(deals), c.deals) << "the FRA and the deal dealt after the report day have no flows here";
    for (const char* field : {"TradeID", "TicketNum", "TCID", "Bank1ID", "PureDealType", "DealType", "Ccy1", "Ccy2",
                              "Volume1", "ExchRate1", "DepoRate", "ExchRate2", "ValDateP1C1", "ValDateP2C1", "Status",
                              "ConfTime", "DealTime", "DealerID"})
      EXPECT_GE(deals->fieldIndex(QLatin1String(field)), 0) << field;
    deals->moveFirst();
    EXPECT_EQ(deals->value(QStringLiteral("Ccy1")).toInt32(), kEur) << "Ccy1 and Ccy2 are currency ids";
  }
}

TEST_F(CashFlowProcedureTest, NettingAddsUpEachCounterpartysFlowsPerCurrencyAndDayFirst) {
  // Counterparty 1 nets its spots (and, for the Daily columns, its swap) per
  // currency and day; net amounts, the cumulated position and the deal counts stay.
  RecordsetPtr rows = run(2, 2);
  expectRows(rows, {
                       {kUsd, D1, -232, -232, 0, -232, -65, -65, 0, 0, 0, 0, 33, 0, 33, -200, -200, 0, 0, 0, 0, 4, 0},
                       {kUsd, D2, 44, -56, 100, -188, 0, 0, 0, -56, -56, 0, 0, 0, 0, 100, 0, 100, 0, 0, 0, 2, 0},
                       {kUsd, D3, 67, -135, 202, -121, 0, 0, 0, 0, 0, 0, -34, -34, 0, 100, -100, 200, -1, 2, 1, 3, 0},
                       {kUsd, S, -121, -423, 302, -121, -65, -65, 0, -56, -56, 0, -1, -34, 33, 0, -300, 300, -1, 2, 1, 6, 2},
                       {kEur, D1, 30, 0, 30, 30, 60, 0, 60, 0, 0, 0, -30, -30, 0, 0, 0, 0, 0, 0, 0, 3, 0},
                       {kEur, D2, 50, 0, 50, 80, 0, 0, 0, 50, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                       {kEur, D3, 30, 0, 30, 110, 0, 0, 0, 0, 0, 0, 30, 0, 30, 0, 0, 0, 0, 0, 0, 1, 0},
                       {kEur, S, 110, 0, 110, 110, 60, 0, 60, 50, 0, 50, 0, -30, 30, 0, 0, 0, 0, 0, 0, 4, 2},
                   });
}

TEST_F(CashFlowProcedureTest, StoredFiltersNarrowFlowsAndDealsAlike) {
  kv::db::FilterState fs = filters();
  const int owner = kv::db::kCashFlowOwner;
  const auto date = [](const char* iso) { return kv::Value(kv::Date::fromQDate(QDate::fromString(QLatin1String(iso), Qt::ISODate))); };

  // Value dates from D2: the D1 flows go, and so do the deals with D1 flows only;
  // the cumulated position starts over from D2.
  fs.setDates(kUser, owner, 2, date(kD2), kv::Value::null());
  RecordsetPtr deals;
  RecordsetPtr rows = run(2, 0, &deals);
  ASSERT_EQ(rows->recordCount(), 6);
  rows->moveFirst();
  EXPECT_EQ(rows->value(QStringLiteral("Cumulated")).toCurrency().scaled, 44 * kv::Currency::kScale);
  EXPECT_EQ(dealIds(deals), (std::vector<int>{3, 4, 5, 6}));

  // The currency list applies to each flow: EUR rows only.
  fs.setDates(kUser, owner, 2, kv::Value::null(), kv::Value::null());
  fs.setList(kUser, owner, kv::db::FilterList::Currency, kvtest::list({kv::Value(kEur)}));
  rows = run(2, 0, &deals);
  expectRows(rows, kEurGross);
  EXPECT_EQ(dealIds(deals), (std::vector<int>{1, 2, 3, 4}));
  fs.setList(kUser, owner, kv::db::FilterList::Currency, kv::Value());

  // LORO/NOSTRO codes and deal types.
  fs.setNostro(kUser, owner, kvtest::list({kv::Value(1)}));
  run(2, 0, &deals);
  EXPECT_EQ(dealIds(deals), (std::vector<int>{3}));
  fs.setNostro(kUser, owner, kv::Value());
  fs.setList(kUser, owner, kv::db::FilterList::DealType, kvtest::list({kv::Value(2), kv::Value(8), kv::Value(16)}));
  run(2, 0, &deals);
  EXPECT_EQ(dealIds(deals), (std::vector<int>{1, 2, 4, 5, 6})) << "all three chosen types count";
}

TEST_F(CashFlowProcedureTest, TheDealersReportReadsItsOwnFilterStateAndItsDealerCondition) {
  kv::db::FilterState fs = filters();
  // The cash-flow view's filter does not reach the dealers report, and back.
  fs.setList(kUser, kv::db::kCashFlowOwner, kv::db::FilterList::Currency, kvtest::list({kv::Value(kEur)}));
  fs.setCondition(kUser, kv::db::kDealersReportOwner, 1, QStringLiteral("DealerID = 'B'"));
  RecordsetPtr deals;
  run(2, 0, &deals, kv::db::kDealersReportOwner);
  EXPECT_EQ(dealIds(deals), (std::vector<int>{3, 5}));
  run(2, 0, &deals, kv::db::kCashFlowOwner);
  EXPECT_EQ(dealIds(deals), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(CashFlowProcedureTest, NoFlowGivesEmptyResultSetsWithTheirColumns) {
  filters().setDates(kUser, kv::db::kCashFlowOwner, 2, kv::Value(kv::Date::fromQDate(QDate(2030, 1, 1))), kv::Value::null());
  RecordsetPtr deals;
  RecordsetPtr rows = run(2, 2, &deals);
  EXPECT_EQ(rows->state(), kv::ado::adStateOpen);
  EXPECT_TRUE(rows->eof() && rows->bof());
  EXPECT_GE(rows->fieldIndex(QStringLiteral("Cumulated")), 0);
  ASSERT_TRUE(deals);
  EXPECT_EQ(deals->recordCount(), 0);
}
