// A query that fails after its first rows, on both engines and along every path a
// caller takes (a statement or a procedure, waited for or completed through the event
// queue as the report views run theirs, the procedure's only or second result set):
// an overflow on the fifth row, and a time-out while the rows stream in, each give the
// error and no rows, never the rows read before it handed over as if they were the
// whole result, nor output parameters of the failed run. The same connection then runs
// the same query to its end.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <optional>
#include <tuple>

#include "ado/command.h"
#include "ado/connection.h"
#include "bothengines.h"

using namespace kv::ado;

namespace {

enum class Fault { Overflow, Timeout };
// A procedure's second result set fails after the first came whole.
enum class Path { Statement, AsyncStatement, Procedure, AsyncProcedure, SecondSet, AsyncSecondSet };

bool isAsync(Path p) { return p == Path::AsyncStatement || p == Path::AsyncProcedure || p == Path::AsyncSecondSet; }
bool isSecondSet(Path p) { return p == Path::SecondSet || p == Path::AsyncSecondSet; }

const char* const kPathNames[] = {"statement", "async_statement", "procedure", "async_procedure", "second_set",
                                  "async_second_set"};
void PrintTo(Fault f, std::ostream* os) { *os << (f == Fault::Overflow ? "overflow on row 5" : "time-out midway"); }
void PrintTo(Path p, std::ostream* os) { *os << kPathNames[static_cast<int>(p)]; }

// Every query gives the numbers 1 to 10 in column N when its argument is harmless.
constexpr qint64 kRows = 10;

// The query of a fault with `arg` in the place of its argument. Overflow: the row
// whose number is the argument overflows a 64-bit integer. Time-out: the argument is
// the number of rows, which after the tenth come slowly (the server) or by millions
// a second without end (the embedded database).
QString faultQuery(Fault fault, bool server, const QString& arg) {
  if (fault == Fault::Overflow)
    return server ? QStringLiteral("SELECT x AS \"N\", CASE WHEN x = %1 THEN 9223372036854775807 + x ELSE x END AS \"V\""
                                   " FROM generate_series(1::bigint, 10) x")
                        .arg(arg)
                  : QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10)"
                                   " SELECT x AS N, CASE WHEN x = %1 THEN abs(x - x - 9223372036854775807 - 1) ELSE x END AS V"
                                   " FROM c")
                        .arg(arg);
  return server ? QStringLiteral("SELECT x AS \"N\" FROM generate_series(1::bigint, %1) x WHERE kv_pause(x)").arg(arg)
                : QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %1)"
                                 " SELECT x AS N FROM c")
                      .arg(arg);
}

// The argument that makes the query fail, and the one that lets it end.
qint64 faultArgument(Fault fault) { return fault == Fault::Overflow ? 5 : 1000000000000LL; }
qint64 harmlessArgument(Fault fault) { return fault == Fault::Overflow ? 99 : kRows; }

// What a run gave its caller: the error (thrown, or with the completion) and the rows.
struct Outcome {
  std::optional<kv::AutomationError> error;
  RecordsetPtr rows;
  int status = 0;  // of the completion
  qint64 ms = 0;
  kv::Value seen;  // the output parameter of the procedure with two result sets
};

int rowCount(const RecordsetPtr& rs) { return rs && rs->state() == adStateOpen ? rs->recordCount() : 0; }

class PartialResultTest : public kvtest::BothEnginesTest,
                          public ::testing::WithParamInterface<std::tuple<Engine, Fault, Path>> {
 protected:
  void SetUp() override {
    const auto [engine, fault, path] = GetParam();
    useEngine(engine);
    if (HasFatalFailure() || IsSkipped()) return;
    // The server's slow rows: each after the tenth takes a quarter of a second.
    setUpWith({}, QStringLiteral("CREATE FUNCTION kv_pause(x bigint) RETURNS boolean LANGUAGE plpgsql AS $$"
                                 " BEGIN IF x > 10 THEN PERFORM pg_sleep(0.25); END IF; RETURN true; END $$"));
    installProcedure(QStringLiteral("Rows"), {parameter("@Arg", adBigInt)}, {QStringLiteral("bigint")},
                     faultQuery(fault, false, QStringLiteral("@Arg")),
                     openCursor(faultQuery(fault, true, QStringLiteral("\"@Arg\""))));
    // An output parameter, a result set of one row, then the query of the case.
    installProcedure(QStringLiteral("TwoSets"), {parameter("@Arg", adBigInt), parameter("@Seen", adInteger, adParamOutput)},
                     {QStringLiteral("bigint"), QStringLiteral("integer")},
                     QStringLiteral("SET @Seen = 1; SELECT 1 AS Head; ") + faultQuery(fault, false, QStringLiteral("@Arg")),
                     QStringLiteral("\"@Seen\" := 1; OPEN a FOR SELECT 1 AS \"Head\"; OPEN b FOR %1; \"@RESULTS\" := ARRAY[a, b];")
                         .arg(faultQuery(fault, true, QStringLiteral("\"@Arg\""))));
  }

  // Runs the query of the case with `arg` along the path of the case, with a command
  // time-out of one second.
  Outcome run(Connection& c, qint64 arg) {
    const auto [engine, fault, path] = GetParam();
    const bool async = isAsync(path);
    const int options = async ? adAsyncExecute : adOptionUnspecified;
    Outcome o;
    QSignalSpy spy(&c, &Connection::ExecuteComplete);
    Command cmd;
    QElapsedTimer clock;
    clock.start();
    try {
      if (path == Path::Statement || path == Path::AsyncStatement) {
        c.setCommandTimeout(1);
        o.rows = c.execute(faultQuery(fault, server(), QStringLiteral("?")), {kv::Value(arg)}, nullptr, options);
      } else {
        cmd.setCommandType(adCmdStoredProc);
        cmd.setCommandText(isSecondSet(path) ? QStringLiteral("TwoSets") : QStringLiteral("Rows"));
        cmd.setCommandTimeout(1);
        cmd.setActiveConnection(&c);
        cmd.parameters().refresh();
        cmd.parameters()[QStringLiteral("@Arg")].setValue(kv::Value(arg));
        if (isSecondSet(path)) cmd.parameters()[QStringLiteral("@Seen")].setValue(kv::Value(std::int32_t(-1)));
        o.rows = cmd.execute(nullptr, options);
      }
    } catch (const kv::AutomationError& e) {
      o.error = e;
    }
    if (async && !o.error) {
      if (!spy.wait(20000)) {
        ADD_FAILURE() << "the run never completed";
        return o;
      }
      const QList<QVariant> done = spy.takeFirst();
      if (const ErrorPtr e = done.at(1).value<ErrorPtr>()) o.error = *e;
      o.status = done.at(2).toInt();
      o.rows = done.at(4).value<RecordsetPtr>();
    }
    o.ms = clock.elapsed();
    if (isSecondSet(path)) o.seen = cmd.parameters()[QStringLiteral("@Seen")].value();
    return o;
  }
};

TEST_P(PartialResultTest, AFailureAfterTheFirstRowsGivesTheErrorAndNoRows) {
  const auto [engine, fault, path] = GetParam();
  const bool async = isAsync(path);
  Connection c;
  c.open(connectionString());

  const Outcome failed = run(c, faultArgument(fault));
  ASSERT_TRUE(failed.error) << "no error: the run handed over " << rowCount(failed.rows)
                            << " rows as its whole result after " << failed.ms << " ms";
  if (fault == Fault::Overflow) {
    EXPECT_EQ(failed.error->number(), dberr::SqlError) << failed.error->description().toStdString();
    const QString text = failed.error->description();
    EXPECT_TRUE(text.contains(QStringLiteral("integer overflow")) || text.contains(QStringLiteral("bigint out of range")))
        << text.toStdString();
  } else {
    EXPECT_EQ(failed.error->number(), dberr::Timeout) << failed.error->description().toStdString();
    EXPECT_EQ(failed.error->description(), QStringLiteral("Query timeout expired."));
    EXPECT_LT(failed.ms, 10000);
  }
  if (async) {
    EXPECT_EQ(failed.status, adStatusErrorsOccurred);
    ASSERT_TRUE(failed.rows) << "the completion carries no recordset";
    EXPECT_EQ(failed.rows->state(), adStateClosed) << "the completion carries " << rowCount(failed.rows) << " rows";
  } else {
    EXPECT_FALSE(failed.rows);
  }
  // Nor does an output parameter take a value from the failed run.
  if (isSecondSet(path)) {
    EXPECT_EQ(failed.seen.toInt32(), -1);
  }
  EXPECT_EQ(c.state(), adStateOpen);

  // The same query, let end, gives its rows in order on the same connection.
  const Outcome whole = run(c, harmlessArgument(fault));
  ASSERT_FALSE(whole.error) << whole.error->description().toStdString();
  RecordsetPtr rows = whole.rows;
  if (isSecondSet(path)) {
    ASSERT_EQ(rowCount(rows), 1);
    rows = rows->nextRecordset();
    EXPECT_EQ(whole.seen.toInt32(), 1);
  }
  ASSERT_EQ(rowCount(rows), kRows);
  qint64 n = 0;
  for (rows->moveFirst(); !rows->eof(); rows->moveNext()) EXPECT_EQ(rows->value(QStringLiteral("N")).toInt64(), ++n);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Engine, Fault, Path>>& info) {
  const auto [engine, fault, path] = info.param;
  return std::string(kvtest::engineName(engine)) + (fault == Fault::Overflow ? "_overflow_on_row_5_" : "_timeout_midway_") +
         kPathNames[static_cast<int>(path)];
}

INSTANTIATE_TEST_SUITE_P(BothEngines, PartialResultTest,
                         ::testing::Combine(::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                                            ::testing::Values(Fault::Overflow, Fault::Timeout),
                                            ::testing::Values(Path::Statement, Path::AsyncStatement, Path::Procedure,
                                                              Path::AsyncProcedure, Path::SecondSet, Path::AsyncSecondSet)),
                         caseName);

}  // namespace
