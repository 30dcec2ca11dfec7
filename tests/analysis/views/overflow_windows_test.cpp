// A total beyond the range of an amount (922,337,203,685,477.5807) in every window
// that folds its rows, as the user sees it in the real control on both engines. Big
// deals in one group (3,700 of 250,000,000,000 add up to 925,000,000,000,000) make a
// total go beyond the range while the window folds its rows: the window keeps the rows
// it had built before that total (the groups ordered before as they are without the
// deals, then what the fill had of the group so far) and says so once with error 6.
// Where the procedure adds up the amounts itself (Cash Flow, and Currency Position's
// carried-in row), the procedure refuses the total: the window says so once with
// error 6 and shows no rows. Either way the window stays usable, and once the deals
// are gone a refresh shows every row again. Cash Flow also over a procedure that
// returns an amount it cannot take (a floating-point number beyond the range): it keeps
// the rows so far and says so once with error 6.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>

#include "ado/connection.h"
#include "analysisservices/services.h"
#include "components/component.h"
#include "controlfixture.h"
#include "database/demodata.h"
#include "pgdeals.h"
#include "support/demodatabase.h"
#include "testenv.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;

namespace kv::ado {
// The engine of a case, as test names and failure reports name it.
inline const char* engineName(Engine e) { return e == Engine::PostgreSQL ? "server" : "embedded"; }
inline void PrintTo(Engine e, std::ostream* os) { *os << engineName(e); }
}  // namespace kv::ado

namespace {

constexpr int kFirstTicket = 500000;  // below the demo's: a group's big deals come first
constexpr int kMostDeals = 3700;
constexpr std::int64_t kBig = 2500000000000000;      // 250,000,000,000
constexpr std::int64_t kHuge = 2500000000000000000;  // 250,000,000,000,000

kv::db::DemoOptions demoOptions() {
  kv::db::DemoOptions o;
  o.seed = 61;
  o.liveDeals = 3000;
  o.archiveDeals = 10;
  return o;
}

// A row of MainRecordset: its group, whether it is the group's summary, its day and
// every field as text.
struct Row {
  QString group;
  bool summary;
  double day;  // the row's "Date" or "ValDate", where it has one
  QString text;
};

std::vector<Row> rowsOf(AnalysisView* view) {
  std::vector<Row> rows;
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  if (!rs || rs->state() != kv::ado::adStateOpen) return rows;
  rs = rs->clone();  // every row, whatever the display filter
  int date = rs->fieldIndex(QStringLiteral("Date"));
  if (date < 0) date = rs->fieldIndex(QStringLiteral("ValDate"));
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    QStringList cells;
    for (int i = 0; i < rs->fieldCount(); ++i) cells << rs->value(i).toStringOr();
    const kv::Value day = date < 0 ? kv::Value() : rs->value(date);
    rows.push_back({rs->value(QStringLiteral("Caption")).toStringOr(), rs->value(QStringLiteral("Summary")).toBoolOr(false),
                    day.type() == kv::VarType::Date ? std::floor(day.toDate().serial) : 0.0, cells.join(QLatin1Char('|'))});
  }
  return rows;
}

// Where a group begins in a report: at its first row; or, when the report has no row
// of it (the demo's deals on the days of a window need not take in every pair), where
// the window's order of groups puts it: after the groups of smaller keys (numbers, in
// ascending order). nullopt for a group without rows whose key is no number.
std::optional<std::size_t> groupStart(const std::vector<Row>& rows, const QString& group) {
  const auto first = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.group == group; });
  if (first != rows.end()) return static_cast<std::size_t>(first - rows.begin());
  bool numeric = false;
  const qlonglong key = group.toLongLong(&numeric);
  if (!numeric) return std::nullopt;
  return static_cast<std::size_t>(
      std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.group.toLongLong() > key; }) - rows.begin());
}

// The big deals, dealt on the last working day (dealer and counterparty those of a
// deal of the demo): spot purchases of RUB, spot purchases of USD against RUB (pair
// USD/RUB, without the RUB leg), or RUB deposits taken for 30 days.
enum class Deals { RubPurchases, UsdPurchases, RubDeposits };

struct BigDeals {
  Deals kind;
  int count;
  std::int64_t each;  // in ten-thousandths
  int valueDay;       // days from today (kvtest::kLastWorkingDay: the last working day)
  int days = 1;       // value days, one after the other, with as many deals each
  // The first value day, as a day serial.
  int firstDay() const {
    return kv::Date::today().day() + (valueDay == kvtest::kLastWorkingDay ? kvtest::lastWorkingDayOffset() : valueDay);
  }
};

// What a row of the window is, and so what it keeps of the group whose total goes
// beyond the range.
enum class Rows {
  Deals,      // a deal or leg: the group's deals before the total
  DealDays,   // a deal day: the group's days before the big deals'
  ValueDays,  // a value day: likewise, and the first of two days of big deals
  Dealers,    // a dealer: nothing of the dealer whose total it is
  None,       // the procedure refuses the total: the window has no rows
};

struct Window {
  const char* name;
  int type;
  int from;  // kvtest::kLastWorkingDay: the last working day
  kv::Value to;
  BigDeals deals;
  Rows rows;
  const char* groupColumn;  // the column of the big deals that names their group
};

void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

// 5 purchases of 250,000,000,000,000 on one value day: a day's total of more than 10^15,
// whatever the demo's deals add.
const Window kCashFlow = {"cash_flow", kmCashFlow, 0, kv::Value(std::int32_t(30)), {Deals::RubPurchases, 5, kHuge, 2}, Rows::None,
                          "Ccy1ID"};

const Window kWindows[] = {
    {"currency_position", kmCurrencyPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All")),
     {Deals::RubPurchases, kMostDeals, kBig, kvtest::kLastWorkingDay}, Rows::Deals, "Ccy1ID"},
    // 5 purchases of 250,000,000,000,000 valued before the report day: a carried-in
    // row of more than 10^15, whatever the demo's deals add.
    {"currency_position_carried_in", kmCurrencyPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All")),
     {Deals::RubPurchases, 5, kHuge, -10}, Rows::None, "Ccy1ID"},
    {"depo_position", kmDepoPosition, 0, kv::Value(std::int32_t(30)), {Deals::RubDeposits, kMostDeals, kBig, 20},
     Rows::ValueDays, "Ccy1ID"},
    kCashFlow,
    {"position_history", kmForwardPosition, -6, kv::Value(std::int32_t(0)), {Deals::UsdPurchases, kMostDeals, kBig, 2},
     Rows::DealDays, "PairCcy"},
    {"currency_pairs", kmOpenPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All")),
     {Deals::UsdPurchases, kMostDeals, kBig, 2}, Rows::Deals, "PairCcy"},
    {"single_currency", kmSingleCurrency, -6, kv::Value(std::int32_t(0)), {Deals::RubPurchases, kMostDeals, kBig, 2},
     Rows::DealDays, "Ccy1ID"},
    // Each value day's total within the range, the currency's beyond it.
    {"profit_loss", kmProffit, 0, kv::Value(QStringLiteral("All")), {Deals::UsdPurchases, kMostDeals, kBig, 2, 2},
     Rows::ValueDays, "Ccy1ID"},
    {"profit_loss_usd_rub", kmPairCounterparty, 0, kv::Value(QStringLiteral("All")),
     {Deals::UsdPurchases, kMostDeals, kBig, 2, 2}, Rows::ValueDays, "Ccy1ID"},
    {"profit_loss_range", kmProfitRange, -30, kv::Value(std::int32_t(0)), {Deals::UsdPurchases, kMostDeals, kBig, 2},
     Rows::Dealers, "DealerID"},
    {"profit_loss_currency", kmProfitCurrency, -30, kv::Value(std::int32_t(0)), {Deals::RubPurchases, kMostDeals, kBig, 2},
     Rows::ValueDays, "Ccy1ID"},
};

class OverflowWindowsTest : public kvtest::PositionWindowsTest,
                            public ::testing::WithParamInterface<std::tuple<kv::ado::Engine, Window>> {
 protected:
  struct ServerCopy {
    kvtest::PgDatabase db;
    QString dealer;
    ServerCopy() { dealer = kvtest::fillWithDemoDeals(db, QStringLiteral("kvovf"), demoOptions()); }
  };
  static std::unique_ptr<ServerCopy>& serverCopy() {
    static std::unique_ptr<ServerCopy> copy;
    return copy;
  }
  static void TearDownTestSuite() { serverCopy().reset(); }

  bool server() const { return std::get<0>(GetParam()) == kv::ado::Engine::PostgreSQL; }
  QString ownerConnection() const {
    return server() ? serverCopy()->db.connectionString()
                    : kv::db::connectionStringFor(kvtest::sandboxDemoDatabase(QStringLiteral("overflow.db"), demoOptions()));
  }
  void useDatabase() override {
    auto& context = UserContext::instance();
    if (server()) {
      kvtest::logOnToServerCopy(serverCopy());
    } else {
      context.setConnectionString(ownerConnection());
      context.setUserName(QStringLiteral("tester"));
    }
    context.setValueFormat(QStringLiteral("#,##0.00"));
    context.setRateFormat(UserContext::defaultRateFormat());
  }
  void SetUp() override {
    if (server()) KV_REQUIRE_PG();
    // The profit windows run at the server's rates, without a rate source.
    kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), true);
    kvtest::PositionWindowsTest::SetUp();
    removeBigDeals();
  }
  void TearDown() override {
    // A server case skipped without a test cluster made neither the window nor the
    // server copy: there are no big deals to remove.
    if (control) {
      kvtest::PositionWindowsTest::TearDown();
      removeBigDeals();
    }
    kv::com::Registry::instance().setFailing(QStringLiteral("Ostrel.BaseClass"), false);
    UserContext::instance().setConnectionString(QString());
  }

  // Stores the big deals: on each value day one through bound values, the others as
  // its copies. Gives the text of the deals' `groupColumn`.
  QString addBigDeals(const BigDeals& d, const char* groupColumn) {
    kv::ado::Connection c;
    c.setCommandTimeout(0);
    c.open(ownerConnection());
    const bool deposits = d.kind == Deals::RubDeposits, usd = d.kind == Deals::UsdPurchases;
    const kv::Value none = kv::Value::null();
    const kv::Value dealt(kv::Date::fromSerial(kv::Date::today().day() + kvtest::lastWorkingDayOffset() + 0.4));
    const QString demoDeal = QStringLiteral("(SELECT min(DealID) FROM Tickets WHERE Status = 3 AND CounterPartyID IS NOT NULL)");
    // The columns of a big deal; its copies take them from it, with ticket numbers
    // after its own.
    const QStringList columns = QStringLiteral(
        "TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, DealType, PairCcy, Ccy1, Ccy1ID, Ccy2, "
        "Ccy2ID, Volume1, ValDateP1C1, ExchRate1, VolumeP2C1, ValDateP2C1, DepoRate, DepoType, DealerID, CounterPartyID, "
        "Bank1ID").split(QStringLiteral(", "));
    QStringList copied;
    for (const QString& column : columns)
      copied << (column == QLatin1String("TicketNum") ? QStringLiteral("t.TicketNum + n.i") : QStringLiteral("t.") + column);
    const int each = d.count / d.days;
    for (int i = 0; i < d.days; ++i) {
      const int first = kFirstTicket + i * each;
      const kv::Value day(kv::Date::fromSerial(d.firstDay() + i));
      const kv::Value end(kv::Date::fromSerial(d.firstDay() + i + 30));
      c.execute(QStringLiteral("INSERT INTO Tickets (%1) VALUES ('T', %2, 3, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                               "(SELECT DealerID FROM Tickets WHERE DealID = %3), (SELECT CounterPartyID FROM Tickets WHERE "
                               "DealID = %3), (SELECT Bank1ID FROM Tickets WHERE DealID = %3))")
                    .arg(columns.join(QStringLiteral(", ")))
                    .arg(first)
                    .arg(demoDeal),
                {dealt, dealt, dealt, kv::Value(deposits ? 16 : 2), kv::Value(deposits ? 5 : 1),
                 usd ? kv::Value(5) : none, kv::Value(QLatin1String(usd ? "USD" : "RUB")), kv::Value(usd ? 840 : 643),
                 usd ? kv::Value(QStringLiteral("RUB")) : none, usd ? kv::Value(643) : none,
                 kv::Value(kv::Currency::fromScaled(d.each)), day, usd ? kv::Value(91.5) : none,
                 deposits ? kv::Value(kv::Currency::fromScaled(-d.each - 10000000)) : none, deposits ? end : none,
                 deposits ? kv::Value(4.5) : none, deposits ? kv::Value(1) : none});
      if (each > 1)
        c.execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                 "INSERT INTO Tickets (%2) SELECT %3 FROM Tickets t, n WHERE t.TicketNum = %4")
                      .arg(each - 1)
                      .arg(columns.join(QStringLiteral(", ")), copied.join(QStringLiteral(", ")))
                      .arg(first));
    }
    const QString query = QStringLiteral("SELECT %1 FROM Tickets WHERE TicketNum = %2").arg(QLatin1String(groupColumn));
    return c.execute(query.arg(kFirstTicket))->value(0).toStringOr();
  }
  // Opens the case's window and gives its rows, the whole report (the profit windows
  // say once, when they are bound, that they have no rate source: no other message).
  std::vector<Row> openTheWholeReport() {
    std::vector<Row> whole;
    kvtest::runOrEndTest("openTheWholeReport", [&] {
      const Window& w = std::get<1>(GetParam());
      open(w.type, w.from, w.to);
      messages.removeIf([](const QString& m) {
        return m.startsWith(QLatin1String("Live rates are not available: the rate source could not be started"));
      });
      ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
      whole = rowsOf(control->BoundView());
    });
    return whole;
  }
  // Once the fault is gone, a refresh shows the whole report again, without a message.
  void expectTheWholeReportAgain(const std::vector<Row>& whole) {
    messages.clear();
    refreshAndWait();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    const std::vector<Row> again = rowsOf(control->BoundView());
    ASSERT_EQ(again.size(), whole.size());
    for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i].text, whole[i].text) << "row " << i + 1;
  }
  void removeBigDeals() {
    kv::ado::Connection c;
    c.open(ownerConnection());
    c.execute(QStringLiteral("DELETE FROM Tickets WHERE TicketNum BETWEEN %1 AND %2")
                  .arg(kFirstTicket)
                  .arg(kFirstTicket + kMostDeals));
  }
};

TEST_P(OverflowWindowsTest, TheWindowKeepsTheRowsSoFarAndShowsErrorSixOnce) {
  const Window& w = std::get<1>(GetParam());
  const std::vector<Row> whole = openTheWholeReport();
  AnalysisView* view = control->BoundView();

  const QString group = addBigDeals(w.deals, w.groupColumn);
  // The rows of the groups before the big deals' group, and that group's rows before
  // the big deals' first day.
  const std::optional<std::size_t> start = groupStart(whole, group);
  ASSERT_TRUE(start) << "the report has no row of group " << group.toStdString();
  const std::size_t before = *start;
  const auto first = whole.begin() + static_cast<std::ptrdiff_t>(before);
  ASSERT_GT(before, 0u) << "no group before " << group.toStdString();
  const double bigDay =
      w.rows == Rows::DealDays ? kv::Date::today().day() + kvtest::lastWorkingDayOffset() : w.deals.firstDay();
  const auto daysBefore = static_cast<std::size_t>(
      std::find_if(first, whole.end(), [&](const Row& r) { return r.group != group || r.summary || r.day >= bigDay; }) - first);

  messages.clear();
  refreshAndWait();
  const std::vector<Row> kept = rowsOf(view);
  ASSERT_EQ(messages.size(), 1) << "the window shows " << kept.size() << " of " << whole.size()
                                << " rows and the messages: " << messages.join(QLatin1Char('\n')).toStdString();
  const QRegularExpression errorSix(QStringLiteral("^Error Return Information\\. Error number: 6\r\\S"));
  EXPECT_TRUE(errorSix.match(messages.front()).hasMatch()) << messages.front().toStdString();
  EXPECT_TRUE(control->isEnabled());
  if (w.rows == Rows::None) {
    EXPECT_TRUE(kept.empty()) << kept.size() << " rows";
    EXPECT_EQ(control->mainTable()->itemCount(), 0);
  } else {
    // The rows so far: the groups before as they were, then only rows of the group.
    ASSERT_GE(kept.size(), before);
    for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(kept[i].text, whole[i].text) << "row " << i + 1;
    for (std::size_t i = before; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].group, group) << "row " << i + 1;
      EXPECT_FALSE(kept[i].summary) << "row " << i + 1;
    }
    switch (w.rows) {
      case Rows::Deals:
        // The purchases (whose ticket numbers come first) added up before the total
        // went beyond the range.
        EXPECT_GT(kept.size(), before);
        break;
      case Rows::DealDays:
      case Rows::ValueDays:
        // The group's days before the big deals, as they were; and the first day of
        // the big deals where the total goes beyond the range on the second.
        ASSERT_EQ(kept.size(), before + daysBefore + (w.deals.days > 1 ? 1 : 0));
        for (std::size_t i = before; i < before + daysBefore; ++i) EXPECT_EQ(kept[i].text, whole[i].text) << "row " << i + 1;
        break;
      case Rows::Dealers:
        EXPECT_EQ(kept.size(), before);
        break;
      case Rows::None: break;
    }
    EXPECT_GT(control->mainTable()->itemCount(), 0);
    EXPECT_TRUE(control->mainMenu()->tool(QStringLiteral("ID_PrintAll"))->enabled());
  }

  removeBigDeals();
  expectTheWholeReportAgain(whole);
}

// Cash Flow over a procedure that gives its amounts as floating-point numbers, as a
// procedure of a site's own may, one of them beyond the range of an amount: the
// procedure returns it, and the window cannot take it. The window keeps the rows it had
// built before that row (the first currency's days and summary) and says so once with
// error 6; with the procedure's own body back, a refresh shows every row again.
class UntakenResultTest : public OverflowWindowsTest {};

TEST_P(UntakenResultTest, TheWindowKeepsTheRowsSoFarAndShowsErrorSixOnce) {
  const std::vector<Row> whole = openTheWholeReport();
  AnalysisView* view = control->BoundView();

  // The procedure's rows: two days of USD and its summary, then a day of EUR whose flow
  // is 10^18.
  kv::ado::Connection c;
  c.open(ownerConnection());
  c.execute(QStringLiteral("DROP TABLE IF EXISTS kv_TestCashFlow"));
  c.execute(QStringLiteral("CREATE TABLE kv_TestCashFlow (n INTEGER, Ccy INTEGER, ValDate DATE, Daily FLOAT, Cumulated FLOAT, "
                           "Deals INTEGER, Summary INTEGER)"));
  if (server()) c.execute(QStringLiteral("GRANT SELECT ON kv_TestCashFlow TO korvane_dealer"));
  const auto day = [](int d) { return kv::Value(kv::Date::fromSerial(kv::Date::today().day() + d)); };
  const kv::Value none = kv::Value::null();
  const std::vector<kv::Value> flows[] = {{1, 840, day(1), 100.0, 100.0, 1, 0},   {2, 840, day(2), -40.0, 60.0, 1, 0},
                                          {3, 840, none, 60.0, 60.0, 2, 2},       {4, 978, day(1), 1e18, 1e18, 1, 0},
                                          {5, 978, none, 1e18, 1e18, 1, 2}};
  for (const std::vector<kv::Value>& flow : flows) c.execute(QStringLiteral("INSERT INTO kv_TestCashFlow VALUES (?, ?, ?, ?, ?, ?, ?)"), flow);
  {
    const kvtest::ReplacedProcedure replaced(
        ownerConnection(), QStringLiteral("cnt_CashFlow"),
        server() ? QStringLiteral("DECLARE c1 refcursor; c2 refcursor;\nBEGIN\n"
                                  "OPEN c1 FOR SELECT ccy AS \"Ccy\", valdate AS \"ValDate\", daily AS \"Daily\", cumulated AS "
                                  "\"Cumulated\", deals AS \"Deals\", summary AS \"Summary\" FROM kv_TestCashFlow ORDER BY n;\n"
                                  "OPEN c2 FOR SELECT dealid AS \"TradeID\" FROM tickets WHERE false;\n"
                                  "\"@RESULTS\" := ARRAY[c1, c2];\n\"@RETURN_VALUE\" := 0;\nEND")
                 : QStringLiteral("SELECT Ccy, ValDate, Daily, Cumulated, Deals, Summary FROM kv_TestCashFlow ORDER BY n;\n"
                                  "SELECT DealID AS TradeID FROM Tickets WHERE 0 = 1"));
    messages.clear();
    refreshAndWait();
  }
  const std::vector<Row> kept = rowsOf(view);
  ASSERT_EQ(messages.size(), 1) << "the window shows " << kept.size() << " rows and the messages: "
                                << messages.join(QLatin1Char('\n')).toStdString();
  const QRegularExpression errorSix(QStringLiteral("^Error Return Information\\. Error number: 6\r\\S"));
  EXPECT_TRUE(errorSix.match(messages.front()).hasMatch()) << messages.front().toStdString();
  EXPECT_TRUE(control->isEnabled());
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].group, QStringLiteral("840")) << "row " << i + 1;
    EXPECT_EQ(kept[i].summary, i == 2) << "row " << i + 1;
  }
  EXPECT_EQ(control->mainTable()->itemCount(), 3);

  c.execute(QStringLiteral("DROP TABLE kv_TestCashFlow"));
  expectTheWholeReportAgain(whole);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, OverflowWindowsTest,
                         ::testing::Combine(::testing::Values(kv::ado::Engine::SQLite, kv::ado::Engine::PostgreSQL),
                                            ::testing::ValuesIn(kWindows)),
                         [](const auto& info) {
                           return std::string(kv::ado::engineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(BothEngines, UntakenResultTest,
                         ::testing::Combine(::testing::Values(kv::ado::Engine::SQLite, kv::ado::Engine::PostgreSQL),
                                            ::testing::Values(kCashFlow)),
                         [](const auto& info) { return std::string(kv::ado::engineName(std::get<0>(info.param))) + "_cash_flow"; });

}  // namespace
