// The login object: logon checks, the dialog's behaviour on failure and cancel, and
// the published logon.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QStandardPaths>

#include <cstdio>

#include "ado/connection.h"
#include "database/demodata.h"
#include "marlowin/logon.h"
#include "marlowin/pellago.h"
#include "support/demodatabase.h"
#include "testenv.h"

using namespace kv::marlowin;

namespace {

// The static local builds the demo database once per process, with 20 live and 5 archive deals and
// an extra user "tester"; later calls return the same path.
QString database() {
  static const QString path = [] {
    kv::db::DemoOptions o;
    o.liveDeals = 20;
    o.archiveDeals = 5;
    o.extraUser = QStringLiteral("tester");
    return kvtest::sandboxDemoDatabase(QStringLiteral("logon.db"), o);
  }();
  return path;
}

// Writes a plain text file so that opening it as a database fails; the file is closed when f goes
// out of scope.
QString notADatabase() {
  const QString p = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("notes.txt"));
  QFile f(p);
  f.open(QIODevice::WriteOnly);
  f.write("these are not deals, just some text that is long enough to be no database header");
  return p;
}

class PellagoTest : public ::testing::Test {
 protected:
  // Clears the dialog hook and the published logon, so one test's choices and logon never reach
  // the next.
  void TearDown() override {
    Pellago::setDialogHook({});
    clearLogon();
  }
};

}  // namespace

TEST_F(PellagoTest, LogonChecks) {
  struct Case {
    const char* name;
    QString connection;
    QString user;
    bool ok;
    QString message;  // start of the message
  };
  const QString good = kv::db::connectionStringFor(database());
  // "TESTER" logs on and comes back as "tester", so the user check ignores case; with no user
  // given, the User ID inside the connection string is used.
  const Case cases[] = {
      {"good", good, QStringLiteral("TESTER"), true, {}},
      {"user from the string", withUser(good, QStringLiteral("bauer")), {}, true, {}},
      {"unknown user", good, QStringLiteral("nobody"), false, QStringLiteral("The user \"nobody\" is not known")},
      {"missing file", kv::db::connectionStringFor(QStringLiteral("/nonexistent/x.db")), QStringLiteral("tester"), false,
       QStringLiteral("The database cannot be reached.")},
      {"not a database", kv::db::connectionStringFor(notADatabase()), QStringLiteral("tester"), false,
       QStringLiteral("The database cannot be reached.")},
      {"other provider", QStringLiteral("Provider=SQLOLEDB;Data Source=S"), QStringLiteral("tester"), false,
       QStringLiteral("The database cannot be reached.")},
      {"empty", QString(), QStringLiteral("tester"), false, QStringLiteral("Give the database")},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case name.
    SCOPED_TRACE(c.name);
    const LogonResult r = tryLogon(c.connection, c.user);
    EXPECT_EQ(r.ok, c.ok) << qPrintable(r.message);
    // A successful logon reports the user it found, "bauer" from the string or "tester" given
    // directly; a failed one is checked by the start of its message only.
    if (c.ok) EXPECT_EQ(r.userName, c.user.isEmpty() ? QStringLiteral("bauer") : QStringLiteral("tester"));
    else EXPECT_TRUE(r.message.startsWith(c.message)) << qPrintable(r.message);
  }
}

TEST_F(PellagoTest, UserItemIsReplacedAndQuoted) {
  // An existing User ID item is removed wherever it stands and the new one is appended at the end;
  // values containing ';' are quoted, the uid alias is removed too, and an empty user only
  // removes.
  EXPECT_EQ(withUser(QStringLiteral("Provider=SQLite;User ID=a;Data Source=x"), QStringLiteral("b")),
            QStringLiteral("Provider=SQLite;Data Source=x;User ID=b"));
  EXPECT_EQ(withUser(QStringLiteral("Provider=SQLite;Data Source=\"a;b\""), QStringLiteral("o;k")),
            QStringLiteral("Provider=SQLite;Data Source=\"a;b\";User ID=\"o;k\""));
  EXPECT_EQ(withUser(QStringLiteral("Provider=SQLite;uid=a"), QString()), QStringLiteral("Provider=SQLite"));
}

TEST_F(PellagoTest, DialogStaysOpenOnFailureAndCancelReturnsFalse) {
  Pellago p;
  p.setCaptionDialog(QStringLiteral("Log On Korvane Manager"));
  QString caption, firstError;
  bool acceptedAfterError = true;
  // The first hook tries an unknown user: tryAccept fails and leaves an error in the still-open
  // dialog, and returning false acts as the user's cancel.
  Pellago::setDialogHook([&](LogonDialog& d) {
    caption = d.windowTitle();
    d.setUserName(QStringLiteral("nobody"));
    acceptedAfterError = d.tryAccept();
    firstError = d.errorText();
    d.show();
    const QString shot = kvtest::screenshotPath(QStringLiteral("logon_dialog_refused"));
    d.grab().save(shot);
    std::printf("Log-on dialog screenshot: %s\n", qPrintable(shot));
    return false;  // the user gives up
  });
  kv::Value cs(kv::db::connectionStringFor(database()));
  // Cancelling the dialog makes InitDBSQL return false and publishes no connection string.
  EXPECT_FALSE(p.InitDBSQL(1005, cs));
  EXPECT_EQ(caption, QStringLiteral("Log On Korvane Manager"));
  EXPECT_FALSE(acceptedAfterError);
  EXPECT_TRUE(firstError.contains(QStringLiteral("not known"))) << qPrintable(firstError);
  EXPECT_FALSE(p.loggedOn());
  EXPECT_TRUE(currentConnectionString().isEmpty());

  // A second try with a known user logs on; the string used is written back.
  Pellago::setDialogHook([&](LogonDialog& d) {
    d.setUserName(QStringLiteral("tester"));
    return d.tryAccept();
  });
  EXPECT_TRUE(p.InitDBSQL(1005, cs));
  // The string that logged on is written back into cs, with the user appended.
  EXPECT_TRUE(cs.toString().endsWith(QStringLiteral(";User ID=tester")));
  EXPECT_EQ(p.ConnStrToSQL(), cs.toString());
  EXPECT_EQ(currentConnectionString(), cs.toString());
  EXPECT_EQ(currentUserName(), QStringLiteral("tester"));
  // Unloading withdraws the published connection string.
  p.Unload_AppSQL();
  EXPECT_TRUE(currentConnectionString().isEmpty());
}

TEST_F(PellagoTest, EmptyConnectionOffersTheDemoDatabase) {
  Pellago p;
  QString offered;
  Pellago::setDialogHook([&](LogonDialog& d) {
    // With an empty connection string, the dialog is prefilled with the SQLite demo database.
    offered = d.connectionString();
    return false;
  });
  kv::Value cs{QString()};
  EXPECT_FALSE(p.InitDBSQL(1005, cs));
  EXPECT_TRUE(offered.startsWith(QStringLiteral("Provider=SQLite;Data Source="))) << qPrintable(offered);
  EXPECT_TRUE(offered.contains(QStringLiteral("KorvaneDeals.db")));
}

// With neither USER nor LOGNAME set, the demo database and the dialog still agree
// on the user: the one proposed logs on.
TEST_F(PellagoTest, ProposedUserOfANewDemoDatabaseLogsOnWithoutLoginVariables) {
  // Both the values and whether each variable was set are kept, so the environment is restored as
  // it was.
  const QByteArray savedUser = qgetenv("USER"), savedLogname = qgetenv("LOGNAME");
  const bool hadUser = qEnvironmentVariableIsSet("USER"), hadLogname = qEnvironmentVariableIsSet("LOGNAME");
  qunsetenv("USER");
  qunsetenv("LOGNAME");
  const QString demo = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                           .filePath(QStringLiteral("Korvane/KorvaneDeals.db"));
  // The demo database and its WAL and SHM side files are removed, so InitDBSQL creates a new one
  // while neither variable is set.
  for (const QString& f : {demo, demo + QStringLiteral("-wal"), demo + QStringLiteral("-shm")}) QFile::remove(f);
  Pellago p;
  QString proposed, error;
  Pellago::setDialogHook([&](LogonDialog& d) {
    proposed = d.userName();
    const bool ok = d.tryAccept();
    error = d.errorText();
    return ok;
  });
  kv::Value cs{QString()};
  const bool ok = p.InitDBSQL(1005, cs);
  // Read before the variables are restored, so it is the login the new database and the dialog
  // saw.
  const QString login = kv::db::systemLogin();
  if (hadUser) qputenv("USER", savedUser);
  if (hadLogname) qputenv("LOGNAME", savedLogname);
  EXPECT_TRUE(ok) << qPrintable(error);
  EXPECT_EQ(proposed, login);
  EXPECT_NE(proposed, QStringLiteral("user"));
  EXPECT_EQ(p.userName(), proposed);
}

TEST_F(PellagoTest, GetConnectByString) {
  Pellago p;
  kv::Value unused;
  kv::Value bad(kv::db::connectionStringFor(QStringLiteral("/nonexistent/x.db")));
  // Unreachable and empty strings are refused; the second argument is not looked at here.
  EXPECT_FALSE(p.GetConnectByString(bad, unused));
  kv::Value empty{QString()};
  EXPECT_FALSE(p.GetConnectByString(empty, unused));
  kv::Value good(withUser(kv::db::connectionStringFor(database()), QStringLiteral("tester")));
  EXPECT_TRUE(p.GetConnectByString(good, unused));
  EXPECT_EQ(p.userName(), QStringLiteral("tester"));
  EXPECT_EQ(currentConnectionString(), good.toString());
}

// A damaged demo database: the dialog names the file and how to rebuild it, and
// offers the rebuild, which asks first and keeps the former file.
TEST_F(PellagoTest, ADamagedDemoDatabaseIsOfferedForRebuild) {
  const QString demo = kv::db::demoDatabasePath();
  QDir().mkpath(QFileInfo(demo).absolutePath());
  // Old side files could interfere with the file written below, so they are removed first.
  for (const QString& f : {demo, demo + QStringLiteral("-wal"), demo + QStringLiteral("-shm")}) QFile::remove(f);
  {
    QFile f(demo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 2048 bytes of 'z': the file exists but is no database, which the dialog must report as
    // damaged.
    f.write(QByteArray(2048, 'z'));
  }
  Pellago p;
  QString error, question, afterDecline, afterRebuild;
  bool offered = false, loggedOn = false;
  int answer = 0;
  LogonDialog::setConfirmHook([&](const QString& text) {
    question = text;
    // The first confirmation answers no and every later one yes, so the two clicks below are a
    // decline and then a rebuild.
    return answer++ > 0;  // no, then yes
  });
  Pellago::setDialogHook([&](LogonDialog& d) {
    error = d.errorText();
    // isVisibleTo checks the button relative to the dialog, which the hook never shows.
    offered = d.rebuildButton()->isVisibleTo(&d);
    d.resize(d.sizeHint());
    d.grab().save(kvtest::screenshotPath(QStringLiteral("logon_damaged_demo_database")));
    d.rebuildButton()->click();  // declined
    // The size is taken right after the decline; 2048 shows that the file was left untouched.
    afterDecline = QString::number(QFileInfo(demo).size());
    d.rebuildButton()->click();  // accepted
    afterRebuild = d.connectionString();
    loggedOn = d.tryAccept();
    return loggedOn;
  });
  kv::Value cs{QString()};
  EXPECT_TRUE(p.InitDBSQL(1005, cs));
  LogonDialog::setConfirmHook({});
  EXPECT_TRUE(error.contains(demo)) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("kvdemodb --rebuild"))) << error.toStdString();
  EXPECT_TRUE(offered);
  EXPECT_TRUE(question.contains(demo));
  EXPECT_TRUE(question.contains(QStringLiteral("not deleted")));
  EXPECT_EQ(afterDecline, QStringLiteral("2048")) << "declining changes nothing";
  EXPECT_TRUE(afterRebuild.contains(demo));
  EXPECT_TRUE(loggedOn);
  // The rebuild keeps the damaged file under a KorvaneDeals.db.damaged-* name, and exactly one
  // such file must exist.
  const QStringList aside = QDir(QFileInfo(demo).absolutePath()).entryList({QStringLiteral("KorvaneDeals.db.damaged-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
}
