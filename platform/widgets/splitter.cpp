/*
 * A QSplitter whose panes cannot collapse, with 4-pixel handles. Its Align property reads and sets
 * its dock side through the panel docking helpers.
 */
#include "widgets/splitter.h"

#include "widgets/panel.h"

namespace kv::widgets {

Splitter::Splitter(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent) {
  setChildrenCollapsible(false);
  setHandleWidth(4);
}

int Splitter::align() const { return dockSide(this); }

void Splitter::setAlign(int side) { dockWidget(this, side); }

int Splitter::addPane(QWidget* w, int size) {
  addWidget(w);
  const int index = count() - 1;
  // Zero or less keeps the size the splitter gave the new pane.
  if (size > 0) {
    QList<int> s = sizes();
    s[index] = size;
    setSizes(s);
  }
  return index;
}

void Splitter::resizeEvent(QResizeEvent* e) {
  QSplitter::resizeEvent(e);
  if (dockSide(this) != dsNone) arrangeDocked(parentWidget());
}

}  // namespace kv::widgets
