// Server-side filter state and condition texts: translation to bound SQL, refusal
// of what cannot be applied safely, and stores that are all or nothing.
#include <gtest/gtest.h>

#include "database/condition.h"
#include "database/filterstate.h"
#include "demo_fixture.h"

using namespace kvdbtest;
using kv::ado::Connection;
using kv::db::FilterList;
using kv::db::FilterState;

TEST(ConditionTest, TextsBecomeSqlWithBoundValues) {
  const auto cols = kv::db::dealConditionColumns(QStringLiteral("t"));
  struct Case {
    const char* text;
    const char* sql;
    int values;
  };
  const Case cases[] = {
      {"DealerID IN ('D1', 'D2')", "t.DealerID IN (?, ?)", 2},
      {"DealerID = 'D1'", "t.DealerID = ?", 1},
      {"ClDeal <> 2", "t.ClDeal <> ?", 1},
      {"netting = 2", "t.NETTING = ?", 1},
      {"Status >= 0 AND (Ccy1 = 'EUR' OR Ccy2 = 'EUR')", "(t.Status >= ? AND (t.Ccy1 = ? OR t.Ccy2 = ?))", 3},
      {"BrokerID = NULL", "t.BrokerID IS NULL", 0},
      {"BrokerID <> NULL", "t.BrokerID IS NOT NULL", 0},
      {"Bank1Name LIKE 'North*'", "t.Bank1Name LIKE ? ESCAPE '\\'", 1},
      {"[ValDateP1C1] >= #2026-12-01#", "t.ValDateP1C1 >= ?", 1},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const kv::db::SqlCondition sc = kv::db::translateCondition(QString::fromUtf8(c.text), cols);
    EXPECT_EQ(sc.sql, QString::fromUtf8(c.sql));
    EXPECT_EQ(static_cast<int>(sc.values.size()), c.values);
  }
  const auto like = kv::db::translateCondition(QStringLiteral("TCID LIKE 'MS_1%'"), cols);
  EXPECT_EQ(like.values.at(0).toString(), QStringLiteral("MS\\_1%"));  // '_' is no wildcard in these texts
}

TEST(ConditionTest, InjectionAttemptsAreRefusedOrBoundAsPlainValues) {
  const auto cols = kv::db::dealConditionColumns();
  // Refused: unknown or crafted column names, broken syntax, misuse of NULL.
  for (const char* text : {"DealerID = 'D1'; DROP TABLE Tickets", "1 = 1", "[DealerID] = 'x' OR [1=1] = 1",
                           "[Tickets; DROP TABLE Tickets] = 1", "DealerID = 'D1' --", "DealerID = D1", "Conversation LIKE '*'",
                           "DealerID) OR (1 = 1", "DealerID = 'unterminated", "DealerID < NULL", "Status IN ()",
                           "[DealerID'] = 1", "DealerID = 'a' UNION SELECT * FROM Staff"}) {
    SCOPED_TRACE(text);
    try {
      kv::db::translateCondition(QString::fromUtf8(text), cols);
      FAIL() << "accepted";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), 3001);
      EXPECT_TRUE(e.description().startsWith(QStringLiteral("The condition is refused")));
    }
  }
  // Quotes and SQL inside a literal stay a value.
  const auto sc = kv::db::translateCondition(QStringLiteral("DealerName = 'O''Brien''); DROP TABLE Tickets; --'"), cols);
  EXPECT_EQ(sc.sql, QStringLiteral("DealerName = ?"));
  EXPECT_EQ(sc.values.at(0).toString(), QStringLiteral("O'Brien'); DROP TABLE Tickets; --"));
}

class FilterStateTest : public DemoDb {};

TEST_F(FilterStateTest, StoresReadBackPerUserAndOwner) {
  const QString file = writableCopy();
  Connection conn;
  conn.open(cs(file));
  FilterState fs(conn);
  fs.setDates(QStringLiteral("bauer"), 2, 1, kv::Value(kv::Date::fromQDate(QDate(2026, 12, 1))), kv::Value("2026-12-11"));
  fs.setDates(QStringLiteral("bauer"), 2, 2, kv::Value::null(), kv::Value(kv::Date::fromQDate(QDate(2027, 1, 31))));
  kv::Array desks(0, 1, 0, 1);
  desks.at(0, 0) = kv::Value(1);
  desks.at(1, 0) = kv::Value("FX Spot");
  desks.at(0, 1) = kv::Value(3);
  desks.at(1, 1) = kv::Value("Money Market");
  fs.setList(QStringLiteral("bauer"), 2, FilterList::Desk, kv::Value(desks));
  kv::Array types(0, 1);
  types.at(0) = kv::Value(std::uint8_t(2));
  types.at(1) = kv::Value(std::uint8_t(8));
  fs.setList(QStringLiteral("bauer"), 2, FilterList::DealType, kv::Value(types));
  fs.setList(QStringLiteral("bauer"), 7, FilterList::DealType, kv::Value(kv::Array(0, -1)));
  fs.setCondition(QStringLiteral("bauer"), 2, 5, QStringLiteral("ClDeal <> 2"));
  fs.setCondition(QStringLiteral("carter"), 2, 5, QStringLiteral("ClDeal = 2"));

  const auto d1 = fs.dates(QStringLiteral("bauer"), 2, 1);
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->from.toDate().toQDate(), QDate(2026, 12, 1));
  EXPECT_EQ(d1->to.toDate().toQDate(), QDate(2026, 12, 11));
  const auto d2 = fs.dates(QStringLiteral("bauer"), 2, 2);
  ASSERT_TRUE(d2);
  EXPECT_TRUE(d2->from.isNull());
  const auto desk = fs.list(QStringLiteral("bauer"), 2, FilterList::Desk);
  ASSERT_EQ(desk.size(), 2u);
  EXPECT_EQ(desk[1].id, QStringLiteral("3"));
  EXPECT_EQ(desk[1].name, QStringLiteral("Money Market"));
  EXPECT_EQ(fs.list(QStringLiteral("bauer"), 2, FilterList::DealType).size(), 2u);
  EXPECT_TRUE(fs.list(QStringLiteral("bauer"), 7, FilterList::DealType).empty());
  EXPECT_EQ(fs.condition(QStringLiteral("bauer"), 2, 5), QStringLiteral("ClDeal <> 2"));
  EXPECT_EQ(fs.condition(QStringLiteral("carter"), 2, 5), QStringLiteral("ClDeal = 2"));

  // Null on both ends removes the date filter; an empty text removes a condition.
  fs.setDates(QStringLiteral("bauer"), 2, 2, kv::Value::null(), kv::Value());
  EXPECT_FALSE(fs.dates(QStringLiteral("bauer"), 2, 2));
  fs.setCondition(QStringLiteral("bauer"), 2, 5, QString());
  EXPECT_TRUE(fs.condition(QStringLiteral("bauer"), 2, 5).isEmpty());
  fs.clear(QStringLiteral("bauer"), 2);
  EXPECT_FALSE(fs.dates(QStringLiteral("bauer"), 2, 1));
  EXPECT_EQ(fs.condition(QStringLiteral("carter"), 2, 5), QStringLiteral("ClDeal = 2"));
}

TEST_F(FilterStateTest, ARefusedStoreKeepsWhatWasThere) {
  const QString file = writableCopy();
  Connection conn;
  conn.open(cs(file));
  FilterState fs(conn);
  fs.setCondition(QStringLiteral("bauer"), 2, 1, QStringLiteral("DealerID IN ('D1', 'D2')"));
  EXPECT_THROW(fs.setCondition(QStringLiteral("bauer"), 2, 1, QStringLiteral("DealerID = 'D1' OR 1=1")), kv::AutomationError);
  EXPECT_THROW(fs.setCondition(QStringLiteral("bauer"), 2, 4, QStringLiteral("ClDeal = 2")), kv::AutomationError);  // no kind 4
  EXPECT_EQ(fs.condition(QStringLiteral("bauer"), 2, 1), QStringLiteral("DealerID IN ('D1', 'D2')"));
  fs.setDates(QStringLiteral("bauer"), 2, 1, kv::Value("2026-12-01"), kv::Value("2026-12-02"));
  EXPECT_THROW(fs.setDates(QStringLiteral("bauer"), 2, 1, kv::Value("not a date"), kv::Value()), kv::AutomationError);
  EXPECT_THROW(fs.setDates(QStringLiteral("bauer"), 2, 3, kv::Value("2026-12-01"), kv::Value()), kv::AutomationError);
  EXPECT_EQ(fs.dates(QStringLiteral("bauer"), 2, 1)->to.toDate().toQDate(), QDate(2026, 12, 2));
  kv::Array codes(0, 1);
  codes.at(0) = kv::Value(2);
  codes.at(1) = kv::Value("LORO");
  fs.setNostro(QStringLiteral("bauer"), 6, kv::Value(1));
  EXPECT_THROW(fs.setNostro(QStringLiteral("bauer"), 6, kv::Value(codes)), kv::AutomationError);
  EXPECT_EQ(fs.nostro(QStringLiteral("bauer"), 6), std::vector<int>{1});
  EXPECT_THROW(fs.setDealers(QString(), 2, kv::Value()), kv::AutomationError);
}

TEST_F(FilterStateTest, StoredConditionsSelectTheSameDealsAsThePlainQuery) {
  Connection conn;
  conn.open(cs(path_));
  const QString file = writableCopy();
  Connection w;
  w.open(cs(file));
  FilterState fs(w);
  struct Case {
    int kind;
    const char* text;
    const char* plain;
  };
  const Case cases[] = {
      {1, "DealerID IN ('D1', 'D2')", "DealerID IN ('D1','D2')"},
      {5, "ClDeal <> 2", "ClDeal <> 2"},
      {7, "NETTING = 2", "NETTING = 2"},
      {1, "DealerID = 'D3' AND Status >= 0", "DealerID = 'D3' AND Status >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs.setCondition(QStringLiteral("bauer"), 2, c.kind, QString::fromUtf8(c.text));
    const kv::db::SqlCondition sc = fs.conditionSql(QStringLiteral("bauer"), 2, c.kind, QStringLiteral("t"));
    const int viaCondition = scalar(w, QStringLiteral("SELECT count(*) FROM Tickets t WHERE ") + sc.sql, sc.values);
    const int plain = scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets WHERE ") + QString::fromUtf8(c.plain));
    EXPECT_GT(plain, 0);
    EXPECT_EQ(viaCondition, plain);
  }
}
