/*
 * Docks child widgets to the edges of their container and draws framed, captioned panels. Each
 * widget's side is kept as a dynamic property, so dockSide answers even for a widget with no
 * parent. Each container that has docked children gets one hidden DockManager child. The manager
 * remembers the docking order and re-lays out the docked children whenever the container is
 * resized or asks for a new layout. Panel maps its border width and bevel onto QFrame's frame
 * style and paints its caption over the frame. A docked Panel that changes size asks its parent to
 * lay out again.
 */
#include "widgets/panel.h"

#include <QEvent>
#include <QList>
#include <QPainter>

namespace kv::widgets {

namespace {
// The dynamic property that holds a widget's side. It is written by dock and by dockWidget, and
// read by dockSide, which gives 0 (dsNone) when the property was never set.
const char* kSideProperty = "kvDockSide";

// Keeps the docking order of a container's children and re-arranges them on resize.
class DockManager : public QObject {
 public:
  // Parented to the container, so the manager is deleted along with it. The event filter is what
  // makes container resizes re-arrange the docked children.
  explicit DockManager(QWidget* container) : QObject(container), container_(container) {
    setObjectName(QStringLiteral("kvDockManager"));
    container->installEventFilter(this);
  }
  // The manager is found by its object name among the container's children rather than through a
  // stored pointer. With create false, a container that never had anything docked gets nullptr.
  static DockManager* of(QWidget* container, bool create) {
    for (QObject* c : container->children())
      if (c->objectName() == QLatin1String("kvDockManager")) return static_cast<DockManager*>(c);
    return create ? new DockManager(container) : nullptr;
  }
  void dock(QWidget* w, int side) {
    const int old = dockSide(w);
    // Docking again to the same side keeps the widget's place in the order and only lays the
    // children out again.
    if (side == old) {
      arrange();
      return;
    }
    // A new side takes the widget out of the order and, unless it undocks, appends it, which makes
    // it the innermost. An undocked widget keeps the geometry it had last.
    order_.removeAll(w);
    w->setProperty(kSideProperty, side);
    if (side != dsNone) order_ << w;
    arrange();
  }
  void arrange() {
    // busy_ stops re-entry: setGeometry on a docked Panel resizes it, and its resizeEvent calls
    // arrangeDocked back into this method.
    if (busy_) return;
    busy_ = true;
    QRect area = container_->contentsRect();
    // Entries whose widget was deleted turn null through QPointer and are dropped here.
    order_.removeAll(nullptr);
    for (const QPointer<QWidget>& p : order_) {
      QWidget* w = p.data();
      if (!w || w->isHidden()) continue;
      switch (dockSide(w)) {
        case dsTop:
          // Example: in a content area 400 high starting at 0, a top widget 30 high gets y 0 and
          // the free area then starts at 30. A bottom widget 20 high then gets y 399 + 1 - 20 =
          // 380, and the free area ends at 379.
          w->setGeometry(area.left(), area.top(), area.width(), w->height());
          area.setTop(area.top() + w->height());
          break;
        case dsBottom:
          w->setGeometry(area.left(), area.bottom() + 1 - w->height(), area.width(), w->height());
          area.setBottom(area.bottom() - w->height());
          break;
        case dsLeft:
          // qMax keeps the height from going negative once top and bottom widgets have used up
          // more than the whole height.
          w->setGeometry(area.left(), area.top(), w->width(), qMax(area.height(), 0));
          area.setLeft(area.left() + w->width());
          break;
        case dsRight:
          w->setGeometry(area.right() + 1 - w->width(), area.top(), w->width(), qMax(area.height(), 0));
          area.setRight(area.right() - w->width());
          break;
        default:
          break;
      }
    }
    busy_ = false;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == container_ && (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest)) arrange();
    // Returning false lets the container handle its resize as usual.
    return false;
  }

 private:
  QWidget* container_;
  QList<QPointer<QWidget>> order_;
  bool busy_ = false;
};
}  // namespace

int dockSide(const QWidget* w) { return w ? w->property(kSideProperty).toInt() : dsNone; }

void dockWidget(QWidget* w, int side) {
  if (!w) return;
  // Any side code outside dsNone..dsRight undocks.
  if (side < dsNone || side > dsRight) side = dsNone;
  QWidget* parent = w->parentWidget();
  // With no parent there is nothing to lay out in, so the side is only remembered.
  if (!parent) {
    w->setProperty(kSideProperty, side);
    return;
  }
  DockManager::of(parent, true)->dock(w, side);
}

void arrangeDocked(QWidget* container) {
  if (!container) return;
  if (DockManager* m = DockManager::of(container, false)) m->arrange();
}

Panel::Panel(QWidget* parent) : QFrame(parent) {
  setAutoFillBackground(true);
  applyFrame();
}

void Panel::setCaption(const QString& text) {
  caption_ = text;
  update();
}

void Panel::setAlignment(int code) {
  alignment_ = code;
  update();
}

void Panel::setBorderWidth(int pixels) {
  border_ = qMax(0, pixels);
  applyFrame();
}

void Panel::setBevelOuter(int bevel) {
  bevel_ = bevel;
  applyFrame();
}

void Panel::applyFrame() {
  // Either no bevel or a zero border removes the frame entirely.
  if (bevel_ == pbNone || border_ == 0) {
    setFrameStyle(QFrame::NoFrame);
  } else {
    setFrameStyle(QFrame::Panel | (bevel_ == pbInset ? QFrame::Sunken : QFrame::Raised));
    setLineWidth(border_);
  }
  update();
}

void Panel::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  if (caption_.isEmpty()) return;
  QPainter p(this);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  Qt::Alignment a = Qt::AlignVCenter;
  a |= alignment_ == paLeft ? Qt::AlignLeft : alignment_ == paRight ? Qt::AlignRight : Qt::AlignHCenter;
  // A 4-pixel inset on each side keeps the caption clear of the frame.
  p.drawText(contentsRect().adjusted(4, 0, -4, 0), int(a), caption_);
}

void Panel::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  // Only a docked panel re-arranges its parent. The manager's busy_ flag ends the recursion that
  // this sets off.
  if (dockSide(this) != dsNone) arrangeDocked(parentWidget());
}

}  // namespace kv::widgets
