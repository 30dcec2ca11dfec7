#pragma once
// Internals of the recordset: column storage, the shared table, compiled filters.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ado/filter.h"
#include "ado/recordset.h"
#include "kv_ado_export.h"

namespace kv::ado {

// How a field's values are held.
enum class Store : std::uint8_t { I8, U8, I16, I32, I64, F32, F64, Cur, Date, Bool, Str, Var };

// Storage kind for a type code; 3001 for a code that cannot be a field.
Store storeFor(int type);

// One field and its values, one typed vector per column.
struct Column {
  QString name;
  DataType type = adEmpty;
  int definedSize = 0;
  int attributes = 0;
  Store store = Store::Var;

  std::vector<std::int8_t> i8;
  std::vector<std::uint8_t> u8;  // U8 and Bool (0 / 1)
  std::vector<std::int16_t> i16;
  std::vector<std::int32_t> i32;
  std::vector<std::int64_t> i64;  // I64 and Cur (scaled by 10^4)
  std::vector<float> f32;
  std::vector<double> f64;  // F64 and Date (day serial)
  // Strings: per row an offset into the arena; at the offset a length prefix (one
  // unit below 0x8000, else two units with the top bit set) and the characters.
  // Offset 0 is the shared empty string.
  std::vector<std::uint32_t> soff;
  std::vector<char16_t> arena{0};
  // Units of the arena that no row refers to any more (texts replaced in place by
  // shorter ones, or moved); the arena is compacted once they are most of it.
  std::size_t garbage = 0;
  std::vector<kv::Value> var;
  // Var columns: the texts appended lately, by hash. A text equal to one of them is
  // stored as that string, so the equal texts of a fill (names, banks) share one
  // string and a reader of the column knows them by their data.
  static constexpr std::size_t kAppendedTexts = 256;
  std::vector<QString> appendedTexts;
  // Null flags, one bit per row; grown only when a null is first stored.
  std::vector<std::uint64_t> nulls;
  // Changes (to a new stamp) whenever a stored value is changed in place.
  std::uint64_t stamp = 0;

  bool nullable() const { return (attributes & (adFldIsNullable | adFldMayBeNull)) != 0; }
  bool isNull(std::uint32_t r) const {
    if (store == Store::Var) return var[r].isNull();
    std::size_t w = r >> 6;
    return w < nulls.size() && ((nulls[w] >> (r & 63)) & 1u);
  }
  bool hasNulls() const;
  void setNull(std::uint32_t r, bool null);
  QStringView str(std::uint32_t r) const {
    const char16_t* p = arena.data() + soff[r];
    std::uint32_t len = p[0];
    if (len & 0x8000u) {
      len = ((len & 0x7fffu) << 16) | p[1];
      return QStringView(p + 2, static_cast<qsizetype>(len));
    }
    return QStringView(p + 1, static_cast<qsizetype>(len));
  }
  std::uint32_t putString(QStringView s);
  // Replaces the text of row r: in its place when the new one is not longer, else at
  // the end; a row written again and again keeps one text's room.
  void replaceString(std::uint32_t r, QStringView s);
  // Rewrites the arena with the rows' texts only.
  void compact();
  // UTF-8 text, widened once straight into the arena (ASCII without a decoder).
  std::uint32_t putUtf8(const char* s, std::size_t len);
  char16_t* newString(std::size_t len, std::uint32_t* offset);

  void reserve(std::size_t n);
  // Gives back the room reserved beyond the values held.
  void shrink();
  // Appends one row holding v (converted; Null allowed).
  void append(const kv::Value& v);
  // Drops the rows from n on (no more than the column holds).
  void truncate(std::uint32_t n);
  // Stores v into an existing row (converted; Null allowed).
  void assign(std::uint32_t r, const kv::Value& v);
  kv::Value get(std::uint32_t r) const;
  std::size_t bytes() const;
};

struct KV_ADO_EXPORT Recordset::Table {
  std::vector<Column> cols;
  std::uint32_t rows = 0;
  std::vector<std::uint64_t> deleted;
  std::uint32_t deletedCount = 0;
  std::uint64_t deleteVersion = 0;

  bool isDeleted(std::uint32_t r) const {
    std::size_t w = r >> 6;
    return w < deleted.size() && ((deleted[w] >> (r & 63)) & 1u);
  }
  void markDeleted(std::uint32_t r);
  int fieldIndex(QStringView name) const;
  std::uint32_t appendRow(const std::vector<kv::Value>& values);
  std::uint32_t appendColumns(const std::vector<std::vector<kv::Value>>& values);
};
using Table = Recordset::Table;

// A compiled filter: fills one bit per row for the rows [begin, end), begin a
// multiple of 64; bit j of out[w] is row begin + 64*w + j.
class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual void eval(std::uint32_t begin, std::uint32_t end, std::uint64_t* out) const = 0;
};

// Compiles a parsed filter against the table's columns (3001 for unknown fields and
// values that cannot be compared with the field). `text` is quoted in errors.
std::unique_ptr<Predicate> compileFilter(const Table& t, const FilterNode& node, const QString& text);

// Orders `rows` by the sort keys (column, descending); ties keep table order.
struct SortKey {
  int col = 0;
  bool descending = false;
};
void sortRows(const Table& t, const std::vector<SortKey>& keys, std::vector<std::uint32_t>& rows);

// Persistence (recordset_file.cpp).
void saveTable(const Table& t, const std::vector<std::uint32_t>& rows, const QString& path);
std::shared_ptr<Table> loadTable(const QString& path);

}  // namespace kv::ado
