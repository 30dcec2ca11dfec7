// A test program with tests that skip, pass and fail, for the checks of the test main
// (testsupport_test.cpp), which chooses among them with --gtest_filter.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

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
