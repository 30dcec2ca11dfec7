// Runs a clean-up command when this process ends, however it ends: a normal exit, a
// failed assertion, a crash or a signal, SIGKILL included. A guardian forked here (in
// a session of its own, no descendant of this process, deaf to the usual stop signals)
// waits on a pipe whose writing end only this process holds; when the pipe closes
// without the word "done" the guardian runs the command (its output goes nowhere). For what outlives the
// process that started it, such as a PostgreSQL cluster that pg_ctl runs as a daemon.
// And what has every program a test starts end with the test program, however it ends:
// endWithThisProcess, execute, and TreeEndsWithThisProcess for a program that may leave
// what it started.
#pragma once

#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

class ExitGuard {
 public:
  // `command`: the program (found on PATH) and its arguments.
  explicit ExitGuard(const std::vector<std::string>& command) {
    int fds[2];
    if (!pipeAboveStandardDescriptors(fds)) return;
    // Everything the child needs is made before the fork: after it, only calls that
    // are safe in the child of a threaded process.
    static const char* const kScript = "read -r word; [ \"$word\" = done ] || \"$@\" >/dev/null 2>&1";
    std::vector<std::string> args{"bash", "-c", kScript, "exit-guard"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // Forked once more, the guardian is no descendant of its owner: a kill of the
      // owner's whole tree by parentage (ctest's at a test's time-out) does not reach it.
      const pid_t guardian = ::fork();
      if (guardian != 0) ::_exit(guardian < 0 ? 1 : 0);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
      // It holds nothing of its owner's but the pipe: not the owner's output (ctest reads
      // a test's output until every holder has closed it, so a guardian still waiting
      // would hold the test open), nor any other file the owner had open.
      // (/dev/null may open as descriptor 0 when the owner has none: it goes onto 1 and
      // 2 before the pipe goes onto 0.)
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(fds[0], 0) < 0) ::_exit(1);
      ::close_range(3, ~0U, 0);
      ::execvp("bash", argv.data());
      ::_exit(1);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    ::waitpid(pid, nullptr, 0);  // the first child ends at once
    fd_ = fds[1];
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  // Leaves the command to run: the owner did not clean up.
  ~ExitGuard() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether a guardian waits to run the command (no pipe or fork: none does).
  bool armed() const { return fd_ >= 0; }

  // The owner has cleaned up: the guardian ends without running the command.
  void dismiss() {
    if (fd_ < 0) return;
    const char word[] = "done\n";
    [[maybe_unused]] const auto n = ::write(fd_, word, sizeof word - 1);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // A pipe (close-on-exec) neither end of which is a standard descriptor, whichever of
  // them the process was started without: the owner's end on its output would take
  // what it prints, and the guardian's end on its input would stay close-on-exec
  // through the dup2 onto itself (a no-op), so that the guardian's shell would start
  // without it and run the command at once.
  static bool pipeAboveStandardDescriptors(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] > 2) continue;
      const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      ::close(fds[i]);
      fds[i] = moved;
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    for (int fd : {fds[0], fds[1]})
      if (fd >= 0) ::close(fd);
    return false;
  }

  int fd_ = -1;
};

// Gives the calling process (a child between its fork and its exec) the signal
// dispositions of a program started from a terminal: none ignored. A test program
// started from a script with `&` ignores SIGINT and SIGQUIT (under nohup, SIGHUP too),
// and what it starts would inherit that and not act on the signals its tests send, nor
// on the one it gets when the test program ends. Only calls that are safe after a fork.
inline void defaultSignalDispositions() {
  for (int signo = 1; signo < NSIG; ++signo) {
    struct sigaction action = {};
    if (::sigaction(signo, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) continue;
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signo, &byDefault, nullptr);
  }
}

// Has the program that `p` starts sent `signo` when this process ends, however it ends
// (a kill too), so that what the program runs its own clean-up: a bus runner stops its
// command, its bus and the servers on it. The program starts with the default signal
// dispositions, whatever this process was started with; `more` runs in the child
// after that, before the program (only calls that are safe after a fork). For a process
// started from the main thread, which lives as long as the process (the signal comes
// when the starting thread ends).
inline void endWithThisProcess(QProcess& p, int signo = SIGTERM, std::function<void()> more = {}) {
  const pid_t parent = ::getpid();
  p.setChildProcessModifier([parent, signo, more = std::move(more)] {
    defaultSignalDispositions();
    ::prctl(PR_SET_PDEATHSIG, signo);
    if (::getppid() != parent) ::raise(signo);  // this process ended before the prctl
    if (more) more();
  });
}

// QProcess::execute, with the program ending with this process however it ends: its
// exit code (-2 when it could not be started, -1 when it crashed); its output goes
// where this process's goes.
inline int execute(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  endWithThisProcess(p);
  p.start(program, args);
  if (!p.waitForFinished(-1)) return -2;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A program that starts others and may end alone at a signal, leaving them running
// (dbus-run-session leaves its bus daemon and its command, bash the command it waits
// for): while this object lives, that program, which `p` starts, and every process
// below it end when this process ends, however it ends. Each carries a mark of its own
// in its environment (so make this once the environment of `p` is set, before its
// start), by which a guardian finds them: it sends them SIGTERM, and SIGKILL to those
// left 10 s later. The program itself also gets SIGTERM at once (endWithThisProcess,
// with `more`).
class TreeEndsWithThisProcess {
 public:
  explicit TreeEndsWithThisProcess(QProcess& p, std::function<void()> more = {})
      : mark_(QStringLiteral("%1-%2-%3").arg(::getpid()).arg(++count()).arg(QRandomGenerator::global()->generate()).toStdString()),
        guard_({"bash", "-c", kEndMarked, mark_}) {
    QProcessEnvironment env = p.processEnvironment();
    if (env.isEmpty()) env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV_TEST_TREE"), QString::fromStdString(mark_));
    p.setProcessEnvironment(env);
    endWithThisProcess(p, SIGTERM, std::move(more));
  }
  // What is left of the tree is the owner's to end (a test ends what it started).
  ~TreeEndsWithThisProcess() { guard_.dismiss(); }
  TreeEndsWithThisProcess(const TreeEndsWithThisProcess&) = delete;
  TreeEndsWithThisProcess& operator=(const TreeEndsWithThisProcess&) = delete;

 private:
  // Ends every process whose environment holds the mark ($0): SIGTERM, then SIGKILL
  // to those left 10 s later.
  static constexpr const char* kEndMarked =
      "marked() { grep -lzxF -- \"KV_TEST_TREE=$0\" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }; "
      "for signal in TERM KILL; do p=$(marked); [ -n \"$p\" ] || exit 0; kill -$signal $p; "
      "for _ in $(seq 100); do [ -n \"$(marked)\" ] || exit 0; sleep 0.1; done; done";
  static int& count() {
    static int n = 0;
    return n;
  }
  std::string mark_;
  ExitGuard guard_;
};

}  // namespace kvtest
