// Runs a clean-up command when this process ends, however it ends: a normal exit, a
// failed assertion, a crash or a signal, SIGKILL included. A guardian forked here
// (in a session of its own, deaf to the usual stop signals) waits on a pipe whose
// writing end only this process holds; when the pipe closes without the word "done"
// the guardian runs the command. For what outlives the process that started it, such
// as a PostgreSQL cluster that pg_ctl runs as a daemon.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kvtest {

class ExitGuard {
 public:
  // `command`: the program (found on PATH) and its arguments.
  explicit ExitGuard(const std::vector<std::string>& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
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
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
      if (::dup2(fds[0], 0) < 0) ::_exit(1);
      ::execvp("bash", argv.data());
      ::_exit(1);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    fd_ = fds[1];
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  // Leaves the command to run: the owner did not clean up.
  ~ExitGuard() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The owner has cleaned up: the guardian ends without running the command.
  void dismiss() {
    if (fd_ < 0) return;
    const char word[] = "done\n";
    [[maybe_unused]] const auto n = ::write(fd_, word, sizeof word - 1);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace kvtest
