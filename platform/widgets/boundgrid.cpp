/*
 * Adapts a recordset to the report grid. The constructor installs a row reader and a column reader
 * and connects the grid's update, add and delete signals. refreshRows copies the recordset's
 * visible bookmarks into rows_, so grid row n (1-based) is rows_[n-1], and every cell is read by
 * bookmark. fieldOf turns a column into a field ordinal through the fields_ cache, which is
 * emptied whenever rows or columns are rebuilt. Writes position the recordset on a bookmark, or on
 * a new record, and then call update. A failure runs cancelUpdate and emits writeError.
 */
#include "widgets/boundgrid.h"

#include <algorithm>

namespace kv::widgets {

BoundGrid::BoundGrid(QWidget* parent) : ReportGrid(parent) {
  setRowReader([this](int rowIndex, kv::Value& bookmark, GridRowValues& values) { read(rowIndex, bookmark, values); });
  setColumnReader([this](int column, int firstRow, int lastRow, GridColumnValues& out) {
    return readColumn(column, firstRow, lastRow, out.values);
  });
  connect(this, &ReportGrid::updateRow, this, &BoundGrid::onUpdateRow);
  connect(this, &ReportGrid::addRow, this, &BoundGrid::onAddRow);
  connect(this, &ReportGrid::deleteRow, this, &BoundGrid::onDeleteRow);
}

void BoundGrid::setDataSource(kv::ado::RecordsetPtr recordset, bool collapse) {
  source_ = std::move(recordset);
  refreshRows(collapse);
}

void BoundGrid::refreshRows(bool collapse) {
  rows_.clear();
  fields_.clear();
  // Rows are read only from an open recordset. With none, or a closed one, rows_ stays empty, and
  // resetRows still runs so the grid shows zero rows.
  if (source_ && source_->state() == kv::ado::adStateOpen) rows_ = source_->visibleRows();
  resetRows(static_cast<int>(rows_.size()), collapse);
}

void BoundGrid::retrieveColumns() {
  // Existing columns are never replaced: once the grid has any column, the call does nothing.
  if (!source_ || columns().count() > 0) return;
  for (int f = 0; f < source_->fieldCount(); ++f) {
    const QString name = source_->fieldName(f);
    columns().add(name, name).setDataField(name);
  }
  // The columns changed, so the next fieldOf must rebuild the ordinal cache.
  fields_.clear();
}

int BoundGrid::fieldOf(int column) const {
  // The cache is rebuilt whenever its size differs from the column count. That is always the case
  // right after refreshRows or retrieveColumns has emptied it.
  if (fields_.size() != static_cast<std::size_t>(columns().count())) {
    fields_.assign(static_cast<std::size_t>(columns().count()), -1);
    for (int c = 1; c <= columns().count(); ++c) {
      const QString field = columns().item(c).dataField();
      // A column without a data field, or any column while no recordset is bound, keeps -1 and so
      // is neither read nor written.
      if (source_ && !field.isEmpty()) fields_[static_cast<std::size_t>(c - 1)] = source_->fieldIndex(field);
    }
  }
  // Columns are 1-based. A number out of range gives -1, like an unbound column.
  if (column < 1 || column > static_cast<int>(fields_.size())) return -1;
  return fields_[static_cast<std::size_t>(column - 1)];
}

void BoundGrid::read(int rowIndex, kv::Value& bookmark, GridRowValues& values) {
  if (!source_ || rowIndex < 1 || rowIndex > static_cast<int>(rows_.size())) return;
  // The bookmark goes to the grid as a 32-bit integer, which the write handlers and rowDeleted
  // turn back with toInt32.
  const kv::ado::Bookmark b = rows_[static_cast<std::size_t>(rowIndex - 1)];
  bookmark = kv::Value(static_cast<std::int32_t>(b));
  for (int c = 1; c <= values.count(); ++c) {
    const int f = fieldOf(c);
    if (f < 0) continue;
    try {
      values.setValue(c, source_->valueAt(b, f));
    } catch (const kv::AutomationError&) {
      // A row deleted behind the grid's back shows empty cells.
    }
  }
}

// Grouping and sorting read their columns straight from the recordset's field.
bool BoundGrid::readColumn(int column, int firstRow, int lastRow, std::vector<kv::Value>& values) {
  const int f = fieldOf(column);
  if (!source_ || f < 0) return true;  // no field: the cells stay empty, as in a row read
  // Values are indexed from firstRow. For example, firstRow 3 and lastRow 5 fill values[0..2] from
  // rows_[2..4]; rows past the snapshot are left as they are.
  for (int r = std::max(1, firstRow); r <= lastRow && r <= static_cast<int>(rows_.size()); ++r) {
    try {
      values[static_cast<std::size_t>(r - firstRow)] = source_->valueAt(rows_[static_cast<std::size_t>(r - 1)], f);
    } catch (const kv::AutomationError&) {
      // A row deleted behind the grid's back keeps an empty cell.
    }
  }
  return true;
}

void BoundGrid::writeValues(const GridRowValues& values) {
  for (int c = 1; c <= values.count(); ++c) {
    const int f = fieldOf(c);
    // Unbound columns and columns marked fetchData are never written back.
    if (f < 0 || columns().item(c).fetchData()) continue;
    const kv::Value& v = values.value(c);
    const kv::Value stored = source_->value(f);
    bool same = false;
    try {
      auto cmp = kv::compare(stored, v);
      // Only differing values are written. Two Nulls count as equal, and a comparison that throws
      // counts as different, so that value is written.
      same = (cmp && *cmp == 0) || (stored.isNull() && v.isNull());
    } catch (const kv::AutomationError&) {
    }
    if (!same) source_->setValue(f, v);
  }
}

void BoundGrid::onUpdateRow(int, const kv::Value& bookmark, GridRowValues& values) {
  if (!writeBack_ || !source_) return;
  try {
    // The recordset's current record must be the edited row before writeValues calls setValue on
    // it.
    source_->setBookmark(bookmark.toInt32());
    writeValues(values);
    source_->update();
  } catch (const kv::AutomationError& e) {
    // cancelUpdate may fail as well; that error is dropped so that writeError carries the original
    // one.
    try {
      source_->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    emit writeError(e.number(), e.description());
  }
  // This runs after success and after failure, so the row shows what the recordset actually holds.
  refetchRow(bookmark);
}

void BoundGrid::onAddRow(GridRowValues& values) {
  if (!writeBack_ || !source_) return;
  try {
    source_->addNew();
    writeValues(values);
    // After a successful update, refreshRows(false) is queued; it runs once control returns to the
    // event loop, after the grid has finished its addRow handling.
    source_->update();
  } catch (const kv::AutomationError& e) {
    try {
      source_->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    emit writeError(e.number(), e.description());
    return;
  }
  // The new row is placed where the recordset's sort puts it.
  QMetaObject::invokeMethod(this, [this] { refreshRows(false); }, Qt::QueuedConnection);
}

void BoundGrid::onDeleteRow(int, const kv::Value& bookmark, bool& cancel) {
  if (!writeBack_ || !source_) return;
  try {
    source_->setBookmark(bookmark.toInt32());
    source_->deleteCurrent();
  } catch (const kv::AutomationError& e) {
    cancel = true;
    emit writeError(e.number(), e.description());
  }
}

void BoundGrid::rowDeleted(int, const kv::Value& bookmark) {
  // Deleted by this grid or by the host: the row is no longer one of the grid's.
  try {
    // Every entry with this bookmark leaves the snapshot, so later rows move up one index. A
    // bookmark that fails toInt32 leaves rows_ unchanged.
    rows_.erase(std::remove(rows_.begin(), rows_.end(), bookmark.toInt32()), rows_.end());
  } catch (const kv::AutomationError&) {
  }
}

}  // namespace kv::widgets
