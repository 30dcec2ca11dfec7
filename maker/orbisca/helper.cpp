// OrbiscaRestart: waits for a process to end, then starts a program again with the
// restart command line.
//
//   OrbiscaRestart --wait-pid PID --program FILE --restart-file FILE [--timeout S]
#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "orbisca/renfal.h"
#include "system/procstat.h"

namespace {

// Whether the process still runs; an ended process that its parent has not reaped
// yet (a zombie) counts as ended.
bool running(qint64 pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::optional<kv::sys::ProcessStat> stat = kv::sys::readProcessStat(pid);
  return !stat || stat->state() != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  auto option = [&](const char* name) {
    const int i = a.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < a.size() ? a[i + 1] : QString();
  };
  const qint64 pid = option("--wait-pid").toLongLong();
  const QString program = option("--program");
  const QString handover = option("--restart-file");
  const int timeout = option("--timeout").isEmpty() ? 120 : option("--timeout").toInt();
  if (program.isEmpty() || handover.isEmpty()) {
    std::fprintf(stderr, "OrbiscaRestart: --program and --restart-file are needed.\n");
    return 2;
  }
  QElapsedTimer t;
  t.start();
  while (running(pid)) {
    if (t.elapsed() > timeout * 1000) {
      std::fprintf(stderr, "OrbiscaRestart: process %lld did not end; no restart.\n", pid);
      QFile::remove(handover);
      return 1;
    }
    QThread::msleep(100);
  }
  if (!QProcess::startDetached(program, {kv::orbisca::restartArgument(handover)})) {
    std::fprintf(stderr, "OrbiscaRestart: %s cannot be started.\n", qPrintable(program));
    QFile::remove(handover);
    return 1;
  }
  return 0;
}
