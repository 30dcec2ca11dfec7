/*
 * Supplies the report grid's tree model, its view, the cell editor and the group-by box. GridModel
 * maps indexes onto the grid's state: internalId 0 marks a top-level row, and n+1 marks a child of
 * group node n. Top-level rows begin after topOffset rows for the new-row line. They are group
 * nodes when groupLevels_ > 0, otherwise data rows whose grid row index comes from orderAt.
 * GridTreeView paints group rows across the full width and places the row header strip. It turns
 * keys and mouse events into the grid's signals and steps Tab through cells. Dragging a column
 * into the box adds a grouping level, and dragging a group button onto the view removes one.
 */
#include "widgets/gridmodel.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStyleOptionHeader>
#include <QToolButton>

namespace kv::widgets {

// ---------------------------------------------------------------- model

ReportGrid::Item GridModel::item(const QModelIndex& index) const {
  ReportGrid::Item it;
  if (!index.isValid()) return it;
  // Until layoutForView is true, only the new-row line resolves; every other index gives a default
  // Item.
  const bool ready = grid_->layoutForView();
  // internalId 0 becomes -1 here, meaning top level; any other value names the parent node.
  const int parent = static_cast<int>(index.internalId()) - 1;
  const int row = index.row();
  if (parent < 0) {
    // With topOffset 1, model row 0 gives r -1 (the new row), and model row 3 gives display
    // position 2.
    int r = row - topOffset();
    if (r < 0) {
      it.kind = ReportGrid::Item::NewRow;
      it.rowIndex = -1;
      return it;
    }
    if (!ready) return it;
    if (grid_->groupLevels_ > 0) {
      it.kind = ReportGrid::Item::Group;
      // At top level the node number is r itself, so the top-level nodes are nodes
      // 0..topGroups_-1.
      it.node = r;
    } else {
      it.kind = ReportGrid::Item::Data;
      it.rowIndex = grid_->orderAt(r);
    }
    return it;
  }
  if (!ready) return it;
  const auto& p = grid_->nodes_[static_cast<std::size_t>(parent)];
  // A node with child nodes lists them from firstChild. A leaf node lists display positions
  // rowBegin..rowEnd-1, which orderAt turns into grid row indexes.
  if (p.childCount > 0) {
    it.kind = ReportGrid::Item::Group;
    it.node = p.firstChild + row;
  } else {
    it.kind = ReportGrid::Item::Data;
    it.rowIndex = grid_->orderAt(p.rowBegin + row);
  }
  return it;
}

ReportGrid::Item::Kind GridModel::kind(const QModelIndex& index) const {
  if (!index.isValid()) return ReportGrid::Item::None;
  const bool ready = grid_->layoutForView();
  const int parent = static_cast<int>(index.internalId()) - 1;
  if (parent < 0) {
    // Makes the same decision as item, without computing node or row numbers.
    if (index.row() < topOffset()) return ReportGrid::Item::NewRow;
    if (!ready) return ReportGrid::Item::None;
    return grid_->groupLevels_ > 0 ? ReportGrid::Item::Group : ReportGrid::Item::Data;
  }
  if (!ready) return ReportGrid::Item::None;
  return grid_->nodes_[static_cast<std::size_t>(parent)].childCount > 0 ? ReportGrid::Item::Group : ReportGrid::Item::Data;
}

QModelIndex GridModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= columnCount()) return {};
  if (!parent.isValid()) {
    if (row >= rowCount()) return {};
    return createIndex(row, column, quintptr(0));
  }
  ReportGrid::Item p = item(parent);
  // Only column 0 of a group row has children, which matches what QTreeView asks.
  if (p.kind != ReportGrid::Item::Group || parent.column() != 0) return {};
  // A child stores its parent node plus one, so id 0 stays free for top-level rows.
  return createIndex(row, column, quintptr(p.node + 1));
}

QModelIndex GridModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const int parent = static_cast<int>(child.internalId()) - 1;
  if (parent < 0) return {};
  return indexOfNode(parent);
}

QModelIndex GridModel::indexOfNode(int node, int column) const {
  const auto& n = grid_->nodes_[static_cast<std::size_t>(node)];
  // Top-level nodes sit after the new-row line; nested nodes sit at their position among their
  // siblings.
  const int row = n.parent < 0 ? n.pos + topOffset() : n.pos;
  return createIndex(row, column, quintptr(n.parent + 1));
}

QModelIndex GridModel::indexOfNewRow(int column) const {
  // Without addNew_ there is no new-row line, so the new row has no index.
  if (!grid_->addNew_) return {};
  return createIndex(0, column, quintptr(0));
}

QModelIndex GridModel::indexOfData(int rowIndex, int column) const {
  // The layout is built on demand here, since positions are read immediately after.
  grid_->ensureLayout();
  if (rowIndex < 1 || rowIndex > grid_->itemCount_) return {};
  const int pos = grid_->displayPosOf(rowIndex);
  // Ungrouped data rows are top-level rows at their display position plus the new-row offset.
  if (grid_->groupLevels_ == 0) return createIndex(pos + topOffset(), column, quintptr(0));
  const int leaf = grid_->leafOfPos(pos);
  if (leaf < 0) return {};
  // For example, a leaf whose rows begin at display position 10 puts position 12 at child row 2.
  return createIndex(pos - grid_->nodes_[static_cast<std::size_t>(leaf)].rowBegin, column, quintptr(leaf + 1));
}

int GridModel::rowCount(const QModelIndex& parent) const {
  // Before the layout is ready, the top level holds only the new-row line and groups hold nothing.
  if (!grid_->layoutForView()) return parent.isValid() ? 0 : topOffset();
  if (!parent.isValid()) {
    const int n = grid_->groupLevels_ > 0 ? grid_->topGroups_ : grid_->itemCount_;
    return n + topOffset();
  }
  if (parent.column() != 0) return 0;
  ReportGrid::Item p = item(parent);
  if (p.kind != ReportGrid::Item::Group) return 0;
  const auto& n = grid_->nodes_[static_cast<std::size_t>(p.node)];
  // A group has either child nodes or the rows in its leaf range, never both.
  return n.childCount > 0 ? n.childCount : n.rowEnd - n.rowBegin;
}

bool GridModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return rowCount(parent) > 0;
  // In an ungrouped grid, top-level rows are data rows and never have children.
  if (parent.column() != 0 || (parent.internalId() == 0 && grid_->groupLevels_ == 0)) return false;
  return rowCount(parent) > 0;
}

int GridModel::columnCount(const QModelIndex&) const { return grid_->columns_.count(); }

namespace {
Qt::Alignment alignmentOf(int code) {
  switch (code) {
    case gaCenter: return Qt::AlignHCenter | Qt::AlignVCenter;
    case gaRight: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
  }
}
}  // namespace

QVariant GridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const GridColumn* col = grid_->columns_.at(index.column() + 1);
  if (!col) return {};
  ReportGrid::Item it = item(index);
  switch (it.kind) {
    case ReportGrid::Item::Group: {
      if (role == Qt::DisplayRole) return grid_->nodeCaption(it.node);
      if (role == Qt::FontRole) {
        QFont f = grid_->font();
        f.setBold(true);
        return f;
      }
      return {};
    }
    case ReportGrid::Item::NewRow: {
      if (role == Qt::DisplayRole || role == Qt::EditRole) {
        kv::Value v;
        // Pending values belong to the new row only while pendingRowIndex_ is -1, its row index.
        // Otherwise the column's default shows.
        auto p = grid_->pendingRowIndex_ == -1 ? grid_->pending_.find(col->index()) : grid_->pending_.end();
        v = p != grid_->pending_.end() ? p->second : col->defaultValue();
        // EditRole gives the raw value; DisplayRole gives it formatted by the grid.
        return role == Qt::EditRole ? v.toQVariant() : QVariant(grid_->displayText(*col, v));
      }
      if (role == Qt::TextAlignmentRole) return QVariant::fromValue(alignmentOf(col->textAlignment()));
      if (role == Qt::BackgroundRole) return grid_->palette().color(QPalette::AlternateBase);
      return {};
    }
    case ReportGrid::Item::Data: {
      const int r = it.rowIndex;
      switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
          // Icon columns show no text or tooltip; their picture comes from DecorationRole instead.
          if (col->showsIcons()) return {};
          return grid_->cellText(r, col->index());
        case Qt::EditRole:
          // The edit value includes an uncommitted pending value, so a reopened editor shows the
          // last entry.
          return grid_->pendingOrRead(r, col->index()).toQVariant();
        case Qt::TextAlignmentRole:
          return QVariant::fromValue(alignmentOf(col->textAlignment()));
        case Qt::DecorationRole: {
          if (!col->showsIcons()) return {};
          const int icon = grid_->cellIcon(r, col->index());
          // Icon numbers are 1-based into images_; 0 or a number out of range shows no picture.
          if (icon >= 1 && icon <= grid_->images_.size()) return grid_->images_[icon - 1];
          return {};
        }
        case Qt::ForegroundRole: {
          GridFormatStyle s = grid_->rowStyle(r, index.row());
          if (s.foreColor()) return GridColors::fromOle(*s.foreColor(), grid_->palette());
          return {};
        }
        case Qt::BackgroundRole: {
          GridFormatStyle s = grid_->rowStyle(r, index.row());
          if (s.backColor()) return GridColors::fromOle(*s.backColor(), grid_->palette());
          return {};
        }
        case Qt::FontRole: {
          GridFormatStyle s = grid_->rowStyle(r, index.row());
          // No font is returned unless a style sets bold, strike-out or italic, or a default font
          // exists, so the view's own font stays.
          if (!s.fontBold() && !s.fontStrikethru() && !s.fontItalic() && !grid_->styles_.defaultFont()) return {};
          QFont f = grid_->styles_.defaultFont().value_or(grid_->font());
          if (s.fontBold()) f.setBold(*s.fontBold());
          if (s.fontStrikethru()) f.setStrikeOut(*s.fontStrikethru());
          if (s.fontItalic()) f.setItalic(*s.fontItalic());
          return f;
        }
        default:
          return {};
      }
    }
    default:
      return {};
  }
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  const GridColumn* col = grid_->columns_.at(section + 1);
  if (!col) return {};
  if (role == Qt::DisplayRole) return col->caption();
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(alignmentOf(col->headerAlignment()));
  return {};
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  const GridColumn* col = grid_->columns_.at(index.column() + 1);
  Qt::ItemFlags f = Qt::ItemIsEnabled;
  if (!col) return f;
  if (col->selectable()) f |= Qt::ItemIsSelectable;
  const ReportGrid::Item::Kind k = kind(index);
  // Group rows are selectable even in unselectable columns, and they are never editable.
  if (k == ReportGrid::Item::Group) return f | Qt::ItemIsSelectable;
  // Data rows never have children: the tree view then keeps no state for them (an
  // expand-all would otherwise remember every row).
  f |= Qt::ItemNeverHasChildren;
  // The new row is editable in any column with an edit type even when allowEdit_ is off; data rows
  // also need allowEdit_.
  if (k == ReportGrid::Item::NewRow && col->editType() != etNone) f |= Qt::ItemIsEditable;
  if (k == ReportGrid::Item::Data && grid_->allowEdit_ && col->editType() != etNone) f |= Qt::ItemIsEditable;
  return f;
}

bool GridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid()) return false;
  ReportGrid::Item it = item(index);
  if (it.kind != ReportGrid::Item::Data && it.kind != ReportGrid::Item::NewRow) return false;
  const int col = index.column() + 1;
  kv::Value v = kv::Value::fromQVariant(value);
  // Pending values hold one row at a time. An edit on another row drops the previous row's
  // uncommitted values.
  if (grid_->pendingRowIndex_ != it.rowIndex) {
    grid_->pending_.clear();
    grid_->pendingRowIndex_ = it.rowIndex;
  }
  grid_->pending_[col] = v;
  // Every column of the row is reported changed, since one pending value can affect the whole
  // row's display.
  emit dataChanged(this->index(index.row(), 0, index.parent()), this->index(index.row(), columnCount() - 1, index.parent()));
  // An editor can commit after the current row moved on (a click on another row).
  const int before = grid_->editTarget_;
  // editTarget_ names the edited row only while cellEdited runs and is restored after, so handlers
  // see the editor's row even when the current row has moved.
  grid_->editTarget_ = it.rowIndex;
  emit grid_->cellEdited(col);
  grid_->editTarget_ = before;
  return true;
}

// ---------------------------------------------------------------- view

// The row headers: beside each row on screen a button, the current row's marked with
// a triangle; beside the column header a blank one. A child of the view, in the
// margin left of its viewport.
class RowHeaderStrip : public QWidget {
 public:
  explicit RowHeaderStrip(GridTreeView* view) : QWidget(view), view_(view) {
    setObjectName(QStringLiteral("RowHeaders"));
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // Where the rows begin (the height of the column header beside them).
  int rowsTop() const { return view_->viewport()->geometry().top() - geometry().top(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Button));
    QStyleOptionHeader opt;
    opt.initFrom(this);
    opt.orientation = Qt::Vertical;
    opt.state |= QStyle::State_Raised;
    opt.position = QStyleOptionHeader::Middle;
    const int top = rowsTop();
    // The blank button beside the column header is drawn only when the header takes room.
    if (top > 0) {
      opt.rect = QRect(0, 0, width(), top);
      style()->drawControl(QStyle::CE_HeaderSection, &opt, &p, this);
    }
    // A row partly scrolled above the viewport starts at a negative top; the clip keeps its button
    // out of the header corner.
    p.setClipRect(0, top, width(), height() - top);
    const QModelIndex current = view_->currentIndex();
    const int bottom = view_->viewport()->height();
    // Walks down from the row at the viewport's top and stops at the first row starting below the
    // viewport.
    for (QModelIndex row = view_->rowAtY(0); row.isValid(); row = view_->indexBelow(row)) {
      const QRect r = view_->visualRect(row);
      if (r.top() >= bottom) break;
      opt.rect = QRect(0, r.top() + top, width(), r.height());
      style()->drawControl(QStyle::CE_HeaderSection, &opt, &p, this);
      // The current row matches by row and parent; its column is ignored.
      if (current.isValid() && current.row() == row.row() && current.parent() == row.parent()) {
        const QPoint c = opt.rect.center();
        // The triangle's size is a third of the smaller of row height and strip width, at least 2.
        // For example, 18 high and 16 wide gives 5.
        const int s = std::max(2, std::min(opt.rect.height(), width()) / 3);
        const QPoint tip[3] = {{c.x() - s / 2, c.y() - s}, {c.x() - s / 2, c.y() + s}, {c.x() + s / 2 + 1, c.y()}};
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::ButtonText));
        p.drawPolygon(tip, 3);
        p.setRenderHint(QPainter::Antialiasing, false);
      }
    }
  }
  // Subtracting rowsTop puts y into viewport coordinates, where rowAtY looks it up.
  void mousePressEvent(QMouseEvent* e) override { view_->rowHeaderMouse(e, e->position().toPoint().y() - rowsTop()); }
  void mouseMoveEvent(QMouseEvent* e) override { view_->rowHeaderMouse(e, e->position().toPoint().y() - rowsTop()); }
  void mouseReleaseEvent(QMouseEvent* e) override { view_->rowHeaderMouse(e, e->position().toPoint().y() - rowsTop()); }

 private:
  GridTreeView* view_;
};

GridTreeView::GridTreeView(ReportGrid* grid, QWidget* parent) : QTreeView(parent), grid_(grid) {
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setAlternatingRowColors(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setExpandsOnDoubleClick(true);
  setTabKeyNavigation(true);
  setRootIsDecorated(false);
  setIndentation(16);
  setItemsExpandable(true);
  setSortingEnabled(false);
  setMouseTracking(true);
  header()->setSectionsMovable(true);
  header()->setSectionResizeMode(QHeaderView::Interactive);
  header()->setStretchLastSection(false);
  header()->setSectionsClickable(true);
  header()->setDefaultSectionSize(100);
  header()->setHighlightSections(false);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  // Drops only: a group button dropped onto the rows removes that group (dropEvent).
  setDragDropMode(QAbstractItemView::DropOnly);
}

bool GridTreeView::fitSections(const std::vector<int>& sections, std::vector<int>& widths,
                               std::unordered_set<int>& seen) {
  auto* model = static_cast<GridModel*>(this->model());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const int bottom = viewport()->height();
  bool sawData = false;
  // Only the rows on screen: these are the rows the paint reads anyway. Group rows
  // span the whole width and need no column room.
  for (QModelIndex row = indexAt(QPoint(0, 0)); row.isValid(); row = indexBelow(row)) {
    if (visualRect(row).top() >= bottom) break;
    const ReportGrid::Item it = model->item(row);
    // seen holds grid rows already measured, so each row counts once across calls; group and new
    // rows are skipped.
    if (it.kind != ReportGrid::Item::Data || !seen.insert(it.rowIndex).second) continue;
    sawData = true;
    // Depth counts the enclosing group levels. The tree-position column gains indentation for each
    // level, for example +32 for two levels at 16.
    int depth = rootIsDecorated() ? 1 : 0;
    for (QModelIndex p = row.parent(); p.isValid(); p = p.parent()) ++depth;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const QModelIndex cell = row.siblingAtColumn(sections[i]);
      int w = itemDelegateForIndex(cell)->sizeHint(option, cell).width();
      if (sections[i] == treePosition()) w += indentation() * depth;
      widths[i] = std::max(widths[i], w);
    }
  }
  return sawData;
}

bool GridTreeView::viewportEvent(QEvent* event) {
  // Columns without a set width are fitted just before a paint shows rows.
  if (event->type() == QEvent::Paint) {
    // Columns without a set width are fitted before each paint, from the rows then on screen.
    grid_->fitColumnWidths();
    // The row headers follow whatever the rows show (scrolling, expansion, the
    // current row).
    if (rowHeader_ && !rowHeader_->isHidden()) rowHeader_->update();
  }
  return QTreeView::viewportEvent(event);
}

void GridTreeView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(kGroupMime)) event->acceptProposedAction();
  else event->ignore();
}

void GridTreeView::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasFormat(kGroupMime)) event->acceptProposedAction();
  else event->ignore();
}

void GridTreeView::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasFormat(kGroupMime)) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  const int position = QString::fromLatin1(event->mimeData()->data(kGroupMime)).toInt();
  // Queued, so the removal runs after the drop and the drag's exec call have returned.
  QMetaObject::invokeMethod(grid_, [grid = grid_, position] { grid->removeGroupFromBox(position); }, Qt::QueuedConnection);
}

void GridTreeView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto* model = static_cast<GridModel*>(this->model());
  ReportGrid::Item it = model->item(index);
  if (it.kind != ReportGrid::Item::Group) {
    // With an empty area of its own colour, a row paints its background as far as
    // the columns reach.
    if (emptyArea_.isValid()) {
      // Fills only up to where the last column ends on screen, capped at the viewport width, so
      // the empty-area colour shows to the right of the columns.
      const int right = std::min(viewport()->width(), header()->length() - header()->offset());
      painter->fillRect(QRect(0, option.rect.y(), right, option.rect.height()), palette().color(QPalette::Base));
    }
    QTreeView::drawRow(painter, option, index);
    return;
  }
  // A group row spans the whole width: its background, the expand mark and the caption.
  const auto& node = grid_->nodes_[static_cast<std::size_t>(it.node)];
  const QRect rowRect(0, option.rect.y(), viewport()->width(), option.rect.height());
  const bool selected = selectionModel() && selectionModel()->isSelected(index);
  QColor back = palette().color(QPalette::Button);
  QColor fore = palette().color(QPalette::ButtonText);
  // A RowGroup style overrides the button colours, and selection then overrides both.
  if (const GridFormatStyle* s = grid_->styles_.find(QStringLiteral("RowGroup"))) {
    if (s->backColor()) back = GridColors::fromOle(*s->backColor(), palette());
    if (s->foreColor()) fore = GridColors::fromOle(*s->foreColor(), palette());
  }
  if (selected) {
    back = palette().color(hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::Highlight);
    fore = palette().color(hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::HighlightedText);
  }
  painter->fillRect(rowRect, back);
  painter->setPen(palette().color(QPalette::Mid));
  painter->drawLine(rowRect.bottomLeft(), rowRect.bottomRight());
  const int indent = indentation();
  // The expand mark moves one indentation per node level and shifts with horizontal scrolling.
  const int x0 = -horizontalOffset() + indent * node.level;
  QStyleOptionViewItem branchOpt = option;
  branchOpt.rect = QRect(x0, option.rect.y(), indent, option.rect.height());
  branchOpt.state = QStyle::State_Item | QStyle::State_Children | QStyle::State_Enabled;
  if (isExpanded(index)) branchOpt.state |= QStyle::State_Open;
  style()->drawPrimitive(QStyle::PE_IndicatorBranch, &branchOpt, painter, this);
  QFont f = font();
  f.setBold(true);
  painter->setFont(f);
  painter->setPen(fore);
  // The caption runs from just after the mark to the row's right edge, with 2-pixel margins.
  const QRect textRect(x0 + indent + 2, option.rect.y(), rowRect.width() - x0 - indent - 4, option.rect.height());
  painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, grid_->nodeCaption(it.node));
}

namespace {
// Builds the modifier mask: Shift 1, Ctrl 2, Alt 4.
int shiftState(Qt::KeyboardModifiers m) {
  int s = 0;
  if (m & Qt::ShiftModifier) s |= 1;
  if (m & Qt::ControlModifier) s |= 2;
  if (m & Qt::AltModifier) s |= 4;
  return s;
}
int buttonCode(Qt::MouseButtons b) {
  int c = 0;
  if (b & Qt::LeftButton) c |= 1;
  if (b & Qt::RightButton) c |= 2;
  if (b & Qt::MiddleButton) c |= 4;
  return c;
}
// Maps Qt keys to numeric key codes. Named keys get fixed numbers; keys with no mapping give 0 and
// raise no keyPress.
int virtualKey(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_Home: return 36;
    case Qt::Key_End: return 35;
    default: break;
  }
  // F1 to F12 become 112 to 123; for example, F5 gives 116.
  if (e->key() >= Qt::Key_F1 && e->key() <= Qt::Key_F12) return 112 + (e->key() - Qt::Key_F1);
  // Printable keys pass their Qt code, which is the upper-case letter for letters, so both a and A
  // give 65.
  if (e->key() >= 0x20 && e->key() < 0x7F) return e->key();
  return 0;
}
}  // namespace

// ---------------------------------------------------------------- row headers

void GridTreeView::setRowHeadersVisible(bool on) {
  if (on == rowHeadersVisible()) return;
  if (on) {
    if (!rowHeader_) rowHeader_ = new RowHeaderStrip(this);
    rowHeader_->show();
  } else {
    rowHeader_->hide();
    const QMargins m = viewportMargins();
    // Hiding gives the left margin back to the viewport; showing gets its margin in
    // updateGeometries.
    setViewportMargins(0, m.top(), m.right(), m.bottom());
  }
  updateGeometries();
}

bool GridTreeView::rowHeadersVisible() const { return rowHeader_ && !rowHeader_->isHidden(); }

// The strip is the font's line height wide, at least 14 pixels.
int GridTreeView::rowHeaderWidth() const { return rowHeadersVisible() ? std::max(fontMetrics().height(), 14) : 0; }

void GridTreeView::setEmptyAreaColor(const QColor& color) {
  emptyArea_ = color;
  // The viewport's background is the empty area; the rows paint their own (drawRow).
  QPalette p;
  // An invalid colour leaves a default palette, resetting the viewport's background.
  if (color.isValid()) p.setColor(QPalette::Base, color);
  viewport()->setPalette(p);
  viewport()->update();
}

// The tree view keeps only the column header's margin above its viewport: the row
// headers take theirs back on the left after it and sit in it.
void GridTreeView::updateGeometries() {
  // The base class places the header over the whole width, so the header must be placed again
  // after the left margin is set.
  QTreeView::updateGeometries();
  if (!rowHeadersVisible()) return;
  const int width = rowHeaderWidth();
  const QMargins m = viewportMargins();
  if (m.left() != width) setViewportMargins(width, m.top(), m.right(), m.bottom());
  const QRect vg = viewport()->geometry();
  QHeaderView* h = header();
  const int above = h->isHidden() ? 0 : h->height();
  // The header sits above the viewport only, leaving the corner above the strip to it.
  if (!h->isHidden()) h->setGeometry(vg.left(), vg.top() - above, vg.width(), above);
  // The strip spans the header's height plus the viewport's, so that it draws the corner button
  // too.
  rowHeader_->setGeometry(vg.left() - width, vg.top() - above, width, vg.height() + above);
}

QModelIndex GridTreeView::rowAtY(int y) const {
  // Any shown column will do; the leftmost one on screen is at x 0.
  return indexAt(QPoint(0, y));
}

void GridTreeView::keyPressEvent(QKeyEvent* event) {
  int code = virtualKey(event);
  // Only keys with a code raise keyPress; other keys go straight to default handling.
  if (code != 0) {
    emit grid_->keyPress(code, shiftState(event->modifiers()));
    if (code == 0) {
      event->accept();
      return;
    }
  }
  // Copy while editing is left to the editor's own text copy.
  if (event->matches(QKeySequence::Copy) && state() != EditingState) {
    grid_->copyToClipboard(true, true);
    event->accept();
    return;
  }
  // Row -1 is the new-row line's index: Escape there drops its pending values and sets row 0.
  if (event->key() == Qt::Key_Escape && grid_->row() == -1) {
    grid_->discardRowChanges();
    grid_->setRow(0);
    event->accept();
    return;
  }
  // Enter outside an editor commits a changed row instead of moving down.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state() != EditingState &&
      grid_->rowChanged()) {
    grid_->commitRow();
    event->accept();
    return;
  }
  // Delete outside an editor deletes the row; inside one it deletes text.
  if (event->key() == Qt::Key_Delete && grid_->allowDelete() && state() != EditingState) {
    grid_->deleteCurrentRow();
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

void GridTreeView::mousePressEvent(QMouseEvent* event) {
  QTreeView::mousePressEvent(event);
  // The event arrives in viewport coordinates; the grid's signals carry coordinates in the grid's
  // own.
  const QPointF p = grid_->mapFromGlobal(event->globalPosition());
  emit grid_->mouseDown(buttonCode(event->button()), shiftState(event->modifiers()), p.x(), p.y());
}

void GridTreeView::mouseReleaseEvent(QMouseEvent* event) {
  QTreeView::mouseReleaseEvent(event);
  const QPointF p = grid_->mapFromGlobal(event->globalPosition());
  // click fires only for the left button released over a cell.
  if (event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid()) emit grid_->click();
  emit grid_->mouseUp(buttonCode(event->button()), shiftState(event->modifiers()), p.x(), p.y());
}

void GridTreeView::mouseMoveEvent(QMouseEvent* event) {
  QTreeView::mouseMoveEvent(event);
  const QPointF p = grid_->mapFromGlobal(event->globalPosition());
  emit grid_->mouseMove(buttonCode(event->buttons()), shiftState(event->modifiers()), p.x(), p.y());
}

void GridTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
  QTreeView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) emit grid_->dblClick();
}

// Rows are chosen on their headers as on the rows: a press makes the row current and
// selects it; with several rows selectable, Ctrl adds or takes away a row, Shift and
// dragging select the rows from where the press began. The grid's mouse events are
// raised as for a press on the rows.
void GridTreeView::rowHeaderMouse(QMouseEvent* event, int y) {
  const QPointF at = grid_->mapFromGlobal(event->globalPosition());
  const int shift = shiftState(event->modifiers());
  const QModelIndex row = rowAtY(y);
  const bool extended = selectionMode() == QAbstractItemView::ExtendedSelection;
  auto selectFromAnchor = [this](const QModelIndex& to) {
    // The anchor is the row of the last plain or Ctrl press, falling back to the current index and
    // then to the target row.
    QModelIndex from = headerAnchor_.isValid() ? QModelIndex(headerAnchor_) : currentIndex();
    if (!from.isValid()) from = to;
    QModelIndex first = from, last = to;
    // Ordered by screen position, so dragging upwards selects the same rows as dragging down.
    if (visualRect(first).top() > visualRect(last).top()) std::swap(first, last);
    // One range per run of rows under one parent.
    QItemSelection range;
    QModelIndex runStart, runEnd;
    // Splits at each change of parent. For example, rows 4 and 5 of one group followed by rows 0
    // and 1 of the next give two ranges.
    for (QModelIndex i = first; i.isValid(); i = indexBelow(i)) {
      if (runEnd.isValid() && i.parent() == runEnd.parent() && i.row() == runEnd.row() + 1) {
        runEnd = i;
      } else {
        if (runStart.isValid()) range.select(runStart, runEnd);
        runStart = runEnd = i;
      }
      if (i.row() == last.row() && i.parent() == last.parent()) break;
    }
    if (runStart.isValid()) range.select(runStart, runEnd);
    // NoUpdate moves the current row without touching the selection, which ClearAndSelect then
    // replaces.
    selectionModel()->setCurrentIndex(to, QItemSelectionModel::NoUpdate);
    selectionModel()->select(range, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  };
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      // Takes focus as a click on the rows would, so keys go to the view afterwards.
      setFocus(Qt::MouseFocusReason);
      if (row.isValid()) {
        if (extended && (event->modifiers() & Qt::ShiftModifier)) {
          selectFromAnchor(row);
        } else if (extended && (event->modifiers() & Qt::ControlModifier)) {
          selectionModel()->setCurrentIndex(row, QItemSelectionModel::Toggle | QItemSelectionModel::Rows);
          headerAnchor_ = row;
        } else {
          setCurrentIndex(row);
          headerAnchor_ = row;
        }
      }
      emit grid_->mouseDown(buttonCode(event->button()), shift, at.x(), at.y());
      break;
    case QEvent::MouseMove:
      // Reselects only when the pointer has reached a row other than the current one.
      if (extended && (event->buttons() & Qt::LeftButton) && headerAnchor_.isValid() && row.isValid() &&
          row != currentIndex().siblingAtColumn(row.column()))
        selectFromAnchor(row);
      emit grid_->mouseMove(buttonCode(event->buttons()), shift, at.x(), at.y());
      break;
    case QEvent::MouseButtonRelease:
      if (event->button() == Qt::LeftButton && row.isValid()) emit grid_->click();
      emit grid_->mouseUp(buttonCode(event->button()), shift, at.x(), at.y());
      break;
    default:
      break;
  }
}

void GridTreeView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTreeView::currentChanged(current, previous);
  // The grid hears of the move after the base class has updated the view's current index.
  grid_->onCurrentChanged(current, previous);
}

QModelIndex GridTreeView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  const QModelIndex current = currentIndex();
  if ((cursorAction != MoveNext && cursorAction != MovePrevious) || !current.isValid())
    return QTreeView::moveCursor(cursorAction, modifiers);
  QHeaderView* h = header();
  const int step = cursorAction == MoveNext ? 1 : -1;
  // Steps through visual order, since columns can be moved, skipping hidden and disabled cells.
  for (int v = h->visualIndex(current.column()) + step; v >= 0 && v < h->count(); v += step) {
    const int logical = h->logicalIndex(v);
    if (h->isSectionHidden(logical)) continue;
    const QModelIndex next = current.sibling(current.row(), logical);
    if (next.isValid() && (next.flags() & Qt::ItemIsEnabled)) return next;
  }
  // Past the last (or first) shown cell: the neighbouring row's first (or last) one.
  const QModelIndex row = QTreeView::moveCursor(step > 0 ? MoveDown : MoveUp, modifiers);
  // When there is no row beyond this one, the move returns the same row and the cursor stays.
  if (!row.isValid() || (row.row() == current.row() && row.parent() == current.parent())) return row;
  // Forward lands on the first shown section, backward on the last.
  for (int v = step > 0 ? 0 : h->count() - 1; v >= 0 && v < h->count(); v += step) {
    const int logical = h->logicalIndex(v);
    if (!h->isSectionHidden(logical)) return row.sibling(row.row(), logical);
  }
  return row;
}

bool GridTreeView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (index.isValid() && (model()->flags(index) & Qt::ItemIsEditable)) {
    const GridColumn* col = grid_->columns().at(index.column() + 1);
    if (col && col->editType() == etCustom) {
      // A custom column opens nothing when the current cell merely moves. Other triggers start the
      // grid's custom edit and report that editing began.
      if (trigger == QAbstractItemView::CurrentChanged || trigger == QAbstractItemView::NoEditTriggers) return false;
      grid_->startCustomEdit(index);
      return true;
    }
  }
  return QTreeView::edit(index, trigger, event);
}

QWidget* GridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto* line = new QLineEdit(parent);
  line->setFrame(false);
  const GridColumn* col = grid_->columns().at(index.column() + 1);
  // A maxLength of 0 or less sets no limit.
  if (col && col->maxLength() > 0) line->setMaxLength(col->maxLength());
  if (col) {
    line->setAlignment(col->textAlignment() == gaRight ? Qt::AlignRight : col->textAlignment() == gaCenter ? Qt::AlignHCenter : Qt::AlignLeft);
  }
  return line;
}

void GridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    line->setText(kv::Value::fromQVariant(index.data(Qt::EditRole)).toStringOr());
    line->selectAll();
  }
}

void GridDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  auto* line = qobject_cast<QLineEdit*>(editor);
  if (!line) return;
  // Leaving a cell unchanged is no edit.
  if (line->text() == kv::Value::fromQVariant(index.data(Qt::EditRole)).toStringOr()) return;
  // The text goes in as a string; setData converts it with fromQVariant.
  model->setData(index, line->text(), Qt::EditRole);
}

// ---------------------------------------------------------------- group-by box

GroupByBox::GroupByBox(ReportGrid* grid) : QFrame(grid), grid_(grid), layout_(new QHBoxLayout(this)) {
  setAcceptDrops(true);
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Sunken);
  setAutoFillBackground(true);
  QPalette p = palette();
  // The box is painted in the palette's dark colour.
  p.setColor(QPalette::Window, p.color(QPalette::Dark));
  setPalette(p);
  layout_->setContentsMargins(6, 4, 6, 4);
  layout_->setSpacing(6);
  setMinimumHeight(32);
  rebuild();
}

void GroupByBox::rebuild() {
  while (QLayoutItem* it = layout_->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      // The button may be the sender of the action that rebuilds the box.
      w->hide();
      w->deleteLater();
    }
    // Deletes only the layout item; its widget is deleted later.
    delete it;
  }
  const GridGroups& groups = grid_->groups();
  if (groups.count() == 0) {
    // With no groups, the box shows the grid's info text instead of buttons.
    auto* label = new QLabel(grid_->groupByBoxInfoText(), this);
    QPalette lp = label->palette();
    lp.setColor(QPalette::WindowText, palette().color(QPalette::Light));
    label->setPalette(lp);
    layout_->addWidget(label);
  }
  for (int i = 1; i <= groups.count(); ++i) {
    const GridGroup g = groups.item(i);
    const GridColumn* col = grid_->columns().at(g.columnIndex);
    if (i > 1) layout_->addWidget(new QLabel(QStringLiteral("\u203A"), this));
    auto* button = new QToolButton(this);
    // Up-arrow for ascending, down-arrow for descending; a column that no longer exists leaves the
    // caption empty.
    button->setText(QStringLiteral("%1 %2").arg(col ? col->caption() : QString(),
                                                g.sortOrder == soDescending ? QStringLiteral("\u25BC") : QStringLiteral("\u25B2")));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setPopupMode(QToolButton::MenuButtonPopup);
    button->setAutoRaise(false);
    auto* menu = new QMenu(button);
    // The actions capture the 1-based group position as it stood when the box was built.
    menu->addAction(tr("Sort Ascending"), this, [this, i] { grid_->groups().setSortOrder(i, soAscending); });
    menu->addAction(tr("Sort Descending"), this, [this, i] { grid_->groups().setSortOrder(i, soDescending); });
    menu->addSeparator();
    menu->addAction(tr("Remove Group"), this, [this, i] { grid_->removeGroupFromBox(i); });
    button->setMenu(menu);
    // The drag code reads this position to tell which group leaves.
    button->setProperty("groupPosition", i);
    button->installEventFilter(this);
    // A click toggles away from the sort order captured when the button was built.
    connect(button, &QToolButton::clicked, this, [this, i, g] {
      grid_->groups().setSortOrder(i, g.sortOrder == soAscending ? soDescending : soAscending);
    });
    layout_->addWidget(button);
  }
  layout_->addStretch(1);
  // Widgets added to a shown box would otherwise appear only after the event loop ran.
  for (int i = 0; i < layout_->count(); ++i)
    if (QWidget* w = layout_->itemAt(i)->widget()) w->show();
}

// A group button dragged out of the box onto the grid removes that group.
bool GroupByBox::eventFilter(QObject* watched, QEvent* event) {
  auto* button = qobject_cast<QToolButton*>(watched);
  if (button && event->type() == QEvent::MouseButtonPress) {
    pressPos_ = static_cast<QMouseEvent*>(event)->position().toPoint();
  } else if (button && event->type() == QEvent::MouseMove) {
    auto* e = static_cast<QMouseEvent*>(event);
    if ((e->buttons() & Qt::LeftButton) &&
        (e->position().toPoint() - pressPos_).manhattanLength() >= QApplication::startDragDistance()) {
      const int position = button->property("groupPosition").toInt();
      // Clears the pressed look before the drag's pixmap is grabbed.
      button->setDown(false);
      auto* drag = new QDrag(this);
      auto* mime = new QMimeData;
      mime->setData(kGroupMime, QByteArray::number(position));
      drag->setMimeData(mime);
      drag->setPixmap(button->grab());
      // exec blocks until the drop ends; returning true keeps the move from the button.
      drag->exec(Qt::MoveAction);
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void GroupByBox::dragEnterEvent(QDragEnterEvent* event) {
  // Only column drags are accepted; group buttons dragged inside the box are not.
  if (event->mimeData()->hasFormat(kColumnMime)) event->acceptProposedAction();
}

void GroupByBox::dropEvent(QDropEvent* event) {
  bool ok = false;
  // The drop carries the column number as text; anything that is not a number is ignored.
  const int column = QString::fromLatin1(event->mimeData()->data(kColumnMime)).toInt(&ok);
  if (!ok) return;
  // The drop position among the group buttons decides the level.
  int position = 0;
  int level = 0;
  // Position is the 1-based level of the first button whose centre lies right of the drop point,
  // and 0 when the drop is past every button. For example, a drop just left of the second button's
  // centre gives 2.
  for (int i = 0; i < layout_->count(); ++i) {
    auto* button = qobject_cast<QToolButton*>(layout_->itemAt(i)->widget());
    if (!button) continue;
    ++level;
    if (event->position().x() < button->geometry().center().x()) {
      position = level;
      break;
    }
  }
  event->acceptProposedAction();
  grid_->addGroupFromBox(column, position);
}

}  // namespace kv::widgets
