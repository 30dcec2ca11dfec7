// kv-bus: runs a command under a private session bus whose activation folders are the
// program's service folder (and any given with --services), then stops the bus.
//   kv-bus [--services DIR]... [--] command [args...]
// Without a command it prints the bus address and keeps the bus until interrupted.
//
// The bus is the command's own even where the desktop session has one: the servers it
// starts come from this build's service folder, whatever the session's bus knows, and
// another build's suite in the same session has its own bus and servers.
//
// The bus lives as long as the command and everything it leaves running: a program
// that restarts itself through a detached helper (the dictionary refresh) comes back
// on the same bus, and whoever waits for kv-bus (a virtual display's runner) waits
// for the restarted program too. Services the bus started are not waited for: they
// live as long as their bus, which ends once nothing else is left. Every adopted
// process that ends meanwhile (a service that quit) is reaped at once, never left a
// zombie until the bus ends.
//
// SIGTERM, SIGINT and SIGHUP (a session manager, Ctrl-C, a closed terminal) are passed
// on to the command and to what it left running; what has not ended kGraceMs later is
// killed. Then the bus stops as after a normal end, the services it started end with
// it (or are made to), and kv-bus ends by the signal it was sent. A process that is
// stopped (SIGSTOP, a terminal's stop) acts on no signal but SIGKILL and cannot see
// its bus go: it is continued along with each signal it is sent, and a stopped service
// is sent SIGTERM as soon as the bus has stopped, so that it holds up no logout.
// A stop signal ignored when kv-bus starts (nohup ignores SIGHUP) stays ignored, for
// kv-bus and for the command, which inherits it so. An output that nobody reads any
// more (a closed terminal) does not end kv-bus, nor does one that takes nothing (a
// full pipe, a terminal paused by Ctrl-S) hold it up: what it cannot write is lost.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSocketNotifier>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/component.h"
#include "components/dbus.h"
#include "system/procstat.h"

namespace {

// How long a command that was sent a signal, and what it left running, may take to end
// before they are killed; how long the services may take once their bus is gone.
constexpr int kGraceMs = 10000;
constexpr int kServiceGraceMs = 5000;

// Whether a process was started by the bus as a service: the bus names itself to
// what it starts in DBUS_STARTER_ADDRESS.
bool busStarted(pid_t pid) {
  QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
  if (!environ.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& entry : environ.readAll().split('\0'))
    if (entry.startsWith("DBUS_STARTER_ADDRESS=")) return true;
  return false;
}

// The children of this process (its own and those it adopted), by their name.
QList<std::pair<pid_t, QByteArray>> children() {
  QList<std::pair<pid_t, QByteArray>> out;
  const pid_t self = ::getpid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    const std::optional<kv::sys::ProcessStat> stat = kv::sys::readProcessStat(pid);
    if (stat && stat->fields.size() >= 2 && stat->fields.at(1).toInt() == self) out.push_back({pid, stat->name});
  }
  return out;
}

// Processes this one adopted (descendants whose parents ended), without the bus daemon,
// `except` (a child of its own, which its QProcess reaps) and, unless `withServices`,
// without the services the bus started.
QList<pid_t> adoptedProcesses(bool withServices, pid_t except = 0) {
  QList<pid_t> out;
  for (const auto& [pid, name] : children()) {
    if (pid == except || name == "dbus-daemon") continue;
    if (!withServices && busStarted(pid)) continue;
    out << pid;
  }
  return out;
}

// Stopped (by SIGSTOP, or by a terminal): it acts on no signal but SIGKILL until it is
// continued.
bool isStopped(pid_t pid) {
  const std::optional<kv::sys::ProcessStat> stat = kv::sys::readProcessStat(pid);
  return stat && stat->state() == 'T';
}

// Sends `signo`, and continues a stopped process with it, so that it acts on it now.
void sendSignal(pid_t pid, int signo) {
  ::kill(pid, signo);
  if (signo != SIGKILL && isStopped(pid)) ::kill(pid, SIGCONT);
}

// Writes kv-bus's own lines on its error output without ever waiting there: that output
// may be a pipe nobody reads any more (a closed terminal), or stay open and take
// nothing (a full pipe, a terminal paused by Ctrl-S), and no line may hold up what
// kv-bus has still to end. A line that cannot be written at once is lost. The open
// file's flags stay as they are, as the command writes there too: a pipe or a terminal
// is opened once more, without blocking; a socket is sent to without waiting; a file,
// which never holds a writer for long, is written to as it is.
void say(const QStringList& lines) {
  struct stat st = {};
  if (lines.isEmpty() || ::fstat(STDERR_FILENO, &st) != 0) return;
  int fd = STDERR_FILENO;
  if (S_ISFIFO(st.st_mode) || ::isatty(STDERR_FILENO)) {
    fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;  // a pipe that nobody reads any more, a terminal that is gone
  }
  for (const QString& line : lines) {
    const QByteArray bytes = line.toUtf8();
    [[maybe_unused]] const auto n = S_ISSOCK(st.st_mode)
                                        ? ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : ::write(fd, bytes.constData(), size_t(bytes.size()));
  }
  if (fd != STDERR_FILENO) ::close(fd);
}

// Makes a process end that would not have ended by itself (it outlived its grace, or
// is stopped and cannot see its bus go), and gives the line that says so on the error
// output, so that a logout that overran is told, and by whom. The lines of a round are
// said (say) once every signal of it has gone.
[[nodiscard]] QString forceEnd(pid_t pid, int signo, const QString& why) {
  QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
  const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
  sendSignal(pid, signo);
  return QStringLiteral("kv-bus: ") + name + QStringLiteral(" (process ") + QString::number(pid) + QStringLiteral(") ") + why +
         QStringLiteral(": sent ") + QLatin1String(signo == SIGKILL ? "SIGKILL" : "SIGTERM") + QLatin1Char('\n');
}

// Reaps the adopted processes that have ended and answers those still running.
// A process that ended handed its own orphans to this one before it could be reaped,
// but perhaps after the listing was taken (a restart helper that starts the program
// and ends): after any reaping the processes are listed again, until a listing reaps
// nothing, so that no process handed over meanwhile is missed.
QList<pid_t> reapAdopted(bool withServices, pid_t except = 0) {
  for (;;) {
    QList<pid_t> left;
    bool reaped = false;
    for (pid_t pid : adoptedProcesses(withServices, except)) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == 0) left << pid;
      else if (r == pid) reaped = true;
    }
    if (!reaped) return left;
  }
}

// Waits until no adopted process is left, reaping each as it ends; gives up after
// `limitMs` and says whether all had ended.
bool waitForAdopted(bool withServices, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!reapAdopted(withServices).isEmpty()) {
    if (clock.elapsed() >= limitMs) return false;
    QThread::msleep(100);
  }
  return true;
}

// Stops the bus, then waits for the services it started, which end with it; those
// that do not are asked to, then killed. One that is stopped (a hung server) cannot see
// its bus go: it is sent SIGTERM at once, and continued to take it.
void stopBusAndServices(kv::com::PrivateBus& bus) {
  bus.stop();
  QStringList forced;
  for (pid_t pid : reapAdopted(true))
    if (isStopped(pid)) forced << forceEnd(pid, SIGTERM, QStringLiteral("was stopped when its bus ended"));
  say(forced);
  for (int signo : {SIGTERM, SIGKILL}) {
    if (waitForAdopted(true, kServiceGraceMs)) return;
    forced.clear();
    for (pid_t pid : reapAdopted(true))
      forced << forceEnd(pid, signo, QStringLiteral("did not end within %1 s of its bus").arg(kServiceGraceMs / 1000));
    say(forced);
  }
  waitForAdopted(true, kServiceGraceMs);
}

// Signals become bytes on a pipe whose reading end wakes the event loop: SIGCHLD (a
// child ended) and the signals that end kv-bus. Installed before any QProcess starts,
// so the toolkit's own SIGCHLD handler, where it installs one, passes the signal on.
int g_signalPipe[2] = {-1, -1};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool catchSignals(QObject* context, std::function<void(int)> handle) {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = [](int signo) {
    const int saved = errno;
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
  };
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  for (int signo : kStopSignals) {
    struct sigaction previous = {};
    if (::sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;  // ignored at the start
    ::sigaction(signo, &action, nullptr);
  }
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [handle = std::move(handle)] {
    char buffer[64];
    for (ssize_t n; (n = ::read(g_signalPipe[0], buffer, sizeof buffer)) > 0;)
      for (ssize_t i = 0; i < n; ++i) handle(buffer[i]);
  });
  return true;
}

// A write to an output that nobody reads any more (a closed terminal, an ended `| tee`)
// fails instead of ending kv-bus before it has ended what it ran. SIGPIPE is caught,
// not ignored: what kv-bus starts (the command, the bus daemon) has a caught signal back
// at its default, where it would inherit an ignored one. Ignored when kv-bus starts, it
// stays so, for kv-bus and for the command (whose start sets it again: the toolkit
// starts every program with it at its default).
bool g_brokenPipesIgnored = false;

void surviveBrokenPipes() {
  struct sigaction previous = {};
  if (::sigaction(SIGPIPE, nullptr, &previous) != 0) return;
  g_brokenPipesIgnored = previous.sa_handler == SIG_IGN;
  if (g_brokenPipesIgnored) return;
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Ends this process by `signo` as its default action would, so that whoever started it
// (a shell, a session manager) sees what ended it.
[[noreturn]] void endBy(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signo);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);
}

// The accessibility bus of the desktop session whose bus the command no longer has:
// the toolkit finds it on its session bus, which for the command is the private one,
// so a screen reader would lose the suite. Looked up only where the session's
// accessibility is on (as the toolkit itself decides), without starting anything.
void keepAccessibilityBus() {
  if (!qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return;
  const QString name = QStringLiteral("kv-bus-desktop");
  {
    QDBusConnection desktop = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    const QString a11y = QStringLiteral("org.a11y.Bus"), path = QStringLiteral("/org/a11y/bus");
    auto ask = [&](const QString& interface, const QString& member, const QVariantList& args) {
      QDBusMessage m = QDBusMessage::createMethodCall(a11y, path, interface, member);
      m.setArguments(args);
      m.setAutoStartService(false);
      const QDBusMessage reply = desktop.call(m, QDBus::Block, 2000);
      return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0) : QVariant();
    };
    auto on = [&](const QString& property) {
      return ask(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                 {QStringLiteral("org.a11y.Status"), property})
          .value<QDBusVariant>()
          .variant()
          .toBool();
    };
    if (desktop.isConnected() && desktop.interface()->isServiceRegistered(a11y).value() &&
        (on(QStringLiteral("ScreenReaderEnabled")) || on(QStringLiteral("IsEnabled")))) {
      const QString address = ask(a11y, QStringLiteral("GetAddress"), {}).toString();
      if (!address.isEmpty()) qputenv("AT_SPI_BUS_ADDRESS", address.toLocal8Bit());
    }
  }
  QDBusConnection::disconnectFromBus(name);
}

// The command and what it leaves running, from its start until all have ended.
class Command {
 public:
  explicit Command(QCoreApplication& app) : app_(app) {
    child_.setProcessChannelMode(QProcess::ForwardedChannels);
    child_.setInputChannelMode(QProcess::ForwardedInputChannel);
    // The command goes with kv-bus even when kv-bus is killed outright.
    child_.setChildProcessModifier([ignorePipes = g_brokenPipesIgnored] {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (ignorePipes) ::signal(SIGPIPE, SIG_IGN);
    });
    QObject::connect(&child_, &QProcess::finished, &app_, [this] {
      finished_ = true;
      check();
    });
    // What the command left running is looked for until none is left: a process
    // adopted from a descendant that ended wakes nothing here.
    poll_.setInterval(200);
    QObject::connect(&poll_, &QTimer::timeout, &app_, [this] { check(); });
    grace_.setSingleShot(true);
    QObject::connect(&grace_, &QTimer::timeout, &app_, [this] {
      killing_ = true;
      signalled_.clear();
      check();
    });
  }

  bool start(const QStringList& args) {
    child_.start(args.first(), args.mid(1));
    if (!child_.waitForStarted(-1)) return false;
    pid_ = static_cast<pid_t>(child_.processId());
    return true;
  }
  QString errorString() const { return child_.errorString(); }

  // Runs until the command and every process it left running have ended.
  void run() {
    app_.exec();
    child_.waitForFinished(-1);
  }

  // A child ended: it is reaped (the command itself is its QProcess's), and once the
  // command has ended, the end of the last process it left ends the run.
  void childEnded() {
    reapAdopted(true, pid_);
    if (finished_) check();
  }

  // Passes a signal that ends kv-bus on to the command and to what it left running
  // (again on each such signal); the first one starts the grace period.
  void stop(int signo) {
    if (!stopSignal_) {
      stopSignal_ = signo;
      grace_.start(kGraceMs);
    }
    if (!killing_) signalled_.clear();
    check(signo);
  }

  int stopSignal() const { return stopSignal_; }
  int exitCode() const { return child_.exitStatus() == QProcess::NormalExit ? child_.exitCode() : 128; }

 private:
  // Sends the stop signal (SIGKILL once the grace period is over) to the command while
  // it runs and to every adopted process not yet sent it; once the command has ended,
  // ends the run when none is left.
  void check(int signo = 0) {
    const int send = killing_ ? SIGKILL : (signo ? signo : stopSignal_);
    QStringList forced;
    auto deliver = [&](pid_t pid) {
      if (!send || signalled_.contains(pid)) return;
      if (killing_) forced << forceEnd(pid, SIGKILL, QStringLiteral("did not end within %1 s of the signal").arg(kGraceMs / 1000));
      else sendSignal(pid, send);
      signalled_.insert(pid);
    };
    if (!finished_) deliver(pid_);
    const QList<pid_t> left = reapAdopted(false, pid_);
    for (pid_t pid : left) deliver(pid);
    say(forced);
    if (!finished_) return;
    if (left.isEmpty()) app_.quit();
    else if (!poll_.isActive()) poll_.start();
  }

  QCoreApplication& app_;
  QProcess child_;
  QTimer poll_, grace_;
  pid_t pid_ = 0;
  bool finished_ = false, killing_ = false;
  int stopSignal_ = 0;
  QSet<pid_t> signalled_;
};

}  // namespace

int main(int argc, char** argv) {
  // Orphaned descendants (a detached restart helper, the program it starts, the
  // services the bus starts) become this process's children instead of the system's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  surviveBrokenPipes();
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

  std::unique_ptr<Command> command;
  catchSignals(&app, [&](int signo) {
    if (signo == SIGCHLD) {
      if (command) command->childEnded();
      else reapAdopted(true);
    } else if (command) {
      command->stop(signo);
    } else {
      app.quit();
    }
  });

  if (!args.isEmpty()) keepAccessibilityBus();
  dirs += kv::com::Registry::instance().servicePaths();
  kv::com::PrivateBus bus;
  if (!bus.start(dirs)) {
    QTextStream(stderr) << "kv-bus: " << bus.errorString() << "\n";
    return 2;
  }
  if (args.isEmpty()) {
    QTextStream(stdout) << bus.address() << Qt::endl;
    app.exec();
    stopBusAndServices(bus);
    return 0;
  }

  command = std::make_unique<Command>(app);
  if (!command->start(args)) {
    QTextStream(stderr) << "kv-bus: cannot start " << args.first() << ": " << command->errorString() << "\n";
    stopBusAndServices(bus);
    return 127;
  }
  command->run();
  const int code = command->exitCode();
  const int stopSignal = command->stopSignal();
  command.reset();
  // Then the bus ends, and the services it started end with it.
  stopBusAndServices(bus);
  if (stopSignal) endBy(stopSignal);
  return code;
}
