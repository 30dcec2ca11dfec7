// Header-only: a counter that starts again at every event the application delivers,
// so that the largest value it reaches is the most one event handler of the window's
// thread did (rows read in one slice of work, say).
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>

namespace kvtest {

class CountPerEvent : public QObject {
 public:
  CountPerEvent() { QCoreApplication::instance()->installEventFilter(this); }
  ~CountPerEvent() override { QCoreApplication::instance()->removeEventFilter(this); }
  void add() { most_ = std::max(most_, ++count_); }
  int most() const { return most_; }
  bool eventFilter(QObject*, QEvent*) override {
    count_ = 0;
    return false;
  }

 private:
  int count_ = 0;
  int most_ = 0;
};

}  // namespace kvtest
