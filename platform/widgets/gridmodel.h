#pragma once
// Internals of the report grid: the item model over its rows and groups, the tree
// view that draws them, and the group-by box. Used only by reportgrid.cpp.

#include <QAbstractItemModel>
#include <QFrame>
#include <QStyledItemDelegate>
#include <QTreeView>

#include "widgets/reportgrid.h"
#include "kv_widgets_export.h"

class QHBoxLayout;
class QLabel;

namespace kv::widgets {

// Index encoding: internalId 0 = top level, n = child of group node n - 1. With the
// add-new line shown, top-level row 0 is that line.
class GridModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  explicit GridModel(ReportGrid* grid) : QAbstractItemModel(grid), grid_(grid) {}

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  ReportGrid::Item item(const QModelIndex& index) const;
  // What item() would say of the index's kind, without finding its data row: the
  // tree view asks the flags of every row several times while it lays them out.
  ReportGrid::Item::Kind kind(const QModelIndex& index) const;
  QModelIndex indexOfNode(int node, int column = 0) const;
  QModelIndex indexOfData(int rowIndex, int column = 0) const;  // invalid when not placed
  QModelIndex indexOfNewRow(int column = 0) const;
  int topOffset() const { return grid_->addNew_ ? 1 : 0; }

  void reset(const std::function<void()>& change) {
    beginResetModel();
    change();
    // The view asks again for everything after a reset.
    grid_->shownEmpty_ = false;
    endResetModel();
  }
  void refreshAll() {
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
  }

 private:
  ReportGrid* grid_;
};

class RowHeaderStrip;

class GridTreeView : public QTreeView {
  Q_OBJECT

 public:
  GridTreeView(ReportGrid* grid, QWidget* parent);
  // Row headers: a column of buttons left of the rows, the current row marked, that
  // selects rows as the rows themselves do. Off by default.
  void setRowHeadersVisible(bool on);
  bool rowHeadersVisible() const;
  // The room the row headers take left of the rows (0 while they are hidden).
  int rowHeaderWidth() const;
  // The colour of the area no row covers (below the last row, right of the last
  // column); invalid: the rows' background, as by default.
  void setEmptyAreaColor(const QColor& color);
  QColor emptyAreaColor() const { return emptyArea_; }
  // Widest size hint (delegate padding, the row's font and tree indentation
  // included) of the given sections over the data rows now on screen that are not
  // in `seen`, into widths; those rows are added to `seen`. False when there was no
  // such row.
  bool fitSections(const std::vector<int>& sections, std::vector<int>& widths, std::unordered_set<int>& seen);
  // A cell editor is open.
  bool editorOpen() const { return state() == EditingState; }

 protected:
  bool viewportEvent(QEvent* event) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  // Tab and Backtab move to the next or previous shown cell of the row (then on to the
  // next or previous row), as a grid is filled in.
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void updateGeometries() override;

 private:
  friend class RowHeaderStrip;
  // A press, release or move on the row headers at y (viewport coordinates).
  void rowHeaderMouse(QMouseEvent* event, int y);
  // The row under a viewport y, in the column the cursor is in (invalid: none).
  QModelIndex rowAtY(int y) const;

  ReportGrid* grid_;
  RowHeaderStrip* rowHeader_ = nullptr;
  QColor emptyArea_;
  QPersistentModelIndex headerAnchor_;  // where a press on the row headers began
};

class GridDelegate : public QStyledItemDelegate {
 public:
  GridDelegate(ReportGrid* grid, QObject* parent) : QStyledItemDelegate(parent), grid_(grid) {}
  // Cells are edited as text (the host converts and checks), so a rate keeps every
  // digit the user types.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

 private:
  ReportGrid* grid_;
};

// The strip above the grid where the grouping is shown and changed: one button per
// group (click reverses its order; its menu removes it), the prompt when there is no
// group; column headers dropped on it add a group.
class KV_WIDGETS_EXPORT GroupByBox : public QFrame {
  Q_OBJECT

 public:
  explicit GroupByBox(ReportGrid* grid);
  void rebuild();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ReportGrid* grid_;
  QHBoxLayout* layout_;
  QPoint pressPos_;
};

// Mime types of a column dragged from the header to the group box, and of a group
// dragged out of the box (back onto the grid, which removes it).
inline constexpr const char* kColumnMime = "application/x-korvane-grid-column";
inline constexpr const char* kGroupMime = "application/x-korvane-grid-group";

}  // namespace kv::widgets
