#include "analysis/control/dialogs/elapsedbut.h"

#include <QEvent>
#include <QFont>
#include <QPalette>

namespace kv::analysis {

ElapsedBut::ElapsedBut(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  setPalette(pal);

  title_ = new QLabel(this);
  title_->setAutoFillBackground(true);
  title_->setPalette(pal);
  title_->setFrameShape(QFrame::StyledPanel);
  title_->setFrameShadow(QFrame::Sunken);
  title_->setIndent(3);
  title_->setMouseTracking(true);
  title_->installEventFilter(this);

  button_ = new QPushButton(QStringLiteral("..."), this);
  QFont f(QStringLiteral("Arial"));
  f.setPointSizeF(8.25);
  f.setBold(true);
  button_->setFont(f);
  button_->setFocusPolicy(Qt::TabFocus);
  button_->setMouseTracking(true);
  button_->installEventFilter(this);
  connect(button_, &QPushButton::clicked, this, &ElapsedBut::Click);

  resize(113, 21);
  layoutChildren();
}

// The button, then the label. The box itself stays enabled: its hosts grey and
// restore it through this property, not through the widget's own state.
void ElapsedBut::setBoxEnabled(bool on) {
  button_->setEnabled(on);
  title_->setEnabled(on);
}

void ElapsedBut::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutChildren();
}

// The label covers the box; the button is a square 3 pixels lower than the box,
// 2 pixels from its top and 2 pixels inside its right edge.
void ElapsedBut::layoutChildren() {
  const int w = width(), h = height();
  title_->setGeometry(0, 0, w, h);
  const int side = qMax(0, h - 3);
  button_->setGeometry(w - 2 - side, 2, side, side);
}

bool ElapsedBut::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseMove) {
    if (watched == title_) title_->setToolTip(title_->text());
    if (watched == title_ || watched == button_) emit MouseMove();
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace kv::analysis
