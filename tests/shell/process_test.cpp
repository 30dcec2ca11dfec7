// The real program with the maker's plugins: it starts on a restart command line and
// runs on; a failing dictionary object ends it through the shutdown path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include "shellfixture.h"

using namespace shelltest;

namespace {

struct Program {
  QProcess process;
  QString home;
  explicit Program(const QString& name, const QStringList& extraEnv) {
    home = QDir(kvtest::sandboxDir()).filePath(name);
    QDir().mkpath(home + QStringLiteral("/data"));
    QDir().mkpath(home + QStringLiteral("/config"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString& kv : extraEnv) env.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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

TEST(Program, StartsOnARestartCommandLineAndRunsOn) {
  const QString db = freshDatabase();
  Program p(QStringLiteral("run-ok"), {});
  p.process.start(exe(), {QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))});
  ASSERT_TRUE(p.process.waitForStarted());
  EXPECT_TRUE(p.waitForLog(QStringLiteral("Main Library Version: 1.0.0."), 30000)) << qPrintable(p.log());
  QThread::msleep(300);
  EXPECT_EQ(p.process.state(), QProcess::Running) << "the program lives on in its event loop";
  EXPECT_TRUE(p.log().contains(QStringLiteral("Korvane Manager 2009 Activatation. Version: ")));
  p.process.kill();
  p.process.waitForFinished();
}

TEST(Program, FailingDictionaryEndsThroughShutdown) {
  const QString db = freshDatabase();
  Program p(QStringLiteral("run-fail"), {QStringLiteral("KV_FAIL_PROGIDS=Quendel.Lexorin"), QStringLiteral("KV_MSGBOX_ANSWER=ok")});
  p.process.start(exe(), {QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))});
  ASSERT_TRUE(p.process.waitForStarted());
  ASSERT_TRUE(p.process.waitForFinished(30000));
  EXPECT_EQ(p.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.process.exitCode(), 0);
  const QString log = p.log();
  EXPECT_TRUE(log.contains(QStringLiteral("Korvane Manager 2009 Deactivated."))) << qPrintable(log);
  EXPECT_FALSE(log.contains(QStringLiteral("Main Library Version")));
}
