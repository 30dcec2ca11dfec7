#pragma once
// The check tree: a tree of nodes with unique keys, check boxes, bold marks and one of
// two node pictures (1 a group node, 2 an item node).
//
// nodeCheck(key) reports only the user's own clicks on a check box; checks made by
// code (setChecked) are silent, so a handler can adjust other nodes without being
// called again.

#include <QHash>
#include <QStringList>
#include <QTreeWidget>

#include "kv_widgets_export.h"

namespace kv::widgets {

class KV_WIDGETS_EXPORT CheckTree : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CheckTree(QWidget* parent = nullptr);

  // Adds a node under the node `relativeKey` (empty: a top-level node). The key must
  // be new (error 35602) and the relative must exist (error 35601).
  void addNode(const QString& relativeKey, const QString& key, const QString& text, int image = 0);
  void clearNodes();
  bool contains(const QString& key) const { return items_.contains(key); }
  // Keys in the order the nodes were added.
  QStringList keys() const { return order_; }
  int nodeCount() const { return order_.size(); }

  // Node members by key; a key without a node raises 35601.
  QString text(const QString& key) const;
  int image(const QString& key) const;
  bool checked(const QString& key) const;
  void setChecked(const QString& key, bool on);
  bool bold(const QString& key) const;
  void setBold(const QString& key, bool on);
  QString parentKey(const QString& key) const;  // "" for a top-level node
  QStringList childKeys(const QString& key) const;
  void ensureVisible(const QString& key);
  QString selectedKey() const;
  void select(const QString& key);

  // Top-level nodes in alphabetical order of their text (children keep their order).
  void setSorted(bool on);

  // Simulates the user's click on a node's check box (tests).
  void userToggle(const QString& key);

 signals:
  void nodeCheck(const QString& key);
  void mouseUp(int button, const QPoint& pos);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QTreeWidgetItem* node(const QString& key) const;
  QHash<QString, QTreeWidgetItem*> items_;
  QStringList order_;
  bool byCode_ = false;
};

}  // namespace kv::widgets
