// The mouse as a window delivers it: to the deepest widget under the pointer (or in
// the open popup), marked as coming from outside the program. The toolkit then does
// what it does for a real mouse: it first gives the focus to a widget under the
// pointer that takes the focus from a click or from the wheel, and passes an event
// that a widget ignores on to its parents. An event sent straight to a widget does
// neither, and one given to a compound widget rather than to its part under the
// pointer reaches code that a real mouse never does.
#pragma once

#include <QApplication>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <cstdlib>

namespace kvtest {

// The widget a window gives the mouse at `global`.
inline QWidget* widgetUnderMouse(QWidget* widget, QPointF global) {
  QWidget* root = widget->window();
  if (QWidget* popup = QApplication::activePopupWidget()) root = popup;
  QWidget* receiver = root->childAt(root->mapFromGlobal(global).toPoint());
  return receiver ? receiver : root;
}

// A left click at `at` in `widget`.
inline void click(QWidget* widget, QPoint at) {
  const QPointF global = widget->mapToGlobal(QPointF(at));
  QWidget* receiver = widgetUnderMouse(widget, global);
  QTest::mouseClick(receiver, Qt::LeftButton, {}, receiver->mapFromGlobal(global).toPoint());
  QApplication::processEvents();
}

// `notches` notches of the wheel (positive: away from the user) with the pointer at
// `at` in `widget`, each delivered and its events run before the next.
inline void wheelNotches(QWidget* widget, QPoint at, int notches) {
  const QPointF global = widget->mapToGlobal(QPointF(at));
  for (int i = 0; i < std::abs(notches); ++i) {
    QWidget* receiver = widgetUnderMouse(widget, global);
    QWheelEvent e(receiver->mapFromGlobal(global), global, QPoint(), QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&e);
    qApp->notify(receiver, &e);
    QApplication::processEvents();
  }
}

}  // namespace kvtest
