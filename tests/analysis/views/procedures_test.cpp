// The position procedures against the demo database: every stored filter of the
// views' owner codes narrows the rows, and the rows of one group come together.

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QSet>

#include <functional>

#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "database/procedures_positions.h"
#include "support/demodatabase.h"
#include "support/valuelists.h"
#include "testenv.h"

using kv::analysisservices::UserContext;
using kvtest::list;

namespace {

const QString kUser = QStringLiteral("proc-tester");

kv::Value day(const QString& iso) { return kv::Value(kv::Date::fromQDate(QDate::fromString(iso, Qt::ISODate))); }

class PositionProceduresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kv::db::DemoOptions o;
    o.liveDeals = 4000;
    o.archiveDeals = 10;
    o.baseDate = QDate(2026, 6, 12);
    const QString path = kvtest::sandboxDemoDatabase(QStringLiteral("positions.db"), o);
    UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
    UserContext::instance().setUserName(kUser);
  }
  void SetUp() override {
    conn_.open(UserContext::instance().ConnectionString());
    clearOwner(kv::db::kOpenPositionOwner);
    clearOwner(kv::db::kCurrencyPositionOwner);
  }
  static void clearOwner(int owner) {
    UserContext& u = UserContext::instance();
    u.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 1);
    u.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 2);
    u.SetFilterText(QString(), owner, 1);
    u.SetFilterText(QString(), owner, 5);
    for (auto setter : {&UserContext::SetDealTypeFilter, &UserContext::SetCurrencyFilter, &UserContext::SetPairFilter,
                        &UserContext::SetBankFilter, &UserContext::SetTCIDFilter, &UserContext::SetAttributeFilter,
                        &UserContext::SetDeskFilter, &UserContext::SetCategoryFilter})
      (u.*setter)(kv::Value(), owner);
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

  kv::ado::RecordsetPtr run(const QString& procedure, const kv::Value& dateReport = kv::Value::null()) {
    kv::ado::Command c;
    c.setCommandType(kv::ado::adCmdStoredProc);
    c.setCommandText(procedure);
    c.setActiveConnection(&conn_);
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@UserName")].setValue(kUser);
    if (procedure == QLatin1String("cnt_OpenPosition")) c.parameters()[QStringLiteral("@DateReport")].setValue(dateReport);
    return c.execute();
  }
  // One number from SQL over the deal table.
  long long scalar(const QString& sql) {
    kv::ado::RecordsetPtr rs = conn_.execute(sql);
    return rs->value(0).toInt64();
  }
  // Deal legs that cnt_OpenPosition returns for deals matching a condition.
  long long openLegs(const QString& condition) {
    return scalar(QStringLiteral("SELECT COUNT(*) + COALESCE(SUM(PureDealType = 8 AND VolumeP2C1 IS NOT NULL), 0) "
                                 "FROM Tickets WHERE PairCcy IS NOT NULL AND (%1)")
                      .arg(condition));
  }

  kv::ado::Connection conn_;
};

TEST_F(PositionProceduresTest, OpenPositionAppliesEachStoredFilter) {
  const int owner = kv::db::kOpenPositionOwner;
  UserContext& u = UserContext::instance();
  struct Case {
    const char* name;
    std::function<void()> store;
    QString condition;  // the same selection written directly over the deal table
  };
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
         const QString code = conn_.execute(QStringLiteral("SELECT Bank1ID FROM Tickets LIMIT 1"))->value(0).toString();
         u.SetBankFilter(list({kv::Value(code)}), owner);
       },
       QStringLiteral("Bank1ID = (SELECT Bank1ID FROM Tickets LIMIT 1)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOwner(owner);
    c.store();
    kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_OpenPosition"));
    const long long expected = openLegs(c.condition);
    EXPECT_EQ(rs->recordCount(), expected);
    if (std::string(c.name) != "no filter") {
      EXPECT_LT(expected, openLegs(QStringLiteral("1 = 1")));
    }
    // The rows of one pair follow each other.
    QSet<int> seen;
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
  EXPECT_EQ(run(QStringLiteral("cnt_OpenPosition"), day("2026-06-05"))->recordCount(),
            openLegs(QStringLiteral("TradeDate <= '2026-06-05'")));
  // Another user's filters do not apply.
  const QString other = UserContext::instance().UserName();
  UserContext::instance().setUserName(QStringLiteral("someone-else"));
  u.SetPairFilter(list({std::int32_t(1)}), owner);
  UserContext::instance().setUserName(other);
  EXPECT_EQ(run(QStringLiteral("cnt_OpenPosition"))->recordCount(), openLegs(QStringLiteral("1 = 1")));
}

TEST_F(PositionProceduresTest, CurrencyPositionGivesLegsPerCurrencyAndRecalculationRows) {
  const int owner = kv::db::kCurrencyPositionOwner;
  UserContext& u = UserContext::instance();
  u.SetDateFilter(day("2026-06-12"), day("2026-06-12"), owner, 2);
  kv::ado::RecordsetPtr rs = run(QStringLiteral("cnt_CurrencyPosition"));
  ASSERT_GT(rs->recordCount(), 0);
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
    if (rs->value(QStringLiteral("isCom")).toInt32() == 2) {
      EXPECT_FALSE(recalculated.contains(ccy));
      recalculated.insert(ccy);
    } else if (ccy == 840) {
      sumUsd += rs->value(QStringLiteral("Volume")).toDouble();
    }
  }
  EXPECT_FALSE(recalculated.isEmpty());
  // USD (id 840) legs due on the report date, as the deal table has them.
  const double direct = conn_.execute(QStringLiteral(
      "SELECT COALESCE(SUM(v), 0) FROM ("
      " SELECT Volume1 AS v FROM Tickets WHERE Ccy1ID = 840 AND ValDateP1C1 = '2026-06-12' AND PureDealType <> 32"
      " UNION ALL SELECT VolumeP1C2 FROM Tickets WHERE Ccy2ID = 840 AND ValDateP1C2 = '2026-06-12'"
      " UNION ALL SELECT VolumeP2C1 FROM Tickets WHERE Ccy1ID = 840 AND ValDateP2C1 = '2026-06-12'"
      " UNION ALL SELECT VolumeP2C2 FROM Tickets WHERE Ccy2ID = 840 AND ValDateP2C2 = '2026-06-12')"))->value(0).toDouble();
  EXPECT_NEAR(sumUsd, direct, 0.01);

  // A currency filter keeps that currency only; without a report date there is no
  // recalculation row.
  u.SetCurrencyFilter(list({std::int32_t(978)}), owner);
  u.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 2);
  rs = run(QStringLiteral("cnt_CurrencyPosition"));
  ASSERT_GT(rs->recordCount(), 0);
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    EXPECT_EQ(rs->value(QStringLiteral("Ccy")).toInt32(), 978);
    EXPECT_NE(rs->value(QStringLiteral("isCom")).toInt32(), 2);
  }
}

}  // namespace
