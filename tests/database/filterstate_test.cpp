// Server-side filter state and condition texts: translation to bound SQL, refusal
// of what cannot be applied safely, and stores that are all or nothing.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "database/condition.h"
#include "database/filterstate.h"
#include "database/procedures_positions.h"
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

// Every column is compared with literals of its own kind, so that both engines give a
// condition one meaning: what mixes kinds is refused with the reason.
TEST(ConditionTest, ComparisonsAreTypedByTheColumn) {
  const auto cols = kv::db::dealConditionColumns(QStringLiteral("t"));
  struct Case {
    const char* text;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"Status <> 'INVALID'", "Status holds numbers: compare it with a number, not with a text."},
      {"PureDealType < 1e308", nullptr},
      {"Volume1 >= -0.5 AND ExchRate1 < 1e-320 AND TicketNum IN (1, 2.5, 9999999999)", nullptr},
      {"ClDeal = True", "ClDeal holds numbers: compare it with a number, not with True or False."},
      {"Status = #2024-06-11#", "Status holds numbers: compare it with a number, not with a date."},
      {"DealerID = 5", "DealerID holds text: compare it with a value in quotes, not with a number."},
      {"Bank1ID IN ('B1', 2)", "Bank1ID holds text: compare it with a value in quotes, not with a number."},
      {"ValDateP1C1 >= '2024-06-11'",
       "ValDateP1C1 holds dates: compare it with a date written #yyyy-mm-dd#, not with a text."},
      {"DealTime < 45000", "DealTime holds dates: compare it with a date written #yyyy-mm-dd#, not with a number."},
      {"IMM = 1", "IMM holds True or False: compare it with True or False, not with a number."},
      {"IMM <> False AND IMM = NULL", nullptr},
      {"Status LIKE '3*'", "LIKE compares text, and Status does not hold text."},
      {"TradeDate LIKE '2024*'", "LIKE compares text, and TradeDate does not hold text."},
      {"Status = NULL OR DealerID <> NULL OR TradeDate = NULL", nullptr},
      {"(Status = 3 OR (ClDeal = 2 AND Ccy1 = 1))", "Ccy1 holds text: compare it with a value in quotes, not with a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString why;
    try {
      kv::db::translateCondition(QString::fromUtf8(c.text), cols);
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), 3001);
      why = e.description();
    }
    EXPECT_EQ(why, c.refusal ? QStringLiteral("The condition is refused: ") + QString::fromUtf8(c.refusal) : QString());
  }
  // A date-time column holds "yyyy-mm-dd hh:mm:ss": a date compares with its midnight.
  const auto dt = kv::db::translateCondition(QStringLiteral("DealTime >= #2026-12-01# AND TradeDate < #2026-12-01 10:30#"), cols);
  ASSERT_EQ(dt.values.size(), 2u);
  EXPECT_EQ(dt.values[0].toString(), QStringLiteral("2026-12-01 00:00:00"));
  EXPECT_EQ(dt.values[1].toDate().serial, kv::Date::fromQDate(QDate(2026, 12, 1)).serial + 10.5 / 24);  // a date column: the date
}

namespace {

// A chain of `n` comparisons made by `term(i)` joined by `op`.
QString chain(int n, const QString& op, const std::function<QString(int)>& term) {
  QStringList parts;
  for (int i = 0; i < n; ++i) parts << term(i);
  return parts.join(QLatin1Char(' ') + op + QLatin1Char(' '));
}

// AND and OR alternating `levels` deep.
QString nested(int levels) {
  QString text = QStringLiteral("Status = 1");
  for (int i = 0; i < levels; ++i)
    text = QStringLiteral("(ClDeal = %1 %2 %3)").arg(QString::number(i), i % 2 ? QStringLiteral("AND") : QStringLiteral("OR"), text);
  return text;
}

}  // namespace

// Long chains cost the database neither depth nor parameters: equalities on one column
// are one set bound as one value, other chains are grouped.
TEST(ConditionTest, LongChainsBecomeSetsAndGroups) {
  const auto cols = kv::db::dealConditionColumns(QStringLiteral("t"));
  const auto dealers = kv::db::translateCondition(
      chain(999, "OR", [](int i) { return QStringLiteral("DealerID = 'D%1'").arg(i); }), cols);
  EXPECT_EQ(dealers.sql, QStringLiteral("t.DealerID IN (SELECT value FROM json_each(?))"));
  ASSERT_EQ(dealers.values.size(), 1u);
  EXPECT_TRUE(dealers.values[0].toString().startsWith(QStringLiteral("[\"D0\",\"D1\",")));

  // Sets per column, in an OR with other terms; typed values keep their type; short
  // lists stay as they are.
  const auto mixed = kv::db::translateCondition(
      QStringLiteral("Status < 0 OR ") + chain(20, "OR", [](int i) { return QStringLiteral("TicketNum = %1").arg(i); }) +
          QStringLiteral(" OR ExchRate1 IN (1.5, 2, 1e3) OR Ccy1 = 'E\"U\\R' OR ") +
          chain(17, "OR", [](int i) { return QStringLiteral("Ccy1 = 'C%1'").arg(i); }),
      cols);
  EXPECT_EQ(mixed.sql, QStringLiteral("(t.Status < ? OR t.TicketNum IN (SELECT value FROM json_each(?)) OR t.ExchRate1 IN (?, ?, ?) "
                                      "OR t.Ccy1 IN (SELECT value FROM json_each(?)))"));
  ASSERT_EQ(mixed.values.size(), 6u);
  EXPECT_TRUE(mixed.values[1].toString().startsWith(QStringLiteral("[0,1,2,")));
  EXPECT_TRUE(mixed.values[5].toString().startsWith(QStringLiteral("[\"E\\\"U\\\\R\",\"C0\"")))
      << qPrintable(mixed.values[5].toString());

  const auto ands = kv::db::translateCondition(
      chain(1500, "AND", [](int i) { return QStringLiteral("TicketNum <> %1").arg(i); }), cols);
  EXPECT_EQ(ands.values.size(), 1500u);
  int depth = 0, deepest = 0;
  for (const QChar c : ands.sql) {
    if (c == QLatin1Char('(')) deepest = std::max(deepest, ++depth);
    if (c == QLatin1Char(')')) --depth;
  }
  EXPECT_LE(deepest, 6);  // runs of 64 grouped pairwise

  QString why;
  try {
    kv::db::translateCondition(nested(40), cols);
  } catch (const kv::AutomationError& e) {
    why = e.description();
  }
  EXPECT_EQ(why, QStringLiteral("The condition is refused: AND and OR are nested more than 20 levels deep."));
}

class FilterStateTest : public DemoDb {};

// Conditions generated at random: whatever the store accepts, the view's procedure
// runs; what the database could not run is refused at store time with a clear reason.
TEST_F(FilterStateTest, EveryConditionAcceptedAtStoreTimeRuns) {
  kv::db::registerPositionProcedures();
  const QString file = writableCopy();
  Connection conn;
  conn.open(cs(file, QStringLiteral("fuzz")));
  FilterState fs(conn);
  // That each condition runs is checked, not how fast: the usual 30 s of a command is
  // no bound here (the longest took more at a load of 60).
  constexpr int kNoTimeout = 0;
  const int owner = kv::db::kCurrencyPositionOwner;
  std::mt19937 rng(20261212);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* fields[] = {"DealerID", "Status", "ClDeal", "TicketNum", "Ccy1", "ExchRate1", "ValDateP1C1", "BrokerID"};
  const char* ops[] = {"=", "=", "=", "<>", "<", ">=", "LIKE"};
  auto literal = [&](const QString& field) {
    if (field == QLatin1String("DealerID") || field == QLatin1String("Ccy1")) return QStringLiteral("'X%1'").arg(pick(50));
    if (field == QLatin1String("ExchRate1")) return QString::number(pick(2000) / 1000.0);
    if (field == QLatin1String("ValDateP1C1")) return QStringLiteral("#2026-%1-1%2#").arg(1 + pick(9)).arg(pick(9));
    return QString::number(pick(40) - 5);
  };
  // A random condition of at most about `budget` comparisons, nested up to `depth` deep.
  std::function<QString(int, int)> expr = [&](int depth, int budget) -> QString {
    if (depth > 0 && budget > 1 && pick(3) != 0) {
      const QString op = pick(2) ? QStringLiteral("AND") : QStringLiteral("OR");
      const int n = std::min(budget, 2 + (pick(4) == 0 ? pick(2500) : pick(5)));
      QStringList parts;
      for (int i = 0; i < n; ++i) {
        const bool deeper = pick(std::max(2, n / 4)) == 0;
        parts << (deeper ? QLatin1Char('(') + expr(depth - 1, budget / n + 4) + QLatin1Char(')') : expr(0, 1));
      }
      return parts.join(QLatin1Char(' ') + op + QLatin1Char(' '));
    }
    const QString field = QLatin1String(fields[pick(8)]);
    const QString op = QLatin1String(ops[pick(7)]);
    if (op == QLatin1String("LIKE")) return QLatin1String(pick(2) ? "DealerID" : "Ccy1") + QStringLiteral(" LIKE 'X1*'");
    return field + QLatin1Char(' ') + op + QLatin1Char(' ') + literal(field);
  };
  int accepted = 0, refused = 0;
  for (int round = 0; round < 120; ++round) {
    QString text;
    switch (round % 4) {
      case 0: text = expr(1 + pick(30), 1500); break;
      case 1: text = nested(10 + pick(40)); break;
      case 2: text = chain(500 + pick(3000), "OR", [&](int) { return QStringLiteral("DealerID = 'D%1'").arg(pick(30)); }); break;
      default: text = QLatin1Char('(') + expr(2, 800) + QStringLiteral(") AND (") + expr(12, 800) + QLatin1Char(')'); break;
    }
    SCOPED_TRACE(text.left(200).toStdString());
    try {
      fs.setCondition(QStringLiteral("fuzz"), owner, 5, text);
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), 3001);
      EXPECT_TRUE(e.description().startsWith(QStringLiteral("The condition is refused: "))) << qPrintable(e.description());
      ++refused;
      continue;
    }
    ++accepted;
    EXPECT_NO_THROW(call(conn, "cnt_CurrencyPosition", {{"@UserName", kv::Value(QStringLiteral("fuzz"))}}, nullptr, kNoTimeout));
  }
  EXPECT_GT(accepted, 40);
  EXPECT_GT(refused, 10);  // the deep nestings

  // The texts that used to pass the store and fail every run.
  for (const QString& text : {chain(999, "OR", [](int i) { return QStringLiteral("DealerID = 'D%1'").arg(i % 7); }),
                              chain(2000, "OR", [](int i) { return QStringLiteral("TicketNum = %1").arg(i); }),
                              chain(1500, "AND", [](int i) { return QStringLiteral("TicketNum <> %1").arg(-i); })}) {
    EXPECT_NO_THROW(fs.setCondition(QStringLiteral("fuzz"), owner, 5, text));
    EXPECT_NO_THROW(call(conn, "cnt_CurrencyPosition", {{"@UserName", kv::Value(QStringLiteral("fuzz"))}}, nullptr, kNoTimeout));
  }
  EXPECT_THROW(fs.setCondition(QStringLiteral("fuzz"), owner, 5, nested(40)), kv::AutomationError);
  // Past 2000 values a condition is refused on both engines, sets of equalities too.
  try {
    fs.setCondition(QStringLiteral("fuzz"), owner, 5, chain(2001, "OR", [](int i) { return QStringLiteral("TicketNum = %1").arg(i); }));
    ADD_FAILURE() << "2001 values accepted";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.description(), QStringLiteral("The condition is refused: it compares with more than 2000 separate values."));
  }
  EXPECT_EQ(fs.condition(QStringLiteral("fuzz"), owner, 5).count(QStringLiteral(" AND ")), 1499);  // the last one stored stays
}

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

// What the database server would hold otherwise is refused by the embedded database
// alike, with the reason, and the condition stored before stays: dates before the
// year 1 (in either way of writing a date, also inside IN and OR), and column names
// that only a Unicode case mapping turns into a column's. Within that, the first and
// last years and a name in other ASCII case or in brackets with blanks are accepted
// and select what the name and the date say.
TEST_F(FilterStateTest, DatesBeforeYearOneAndNamesFoldedBeyondAsciiAreRefused) {
  kv::db::registerPositionProcedures();
  const QString file = writableCopy();
  const QString user = QStringLiteral("edges");
  Connection conn;
  conn.open(cs(file, user));
  FilterState fs(conn);
  const int owner = kv::db::kCurrencyPositionOwner;
  const auto selected = [&](const QString& text) {
    fs.setCondition(user, owner, 5, text);
    return call(conn, "cnt_CurrencyPosition", {{"@UserName", kv::Value(user)}})->recordCount();
  };
  const long all = selected(QString());
  const long someTickets = selected(QStringLiteral("TicketNum < 1002000"));
  ASSERT_GT(all, 0);
  ASSERT_GT(someTickets, 0);
  ASSERT_LT(someTickets, all);

  const QString kelvin(QChar(0x212A));
  const QString longName = QString::fromUcs4(U"\U0001D413\U0001D422\U0001D41C\U0001D424\U0001D41E\U0001D42D").repeated(8);
  const auto notAColumn = [](const QString& name) { return QStringLiteral("\"%1\" is not a column that a condition may use").arg(name); };
  const auto beforeYearOne = [](const char* column, const char* date) {
    return QStringLiteral("%1 holds dates: compare it with a date of the years 1 to 9999, not with #%2#")
        .arg(QLatin1String(column), QLatin1String(date));
  };
  struct Case {
    QString text;
    QString refusal;   // empty: accepted
    long selects = 0;  // what an accepted condition selects
  };
  const Case cases[] = {
      {QStringLiteral("DealTime >= #-0001-01-01#"), beforeYearOne("DealTime", "-0001-01-01")},
      {QStringLiteral("DealTime < #-0001-06-11 12:00#"), beforeYearOne("DealTime", "-0001-06-11 12:00:00")},
      {QStringLiteral("ValDateP1C1 <> #1/1/-0001#"), beforeYearOne("ValDateP1C1", "-0001-01-01")},
      {QStringLiteral("ValDateP1C1 > #-9999-12-31#"), beforeYearOne("ValDateP1C1", "-9999-12-31")},
      {QStringLiteral("DealTime IN (#2026-12-11#, #-0001-01-01#)"), beforeYearOne("DealTime", "-0001-01-01")},
      {QStringLiteral("Ccy1 = 'EUR' OR ValDateP1C1 > #-0001-01-01#"), beforeYearOne("ValDateP1C1", "-0001-01-01")},
      {QStringLiteral("DealTime >= #0001-01-01#"), {}, all},
      {QStringLiteral("DealTime > #0999-06-11 23:59#"), {}, all},
      {QStringLiteral("ValDateP1C1 <= #9999-12-31#"), {}, all},
      {QStringLiteral("Tic%1etNum < 1002000").arg(kelvin), notAColumn(QStringLiteral("Tic%1etNum").arg(kelvin))},
      {QStringLiteral("[Tic%1etNum] < 1002000").arg(kelvin), notAColumn(QStringLiteral("Tic%1etNum").arg(kelvin))},
      {QStringLiteral("Ban") + kelvin + QStringLiteral("1Name LIKE 'N*'"), notAColumn(QStringLiteral("Ban") + kelvin + QStringLiteral("1Name"))},
      {QStringLiteral("Dealer\u0131D = 'D01'"), notAColumn(QStringLiteral("Dealer\u0131D"))},
      {QStringLiteral("\u0130MM = True"), notAColumn(QStringLiteral("\u0130MM"))},
      {QStringLiteral("[Ticket\u017FNum] < 1002000"), notAColumn(QStringLiteral("Ticket\u017FNum"))},
      {QStringLiteral("\uFF34icketNum < 1002000"), notAColumn(QStringLiteral("\uFF34icketNum"))},
      {QStringLiteral("[%1] = 1").arg(longName),
       notAColumn(QString::fromUcs4(reinterpret_cast<const char32_t*>(longName.toUcs4().constData()), 40) + QStringLiteral("..."))},
      {QStringLiteral("ticketnum < 1002000"), {}, someTickets},
      {QStringLiteral("TICKETNUM < 1002000"), {}, someTickets},
      {QStringLiteral("[ TicketNum ] < 1002000"), {}, someTickets},
      {QStringLiteral("[\tTicketNum] < 1002000"), {}, someTickets},
  };
  const QString kept = QStringLiteral("ClDeal <> 99");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    if (c.refusal.isEmpty()) {
      EXPECT_EQ(selected(c.text), c.selects);
      continue;
    }
    fs.setCondition(user, owner, 5, kept);
    try {
      fs.setCondition(user, owner, 5, c.text);
      ADD_FAILURE() << "stored";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), 3001);
      EXPECT_EQ(e.description(), QStringLiteral("The condition is refused: %1.").arg(c.refusal));
    }
    EXPECT_EQ(fs.condition(user, owner, 5), kept);
  }
}

// A store that leaves the rows as they were commits nothing, so that the other
// connections to the database keep their memory map and cached pages; a store that
// changes them commits, and inside a caller's transaction the caller's commit decides.
TEST_F(FilterStateTest, AStoreThatChangesNothingCommitsNothing) {
  const QString file = writableCopy();
  Connection conn, observer;
  conn.open(cs(file));
  observer.open(cs(file));
  FilterState fs(conn);
  const QString user = QStringLiteral("bauer");
  const auto version = [&] { return observer.execute(QStringLiteral("PRAGMA data_version"))->value(0).toInt64(); };
  kv::Array desks(0, 1, 0, 1);
  desks.at(0, 0) = kv::Value(1);
  desks.at(1, 0) = kv::Value("FX Spot");
  desks.at(0, 1) = kv::Value(3);
  desks.at(1, 1) = kv::Value::null();
  struct Case {
    const char* name;
    std::function<void(int)> store;  // a store of variant 0 or 1
    std::function<bool(int)> holds;  // whether the rows are those of the variant
  };
  const Case cases[] = {
      {"dates",
       [&](int v) { fs.setDates(user, 2, 1, kv::Value("2026-12-01"), v ? kv::Value("2026-12-09") : kv::Value::null()); },
       [&](int v) { return fs.dates(user, 2, 1)->to.isNull() == (v == 0); }},
      {"no dates",
       [&](int v) { fs.setDates(user, 2, 2, v ? kv::Value("2026-12-01") : kv::Value(), kv::Value()); },
       [&](int v) { return fs.dates(user, 2, 2).has_value() == (v == 1); }},
      {"list with names and a null",
       [&](int v) { fs.setList(user, 2, FilterList::Desk, v ? kv::Value(kv::Array(0, -1)) : kv::Value(desks)); },
       [&](int v) { return fs.list(user, 2, FilterList::Desk).size() == (v ? 0u : 2u); }},
      {"dealers",
       [&](int v) { fs.setDealers(user, 2, v ? kv::Value("D2") : kv::Value("D1"), kv::Value("Bauer")); },
       [&](int v) { return fs.dealers(user, 2).at(0).id == (v ? QStringLiteral("D2") : QStringLiteral("D1")); }},
      {"nostro", [&](int v) { fs.setNostro(user, 2, kv::Value(v + 1)); },
       [&](int v) { return fs.nostro(user, 2) == std::vector<int>{v + 1}; }},
      {"condition", [&](int v) { fs.setCondition(user, 2, 5, v ? QStringLiteral("ClDeal = 2") : QStringLiteral("ClDeal <> 2")); },
       [&](int v) { return fs.condition(user, 2, 5) == (v ? QStringLiteral("ClDeal = 2") : QStringLiteral("ClDeal <> 2")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.store(0);
    const auto before = version();
    c.store(0);
    EXPECT_EQ(version(), before) << "storing the same rows committed";
    EXPECT_TRUE(c.holds(0));
    c.store(1);
    EXPECT_NE(version(), before);
    EXPECT_TRUE(c.holds(1));
    // Inside a caller's transaction: stored with it, whatever the rows.
    conn.beginTrans();
    c.store(0);
    c.store(0);
    conn.commitTrans();
    EXPECT_TRUE(c.holds(0));
  }
  const auto before = version();
  fs.clear(QStringLiteral("nobody"), 2);
  EXPECT_EQ(version(), before);
  fs.clear(user, 2);
  EXPECT_NE(version(), before);
  EXPECT_FALSE(fs.dates(user, 2, 1));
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
  const QString manyDealers = chain(999, "OR", [](int i) { return QStringLiteral("DealerID = 'D%1'").arg(i % 5 + 1); });
  const QString manyTickets = chain(1200, "OR", [](int i) { return QStringLiteral("DealID = %1").arg(3 * i); });
  QStringList tickets;
  for (int i = 0; i < 1200; ++i) tickets << QString::number(3 * i);
  const QByteArray plainTickets = ("DealID IN (" + tickets.join(',') + ") AND Status >= 0").toUtf8();
  const QByteArray manyTicketsAnd = ("(" + manyTickets + ") AND Status >= 0").toUtf8();
  const QByteArray manyDealersUtf8 = manyDealers.toUtf8();
  const Case cases[] = {
      {1, "DealerID IN ('D1', 'D2')", "DealerID IN ('D1','D2')"},
      {1, manyDealersUtf8.constData(), "DealerID IN ('D1','D2','D3','D4','D5')"},
      {5, manyTicketsAnd.constData(), plainTickets.constData()},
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
