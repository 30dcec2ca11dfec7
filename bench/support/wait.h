// Waits of the benchmarks that block in the event loop instead of polling it: the
// loop sleeps until an event comes, and the condition is looked at each time it has
// handled what was there (QCoreApplication::processEvents with a time limit would
// spin through the loop without sleeping and take a processor from the work measured).
#pragma once

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace kvbench {

// Runs the event loop for `ms` milliseconds.
inline void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds or `ms` milliseconds have passed; true when done.
inline bool waitUntil(const std::function<bool()>& done, int ms = 600000) {
  if (done()) return true;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
    if (done()) loop.quit();
  });
  deadline.start(ms);
  loop.exec();
  return done();
}

}  // namespace kvbench
