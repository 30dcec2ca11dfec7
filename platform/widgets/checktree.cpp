/*
 * Implements a keyed check-box tree on QTreeWidget. items_ maps each key to its item, and order_
 * keeps the keys in the order they were added. Each item also stores its key, picture number and
 * adding position in private data roles; the sort comparison and childKeys read that position.
 * Setters wrap their item changes in byCode_, so the itemChanged handler emits nodeCheck only for
 * changes not made by them. userToggle is not wrapped and so reports like a click. Every lookup by
 * key goes through node, which raises 35601 for an unknown key.
 */
#include "widgets/checktree.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>

#include "automation/error.h"

namespace kv::widgets {

namespace {
// The roles start above Qt::UserRole, the first role Qt leaves to applications, so they do not
// collide with the text, check or font roles.
constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kOrderRole = Qt::UserRole + 3;

// Top-level nodes sort by text; children keep the order they were added in.
class TreeItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Sorting compares siblings. Top-level nodes compare by locale-aware text; children compare by
  // adding position. For example, children added 4th and 7th stay in that order whatever their
  // text.
  bool operator<(const QTreeWidgetItem& other) const override {
    if (!parent() && !other.parent())
      return text(0).localeAwareCompare(other.text(0)) < 0;
    return data(0, kOrderRole).toInt() < other.data(0, kOrderRole).toInt();
  }
};
}  // namespace

CheckTree::CheckTree(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  setUniformRowHeights(true);
  setRootIsDecorated(true);
  connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
    // itemChanged fires for any change to an item, including text, data and font. byCode_ drops
    // the ones made by this class's setters.
    if (byCode_) return;
    emit nodeCheck(item->data(0, kKeyRole).toString());
  });
}

QTreeWidgetItem* CheckTree::node(const QString& key) const {
  QTreeWidgetItem* it = items_.value(key, nullptr);
  if (!it) kv::raise(35601, QStringLiteral("Element not found: %1").arg(key));
  return it;
}

void CheckTree::addNode(const QString& relativeKey, const QString& key, const QString& text, int image) {
  // The key check and the relative lookup (35601) both run before any item is created, so a failed
  // add leaves the tree and the maps untouched.
  if (items_.contains(key)) kv::raise(35602, QStringLiteral("Key is not unique in collection: %1").arg(key));
  QTreeWidgetItem* parentItem = relativeKey.isEmpty() ? nullptr : node(relativeKey);
  // Setting text, data and the check state on the new item emits itemChanged; byCode_ keeps those
  // from becoming nodeCheck.
  byCode_ = true;
  auto* it = parentItem ? new TreeItem(parentItem) : new TreeItem(this);
  it->setText(0, text);
  it->setData(0, kKeyRole, key);
  it->setData(0, kImageRole, image);
  // The position is the count of nodes added so far: 0 for the first. clearNodes resets it by
  // emptying order_.
  it->setData(0, kOrderRole, int(order_.size()));
  it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  it->setCheckState(0, Qt::Unchecked);
  // Picture 1 shows the folder icon and 2 the file icon. Any other number shows none, but it is
  // still returned by image().
  if (image == 1) it->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  else if (image == 2) it->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
  byCode_ = false;
  items_.insert(key, it);
  order_ << key;
}

void CheckTree::clearNodes() {
  byCode_ = true;
  // clear deletes every item and emits itemChanged-free signals under byCode_. The pointers in
  // items_ dangle until the map is emptied just below.
  clear();
  byCode_ = false;
  items_.clear();
  order_.clear();
}

QString CheckTree::text(const QString& key) const { return node(key)->text(0); }
int CheckTree::image(const QString& key) const { return node(key)->data(0, kImageRole).toInt(); }
bool CheckTree::checked(const QString& key) const { return node(key)->checkState(0) == Qt::Checked; }

void CheckTree::setChecked(const QString& key, bool on) {
  QTreeWidgetItem* it = node(key);
  byCode_ = true;
  it->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
  byCode_ = false;
}

bool CheckTree::bold(const QString& key) const { return node(key)->font(0).bold(); }

void CheckTree::setBold(const QString& key, bool on) {
  QTreeWidgetItem* it = node(key);
  QFont f = it->font(0);
  f.setBold(on);
  byCode_ = true;
  it->setFont(0, f);
  byCode_ = false;
}

QString CheckTree::parentKey(const QString& key) const {
  QTreeWidgetItem* p = node(key)->parent();
  return p ? p->data(0, kKeyRole).toString() : QString();
}

QStringList CheckTree::childKeys(const QString& key) const {
  QTreeWidgetItem* it = node(key);
  QList<QTreeWidgetItem*> kids;
  for (int i = 0; i < it->childCount(); ++i) kids << it->child(i);
  // Sorting by adding position returns the children in the order they were added, whatever order
  // the view shows them in.
  std::sort(kids.begin(), kids.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    return a->data(0, kOrderRole).toInt() < b->data(0, kOrderRole).toInt();
  });
  QStringList out;
  for (QTreeWidgetItem* k : kids) out << k->data(0, kKeyRole).toString();
  return out;
}

void CheckTree::ensureVisible(const QString& key) {
  QTreeWidgetItem* it = node(key);
  for (QTreeWidgetItem* p = it->parent(); p; p = p->parent()) p->setExpanded(true);
  scrollToItem(it);
}

QString CheckTree::selectedKey() const {
  QTreeWidgetItem* it = currentItem();
  // A current item that is not selected counts as no selection and gives an empty key.
  return it && it->isSelected() ? it->data(0, kKeyRole).toString() : QString();
}

void CheckTree::select(const QString& key) {
  QTreeWidgetItem* it = node(key);
  setCurrentItem(it);
  it->setSelected(true);
}

void CheckTree::setSorted(bool on) {
  setSortingEnabled(on);
  // Turning sorting on sorts by the header's sort indicator; sortItems then pins the order to
  // column 0 ascending.
  if (on) sortItems(0, Qt::AscendingOrder);
}

void CheckTree::userToggle(const QString& key) {
  QTreeWidgetItem* it = node(key);
  // Not wrapped in byCode_, so itemChanged emits nodeCheck just as for a real click.
  it->setCheckState(0, it->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void CheckTree::mouseReleaseEvent(QMouseEvent* e) {
  QTreeWidget::mouseReleaseEvent(e);
  // The base handler runs first, so selection is already updated when mouseUp fires. Button codes
  // are 1 left, 2 right, 4 middle and 0 for any other.
  const int button = e->button() == Qt::LeftButton ? 1 : e->button() == Qt::RightButton ? 2 : e->button() == Qt::MiddleButton ? 4 : 0;
  emit mouseUp(button, e->pos());
}

}  // namespace kv::widgets
