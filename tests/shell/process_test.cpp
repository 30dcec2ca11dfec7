// The real program with the maker's plugins: it starts on a restart command line and
// runs on; a failing dictionary object ends it through the shutdown path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <csignal>

#include "exitguard.h"
#include "probes.h"
#include "shellfixture.h"
#include "testenv.h"

using namespace shelltest;

namespace {

struct Program {
  QProcess process;
  QString home;
  // `probes`: the test-side probes the program loads (probes.h).
  explicit Program(const QString& name, const QStringList& extraEnv, const QStringList& probes = {}) {
    home = QDir(kvtest::sandboxDir()).filePath(name);
    QDir().mkpath(home + QStringLiteral("/data"));
    QDir().mkpath(home + QStringLiteral("/config"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString& kv : extraEnv) env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    if (!probes.isEmpty()) kvtest::addProbes(env, probes);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The program's session end: it closes, with the bus it started for itself.
    kvtest::endWithThisProcess(process);
  }
  QString log() const {
    QString all;
    const QDir dir(home + QStringLiteral("/data/Korvane/Logs"));
    for (const QString& f : dir.entryList({QStringLiteral("KorvaneManager2009_*.log")}, QDir::Files)) {
      QFile file(dir.filePath(f));
      if (file.open(QIODevice::ReadOnly)) all += QString::fromUtf8(file.readAll());
    }
    return all;
  }
  bool waitForLog(const QString& text, int ms) {
    QElapsedTimer t;
    t.start();
    while (!log().contains(text)) {
      if (t.elapsed() > ms || process.state() == QProcess::NotRunning) return log().contains(text);
      QThread::msleep(50);
    }
    return true;
  }
};

QString exe() { return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("KorvaneManager2009")); }

}  // namespace

// Started, it lives on in its event loop: a session's end (SIGTERM) closes it there,
// through its close path, as File > Exit does.
TEST(Program, StartsOnARestartCommandLineAndRunsOn) {
  const QString db = freshDatabase();
  const QString shown = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("run-ok-windows"));
  Program p(QStringLiteral("run-ok"), {}, {kvtest::windowsShown(shown)});
  p.process.start(exe(), {QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))});
  ASSERT_TRUE(p.process.waitForStarted());
  ASSERT_TRUE(p.waitForLog(QStringLiteral("Main Library Version: 1.0.0."), 30000)) << qPrintable(p.log());
  EXPECT_TRUE(p.log().contains(QStringLiteral("Korvane Manager 2009 Activatation. Version: ")));
  // The signal comes once the main window shows (the splash has the same title): its
  // interface is loaded, so the signal goes through the close path.
  const auto mainWindowShown = [&] {
    QFile f(shown);
    return f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()).contains(QStringLiteral("AddMDIWindow\tKorvane Manager 2009\n"));
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindowShown() || p.process.state() == QProcess::NotRunning; }, 120000));
  ASSERT_TRUE(mainWindowShown()) << qPrintable(p.log());
  ASSERT_EQ(::kill(static_cast<pid_t>(p.process.processId()), SIGTERM), 0);
  ASSERT_TRUE(p.process.waitForFinished(kvtest::kHangMs)) << "still running";
  EXPECT_EQ(p.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.process.exitCode(), 0);
  const QString log = p.log();
  EXPECT_TRUE(log.contains(QStringLiteral("Korvane Manager 2009 closes on signal SIGTERM."))) << qPrintable(log);
  EXPECT_TRUE(log.contains(QStringLiteral("Korvane Manager 2009 Deactivated."))) << qPrintable(log);
}

TEST(Program, FailingDictionaryEndsThroughShutdown) {
  const QString db = freshDatabase();
  Program p(QStringLiteral("run-fail"), {}, {kvtest::failClass(QStringLiteral("Quendel.Lexorin")), kvtest::answerBoxes()});
  p.process.start(exe(), {QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))});
  ASSERT_TRUE(p.process.waitForStarted());
  ASSERT_TRUE(p.process.waitForFinished(30000));
  EXPECT_EQ(p.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.process.exitCode(), 0);
  const QString log = p.log();
  EXPECT_TRUE(log.contains(QStringLiteral("Korvane Manager 2009 Deactivated."))) << qPrintable(log);
  EXPECT_FALSE(log.contains(QStringLiteral("Main Library Version")));
}

// No variable of the environment makes a class of the program fail or answers its
// boxes: with the variables tests once set, the program starts as for any user (a failed
// dictionary object would end it, and its box would be answered at once).
TEST(Program, NoVariableOfTheEnvironmentFailsAClassOrAnswersABox) {
  const QString db = freshDatabase();
  Program p(QStringLiteral("run-switches-ignored"),
            {QStringLiteral("KV_FAIL_PROGIDS=Quendel.Lexorin"), QStringLiteral("KV_MSGBOX_ANSWER=ok")});
  p.process.start(exe(), {QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))});
  ASSERT_TRUE(p.process.waitForStarted());
  EXPECT_TRUE(p.waitForLog(QStringLiteral("Main Library Version: 1.0.0."), 30000)) << qPrintable(p.log());
  EXPECT_FALSE(p.log().contains(QStringLiteral("Cannot create object 'Quendel.Lexorin'"))) << qPrintable(p.log());
  EXPECT_EQ(p.process.state(), QProcess::Running);
  p.process.kill();
  p.process.waitForFinished();
}

// A signal while the program is still starting (making its first demo database,
// busy before any event loop runs; nothing of the interface loaded) ends it at once
// by that signal, as a signal always did: before its start-up is done, not through
// the close path once the interface is loaded.
TEST(Program, ASignalWhileItStartsEndsItAtOnce) {
  Program p(QStringLiteral("run-signal-at-start"), {});
  p.process.start(exe(), {});
  ASSERT_TRUE(p.process.waitForStarted());
  ASSERT_TRUE(p.waitForLog(QStringLiteral("Korvane Manager 2009 Activatation."), 30000)) << qPrintable(p.log());
  ASSERT_EQ(::kill(static_cast<pid_t>(p.process.processId()), SIGTERM), 0);
  ASSERT_TRUE(p.process.waitForFinished(60000)) << "still running";
  EXPECT_EQ(p.process.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(p.process.exitCode(), SIGTERM);
  EXPECT_FALSE(p.log().contains(QStringLiteral("Main Library Version")));
}

// Settings found damaged are told once, by the main program, with where the damaged
// file is kept: at its start when the file was damaged before, and while it runs when
// another program found the damage. A later start tells nothing again.
TEST(Program, DamagedSettingsAreToldOnceWithWhereTheyAreKept) {
  const QString db = freshDatabase();
  Program p(QStringLiteral("run-damaged-settings"), {}, {kvtest::answerBoxes()});
  const QString hive = p.home + QStringLiteral("/config/Korvane/user.kvreg");
  const QString told = QStringLiteral("The settings file '%1' cannot be read. It is kept as '%1.corrupt'.").arg(hive);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(hive).absolutePath()));
  const QByteArray damage = "{ \"format\": \"korvane-registry\", \"root\": { \"keys\": { \"Software\": ";
  auto writeFile = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
  };
  ASSERT_TRUE(writeFile(hive, damage));
  const QStringList args{QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))};
  p.process.start(exe(), args);
  ASSERT_TRUE(p.process.waitForStarted());
  ASSERT_TRUE(p.waitForLog(QStringLiteral("Main Library Version: 1.0.0."), 30000)) << qPrintable(p.log());
  EXPECT_EQ(p.log().count(told), 1) << qPrintable(p.log());
  QFile kept(hive + QStringLiteral(".corrupt"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), damage);

  // Damaged again while the program runs, and found by another program first.
  ASSERT_TRUE(writeFile(hive, "damaged while running"));
  QProcess other;
  QProcessEnvironment env = p.process.processEnvironment();
  other.setProcessEnvironment(env);
  kvtest::endWithThisProcess(other);
  other.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kv_registry_probe")),
              {QStringLiteral("read"), QStringLiteral("Software"), QStringLiteral("X")});
  ASSERT_TRUE(other.waitForFinished(30000));
  EXPECT_EQ(QString::fromUtf8(other.readAllStandardOutput()).trimmed(), QStringLiteral("<missing>"));
  const QString toldAgain = QStringLiteral("It is kept as '%1.corrupt.1'.").arg(hive);
  EXPECT_TRUE(p.waitForLog(toldAgain, kvtest::kHangMs)) << qPrintable(p.log());
  p.process.kill();
  p.process.waitForFinished();

  // The next start has nothing to tell.
  p.process.start(exe(), args);
  ASSERT_TRUE(p.process.waitForStarted());
  EXPECT_TRUE(QTest::qWaitFor([&] { return p.log().count(QStringLiteral("Main Library Version: 1.0.0.")) == 2; }, 30000));
  EXPECT_EQ(p.log().count(QStringLiteral("The settings file '")), 2) << qPrintable(p.log());
  p.process.kill();
  p.process.waitForFinished();
}
