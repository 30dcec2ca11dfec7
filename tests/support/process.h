// Other processes as a test sees them: their resident memory, a process held stopped
// as a hung program is, and one held back as on a loaded machine.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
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

// Holds a process back as a loaded machine does: each of its threads is kept to one
// processor at the lowest priority (nice 19), beside a busy loop of normal priority on
// that processor, which takes nearly all of it. The processor is the one the process
// last ran on (of those this process may use), so that processes crowded by test runs
// beside each other do not all share the first one. The loop ends with end() or this
// object (also when the test process dies); then the threads get back the processors
// they had, and their priority where this process may raise it again (a user who is
// not root cannot take back a nice value).
class CrowdedProcess {
 public:
  explicit CrowdedProcess(uint pid) {
    cpu_set_t mine;
    if (pid == 0 || ::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int cpu = statFields(pid).value(36).toInt();  // the processor it last ran on
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mine))
      for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine);) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const QStringList threads = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty()) return;
    for (const QString& thread : threads) {
      Thread t{thread.toInt(), {}, 0};
      errno = 0;
      t.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(t.tid));
      if (errno != 0 || ::sched_getaffinity(t.tid, sizeof t.had, &t.had) != 0) return;
      threads_.append(t);
      if (::sched_setaffinity(t.tid, sizeof one, &one) != 0 || ::setpriority(PRIO_PROCESS, static_cast<id_t>(t.tid), 19) != 0) return;
    }
    const pid_t parent = ::getpid();
    loop_ = ::fork();
    if (loop_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      ::sched_setaffinity(0, sizeof one, &one);
      volatile unsigned long turns = 0;
      for (;;) turns = turns + 1;
    }
  }
  ~CrowdedProcess() { end(); }
  CrowdedProcess(const CrowdedProcess&) = delete;
  CrowdedProcess& operator=(const CrowdedProcess&) = delete;
  bool crowded() const { return loop_ > 0; }
  void end() {
    if (loop_ > 0) {
      ::kill(loop_, SIGKILL);
      ::waitpid(loop_, nullptr, 0);
    }
    loop_ = -1;
    // A thread gone meanwhile, or a priority this process may not raise: left as it is.
    for (const Thread& t : threads_) {
      ::sched_setaffinity(t.tid, sizeof t.had, &t.had);
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(t.tid), t.nice);
    }
    threads_.clear();
  }

 private:
  struct Thread {
    pid_t tid;
    cpu_set_t had;
    int nice;
  };
  pid_t loop_ = -1;
  QList<Thread> threads_;
};

}  // namespace kvtest
