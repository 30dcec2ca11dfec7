// Other processes as a test sees them: their resident memory, and a process held
// stopped as a hung program is.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>
#include <sys/types.h>

namespace kvtest {

// VmRSS of the process in KiB (0 once it is gone).
inline qint64 residentKb(uint pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// Stops a process (SIGSTOP) until resume() or the end of this object, whichever comes
// first, so that a failing test never leaves it stopped.
class StoppedProcess {
 public:
  explicit StoppedProcess(uint pid) : pid_(pid), stopped_(pid > 0 && ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0) {}
  ~StoppedProcess() { resume(); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  bool stopped() const { return stopped_; }
  // The process has come to a halt (the signal is delivered as it next runs): its state
  // is "T (stopped)".
  bool halted() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid_));
    if (!stopped_ || !status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("State:")) return line.mid(6).trimmed().startsWith('T');
    return false;
  }
  void resume() {
    if (stopped_) ::kill(static_cast<pid_t>(pid_), SIGCONT);
    stopped_ = false;
  }

 private:
  uint pid_;
  bool stopped_;
};

}  // namespace kvtest
