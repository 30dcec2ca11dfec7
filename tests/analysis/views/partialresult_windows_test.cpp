// A report whose query fails after its first rows, as the user sees it in the real
// control on both engines: the "Currency Pairs" window's procedure returns the rows of
// a table of deal rows, and fails on its fifth row (an overflow) or, on the server,
// times out while its rows come slowly. The window shows one message and no rows,
// never the rows read before the failure as if they were the report; the next refresh
// without the fault shows the whole report again.
//
// (The embedded database's time-out is the command's own, 20 minutes for a view: the
// connection tests time a query out in the middle of its rows on both engines.)

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <sqlite3.h>

#include <memory>

#include "ado/connection.h"
#include "analysisservices/services.h"
#include "controlfixture.h"
#include "database/demodata.h"
#include "pgdeals.h"
#include "testenv.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;

namespace {

enum class Fault { None, OverflowOnRow5, TimeoutMidway };

struct WindowFaultCase {
  const char* name;
  kv::ado::Engine engine;
  Fault fault;
  const char* says;  // what the message tells
};

void PrintTo(const WindowFaultCase& c, std::ostream* os) { *os << c.name; }

const char* const kColumns = "PairCcy, TicketNum, ConfName, Bank1ID, Rate, TCID, DealTime, Status, Volume, Volume2, ValDate, ValDate2";

// The embedded database: a copy of the windows' demo database whose cnt_OpenPosition
// returns the first 200 deal rows of kv_TestRows, failing on the row kv_TestFault names.
QString embeddedCopy() {
  static QString path;
  if (!path.isEmpty()) return path;
  path = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("partial_results.db"));
  const QString good = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("windows.db"));
  kv::ado::Connection c;
  c.open(kv::db::connectionStringFor(good));
  c.execute(QStringLiteral("VACUUM INTO ?"), {kv::Value(path)});
  c.close();
  c.open(kv::db::connectionStringFor(path));
  // The rows keep the declared types of the deal columns they come from.
  const QStringList from = {"PairCcy", "TicketNum", "ConfName", "Bank1ID", "ExchRate1", "TCID", "DealTime", "Status",
                            "Volume1", "VolumeP1C2", "ValDateP1C1", "ValDateP1C2"};
  const QStringList names = QString::fromLatin1(kColumns).split(QStringLiteral(", "));
  QStringList columns;
  for (int i = 0; i < from.size(); ++i)
    columns << names[i] + QLatin1Char(' ') +
                   c.execute(QStringLiteral("SELECT type FROM pragma_table_info('Tickets') WHERE name = ?"), {kv::Value(from[i])})
                       ->value(0)
                       .toString()
                       .remove(QStringLiteral(" NOT NULL"));
  c.execute(QStringLiteral("CREATE TABLE kv_TestRows (%1);"
                           "INSERT INTO kv_TestRows SELECT %2 FROM Tickets WHERE PairCcy IS NOT NULL"
                           " ORDER BY PairCcy, TicketNum LIMIT 200;"
                           "CREATE TABLE kv_TestFault (FailAt INT); INSERT INTO kv_TestFault VALUES (0);")
                .arg(columns.join(QStringLiteral(", ")), from.join(QStringLiteral(", "))));
  c.execute(QStringLiteral("UPDATE kv_Procedures SET Native = 0, Body = ? WHERE Name = 'cnt_OpenPosition'"),
            {kv::Value(QStringLiteral("SELECT %1 FROM kv_TestRows WHERE CASE WHEN rowid = (SELECT FailAt FROM kv_TestFault)"
                                      " THEN abs(rowid - rowid - 9223372036854775807 - 1) ELSE 1 END")
                           .arg(QLatin1String(kColumns)))});
  return path;
}

// The server: a database of the test with the demo deals, a dealer, and the same
// procedure over kv_test_rows; kv_test_fault names the failing row, the first slow
// row and the time-out the procedure sets for its own transaction.
struct ServerCopy {
  kvtest::PgDatabase db;
  QString dealer;
  ServerCopy() {
    kv::db::DemoOptions o;
    o.liveDeals = 400;
    o.archiveDeals = 10;
    dealer = kvtest::fillWithDemoDeals(db, QStringLiteral("kvpart"), o);
    kv::ado::Connection admin;
    admin.open(db.connectionString());
    QStringList quoted;
    for (const QString& name : QString::fromLatin1(kColumns).split(QStringLiteral(", "))) quoted << QLatin1Char('"') + name + QLatin1Char('"');
    admin.execute(QStringLiteral(
        "CREATE TABLE kv_test_rows AS SELECT row_number() OVER (ORDER BY pairccy, ticketnum) AS n, pairccy AS \"PairCcy\","
        " ticketnum AS \"TicketNum\", confname AS \"ConfName\", bank1id AS \"Bank1ID\", exchrate1 AS \"Rate\", tcid AS \"TCID\","
        " dealtime AS \"DealTime\", status AS \"Status\", volume1 AS \"Volume\", volumep1c2 AS \"Volume2\","
        " valdatep1c1 AS \"ValDate\", valdatep1c2 AS \"ValDate2\" FROM tickets WHERE pairccy IS NOT NULL"
        " ORDER BY pairccy, ticketnum LIMIT 200;"
        "CREATE TABLE kv_test_fault (fail_at bigint, slow_from bigint, timeout_ms integer);"
        "INSERT INTO kv_test_fault VALUES (0, NULL, NULL);"
        "CREATE FUNCTION kv_test_row(i bigint) RETURNS boolean LANGUAGE plpgsql AS $$"
        " DECLARE f kv_test_fault; BEGIN SELECT * INTO f FROM kv_test_fault;"
        " IF i = f.fail_at THEN RETURN 9223372036854775807 + i > 0; END IF;"
        " IF i >= f.slow_from THEN PERFORM pg_sleep(0.25); END IF; RETURN true; END $$;"
        "CREATE OR REPLACE FUNCTION \"cnt_OpenPosition\"(\"@UserName\" varchar, \"@DateReport\" timestamp DEFAULT NULL,"
        "  OUT \"@RETURN_VALUE\" integer, OUT \"@RESULTS\" refcursor[]) LANGUAGE plpgsql AS $$"
        " DECLARE c1 refcursor; f kv_test_fault; BEGIN SELECT * INTO f FROM kv_test_fault;"
        " IF f.timeout_ms IS NOT NULL THEN PERFORM set_config('statement_timeout', f.timeout_ms::text, true); END IF;"
        " OPEN c1 FOR SELECT %1 FROM kv_test_rows WHERE kv_test_row(n);"
        " \"@RESULTS\" := ARRAY[c1]; \"@RETURN_VALUE\" := 0; END $$;"
        "GRANT SELECT ON kv_test_rows, kv_test_fault TO korvane_dealer;"
        "GRANT EXECUTE ON FUNCTION kv_test_row(bigint) TO korvane_dealer;")
                      .arg(quoted.join(QStringLiteral(", "))));
  }
};

std::unique_ptr<ServerCopy>& serverCopy() {
  static std::unique_ptr<ServerCopy> copy;
  return copy;
}

class PartialResultWindowsTest : public kvtest::PositionWindowsTest, public ::testing::WithParamInterface<WindowFaultCase> {
 protected:
  static void TearDownTestSuite() { serverCopy().reset(); }
  bool server() const { return GetParam().engine == kv::ado::Engine::PostgreSQL; }
  void useDatabase() override {
    if (server()) {
      kvtest::logOnToServerCopy(serverCopy());
    } else {
      kvtest::useDemoDatabase(QStringLiteral("windows.db"), 6000);
      UserContext::instance().setConnectionString(kv::db::connectionStringFor(embeddedCopy()));
    }
  }
  void SetUp() override {
    if (server()) KV_REQUIRE_PG();
    kvtest::PositionWindowsTest::SetUp();
  }
  void TearDown() override {
    if (control) kvtest::PositionWindowsTest::TearDown();
    UserContext::instance().setConnectionString(QString());
  }
  void setFault(Fault fault) {
    kv::ado::Connection c;
    if (server()) {
      c.open(serverCopy()->db.connectionString());
      const bool slow = fault == Fault::TimeoutMidway;
      c.execute(QStringLiteral("UPDATE kv_test_fault SET fail_at = ?, slow_from = ?, timeout_ms = ?"),
                {kv::Value(std::int64_t(fault == Fault::OverflowOnRow5 ? 5 : 0)),
                 slow ? kv::Value(std::int64_t(5)) : kv::Value::null(), slow ? kv::Value(1000) : kv::Value::null()});
    } else {
      c.open(kv::db::connectionStringFor(embeddedCopy()));
      c.execute(QStringLiteral("UPDATE kv_TestFault SET FailAt = ?"), {kv::Value(fault == Fault::OverflowOnRow5 ? 5 : 0)});
    }
  }
};

TEST_P(PartialResultWindowsTest, TheWindowShowsTheErrorAndNoRows) {
  const WindowFaultCase& c = GetParam();
  setFault(Fault::None);
  open(kmOpenPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All")));
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  AnalysisView* view = control->BoundView();
  const int deals = view->NumDeal(), shown = control->mainTable()->itemCount();
  ASSERT_EQ(deals, 200) << "the procedure's rows did not reach the window";

  setFault(c.fault);
  messages.clear();
  refreshAndWait();
  EXPECT_TRUE(control->isEnabled());
  ASSERT_EQ(messages.size(), 1) << "the window shows " << view->NumDeal() << " deals in "
                                << control->mainTable()->itemCount() << " rows and the messages: "
                                << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Error Return Information\\. Error number: -?\\d+\r.*") +
                                 QRegularExpression::escape(QLatin1String(c.says)))
                  .match(messages.front())
                  .hasMatch())
      << messages.front().toStdString();
  EXPECT_EQ(view->NumDeal(), 0);
  EXPECT_EQ(view->NumTable(), 0);
  EXPECT_EQ(control->mainTable()->itemCount(), 0);
  EXPECT_FALSE(control->mainMenu()->tool(QStringLiteral("ID_PrintAll"))->enabled());
  QTest::qWait(50);
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("partial_result_%1").arg(QLatin1String(c.name)))));

  // The same window without the fault shows the whole report again.
  setFault(Fault::None);
  messages.clear();
  refreshAndWait();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(view->NumDeal(), deals);
  EXPECT_EQ(control->mainTable()->itemCount(), shown);
}

INSTANTIATE_TEST_SUITE_P(
    BothEngines, PartialResultWindowsTest,
    ::testing::Values(WindowFaultCase{"embedded_overflow_on_row_5", kv::ado::Engine::SQLite, Fault::OverflowOnRow5, "integer overflow"},
                      WindowFaultCase{"server_overflow_on_row_5", kv::ado::Engine::PostgreSQL, Fault::OverflowOnRow5, "bigint out of range"},
                      WindowFaultCase{"server_timeout_midway", kv::ado::Engine::PostgreSQL, Fault::TimeoutMidway, "Query timeout expired."}),
    [](const ::testing::TestParamInfo<WindowFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
