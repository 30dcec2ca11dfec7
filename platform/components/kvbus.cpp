// kv-bus: runs a command under a private session bus whose activation folders are the
// program's service folder (and any given with --services), then stops the bus.
//   kv-bus [--services DIR]... [--] command [args...]
// Without a command it prints the bus address and keeps the bus until interrupted.
//
// The bus lives as long as the command and everything it leaves running: a program
// that restarts itself through a detached helper (the dictionary refresh) comes back
// on the same bus, and whoever waits for kv-bus (a virtual display's runner) waits
// for the restarted program too.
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

// Processes this one adopted (descendants whose parents ended), without the bus daemon.
QList<pid_t> adoptedProcesses() {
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
    out << pid;
  }
  return out;
}

// Waits until no adopted process is left, reaping each as it ends.
void waitForAdopted() {
  for (;;) {
    const QList<pid_t> left = adoptedProcesses();
    if (left.isEmpty()) return;
    for (pid_t pid : left) ::waitpid(pid, nullptr, WNOHANG);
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
  waitForAdopted();
  return code;
}
