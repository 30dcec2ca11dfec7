// Stored-procedure commands: parameter refresh, names, types, defaults, output
// parameters, return values, several result sets, native bodies, asynchronous runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ado/catalogue.h"
#include "ado/command.h"
#include "ado/connection.h"
#include "ado/statementcache.h"

using namespace kv::ado;

namespace {

// Builds one declared parameter. Without a fourth argument the default value stays a
// default-constructed kv::Value; WriteTwice's @What is declared that way, and the test at 265
// expects a run that leaves it unset to fail, while parameters given a default (even
// kv::Value::null(), as @Code) may be left out.
ProcedureParameter param(const char* name, DataType t, ParameterDirection d = adParamInput, kv::Value def = {}) {
  ProcedureParameter p;
  p.name = QLatin1String(name);
  p.type = t;
  p.direction = d;
  p.defaultValue = std::move(def);
  return p;
}

// Each test gets a fresh SQLite file holding the Ccy and Log tables and five catalogue procedures,
// with NativeSquare's body registered in the process, and conn_ opened on it; commands from
// command() all share conn_.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("p.db"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
    // Three currencies, 826 GBP, 840 USD and 978 EUR, which the tests' worked numbers rely on; Log
    // starts empty, so a row count of 0 later proves a run wrote nothing.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Ccy (ID INT PRIMARY KEY, Code NVARCHAR(3), Rate FLOAT);"
                           "INSERT INTO Ccy VALUES (840, 'USD', 1.0), (978, 'EUR', 1.08), (826, 'GBP', 1.27);"
                           "CREATE TABLE Log (Who NVARCHAR(50), What NVARCHAR(50));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ProcedureDefinition report;
    report.name = QStringLiteral("Report");
    // For @MinID 830, @Code EUR and @Count 10 the body gives rows 840 and 978, then EUR with rate
    // 1.08, @Total 1.0 + 1.08 = 2.08, @Count 10 + 2 = 12 and a return value of 0; with every
    // default it gives all three rows, an empty second result (Code = NULL matches no row), @Count
    // 3 and a return value of 1.
    report.parameters = {param("@MinID", adInteger, adParamInput, kv::Value(std::int32_t(0))),
                         param("@Code", adVarWChar, adParamInput, kv::Value::null()),
                         param("@Total", adDouble, adParamOutput), param("@Count", adInteger, adParamInputOutput, kv::Value(std::int32_t(0)))};
    report.body = QStringLiteral(
        "SELECT ID, Code FROM Ccy WHERE ID >= @MinID ORDER BY ID;\n"
        "-- second result: one currency by code\n"
        "SELECT Code, Rate FROM Ccy WHERE Code = @Code;\n"
        "SET @Total = (SELECT sum(Rate) FROM Ccy WHERE ID >= @MinID);\n"
        "SET @Count = @Count + (SELECT count(*) FROM Ccy WHERE ID >= @MinID);\n"
        "RETURN CASE WHEN @Code IS NULL THEN 1 ELSE 0 END");
    Catalogue::install(db, report);

    ProcedureDefinition write;
    write.name = QStringLiteral("WriteTwice");
    // @What has no default, so it is required; @Fail defaults to false, so only the tests that set
    // it take the failing branch.
    write.parameters = {param("@What", adVarWChar), param("@Fail", adBoolean, adParamInput, kv::Value(false))};
    // Size 12 caps @What: the test expects 13 characters to be refused whole with DataConversion
    // and 12 to be stored unchanged.
    write.parameters[0].size = 12;
    // The failing SELECT sits between the two inserts, so the test at 380 can show that the first
    // insert is undone when a later statement of the body fails; kv_user() yields the User ID of
    // the connection string, tester.
    write.body = QStringLiteral(
        "INSERT INTO Log (Who, What) VALUES (kv_user(), @What);"
        "IF (@Fail) SELECT * FROM NoSuchTable;"
        "INSERT INTO Log (Who, What) VALUES (kv_user(), @What || ';second')");
    Catalogue::install(db, write);

    ProcedureDefinition native;
    native.name = QStringLiteral("NativeSquare");
    // A native procedure has no SQL body: its code is what registerNative supplies for the name at
    // 201.
    native.native = true;
    native.parameters = {param("@X", adInteger), param("@Square", adInteger, adParamOutput)};
    Catalogue::install(db, native);

    ProcedureDefinition slow;
    slow.name = QStringLiteral("Slow");
    // The recursive CTE has no stop condition, so this run never ends by itself; it is only
    // started asynchronously, for a later run to replace.
    slow.body = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    Catalogue::install(db, slow);

    // Native, but no body is ever registered under this name, so running it is expected to fail
    // with an error that mentions the native body.
    ProcedureDefinition ghost;
    ghost.name = QStringLiteral("GhostNative");
    ghost.native = true;
    Catalogue::install(db, ghost);
    sqlite3_close(db);

    // Registered after the file is closed and again in every SetUp, which also undoes the
    // replacement made at 531. The lookup of "Square" without @ works because parameter names
    // match without the prefix. For X = 830 the query returns 840 and 978, so two rows with USD
    // first, and the return value is 5.
    Catalogue::registerNative(QStringLiteral("NativeSquare"), [](ProcedureContext& ctx) {
      const std::int32_t x = ctx.param(QStringLiteral("@X")).toInt32();
      ctx.setParam(QStringLiteral("Square"), kv::Value(x * x));
      ctx.addResult(ctx.query(QStringLiteral("SELECT Code FROM Ccy WHERE ID > ? ORDER BY ID"), {kv::Value(x)}));
      ctx.returnValue = kv::Value(std::int32_t(5));
    });
    // User ID=tester is the name kv_user() writes into Log.
    conn_.open(QStringLiteral("Provider=SQLite;Data Source=%1;User ID=tester").arg(path_));
  }

  // Commands are stored-procedure calls on the fixture's connection; the name is passed as given,
  // so its case is only settled by the procedure lookup.
  std::unique_ptr<Command> command(const char* name) {
    auto c = std::make_unique<Command>();
    c->setCommandType(adCmdStoredProc);
    c->setCommandText(QLatin1String(name));
    c->setActiveConnection(&conn_);
    return c;
  }

  QTemporaryDir dir_;
  QString path_;
  Connection conn_;
};

}  // namespace

// Report declares four parameters; refresh adds @RETURN_VALUE in front, so the count is 5 and the
// declared ones sit at 1 to 4 in declaration order.
TEST_F(CommandTest, RefreshListsTheReturnValueFirstThenTheParametersInOrder) {
  auto c = command("report");  // names without regard to case
  c->parameters().refresh();
  ASSERT_EQ(c->parameters().count(), 5);
  EXPECT_EQ(c->parameters()[0].name(), QStringLiteral("@RETURN_VALUE"));
  EXPECT_EQ(c->parameters()[0].direction(), adParamReturnValue);
  EXPECT_EQ(c->parameters()[1].name(), QStringLiteral("@MinID"));
  EXPECT_EQ(c->parameters()[2].type(), adVarWChar);
  EXPECT_EQ(c->parameters()[3].direction(), adParamOutput);
  // "minid" and "@MinID" must resolve to the same Parameter object, so lookup ignores both case
  // and the @ prefix.
  EXPECT_EQ(&c->parameters()[QStringLiteral("minid")], c->parameters().find(QStringLiteral("@MinID")));
}

TEST_F(CommandTest, BadNamesTypesAndProceduresAreClearErrors) {
  auto c = command("Report");
  c->parameters().refresh();
  try {
    // An unknown name throws ItemNotFound naming it, rather than adding a parameter.
    c->parameters()[QStringLiteral("@NoSuch")].setValue(kv::Value(1));
    FAIL();
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), adoerr::ItemNotFound);
    EXPECT_TRUE(e.description().contains(QStringLiteral("@NoSuch")));
  }
  // setValue accepts a text for an integer parameter; conversion happens only at execute, which is
  // where the DataConversion error naming both the parameter and the procedure is expected.
  c->parameters()[QStringLiteral("@MinID")].setValue(kv::Value(QStringLiteral("eight hundred")));
  try {
    c->execute();
    FAIL();
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), adoerr::DataConversion);
    EXPECT_TRUE(e.description().contains(QStringLiteral("@MinID")));
    EXPECT_TRUE(e.description().contains(QStringLiteral("Report")));
  }
  // A missing procedure fails both at refresh and at execute.
  auto missing = command("NoSuchProc");
  try {
    missing->parameters().refresh();
    FAIL();
  } catch (const kv::AutomationError& e) {
    EXPECT_TRUE(e.description().contains(QStringLiteral("Could not find stored procedure 'NoSuchProc'")));
  }
  EXPECT_THROW(missing->execute(), kv::AutomationError);
  // A required parameter left out, and one appended that the procedure lacks.
  auto w = command("WriteTwice");
  w->parameters().refresh();
  EXPECT_THROW(w->execute(), kv::AutomationError);
  // Parameters appended by hand, without refresh, are checked against the declaration at execute:
  // @Whom is not declared, so the run throws.
  auto extra = command("WriteTwice");
  extra->parameters().append(Parameter(QStringLiteral("@What"), adVarWChar, adParamInput, 0, kv::Value(QStringLiteral("x"))));
  extra->parameters().append(Parameter(QStringLiteral("@Whom"), adVarWChar, adParamInput, 0, kv::Value(QStringLiteral("y"))));
  EXPECT_THROW(extra->execute(), kv::AutomationError);
  // Neither failing run wrote a Log row.
  EXPECT_EQ(conn_.execute(QStringLiteral("SELECT count(*) FROM Log"))->value(0).toInt32(), 0);
  // A text longer than the parameter holds (12) is refused whole, never cut; one of
  // 12 goes through as it is.
  auto sized = command("WriteTwice");
  sized->parameters().refresh();
  EXPECT_EQ(sized->parameters()[QStringLiteral("@What")].size(), 12);
  // "thirteen ch." has 12 characters, so adding "!" gives 13, one over the size, and the exact
  // error text is checked.
  sized->parameters()[QStringLiteral("@What")].setValue(kv::Value(QStringLiteral("thirteen ch.")  + QStringLiteral("!")));
  try {
    sized->execute();
    FAIL();
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), adoerr::DataConversion);
    EXPECT_EQ(e.description(), QStringLiteral("Parameter @What of procedure WriteTwice holds at most 12 characters; the text sent has 13."));
  }
  EXPECT_EQ(conn_.execute(QStringLiteral("SELECT count(*) FROM Log"))->value(0).toInt32(), 0);
  sized->parameters()[QStringLiteral("@What")].setValue(kv::Value(QStringLiteral("twelve chars")));
  sized->execute();
  EXPECT_EQ(conn_.execute(QStringLiteral("SELECT What FROM Log ORDER BY rowid"))->value(0).toString(), QStringLiteral("twelve chars"));
}

TEST_F(CommandTest, SeveralResultSetsOutputParametersAndReturnValue) {
  auto c = command("Report");
  c->parameters().refresh();
  c->parameters()[QStringLiteral("@MinID")].setValue(kv::Value(std::int32_t(830)));
  // "Code" without the @ is found too, the same rule as at 234.
  c->parameters()[QStringLiteral("Code")].setValue(kv::Value(QStringLiteral("EUR")));
  c->parameters()[QStringLiteral("@Count")].setValue(kv::Value(std::int32_t(10)));
  RecordsetPtr first = c->execute();
  ASSERT_EQ(first->recordCount(), 2);
  EXPECT_EQ(first->value(QStringLiteral("Code")).toString(), QStringLiteral("USD"));
  RecordsetPtr second = first->nextRecordset();
  ASSERT_TRUE(second);
  // The second result set holds only EUR, because @Code selects a single currency.
  EXPECT_EQ(second->value(QStringLiteral("Rate")).toDouble(), 1.08);
  EXPECT_FALSE(second->nextRecordset());
  // EXPECT_DOUBLE_EQ, since 1.0 + 1.08 is summed in floating point by the database.
  EXPECT_DOUBLE_EQ(c->parameters()[QStringLiteral("@Total")].value().toDouble(), 2.08);
  EXPECT_EQ(c->parameters()[QStringLiteral("@Count")].value().toInt32(), 12);
  // Index 0 is @RETURN_VALUE; 0 because a code was sent.
  EXPECT_EQ(c->parameters()[0].value().toInt32(), 0);

  // Defaults for what is not sent: every currency, no code, return value 1.
  auto d = command("Report");
  d->parameters().refresh();
  RecordsetPtr all = d->execute();
  EXPECT_EQ(all->recordCount(), 3);
  // The second result is present even when it has no rows, because @Code left null matches
  // nothing.
  EXPECT_EQ(all->nextRecordset()->recordCount(), 0);
  EXPECT_EQ(d->parameters()[0].value().toInt32(), 1);
  EXPECT_EQ(d->parameters()[QStringLiteral("@Count")].value().toInt32(), 3);
}

TEST_F(CommandTest, ResultsAreClientSideCopies) {
  auto c = command("Report");
  c->parameters().refresh();
  RecordsetPtr first = c->execute();
  // The first result is now on USD: rows come ordered 826, 840, 978.
  first->moveNext();
  // The command runs again while the first result is walked, and the connection
  // closes; the first result is untouched.
  c->parameters()[QStringLiteral("@MinID")].setValue(kv::Value(std::int32_t(900)));
  // MinID 900 leaves only 978, so one row; the earlier recordset must not be affected by this
  // rerun or by the close at 329.
  RecordsetPtr again = c->execute();
  EXPECT_EQ(again->recordCount(), 1);
  conn_.close();
  EXPECT_EQ(first->value(QStringLiteral("Code")).toString(), QStringLiteral("USD"));
  first->moveNext();
  EXPECT_EQ(first->value(QStringLiteral("Code")).toString(), QStringLiteral("EUR"));
}

// Each text is widened from its UTF-8 bytes as the toolkit decodes them (a leading
// byte order mark dropped, a broken sequence replaced), also when a run of the same
// statement reserves for the size of the last one and the results grow and shrink.
TEST_F(CommandTest, TextsReadAsTheToolkitDecodesThemWhateverTheLastResultsSize) {
  // Ids 1 to 7 sort below every currency id. The expected text for each is QString::fromUtf8 of
  // the same bytes, so the reference is whatever the toolkit decodes, including for bytes that are
  // not valid UTF-8.
  const std::map<int, QByteArray> texts = {
      {1, QByteArray("Z\xc3\xbcrich \xe2\x82\xac")}, {2, QByteArray("\xef\xbb\xbf" "ABC")},
      {3, QByteArray("\xff" "A\xc3")}, {4, QByteArray("\xf0\x9f\x92\xb1 fx")}, {5, QByteArray(40000, 'w')},
      {6, QByteArray(20000, 'x') + QByteArray("\xc3\xa9")}, {7, QByteArray()}};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Ccy (ID, Code) VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
  for (const auto& [id, bytes] : texts) {
    sqlite3_bind_int(st, 1, id);
    // The explicit byte length and SQLITE_TRANSIENT make SQLite store a copy of exactly these
    // bytes, invalid ones included; reset lets the statement be bound again.
    sqlite3_bind_text(st, 2, bytes.constData(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Row 8 has a NULL code, which must come back null rather than as an empty text.
  sqlite3_exec(db, "INSERT INTO Ccy (ID, Code) VALUES (8, NULL)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::map<int, QString> expected = {{826, QStringLiteral("GBP")}, {840, QStringLiteral("USD")}, {978, QStringLiteral("EUR")}};
  for (const auto& [id, bytes] : texts) expected[id] = QString::fromUtf8(bytes);

  auto c = command("Report");
  c->parameters().refresh();
  // The @MinID values make the result size swing: 0 gives all 11 rows with the long texts, 900 one
  // row (978), 5 gives seven (5, 6, 7, 8 and the three currencies), so a reused statement sees its
  // results both grow and shrink.
  for (const int minId : {0, 900, 0, 5, 0}) {
    SCOPED_TRACE(minId);
    c->parameters()[QStringLiteral("@MinID")].setValue(kv::Value(std::int32_t(minId)));
    RecordsetPtr rs = c->execute();
    int rows = 0;
    for (; !rs->eof(); rs->moveNext(), ++rows) {
      const int id = rs->value(QStringLiteral("ID")).toInt32();
      const kv::Value code = rs->value(QStringLiteral("Code"));
      if (id == 8) {
        EXPECT_TRUE(code.isNull());
        continue;
      }
      EXPECT_EQ(code.toString(), expected.at(id)) << id;
    }
    // The expected row count is the number of map ids >= minId plus row 8 when 8 >= minId; for
    // minId 5 that is 6 + 1 = 7.
    EXPECT_EQ(rows, static_cast<int>(std::count_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first >= minId; })) +
                        (8 >= minId ? 1 : 0));
  }
}

TEST_F(CommandTest, AFailingBodyWritesNothing) {
  auto c = command("WriteTwice");
  c->parameters().refresh();
  // The quote in O'Brien checks that the value is bound rather than spliced into the SQL.
  c->parameters()[QStringLiteral("@What")].setValue(kv::Value(QStringLiteral("O'Brien")));
  c->parameters()[QStringLiteral("@Fail")].setValue(kv::Value(true));
  EXPECT_THROW(c->execute(), kv::AutomationError);
  // Nothing from the failed run remains, not even the first insert.
  EXPECT_EQ(conn_.execute(QStringLiteral("SELECT count(*) FROM Log"))->value(0).toInt32(), 0);
  c->parameters()[QStringLiteral("@Fail")].setValue(kv::Value(false));
  long affected = 0;
  // With no SELECT run, the result is a closed recordset rather than null, and affected counts
  // both inserts.
  RecordsetPtr none = c->execute(&affected);
  EXPECT_EQ(none->state(), adStateClosed);
  EXPECT_EQ(affected, 2);
  RecordsetPtr log = conn_.execute(QStringLiteral("SELECT Who, What FROM Log ORDER BY rowid"));
  EXPECT_EQ(log->value(0).toString(), QStringLiteral("tester"));
  EXPECT_EQ(log->value(1).toString(), QStringLiteral("O'Brien"));
}

TEST_F(CommandTest, NativeBodiesRunUnderTheSameRules) {
  auto c = command("NativeSquare");
  c->parameters().refresh();
  // A text value for the integer @X; the test expects it to be converted, giving 830 * 830 =
  // 688900.
  c->parameters()[QStringLiteral("@X")].setValue(kv::Value(QStringLiteral("830")));  // converted to the type
  RecordsetPtr rs = c->execute();
  EXPECT_EQ(c->parameters()[QStringLiteral("@Square")].value().toInt32(), 830 * 830);
  EXPECT_EQ(c->parameters()[0].value().toInt32(), 5);
  ASSERT_EQ(rs->recordCount(), 2);
  EXPECT_EQ(rs->value(0).toString(), QStringLiteral("USD"));
  try {
    // Run without refresh; the test expects the failure to come from the missing native body.
    command("GhostNative")->execute();
    FAIL();
  } catch (const kv::AutomationError& e) {
    EXPECT_TRUE(e.description().contains(QStringLiteral("native body")));
  }
}

TEST_F(CommandTest, AsyncCommandFillsOutputsBeforeItsCompletion) {
  auto c = command("Report");
  c->parameters().refresh();
  c->parameters()[QStringLiteral("@Code")].setValue(kv::Value(QStringLiteral("GBP")));
  int seenCount = -1;
  Command* seenCommand = nullptr;
  // The handler reads @Count from the command it is passed: with @MinID left at 0 the body adds 3
  // to 0, so the outputs must already be filled when the completion is delivered.
  QObject::connect(&conn_, &Connection::ExecuteComplete, [&](long, ErrorPtr e, int, Command* cmd, RecordsetPtr rs, Connection*) {
    EXPECT_FALSE(e);
    seenCommand = cmd;
    seenCount = cmd->parameters()[QStringLiteral("@Count")].value().toInt32();
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->recordCount(), 3);
    EXPECT_EQ(rs->nextRecordset()->value(0).toString(), QStringLiteral("GBP"));
  });
  QSignalSpy spy(&conn_, &Connection::ExecuteComplete);
  // An asynchronous execute returns no recordset; the result arrives only through ExecuteComplete.
  EXPECT_EQ(c->execute(nullptr, adAsyncExecute), nullptr);
  EXPECT_EQ(c->state(), adStateExecuting);
  // spy.wait runs the event loop, which lets the completion be delivered; the state returns to
  // closed afterwards.
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(seenCommand, c.get());
  EXPECT_EQ(seenCount, 3);
  EXPECT_EQ(c->state(), adStateClosed);
}

TEST_F(CommandTest, ANewAsyncRunReplacesThePendingOne) {
  // A third run, ready before the others start, shows that the replaced run's
  // completion did not come: it was stopped before the new run started, so its
  // completion, had it come, would have been queued before those of both later runs.
  auto next = command("NativeSquare");
  next->parameters().refresh();
  next->parameters()[QStringLiteral("@X")].setValue(kv::Value(std::int32_t(3)));
  auto slow = command("Slow");
  auto quick = command("Report");
  // The runs whose completions arrived, in order, by name.
  QSignalSpy spy(&conn_, &Connection::ExecuteComplete);
  // Argument 3 of ExecuteComplete is the Command; each completion is mapped to one of the three
  // commands' names, or "another".
  const auto completed = [&] {
    std::vector<std::string> out;
    for (const QList<QVariant>& args : spy) {
      const Command* c = args.at(3).value<Command*>();
      out.push_back(c == slow.get() ? "slow" : c == quick.get() ? "quick" : c == next.get() ? "next" : "another");
    }
    return out;
  };
  const auto hasCompleted = [&](const char* name) {
    const std::vector<std::string> done = completed();
    return std::find(done.begin(), done.end(), name) != done.end();
  };

  // Slow never finishes, so any completion it produced could only come from a run that was not
  // replaced.
  slow->execute(nullptr, adAsyncExecute);
  EXPECT_EQ(slow->state(), adStateExecuting);
  // The catalogue cannot be read while the handle runs a statement.
  EXPECT_THROW(command("Report")->parameters().refresh(), kv::AutomationError);
  // The slow run never ends by itself: the quick one starts without waiting for it.
  quick->execute(nullptr, adAsyncExecute);
  // Replacement stops the slow run at once: its command is closed before quick's run has
  // completed.
  EXPECT_EQ(slow->state(), adStateClosed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasCompleted("quick"); }, 5000)) << "the new run never completed";
  next->execute(nullptr, adAsyncExecute);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hasCompleted("next"); }, 5000)) << "the third run never completed";
  // Exactly quick then next, so no completion of slow's run came in between.
  EXPECT_EQ(completed(), (std::vector<std::string>{"quick", "next"}));
}

TEST_F(CommandTest, ACommandWithAConnectionStringOpensItsOwnConnection) {
  Command c;
  c.setCommandType(adCmdStoredProc);
  c.setCommandText(QStringLiteral("Report"));
  // A connection string makes the command open a connection of its own, reachable through
  // activeConnection(); a provider other than SQLite is refused with an AutomationError.
  c.setActiveConnection(QStringLiteral("Provider=SQLite;Data Source=") + path_);
  c.activeConnection()->setCursorLocation(adUseClient);
  c.parameters().refresh();
  EXPECT_EQ(c.execute()->recordCount(), 3);
  EXPECT_THROW(c.setActiveConnection(QStringLiteral("Provider=Other;Data Source=x")), kv::AutomationError);
}

// A connection keeps definitions and prepared statements between calls: a call after
// the catalogue changed (in this process, or through another connection) runs the new
// definition, and a failed call leaves nothing behind that breaks the next one.
TEST_F(CommandTest, KeptDefinitionsAndStatementsFollowTheCatalogue) {
  // Returns column 0 of the first row of the first result, or an empty kv::Value when the run gave
  // a closed or empty result.
  auto run = [&](const char* name, std::vector<std::pair<QString, kv::Value>> args) {
    auto c = command(name);
    c->parameters().refresh();
    for (auto& [n, v] : args) c->parameters()[n].setValue(v);
    RecordsetPtr rs = c->execute();
    return rs->state() == adStateOpen && rs->recordCount() > 0 ? rs->value(0) : kv::Value();
  };
  const kv::Value usd(QStringLiteral("USD"));
  // The first result lists IDs >= 0 in order, so 826 comes first; the second, identical call runs
  // through the statements the connection kept.
  EXPECT_EQ(run("Report", {{QStringLiteral("@Code"), usd}}).toInt32(), 826);
  EXPECT_EQ(run("Report", {{QStringLiteral("@Code"), usd}}).toInt32(), 826);  // kept statements, same rows

  // Installed anew by this process: a new body and a new parameter.
  ProcedureDefinition changed;
  changed.name = QStringLiteral("Report");
  changed.parameters = {param("@MinID", adInteger, adParamInput, kv::Value(std::int32_t(0))),
                        param("@Factor", adInteger, adParamInput, kv::Value(std::int32_t(2)))};
  changed.body = QStringLiteral("SELECT max(ID) * @Factor FROM Ccy WHERE ID >= @MinID");
  // Installed through conn_'s own handle: the next refresh must see @Factor, and the new body
  // gives max(ID) 978 * 3 = 2934.
  Catalogue::install(conn_.handle(), changed);
  EXPECT_EQ(run("Report", {{QStringLiteral("@Factor"), kv::Value(std::int32_t(3))}}).toInt32(), 978 * 3);

  // Changed by another program: the catalogue row written through a handle of its own.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &other), SQLITE_OK);
  // This write goes through another handle and leaves the declared parameters alone, so @Factor
  // keeps its default of 2 and the new body gives min(ID) 826 * 2 = 1652.
  ASSERT_EQ(sqlite3_exec(other, "UPDATE kv_Procedures SET Body = 'SELECT min(ID) * @Factor FROM Ccy' WHERE Name = 'Report'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(run("Report", {}).toInt32(), 826 * 2);

  // A body that fails half-way, then the same statements with values that pass.
  EXPECT_THROW(run("WriteTwice", {{QStringLiteral("@What"), kv::Value(QStringLiteral("a"))},
                                  {QStringLiteral("@Fail"), kv::Value(true)}}),
               kv::AutomationError);
  // The failed run with "a" must leave nothing that breaks this one: Log then holds just "b" and
  // "b;second", with "b" first.
  run("WriteTwice", {{QStringLiteral("@What"), kv::Value(QStringLiteral("b"))}});
  RecordsetPtr log = conn_.execute(QStringLiteral("SELECT What FROM Log ORDER BY rowid"));
  ASSERT_EQ(log->recordCount(), 2);
  EXPECT_EQ(log->value(0).toString(), QStringLiteral("b"));
}

// A native body that runs the statement its own caller is still reading gets a
// statement of its own.
TEST_F(CommandTest, ANestedRunOfTheSameTextGetsAStatementOfItsOwn) {
  // This replaces the SetUp registration for this test only. Query a (ID > 0) gives 3 rows; the
  // same text is then prepared directly from the statement cache and held while query b (ID > 900)
  // runs and gives 1 row, so @Square is 3 * 10 + 1 = 31 only if b got a statement of its own.
  Catalogue::registerNative(QStringLiteral("NativeSquare"), [](ProcedureContext& ctx) {
    const QString sql = QStringLiteral("SELECT Code FROM Ccy WHERE ID > ? ORDER BY ID");
    RecordsetPtr a = ctx.query(sql, {kv::Value(std::int32_t(0))});
    const char* rest = nullptr;
    const QByteArray text = sql.toUtf8();
    auto held = ctx.statements()->prepare(text.constData(), static_cast<int>(text.size()), &rest, {});
    RecordsetPtr b = ctx.query(sql, {kv::Value(std::int32_t(900))});  // while `held` is out
    ctx.setParam(QStringLiteral("Square"), kv::Value(static_cast<std::int32_t>(a->recordCount() * 10 + b->recordCount())));
  });
  auto c = command("NativeSquare");
  c->parameters().refresh();
  c->parameters()[QStringLiteral("@X")].setValue(kv::Value(std::int32_t(1)));
  c->execute();
  EXPECT_EQ(c->parameters()[QStringLiteral("@Square")].value().toInt32(), 31);
}

// Semicolons inside '', "", [] and both kinds of comment do not split; the empty pieces from ";;
// ;" are dropped, and '' inside a quoted text does not end it, so four statements remain.
TEST(SqlSplitTest, SplitsAtSemicolonsOutsideQuotesAndComments) {
  const QStringList parts = splitSqlStatements(
      QStringLiteral("SELECT 'a;b'; SELECT \"c;d\" -- e;f\n; /* g;h */ SELECT [i;j];;  ; SELECT 'it''s;'"));
  ASSERT_EQ(parts.size(), 4);
  EXPECT_EQ(parts[0], QStringLiteral("SELECT 'a;b'"));
  // Parts 1 and 2 keep the comments that follow or precede them, so only their starts and ends are
  // compared.
  EXPECT_TRUE(parts[1].startsWith(QStringLiteral("SELECT \"c;d\"")));
  EXPECT_TRUE(parts[2].endsWith(QStringLiteral("SELECT [i;j]")));
  EXPECT_EQ(parts[3], QStringLiteral("SELECT 'it''s;'"));
}
