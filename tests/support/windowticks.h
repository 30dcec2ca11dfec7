// How long a window's thread went without running its timers.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace kvtest {

// The longest time the thread that made this object went without running its timers
// while the object lived (a 20 ms timer of that thread notes each gap).
struct WindowTicks {
  QTimer timer;
  QElapsedTimer since;
  qint64 longest = 0;
  WindowTicks() {
    QObject::connect(&timer, &QTimer::timeout, [this] { longest = std::max(longest, since.restart()); });
    since.start();
    timer.start(20);
  }
  qint64 stop() {
    timer.stop();
    return longest = std::max(longest, since.elapsed());
  }
};

}  // namespace kvtest
