// Other processes as a test sees them: whether they run, what runs below one, their
// resident memory, and a process held stopped as a hung program is.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMultiHash>
#include <QString>

#include <csignal>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

#include "exitguard.h"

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

// Every process below `root` by parentage: its children, theirs, and so on.
inline QList<pid_t> processesBelow(pid_t root) {
  QMultiHash<pid_t, pid_t> children;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QList<QByteArray> fields = statFields(entry.toUInt());
    if (!fields.isEmpty()) children.insert(fields.value(1).toInt(), entry.toInt());
  }
  QList<pid_t> out, todo{root};
  while (!todo.isEmpty()) {
    const QList<pid_t> next = children.values(todo.takeFirst());
    out += next;
    todo += next;
  }
  return out;
}

// The processor time the process has used, its threads' user and system time together,
// in ms (-1 once it is gone).
inline qint64 processorTimeMs(uint pid) {
  const QList<QByteArray> fields = statFields(pid);
  if (fields.size() < 13) return -1;
  return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// A field of the process's status as it stands there ("SigIgn"; empty once it is gone).
inline QByteArray statusField(uint pid, const QByteArray& field) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field + ':')) return line.mid(field.size() + 1).trimmed();
  return {};
}

// A field in KiB of the process's status ("VmRSS"; 0 once it is gone).
inline qint64 statusKb(uint pid, const QByteArray& field) { return statusField(pid, field).split(' ').value(0).toLongLong(); }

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
// first, so that a failing test never leaves it stopped; nor does a test program that
// ends meanwhile, however it ends: a process held stopped acts on no signal but
// SIGKILL and cannot see its bus go, so it is continued then (and so ends as its
// kind ends with the test program).
class StoppedProcess {
 public:
  explicit StoppedProcess(uint pid) : pid_(pid) {
    if (pid == 0) return;
    continued_.emplace(std::vector<std::string>{"kill", "-CONT", std::to_string(pid)});
    stopped_ = ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0;
  }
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
    if (continued_) continued_->dismiss();
  }

 private:
  uint pid_;
  std::optional<ExitGuard> continued_;
  bool stopped_ = false;
};

}  // namespace kvtest
