// kv-bus: runs a command under a private session bus whose activation folders are the
// program's service folder (and any given with --services), then stops the bus.
//   kv-bus [--services DIR]... [--] command [args...]
// Without a command it prints the bus address and keeps the bus until interrupted.
//
// The bus lives as long as the command and everything it leaves running: a program
// that restarts itself through a detached helper (the dictionary refresh) comes back
// on the same bus, and whoever waits for kv-bus (a virtual display's runner) waits
// for the restarted program too. Services the bus started are not waited for: they
// live as long as their bus, which ends once nothing else is left.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QThread>

#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/component.h"
#include "components/dbus.h"

namespace {

// Whether a process was started by the bus as a service: the bus names itself to
// what it starts in DBUS_STARTER_ADDRESS.
bool busStarted(pid_t pid) {
  QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
  if (!environ.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& entry : environ.readAll().split('\0'))
    if (entry.startsWith("DBUS_STARTER_ADDRESS=")) return true;
  return false;
}

// Processes this one adopted (descendants whose parents ended), without the bus daemon
// and, unless `withServices`, without the services the bus started.
QList<pid_t> adoptedProcesses(bool withServices) {
  QList<pid_t> out;
  const pid_t self = ::getpid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    if (close < 0) continue;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');  // state, ppid, ...
    if (fields.size() < 2 || fields.at(1).toInt() != self) continue;
    if (text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1) == "dbus-daemon") continue;
    if (!withServices && busStarted(pid)) continue;
    out << pid;
  }
  return out;
}

// Waits until no adopted process is left, reaping each as it ends; with a time limit
// (ms, > 0) it gives up then and says whether all had ended.
bool waitForAdopted(bool withServices, int limitMs = 0) {
  for (int waited = 0;; waited += 200) {
    const QList<pid_t> left = adoptedProcesses(withServices);
    if (left.isEmpty()) return true;
    for (pid_t pid : left) ::waitpid(pid, nullptr, WNOHANG);
    if (limitMs > 0 && waited >= limitMs) return false;
    QThread::msleep(200);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Orphaned descendants (a detached restart helper, the program it starts) become
  // this process's children instead of the system's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QStringList dirs;
  while (!args.isEmpty()) {
    if (args.first() == QLatin1String("--services") && args.size() > 1) {
      dirs << args.at(1);
      args = args.mid(2);
    } else if (args.first() == QLatin1String("--")) {
      args.removeFirst();
      break;
    } else {
      break;
    }
  }
  dirs += kv::com::Registry::instance().servicePaths();
  kv::com::PrivateBus bus;
  if (!bus.start(dirs)) {
    QTextStream(stderr) << "kv-bus: " << bus.errorString() << "\n";
    return 2;
  }
  if (args.isEmpty()) {
    QTextStream(stdout) << bus.address() << Qt::endl;
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    return app.exec();
  }
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.setInputChannelMode(QProcess::ForwardedInputChannel);
  child.start(args.first(), args.mid(1));
  if (!child.waitForStarted(-1)) {
    QTextStream(stderr) << "kv-bus: cannot start " << args.first() << ": " << child.errorString() << "\n";
    return 127;
  }
  child.waitForFinished(-1);
  const int code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 128;
  waitForAdopted(false);
  // Then the bus ends, and the services it started end with it; one that does not
  // within a few seconds is asked to.
  bus.stop();
  if (!waitForAdopted(true, 5000)) {
    for (pid_t pid : adoptedProcesses(true)) ::kill(pid, SIGTERM);
    waitForAdopted(true, 5000);
  }
  return code;
}
