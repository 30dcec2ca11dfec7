#pragma once
// The report grid: a grid in unbound mode that holds no data of its own. It knows
// how many rows there are (itemCount) and asks for the values of each row it needs
// (unboundReadData, or a reader function), one row at a time and only for the rows
// it shows; grouping and sorting read the key columns of every row once per rebind.
// A grid with many rows reads those keys in slices between events, so the window
// stays responsive; it shows its rows once they are grouped (rowsPending() until
// then), and every call that needs the order of the rows finishes the reading first.
//
// Rows are numbered two ways: the data row index (1..itemCount, the order in which
// the source hands rows out) and the grid row (1-based visible position, group rows
// included). row() is the current grid row: 0 none, -1 the add-new line.
//
// Sorting and grouping use the underlying values; value lists change only the text
// shown. Format conditions style whole rows; where several conditions match a row,
// each attribute (fore colour, back colour, bold, ...) comes from the first
// condition, in collection order, that sets it.

#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <climits>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "widgets/gridtypes.h"
#include "kv_widgets_export.h"

class QLabel;
class QHBoxLayout;
class QFrame;

class QTimer;

namespace kv::widgets {

class GridModel;
class GridTreeView;
class GroupByBox;

// A column reader's answer for a range of rows (see ReportGrid::ColumnReader).
struct GridColumnValues {
  std::vector<kv::Value> values;
  std::vector<std::uint32_t> codes;  // per row its value's index in values; empty: a value per row
};

class KV_WIDGETS_EXPORT ReportGrid : public QWidget {
  Q_OBJECT

 public:
  explicit ReportGrid(QWidget* parent = nullptr);
  ~ReportGrid() override;

  // --- Object model ---
  GridColumns& columns() { return columns_; }
  const GridColumns& columns() const { return columns_; }
  GridGroups& groups() { return groups_; }
  const GridGroups& groups() const { return groups_; }
  GridSortKeys& sortKeys() { return sortKeys_; }
  const GridSortKeys& sortKeys() const { return sortKeys_; }
  GridFormatConditions& fmtConditions() { return conditions_; }
  GridFormatStyles& formatStyles() { return styles_; }

  // --- Rows ---
  int itemCount() const { return itemCount_; }
  // Sets the number of data rows; the rows are read again when shown.
  void setItemCount(int count);
  // Reads every row again and rebuilds groups and sorting; groups are shown
  // collapsed when collapse is true, expanded otherwise. The user's grouping stays.
  void rebind(bool collapse = true);
  // Reads the shown rows again, keeping groups, their expansion and the position.
  void refetch();
  // Reads one row again (by its bookmark).
  void refetchRow(const kv::Value& bookmark);
  // Reads several rows again (by bookmark) and repaints only the cells on screen whose
  // value changed (whole rows where a format condition's column changed, or a row not
  // read before). Rows never read and rows off screen paint nothing. Returns the
  // region of the view's viewport that was marked for repainting.
  QRegion refetchRows(const std::vector<kv::Value>& bookmarks);
  // Rebuilds the groups from the current keys (group refresh).
  void refreshGroups(bool collapse = true);

  // Reader used instead of the unboundReadData signal when set.
  using RowReader = std::function<void(int rowIndex, kv::Value& bookmark, GridRowValues& values)>;
  void setRowReader(RowReader reader) { reader_ = std::move(reader); }
  // Optional reader of one column for a range of rows (firstRow .. lastRow, 1-based),
  // used to read the key columns of grouping and sorting without reading whole rows.
  // It fills values, which comes sized to the range, with a value per row; or it
  // gives codes, per row the index of its value in values (equal values may share one
  // entry, so a text is handed over once, not once a row). It returns false for a
  // column it cannot read that way, which the grid then reads by rows. Bookmarks are
  // not read this way.
  using ColumnReader = std::function<bool(int columnIndex, int firstRow, int lastRow, GridColumnValues& out)>;
  void setColumnReader(ColumnReader reader) { columnReader_ = std::move(reader); }
  // While the row reader is called only for the keys of grouping and sorting: the
  // columns the grid takes from the row (ascending; a reader may leave the other
  // cells empty). Empty while rows are read to be shown or copied.
  const std::vector<int>& keyColumnsRead() const { return keyColumnsRead_; }
  // Number of row reads made so far (each read asks for one whole row).
  long long readCount() const { return readCount_; }
  void resetReadCount() { readCount_ = 0; }

  // Number of grid rows (group rows included) under the current expansion.
  int rowCount() const;
  int row() const;  // current grid row, 0 none, -1 the add-new line
  void setRow(int row);
  int col() const;  // current column index, 0 none
  void setCol(int columnIndex);
  int firstRow() const;  // grid row shown at the top
  void setFirstRow(int row);
  // Data row index of a grid row (0 for a group row or outside).
  int rowIndex(int row) const;
  // Grid row showing a data row index (0 when it is inside a collapsed group).
  int rowFromRowIndex(int rowIndex) const;
  bool isGroupItem(int row) const;
  // Bookmark of a data row (read from the source when not yet known).
  kv::Value rowBookmark(int rowIndex);
  int rowIndexFromBookmark(const kv::Value& bookmark);
  // Value of a cell of the current row, pending edits included; on a group row the
  // grouped column gives the group's value, the others Empty.
  kv::Value value(int columnIndex);
  // Writes a cell of the current row into its pending edits.
  void setValue(int columnIndex, const kv::Value& v);
  // Data row index of the row being edited: while cellEdited or endCustomEdit is
  // reported, the row the edit belongs to (value() and setValue() then work on that
  // row even when the current row has moved on); otherwise the current row's (-1 the
  // add-new line, 0 none or a group row).
  int editingRowIndex() const;
  // Value of a cell of a data row (pending edits excluded).
  kv::Value cellValue(int rowIndex, int columnIndex);
  // The text a cell shows (value list, format).
  QString cellText(int rowIndex, int columnIndex);
  // Value-list text of a value in a column; error 9 when the column has no list or
  // the list has no entry for the value.
  QString valueListText(int columnIndex, const kv::Value& v) const;
  // The caption a group row shows ("Ccy: EUR (12)").
  QString groupCaption(int row) const;

  void expandAll();
  void collapseAll();
  // Expands the selected group rows (and the group of the current row).
  void expandSelection();
  bool isExpanded(int row) const;
  void setExpanded(int row, bool on);

  // --- Selection ---
  bool multiSelect() const { return multiSelect_; }
  void setMultiSelect(bool on);
  std::vector<GridSelectedItem> selectedItems() const;
  void selectRows(const std::vector<int>& rows);  // grid rows
  void selectAll();
  void clearSelection();

  // --- Appearance ---
  bool groupByBoxVisible() const;
  void setGroupByBoxVisible(bool on);
  QString groupByBoxInfoText() const { return groupBoxText_; }
  void setGroupByBoxInfoText(const QString& text);
  void setHeaderHeight(int pixels);
  // Row headers: a button beside each row, the current row marked; pressing them
  // selects rows as pressing the rows does. Off by default.
  bool rowHeaders() const;
  void setRowHeaders(bool on);
  // The width that shows every visible column side by side, none of them scrolled out
  // of sight or under the vertical scroll bar: the columns, the grid's frame, its row
  // headers and the room of a vertical scroll bar.
  int widthForColumns() const;
  // The colour of the area no row covers (below the last row, right of the last
  // column). Invalid (the default): the rows' background colour.
  QColor emptyAreaColor() const;
  void setEmptyAreaColor(const QColor& color);
  // Column index at a point in grid coordinates (pixels); 0 when none.
  int columnFromPoint(int x, int y) const;
  // Header clicks sort by the column unless switched off (the host then sorts).
  bool allowHeaderSort() const { return headerSort_; }
  void setAllowHeaderSort(bool on) { headerSort_ = on; }
  // Pictures for icon columns, 1-based in fetchIcon.
  void setImages(const QList<QIcon>& images);

  // --- Editing ---
  bool allowEdit() const { return allowEdit_; }
  void setAllowEdit(bool on);
  bool allowAddNew() const { return addNew_; }
  void setAllowAddNew(bool on);  // shows or hides the add-new line at the top
  bool allowDelete() const { return allowDelete_; }
  void setAllowDelete(bool on) { allowDelete_ = on; }
  // Throws away the pending edits of the current row.
  void discardRowChanges();
  bool rowChanged() const { return !pending_.empty(); }
  // The user is editing: a cell editor or a custom editor is open, the current row
  // has pending edits, or the add-new line is current.
  bool isEditing() const;
  // Commits the pending edits of the current row (updateRow or addRow).
  void commitRow();
  // Deletes the current data row through deleteRow; true when it was deleted.
  bool deleteCurrentRow();

  // --- Output ---
  // Tab-separated texts of the visible columns (visual order), one line per row:
  // the selected rows, or all rows; a header line of captions first when asked.
  QString copyText(bool selectedOnly = true, bool withHeader = true);
  void copyToClipboard(bool selectedOnly = true, bool withHeader = true);

  // --- Layout ---
  // Column order, widths, visibility, captions, grouping and sort keys as one
  // string; restore applies what fits and skips the rest.
  QString layoutString() const;
  void restoreLayout(const QString& layout);

  // Internal plumbing for the collections and the model.
  void columnsChanged();
  void columnChanged(GridColumn& c);
  void stylesChanged();
  void groupingChanged();
  void sortingChanged();
  void valueListChanged();

  int columnPosition(int columnIndex) const;
  void setColumnPosition(int columnIndex, int position);
  int columnWidth(int columnIndex) const;
  void setColumnWidth(int columnIndex, int pixels);

  // Makes the grid lay out pending grouping and sorting now (reading what is left of
  // the key columns at once).
  void ensureLayout() const;
  // True while the grid has rows whose grouping or sorting it has not read yet (it
  // then shows none of them).
  bool rowsPending() const { return shownEmpty_ || (layoutDirty_ && !missingKeyColumns().empty()); }
  // Rows read per slice of the key reading; 0 (the default) reads for a fixed time
  // per slice. For tests.
  void setReadSliceRows(int rows) { sliceRows_ = std::max(0, rows); }

  // Holds the reads while another thread works on what the reader reads (a view
  // filling its records): the grid then calls no read, fetch or icon handler for
  // painting or for its slices, shows the rows it has read and leaves the others
  // empty until the hold is released. Holds nest. A pending key reading is finished
  // before the first hold. Calls that need rows (ensureLayout, rowCount ...) still
  // read: whoever holds must not make them.
  void holdReads();
  void releaseReads();
  bool readsHeld() const { return readHolds_ > 0; }

  QWidget* viewWidget() const;

 signals:
  void unboundReadData(int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values);
  void unboundFetchData(int rowIndex, int columnIndex, const kv::Value& bookmark, kv::Value& value);
  void fetchIcon(int rowIndex, int columnIndex, const kv::Value& bookmark, int& iconIndex);
  void rowColChange(int lastRow, int lastCol);
  void click();
  void dblClick();
  // Key codes as virtual keys (13 Enter, 27 Esc, 32 Space, 'A'..); set keyCode to
  // 0 to stop the grid from handling the key.
  void keyPress(int& keyCode, int shift);
  // button 1 left, 2 right, 4 middle; shift 1 Shift, 2 Ctrl, 4 Alt; grid pixels.
  void mouseDown(int button, int shift, double x, double y);
  void mouseUp(int button, int shift, double x, double y);
  void mouseMove(int button, int shift, double x, double y);
  void groupsChanging();
  void groupsChange(int columnIndex, int changeOperation);
  void afterGroupChange();
  void columnHeaderClick(int columnIndex);
  // Editing.
  void cellEdited(int columnIndex);
  void updateRow(int rowIndex, const kv::Value& bookmark, kv::widgets::GridRowValues& values);
  void addRow(kv::widgets::GridRowValues& values);
  void rowInserted();
  void deleteRow(int rowIndex, const kv::Value& bookmark, bool& cancel);
  void beginCustomEdit(int columnIndex);
  void placeCustomEditor(int columnIndex, const QRect& cell, bool& visible);
  void endCustomEdit(int columnIndex);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Sets the row count and reads all rows again in one step.
  void resetRows(int count, bool collapse);
  // A data row was deleted through deleteRow (not cancelled); the rows are re-read
  // without it right after.
  virtual void rowDeleted(int rowIndex, const kv::Value& bookmark) {
    Q_UNUSED(rowIndex);
    Q_UNUSED(bookmark);
  }

 private:
  friend class GridModel;
  friend class GridTreeView;
  friend class GroupByBox;
  friend class GridColumn;
  friend class GridDelegate;

  struct RowData {
    kv::Value bookmark;
    GridRowValues values;
    std::vector<std::optional<kv::Value>> fetched;
    mutable std::optional<GridFormatStyle> style;
    mutable std::vector<int> icons;  // by column - 1; -1 not asked yet
  };
  struct GroupNode {
    int parent = -1;  // node id, -1 top level
    int pos = 0;      // position among its siblings
    int level = 0;
    int firstChild = -1;  // first child node (levels above the last)
    int childCount = 0;
    int rowBegin = 0, rowEnd = 0;  // range in order_
    kv::Value value;
    mutable QString caption;
    mutable bool captionDone = false;
  };
  // What a model index stands for.
  struct Item {
    enum Kind { None, NewRow, Group, Data } kind = None;
    int node = -1;
    int rowIndex = 0;
  };

  const RowData& readRow(int rowIndex) const;
  void readInto(int rowIndex, RowData& data) const;
  // The reader's values and bookmark of a row, nothing else (key reading).
  // keyColumns: the key columns when the row is read only for them (see
  // keyColumnsRead), handed to the reader for the call and given back.
  void readValues(int rowIndex, GridRowValues& values, kv::Value& bookmark, std::vector<int>* keyColumns = nullptr) const;
  int cellIcon(int rowIndex, int columnIndex) const;
  int orderAt(int pos) const { return order_.empty() ? pos + 1 : order_[static_cast<std::size_t>(pos)]; }
  void invalidateLayout();
  void doLayout() const;
  void buildOrder() const;
  // Key columns the layout needs that have not been read.
  std::vector<int> missingKeyColumns() const;
  // Reads the missing key columns, continuing where the last slice stopped: to the
  // end, or for one slice. True when every row is read.
  bool readKeys(bool toEnd) const;
  // The layout as the item model may ask for it: never reads more than a slice; false
  // (and no rows shown) while keys are still to be read.
  bool layoutForView() const;
  // Lays out and, when the view was shown no rows meanwhile, shows them.
  void finishLayout() const;
  void queueSlice() const;
  void continueLoad();
  void rowsShown();
  void resetModel(bool collapse);
  void applyColumnsToView();
  void syncHeaderIndicators();
  void syncTreeColumn();
  QString displayText(const GridColumn& c, const kv::Value& v) const;
  QString groupValueText(const GridColumn& c, const kv::Value& v) const;
  bool conditionMatches(const GridFormatCondition& fc, const RowData& row) const;
  GridFormatStyle rowStyle(int rowIndex, int displayPos) const;
  Item itemAt(int row) const;  // by grid row
  int rowOfItem(const Item& it) const;
  int visibleCount(int node) const;
  int rowOfNode(int node) const;
  QString nodeCaption(int node) const;
  template <class F>
  void forEachRow(bool expandedOnly, F&& fn) const;  // fn(row, Item, QModelIndex)
  void resetKeepingExpansion(const std::function<void()>& change);
  bool nodeExpanded(int node) const;
  bool nodeShown(int node) const;
  int displayPosOf(int rowIndex) const;
  int leafOfPos(int pos) const;
  QModelIndex modelIndexOfRow(int row) const;
  int rowOfIndex(const QModelIndex& index) const;
  void onCurrentChanged(const QModelIndex& current, const QModelIndex& previous);
  void addGroupFromBox(int columnIndex, int position);
  void removeGroupFromBox(int position);
  void updateGroupBox();
  void headerClicked(int section);
  kv::Value pendingOrRead(int rowIndex, int columnIndex);
  void startCustomEdit(const QModelIndex& index);
  void finishCustomEdit();
  // Gives the shown columns whose width was never set a width that fits the header
  // and the rows on screen, at the first paint with data rows after a rebind; later
  // paints widen them for rows that come on screen (scrolled to, expanded) and need
  // more room.
  void fitColumnWidths();

  GridColumns columns_;
  GridGroups groups_;
  GridSortKeys sortKeys_;
  GridFormatConditions conditions_;
  GridFormatStyles styles_;

  int itemCount_ = 0;
  RowReader reader_;
  ColumnReader columnReader_;
  mutable long long readCount_ = 0;
  mutable std::unordered_map<int, RowData> cache_;
  // Bookmarks of the rows read, by rowIndex - 1: 32-bit integers (what readers
  // give) as such, other values kept aside.
  static constexpr std::int32_t kNoBookmark = INT32_MIN, kOtherBookmark = INT32_MIN + 1;
  mutable std::vector<std::int32_t> bookmarks_;
  mutable std::unordered_map<int, kv::Value> otherBookmarks_;
  void storeBookmark(int rowIndex, const kv::Value& bookmark) const;
  // The bookmark of a row read before; Empty when none is known.
  kv::Value knownBookmark(int rowIndex) const;
  // Key columns read for grouping and sorting (complete ones), by column index.
  struct KeyColumn;
  mutable std::unordered_map<int, std::unique_ptr<KeyColumn>> keys_;
  // The key columns being read in slices.
  struct KeyLoad {
    std::vector<int> columns;
    std::vector<std::unique_ptr<KeyColumn>> read;  // by column, rows 1 .. next - 1
    std::vector<bool> byRows;                      // by column: read through whole rows
    int next = 1;
    bool active = false;
  };
  mutable KeyLoad load_;
  mutable GridRowValues keyValues_;  // buffer of the key reading
  mutable std::vector<int> keyColumnsRead_;
  mutable GridColumnValues keyChunk_;  // buffer of the column reader
  mutable bool shownEmpty_ = false;   // the view shows no rows until the layout is done
  mutable bool sliceQueued_ = false;
  // Starts the next slice a millisecond later, so that the window's other timers and
  // its painting come between two slices (posted calls that post the next one, and
  // timers due at once, run back to back).
  mutable QTimer* sliceTimer_ = nullptr;
  int sliceRows_ = 0;
  int readHolds_ = 0;
  mutable bool heldMiss_ = false;  // a row was asked for while reads were held
  mutable RowData heldRow_;

  // Layout of the display.
  mutable bool layoutDirty_ = true;
  mutable std::vector<int> order_;  // rowIndex per display position; empty = identity
  mutable std::vector<GroupNode> nodes_;
  mutable int topGroups_ = 0;
  mutable std::vector<int> posOf_;   // display position per rowIndex - 1 (lazy)
  mutable std::vector<int> leaves_;  // last-level nodes in display order
  mutable int groupLevels_ = 0;
  bool collapseOnLayout_ = true;

  // Current row tracking and editing.
  int lastRow_ = 0, lastCol_ = 0;
  bool allowEdit_ = false, addNew_ = false, allowDelete_ = false;
  std::unordered_map<int, kv::Value> pending_;  // column -> edited value of the current row
  int pendingRowIndex_ = 0;                      // -1 the add-new line
  bool committing_ = false;
  int customEditColumn_ = 0;
  int customEditRowIndex_ = 0;  // the row the custom editor was opened on (-1 add-new line)
  int editTarget_ = 0;          // the row an edit being reported belongs to (-1 add-new line)

  bool multiSelect_ = false;
  bool headerSort_ = true;
  QString groupBoxText_;
  QList<QIcon> images_;

  GridModel* model_ = nullptr;
  GridTreeView* view_ = nullptr;
  GroupByBox* groupBox_ = nullptr;
  bool applyingColumns_ = false;
  bool sizingColumns_ = false;  // section sizes changed by the grid, not the user
  bool fitPending_ = false;     // fit unset column widths on the next paint with rows
  std::unordered_set<int> fitSeen_;  // data rows measured for the fit since the rebind
  mutable bool reading_ = false;
  int pressSection_ = -1;
  QPoint pressPos_;
};

}  // namespace kv::widgets
