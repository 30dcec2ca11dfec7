// A test of this test program run in a program of its own and ended from outside, as
// a developer's SIGTERM or a time-out's SIGKILL ends a test program in the middle of a
// test: whatever the test started must end with it. The test run so (a disabled one,
// so that only its checker runs it) starts what it checks, then says what runs below
// it and waits (sayWhatRunsAndWait); its checker runs it and ends it
// (endsWithTheProgram).
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <utility>

#include <signal.h>
#include <unistd.h>

#include "exitguard.h"
#include "process.h"
#include "testenv.h"

namespace kvtest {

// Says on a line of its own which processes run below this one, and `others` (servers
// a bus started, which are no descendants of the bus), as "running=<pid> ...", then
// waits to be ended.
inline void sayWhatRunsAndWait(const QList<pid_t>& others = {}) {
  QStringList pids;
  for (pid_t pid : processesBelow(::getpid()) + others) pids << QString::number(pid);
  std::printf("running=%s\n", qPrintable(pids.join(QLatin1Char(' '))));
  std::fflush(stdout);
  QTest::qWait(600000);
}

// Runs this program's test `test` in a program of its own, which says what its test
// started (sayWhatRunsAndWait), among them the programs `expected` (by their names, as
// /proc/<pid>/comm gives them); ends that program with `signo`; and gives a failure
// when any of those processes still runs kHangMs later, a bound that only one left
// running reaches (what holds out against a SIGTERM is given 10 s before it is killed).
// Those are then killed.
inline ::testing::AssertionResult endsWithTheProgram(const QString& test, int signo, const QStringList& expected) {
  // A process as it was seen: its id and start time, so that an id given again to
  // another process is not taken for it, and its name at the last look.
  struct Seen {
    pid_t pid;
    QByteArray started;
    QString name;
    bool runs() const { return processRuns(static_cast<uint>(pid)) && statFields(static_cast<uint>(pid)).value(19) == started; }
  };
  QProcess program;
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  endWithThisProcess(program, SIGKILL);
  program.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + test});
  QByteArray said;
  QList<Seen> running;
  (void)QTest::qWaitFor([&] {
    said += program.readAllStandardOutput();
    const qsizetype at = said.indexOf("running=");
    const qsizetype end = at < 0 ? -1 : said.indexOf('\n', at);
    if (end < 0) return program.state() == QProcess::NotRunning;
    for (const QByteArray& pid : said.mid(at + 8, end - at - 8).split(' '))
      running.push_back({pid.toInt(), statFields(pid.toUInt()).value(19), QString()});
    return true;
  }, kHangMs);
  // A process is named by its program once it runs it: one between its fork and its
  // exec still has its parent's name. So the names are looked at until every program
  // expected is among them.
  QStringList missing = expected, names;
  const auto named = [&] {
    missing = expected;
    names.clear();
    for (Seen& s : running) {
      QFile comm(QStringLiteral("/proc/%1/comm").arg(s.pid));
      if (s.runs() && comm.open(QIODevice::ReadOnly)) s.name = QString::fromLocal8Bit(comm.readAll().trimmed());
      missing.removeAll(s.name);
      names << QStringLiteral("%1 (%2)").arg(s.pid).arg(s.name);
    }
    return missing.isEmpty() || program.state() == QProcess::NotRunning;
  };
  QElapsedTimer looked;
  looked.start();
  if (!running.isEmpty()) (void)QTest::qWaitFor(named, kHangMs);
  if (running.isEmpty() || !missing.isEmpty()) {
    program.kill();
    program.waitForFinished(kHangMs);
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (running.isEmpty()) failure << "the program did not say what runs below it";
    else
      failure << "no " << missing.join(QStringLiteral(", ")).toStdString() << " among " << names.join(QStringLiteral(", ")).toStdString()
              << " after " << looked.elapsed() << " ms";
    return failure << "; it said:\n" << said.toStdString();
  }
  ::kill(static_cast<pid_t>(program.processId()), signo);
  if (!program.waitForFinished(kHangMs)) return ::testing::AssertionFailure() << "the program did not end by " << strsignal(signo);
  QElapsedTimer clock;
  clock.start();
  const auto left = [&] {
    QStringList out;
    for (const Seen& s : std::as_const(running))
      if (s.runs()) out << QStringLiteral("%1 (%2)").arg(s.pid).arg(s.name);
    return out;
  };
  const bool ended = QTest::qWaitFor([&] { return left().isEmpty(); }, kHangMs);
  const QStringList stayed = left();
  std::printf("[ figures  ] %s: what the test started ended %lld ms after the program's end\n", strsignal(signo),
              static_cast<long long>(clock.elapsed()));
  for (const Seen& s : std::as_const(running))
    if (s.runs()) ::kill(s.pid, SIGKILL);
  if (ended) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "of " << names.join(QStringLiteral(", ")).toStdString() << ", left running "
                                       << clock.elapsed() << " ms after the program ended by " << strsignal(signo) << ": "
                                       << stayed.join(QStringLiteral(", ")).toStdString();
}

}  // namespace kvtest
