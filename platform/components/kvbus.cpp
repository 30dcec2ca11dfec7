// kv-bus: runs a command under a private session bus whose activation folders are the
// program's service folder (and any given with --services), then stops the bus.
//   kv-bus [--services DIR]... [--] command [args...]
// Without a command it prints the bus address and keeps the bus until interrupted.
//
// The bus lives as long as the command and everything it leaves running: a program
// that restarts itself through a detached helper (the dictionary refresh) comes back
// on the same bus, and whoever waits for kv-bus (a virtual display's runner) waits
// for the restarted program too. Services the bus started are not waited for: they
// live as long as their bus, which ends once nothing else is left. Every adopted
// process that ends meanwhile (a service that quit) is reaped at once, never left a
// zombie until the bus ends.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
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

// Processes this one adopted (descendants whose parents ended), without the bus daemon,
// `except` (a child of its own, which its QProcess reaps) and, unless `withServices`,
// without the services the bus started.
QList<pid_t> adoptedProcesses(bool withServices, pid_t except = 0) {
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
    if (fields.size() < 2 || fields.at(1).toInt() != self || pid == except) continue;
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

// Reaps the adopted processes that have ended whenever a child ends: SIGCHLD writes to
// a pipe whose reading end wakes the event loop. Installed before any QProcess starts,
// so the toolkit's own handler, where it installs one, passes the signal on.
int g_childEnded[2] = {-1, -1};
pid_t g_command = 0;  // the command's process, reaped by its QProcess

void reapEnded() {
  for (pid_t pid : adoptedProcesses(true, g_command)) ::waitpid(pid, nullptr, WNOHANG);
}

void reapAsChildrenEnd(QObject* context) {
  if (::pipe2(g_childEnded, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = [](int) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(g_childEnded[1], &byte, 1);
    errno = saved;
  };
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  auto* notifier = new QSocketNotifier(g_childEnded[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
    char buffer[64];
    while (::read(g_childEnded[0], buffer, sizeof buffer) > 0) {
    }
    reapEnded();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Orphaned descendants (a detached restart helper, the program it starts, the
  // services the bus starts) become this process's children instead of the system's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  QCoreApplication app(argc, argv);
  reapAsChildrenEnd(&app);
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
  g_command = static_cast<pid_t>(child.processId());
  QObject::connect(&child, &QProcess::finished, &app, &QCoreApplication::quit);
  if (child.state() != QProcess::NotRunning) app.exec();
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
