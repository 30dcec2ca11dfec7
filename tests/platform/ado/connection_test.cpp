// Connections: connection strings, opening errors, statements, asynchronous runs,
// cancel and replace.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ado/catalogue.h"
#include "ado/command.h"
#include "ado/connection.h"
#include "testenv.h"

using namespace kv::ado;

namespace {

// A statement that runs for a very long time unless interrupted.
const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("t.db"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE Deals (ID INT PRIMARY KEY, Name NVARCHAR(20), Amount MONEY, ValDate DATE,"
                           " DealTime DATETIME, Netted BIT, Rate FLOAT);"
                           "INSERT INTO Deals VALUES (1, 'alpha', 1000.25, '2024-03-15', '2024-03-14 10:30:00', 1, 1.0850);"
                           "INSERT INTO Deals VALUES (2, 'beta', -250.5, '2024-03-18', '2024-03-14 16:05:09', 0, NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  QString cs() const { return QStringLiteral("Provider=SQLite;Data Source=") + path_; }

  // In the test's sandbox: a close left running in the background when the test ends
  // may still write there after the folder is removed, and the sandbox goes only once
  // the program has ended.
  QTemporaryDir dir_{kvtest::sandboxDir() + QStringLiteral("/connection-XXXXXX")};
  QString path_;
};

}  // namespace

TEST(ConnectionStringTest, ParsesKeysQuotesAndMasksPasswords) {
  const ConnectionString cs =
      ConnectionString::parse(QStringLiteral(" provider = SQLite ; Data Source=\"/tmp/a;b \"\"x\"\".db\"; User ID='o''neil';Password=\"s3cr;et\""));
  EXPECT_EQ(cs.value(QStringLiteral("PROVIDER")), QStringLiteral("SQLite"));
  EXPECT_EQ(cs.value(QStringLiteral("data source")), QStringLiteral("/tmp/a;b \"x\".db"));
  EXPECT_EQ(cs.value(QStringLiteral("User ID")), QStringLiteral("o'neil"));
  EXPECT_FALSE(cs.masked().contains(QStringLiteral("s3cr")));
  EXPECT_TRUE(cs.masked().contains(QStringLiteral("Password=***")));
  EXPECT_EQ(ConnectionString::parse(cs.masked()).value(QStringLiteral("Data Source")), QStringLiteral("/tmp/a;b \"x\".db"));
}

TEST(ConnectionStringTest, MalformedTextsAreRefusedWithoutShowingPasswords) {
  for (const char* text : {"Provider", "=SQLite", "Provider=SQLite;Data Source=\"/tmp/x", "Password=\"hunter2",
                           "Provider=SQLite;Data Source='a' b"}) {
    SCOPED_TRACE(text);
    try {
      ConnectionString::parse(QString::fromUtf8(text));
      FAIL() << "accepted";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), dberr::BadConnectionString);
      EXPECT_FALSE(e.description().contains(QStringLiteral("hunter2")));
    }
  }
  EXPECT_FALSE(ConnectionString::maskText(QStringLiteral("Password=\"hunter2")).contains(QStringLiteral("hunter2")));
}

TEST_F(ConnectionTest, OpenFailuresGiveClearErrorsAndWriteNothing) {
  const QString text = dir_.filePath(QStringLiteral("notes.txt"));
  QFile f(text);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(4096, 'x'));
  f.close();
  const QString missing = dir_.filePath(QStringLiteral("missing.db"));
  struct Case {
    QString cs;
    int number;
    const char* phrase;
  };
  const Case cases[] = {
      {QStringLiteral("Provider=SQLOLEDB;Data Source=S;Password=pw123"), dberr::ProviderNotFound, "Provider cannot be found"},
      {QStringLiteral("Data Source=") + path_, dberr::ProviderNotFound, "no provider"},
      {QStringLiteral("Provider=SQLite"), dberr::BadConnectionString, "no Data Source"},
      {QStringLiteral("Provider=SQLite;Data Source=") + missing + QStringLiteral(";Password=pw123"), dberr::CannotOpen, "does not exist"},
      {QStringLiteral("Provider=SQLite;Data Source=") + text, dberr::CannotOpen, "not a database"},
      {QStringLiteral("Provider=SQLite;Data Source"), dberr::BadConnectionString, "malformed"},
      {QStringLiteral(""), dberr::ConnectionInvalid, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cs.toStdString());
    Connection conn;
    try {
      conn.open(c.cs);
      FAIL() << "opened";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), c.number);
      EXPECT_TRUE(e.description().contains(QLatin1String(c.phrase), Qt::CaseInsensitive)) << e.description().toStdString();
      EXPECT_FALSE(e.description().contains(QStringLiteral("pw123")));
    }
    EXPECT_EQ(conn.state(), adStateClosed);
  }
  EXPECT_FALSE(QFile::exists(missing));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray(4096, 'x'));
}

TEST_F(ConnectionTest, LockedDatabaseIsReportedAfterTheConnectionTimeout) {
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO Deals (ID) VALUES (9);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  Connection conn;
  conn.setConnectionTimeout(1);
  QElapsedTimer t;
  t.start();
  try {
    conn.open(cs());
    FAIL() << "opened a locked database";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), dberr::CannotOpen);
    EXPECT_TRUE(e.description().contains(QStringLiteral("locked"))) << e.description().toStdString();
  }
  // The connection's own time-out of one second holds, not the default of 15: only a
  // wait as long as that default reaches this bound.
  EXPECT_LT(t.elapsed(), 12000);
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  conn.open(cs());
  EXPECT_EQ(conn.state(), adStateOpen);
}

TEST_F(ConnectionTest, ExecuteBindsValuesAndMapsDeclaredTypes) {
  Connection conn;
  conn.open(cs());
  long affected = 0;
  // A value full of quotes and SQL is stored as it is, never run.
  const QString nasty = QStringLiteral("x'); DROP TABLE Deals; --");
  conn.execute(QStringLiteral("INSERT INTO Deals (ID, Name, ValDate) VALUES (?, ?, ?)"),
               {kv::Value(std::int32_t(3)), kv::Value(nasty), kv::Value(kv::Date::fromQDate(QDate(2024, 2, 29)))},
               &affected);
  EXPECT_EQ(affected, 1);
  RecordsetPtr rs = conn.execute(QStringLiteral("SELECT * FROM Deals WHERE ID >= ? ORDER BY ID"), {kv::Value(std::int32_t(1))});
  ASSERT_EQ(rs->recordCount(), 3);
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("ID"))), adInteger);
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("Amount"))), adCurrency);
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("ValDate"))), adDate);
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("Netted"))), adBoolean);
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("Name"))), adVarWChar);
  EXPECT_EQ(rs->value(QStringLiteral("Amount")).toCurrency(), kv::Currency::fromScaled(10002500));
  EXPECT_EQ(rs->value(QStringLiteral("ValDate")).toDate().toQDate(), QDate(2024, 3, 15));
  EXPECT_EQ(rs->value(QStringLiteral("DealTime")).toDate().toQDateTime().time(), QTime(10, 30));
  EXPECT_TRUE(rs->value(QStringLiteral("Netted")).toBool());
  rs->moveNext();
  EXPECT_TRUE(rs->value(QStringLiteral("Rate")).isNull());
  rs->moveNext();
  EXPECT_EQ(rs->value(QStringLiteral("Name")).toString(), nasty);
  EXPECT_EQ(rs->value(QStringLiteral("ValDate")).toDate().toQDate(), QDate(2024, 2, 29));
}

// A statement whose first step prepares it again (a bound LIKE pattern can) keeps its
// field names.
TEST_F(ConnectionTest, FieldNamesSurviveAStatementPreparedAgainOnItsFirstStep) {
  Connection conn;
  conn.open(cs());
  for (const char* pattern : {"al%", "X1%", "%"}) {
    SCOPED_TRACE(pattern);
    RecordsetPtr rs = conn.execute(
        QStringLiteral("SELECT Name AS DealNameWithALongAlias, ID AS DealNumberWithALongAlias FROM Deals "
                       "WHERE Name LIKE ? ESCAPE '\\' OR ID LIKE ? ESCAPE '\\'"),
        {kv::Value(QString::fromLatin1(pattern)), kv::Value(QString::fromLatin1(pattern))});
    ASSERT_EQ(rs->fieldCount(), 2);
    EXPECT_EQ(rs->fieldName(0), QStringLiteral("DealNameWithALongAlias"));
    EXPECT_EQ(rs->fieldName(1), QStringLiteral("DealNumberWithALongAlias"));
  }
}

TEST_F(ConnectionTest, SeveralStatementsGiveChainedResultSetsAndPlaceholderCountsAreChecked) {
  Connection conn;
  conn.open(cs());
  RecordsetPtr first = conn.execute(QStringLiteral("SELECT Name FROM Deals WHERE ID = ?; UPDATE Deals SET Rate = 2 WHERE ID = 2;"
                                                   " SELECT count(*) AS N FROM Deals"),
                                    {kv::Value(std::int32_t(2))});
  EXPECT_EQ(first->value(0).toString(), QStringLiteral("beta"));
  RecordsetPtr second = first->nextRecordset();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value(QStringLiteral("N")).toInt32(), 2);
  EXPECT_FALSE(second->nextRecordset());
  // A statement that returns nothing gives a closed recordset, not null.
  RecordsetPtr none = conn.execute(QStringLiteral("UPDATE Deals SET Rate = 3 WHERE ID = 99"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state(), adStateClosed);
  EXPECT_THROW(conn.execute(QStringLiteral("SELECT ? + ?"), {kv::Value(std::int32_t(1))}), kv::AutomationError);
  EXPECT_THROW(conn.execute(QStringLiteral("SELECT 1"), {kv::Value(std::int32_t(1))}), kv::AutomationError);
  try {
    conn.execute(QStringLiteral("SELECT * FROM NoSuchTable"));
    FAIL();
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), dberr::SqlError);
    EXPECT_TRUE(e.description().contains(QStringLiteral("NoSuchTable")));
  }
}

TEST_F(ConnectionTest, ReadModeRefusesWrites) {
  Connection conn;
  conn.setMode(adModeRead);
  conn.open(cs());
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT count(*) FROM Deals"))->value(0).toInt32(), 2);
  EXPECT_THROW(conn.execute(QStringLiteral("DELETE FROM Deals")), kv::AutomationError);
  // Nor can the session lift it; reading the setting stays possible.
  for (const char* text : {"PRAGMA query_only = 0; DELETE FROM Deals", "PRAGMA main.query_only = OFF; DELETE FROM Deals",
                           "PRAGMA query_only(false); DELETE FROM Deals"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(conn.execute(QString::fromUtf8(text)), kv::AutomationError);
  }
  EXPECT_EQ(conn.execute(QStringLiteral("PRAGMA query_only"))->value(0).toInt32(), 1);
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT count(*) FROM Deals"))->value(0).toInt32(), 2);
  // The same texts write on a read-write connection.
  Connection writer;
  writer.open(cs());
  writer.execute(QStringLiteral("PRAGMA query_only = 0; DELETE FROM Deals WHERE ID = 2"));
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT count(*) FROM Deals"))->value(0).toInt32(), 1);
}

// A NUL character in a text value is refused before anything is sent, as the database
// server's driver would cut the text there.
TEST_F(ConnectionTest, TextWithANulIsRefused) {
  Connection conn;
  conn.open(cs());
  const QString withNul = QStringLiteral("Bank") + QChar(u'\0') + QStringLiteral("; tail");
  try {
    conn.execute(QStringLiteral("UPDATE Deals SET Name = ? WHERE ID = 1"), {kv::Value(withNul)});
    FAIL() << "accepted";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), adoerr::DataConversion);
    EXPECT_TRUE(e.description().contains(QStringLiteral("NUL character"))) << e.description().toStdString();
  }
  EXPECT_NE(conn.execute(QStringLiteral("SELECT Name FROM Deals WHERE ID = 1"))->value(0).toStringOr(), QStringLiteral("Bank"));
  conn.execute(QStringLiteral("UPDATE Deals SET Name = ? WHERE ID = 1"), {kv::Value(QStringLiteral("Bank; tail"))});
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT Name FROM Deals WHERE ID = 1"))->value(0).toStringOr(), QStringLiteral("Bank; tail"));
}

TEST_F(ConnectionTest, AsyncCompletionArrivesOnTheOwnerThread) {
  Connection conn;
  conn.open(cs());
  QThread* completedOn = nullptr;
  RecordsetPtr got;
  ErrorPtr err;
  QObject::connect(&conn, &Connection::ExecuteComplete, [&](long, ErrorPtr e, int, Command*, RecordsetPtr rs, Connection* c) {
    completedOn = QThread::currentThread();
    got = rs;
    err = e;
    EXPECT_EQ(c, &conn);
    EXPECT_EQ(c->state(), adStateOpen);
  });
  QSignalSpy spy(&conn, &Connection::ExecuteComplete);
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT Name FROM Deals ORDER BY ID"), {}, nullptr, adAsyncExecute), nullptr);
  EXPECT_EQ(spy.count(), 0);  // never delivered from inside the call
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(completedOn, QThread::currentThread());
  ASSERT_FALSE(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->recordCount(), 2);
  EXPECT_EQ(got->value(0).toString(), QStringLiteral("alpha"));

  // A statement without rows completes with a closed recordset, not null.
  conn.execute(QStringLiteral("UPDATE Deals SET Rate = 1 WHERE ID = 1"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(spy.wait(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state(), adStateClosed);
  EXPECT_EQ(spy.last().at(0).value<long>(), 1);

  // A failing statement completes with the error.
  conn.execute(QStringLiteral("SELECT * FROM Missing"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(spy.wait(5000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->number(), dberr::SqlError);
  EXPECT_EQ(spy.last().at(2).toInt(), adStatusErrorsOccurred);
}

// The query never ends by itself: Cancel returns only once it stopped it (its speed is
// measured by bench_database).
TEST_F(ConnectionTest, CancelStopsARunningQueryAndDropsItsCompletion) {
  Connection conn;
  conn.open(cs());
  QSignalSpy spy(&conn, &Connection::ExecuteComplete);
  conn.execute(QString::fromUtf8(kEndless), {}, nullptr, adAsyncExecute);
  EXPECT_EQ(conn.state(), adStateOpen | adStateExecuting);
  EXPECT_THROW(conn.execute(QStringLiteral("SELECT 1")), kv::AutomationError);  // busy
  QThread::msleep(200);  // the statement gets going: the cancel interrupts it
  conn.cancel();
  EXPECT_EQ(conn.state(), adStateOpen);
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT count(*) FROM Deals"))->value(0).toInt32(), 2);
  // The next run's completion is the first to arrive: the cancelled run's, had it come,
  // would have come before it.
  conn.execute(QStringLiteral("SELECT 7 AS Seven"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(spy.wait(5000));
  QCoreApplication::processEvents();
  ASSERT_EQ(spy.count(), 1);
  const auto rs = spy.first().at(4).value<RecordsetPtr>();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->value(0).toInt32(), 7);
}

// The pending query never ends by itself: the new run starts without waiting for it.
TEST_F(ConnectionTest, ANewRunReplacesThePendingOneAndOnlyItsCompletionArrives) {
  Connection conn;
  conn.open(cs());
  QSignalSpy spy(&conn, &Connection::ExecuteComplete);
  conn.execute(QString::fromUtf8(kEndless), {}, nullptr, adAsyncExecute);
  QThread::msleep(50);
  conn.execute(QStringLiteral("SELECT 42 AS Answer"), {}, nullptr, adAsyncExecute);
  EXPECT_EQ(conn.state(), adStateOpen | adStateExecuting);
  ASSERT_TRUE(spy.wait(5000));
  ASSERT_EQ(spy.count(), 1);
  const auto rs = spy.first().at(4).value<RecordsetPtr>();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->value(0).toInt32(), 42);
  // A third run's completion comes next: the replaced run's never came in between.
  conn.execute(QStringLiteral("SELECT 43 AS Next"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(spy.wait(5000));
  QCoreApplication::processEvents();
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.last().at(4).value<RecordsetPtr>()->value(0).toInt32(), 43);
}

TEST_F(ConnectionTest, CloseOrDestroyDuringARunDropsTheCompletion) {
  // Every completion that arrives, by the value its run selected (-1: none).
  std::vector<int> arrived;
  const auto record = [&](Connection* c) {
    QObject::connect(c, &Connection::ExecuteComplete, [&](long, ErrorPtr, int, Command*, RecordsetPtr rs, Connection*) {
      arrived.push_back(rs && rs->state() == adStateOpen ? rs->value(0).toInt32() : -1);
    });
  };
  const auto arrivedCount = [&](std::size_t n) { return QTest::qWaitFor([&] { return arrived.size() >= n; }, 5000); };
  auto* conn = new Connection;
  record(conn);
  conn->open(cs());
  conn->execute(QString::fromUtf8(kEndless), {}, nullptr, adAsyncExecute);
  QThread::msleep(20);  // the statement gets going: the close interrupts it
  conn->close();
  EXPECT_EQ(conn->state(), adStateClosed);
  // The next run on the same connection completes, and its completion is the first
  // to arrive: the closed run's, had it come, would have come before it.
  conn->open(cs());
  conn->execute(QStringLiteral("SELECT 7"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(arrivedCount(1)) << "the run after the close never completed";
  EXPECT_EQ(arrived, std::vector<int>{7});

  // The deletion stops the endless run: it returns at all only once the run ended.
  conn->execute(QString::fromUtf8(kEndless), {}, nullptr, adAsyncExecute);
  delete conn;
  // A run of another connection, started after the deletion, completes after
  // anything the deleted connection's run had left to deliver.
  Connection witness;
  record(&witness);
  witness.open(cs());
  witness.execute(QStringLiteral("SELECT 8"), {}, nullptr, adAsyncExecute);
  ASSERT_TRUE(arrivedCount(2)) << "the witness's run never completed";
  QCoreApplication::processEvents();
  EXPECT_EQ(arrived, (std::vector<int>{7, 8}));
}

// A connection closed in the background and deleted at once, as a view releases its
// run's connection: the statements it keeps prepared must not be finalized by the
// deleting thread while the closing thread closes the handle (a double free).
TEST_F(ConnectionTest, ClosingInTheBackgroundAndDeletingAtOnceIsSafe) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
  Catalogue::ensureTables(db);
  ProcedureDefinition report;
  report.name = QStringLiteral("Report");
  report.body = QStringLiteral("SELECT ID FROM Deals; SELECT Name FROM Deals WHERE ID > 0; SELECT Amount FROM Deals; "
                               "SELECT Rate FROM Deals WHERE Rate IS NOT NULL");
  Catalogue::install(db, report);
  sqlite3_close(db);
  for (int round = 0; round < 300; ++round) {
    auto* conn = new Connection;
    conn->open(cs());
    {
      // The procedure's statements stay prepared in the connection.
      Command cmd;
      cmd.setCommandType(adCmdStoredProc);
      cmd.setCommandText(QStringLiteral("Report"));
      cmd.setActiveConnection(conn);
      ASSERT_TRUE(cmd.execute(nullptr, adOptionUnspecified));
    }
    conn->closeInBackground();
    EXPECT_EQ(conn->state(), adStateClosed);
    // The deletion lands at a different moment of the close in each round.
    QElapsedTimer spin;
    spin.start();
    while (spin.nsecsElapsed() < (round % 60) * 5000) {
    }
    delete conn;
  }
}

TEST_F(ConnectionTest, CommandTimeoutEndsALongStatement) {
  Connection conn;
  conn.open(cs());
  conn.setCommandTimeout(1);
  QElapsedTimer t;
  t.start();
  try {
    conn.execute(QString::fromUtf8(kEndless));
    FAIL() << "no timeout";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), dberr::Timeout);
  }
  // The command's own time-out of one second ended it, not the default of 30 seconds.
  EXPECT_LT(t.elapsed(), 20000);
  EXPECT_EQ(conn.execute(QStringLiteral("SELECT 1"))->value(0).toInt32(), 1);
}

TEST_F(ConnectionTest, ColumnNamesSurviveAStatementThatIsPreparedAgainForItsLikePattern) {
  Connection c;
  c.open(cs());
  // A LIKE pattern bound to a parameter makes SQLite prepare the statement again on
  // its first step; the names read before must still be the columns'.
  RecordsetPtr rs = c.execute(QStringLiteral("SELECT ID AS FirstColumn, Name AS SecondColumn FROM Deals WHERE Name LIKE ?"),
                              {kv::Value(QStringLiteral("a%"))});
  ASSERT_EQ(rs->fieldCount(), 2);
  EXPECT_EQ(rs->fieldName(0), QStringLiteral("FirstColumn"));
  EXPECT_EQ(rs->fieldName(1), QStringLiteral("SecondColumn"));
  EXPECT_EQ(rs->recordCount(), 1);
}

namespace {

int pragmaInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return v;
}

}  // namespace

// A connection for state rewritten before each use commits without syncing, only
// where the write-ahead log keeps the database consistent; its log is still copied
// into the database (on another thread), so the log does not grow without end.
TEST_F(ConnectionTest, DeferredSyncSkipsSyncsOnlyInLogModeAndTheLogIsStillCheckpointed) {
  {
    Connection plain;
    plain.open(cs());
    EXPECT_EQ(pragmaInt(plain.handle(), "PRAGMA synchronous"), 2);
  }
  Connection conn;
  conn.setDeferredSync(true);
  conn.open(cs());
  EXPECT_EQ(pragmaInt(conn.handle(), "PRAGMA synchronous"), 0);
  EXPECT_THROW(conn.setDeferredSync(false), kv::AutomationError);

  // About 6,000 pages of log in 30 commits: without checkpoints the log would hold
  // them all; the log starts over once a checkpoint has copied it. Each commit waits
  // for a checkpoint it started to end (on a loaded machine the next commits would
  // otherwise go on filling the log meanwhile); only a hang takes the wait's bound.
  conn.execute(QStringLiteral("CREATE TABLE Filler (ID INTEGER PRIMARY KEY, Payload BLOB)"));
  const QString wal = path_ + QStringLiteral("-wal");
  qint64 largest = 0;
  for (int commit = 0; commit < 30; ++commit) {
    conn.execute(QStringLiteral("INSERT INTO Filler (Payload) SELECT randomblob(3900) FROM "
                                "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) SELECT x FROM c)"));
    largest = std::max(largest, QFileInfo(wal).size());
    const QDeadlineTimer hang(120000);
    while (conn.checkpointRunning() && !hang.hasExpired()) QThread::msleep(5);
    ASSERT_FALSE(conn.checkpointRunning()) << "the checkpoint did not end";
  }
  std::printf("[ figures  ] the largest log: %lld bytes\n", static_cast<long long>(largest));
  EXPECT_LT(largest, 4000LL * 4096) << "the log was not checkpointed";
  EXPECT_GT(largest, 0);

  // Another connection sees every commit.
  {
    Connection other;
    other.open(cs());
    RecordsetPtr rs = other.execute(QStringLiteral("SELECT count(*) FROM Filler"));
    EXPECT_EQ(rs->value(0).toInt32(), 6000);
  }
  conn.close();
  // The last connection closed copied the log into the database and removed it.
  EXPECT_FALSE(QFileInfo::exists(wal));

  // A database in rollback-journal mode keeps its full syncs.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  Connection journal;
  journal.setDeferredSync(true);
  journal.open(cs());
  EXPECT_EQ(pragmaInt(journal.handle(), "PRAGMA synchronous"), 2);
}
