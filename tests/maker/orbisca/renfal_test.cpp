// The restart helper: the private hand-over of the connection string, and the helper
// program that waits for the old process before starting the program again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include "components/dispatch.h"
#include "exitguard.h"
#include "orbisca/renfal.h"
#include "process.h"
#include "testenv.h"

using kv::orbisca::Renfal;

// Swaps in a launcher that only records what it was asked to start, so no helper process runs and
// the arguments and hand-over file can be inspected.
TEST(Renfal, HandsTheConnectionToAPrivateFile) {
  QString program;
  QStringList args;
  // Returning true tells Renfal the start succeeded, so the hand-over file is kept for the test to
  // read.
  Renfal::setLauncher([&](const QString& p, const QStringList& a) {
    program = p;
    args = a;
    return true;
  });
  Renfal r;
  // The password text "top" is the marker: it must reach the file but no command-line argument.
  kv::Value cs(QStringLiteral("Provider=SQLite;Data Source=/x.db;Password=top"));
  kv::Value path(QStringLiteral("/opt/korvane/KorvaneManager2009"));
  kv::Value pid(std::int32_t(4242));
  std::vector<kv::Value> byRef{cs, path, pid};
  // Called by name through the dispatch layer with by-reference arguments, the way an automation
  // client reaches the method.
  EXPECT_TRUE(kv::com::callByRef(&r, QStringLiteral("RestartProcess"), byRef).toBool());
  // The hook is cleared before any ASSERT can leave the test early, so a later test never runs
  // with this recording launcher.
  Renfal::setLauncher({});
  EXPECT_TRUE(program.endsWith(QStringLiteral("/OrbiscaRestart")));
  // The first four arguments name the pid and the program; the last pair carries the hand-over
  // file, whose path is args[5].
  ASSERT_EQ(args.size(), 6);
  EXPECT_EQ(args.mid(0, 4), (QStringList{QStringLiteral("--wait-pid"), QStringLiteral("4242"), QStringLiteral("--program"),
                                         QStringLiteral("/opt/korvane/KorvaneManager2009")}));
  EXPECT_FALSE(args.join(QLatin1Char(' ')).contains(QStringLiteral("top")));
  QFile f(args[5]);
  // The group and other read bits must both be clear, so only the owner can read the connection
  // string.
  EXPECT_EQ(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), cs.toString());
  // No helper ran to consume the file, so the test deletes it itself.
  f.remove();
}

// A launcher that reports failure: Renfal must then delete the file it had already written.
TEST(Renfal, FailedStartLeavesNoFile) {
  QStringList args;
  Renfal::setLauncher([&](const QString&, const QStringList& a) {
    args = a;
    return false;
  });
  Renfal r;
  kv::Value cs(QStringLiteral("Provider=SQLite;Data Source=/x.db")), path(QStringLiteral("/bin/true")), pid(std::int32_t(1));
  EXPECT_FALSE(r.RestartProcess(cs, path, pid));
  Renfal::setLauncher({});
  ASSERT_EQ(args.size(), 6);
  // The file was created before the launch was attempted, since args[5] names it, and must be gone
  // after the failure.
  EXPECT_FALSE(QFile::exists(args[5]));
}

// Runs the real OrbiscaRestart helper next to the test binary against a short-lived "old" process
// and a shell script posing as the program.
TEST(OrbiscaRestart, WaitsForTheOldProcessThenStartsTheProgram) {
  const QString dir = kvtest::sandboxDir();
  const QString out = QDir(dir).filePath(QStringLiteral("restarted.txt"));
  const QString script = QDir(dir).filePath(QStringLiteral("fake-program.sh"));
  {
    QFile s(script);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    // Takes the hand-over file as the program does (it holds a connection string);
    // what it was given is written aside and moved in place, so the file is complete
    // once it exists.
    s.write(QStringLiteral("#!/bin/sh\nrm -f -- \"${1#/Restart=@}\"\necho \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                .arg(out)
                .toUtf8());
    s.close();
    // Owner-only read, write and execute, so the helper can start the script.
    s.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QProcess old;
  kvtest::endWithThisProcess(old);
  // "sleep 2" plays the old process; the helper must not start the program before it ends.
  old.start(QStringLiteral("sleep"), {QStringLiteral("2")});
  ASSERT_TRUE(old.waitForStarted());
  const QString handover = kv::orbisca::writeHandoverFile(QStringLiteral("Provider=SQLite;Data Source=/x.db"));
  const QString helper = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("OrbiscaRestart"));
  const int rc = kvtest::execute(helper, {QStringLiteral("--wait-pid"), QString::number(old.processId()),
                                          QStringLiteral("--program"), script, QStringLiteral("--restart-file"), handover});
  EXPECT_EQ(rc, 0);
  // By the time the helper returns, the old process must already be gone.
  EXPECT_FALSE(kvtest::processRuns(static_cast<uint>(old.processId()))) << "the helper did not wait for the old process";
  old.waitForFinished();
  // Waits up to 60 s, since the helper may return before the started script has written its
  // output.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(out); }, 60000));
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The script receives exactly one argument, the restart argument built from the hand-over path.
  EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), kv::orbisca::restartArgument(handover));

  // Without --program and --restart-file the helper exits with code 2.
  EXPECT_EQ(kvtest::execute(helper, {QStringLiteral("--wait-pid"), QStringLiteral("1")}), 2) << "program and file are needed";
}

TEST(OrbiscaRestart, ARestartUnderTheRunCommandsPrivateBusComesBackOnTheSameBus) {
  // As the run command starts the suite without a session bus: kv-bus runs the program,
  // which restarts itself through the helper and ends. The restarted process must
  // find the same bus, and kv-bus must wait for it.
  const QString report = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("restart-report.txt"));
  QFile::remove(report);
  const QDir bin(QCoreApplication::applicationDirPath());
  QProcess bus;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With no session bus address inherited, kv-bus has to provide its own bus to the probe and to
  // its restarted run.
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  bus.setProcessEnvironment(env);
  // The children's output goes straight to the test log.
  bus.setProcessChannelMode(QProcess::ForwardedChannels);
  kvtest::endWithThisProcess(bus);
  bus.start(bin.filePath(QStringLiteral("kv-bus")),
            {QStringLiteral("--"), bin.filePath(QStringLiteral("kv_restart_probe")), report});
  ASSERT_TRUE(bus.waitForStarted());
  ASSERT_TRUE(bus.waitForFinished(60000));
  EXPECT_EQ(bus.exitCode(), 0);
  QFile f(report);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // SkipEmptyParts drops the empty piece after the final newline, so a complete run gives exactly
  // two lines.
  const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << "kv-bus ended before the restarted process: " << lines.join(QStringLiteral("; ")).toStdString();
  // section(..., 1) keeps everything after the first '|': the bus id, or the "no bus (...)" text.
  const QString first = lines[0].section(QLatin1Char('|'), 1), second = lines[1].section(QLatin1Char('|'), 1);
  EXPECT_EQ(lines[0].section(QLatin1Char('|'), 0, 0), QStringLiteral("first"));
  EXPECT_EQ(lines[1].section(QLatin1Char('|'), 0, 0), QStringLiteral("restarted"));
  EXPECT_FALSE(first.startsWith(QStringLiteral("no bus"))) << first.toStdString();
  // The restarted run must report the same bus id as the first run.
  EXPECT_EQ(second.toStdString(), first.toStdString());
}
