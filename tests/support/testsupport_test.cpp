// The test main's exit code, and what ctest makes of it: a program whose every test
// was skipped proved nothing and is reported skipped, not passed. Its sandbox: where
// run-time files go, and that nothing of it is left however the program ends.
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "buildtree.h"
#include "endedprogram.h"
#include "exitguard.h"
#include "process.h"
#include "testenv.h"
#include "windowticks.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>

#include <chrono>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString probe() { return kvtest::buildPath(QStringLiteral("bin/kv_testmain_probe")); }

// What a folder holds, every entry below it by its path from there.
std::string entriesBelow(const QString& folder) {
  QStringList entries;
  for (QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
       it.hasNext();)
    entries << QDir(folder).relativeFilePath(it.next());
  return entries.join(QLatin1Char(' ')).toStdString();
}

// Runs a program to its end; its exit code (-1 when it did not end by itself) and output.
int run(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  kvtest::endWithThisProcess(p);
  p.start(program, args);
  if (!p.waitForFinished(kvtest::kHangMs) || p.exitStatus() != QProcess::NormalExit) return -1;
  if (output) *output = QString::fromLocal8Bit(p.readAll());
  return p.exitCode();
}

}  // namespace

TEST(TestMain, ExitsWithTheSkipCodeOnlyWhenEveryTestWasSkipped) {
  ASSERT_TRUE(QFile::exists(probe())) << qPrintable(probe());
  struct Case {
    const char* tests;
    int code;
  };
  for (const Case& c : {Case{"Probe.Skips*", kvtest::kAllSkippedExitCode}, Case{"Probe.Skips:Probe.Passes", 0},
                        Case{"Probe.Passes", 0}, Case{"Probe.Skips:Probe.Fails", 1}, Case{"Probe.Fails", 1}}) {
    QString output;
    EXPECT_EQ(run(probe(), {QStringLiteral("--gtest_filter=") + QLatin1String(c.tests)}, &output), c.code)
        << c.tests << "\n" << qPrintable(output);
  }
}

// The code is what this build's ctest takes as "skipped" for the test programs (given
// by kv_add_test, as for this one), and ctest reports such a program skipped.
// The build's tests are read through a test folder of the sandbox that holds them as its
// subfolder: ctest writes its log into the folder it is given, even when it only lists,
// and in the build tree that replaced the log of the ctest run this program is part of
// (a whole suite's log of 121 bytes, without a single test).
TEST(TestMain, CtestReportsAProgramWhoseEveryTestSkippedAsSkipped) {
  const QString ctest = QStandardPaths::findExecutable(QStringLiteral("ctest"));
  ASSERT_FALSE(ctest.isEmpty()) << "no ctest";
  const QDir listing(kvtest::sandboxDir() + QStringLiteral("/build-tests"));
  ASSERT_TRUE(listing.mkpath(QStringLiteral(".")));
  QFile list(listing.filePath(QStringLiteral("CTestTestfile.cmake")));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write(QStringLiteral("subdirs([=[%1]=])\n").arg(kvtest::buildTreeDir()).toUtf8());
  list.close();
  const QString buildLog = kvtest::buildTreeDir() + QStringLiteral("/Testing/Temporary/LastTest.log");
  const QFileInfo before(buildLog);
  const bool hadLog = before.exists();
  const qint64 logSize = before.size();
  QString json;
  ASSERT_EQ(run(ctest, {QStringLiteral("--test-dir"), listing.path(), QStringLiteral("--show-only=json-v1"),
                        QStringLiteral("-R"), QStringLiteral("^kv_testsupport_test$")},
                &json),
            0)
      << qPrintable(json);
  const QFileInfo after(buildLog);
  EXPECT_EQ(after.exists(), hadLog) << "the listing made or took the build tree's ctest log";
  if (hadLog) {
    EXPECT_GE(after.size(), logSize) << "the listing wrote over the build tree's ctest log";
  }
  const QJsonArray tests = QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("tests")).toArray();
  ASSERT_EQ(tests.size(), 1) << qPrintable(json.left(2000));
  QJsonValue skipCode;
  for (const QJsonValue& property : tests.at(0).toObject().value(QStringLiteral("properties")).toArray())
    if (property.toObject().value(QStringLiteral("name")) == QStringLiteral("SKIP_RETURN_CODE"))
      skipCode = property.toObject().value(QStringLiteral("value"));
  ASSERT_EQ(skipCode.toInt(-1), kvtest::kAllSkippedExitCode) << qPrintable(json.left(2000));

  // The probe with its skipping tests, registered with that property, in a test folder
  // of its own.
  const QDir dir(kvtest::sandboxDir() + QStringLiteral("/skipped-program"));
  ASSERT_TRUE(dir.mkpath(QStringLiteral(".")));
  QFile file(dir.filePath(QStringLiteral("CTestTestfile.cmake")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QStringLiteral("add_test([=[probe]=] [=[%1]=] [=[--gtest_filter=Probe.Skips*]=])\n"
                            "set_tests_properties([=[probe]=] PROPERTIES SKIP_RETURN_CODE %2)\n")
                 .arg(probe())
                 .arg(skipCode.toInt())
                 .toUtf8());
  file.close();
  QString report;
  EXPECT_EQ(run(ctest, {QStringLiteral("--test-dir"), dir.path()}, &report), 0) << qPrintable(report);
  EXPECT_TRUE(report.contains(QLatin1String("***Skipped"))) << qPrintable(report);
  EXPECT_TRUE(report.contains(QLatin1String("1 - probe (Skipped)"))) << qPrintable(report);
}

// Run-time files (the restart helper's hand-over, say) go into the sandbox's run-time
// folder, which the toolkit takes only when it is the user's alone; not into /tmp,
// where nothing would remove them.
TEST(TestMain, RunTimeFilesGoIntoTheSandbox) {
  const QString runtime = kvtest::sandboxDir() + QStringLiteral("/runtime");
  EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), runtime);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(runtime).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A program's sandbox goes once the program and what it left running have ended,
// however the program ends: also when it is killed, and when a process it left
// writes into the sandbox after the program's end.
TEST(TestMain, TheSandboxGoesWithTheProgramAndWhatItLeft) {
  ASSERT_TRUE(QFile::exists(probe())) << qPrintable(probe());
  for (const char* test : {"Probe.LeavesALateWriter", "Probe.LeavesALateWriterAndIsKilled"}) {
    SCOPED_TRACE(test);
    QProcess p;
    kvtest::endWithThisProcess(p);
    p.start(probe(), {QStringLiteral("--gtest_filter=") + QLatin1String(test)});
    ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
    QString sandbox;
    uint left = 0;
    for (const QString& line : QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
      if (line.startsWith(QLatin1String("sandbox="))) sandbox = line.mid(8);
      if (line.startsWith(QLatin1String("left="))) left = line.mid(5).toUInt();
    }
    ASSERT_TRUE(sandbox.contains(QLatin1String("/kvtest-")) && left != 0) << "the probe did not say: " << sandbox.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !kvtest::processRuns(left); }, kvtest::kHangMs)) << "the late writer did not end";
    // A bound that only a sandbox left for good reaches.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(sandbox); }, kvtest::kHangMs))
        << "left: " << sandbox.toStdString() << ", holding: " << entriesBelow(sandbox);
  }
}

// Without its sandbox (the temporary folder named does not exist), a program stops at
// once with a clear error and runs no test: every path of its tests would be relative
// to the folder it runs from, and it would write and delete the user's files there.
TEST(TestMain, AProgramWhoseSandboxCannotBeMadeStopsAndTouchesNothing) {
  ASSERT_TRUE(QFile::exists(probe())) << qPrintable(probe());
  const QDir cwd(kvtest::sandboxDir() + QStringLiteral("/users-folder"));
  ASSERT_TRUE(cwd.mkpath(QStringLiteral(".")));
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TMPDIR"), kvtest::sandboxDir() + QStringLiteral("/no-such-folder"));
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(cwd.path());
  kvtest::endWithThisProcess(p);
  p.start(probe(), {QStringLiteral("--gtest_filter=Probe.Passes:Probe.LeavesALateWriter")});
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
  const QString err = QString::fromLocal8Bit(p.readAllStandardError());
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 2) << qPrintable(out + err);
  EXPECT_TRUE(err.startsWith(QStringLiteral("kvtest: cannot make the test sandbox in ") + kvtest::sandboxDir() +
                             QStringLiteral("/no-such-folder: ")))
      << qPrintable(err);
  EXPECT_FALSE(out.contains(QLatin1String("[ RUN"))) << qPrintable(out);
  EXPECT_TRUE(cwd.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
      << "written where it ran: " << cwd.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString();
}

// A folder in the sandbox that a probe is given as its temporary folder (TMPDIR), and
// whether the probe's run left anything in it.
struct ProbeTemp {
  explicit ProbeTemp(const QString& name) : dir(kvtest::sandboxDir() + QLatin1Char('/') + name) {
    made = dir.mkpath(QStringLiteral("."));
  }
  void start(QProcess& p, const char* test) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    p.setProcessEnvironment(env);
    kvtest::endWithThisProcess(p);
    p.start(probe(), {QStringLiteral("--gtest_filter=") + QLatin1String(test)});
  }
  // Empty within a bound that only what is left for good reaches.
  ::testing::AssertionResult emptied() const {
    const auto all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    if (QTest::qWaitFor([&] { return dir.isEmpty(all); }, kvtest::kHangMs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left: " << dir.entryList(all).join(QLatin1Char(' ')).toStdString();
  }
  QDir dir;
  bool made = false;
};

// The temporary folders of the tests, and of the programs they start, lie in the
// sandbox: one that a killed program made goes with its sandbox, and nothing is left
// in the temporary folder it was started with.
TEST(TestMain, TemporaryFoldersLieInTheSandboxAndGoWithIt) {
  QTemporaryDir mine;
  ASSERT_TRUE(mine.isValid());
  EXPECT_TRUE(mine.path().startsWith(kvtest::sandboxDir() + QStringLiteral("/tmp/"))) << qPrintable(mine.path());
  ASSERT_TRUE(QFile::exists(probe())) << qPrintable(probe());
  const ProbeTemp temp(QStringLiteral("system-tmp"));
  ASSERT_TRUE(temp.made);
  QProcess p;
  temp.start(p, "Probe.MakesATemporaryFolderAndIsKilled");
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  QString sandbox, made;
  for (const QString& line : QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1String("sandbox="))) sandbox = line.mid(8);
    if (line.startsWith(QLatin1String("temporary="))) made = line.mid(10);
  }
  ASSERT_FALSE(sandbox.isEmpty()) << "the probe did not say";
  EXPECT_TRUE(sandbox.startsWith(temp.dir.path() + QStringLiteral("/kvtest-"))) << qPrintable(sandbox);
  EXPECT_TRUE(made.startsWith(sandbox + QStringLiteral("/tmp/"))) << qPrintable(made);
  EXPECT_TRUE(temp.emptied());
}

// A program killed with every process it started, found by their parentage (as ctest
// ends a test at its time-out), leaves no sandbox: its guardian is none of them.
TEST(TestMain, TheSandboxGoesWhenTheProgramsWholeTreeIsKilled) {
  ASSERT_TRUE(QFile::exists(probe())) << qPrintable(probe());
  const ProbeTemp temp(QStringLiteral("system-tmp-tree"));
  ASSERT_TRUE(temp.made);
  QProcess p;
  temp.start(p, "Probe.WaitsToBeKilled");
  QString said;
  const auto sandboxSaid = [&] {
    said += QString::fromLocal8Bit(p.readAllStandardOutput());
    const qsizetype at = said.indexOf(QLatin1String("sandbox="));
    return (at >= 0 && said.indexOf(QLatin1Char('\n'), at) > 0) || p.state() == QProcess::NotRunning;
  };
  ASSERT_TRUE(QTest::qWaitFor(sandboxSaid, kvtest::kHangMs));
  const QString sandbox = said.mid(said.indexOf(QLatin1String("sandbox=")) + 8).section(QLatin1Char('\n'), 0, 0);
  ASSERT_TRUE(sandbox.startsWith(temp.dir.path() + QLatin1String("/kvtest-"))) << qPrintable(said);
  // Its descendants by their parent's id, then itself, each with SIGKILL.
  std::function<void(pid_t)> killTree = [&](pid_t pid) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool number = false;
      const pid_t child = entry.toInt(&number);
      if (number && kvtest::statFields(static_cast<uint>(child)).value(1).toInt() == pid) killTree(child);
    }
    ::kill(pid, SIGKILL);
  };
  killTree(static_cast<pid_t>(p.processId()));
  ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
  EXPECT_TRUE(temp.emptied());
}

// The guardian of a program's sandbox: the process that waits for what the program left
// before it removes `sandbox` (its last argument); 0 when there is none.
pid_t sandboxGuardian(const QString& sandbox) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    if (!number || !cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    // "bash -c <script> <sandbox>", and the empty piece after the last terminator.
    if (args.size() == 5 && args[1] == "-c" && QFile::decodeName(args[3]) == sandbox) return pid;
  }
  return 0;
}

// The sandbox's guardian, which waits for what a program left to end before it removes
// the sandbox, does not hold the program's output open: whoever reads it (ctest) reads
// to its end when the program ends, while what it left still runs and the guardian
// still waits for it, not once the guardian is done.
TEST(TestMain, TheSandboxsGuardianDoesNotHoldTheOutputOpen) {
  ASSERT_TRUE(QFile::exists(probe())) << qPrintable(probe());
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const QByteArray program = QFile::encodeName(probe());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execl(program.constData(), program.constData(), "--gtest_filter=Probe.LeavesAProcessThatOutlivesIt", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  QByteArray output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  // The output has ended; what the program left runs until it is killed here.
  QString sandbox;
  pid_t left = 0;
  for (const QByteArray& line : output.split('\n')) {
    if (line.startsWith("sandbox=")) sandbox = QString::fromLocal8Bit(line.mid(8));
    if (line.startsWith("left=")) left = line.mid(5).toInt();
  }
  if (sandbox.isEmpty() && left > 0) ::kill(left, SIGKILL);
  ASSERT_FALSE(sandbox.isEmpty() || left <= 0) << "the probe did not say: " << output.toStdString();
  // The guardian lets go of the output before it changes to its shell, by whose
  // arguments it is known: it is looked for until it has, while what the program left,
  // which it waits for, still runs. (A guardian that held the output would have kept
  // the read above waiting until it was done, with what the program left gone.)
  pid_t guardian = 0;
  bool leftRuns = true;
  QElapsedTimer clock;
  clock.start();
  (void)QTest::qWaitFor([&] {
    guardian = sandboxGuardian(sandbox);
    leftRuns = kvtest::processRuns(static_cast<uint>(left));
    return guardian != 0 || !leftRuns;
  }, kvtest::kHangMs);
  ::kill(left, SIGKILL);
  ASSERT_NE(guardian, 0) << "no guardian of the sandbox after " << clock.elapsed() << " ms; what the program left "
                         << (leftRuns ? "still runs" : "has ended") << "; the sandbox "
                         << (QFileInfo::exists(sandbox) ? "holds: " + entriesBelow(sandbox) : std::string("is gone"));
  // Once what the program left has ended, the guardian removes the sandbox and ends.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !kvtest::processRuns(static_cast<uint>(guardian)); }, kvtest::kHangMs))
      << "the guardian still waits";
  EXPECT_FALSE(QFileInfo::exists(sandbox)) << "the guardian ended and left the sandbox, holding: " << entriesBelow(sandbox);
}

namespace {

// The failures a GoogleTest report in JSON (--gtest_output=json:<file>) tells.
QString reportedFailures(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("no report");
  QStringList out;
  for (const QJsonValue& suite : QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("testsuites")).toArray())
    for (const QJsonValue& test : suite.toObject().value(QStringLiteral("testsuite")).toArray())
      for (const QJsonValue& failure : test.toObject().value(QStringLiteral("failures")).toArray())
        out << test.toObject().value(QStringLiteral("name")).toString() + QStringLiteral(": ") +
                   failure.toObject().value(QStringLiteral("failure")).toString();
  return out.join(QLatin1Char('\n'));
}

}  // namespace

// A test program started without its standard input, or without its input and output
// (`<&-`, `<&- >&-`), keeps its sandbox while it runs and passes: the probe's checks
// of it, and a test whose helper programs write into the sandbox.
TEST(TestMain, AProgramStartedWithoutItsStandardInputOrOutputKeepsItsSandbox) {
  struct Program {
    QString path;
    const char* tests;
  };
  const Program programs[] = {
      {probe(), "Probe.KeepsItsSandboxWhileItRuns:Probe.GuardsWithoutStandardInputAndOutput"},
      {kvtest::programPath(QStringLiteral("kv_registry_test")), "RegistryStore.TypedRoundTripAcrossProcesses"}};
  for (const Program& program : programs) ASSERT_TRUE(QFile::exists(program.path)) << qPrintable(program.path);
  int run = 0;
  for (const bool withoutOutput : {false, true}) {
    for (const Program& program : programs) {
      SCOPED_TRACE(QStringLiteral("%1 %2").arg(QFileInfo(program.path).fileName(), withoutOutput ? "<&- >&-" : "<&-").toStdString());
      const QString report = kvtest::sandboxDir() + QStringLiteral("/closed-%1.json").arg(++run);
      QProcess p;
      p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      kvtest::endWithThisProcess(p, SIGKILL, [withoutOutput] {
        ::close(0);
        if (withoutOutput) ::close(1);
      });
      p.start(program.path, {QStringLiteral("--gtest_filter=") + QLatin1String(program.tests), QStringLiteral("--gtest_output=json:") + report});
      ASSERT_TRUE(p.waitForFinished(300000));
      EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "ended by signal " << p.exitCode();
      EXPECT_EQ(p.exitCode(), 0) << qPrintable(reportedFailures(report));
    }
  }
}

// Run by the next test alone, in a program of its own: dbus-run-session with a command,
// started as a tree that ends with this program; says what runs below the program,
// then waits to be ended.
TEST(ExitGuard, DISABLED_StartsATreeAndIsEnded) {
  ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty()) << "no dbus-run-session";
  QProcess session;
  const kvtest::TreeEndsWithThisProcess tree(session);
  session.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("sleep"), QStringLiteral("600")});
  ASSERT_TRUE(QTest::qWaitFor([&] { return kvtest::processesBelow(static_cast<pid_t>(session.processId())).size() >= 2; }, kvtest::kHangMs));
  kvtest::sayWhatRunsAndWait();
}

// A program that ends alone at its SIGTERM, leaving what it started running
// (dbus-run-session leaves its bus daemon and its command), is ended with everything
// below it when the test program that started it ends, however it ends.
TEST(ExitGuard, ATreeEndsWithTheTestProgramHoweverItEnds) {
  for (const int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signo));
    EXPECT_TRUE(kvtest::endsWithTheProgram(QStringLiteral("ExitGuard.DISABLED_StartsATreeAndIsEnded"), signo,
                                           {QStringLiteral("dbus-daemon"), QStringLiteral("sleep")}));
  }
}

// A program a test starts has the default signal dispositions, whatever the test
// program was started with (from a script with `&`: SIGINT and SIGQUIT ignored; under
// nohup: SIGHUP), so that it acts on the signals the test sends it and on its own end
// with the test program; a disposition the test gives it (`more`) stays.
TEST(ExitGuard, WhatATestStartsHasTheDefaultSignalDispositions) {
  const int ignoredHere[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  struct sigaction before[std::size(ignoredHere)] = {};
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (std::size_t i = 0; i < std::size(ignoredHere); ++i) ASSERT_EQ(::sigaction(ignoredHere[i], &ignore, &before[i]), 0);
  const auto restore = qScopeGuard([&] {
    for (std::size_t i = 0; i < std::size(ignoredHere); ++i) ::sigaction(ignoredHere[i], &before[i], nullptr);
  });
  struct Case {
    const char* what;
    std::function<void()> more;
    unsigned long long ignored;  // the mask the program shows (SigIgn)
  };
  const Case cases[] = {{"as it is started", {}, 0},
                        {"told to ignore SIGHUP", [] { ::signal(SIGHUP, SIG_IGN); }, 1ull << (SIGHUP - 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QProcess p;
    kvtest::endWithThisProcess(p, SIGTERM, c.more);
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("grep SigIgn /proc/$$/status")});
    ASSERT_TRUE(p.waitForFinished(kvtest::kHangMs));
    const QByteArray shown = p.readAllStandardOutput().trimmed().split('\t').value(1);
    EXPECT_EQ(shown.toULongLong(nullptr, 16), c.ignored) << "SigIgn: " << shown.constData();
  }
}

// The window watch tells a thread held outside its event loop (a call that waits on a
// bus) from one that got no processor or computes: a thread that sleeps 1 s counts as
// held, in what it adds up and in the gap it notes; one that computes for 1 s does not,
// however long it waited for a processor meanwhile.
TEST(WindowTicks, ASleepCountsAsHeldAndAComputationDoesNot) {
  struct Case {
    const char* what;
    void (*block)();
    bool held;
  };
  const Case cases[] = {
      {"asleep for 1 s", [] { QThread::msleep(1000); }, true},
      {"computing for 1 s", [] {
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         while (std::chrono::steady_clock::now() < end) {
         }
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qint64 notedGap = 0, notedAsleep = -1;
    kvtest::WindowTicks ticks([&](qint64, qint64 gapMs, qint64 asleepMs) {
      if (gapMs > notedGap) {
        notedGap = gapMs;
        notedAsleep = asleepMs;
      }
    });
    ASSERT_TRUE(ticks.measured) << "the kernel keeps no times of threads: no watch tells a held thread";
    QTest::qWait(100);
    c.block();
    QTest::qWait(100);
    ticks.stop();
    ASSERT_GE(notedGap, 1000) << "the watch saw no gap of the block";
    std::printf("[ figures  ] %s: a gap of %lld ms, %lld ms of it asleep; held %lld ms in all\n", c.what,
                static_cast<long long>(notedGap), static_cast<long long>(notedAsleep), static_cast<long long>(ticks.held));
    if (c.held) {
      EXPECT_GE(notedAsleep, 900) << "in a gap of " << notedGap << " ms";
      EXPECT_GE(ticks.held, 900) << "the longest sleep in a gap: " << ticks.longestAsleep << " ms";
    } else {
      EXPECT_LT(notedAsleep, kvtest::WindowTicks::kHeldMs) << "in a gap of " << notedGap << " ms";
      EXPECT_EQ(ticks.held, 0) << "the longest sleep in a gap: " << ticks.longestAsleep << " ms";
    }
  }
}
