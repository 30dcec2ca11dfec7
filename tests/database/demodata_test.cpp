// The demo-data generator: determinism, the reference data, and deals whose value
// dates, amounts and rates hang together.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QProcess>
#include <QFileInfo>
#include <QFile>
#include <QDir>
#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include "automation/error.h"
#include "database/pgschema.h"
#include "database/schema.h"
#include "demo_fixture.h"
#include "exitguard.h"
#include "pgserver.h"
#include "testenv.h"
#include "wait.h"

using namespace kvdbtest;
using kv::ado::Connection;

namespace {

// A digest of every row of every table, in rowid order.
QByteArray contentDigest(const QString& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  QCryptographicHash h(QCryptographicHash::Sha256);
  sqlite3_stmt* tables = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &tables, nullptr);
  while (sqlite3_step(tables) == SQLITE_ROW) {
    const QByteArray name = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    h.addData(name);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + name + "\"").constData(), -1, &rows, nullptr);
    while (sqlite3_step(rows) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(rows); ++c) {
        h.addData(QByteArray::number(sqlite3_column_type(rows, c)));
        h.addData(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(rows, c)), sqlite3_column_bytes(rows, c)));
        h.addData("|");
      }
    sqlite3_finalize(rows);
  }
  sqlite3_finalize(tables);
  sqlite3_close(db);
  return h.result();
}

}  // namespace

TEST(DemoDataTest, TheSameSeedGivesTheSameDatabase) {
  QTemporaryDir dir;
  const QString a = dir.filePath(QStringLiteral("a.db")), b = dir.filePath(QStringLiteral("b.db")),
                c = dir.filePath(QStringLiteral("c.db"));
  kv::db::createDemoDatabase(a, smallDemo(11));
  kv::db::createDemoDatabase(b, smallDemo(11));
  kv::db::createDemoDatabase(c, smallDemo(12));
  EXPECT_EQ(contentDigest(a), contentDigest(b));
  EXPECT_NE(contentDigest(a), contentDigest(c));
  // An existing file is never written over, and no half-built file is left behind.
  EXPECT_THROW(kv::db::createDemoDatabase(a, smallDemo(13)), kv::AutomationError);
  EXPECT_EQ(contentDigest(a), contentDigest(b));
  EXPECT_FALSE(QFile::exists(a + QStringLiteral(".building")));
}

class DemoContentTest : public DemoDb {};

TEST_F(DemoContentTest, ReferenceDataHasTheDirectoriesTheViewsNeed) {
  Connection conn;
  conn.open(cs(path_));
  struct Check {
    const char* sql;
    int atLeast;
    int atMost;
  };
  const Check checks[] = {
      {"SELECT count(*) FROM Currencies WHERE CcyType = 0", 12, 100},
      {"SELECT count(*) FROM Currencies WHERE ParentID IS NOT NULL", 1, 100},
      {"SELECT count(*) FROM CurrencyPairs", 30, 30},
      {"SELECT count(*) FROM Staff WHERE IsTrader = 1", 15, 15},
      {"SELECT count(*) FROM Staff WHERE IsTrader = 1 AND RoleID = 32", 1, 1},
      {"SELECT count(*) FROM Counterparties", 200, 200},
      {"SELECT count(*) FROM Counterparties WHERE ClientFlag = 2", 1, 199},
      {"SELECT count(*) FROM Counterparties WHERE LoroNostro = 1", 1, 199},
      {"SELECT count(*) FROM Counterparties WHERE LoroNostro = 2", 1, 199},
      {"SELECT count(*) FROM Brokers", 6, 6},
      {"SELECT count(*) FROM Desks", 2, 100},
      {"SELECT count(*) FROM Attributes", 2, 100},
      {"SELECT count(*) FROM Categories", 2, 100},
      {"SELECT count(DISTINCT PureDealType) FROM Tickets", 5, 5},
      {"SELECT count(DISTINCT Status) FROM Tickets WHERE Status IN (4, 3, 2, 1, 0, -1, -2, -4)", 8, 8},
      {"SELECT count(*) FROM Tickets", 4000, 4000},
      {"SELECT count(*) FROM Archive", 1000, 1000},
      {"SELECT count(*) FROM Tickets WHERE TradeDate = '2026-12-11'", 400, 1200},
      {"SELECT count(*) FROM Tickets WHERE BrokerID IS NOT NULL AND Commission > 0 AND CommissionCcy IS NOT NULL", 100, 4000},
      {"SELECT count(*) FROM Calendars", 1, 100},
      {"SELECT count(*) FROM UsersSettings", 1, 1000},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.sql);
    const int n = scalar(conn, QString::fromUtf8(c.sql));
    EXPECT_GE(n, c.atLeast);
    EXPECT_LE(n, c.atMost);
  }
}

TEST_F(DemoContentTest, DealsAreConsistent) {
  Connection conn;
  conn.open(cs(path_));
  // Each query counts the deals that break a rule; all must be 0.
  const char* const broken[] = {
      // no value date falls on a weekend
      "SELECT count(*) FROM Tickets WHERE strftime('%w', ValDateP1C1) IN ('0','6') OR strftime('%w', ValDateP2C1) IN ('0','6')",
      // a spot deal settles two business days after the trade (one for USD/CAD and USD/RUB)
      "SELECT count(*) FROM Tickets t JOIN CurrencyPairs p ON p.PairID = t.PairCcy WHERE PureDealType = 2 AND"
      " (julianday(ValDateP1C1) - julianday(TradeDate)) NOT IN (p.SpotDays, p.SpotDays + 2) ",
      // spot and outright: the second amount is the first times the rate, with the other sign
      "SELECT count(*) FROM Tickets WHERE PureDealType IN (2, 4) AND abs(VolumeP1C2 + Volume1 * ExchRate1) > 0.01",
      // swaps: the far leg reverses the near leg, after it
      "SELECT count(*) FROM Tickets WHERE PureDealType = 8 AND (VolumeP2C1 <> -Volume1 OR ValDateP2C1 <= ValDateP1C1"
      " OR abs(SwapRate - (ExchRate2 - ExchRate1)) > 0.001 OR DealType NOT IN (3, 4))",
      // deposits: the repayment exceeds the principal and has the other sign
      "SELECT count(*) FROM Tickets WHERE PureDealType = 16 AND (Volume1 * VolumeP2C1 >= 0 OR abs(VolumeP2C1) < abs(Volume1)"
      " OR ValDateP2C1 <= ValDateP1C1 OR DealType NOT IN (5, 6) OR YearLength NOT IN (360, 365))",
      // FRAs: fixing before settlement before maturity
      "SELECT count(*) FROM Tickets WHERE PureDealType = 32 AND (FRAFixDate >= FRASetDate OR FRASetDate >= FRAMatDate"
      " OR Period2 <= Period1 OR DealType NOT IN (7, 8))",
      // rates near the market level of the pair
      "SELECT count(*) FROM Tickets t JOIN CurrencyPairs p ON p.PairID = t.PairCcy WHERE PureDealType = 2 AND"
      " abs(ExchRate1 / p.MidRate - 1) > 0.05",
      // confirmed after dealing, on the same day
      "SELECT count(*) FROM Tickets WHERE ConfTime < DealTime OR date(ConfTime) <> TradeDate",
      // the conversation names the counterparty
      "SELECT count(*) FROM Tickets WHERE instr(Conversation, Bank1ID) = 0",
      // the archive holds older deals
      "SELECT count(*) FROM Archive WHERE TradeDate > '2026-09-11'",
      // deposits, and only deposits, carry their kind: 1 plain, 2 roll-over, 4 a year or longer
      "SELECT count(*) FROM Tickets WHERE (PureDealType = 16) <> (DepoType IS NOT NULL)"
      " OR (DepoType = 4) <> (PureDealType = 16 AND Period2 >= 101) OR DepoType NOT IN (1, 2, 4)",
      "SELECT 3 - count(DISTINCT DepoType) FROM Tickets WHERE PureDealType = 16",
      // ticket numbers are unique across both tables
      "SELECT count(*) - count(DISTINCT TicketNum) FROM (SELECT TicketNum FROM Tickets UNION ALL SELECT TicketNum FROM Archive)",
  };
  for (const char* sql : broken) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(scalar(conn, QString::fromUtf8(sql)), 0);
  }
}

TEST_F(DemoContentTest, DealRowsReadBackWithTheTypesTheTicketExpects) {
  Connection conn;
  conn.open(cs(path_));
  auto rs = conn.execute(QStringLiteral("SELECT * FROM Tickets WHERE PureDealType = 8 ORDER BY DealID LIMIT 1"));
  ASSERT_EQ(rs->recordCount(), 1);
  EXPECT_EQ(rs->value(QStringLiteral("ConfTime")).type(), kv::VarType::Date);
  EXPECT_EQ(rs->value(QStringLiteral("ValDateP2C1")).type(), kv::VarType::Date);
  EXPECT_EQ(rs->value(QStringLiteral("Volume1")).type(), kv::VarType::Currency);
  EXPECT_EQ(rs->value(QStringLiteral("ExchRate2")).type(), kv::VarType::Double);
  EXPECT_EQ(rs->value(QStringLiteral("Status")).type(), kv::VarType::Int16);
  EXPECT_EQ(rs->value(QStringLiteral("Conversation")).type(), kv::VarType::String);
  EXPECT_TRUE(rs->value(QStringLiteral("Conversation")).toString().contains(QLatin1Char('\n')));
  for (const QString& col : kv::db::dealColumns()) EXPECT_GE(rs->fieldIndex(col), 0) << col.toStdString();
}

// Built on a weekend, the demo still has deals dated on its base day (the default
// "Today" filter shows rows), settled on business days only, and stays deterministic.
TEST(DemoDataTest, AWeekendBaseDayStillHasDealsOfThatDay) {
  QTemporaryDir dir;
  for (const QDate base : {QDate(2026, 12, 12), QDate(2026, 12, 13)}) {
    SCOPED_TRACE(base.toString(Qt::ISODate).toStdString());
    kv::db::DemoOptions o = smallDemo(5);
    o.baseDate = base;
    const QString a = dir.filePath(base.toString(Qt::ISODate) + QStringLiteral("-a.db"));
    const QString b = dir.filePath(base.toString(Qt::ISODate) + QStringLiteral("-b.db"));
    kv::db::createDemoDatabase(a, o);
    kv::db::createDemoDatabase(b, o);
    EXPECT_EQ(contentDigest(a), contentDigest(b));
    Connection conn;
    conn.open(kv::db::connectionStringFor(a));
    const kv::Value day(base.toString(Qt::ISODate));
    EXPECT_GE(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets WHERE TradeDate = ?"), {day}), 400);
    // Other live deals keep to business days; nothing settles on a weekend.
    EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets WHERE TradeDate <> ? AND strftime('%w', TradeDate) IN ('0','6')"), {day}), 0);
    EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets WHERE strftime('%w', ValDateP1C1) IN ('0','6')"
                                          " OR strftime('%w', ValDateP2C1) IN ('0','6') OR strftime('%w', FRASetDate) IN ('0','6')")),
              0);
    // A weekend deal settles spot counting from the Monday after.
    EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets t JOIN CurrencyPairs p ON p.PairID = t.PairCcy"
                                          " WHERE PureDealType = 2 AND TradeDate = ? AND ValDateP1C1 <>"
                                          " date(?, 'weekday 1', '+' || p.SpotDays || ' days')"),
                     {day, day}),
              0);
  }
}

// The login name: USER, then LOGNAME, then the account of the process's user id
// (never the literal "user" on a machine whose environment names nobody).
// A database made before the deal tables had a column gets it on upgrade; its rows
// read Null there and the procedures that read it run.
TEST(DemoDataTest, UpgradeAddsTheDealColumnsAnOlderDatabaseLacks) {
  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath(QStringLiteral("old.db"));
  kv::db::createEmptyDatabase(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  for (const char* sql : {"ALTER TABLE Tickets DROP COLUMN DepoType", "ALTER TABLE Archive DROP COLUMN DepoType",
                          "INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, "
                          "DealType, Ccy1, Ccy1ID, Volume1, VolumeP2C1, ValDateP1C1, ValDateP2C1, DepoRate, DealerID) "
                          "VALUES ('MSK1', 1, 3, '2026-12-01 10:00:00', '2026-12-01 10:01:00', '2026-12-01', 16, 6, "
                          "'EUR', 978, 1000, -1001, '2026-12-03', '2027-01-04', 3.5, 'D1')"})
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);

  kv::db::upgradeDatabase(path);
  Connection conn;
  conn.open(kv::db::connectionStringFor(path) + QStringLiteral(";User ID=u"));
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM pragma_table_info('Archive') WHERE name = 'DepoType'")), 1);
  kv::ado::RecordsetPtr rs = call(conn, "cnt_DepoPosition", {{"@UserName", kv::Value(QStringLiteral("u"))}});
  ASSERT_EQ(rs->recordCount(), 1);
  EXPECT_TRUE(rs->value(QStringLiteral("DepoType")).isNull());
  EXPECT_EQ(rs->value(QStringLiteral("Duration")).toInt32(), 32);
}

TEST(SystemLoginTest, EnvironmentThenAccount) {
  const QByteArray savedUser = qgetenv("USER"), savedLogname = qgetenv("LOGNAME");
  const bool hadUser = qEnvironmentVariableIsSet("USER"), hadLogname = qEnvironmentVariableIsSet("LOGNAME");
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const QString account = QString::fromLocal8Bit(pw->pw_name);
  struct Case {
    const char* user;  // nullptr: unset
    const char* logname;
    QString expected;
  };
  const Case cases[] = {
      {"alice", "bob", QStringLiteral("alice")},
      {nullptr, "bob", QStringLiteral("bob")},
      {"", "bob", QStringLiteral("bob")},
      {nullptr, nullptr, account},
      {"", "", account},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "<unset>") + "/" + (c.logname ? c.logname : "<unset>"));
    if (c.user) qputenv("USER", c.user); else qunsetenv("USER");
    if (c.logname) qputenv("LOGNAME", c.logname); else qunsetenv("LOGNAME");
    EXPECT_EQ(kv::db::systemLogin(), c.expected);
  }
  if (hadUser) qputenv("USER", savedUser); else qunsetenv("USER");
  if (hadLogname) qputenv("LOGNAME", savedLogname); else qunsetenv("LOGNAME");
}

TEST(EnsureDemoDatabaseTest, CreatesTheDatabaseOnceInTheUsersDataFolder) {
  const QString cs = kv::db::ensureDemoDatabase();
  const QString file = kv::ado::ConnectionString::parse(cs).value(QStringLiteral("Data Source"));
  EXPECT_TRUE(file.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)));
  EXPECT_TRUE(file.contains(QStringLiteral("/Korvane/")));
  {
    Connection conn;
    conn.open(cs);
    EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets")), 20000);
    conn.execute(QStringLiteral("INSERT INTO Desks (DeskID, DeskName) VALUES (99, 'Marker')"));
    // The login name is a member of the staff, so the user can log on.
    EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Staff WHERE UserName = ?"), {kv::Value(conn.userName())}), 1);
  }
  // Deals and user names: the database and its folder are the user's alone.
  EXPECT_EQ(QFile::permissions(file) & 0x00ff, QFileDevice::Permissions());
  EXPECT_EQ(QFile::permissions(QFileInfo(file).absolutePath()) & 0x00ff, QFileDevice::Permissions());
  EXPECT_EQ(kv::db::ensureDemoDatabase(), cs);
  Connection again;
  again.open(cs);
  EXPECT_EQ(scalar(again, QStringLiteral("SELECT count(*) FROM Desks WHERE DeskID = 99")), 1);
}

// A damaged file where the demo database belongs is named, with the way to rebuild it,
// and never deleted: a rebuild (here, or through kvdemodb --rebuild) moves it aside.
TEST(EnsureDemoDatabaseTest, ADamagedDemoDatabaseIsNamedAndRebuiltBesideIt) {
  const QString path = kv::db::demoDatabasePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  for (const QString& f : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) QFile::remove(f);
  const QByteArray junk(4096, 'x');
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(junk);
  }
  QString why;
  try {
    kv::db::ensureDemoDatabase();
  } catch (const kv::AutomationError& e) {
    why = e.description();
  }
  EXPECT_TRUE(why.contains(path)) << why.toStdString();
  EXPECT_TRUE(why.contains(QStringLiteral("file is not a database"))) << why.toStdString();
  EXPECT_TRUE(why.contains(QStringLiteral("kvdemodb --rebuild"))) << why.toStdString();
  EXPECT_FALSE(why.contains(QStringLiteral("Demo data:")));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), junk) << "the file was left as it is";
  }

  kv::db::DemoOptions o;
  o.liveDeals = 50;
  o.archiveDeals = 5;
  const QString aside = kv::db::rebuildDemoDatabase(path, o);
  ASSERT_FALSE(aside.isEmpty());
  EXPECT_TRUE(aside.startsWith(path + QStringLiteral(".damaged-")));
  QFile kept(aside);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), junk);
  Connection conn;
  conn.open(kv::db::connectionStringFor(path));
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets")), 50);
}

TEST(KvDemoDb, RebuildsOnlyWhenAskedAndKeepsTheFormerFile) {
  const QString tool = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvdemodb"));
  const QString file = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("rebuilt.db"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a database at all");
  }
  const auto run = [&](const QStringList& args, QString* err) {
    QProcess p;
    kvtest::endWithThisProcess(p);
    p.start(tool, args);
    if (!p.waitForFinished(60000)) {
      ADD_FAILURE() << "the tool did not end within 60 s";
      return -1;
    }
    *err = QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput());
    return p.exitCode();
  };
  QString out;
  EXPECT_EQ(run({QStringLiteral("--deals"), QStringLiteral("30"), QStringLiteral("--archive"), QStringLiteral("0"), file}, &out), 1);
  EXPECT_TRUE(out.contains(QStringLiteral("--rebuild"))) << out.toStdString();
  EXPECT_EQ(run({QStringLiteral("--deals"), QStringLiteral("30"), QStringLiteral("--archive"), QStringLiteral("0"),
                 QStringLiteral("--rebuild"), file},
                &out),
            0)
      << out.toStdString();
  EXPECT_TRUE(out.contains(file + QStringLiteral(".damaged-"))) << out.toStdString();
  Connection conn;
  conn.open(kv::db::connectionStringFor(file));
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Tickets")), 30);
}

// An installation on a server that has to wait for another session's lock (here a
// dealer's open transaction that has read the deals, while the upgrade to version 4
// changes the deal table) says on its error output, once, what it waits for and which
// session holds it, and goes on once the lock is released.
TEST(KvDemoDb, ASchemaInstallWaitingForALockSaysWhatItWaitsForAndWhoHoldsIt) {
  KV_REQUIRE_PG();
  kvtest::PgDatabase db;
  Connection admin;
  admin.open(db.connectionString());
  ASSERT_EQ(kv::db::upgradeServerSchema(admin, 3), (QList<int>{1, 2, 3}));
  Connection holder;
  holder.open(db.connectionString());
  const int holderPid = scalar(holder, QStringLiteral("SELECT pg_backend_pid()"));
  holder.beginTrans();
  scalar(holder, QStringLiteral("SELECT count(*) FROM Tickets"));

  QProcess tool;
  kvtest::endWithThisProcess(tool);
  tool.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvdemodb")),
             {QStringLiteral("--server"), db.connectionString(), QStringLiteral("--schema-only")});
  QString err;
  const auto told = [&] {
    err += QString::fromLocal8Bit(tool.readAllStandardError());
    return err.contains(QLatin1Char('\n'));
  };
  // Bounded only where a hang reaches: the wait is told within a fraction of a second.
  KV_ASSERT_WAIT(told() || tool.state() == QProcess::NotRunning, 120000);
  ASSERT_TRUE(told()) << "the tool ended without a word: " << err.toStdString()
                      << tool.readAllStandardOutput().toStdString();
  const QString since = err.section(QStringLiteral(" since "), 1).left(19);
  EXPECT_EQ(err, QStringLiteral("kvdemodb: waiting for a lock on table tickets (AccessExclusiveLock), held by session %1 "
                                "(user %2, application Korvane, idle in transaction since %3); going on when it is "
                                "released.\n")
                     .arg(holderPid)
                     .arg(qEnvironmentVariable("KV_PG_TEST_USER", QStringLiteral("postgres")), since));
  EXPECT_TRUE(QDateTime::fromString(since, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid()) << since.toStdString();
  // The wait itself is kept: nothing of version 4 until the lock is released.
  EXPECT_EQ(tool.state(), QProcess::Running);
  EXPECT_EQ(kv::db::serverSchemaVersion(admin), 3);

  holder.commitTrans();
  ASSERT_TRUE(tool.waitForFinished(120000)) << "the tool did not end once the lock was released";
  err += QString::fromLocal8Bit(tool.readAllStandardError());
  EXPECT_EQ(tool.exitCode(), 0) << err.toStdString();
  EXPECT_EQ(err.count(QStringLiteral("waiting for")), 1) << err.toStdString();
  EXPECT_EQ(QString::fromLocal8Bit(tool.readAllStandardOutput()),
            QStringLiteral("schema version %1\n").arg(kv::db::requiredServerSchemaVersion()));
  EXPECT_EQ(kv::db::serverSchemaVersion(admin), kv::db::requiredServerSchemaVersion());
}
