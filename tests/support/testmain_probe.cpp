// A test program with tests that skip, pass and fail, for the checks of the test main
// (testsupport_test.cpp), which chooses among them with --gtest_filter.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "exitguard.h"
#include "testenv.h"

TEST(Probe, Skips) { GTEST_SKIP() << "what it needs is not there"; }
TEST(Probe, SkipsToo) { GTEST_SKIP() << "nor this"; }
TEST(Probe, Passes) { SUCCEED(); }
TEST(Probe, Fails) { FAIL() << "as it should"; }

namespace {

// Leaves a process running `command` in the background, its output on nothing, which
// names the sandbox in its environment, and says where the sandbox is and which
// process that is.
void leaveAProcess(const char* command) {
  FILE* shell = ::popen((std::string("(") + command + ") </dev/null >/dev/null 2>&1 & echo $!").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  long pid = 0;
  ASSERT_EQ(std::fscanf(shell, "%ld", &pid), 1);
  ::pclose(shell);
  std::printf("sandbox=%s\nleft=%ld\n", std::getenv("KV_TEST_SANDBOX"), pid);
  std::fflush(stdout);
}

// Leaves a process that writes into the sandbox after the program has ended, as a
// server that outlives its program writes its log: a second after the program's end it
// goes through 200 program images, each exec hiding its environment for a moment, and
// the last one makes a folder there.
void leaveALateWriter() {
  leaveAProcess(
      "sleep 1; export HOPS='if [ \"$1\" -gt 0 ]; then exec sh -c \"$HOPS\" hop $(($1 - 1)); fi; "
      "exec mkdir -p \"$XDG_DATA_HOME/late\"'; exec sh -c \"$HOPS\" hop 200");
}

}  // namespace

TEST(Probe, LeavesALateWriter) { leaveALateWriter(); }
TEST(Probe, LeavesALateWriterAndIsKilled) {
  leaveALateWriter();
  ::kill(::getpid(), SIGKILL);
}

// Leaves a process that names the sandbox without holding the program's output, as a
// server that outlives its program; it runs until it is killed (10 minutes at the most).
TEST(Probe, LeavesAProcessThatOutlivesIt) { leaveAProcess("exec sleep 600"); }

// Says where its sandbox is and waits to be killed (with whatever it started).
TEST(Probe, WaitsToBeKilled) {
  std::printf("sandbox=%s\n", std::getenv("KV_TEST_SANDBOX"));
  std::fflush(stdout);
  QTest::qWait(120000);
}

// Makes a temporary folder as a test does (the default place) and is killed.
TEST(Probe, MakesATemporaryFolderAndIsKilled) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::printf("sandbox=%s\ntemporary=%s\n", std::getenv("KV_TEST_SANDBOX"), qPrintable(dir.path()));
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
}

namespace {

// Whether the guardian of an exit guard whose command ends with `lastArgument` (its
// shell, "exit-guard" among its arguments) waits on its pipe: it is found within 60 s
// and reads a pipe as its standard input. (A guardian whose shell started without it
// reads nothing, runs its command at once and ends.)
bool guardianWaits(const QString& lastArgument) {
  QString pid;
  (void)QTest::qWaitFor([&] {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
      if (!cmdline.open(QIODevice::ReadOnly)) continue;
      const QList<QByteArray> args = cmdline.readAll().split('\0');
      if (args.size() > 2 && args.contains("exit-guard") && QFile::decodeName(args.at(args.size() - 2)) == lastArgument) pid = entry;
    }
    return !pid.isEmpty();
  }, 60000);
  if (pid.isEmpty()) return false;
  char input[64] = {};
  const ssize_t n = ::readlink(QFile::encodeName(QStringLiteral("/proc/%1/fd/0").arg(pid)).constData(), input, sizeof input - 1);
  return n > 0 && QByteArray(input, n).startsWith("pipe:");
}

}  // namespace

// Run without its standard input, or its input and output, as the test main's checks
// start it: a file it opens takes none of the standard descriptors, the guardian of its
// sandbox waits on its pipe, and a process it starts writes into the sandbox.
TEST(Probe, KeepsItsSandboxWhileItRuns) {
  const QString sandbox = QFile::decodeName(qgetenv("KV_TEST_SANDBOX"));
  QFile opened(sandbox + QStringLiteral("/data/opened"));
  ASSERT_TRUE(opened.open(QIODevice::WriteOnly));
  EXPECT_GT(opened.handle(), 2);
  EXPECT_TRUE(guardianWaits(sandbox)) << "the sandbox's guardian does not wait for this program's end";
  QProcess child;
  kvtest::endWithThisProcess(child);
  child.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("mkdir \"$XDG_DATA_HOME/child\"")});
  ASSERT_TRUE(child.waitForFinished(kvtest::kHangMs));
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_TRUE(QFileInfo(sandbox + QStringLiteral("/data/child")).isDir());
}

// An exit guard made while this process has neither a standard input nor output: its
// guardian waits on its pipe, and runs its command once the guard goes undismissed.
TEST(Probe, GuardsWithoutStandardInputAndOutput) {
  const QString ran = QFile::decodeName(qgetenv("KV_TEST_SANDBOX")) + QStringLiteral("/data/guard-ran");
  const int in = ::dup(0), out = ::dup(1);
  ASSERT_TRUE(in > 2 && out > 2);
  ::close(0);
  ::close(1);
  auto guard = std::make_unique<kvtest::ExitGuard>(std::vector<std::string>{"touch", QFile::encodeName(ran).toStdString()});
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::close(in);
  ::close(out);
  EXPECT_TRUE(guardianWaits(ran)) << "the guardian does not wait on its pipe";
  EXPECT_FALSE(QFileInfo::exists(ran)) << "the command ran while its owner lives";
  guard.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(ran); }, kvtest::kHangMs)) << "the command did not run";
}
