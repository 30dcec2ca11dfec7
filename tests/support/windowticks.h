// How long a window's thread went without running its timers.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>

namespace kvtest {

// The longest time the thread that made this object went without running its timers
// while the object lived (a 20 ms timer of that thread notes each gap). A test watches
// its own windows' thread with it; the probe plugin kv_windowticks_probe
// (tests/ratesource) watches the GUI thread of a program the bus starts with it.
struct WindowTicks {
  // `noted` (when given) gets each gap longer than 100 ms as it ends, with its end on
  // the monotonic clock (ms), and a gap of 0 at the start.
  using Noted = std::function<void(qint64 endMs, qint64 gapMs)>;
  QTimer timer;
  QElapsedTimer since;
  qint64 longest = 0;
  qint64 held = 0;  // the gaps of kHeldMs or more, added up
  Noted noted;
  // A gap this long is more than a loaded machine's scheduling makes.
  static constexpr qint64 kHeldMs = 500;
  explicit WindowTicks(Noted noteGaps = {}) : noted(std::move(noteGaps)) {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 gap = since.restart();
      longest = std::max(longest, gap);
      if (gap >= kHeldMs) held += gap;
      if (noted && gap > 100) noted(since.msecsSinceReference(), gap);
    });
    since.start();
    if (noted) noted(since.msecsSinceReference(), 0);
    timer.start(20);
  }
  // Ends the watch (the gap since the last tick counts); the longest gap.
  qint64 stop() {
    if (timer.isActive()) {
      timer.stop();
      const qint64 gap = since.elapsed();
      if (gap >= kHeldMs) held += gap;
      longest = std::max(longest, gap);
    }
    return longest;
  }
};

}  // namespace kvtest
