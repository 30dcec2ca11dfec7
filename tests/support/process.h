// Other processes as a test sees them: their resident memory, and a process held
// stopped as a hung program is.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace kvtest {

// The fields of /proc/<pid>/stat after the program's name: state, parent, ... (none once
// the process is gone).
inline QList<QByteArray> statFields(uint pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return {};
  const QByteArray text = stat.readAll();
  return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

// Whether the process runs: it is there and has not ended (a zombie has).
inline bool processRuns(uint pid) {
  const QList<QByteArray> fields = statFields(pid);
  return !fields.isEmpty() && fields.front() != "Z";
}

// The processor time the process has used, its threads' user and system time together,
// in ms (-1 once it is gone).
inline qint64 processorTimeMs(uint pid) {
  const QList<QByteArray> fields = statFields(pid);
  if (fields.size() < 13) return -1;
  return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// A field in KiB of the process's status ("VmRSS"; 0 once it is gone).
inline qint64 statusKb(uint pid, const QByteArray& field) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field + ':')) return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// Resident memory of the process in KiB (0 once it is gone).
inline qint64 residentKb(uint pid) { return statusKb(pid, "VmRSS"); }

// The most memory the process has held resident since it started or since
// resetPeakResident (VmHWM), in KiB: what a step allocated shows there even when it
// was given back before the step ended.
inline qint64 peakResidentKb(uint pid) { return statusKb(pid, "VmHWM"); }
inline bool resetPeakResident(uint pid) {
  QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
  return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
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
