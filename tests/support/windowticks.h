// How long a window's thread went without running its timers, and how long of that it
// was held: asleep outside its event loop.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace kvtest {

// The time a thread has spent, as the kernel counts it (/proc/thread-self/schedstat):
// on a processor and waiting for one, with the monotonic clock when read, in ns. Read
// by the thread itself; nothing where the kernel keeps no such times.
struct ThreadTimes {
  qint64 nowNs = 0, runningNs = 0, waitingNs = 0;
  static std::optional<ThreadTimes> read() {
    ThreadTimes t;
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[96] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long long running = 0, waiting = 0;
    if (n <= 0 || std::sscanf(text, "%lld %lld", &running, &waiting) != 2) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    t.nowNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    t.runningNs = running;
    t.waitingNs = waiting;
    return t;
  }
  // The time since `before` the thread neither ran nor waited for a processor: it slept
  // (in a call that blocks, on a lock, in its event loop's wait), in ms. The kernel
  // counts on the scheduler's clock, which drifts a little from the monotonic one: a
  // thread that never slept can come out a few ms below nothing.
  qint64 asleepMsSince(const ThreadTimes& before) const {
    return std::max<qint64>(
        0, (nowNs - before.nowNs - (runningNs - before.runningNs) - (waitingNs - before.waitingNs)) / 1000000);
  }
};

// The gaps between the runs of a 20 ms timer of the thread that made this object, while
// the object lives, and how long the thread slept in each: a thread held in a call
// (a wait on a bus that does not answer) sleeps there, while its event loop sleeps no
// longer than to its next timer; a thread that got no processor on a loaded machine
// has long gaps but waited for a processor all along, and is not held. A test watches
// its own windows' thread with it; the probe plugin kv_windowticks_probe
// (tests/ratesource) watches the GUI thread of a program the bus starts with it.
struct WindowTicks {
  // `noted` (when given) gets each gap longer than 100 ms as it ends, with its end on
  // the monotonic clock (ms) and the time the thread slept in it (-1 where the kernel
  // keeps no times of threads), and a gap of 0 at the start.
  using Noted = std::function<void(qint64 endMs, qint64 gapMs, qint64 asleepMs)>;
  QTimer timer;
  QElapsedTimer since;
  qint64 longest = 0;         // the longest gap
  qint64 longestAsleep = 0;   // the longest sleep in one gap
  qint64 held = 0;            // the sleeps of kHeldMs or more, added up
  bool measured = false;      // the kernel keeps the times of the thread
  Noted noted;
  // A sleep this long in one gap is a wait outside the event loop, not its wait for the
  // next timer.
  static constexpr qint64 kHeldMs = 500;
  explicit WindowTicks(Noted noteGaps = {}) : noted(std::move(noteGaps)) {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 gap = since.restart();
      const qint64 asleep = tick(gap);
      if (noted && gap > 100) noted(since.msecsSinceReference(), gap, asleep);
    });
    since.start();
    last_ = ThreadTimes::read();
    measured = last_.has_value();
    if (noted) noted(since.msecsSinceReference(), 0, measured ? 0 : -1);
    timer.start(20);
  }
  // Ends the watch (the gap since the last tick counts); the longest gap.
  qint64 stop() {
    if (timer.isActive()) {
      timer.stop();
      tick(since.elapsed());
    }
    return longest;
  }

 private:
  // Takes a gap that ends now; the time the thread slept in it (-1: not known).
  qint64 tick(qint64 gap) {
    longest = std::max(longest, gap);
    const std::optional<ThreadTimes> now = ThreadTimes::read();
    if (!now || !last_) {
      measured = false;
      last_ = now;
      return -1;
    }
    const qint64 asleep = now->asleepMsSince(*last_);
    last_ = now;
    longestAsleep = std::max(longestAsleep, asleep);
    if (asleep >= kHeldMs) held += asleep;
    return asleep;
  }
  std::optional<ThreadTimes> last_;
};

}  // namespace kvtest
