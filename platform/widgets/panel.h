#pragma once
// Panels: framed areas with a caption, a border of a given width, and docking to an
// edge of their container.
//
// Docking follows the classic model: a widget docked to an edge lies along that edge
// of what the widgets docked before it left free, over its full length, keeps its own
// size across the edge, and is moved and stretched whenever the container is resized.
// An undocked widget keeps the position and size it last had. So "dock top, then
// left" leaves a widget covering the whole free area, and undocking it then keeps it
// there. Panels and splitters dock through the same helper (dockWidget).

#include <QFrame>
#include <QPointer>
#include <QString>

#include "kv_widgets_export.h"

namespace kv::widgets {

enum DockSide : int { dsNone = 0, dsTop = 1, dsBottom = 2, dsLeft = 3, dsRight = 4 };

// Docks a child widget to an edge of its parent (dsNone undocks). Widgets that stay
// docked to the same side keep their place in the docking order; a new side puts the
// widget innermost.
KV_WIDGETS_EXPORT void dockWidget(QWidget* w, int side);
int dockSide(const QWidget* w);
// Lays out the docked children of a container again (done on every resize).
KV_WIDGETS_EXPORT void arrangeDocked(QWidget* container);

// Caption alignment codes.
enum PanelAlignment : int { paLeft = 0, paRight = 1, paCenter = 2 };
// Bevel codes.
enum PanelBevel : int { pbNone = 0, pbInset = 1, pbRaised = 2 };

class KV_WIDGETS_EXPORT Panel : public QFrame {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ caption WRITE setCaption)
  Q_PROPERTY(int Alignment READ alignment WRITE setAlignment)
  Q_PROPERTY(int BorderWidth READ borderWidth WRITE setBorderWidth)
  Q_PROPERTY(int BevelOuter READ bevelOuter WRITE setBevelOuter)
  Q_PROPERTY(int Align READ align WRITE setAlign)

 public:
  explicit Panel(QWidget* parent = nullptr);

  QString caption() const { return caption_; }
  void setCaption(const QString& text);
  int alignment() const { return alignment_; }
  void setAlignment(int code);
  // Width of the border in pixels (the frame drawn inside the panel's rectangle).
  int borderWidth() const { return frameWidth(); }
  void setBorderWidth(int pixels);
  int bevelOuter() const { return bevel_; }
  void setBevelOuter(int bevel);
  int align() const { return dockSide(this); }
  void setAlign(int side) { dockWidget(this, side); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void applyFrame();
  QString caption_;
  int alignment_ = paCenter;
  int border_ = 1;
  int bevel_ = pbRaised;
};

}  // namespace kv::widgets
