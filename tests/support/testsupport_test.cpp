// The test main's exit code, and what ctest makes of it: a program whose every test
// was skipped proved nothing and is reported skipped, not passed. Its sandbox: where
// run-time files go, and that nothing of it is left however the program ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "buildtree.h"
#include "process.h"
#include "testenv.h"

#include <sys/stat.h>

namespace {

QString probe() { return kvtest::buildPath(QStringLiteral("bin/kv_testmain_probe")); }

// Runs a program to its end; its exit code (-1 when it did not end by itself) and output.
int run(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) return -1;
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
TEST(TestMain, CtestReportsAProgramWhoseEveryTestSkippedAsSkipped) {
  const QString ctest = QStandardPaths::findExecutable(QStringLiteral("ctest"));
  ASSERT_FALSE(ctest.isEmpty()) << "no ctest";
  QString json;
  ASSERT_EQ(run(ctest, {QStringLiteral("--test-dir"), kvtest::buildTreeDir(), QStringLiteral("--show-only=json-v1"),
                        QStringLiteral("-R"), QStringLiteral("^kv_testsupport_test$")},
                &json),
            0)
      << qPrintable(json);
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
    p.start(probe(), {QStringLiteral("--gtest_filter=") + QLatin1String(test)});
    ASSERT_TRUE(p.waitForFinished(120000));
    QString sandbox;
    uint left = 0;
    for (const QString& line : QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
      if (line.startsWith(QLatin1String("sandbox="))) sandbox = line.mid(8);
      if (line.startsWith(QLatin1String("left="))) left = line.mid(5).toUInt();
    }
    ASSERT_TRUE(sandbox.contains(QLatin1String("/kvtest-")) && left != 0) << "the probe did not say: " << sandbox.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !kvtest::processRuns(left); }, 60000)) << "the late writer did not end";
    // A bound that only a sandbox left for good reaches.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(sandbox); }, 90000)) << "left: " << sandbox.toStdString();
  }
}
