// The command line: restart with its connection string, the settings reset, and the
// private hand-over file of a restart.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "automation/error.h"
#include "orbisca/renfal.h"
#include "shell/commandline.h"
#include "testenv.h"

using namespace kv::shell;

// Each case runs one line through isRestart, wantsClear and restartConnection. The cases show that
// "/Restart" needs its capital R ("/restart=..." is no restart) and that a bare "/Restart" with no
// "=" throws error 5. Everything after the first "=" is the connection, including a leading space
// and a later "/CLEAR". "clear" is found in any case and anywhere, even inside "nuclear".
TEST(CommandLine, Cases) {
  struct Case {
    QString line;
    bool restart;
    bool clear;
    QString connection;
    // Number that the AutomationError thrown by restartConnection must carry; with 0, the returned
    // connection is compared instead.
    int error;  // 0: none
  };
  const Case cases[] = {
      {QStringLiteral("/Restart=Provider=SQLOLEDB;Data Source=S;Initial Catalog=D"), true, false,
       QStringLiteral("Provider=SQLOLEDB;Data Source=S;Initial Catalog=D"), 0},
      {QStringLiteral("/restart=Provider=SQLite;Data Source=x"), false, false, QString(), 0},
      {QStringLiteral("/Restart"), true, false, QString(), 5},
      {QStringLiteral("/Restart="), true, false, QString(), 0},
      {QStringLiteral("-x /Restart= y"), true, false, QStringLiteral(" y"), 0},
      {QStringLiteral("/cLeAr"), false, true, QString(), 0},
      {QStringLiteral("nuclear"), false, true, QString(), 0},
      {QStringLiteral("/Restart=Data Source=a /CLEAR"), true, true, QStringLiteral("Data Source=a /CLEAR"), 0},
      {QString(), false, false, QString(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qPrintable(c.line));
    EXPECT_EQ(isRestart(c.line), c.restart);
    EXPECT_EQ(wantsClear(c.line), c.clear);
    if (c.error) {
      try {
        restartConnection(c.line);
        // Reached only when restartConnection returned instead of throwing.
        ADD_FAILURE() << "no error";
      } catch (const kv::AutomationError& e) {
        EXPECT_EQ(e.number(), c.error);
      }
    } else {
      EXPECT_EQ(restartConnection(c.line), c.connection);
    }
  }
  // The first argument is dropped and the rest are joined with single spaces: {"prog",
  // "/Restart=a", "b"} gives "/Restart=a b".
  EXPECT_EQ(commandLineText({QStringLiteral("prog"), QStringLiteral("/Restart=a"), QStringLiteral("b")}),
            QStringLiteral("/Restart=a b"));
}

TEST(CommandLine, HandOverFileIsPrivateAndReadOnce) {
  const QString secret = QStringLiteral("Provider=SQLite;Data Source=/tmp/d.db;Password=p@ss;word");
  const QString file = kv::orbisca::writeHandoverFile(secret);
  ASSERT_FALSE(file.isEmpty());
  // With the owner's read and write bits masked off nothing may remain, so any group, other or
  // execute bit fails the check.
  EXPECT_EQ(QFile::permissions(file) & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                         QFileDevice::WriteUser),
            QFileDevice::Permissions());
  // Reading through the restart argument returns the connection unchanged, semicolons and "@"
  // included, and deletes the file.
  EXPECT_EQ(restartConnection(kv::orbisca::restartArgument(file)), secret);
  EXPECT_FALSE(QFile::exists(file));
  // Read a second time (or never written): an error, not an empty logon.
  EXPECT_THROW(restartConnection(kv::orbisca::restartArgument(file)), kv::AutomationError);

  // A file others can read is refused (and removed).
  const QString open = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("open-handover"));
  QFile f(open);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("Provider=SQLite;Data Source=x");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  // "/Restart=@" followed by a path names a hand-over file; one that others may read makes
  // restartConnection throw.
  EXPECT_THROW(restartConnection(QStringLiteral("/Restart=@") + open), kv::AutomationError);
}
