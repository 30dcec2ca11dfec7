// The profit-and-loss procedures on the worked-example database: which deals each
// returns for the filter state of its owner code, and the columns the views read.

#include <gtest/gtest.h>

#include <QSet>

#include "ado/command.h"
#include "ado/connection.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "database/procedures_profit.h"
#include "profitfixture.h"
#include "support/demodatabase.h"
#include "support/valuelists.h"

using namespace kv::ado;
using namespace profittest;
using kv::db::FilterList;

namespace {

const QString kUser = QStringLiteral("tester");

class ProfitProceduresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.open(kv::db::connectionStringFor(profitDatabase(QStringLiteral("profit_procs.db"))) +
               QStringLiteral(";User ID=") + kUser);
    for (int owner : {kv::db::kProfitDepoOwner, kv::db::kProfitRangeOwner, kv::db::kProfitDepoRangeOwner,
                      kv::db::kProfitCurrencyOwner})
      state().clear(kUser, owner);
  }
  kv::db::FilterState state() { return kv::db::FilterState(conn_); }

  RecordsetPtr call(const char* proc, const kv::Value& dateReport = {}) {
    Command c;
    c.setCommandType(adCmdStoredProc);
    c.setCommandText(QLatin1String(proc));
    c.setActiveConnection(&conn_);
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(kUser));
    if (!dateReport.isEmpty()) c.parameters()[QStringLiteral("@DateReport")].setValue(dateReport);
    return c.execute();
  }
  // The values of one column over all rows.
  static QStringList column(const RecordsetPtr& rs, const char* name) {
    QStringList out;
    if (!rs || rs->state() != adStateOpen || rs->recordCount() == 0) return out;
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) out << rs->value(QLatin1String(name)).toStringOr();
    return out;
  }

  Connection conn_;
};

}  // namespace

TEST_F(ProfitProceduresTest, DepoReturnsTheDepositsRunningOverTheDay) {
  struct Case {
    const char* name;
    int from, to;  // the stored range (offsets from the day); from > to: none stored
    int dateReport;
    QStringList tickets;  // by currency code (RUB 643, USD 840, EUR 978), start, ticket
  };
  const std::vector<Case> cases = {
      // Ticket 3 matures on the day and the weekend deposits start on it.
      {"the day", 0, 0, 0, {"6", "7", "1", "2", "4", "5"}},
      {"the day before", -1, -1, 0, {"6", "7", "3", "1"}},
      {"Sunday: the weekend deposits run over it", 2, 2, 0, {"6", "7", "1", "2", "4", "5"}},
      {"no date: every deposit dealt up to the report day", 1, 0, 0, {"6", "7", "3", "1", "2", "4", "5"}},
      {"deals dealt after the report day are not known on it", 1, 0, -2, {"6", "7", "3", "1"}},
  };
  for (const Case& c : cases) {
    if (c.from <= c.to) state().setDates(kUser, kv::db::kProfitDepoOwner, 2, day(c.from), day(c.to));
    else state().setDates(kUser, kv::db::kProfitDepoOwner, 2, kv::Value::null(), kv::Value::null());
    EXPECT_EQ(column(call("cnt_ProfitLossDepo", day(c.dateReport)), "TicketNum"), c.tickets) << c.name;
  }
}

TEST_F(ProfitProceduresTest, DepoRowsCarryTheColumnsOfTheEngine) {
  state().setDates(kUser, kv::db::kProfitDepoOwner, 2, day(0), day(0));
  const RecordsetPtr rs = call("cnt_ProfitLossDepo", day(0));
  ASSERT_EQ(rs->recordCount(), 6);
  rs->moveFirst();  // ticket 6, RUB taken
  EXPECT_EQ(rs->value(QStringLiteral("Ccy")).toInt32(), 643);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("GiveTax")).toDouble(), 0.2);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("TakeTax")).toDouble(), 0.5);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("MaxTakeRate")).toDouble(), 0.10);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("CurrentRate")).toDouble(), 90);
  EXPECT_EQ(rs->value(QStringLiteral("DepoBase")).toInt32(), 365);
  EXPECT_EQ(rs->value(QStringLiteral("PayReceive")).toInt32(), 1);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("Volume")).toDouble(), 1e8);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("Rate")).toDouble(), 12);
  EXPECT_EQ(rs->value(QStringLiteral("Duration")).toInt32(), 30);
  rs->moveNext();  // ticket 7, RUB given: the principal is positive
  EXPECT_EQ(rs->value(QStringLiteral("PayReceive")).toInt32(), 2);
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("Volume")).toDouble(), 5e7);
  rs->moveNext();  // ticket 1, USD: no taxes
  EXPECT_DOUBLE_EQ(rs->value(QStringLiteral("GiveTax")).toDouble(), 0);
  EXPECT_EQ(rs->value(QStringLiteral("DepoBase")).toInt32(), 360);
  // The detail window's and the ticket's fields.
  for (const char* f : {"TradeID", "TicketNum", "TCID", "Status", "ConfTime", "Bank1ID", "DealerID", "ValDate", "ValDate2",
                        "Volume2", "DealType"})
    EXPECT_GE(rs->fieldIndex(QLatin1String(f)), 0) << f;
}

TEST_F(ProfitProceduresTest, DepoFiltersOfItsOwner) {
  kv::db::FilterState fs = state();
  fs.setDates(kUser, kv::db::kProfitDepoOwner, 2, day(0), day(0));
  fs.setList(kUser, kv::db::kProfitDepoOwner, FilterList::Currency, kvtest::texts({"978"}));
  EXPECT_EQ(column(call("cnt_ProfitLossDepo", day(0)), "TicketNum"), QStringList({"4", "5"}));
  fs.setList(kUser, kv::db::kProfitDepoOwner, FilterList::Currency, kv::Value());
  fs.setDealers(kUser, kv::db::kProfitDepoOwner, kvtest::texts({"D2"}));
  EXPECT_TRUE(column(call("cnt_ProfitLossDepo", day(0)), "TicketNum").isEmpty());
  // Another owner's state does not reach it.
  fs.setDealers(kUser, kv::db::kProfitDepoOwner, kv::Value());
  fs.setDealers(kUser, kv::db::kProfitDepoRangeOwner, kvtest::texts({"D2"}));
  EXPECT_EQ(column(call("cnt_ProfitLossDepo", day(0)), "TicketNum").size(), 6);
}

TEST_F(ProfitProceduresTest, OneRangeCallServesEveryDayOfIt) {
  kv::db::FilterState fs = state();
  // Every deposit that runs over a day of the range, with its start and maturity.
  fs.setDates(kUser, kv::db::kProfitDepoRangeOwner, 2, day(-1), day(2));
  const RecordsetPtr range = call("cnt_ProfitLossDepoRange");
  EXPECT_EQ(column(range, "TicketNum"), QStringList({"6", "7", "3", "1", "2", "4", "5"}));
  EXPECT_GE(range->fieldIndex(QStringLiteral("FixedRate")), 0);
  EXPECT_GE(range->fieldIndex(QStringLiteral("MatDate")), 0);
  // A range of one day is that day's deposits, as the report day's procedure gives them.
  fs.setDates(kUser, kv::db::kProfitDepoRangeOwner, 2, day(0), day(0));
  fs.setDates(kUser, kv::db::kProfitDepoOwner, 2, day(0), day(0));
  EXPECT_EQ(column(call("cnt_ProfitLossDepoRange"), "TicketNum"), column(call("cnt_ProfitLossDepo", day(0)), "TicketNum"));
}

TEST_F(ProfitProceduresTest, RangeGivesEveryDealerOfTheDealDates) {
  kv::db::FilterState fs = state();
  fs.setDates(kUser, kv::db::kProfitRangeOwner, 2, day(-35), day(0));
  const RecordsetPtr rs = call("cnt_ProfitLossRange");
  // One row per dealer, by desk: D2 (1), D3 (2), D1 (3); ticket 10 lies before the range.
  ASSERT_EQ(column(rs, "StaffID"), QStringList({"D2", "D3", "D1"}));
  EXPECT_EQ(column(rs, "Caption"), QStringList({"1", "2", "3"}));
  EXPECT_EQ(column(rs, "DealCount"), QStringList({"1", "1", "7"}));
  EXPECT_EQ(column(rs, "ClientCount"), QStringList({"1", "0", "0"}));
  rs->moveFirst();
  // The client's spot: 1,000,000 EUR at 0.9 per USD; revalued at 1.10 from 1.08.
  EXPECT_NEAR(rs->value(QStringLiteral("BrDealVolume")).toDouble(), 1111111.111, 1e-3);
  EXPECT_NEAR(rs->value(QStringLiteral("BrClientDealVolume")).toDouble(), 1111111.111, 1e-3);
  EXPECT_NEAR(rs->value(QStringLiteral("ProfitLoss")).toDouble(), 20000, 1e-6);
  rs->moveNext();
  // The swap: -10,000 on the near leg, +5,000 on the far leg; no client deals.
  EXPECT_NEAR(rs->value(QStringLiteral("ProfitLoss")).toDouble(), -5000, 1e-6);
  EXPECT_TRUE(rs->value(QStringLiteral("BrClientDealVolume")).isNull());
  rs->moveNext();
  // Deposits against the money-market rate over their term, in USD.
  const double usd = -6e6 * (4 - 5) / 100.0 * 30 / 360;
  const double eur = (2e6 * (3 - 3) - 2e6 * (2 - 3)) / 100.0 * 3 / 360 / 0.9;
  const double rub = (-1e8 * (12 - 16) + 5e7 * (15 - 16)) / 100.0 * 30 / 365 / 90;
  EXPECT_NEAR(rs->value(QStringLiteral("ProfitLoss")).toDouble(), usd + eur + rub, 1e-6);
  // The client condition and the dealer list of the owner.
  fs.setCondition(kUser, kv::db::kProfitRangeOwner, 5, QStringLiteral("ClDeal = 2"));
  EXPECT_EQ(column(call("cnt_ProfitLossRange"), "StaffID"), QStringList({"D2"}));
  fs.setCondition(kUser, kv::db::kProfitRangeOwner, 5, QString());
  fs.setDealers(kUser, kv::db::kProfitRangeOwner, kvtest::texts({"D1", "D3"}));
  EXPECT_EQ(column(call("cnt_ProfitLossRange"), "StaffID"), QStringList({"D3", "D1"}));
}

TEST_F(ProfitProceduresTest, CurrencyGivesTheLegsTheirTotalsAndTheDeals) {
  kv::db::FilterState fs = state();
  fs.setDates(kUser, kv::db::kProfitCurrencyOwner, 2, day(0), day(0));
  RecordsetPtr legs = call("cnt_ProfitCurrency");
  // USD (840) before EUR (978), by value day, deal and leg.
  EXPECT_EQ(column(legs, "Ccy"), QStringList({"840", "840", "840", "978", "978", "978"}));
  EXPECT_EQ(column(legs, "TradeID"), QStringList({"8", "9", "9", "8", "9", "9"}));
  EXPECT_EQ(column(legs, "Volume"), QStringList({"-1080000", "1090000", "-1095000", "1000000", "-1000000", "1000000"}));
  legs->moveFirst();
  legs->move(3);
  EXPECT_NEAR(legs->value(QStringLiteral("USDVol1")).toDouble(), 1e6 / 0.9, 1e-6);
  EXPECT_NEAR(legs->value(QStringLiteral("USDVol2")).toDouble(), 1e6 / 0.92, 1e-6);
  RecordsetPtr totals = legs->nextRecordset();
  ASSERT_TRUE(totals);
  ASSERT_EQ(totals->recordCount(), 1);
  EXPECT_NEAR(totals->value(QStringLiteral("Prl1")).toDouble(), 1e6 / 0.9 - 1.085e6, 1e-6);
  EXPECT_NEAR(totals->value(QStringLiteral("Prl2")).toDouble(), 1e6 / 0.92 - 1.085e6, 1e-6);
  RecordsetPtr deals = totals->nextRecordset();
  ASSERT_TRUE(deals);
  EXPECT_EQ(column(deals, "TradeID"), QStringList({"8", "9"}));
  EXPECT_GE(deals->fieldIndex(QStringLiteral("Bank1ID")), 0);

  // The second range picks the legs by value day, the currency list by the leg.
  fs.setDates(kUser, kv::db::kProfitCurrencyOwner, 1, day(10), kv::Value::null());
  EXPECT_EQ(column(call("cnt_ProfitCurrency"), "TradeID"), QStringList({"9", "9"}));
  fs.setDates(kUser, kv::db::kProfitCurrencyOwner, 1, kv::Value::null(), kv::Value::null());
  fs.setList(kUser, kv::db::kProfitCurrencyOwner, FilterList::Currency, kvtest::texts({"978"}));
  EXPECT_EQ(column(call("cnt_ProfitCurrency"), "Ccy"), QStringList({"978", "978", "978"}));
  fs.setList(kUser, kv::db::kProfitCurrencyOwner, FilterList::Currency, kv::Value());
  fs.setList(kUser, kv::db::kProfitCurrencyOwner, FilterList::DealType, kvtest::texts({"8"}));
  EXPECT_EQ(column(call("cnt_ProfitCurrency"), "TradeID"), QStringList({"9", "9", "9", "9"}));
  // Nothing chosen: empty legs, totals of nothing, no deals.
  fs.setDates(kUser, kv::db::kProfitCurrencyOwner, 2, day(400), day(401));
  legs = call("cnt_ProfitCurrency");
  EXPECT_TRUE(column(legs, "Ccy").isEmpty());
  totals = legs->nextRecordset();
  ASSERT_TRUE(totals);
  EXPECT_TRUE(totals->value(QStringLiteral("Prl1")).isNull());
}

TEST(ProfitDemoDataTest, DepositsOfEveryKindWithRatesAndTaxes) {
  kv::db::DemoOptions o;
  o.liveDeals = 3000;
  o.archiveDeals = 10;
  o.baseDate = QDate(2026, 6, 12);
  Connection c;
  c.open(kv::db::connectionStringFor(kvtest::sandboxDemoDatabase(QStringLiteral("profit_demo.db"), o)));
  const auto count = [&](const char* where) {
    return c.execute(QStringLiteral("SELECT COUNT(*) FROM Tickets WHERE PureDealType = 16 AND %1").arg(QLatin1String(where)))
        ->value(0)
        .toInt32();
  };
  EXPECT_GT(count("Period2 IN (2, 3)"), 0) << "overnight and tom-next";
  EXPECT_GT(count("Period2 BETWEEN 11 AND 100"), 0) << "term deposits";
  EXPECT_GT(count("Period2 > 101"), 0) << "long deposits of years";
  // A roll-over starts on the maturity of a deposit with the same bank and currency.
  EXPECT_GT(c.execute(QStringLiteral(
                          "SELECT COUNT(*) FROM Tickets r JOIN Tickets p ON p.ValDateP2C1 = r.ValDateP1C1 AND "
                          "p.Bank1ID = r.Bank1ID AND p.Ccy1ID = r.Ccy1ID AND p.TicketNum < r.TicketNum "
                          "WHERE r.TicketNum >= 3000000 AND p.TicketNum >= 3000000 AND r.PureDealType = 16"))
                ->value(0)
                .toInt32(),
            0);
  EXPECT_EQ(c.execute(QStringLiteral("SELECT COUNT(*) FROM CurrencyRates WHERE PerUSD > 0"))->value(0).toInt32(), 18);
  EXPECT_GT(c.execute(QStringLiteral("SELECT COUNT(*) FROM DepoTaxes"))->value(0).toInt32(), 0);
  // Some taken deposits lie above their currency's cap, where the tax applies.
  EXPECT_GT(c.execute(QStringLiteral("SELECT COUNT(*) FROM Tickets t JOIN DepoTaxes x ON x.CcyID = t.Ccy1ID WHERE "
                                     "t.PureDealType = 16 AND t.Volume1 > 0 AND t.DepoRate / 100 > x.MaxTakeRate "
                                     "AND x.TakeTax > 0"))
                ->value(0)
                .toInt32(),
            0);
}
