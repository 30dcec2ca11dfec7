#pragma once
// Splitters: panes side by side or one above the other, separated by handles the user
// drags, dockable to an edge of their container like panels (see panel.h).

#include <QSplitter>

#include "kv_widgets_export.h"

namespace kv::widgets {

class KV_WIDGETS_EXPORT Splitter : public QSplitter {
  Q_OBJECT
  Q_PROPERTY(int Align READ align WRITE setAlign)
 public:
  explicit Splitter(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

  int align() const;
  void setAlign(int side);
  // Adds a pane holding a widget; returns the pane index.
  int addPane(QWidget* w, int size = 0);
  // Suspends drawing while many children change (the update lock of the host).
  void suspendDrawing(bool on) { setUpdatesEnabled(!on); }

 protected:
  void resizeEvent(QResizeEvent* e) override;
};

}  // namespace kv::widgets
