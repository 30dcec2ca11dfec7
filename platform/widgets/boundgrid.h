#pragma once
// The bound grid: a report grid whose rows are the rows of a recordset under its
// filter and sort. Columns show the fields named by their data field; bookmarks
// are the recordset's. Edits, new rows and deletions are written back to the
// recordset (unless the host handles them itself), and columns, grouping and sort
// keys stay when the data source is replaced.

#include "ado/recordset.h"
#include "widgets/reportgrid.h"
#include "kv_widgets_export.h"

namespace kv::widgets {

class KV_WIDGETS_EXPORT BoundGrid : public ReportGrid {
  Q_OBJECT

 public:
  explicit BoundGrid(QWidget* parent = nullptr);

  kv::ado::RecordsetPtr dataSource() const { return source_; }
  // Binds the grid to a recordset (or none) and reads its rows; the columns stay.
  void setDataSource(kv::ado::RecordsetPtr recordset, bool collapse = true);
  // Reads the recordset's rows again (after its filter, sort or rows changed).
  void refreshRows(bool collapse = true);
  // Number of records shown (the recordset's count under its filter).
  int recordCount() const { return static_cast<int>(rows_.size()); }
  // Adds one column per field of the data source (key, caption and data field =
  // the field name) when the grid has no columns yet.
  void retrieveColumns();

  // Edits, new rows and deletions go to the recordset (on by default); off, the
  // host answers updateRow, addRow and deleteRow itself.
  bool writeBack() const { return writeBack_; }
  void setWriteBack(bool on) { writeBack_ = on; }

 signals:
  // A write to the recordset failed; the row shows its stored values again.
  void writeError(int number, const QString& description);

 private:
  void read(int rowIndex, kv::Value& bookmark, GridRowValues& values);
  bool readColumn(int column, int firstRow, int lastRow, std::vector<kv::Value>& values);
  int fieldOf(int column) const;
  void onUpdateRow(int rowIndex, const kv::Value& bookmark, GridRowValues& values);
  void onAddRow(GridRowValues& values);
  void onDeleteRow(int rowIndex, const kv::Value& bookmark, bool& cancel);
  void writeValues(const GridRowValues& values);
  void rowDeleted(int rowIndex, const kv::Value& bookmark) override;

  kv::ado::RecordsetPtr source_;
  std::vector<kv::ado::Bookmark> rows_;
  mutable std::vector<int> fields_;  // field ordinal per column, -1 none
  bool writeBack_ = true;
};

}  // namespace kv::widgets
