// Connections and commands on the database server: value types both ways, result
// sets, asynchronous runs on the owner's thread, cancel, time-out, lost
// connections, log-on errors, and procedures with defaults, output parameters,
// return value and several result sets.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <QThread>

#include <algorithm>
#include <iostream>

#include "ado/command.h"
#include "ado/connection.h"
#include "pgserver.h"
#include "testenv.h"
#include "wait.h"

using namespace kv::ado;

namespace {

// Fixture for every test in this suite except the stopped-server one. SetUp makes a new
// kvtest::PgDatabase for each test and builds the schema in it, so each test starts from the same
// two deal rows and the two functions. The CREATE statements run before any test body, so they
// would fail on a database that already had these objects.
class PgConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PG();
    db_ = std::make_unique<kvtest::PgDatabase>();
    Connection c;
    c.open(db_->connectionString());
    // Row 1 fills every column. Row 2 leaves rate, big and note NULL, which the null checks below
    // rely on. In Fails, the INSERT of row 99 comes before the RAISE, so the last test can check
    // that the failed call left no row behind.
    c.execute(QStringLiteral(
        "CREATE TABLE deals (id int PRIMARY KEY, name varchar(20), amount numeric(19,4), valdate date,"
        " dealtime timestamp, netted boolean, rate double precision, kind smallint, big bigint, note text);"
        "INSERT INTO deals VALUES (1, 'alpha', 1000.25, '2024-03-15', '2024-03-14 10:30:00', true, 1.085, 2, 5000000000, 'Zürich');"
        "INSERT INTO deals VALUES (2, 'beta', -250.5, '2024-03-18', '2024-03-14 16:05:09', false, NULL, 8, NULL, NULL);"
        // A procedure of the catalogue's form: named parameters with defaults, an
        // output parameter, the return value and two result sets.
        "CREATE FUNCTION \"GetDeals\"(\"@MinID\" integer, \"@Name\" varchar DEFAULT NULL, \"@Limit\" integer DEFAULT 10,"
        "  INOUT \"@Count\" integer DEFAULT 0, OUT \"@RETURN_VALUE\" integer, OUT \"@RESULTS\" refcursor[])"
        " LANGUAGE plpgsql AS $$ DECLARE a refcursor; b refcursor; BEGIN"
        "  OPEN a FOR SELECT id AS \"ID\", name AS \"Name\" FROM deals WHERE id >= \"@MinID\""
        "    AND (\"@Name\" IS NULL OR name = \"@Name\") ORDER BY id LIMIT \"@Limit\";"
        "  OPEN b FOR SELECT count(*)::int AS \"N\" FROM deals;"
        "  SELECT count(*) INTO \"@Count\" FROM deals WHERE id >= \"@MinID\";"
        "  \"@RESULTS\" := ARRAY[a, b]; \"@RETURN_VALUE\" := 7; END $$;"
        "CREATE FUNCTION \"Fails\"(OUT \"@RETURN_VALUE\" integer, OUT \"@RESULTS\" refcursor[]) LANGUAGE plpgsql AS $$"
        " BEGIN INSERT INTO deals (id) VALUES (99); RAISE EXCEPTION 'refused on purpose'; END $$;"));
  }

  // Held in a unique_ptr so that it is made in SetUp, after KV_REQUIRE_PG, and not when the
  // fixture is constructed.
  std::unique_ptr<kvtest::PgDatabase> db_;
};

}  // namespace

TEST_F(PgConnectionTest, ReadsEveryTypeAndBindsValuesBack) {
  Connection c;
  c.open(db_->connectionString());
  EXPECT_EQ(c.engine(), Engine::PostgreSQL);
  // The two `?` are bound in order. id = 1 matches row 1 and name = 'beta' matches row 2, so both
  // rows come back sorted by id.
  RecordsetPtr rs = c.execute(QStringLiteral("SELECT * FROM deals WHERE id = ? OR name = ? ORDER BY id"),
                              {kv::Value(std::int32_t(1)), kv::Value(QStringLiteral("beta"))});
  ASSERT_EQ(rs->recordCount(), 2);
  const std::vector<std::pair<const char*, DataType>> types = {
      {"id", adInteger}, {"name", adVarWChar}, {"amount", adCurrency}, {"valdate", adDate}, {"dealtime", adDate},
      {"netted", adBoolean}, {"rate", adDouble}, {"kind", adSmallInt}, {"big", adBigInt}, {"note", adVarWChar}};
  // Both date and timestamp map to adDate, both varchar and text map to adVarWChar, and
  // numeric(19,4) maps to adCurrency.
  for (const auto& [name, type] : types) EXPECT_EQ(rs->fieldType(rs->fieldIndex(QLatin1String(name))), type) << name;
  // The lookup by "NAME" finds the lower-case column, so field names match without case. The
  // defined size is the 20 of varchar(20).
  EXPECT_EQ(rs->definedSize(rs->fieldIndex(QStringLiteral("NAME"))), 20);
  // Currency is held scaled by 10000, so 1000.25 × 10000 = 10002500.
  EXPECT_EQ(rs->value(QStringLiteral("amount")).toCurrency().scaled, 10002500);
  EXPECT_EQ(rs->value(QStringLiteral("valdate")).toDate().serial, kv::Date::fromQDate(QDate(2024, 3, 15)).serial);
  // A timestamp becomes a date serial plus a fraction of a day. For 10:30, 10.5 / 24 = 0.4375 is
  // added to the serial of 2024-03-14.
  EXPECT_NEAR(rs->value(QStringLiteral("dealtime")).toDate().serial,
              kv::Date::fromQDate(QDate(2024, 3, 14)).serial + (10.5 / 24.0), 1e-9);
  EXPECT_TRUE(rs->value(QStringLiteral("netted")).toBool());
  EXPECT_EQ(rs->value(QStringLiteral("rate")).toDouble(), 1.085);
  EXPECT_EQ(rs->value(QStringLiteral("big")).toInt64(), 5000000000LL);
  EXPECT_EQ(rs->value(QStringLiteral("note")).toString(), QStringLiteral("Zürich"));
  rs->moveNext();
  EXPECT_TRUE(rs->value(QStringLiteral("rate")).isNull());
  // The second row's amount is -250.5 × 10000 = -2505000.
  EXPECT_EQ(rs->value(QStringLiteral("amount")).toCurrency().scaled, -2505000);

  // Values of every kind go out and come back unchanged.
  long affected = 0;
  // The bound text holds both an apostrophe and a `?`. Neither may be read as a quote or as a
  // placeholder. The 64-bit id goes into an int column.
  c.execute(QStringLiteral("INSERT INTO deals (id, name, amount, valdate, dealtime, netted, rate) VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {kv::Value(std::int64_t(3)), kv::Value(QStringLiteral("it's ? here")), kv::Value(kv::Currency::fromScaled(-12345678)),
             kv::Value(kv::Date::fromQDate(QDate(2031, 1, 2))), kv::Value(kv::Date::fromSerial(45000.75)), kv::Value(true),
             kv::Value(0.1 + 0.2)},
            &affected);
  EXPECT_EQ(affected, 1);
  // This run binds no values, so the `?` inside the quoted LIKE pattern must stay literal text and
  // not count as a placeholder.
  rs = c.execute(QStringLiteral("SELECT name, amount, valdate, dealtime, netted, rate FROM deals WHERE id = 3 AND name LIKE '%?%'"));
  ASSERT_EQ(rs->recordCount(), 1);
  EXPECT_EQ(rs->value(0).toString(), QStringLiteral("it's ? here"));
  EXPECT_EQ(rs->value(1).toCurrency().scaled, -12345678);
  EXPECT_EQ(rs->value(2).toDate().serial, kv::Date::fromQDate(QDate(2031, 1, 2)).serial);
  // A serial of 45000.75 is 18:00 on that day. The timestamp must carry the fraction back
  // unchanged.
  EXPECT_DOUBLE_EQ(rs->value(3).toDate().serial, 45000.75);
  EXPECT_TRUE(rs->value(4).toBool());
  // 0.1 + 0.2 is not exactly 0.3. Comparing with exact equality shows that the double goes out and
  // comes back with no rounding.
  EXPECT_EQ(rs->value(5).toDouble(), 0.1 + 0.2);

  // Several statements give several result sets; statements without rows none.
  rs = c.execute(QStringLiteral("UPDATE deals SET kind = 4 WHERE id = 3; SELECT 1 AS a; SELECT 'x' AS b, 2 AS c"));
  // The UPDATE yields no result set, so the first recordset is the one from `SELECT 1 AS a`.
  ASSERT_EQ(rs->fieldName(0), QStringLiteral("a"));
  RecordsetPtr second = rs->nextRecordset();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fieldCount(), 2);
  // A statement without rows still returns a recordset object, but in the closed state.
  EXPECT_EQ(c.execute(QStringLiteral("DELETE FROM deals WHERE id = 3"))->state(), adStateClosed);
  // Two placeholders with only one value must raise an error.
  EXPECT_THROW(c.execute(QStringLiteral("SELECT ?, ?"), {kv::Value(1)}), kv::AutomationError);
}

TEST_F(PgConnectionTest, ServerErrorsAreClearAndLeaveTheConnectionUsable) {
  Connection c;
  c.open(db_->connectionString());
  try {
    c.execute(QStringLiteral("SELECT nosuchcolumn FROM deals"));
    FAIL() << "no error";
  } catch (const kv::AutomationError& e) {
    // Errors reported by the server carry dberr::SqlError, and the message names the column that
    // caused them.
    EXPECT_EQ(e.number(), dberr::SqlError);
    EXPECT_TRUE(e.description().contains(QStringLiteral("nosuchcolumn"))) << e.description().toStdString();
  }
  // The failed statement must not leave the connection broken: the same connection counts both
  // rows.
  EXPECT_EQ(c.execute(QStringLiteral("SELECT count(*) FROM deals"))->value(0).toInt32(), 2);
  // A transaction: rollback drops its statements, commit keeps them.
  c.beginTrans();
  c.execute(QStringLiteral("DELETE FROM deals"));
  // The DELETE ran inside the transaction, so rolling back restores both rows.
  c.rollbackTrans();
  EXPECT_EQ(c.execute(QStringLiteral("SELECT count(*) FROM deals"))->value(0).toInt32(), 2);
}

// The driver sends text values as C strings: one with a NUL would arrive cut, so it is
// refused before it is sent and the row keeps its value.
TEST_F(PgConnectionTest, TextWithANulIsRefusedNotCut) {
  Connection c;
  c.open(db_->connectionString());
  // The name is read before the refused update, so it can be compared after it.
  const QString before = c.execute(QStringLiteral("SELECT name FROM deals WHERE id = 1"))->value(0).toStringOr();
  try {
    c.execute(QStringLiteral("UPDATE deals SET name = ? WHERE id = 1"), {kv::Value(QStringLiteral("ab") + QChar(u'\0') + QStringLiteral("cd"))});
    FAIL() << "accepted";
  } catch (const kv::AutomationError& e) {
    // The refusal is a data conversion error raised on the client, not a server error.
    EXPECT_EQ(e.number(), adoerr::DataConversion);
    EXPECT_TRUE(e.description().contains(QStringLiteral("NUL character"))) << e.description().toStdString();
  }
  // The row still holds its old name, which shows that nothing was sent.
  EXPECT_EQ(c.execute(QStringLiteral("SELECT name FROM deals WHERE id = 1"))->value(0).toStringOr(), before);
  // The same text without the NUL is accepted, so only the NUL causes the refusal.
  c.execute(QStringLiteral("UPDATE deals SET name = ? WHERE id = 1"), {kv::Value(QStringLiteral("abcd"))});
  EXPECT_EQ(c.execute(QStringLiteral("SELECT name FROM deals WHERE id = 1"))->value(0).toStringOr(), QStringLiteral("abcd"));
}

TEST_F(PgConnectionTest, AsynchronousRunsCompleteOnTheOwnersThread) {
  Connection c;
  c.open(db_->connectionString());
  QSignalSpy spy(&c, &Connection::ExecuteComplete);
  Qt::HANDLE thread = nullptr;
  RecordsetPtr got;
  // The handler records which thread it ran on and which recordset it received. It stays connected
  // for the rest of the test, so it also sets `got` for the second part.
  QObject::connect(&c, &Connection::ExecuteComplete, [&](long, ErrorPtr e, int, Command*, RecordsetPtr rs, Connection*) {
    thread = QThread::currentThreadId();
    EXPECT_FALSE(e);
    got = rs;
  });
  // An asynchronous run returns no recordset at once. The rows arrive only through
  // ExecuteComplete.
  EXPECT_EQ(c.execute(QStringLiteral("SELECT pg_sleep(0.2), id FROM deals ORDER BY id"), {}, nullptr, adAsyncExecute), nullptr);
  // While the run is busy, the state is the bitwise OR of open and executing.
  EXPECT_EQ(c.state(), adStateOpen | adStateExecuting);
  EXPECT_THROW(c.execute(QStringLiteral("SELECT 1")), kv::AutomationError);  // 3711 while executing
  // spy.wait runs the event loop for up to 5 s, and that loop is what delivers the completion.
  ASSERT_TRUE(spy.wait(5000));
  // The completion ran on the test's own thread, not on a worker thread.
  EXPECT_EQ(thread, QThread::currentThreadId());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->recordCount(), 2);
  // The executing flag is cleared once the completion has arrived.
  EXPECT_EQ(c.state(), adStateOpen);

  // A run replaced by a new one never completes; the new one does.
  spy.clear();
  // This 5-second sleep is replaced right away by the next run. Its completion, if it ever came,
  // would arrive only after the 3-second wait below.
  c.execute(QStringLiteral("SELECT pg_sleep(5)"), {}, nullptr, adAsyncExecute);
  c.execute(QStringLiteral("SELECT 42 AS x"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(spy.wait(3000));
  // The extra 100 ms gives a late completion of the replaced run a chance to arrive before the
  // count is checked.
  QTest::qWait(100);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(got->value(0).toInt32(), 42);
}

// Cancel stops the statement on the server, not only the wait for it: no sleep of the
// test is left running there, though each would run for 30 seconds (how long Cancel
// took is printed). The statement time-out ends a statement as well.
TEST_F(PgConnectionTest, CancelStopsTheServersStatementAndTimeoutsAreReported) {
  Connection c;
  c.open(db_->connectionString());
  // The second connection does the watching, because `c` is busy with the asynchronous run.
  Connection watcher;
  watcher.open(db_->connectionString());
  // The watcher's own query text also contains "pg_sleep(30)" inside its LIKE pattern. Leaving out
  // its own backend pid keeps it from counting itself.
  const auto sleeping = [&] {
    return watcher.execute(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                          "AND query LIKE '%pg_sleep(30)%' AND pid <> pg_backend_pid()"))
        ->value(0)
        .toInt32();
  };
  QSignalSpy spy(&c, &Connection::ExecuteComplete);
  std::vector<qint64> times;
  // Five rounds give the minimum, median and maximum printed below.
  for (int round = 0; round < 5; ++round) {
    c.execute(QStringLiteral("SELECT pg_sleep(30)"), {}, nullptr, adAsyncExecute);
    // Cancel is only called once the sleep is seen running on the server, so the cancel is tested
    // against a statement that really started.
    KV_ASSERT_WAIT(sleeping() == 1, 10000) << "round " << round << ": the statement never ran on the server";
    QElapsedTimer t;
    t.start();
    // Only the cancel call itself is timed.
    c.cancel();
    times.push_back(t.elapsed());
    EXPECT_EQ(c.state(), adStateOpen);
    // A synchronous run works straight after the cancel.
    EXPECT_EQ(c.execute(QStringLiteral("SELECT 5"))->value(0).toInt32(), 5);
    KV_ASSERT_WAIT(sleeping() == 0, 10000) << "round " << round << ": the statement still runs on the server";
  }
  std::sort(times.begin(), times.end());
  // After sorting five times, index 5 / 2 = 2 is the median.
  std::cout << "[ figures  ] cancel took " << times.front() << " / " << times[times.size() / 2] << " / " << times.back()
            << " ms (min / median / max of 5)" << std::endl;
  // The cancelled runs never complete: a later run's completion is the first to come.
  c.execute(QStringLiteral("SELECT 7"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(spy.wait(10000));
  // Flushes any queued completions of the cancelled runs, so they would be counted if they had
  // been sent.
  QCoreApplication::processEvents();
  ASSERT_EQ(spy.count(), 1);
  // Argument 4 of ExecuteComplete is the RecordsetPtr, as the handler's signature in the other
  // tests shows.
  EXPECT_EQ(spy.first().at(4).value<RecordsetPtr>()->value(0).toInt32(), 7);

  // Without its time-out of one second the statement would sleep a minute.
  c.setCommandTimeout(1);
  QElapsedTimer t;
  t.start();
  try {
    c.execute(QStringLiteral("SELECT pg_sleep(60)"));
    FAIL() << "no time-out";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), dberr::Timeout) << e.description().toStdString();
  }
  // The limit of 30 s is far below the 60-second sleep. Passing it shows the time-out stopped the
  // statement and not only the wait.
  EXPECT_LT(t.elapsed(), 30000);
  // The time-out is reset before the last run, so that check is not affected by the one-second
  // limit.
  c.setCommandTimeout(0);
  EXPECT_EQ(c.execute(QStringLiteral("SELECT 6"))->value(0).toInt32(), 6);
}

TEST_F(PgConnectionTest, ALostConnectionIsReportedAndTheNextRunReconnects) {
  Connection c;
  c.open(db_->connectionString());
  // The backend pid of `c`'s session is what gets terminated, and it is compared after the
  // reconnect.
  const int pid = c.execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32();
  QSignalSpy spy(&c, &Connection::ExecuteComplete);
  ErrorPtr error;
  QObject::connect(&c, &Connection::ExecuteComplete, [&](long, ErrorPtr e, int, Command*, RecordsetPtr, Connection*) { error = e; });
  c.execute(QStringLiteral("SELECT pg_sleep(30)"), {}, nullptr, adAsyncExecute);
  Connection admin;
  admin.open(db_->connectionString());
  // A separate connection ends the session, since `c` is busy with its sleep.
  admin.execute(QStringLiteral("SELECT pg_terminate_backend(?)"), {kv::Value(pid)});
  ASSERT_TRUE(spy.wait(5000));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), dberr::ConnectionLost);
  EXPECT_TRUE(error->description().contains(QStringLiteral("lost"))) << error->description().toStdString();
  // A lost connection leaves the state open rather than closed, so the next run can use it.
  EXPECT_EQ(c.state(), adStateOpen);
  EXPECT_EQ(c.execute(QStringLiteral("SELECT count(*) FROM deals"))->value(0).toInt32(), 2);
  // A different backend pid shows that the run opened a new session.
  EXPECT_NE(c.execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32(), pid);
}

// A read connection stays read-only and a connection for rewritten state keeps
// committing without waiting for the server's disk, also after the session was lost
// and connected again.
TEST_F(PgConnectionTest, SessionSettingsSurviveAReconnect) {
  Connection admin;
  admin.open(db_->connectionString());
  // The test cluster itself does not wait for its disk; this database does.
  admin.execute(QStringLiteral("ALTER DATABASE \"%1\" SET synchronous_commit = on").arg(db_->name()));
  Connection reader, state, plain;
  // The mode and the deferred-sync flag are set before open, so they apply to the session that
  // open creates.
  reader.setMode(adModeRead);
  reader.open(db_->connectionString());
  state.setDeferredSync(true);
  state.open(db_->connectionString());
  plain.open(db_->connectionString());
  EXPECT_EQ(plain.execute(QStringLiteral("SHOW synchronous_commit"))->value(0).toStringOr(), QStringLiteral("on"));
  // In round 1, the checks run on the reconnected sessions, because round 0 terminated them at its
  // end.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(state.execute(QStringLiteral("SHOW synchronous_commit"))->value(0).toStringOr(), QStringLiteral("off"));
    EXPECT_THROW(reader.execute(QStringLiteral("DELETE FROM deals")), kv::AutomationError);
    state.execute(QStringLiteral("UPDATE deals SET note = 'kept' WHERE id = 2"));
    // A different session sees the update, so the commit really happened even without waiting for
    // the disk.
    EXPECT_EQ(admin.execute(QStringLiteral("SELECT note FROM deals WHERE id = 2"))->value(0).toStringOr(), QStringLiteral("kept"));
    for (Connection* c : {&reader, &state}) {
      const int pid = c->execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32();
      admin.execute(QStringLiteral("SELECT pg_terminate_backend(?)"), {kv::Value(pid)});
    }
    // A pause between the terminations and the next round, so the next round's runs find the
    // sessions gone.
    QThread::msleep(200);
    // The note is reset so that the next round's check for 'kept' depends on that round's own
    // write.
    admin.execute(QStringLiteral("UPDATE deals SET note = NULL WHERE id = 2"));
  }
}

TEST_F(PgConnectionTest, LogOnErrorsNameTheCauseAndNeverThePassword) {
  const QString role = db_->role(QStringLiteral("kvpw"), QStringLiteral("kv_password_login"), QStringLiteral("right horse"));
  struct Case {
    QString connection;
    QString mentions;
  };
  // `base` carries no password. The first and second cases add one, and the third case uses it as
  // it is.
  const QString base = db_->connectionString(role);
  const std::vector<Case> cases = {
      {base + QStringLiteral(";Password=wrong-secret-77"), QStringLiteral("password authentication failed")},
      {kvtest::pgConnectionString(QStringLiteral("no_such_db_77"), role) + QStringLiteral(";Password=right horse"),
       QStringLiteral("no_such_db_77")},
      {base, QStringLiteral("password")},
  };
  for (const Case& k : cases) {
    Connection c;
    try {
      c.open(k.connection);
      // The string is masked before it is printed, so a failure message does not show the password
      // either.
      ADD_FAILURE() << "opened " << ConnectionString::maskText(k.connection).toStdString();
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), dberr::CannotOpen);
      EXPECT_TRUE(e.description().contains(k.mentions)) << e.description().toStdString();
      // Neither the wrong password nor the right one may appear in the error text.
      EXPECT_FALSE(e.description().contains(QStringLiteral("secret"))) << e.description().toStdString();
      EXPECT_FALSE(e.description().contains(QStringLiteral("horse"))) << e.description().toStdString();
    }
    EXPECT_FALSE(c.isOpen());
    EXPECT_FALSE(c.displayConnectionString().contains(QStringLiteral("secret")));
  }
  Connection ok;
  // The password is passed as a separate argument to open and not inside the connection string.
  ok.open(base, QString(), QStringLiteral("right horse"));
  EXPECT_EQ(ok.userName(), role);
}

TEST_F(PgConnectionTest, ProceduresTakeDefaultsAndGiveOutputsReturnValueAndResultSets) {
  Connection c;
  c.open(db_->connectionString());
  Command cmd;
  cmd.setActiveConnection(&c);
  cmd.setCommandType(adCmdStoredProc);
  // The name is given in lower case while the function is "GetDeals", so the lookup of the
  // procedure ignores case.
  cmd.setCommandText(QStringLiteral("getdeals"));
  cmd.parameters().refresh();
  // The return value comes first, then @MinID, @Name, @Limit and @Count. The refcursor array
  // @RESULTS is not a parameter: it carries the result sets.
  ASSERT_EQ(cmd.parameters().count(), 5);
  EXPECT_EQ(cmd.parameters()[0].name(), QStringLiteral("@RETURN_VALUE"));
  EXPECT_EQ(cmd.parameters()[0].direction(), adParamReturnValue);
  EXPECT_EQ(cmd.parameters()[1].name(), QStringLiteral("@MinID"));
  EXPECT_EQ(cmd.parameters()[2].type(), adVarWChar);
  EXPECT_EQ(cmd.parameters()[4].direction(), adParamInputOutput);
  // In the definition, index 0 is @MinID, which has no default and so an empty value. @Name
  // defaults to NULL and @Limit to 10.
  const ProcedureDefinition def = cmd.definition();
  EXPECT_TRUE(def.parameters[0].defaultValue.isEmpty());
  EXPECT_TRUE(def.parameters[1].defaultValue.isNull());
  EXPECT_EQ(def.parameters[2].defaultValue.toInt32(), 10);
  EXPECT_THROW(cmd.execute(), kv::AutomationError);  // @MinID has no default

  // Parameter names match without case or the "@". The text "2" is given for an integer parameter.
  cmd.parameters()[QStringLiteral("minid")].setValue(kv::Value(QStringLiteral("2")));
  RecordsetPtr rs = cmd.execute();
  // With id ≥ 2, only beta is returned in the first result set.
  ASSERT_EQ(rs->recordCount(), 1);
  EXPECT_EQ(rs->fieldName(1), QStringLiteral("Name"));
  EXPECT_EQ(rs->value(QStringLiteral("name")).toString(), QStringLiteral("beta"));
  ASSERT_TRUE(rs->nextRecordset());
  EXPECT_EQ(rs->nextRecordset()->value(0).toInt32(), 2);
  // @Count counts the ids ≥ 2, which is 1. The second result set counts all rows, which is 2.
  EXPECT_EQ(cmd.parameters()[QStringLiteral("@Count")].value().toInt32(), 1);
  EXPECT_EQ(cmd.parameters()[0].value().toInt32(), 7);

  // Asynchronously: outputs are filled before the completion arrives.
  QSignalSpy spy(&c, &Connection::ExecuteComplete);
  cmd.parameters()[QStringLiteral("@MinID")].setValue(kv::Value(1));
  int countAtCompletion = -1;
  QObject::connect(&c, &Connection::ExecuteComplete, [&](long, ErrorPtr e, int, Command* who, RecordsetPtr first, Connection*) {
    EXPECT_FALSE(e);
    EXPECT_EQ(who, &cmd);
    EXPECT_EQ(first->recordCount(), 2);
    countAtCompletion = cmd.parameters()[QStringLiteral("@Count")].value().toInt32();
  });
  cmd.execute(nullptr, adAsyncExecute);
  // The Command's own state is just executing, with no open flag combined in.
  EXPECT_EQ(cmd.state(), adStateExecuting);
  ASSERT_TRUE(spy.wait(5000));
  // Reading @Count inside the handler shows that the outputs were filled before the signal was
  // sent: ids ≥ 1 give 2.
  EXPECT_EQ(countAtCompletion, 2);

  // Unknown procedures and parameters are refused; a failing procedure writes nothing.
  cmd.parameters()[QStringLiteral("@MinID")].setValue(kv::Value(1));
  // The indexer itself throws for a name the procedure does not have.
  EXPECT_THROW(cmd.parameters()[QStringLiteral("@Nope")], kv::AutomationError);
  Command bad;
  bad.setActiveConnection(&c);
  bad.setCommandType(adCmdStoredProc);
  bad.setCommandText(QStringLiteral("NoSuchProcedure"));
  EXPECT_THROW(bad.parameters().refresh(), kv::AutomationError);
  bad.setCommandText(QStringLiteral("Fails"));
  try {
    bad.execute();
    FAIL() << "no error";
  } catch (const kv::AutomationError& e) {
    EXPECT_TRUE(e.description().contains(QStringLiteral("refused on purpose"))) << e.description().toStdString();
  }
  // The failed call's insert of row 99 is gone, so the count stays at 2.
  EXPECT_EQ(c.execute(QStringLiteral("SELECT count(*) FROM deals"))->value(0).toInt32(), 2);
}

TEST(PgServerStopTest, AStoppedServerFailsTheRunClearlyAndTheNextRunWorksOnceItIsBack) {
  KV_REQUIRE_PG();
  // A folder in the system's temporary folder: the server's account must reach it.
  QTemporaryDir dir(kvtest::systemTempDir() + QStringLiteral("/kvstop-XXXXXX"));
  // A private cluster, because this test stops its server. It uses no fixture database.
  kvtest::PgPrivateCluster cluster(dir.path());
  // On failure, the cluster's output is printed.
  ASSERT_TRUE(cluster.ok()) << cluster.output().toStdString();
  Connection c;
  c.open(cluster.connectionString(QStringLiteral("postgres")));
  // Connections idle while the server is away: one plain, one inside a transaction.
  Connection idle, inTransaction;
  idle.open(cluster.connectionString(QStringLiteral("postgres")));
  inTransaction.open(cluster.connectionString(QStringLiteral("postgres")));
  inTransaction.beginTrans();
  QSignalSpy spy(&c, &Connection::ExecuteComplete);
  ErrorPtr error;
  QObject::connect(&c, &Connection::ExecuteComplete, [&](long, ErrorPtr e, int, Command*, RecordsetPtr, Connection*) { error = e; });
  c.execute(QStringLiteral("SELECT pg_sleep(60)"), {}, nullptr, adAsyncExecute);
  // The server is stopped while `c`'s 60-second sleep is running.
  ASSERT_TRUE(cluster.halt());
  ASSERT_TRUE(spy.wait(10000));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), dberr::ConnectionLost);
  EXPECT_TRUE(error->description().contains(QStringLiteral("lost"))) << error->description().toStdString();
  EXPECT_EQ(c.state(), adStateOpen);  // idle: the window can refresh again
  EXPECT_THROW(c.execute(QStringLiteral("SELECT 1")), kv::AutomationError);  // still down
  ASSERT_TRUE(cluster.resume());
  // Once the server is back, the next run of `c` connects again.
  EXPECT_EQ(c.execute(QStringLiteral("SELECT 7"))->value(0).toInt32(), 7);
  // The idle link is opened anew at its first run; the lost transaction is an error
  // of that run, and the run after it connects again.
  EXPECT_EQ(idle.execute(QStringLiteral("SELECT 8"))->value(0).toInt32(), 8);
  try {
    // The transaction begun before the stop was lost with its session.
    inTransaction.execute(QStringLiteral("SELECT 9"));
    ADD_FAILURE() << "a run in a lost transaction succeeded";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), dberr::ConnectionLost) << e.description().toStdString();
  }
  // The run after the failed one succeeds on a new session.
  EXPECT_EQ(inTransaction.execute(QStringLiteral("SELECT 10"))->value(0).toInt32(), 10);
}
