#pragma once
// Client-side recordsets: a table of typed columns with a cursor, a filter, a sort,
// bookmarks and clones, as the suite's data code expects of them.
//
// Rows live in a shared table stored column by column (integers, doubles, Currency
// as scaled int64, Date as a day serial, booleans as bytes, strings in one arena,
// nulls in a bitmap; Variant columns hold kv::Value). A Recordset is a view of that
// table: its own cursor, filter and sort. Clones share the table, so a row added or
// changed through one is seen by the others; each clone keeps the table alive.
//
// Bookmarks are the row's 1-based number in the table: plain 32-bit integers that
// stay valid across filter, sort and clone until the row is deleted.
//
// Errors are kv::AutomationError with ADO's numbers (3001 bad argument, 3021 no
// current record, 3265 no such field, 3704 closed, ...).

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "automation/value.h"
#include "kv_ado_export.h"

namespace kv::ado {

// Field type codes.
enum DataType : int {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adCurrency = 6,
  adDate = 7,
  adBSTR = 8,
  adBoolean = 11,
  adVariant = 12,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adBigInt = 20,
  adChar = 129,
  adWChar = 130,
  adNumeric = 131,
  adDBTimeStamp = 135,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
};

// Field attributes (Fields.Append).
enum FieldAttribute : int {
  adFldUnspecified = -1,
  adFldUpdatable = 0x4,
  adFldFixed = 0x10,
  adFldIsNullable = 0x20,
  adFldMayBeNull = 0x40,
  adFldLong = 0x80,
};

// Object states of recordsets, connections and commands (flags: a connection that
// runs a statement is adStateOpen | adStateExecuting).
enum ObjectState : int {
  adStateClosed = 0,
  adStateOpen = 1,
  adStateConnecting = 2,
  adStateExecuting = 4,
  adStateFetching = 8,
};

enum EditMode : int { adEditNone = 0, adEditInProgress = 1, adEditAdd = 2 };

// AbsolutePosition values that are not positions.
enum PositionEnum : int { adPosUnknown = -1, adPosBOF = -2, adPosEOF = -3 };

// Supports() options.
enum CursorOption : int {
  adAddNew = 0x1000400,
  adApproxPosition = 0x4000,
  adBookmark = 0x2000,
  adDelete = 0x1000800,
  adFind = 0x80000,
  adMovePrevious = 0x200,
  adUpdate = 0x1008000,
  adUpdateBatch = 0x10000,
};

using Bookmark = std::int32_t;

// Error numbers raised by this layer.
namespace adoerr {
inline constexpr int InvalidArgument = 3001;   // bad argument, malformed filter or sort
inline constexpr int OpeningFile = 3002;       // file missing or unreadable
inline constexpr int ReadFile = 3003;          // file damaged, truncated or not ours
inline constexpr int WriteFile = 3004;         // file could not be written
inline constexpr int NoCurrentRecord = 3021;   // BOF or EOF, or the row was deleted
inline constexpr int IllegalOperation = 3219;  // not allowed in this context
inline constexpr int ItemNotFound = 3265;      // no field of that name or ordinal
inline constexpr int ObjectInCollection = 3367;  // a field of that name exists already
inline constexpr int DataConversion = 3421;    // value cannot be stored in the field
inline constexpr int ObjectClosed = 3704;      // recordset closed
inline constexpr int ObjectOpen = 3705;        // recordset already open
}  // namespace adoerr

class Recordset;
using RecordsetPtr = std::shared_ptr<Recordset>;

class KV_ADO_EXPORT Recordset : public std::enable_shared_from_this<Recordset> {
 public:
  static RecordsetPtr create();
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  // --- Fields (Fields.Append before Open; names compare without case) ---
  void appendField(const QString& name, DataType type, int definedSize = 0, int attributes = 0);
  int fieldCount() const;
  int fieldIndex(const QString& name) const;  // -1 when there is none
  QString fieldName(int i) const;             // 3265 on a bad ordinal
  DataType fieldType(int i) const;
  int definedSize(int i) const;
  int fieldAttributes(int i) const;

  // --- State ---
  void open();   // a recordset with appended fields and no rows
  // Drops the fields, the rows and any pending edit of this recordset (clones keep
  // theirs); fields can then be appended anew and the recordset opened again.
  void close();
  int state() const;  // adStateClosed / adStateOpen
  bool supports(int cursorOptions) const;  // every option while open, none when closed
  int editMode() const;

  // --- Editing (current row) ---
  // AddNew starts a new row that becomes current; SetValue fills the edit buffer;
  // Update stores it. Moving away from a row with a pending edit stores it first.
  void addNew();
  void update();
  void updateBatch();  // stores a pending edit; there is no server to send it to
  void cancelUpdate();
  void deleteCurrent();  // marks the current row deleted; the cursor stays on it

  // --- Values of the current row ---
  kv::Value value(int col) const;
  kv::Value value(const QString& name) const;
  // Converts with the classic rules to the field's type (errors 13, 6 ...); Null
  // into a field without adFldIsNullable/adFldMayBeNull is error 3421.
  void setValue(int col, const kv::Value& v);
  void setValue(const QString& name, const kv::Value& v);

  // --- Navigation (under the filter and sort) ---
  bool bof() const;
  bool eof() const;
  void moveFirst();
  void moveLast();
  void moveNext();      // 3021 at EOF
  void movePrevious();  // 3021 at BOF
  void move(int n);     // relative to the current row; 3021 when already beyond
  int recordCount() const;  // rows under the filter
  int absolutePosition() const;  // 1-based; adPosBOF, adPosEOF, adPosUnknown when empty
  void setAbsolutePosition(int pos);  // 3001 when out of 1..recordCount
  Bookmark bookmark() const;          // 3021 without a current row
  void setBookmark(Bookmark b);       // 3001 when the row is deleted or not under the filter

  // --- Filter and sort ---
  void setFilter(const QString& filter);  // empty = none; moves to the first row
  QString filter() const;
  void clearFilter();
  void setSort(const QString& sort);  // "Caption, ValDate DESC"; empty = physical order
  QString sort() const;

  // Positions on the next row (from the current one, skip rows further) matching a
  // single comparison ("Ccy = 840"); EOF (or BOF backwards) when none matches.
  void find(const QString& criteria, int skip = 0, bool forward = true);

  // --- Clones, result-set chains, persistence ---
  // Shares the rows; own cursor (on the first row), filter and sort (none).
  RecordsetPtr clone() const;
  RecordsetPtr nextRecordset() const;
  void setNextRecordset(RecordsetPtr next);
  // Writes the rows under the filter, in table order, atomically (temporary file and
  // rename). Errors: 3004.
  void save(const QString& path) const;
  // Errors: 3002 (cannot open), 3003 (damaged, truncated or not a recordset file).
  static RecordsetPtr load(const QString& path);

  // --- Fast access for grids and bulk readers ---
  // The value of a row by bookmark, whatever the filter (3001 on a bad bookmark).
  kv::Value valueAt(Bookmark b, int col) const;
  bool isNullAt(Bookmark b, int col) const;
  // The values of one field for `count` rows by bookmark, into out[0 .. count - 1], as
  // valueAt gives them; equal texts share one string (3001 on a bad bookmark).
  void valuesAt(const Bookmark* rows, std::size_t count, int col, kv::Value* out) const;
  // The same as codes: codes[i] is the index in `values` (appended to) of row i's
  // value. A text is appended once while it keeps its place in a small table by hash
  // (a field of few distinct texts: once each; a string of the field seen before is
  // known by its data), Nulls of a text field once, other values once a row.
  void codesAt(const Bookmark* rows, std::size_t count, int col, std::uint32_t* codes,
               std::vector<kv::Value>& values) const;
  // Bookmarks of the rows under the filter, in sort order.
  std::vector<Bookmark> visibleRows() const;
  // Bulk loading (before or after Open; no edit buffer, no cursor move): one value per
  // field in field order, converted like setValue (Null allowed in every field).
  void reserve(std::size_t rows);
  Bookmark appendRow(const std::vector<kv::Value>& values);
  // The same for a block of rows given field by field: values[f] holds field f's
  // values of the new rows, every field the same number. A value that cannot be
  // stored ends the block at its row: the rows before it are kept and its error is
  // raised. Returns the number of rows added.
  std::size_t appendColumns(const std::vector<std::vector<kv::Value>>& values);

  // Change stamps for caches kept over this recordset (indexes by value). rowsStamp()
  // changes whenever the rows under the filter or their order may have changed: rows
  // added or deleted here or through a clone, a new filter or sort, close and open.
  // columnStamp() changes whenever a stored value of the column is changed in place.
  // Stamps come from one counter, so a stamp is never seen twice, not even across
  // recordsets.
  std::uint64_t rowsStamp() const;
  std::uint64_t columnStamp(int col) const;  // 3265 on a bad ordinal

  // Bytes held by the shared table (column data, arenas, bitmaps).
  std::size_t memoryUsage() const;

  struct Table;  // shared storage (defined in the implementation)
  struct View;   // cursor, filter and sort
  // The shared storage, for the readers of this library that fill it column by column
  // (recordset_p.h); rows added there show at the next call.
  Table& storage() { return *table_; }

 private:
  Recordset();
  std::shared_ptr<Table> table_;
  std::unique_ptr<View> view_;
  RecordsetPtr next_;
};

}  // namespace kv::ado
