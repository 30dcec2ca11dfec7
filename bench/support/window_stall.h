// The longest block of the window's thread during a refresh of a shown window: a
// 1 ms timer ticks while a 16 ms timer makes the grid repaint as a user scrolling
// would; the longest gap between two ticks from the start of the refresh until the
// grid has laid out its rows and painted them is the longest block. Also kept: the
// processor time the window's thread spent in its busiest gap (a gap much longer than
// that was spent waiting for a processor on a busy machine) and the time to the
// laid-out grid.
//
// `TimedApplication` prints every event of the window's thread that takes longer than
// KV_BENCH_SLOW_EVENTS milliseconds (receiver, event type, wall and processor time),
// to see what the long blocks are made of; each refresh's figures are printed then too.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "bench/support/wait.h"
#include "widgets/reportgrid.h"

namespace kvbench {

inline double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Lets a window just shown take its first paints before anything is measured.
inline void settle(int ms = 300) { runFor(ms); }

// Drops a database file and its write-ahead log from the system's page cache (pages
// this process has mapped stay), so the next reads go to the disk.
inline void dropFromPageCache(const QString& databasePath) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const QByteArray path = (databasePath + QLatin1String(suffix)).toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct WindowStall {
  double ms = 0;              // start to the laid-out grid
  double longestBlockMs = 0;  // longest gap between two ticks
  double busiestCpuMs = 0;    // most processor time of the window's thread in one gap
};

// Runs `start` from the event loop and waits until `running` is false and the grid
// shows its rows, then lets the first paints (and the column fit) happen.
inline WindowStall timeRefresh(const std::function<void()>& start, const std::function<bool()>& running,
                               kv::widgets::ReportGrid& grid) {
  QElapsedTimer gap, total;
  double longest = 0, busiest = 0, cpuAtTick = threadCpuMs();
  QTimer tick, paint;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  paint.setInterval(16);
  const auto onTick = [&] {
    const double cpu = threadCpuMs();
    longest = std::max(longest, gap.nsecsElapsed() / 1e6);
    busiest = std::max(busiest, cpu - cpuAtTick);
    cpuAtTick = cpu;
    gap.restart();
  };
  QObject::connect(&tick, &QTimer::timeout, onTick);
  QObject::connect(&paint, &QTimer::timeout, [&] { grid.viewWidget()->update(); });
  total.start();
  gap.start();
  tick.start();
  paint.start();
  QMetaObject::invokeMethod(&grid, start, Qt::QueuedConnection);
  QCoreApplication::processEvents();  // the start runs
  waitUntil([&] { return !running() && !grid.rowsPending(); });
  WindowStall r;
  r.ms = total.nsecsElapsed() / 1e6;
  settle();
  onTick();
  r.longestBlockMs = longest;
  r.busiestCpuMs = busiest;
  if (qEnvironmentVariableIsSet("KV_BENCH_SLOW_EVENTS"))
    std::printf("refresh: %.0f ms, longest block %.1f ms, busiest gap %.1f ms cpu\n", r.ms, r.longestBlockMs, r.busiestCpuMs);
  return r;
}

class TimedApplication : public QApplication {
 public:
  TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {
    bool ok = false;
    const double ms = qEnvironmentVariable("KV_BENCH_SLOW_EVENTS").toDouble(&ok);
    if (ok && ms > 0) thresholdMs_ = ms;
  }

  bool notify(QObject* receiver, QEvent* event) override {
    if (thresholdMs_ <= 0 || depth_ > 0 || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
    // The receiver may be gone afterwards (a deferred delete).
    const int type = event->type();
    const char* className = receiver->metaObject()->className();
    const QString name = receiver->objectName();
    const double cpu = threadCpuMs();
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    QElapsedTimer t;
    t.start();
    ++depth_;
    const bool done = QApplication::notify(receiver, event);
    --depth_;
    const double ms = t.nsecsElapsed() / 1e6;
    if (ms >= thresholdMs_)
      std::printf("slow event: %7.1f ms wall %7.1f ms cpu  type %4d  %s \"%s\"  at %ld.%06ld\n", ms, threadCpuMs() - cpu,
                  type, className, qPrintable(name), static_cast<long>(at.tv_sec), at.tv_nsec / 1000);
    return done;
  }

 private:
  double thresholdMs_ = 0;
  int depth_ = 0;
};

}  // namespace kvbench
