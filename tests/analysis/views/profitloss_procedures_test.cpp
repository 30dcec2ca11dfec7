// cnt_ProfitLoss and cnt_ProfitLossUR against the demo database: the report day
// splits the legs into the position carried in and the day's sells and buys, the
// rows carry the server's rates quoted as the views revalue, the USD/RUB book holds
// dollars and roubles only, and the commission total comes back in @TotalCom.

#include <gtest/gtest.h>

#include <QDate>

#include <map>
#include <utility>

#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "database/procedures_profitloss.h"
#include "support/demodatabase.h"
#include "support/valuelists.h"
#include "testenv.h"

using kv::analysisservices::UserContext;

namespace {

const QString kUser = QStringLiteral("pl-tester");
const QDate kBase(2026, 6, 12);

kv::Value day(const QDate& d) { return kv::Value(kv::Date::fromQDate(d)); }

class ProfitLossProceduresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kv::db::DemoOptions o;
    o.liveDeals = 3000;
    o.archiveDeals = 10;
    o.baseDate = kBase;
    const QString path = kvtest::sandboxDemoDatabase(QStringLiteral("profitloss.db"), o);
    UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
    UserContext::instance().setUserName(kUser);
  }
  void SetUp() override {
    conn_.open(UserContext::instance().ConnectionString());
    for (int owner : {kv::db::kProfitLossOwner, kv::db::kProfitLossUROwner}) {
      UserContext& u = UserContext::instance();
      u.SetDateFilter(day(kBase), day(kBase), owner, 1);
      u.SetFilterText(QString(), owner, 1);
      u.SetFilterText(QString(), owner, 5);
      for (auto setter : {&UserContext::SetDealTypeFilter, &UserContext::SetCurrencyFilter, &UserContext::SetBankFilter,
                          &UserContext::SetAttributeFilter, &UserContext::SetDeskFilter, &UserContext::SetCategoryFilter})
        (u.*setter)(kv::Value(), owner);
    }
  }
  struct Result {
    kv::ado::RecordsetPtr deals, positions;
    kv::Currency totalCom;
  };
  Result run(const char* procedure) {
    kv::ado::Command c;
    c.setCommandType(kv::ado::adCmdStoredProc);
    c.setCommandText(QString::fromLatin1(procedure));
    c.setActiveConnection(&conn_);
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@UserName")].setValue(kUser);
    c.parameters()[QStringLiteral("@TotalCom")].setValue(kv::Currency{});
    Result r;
    r.deals = c.execute();
    r.positions = r.deals->nextRecordset();
    r.totalCom = c.parameters()[QStringLiteral("@TotalCom")].value().toCurrency();
    return r;
  }
  double scalar(const QString& sql) { return conn_.execute(sql)->value(0).toDouble(); }

  kv::ado::Connection conn_;
};

TEST_F(ProfitLossProceduresTest, PositionsSplitAtTheReportDayWithTheServersRates) {
  Result r = run("cnt_ProfitLoss");
  ASSERT_FALSE(r.positions->eof());
  double carried = 0, day = 0;
  long long legs = 0;
  std::map<int, double> current, start;
  for (r.positions->moveFirst(); !r.positions->eof(); r.positions->moveNext()) {
    const auto v = [&](const char* f) { return r.positions->value(QString::fromLatin1(f)); };
    EXPECT_GE(v("ValDate").toDate().day(), kv::Date::fromQDate(kBase).day());  // open on the report day
    EXPECT_LE(v("Sell").toDouble(), 0);
    EXPECT_GE(v("Buy").toDouble(), 0);
    carried += std::fabs(v("moveOVP").toDouble());
    day += v("Buy").toDouble() - v("Sell").toDouble();
    legs += v("Deals").toInt64();
    current[v("Caption").toInt32()] = v("CurrentRate").toDouble();
    start[v("Caption").toInt32()] = v("StartRate").toDouble();
  }
  EXPECT_GT(carried, 0);  // deals of earlier days still open
  EXPECT_GT(day, 0);      // and the report day's own
  // Every leg of set 2 is a row of set 1.
  EXPECT_EQ(r.deals->recordCount(), legs);
  // Direct quotes in USD per unit, the others in units per USD.
  EXPECT_NEAR(current.at(978), 1 / 0.926, 1e-9);
  EXPECT_NEAR(current.at(643), 91.5, 1e-9);
  EXPECT_DOUBLE_EQ(current.at(840), 1.0);
  EXPECT_GT(start.at(643), 0);
  EXPECT_NE(start.at(643), current.at(643));
  // Commission in a currency that is neither of the deal's comes back in USD.
  const double expected = scalar(QStringLiteral(
      "SELECT SUM(t.Commission / r.PerUSD) FROM Tickets t JOIN Currencies c ON c.Ccy = t.CommissionCcy "
      "JOIN CurrencyRates r ON r.CcyID = c.CcyID WHERE t.PureDealType IN (2, 4, 8) AND t.Status NOT IN (-1, -2) AND t.DealTime < '%1' "
      "AND t.CommissionCcy <> t.Ccy1 AND t.CommissionCcy <> COALESCE(t.Ccy2, '') AND t.Commission IS NOT NULL "
      "AND (t.ValDateP1C1 >= '%2' OR t.ValDateP1C2 >= '%2' OR t.ValDateP2C1 >= '%2' OR t.ValDateP2C2 >= '%2')")
                                         .arg(kBase.addDays(1).toString(Qt::ISODate), kBase.toString(Qt::ISODate)));
  EXPECT_NEAR(r.totalCom.toDouble(), expected, 0.0001);
  EXPECT_GT(r.totalCom.scaled, 0);
}

// Without a report day every leg, of whatever deal day and value day, is the day's:
// nothing is carried in, and each row's sells and buys are the volumes of its legs.
TEST_F(ProfitLossProceduresTest, NoReportDayMakesEveryLegTheDays) {
  const Result dated = run("cnt_ProfitLoss");
  UserContext::instance().SetDateFilter(kv::Value::null(), kv::Value::null(), kv::db::kProfitLossOwner, 1);
  Result r = run("cnt_ProfitLoss");
  ASSERT_FALSE(r.positions->eof()) << "no rows without a report day";
  ASSERT_FALSE(r.deals->eof()) << "no legs without a report day";
  // Every leg's volume by currency and value day.
  std::map<std::pair<int, int>, double> volumes;
  for (r.deals->moveFirst(); !r.deals->eof(); r.deals->moveNext())
    volumes[{r.deals->value(QStringLiteral("Ccy")).toInt32(), r.deals->value(QStringLiteral("ValDate")).toDate().day()}] +=
        r.deals->value(QStringLiteral("Volume")).toDouble();
  long long legs = 0;
  std::size_t rows = 0;
  for (r.positions->moveFirst(); !r.positions->eof(); r.positions->moveNext(), ++rows) {
    const auto v = [&](const char* f) { return r.positions->value(QString::fromLatin1(f)); };
    SCOPED_TRACE(QStringLiteral("%1 %2").arg(v("Caption").toInt32()).arg(v("ValDate").toDate().day()).toStdString());
    EXPECT_EQ(v("moveOVP").toDouble(), 0);
    const auto key = std::make_pair(v("Caption").toInt32(), v("ValDate").toDate().day());
    ASSERT_TRUE(volumes.count(key));
    EXPECT_NEAR(v("Buy").toDouble() + v("Sell").toDouble(), volumes.at(key), 0.01);
    legs += v("Deals").toInt64();
  }
  EXPECT_EQ(rows, volumes.size());
  EXPECT_EQ(legs, r.deals->recordCount());
  // Legs of days before and after the report day's range are in: more than with it.
  EXPECT_GT(r.deals->recordCount(), dated.deals->recordCount());
}

TEST_F(ProfitLossProceduresTest, FiltersByCurrencyOnTheLegAndByBook) {
  UserContext::instance().SetCurrencyFilter(kvtest::list({kv::Value(QStringLiteral("978"))}), kv::db::kProfitLossOwner);
  Result eur = run("cnt_ProfitLoss");
  ASSERT_FALSE(eur.positions->eof());
  for (eur.positions->moveFirst(); !eur.positions->eof(); eur.positions->moveNext())
    EXPECT_EQ(eur.positions->value(QStringLiteral("Caption")).toInt32(), 978);

  Result book = run("cnt_ProfitLossUR");
  ASSERT_FALSE(book.positions->eof());
  std::set<int> seen;
  for (book.positions->moveFirst(); !book.positions->eof(); book.positions->moveNext())
    seen.insert(book.positions->value(QStringLiteral("Caption")).toInt32());
  for (int id : seen) EXPECT_TRUE(id == 840 || id == 643 || id == 810 || id == 997) << id;
  EXPECT_TRUE(seen.count(840) && seen.count(643));
}

}  // namespace
