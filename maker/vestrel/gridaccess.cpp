/*
 * Adapts three kinds of objects to the GridAccess interface: the report grid, Qt table and tree
 * views, and any object with a declared, writable "Layout" property. gridAccess() picks the
 * adapter by testing the object's type in that order, and the first match wins. Each adapter keeps
 * a raw pointer to the grid and does not own it, so the grid must outlive the adapter. Column
 * arguments from callers pass through columnRef() before an adapter resolves them to a column.
 */
#include "vestrel/gridaccess.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaProperty>
#include <QTableView>
#include <QTreeView>

#include <algorithm>

#include "widgets/reportgrid.h"

namespace kv::vestrel {

namespace {

// Used both for objects that are not grids and for the members a layout-only object cannot
// provide.
[[noreturn]] void notAGrid() {
  kv::raise(kv::err::MemberNotFound, QStringLiteral("Object doesn't support this property or method"));
}

// A column given as a number, a key, or a column object with "Index" or "Key".
struct ColumnRef {
  int index = 0;  // 1-based, 0 when given by key
  QString key;
};

// A non-numeric string is a key, so "3" counts as index 3. An object gives its "Index" property
// when it has one, or else its "Key". Any other value is converted to an integer index.
ColumnRef columnRef(const kv::Value& column) {
  ColumnRef r;
  if (column.isObject()) {
    QObject* o = column.toObject();
    if (!o) kv::raise(kv::err::ObjectVariableNotSet);
    const QVariant index = o->property("Index");
    if (index.isValid()) r.index = index.toInt();
    else r.key = o->property("Key").toString();
  } else if (column.isString() && !column.isNumeric()) {
    r.key = column.toString();
  } else {
    r.index = column.toInt32();
  }
  return r;
}

class ReportGridAccess : public GridAccess {
 public:
  explicit ReportGridAccess(kv::widgets::ReportGrid* grid) : grid_(grid) {}
  QString layout() const override { return grid_->layoutString(); }
  void restoreLayout(const QString& layout) override { grid_->restoreLayout(layout); }
  void sortByColumn(const kv::Value& column, int order) override {
    const ColumnRef ref = columnRef(column);
    int index = ref.index;
    // Index 0 means the column was given by key, which is looked up among the grid's columns. The
    // index that results is range-checked too.
    if (index == 0) {
      const auto* c = grid_->columns().find(ref.key);
      if (!c) kv::raise(kv::err::SubscriptOutOfRange);
      index = c->index();
    }
    if (index < 1 || index > grid_->columns().count()) kv::raise(kv::err::SubscriptOutOfRange);
    // Clearing first leaves at most one sort key, and order 0 leaves none.
    grid_->sortKeys().clear();
    if (order != 0) grid_->sortKeys().add(index, order < 0 ? kv::widgets::soDescending : kv::widgets::soAscending);
  }
  void copyRows(bool selectedOnly) override { grid_->copyToClipboard(selectedOnly, true); }

 private:
  kv::widgets::ReportGrid* grid_;
};

// Table and tree views: the header's state is the layout.
class ItemViewAccess : public GridAccess {
 public:
  ItemViewAccess(QAbstractItemView* view, QHeaderView* header) : view_(view), header_(header) {}
  QString layout() const override { return QString::fromLatin1(header_->saveState().toBase64()); }
  void restoreLayout(const QString& layout) override {
    const QByteArray state = QByteArray::fromBase64(layout.toLatin1());
    if (!state.isEmpty()) header_->restoreState(state);  // a foreign state is refused by the header
  }
  void sortByColumn(const kv::Value& column, int order) override {
    QAbstractItemModel* model = view_->model();
    if (!model) return;
    const ColumnRef ref = columnRef(column);
    // Sections are 0-based, so index 3 becomes section 2. A key matches header text without regard
    // to case, and the loop does not stop at the first hit: with "Name" at 0 and "NAME" at 2, the
    // key "name" gives 2.
    int section = ref.index - 1;
    if (ref.index == 0) {
      section = -1;
      for (int c = 0; c < model->columnCount(); ++c)
        if (model->headerData(c, Qt::Horizontal).toString().compare(ref.key, Qt::CaseInsensitive) == 0) section = c;
    }
    if (section < 0 || section >= model->columnCount()) kv::raise(kv::err::SubscriptOutOfRange);
    // Order 0 clears the indicator and passes column -1 to the model's sort.
    if (order == 0) {
      header_->setSortIndicator(-1, Qt::AscendingOrder);
      model->sort(-1);
      return;
    }
    const Qt::SortOrder o = order < 0 ? Qt::DescendingOrder : Qt::AscendingOrder;
    header_->setSortIndicator(section, o);
    model->sort(section, o);
  }
  void copyRows(bool selectedOnly) override {
    QAbstractItemModel* model = view_->model();
    if (!model) return;
    QList<int> rows;
    // selectedRows() lists only rows with every column selected. When none are, the rows of any
    // selected cell are used, once each. Sorting keeps the model's row order. Without a selection
    // model, every row is copied.
    if (selectedOnly && view_->selectionModel()) {
      for (const QModelIndex& i : view_->selectionModel()->selectedRows()) rows << i.row();
      if (rows.isEmpty())
        for (const QModelIndex& i : view_->selectionModel()->selectedIndexes())
          if (!rows.contains(i.row())) rows << i.row();
      std::sort(rows.begin(), rows.end());
    } else {
      for (int r = 0; r < model->rowCount(); ++r) rows << r;
    }
    QList<int> cols;
    // Walking visual positions keeps the columns in the order the user sees them, and hidden
    // sections are left out.
    for (int v = 0; v < header_->count(); ++v) {
      const int c = header_->logicalIndex(v);
      if (!header_->isSectionHidden(c)) cols << c;
    }
    QStringList lines;
    QStringList head;
    for (int c : cols) head << model->headerData(c, Qt::Horizontal).toString();
    lines << head.join(u'\t');
    for (int r : rows) {
      QStringList cells;
      for (int c : cols) cells << model->index(r, c).data().toString();
      lines << cells.join(u'\t');
    }
    // The header line is always written, even with no rows, and every line, including the last,
    // ends in CRLF.
    QApplication::clipboard()->setText(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
  }

 private:
  QAbstractItemView* view_;
  QHeaderView* header_;
};

// Any object that keeps its layout in a string property "Layout".
class LayoutPropertyAccess : public GridAccess {
 public:
  explicit LayoutPropertyAccess(QObject* o) : o_(o) {}
  QString layout() const override { return o_->property("Layout").toString(); }
  void restoreLayout(const QString& layout) override { o_->setProperty("Layout", layout); }
  void sortByColumn(const kv::Value&, int) override { notAGrid(); }
  void copyRows(bool) override { notAGrid(); }

 private:
  QObject* o_;
};

}  // namespace

std::unique_ptr<GridAccess> gridAccess(QObject* grid) {
  if (!grid) kv::raise(kv::err::ObjectVariableNotSet);
  if (auto* g = qobject_cast<kv::widgets::ReportGrid*>(grid)) return std::make_unique<ReportGridAccess>(g);
  if (auto* t = qobject_cast<QTableView*>(grid)) return std::make_unique<ItemViewAccess>(t, t->horizontalHeader());
  if (auto* t = qobject_cast<QTreeView*>(grid)) return std::make_unique<ItemViewAccess>(t, t->header());
  // indexOfProperty() finds only declared properties, not dynamic ones.
  const int p = grid->metaObject()->indexOfProperty("Layout");
  if (p >= 0 && grid->metaObject()->property(p).isWritable()) return std::make_unique<LayoutPropertyAccess>(grid);
  notAGrid();
}

}  // namespace kv::vestrel
