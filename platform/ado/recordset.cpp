// Recordset: column storage, the shared table, and the cursor/filter/sort view.
#include "ado/recordset.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <exception>
#include <limits>

#include "ado/recordset_p.h"

namespace kv::ado {

namespace {

[[noreturn]] void fail(int number, const QString& text) { kv::raise(number, text); }

[[noreturn]] void noCurrentRecord() {
  fail(adoerr::NoCurrentRecord,
       QStringLiteral("Either BOF or EOF is True, or the current record has been deleted. "
                      "Requested operation requires a current record."));
}

[[noreturn]] void itemNotFound() {
  fail(adoerr::ItemNotFound,
       QStringLiteral("Item cannot be found in the collection corresponding to the requested name or ordinal."));
}

// Gives a pointer to the value's alternative of type T when the value holds exactly that type, or
// null otherwise, so callers can take a fast path without converting.
template <class T>
const T* as(const kv::Value& v) {
  return std::get_if<T>(&v.raw());
}

// Reads an integer for a column whose range is [lo, hi]. Values already held as an integer type
// are widened directly. Any other value goes through the narrowest conversion that covers hi. For
// example, a Double bound for an I32 column uses toInt32. The range check then raises Overflow: an
// Integer 200 stored into an I8 column (range -128 to 127) fails here rather than wrapping.
std::int64_t integerOf(const kv::Value& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t x;
  if (auto p = as<std::int32_t>(v)) x = *p;
  else if (auto p = as<std::int16_t>(v)) x = *p;
  else if (auto p = as<std::uint8_t>(v)) x = *p;
  else if (auto p = as<std::int64_t>(v)) x = *p;
  else if (hi <= std::numeric_limits<std::int16_t>::max()) x = v.toInt16();
  else if (hi <= std::numeric_limits<std::int32_t>::max()) x = v.toInt32();
  else x = v.toInt64();
  if (x < lo || x > hi) kv::raise(kv::err::Overflow);
  return x;
}

double doubleOf(const kv::Value& v) {
  if (auto p = as<double>(v)) return *p;
  if (auto p = as<std::int32_t>(v)) return *p;
  return v.toDouble();
}

// Currency is kept as its scaled 64-bit integer, so a Currency value is copied without going
// through a floating-point conversion.
std::int64_t currencyOf(const kv::Value& v) {
  if (auto p = as<kv::Currency>(v)) return p->scaled;
  return v.toCurrency().scaled;
}

// A date is kept as its serial number, the same double that Date::fromSerial turns back into a
// Date in Column::get.
double dateOf(const kv::Value& v) {
  if (auto p = as<kv::Date>(v)) return p->serial;
  return v.toDate().serial;
}

// One counter for every change stamp: a stamp is never handed out twice.
std::atomic<std::uint64_t> stampCounter{0};
// Adding one to the previous count means the first stamp is 1, so 0 is never a stamp. Relaxed
// ordering is enough because only uniqueness matters, not the order relative to other memory.
std::uint64_t nextStamp() { return stampCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

// Whether a value is of the type a column of this store gives back: storing it and
// reading it back gives the same value.
bool ofStoredType(Store store, const kv::Value& v) {
  // setValue uses this to skip conversion. Each case must match the type Column::get returns for
  // that store, or a kept value would differ from what is later read back.
  switch (store) {
    case Store::U8: return as<std::uint8_t>(v) != nullptr;
    case Store::Bool: return as<bool>(v) != nullptr;
    case Store::I16: return as<std::int16_t>(v) != nullptr;
    case Store::I32: return as<std::int32_t>(v) != nullptr;
    case Store::I64: return as<std::int64_t>(v) != nullptr;
    case Store::Cur: return as<kv::Currency>(v) != nullptr;
    case Store::F32: return as<float>(v) != nullptr;
    case Store::F64: return as<double>(v) != nullptr;
    case Store::Date: return as<kv::Date>(v) != nullptr;
    case Store::Str: return as<QString>(v) != nullptr;
    case Store::Var: return true;
    // An I8 column hands back an Int16, so no value counts as already stored and every value is
    // converted through a scratch column.
    case Store::I8: break;  // read back as a 16-bit integer
  }
  return false;
}

bool boolOf(const kv::Value& v) {
  if (auto p = as<bool>(v)) return *p;
  return v.toBool();
}

}  // namespace

// ---------------------------------------------------------------------------
// Column

Store storeFor(int type) {
  // Maps a field type to its storage layout. Several types share one store: adNumeric is held as a
  // double, adDBTimeStamp as a date serial, and every text type as UTF-16 in the arena. Any type
  // not listed raises InvalidArgument.
  switch (type) {
    case adTinyInt: return Store::I8;
    case adUnsignedTinyInt: return Store::U8;
    case adSmallInt: return Store::I16;
    case adInteger: return Store::I32;
    case adBigInt: return Store::I64;
    case adSingle: return Store::F32;
    case adDouble:
    case adNumeric: return Store::F64;
    case adCurrency: return Store::Cur;
    case adDate:
    case adDBTimeStamp: return Store::Date;
    case adBoolean: return Store::Bool;
    case adBSTR:
    case adChar:
    case adWChar:
    case adVarChar:
    case adLongVarChar:
    case adVarWChar:
    case adLongVarWChar: return Store::Str;
    case adVariant: return Store::Var;
    default: break;
  }
  fail(adoerr::InvalidArgument, QStringLiteral("Field type %1 is not supported.").arg(type));
}

bool Column::hasNulls() const {
  // A Var column keeps its Nulls inside the values themselves; every other store records them in
  // the nulls bitmap.
  if (store == Store::Var) {
    return std::any_of(var.begin(), var.end(), [](const kv::Value& v) { return v.isNull(); });
  }
  return std::any_of(nulls.begin(), nulls.end(), [](std::uint64_t w) { return w != 0; });
}

// Row r sits in word r/64 at bit r%64; row 70, for instance, is bit 6 of word 1. The bitmap only
// grows when a flag is set, so a row past its end has no flag to clear.
void Column::setNull(std::uint32_t r, bool null) {
  std::size_t w = r >> 6;
  if (null) {
    if (w >= nulls.size()) nulls.resize(w + 1, 0);
    nulls[w] |= (std::uint64_t{1} << (r & 63));
  } else if (w < nulls.size()) {
    nulls[w] &= ~(std::uint64_t{1} << (r & 63));
  }
}

// Offset 0 stands for the empty text, so an empty view takes no arena room at all.
std::uint32_t Column::putString(QStringView s) {
  if (s.isEmpty()) return 0;
  std::uint32_t off = 0;
  char16_t* at = newString(static_cast<std::size_t>(s.size()), &off);
  std::copy(s.utf16(), s.utf16() + s.size(), at);
  return off;
}

// Copies the bytes one per unit while ORing them together. If no byte has its top bit set (high <
// 0x80), the text is ASCII and the copy already is the UTF-16 text. Otherwise the decoder rewrites
// the same room in place, which works because the decoded text never has more units than there are
// bytes. For "é" (bytes C3 A9), two units are reserved, one is decoded, the prefix is set to 1 and
// the arena is cut to off + 2.
std::uint32_t Column::putUtf8(const char* s, std::size_t len) {
  if (len == 0) return 0;
  // The decoded text is never longer than its bytes; the length prefix is sized for
  // the bytes, so a long text is decoded apart when its prefix could shrink.
  if (len >= 0x8000) return putString(QString::fromUtf8(s, static_cast<qsizetype>(len)));
  std::uint32_t off = 0;
  char16_t* at = newString(len, &off);
  unsigned high = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    high |= b;
    at[i] = b;
  }
  if (high < 0x80) return off;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QChar* end = utf8.appendToBuffer(reinterpret_cast<QChar*>(at), QByteArrayView(s, static_cast<qsizetype>(len)));
  const std::size_t units = static_cast<std::size_t>(end - reinterpret_cast<QChar*>(at));
  // A text that decodes to no units gives its room back and is stored as the empty offset 0.
  if (units == 0) {
    arena.resize(off);
    return 0;
  }
  arena[off] = static_cast<char16_t>(units);
  arena.resize(off + 1 + units);
  return off;
}

// Overwrites in place when the new text is non-empty, no longer than the old one, and the old one
// uses a single-unit prefix. The prefix shrinks and the leftover units are counted as garbage. For
// example, replacing "hello" with "hi" adds 3 to garbage. Otherwise the text is appended and all
// of the old text, prefix included, becomes garbage. Compaction runs once garbage is at least 4096
// units and at least half of the arena.
void Column::replaceString(std::uint32_t r, QStringView s) {
  const std::uint32_t old = soff[r];
  const QStringView held = str(r);
  const std::size_t oldLen = static_cast<std::size_t>(held.size());
  const std::size_t oldUnits = old == 0 ? 0 : oldLen + (oldLen < 0x8000 ? 1 : 2);
  const std::size_t len = static_cast<std::size_t>(s.size());
  if (old != 0 && len != 0 && len <= oldLen && oldLen < 0x8000) {
    arena[old] = static_cast<char16_t>(len);
    std::copy(s.utf16(), s.utf16() + len, arena.data() + old + 1);
    garbage += oldLen - len;
    return;
  }
  soff[r] = putString(s);  // a text that does not fit leaves the row as it was
  garbage += oldUnits;
  if (garbage >= 4096 && garbage * 2 >= arena.size()) compact();
}

// Rewrites only the texts that rows still point to, in row order, and moves each row's offset to
// the new place. The leading 0 unit keeps offset 0 free to mean the empty text.
void Column::compact() {
  std::vector<char16_t> kept;
  kept.reserve(arena.size() - garbage);
  kept.push_back(0);
  for (std::uint32_t r = 0; r < soff.size(); ++r) {
    if (soff[r] == 0) continue;
    const QStringView s = str(r);
    const auto len = static_cast<std::size_t>(s.size());
    const std::uint32_t at = static_cast<std::uint32_t>(kept.size());
    if (len < 0x8000) {
      kept.push_back(static_cast<char16_t>(len));
    } else {
      kept.push_back(static_cast<char16_t>(0x8000u | (len >> 16)));
      kept.push_back(static_cast<char16_t>(len & 0xffffu));
    }
    kept.insert(kept.end(), s.utf16(), s.utf16() + len);
    soff[r] = at;
  }
  arena.swap(kept);
  garbage = 0;
}

// Room for a text of `len` units at the end of the arena, after its length prefix.
char16_t* Column::newString(std::size_t len, std::uint32_t* offset) {
  // A length below 0x8000 needs one prefix unit; a longer one needs two, with the high unit
  // flagged by 0x8000. A text of 70000 units (0x11170) gets the prefix 0x8001, 0x1170. The limits
  // keep the length within the flagged 31 bits and every offset within 32 bits.
  const std::size_t need = len + (len < 0x8000 ? 1 : 2);
  if (len >= 0x80000000u || arena.size() + need > std::numeric_limits<std::uint32_t>::max())
    fail(adoerr::DataConversion, QStringLiteral("The text of field '%1' does not fit in the recordset.").arg(name));
  *offset = static_cast<std::uint32_t>(arena.size());
  if (len < 0x8000) {
    arena.push_back(static_cast<char16_t>(len));
  } else {
    arena.push_back(static_cast<char16_t>(0x8000u | (len >> 16)));
    arena.push_back(static_cast<char16_t>(len & 0xffffu));
  }
  const std::size_t at = arena.size();
  arena.resize(at + len);
  return arena.data() + at;
}

// Reserves only the vector that this store uses; U8/Bool, I64/Cur and F64/Date share a vector
// each.
void Column::reserve(std::size_t n) {
  switch (store) {
    case Store::I8: i8.reserve(n); break;
    case Store::U8:
    case Store::Bool: u8.reserve(n); break;
    case Store::I16: i16.reserve(n); break;
    case Store::I32: i32.reserve(n); break;
    case Store::I64:
    case Store::Cur: i64.reserve(n); break;
    case Store::F32: f32.reserve(n); break;
    case Store::F64:
    case Store::Date: f64.reserve(n); break;
    case Store::Str: soff.reserve(n); break;
    case Store::Var: var.reserve(n); break;
  }
}

// Frees spare capacity in every vector, including the empty ones of the other stores.
void Column::shrink() {
  i8.shrink_to_fit();
  u8.shrink_to_fit();
  i16.shrink_to_fit();
  i32.shrink_to_fit();
  i64.shrink_to_fit();
  f32.shrink_to_fit();
  f64.shrink_to_fit();
  soff.shrink_to_fit();
  arena.shrink_to_fit();
  var.shrink_to_fit();
}

// Grows the store's vector by a zero placeholder and then converts into it through assign, so
// conversion logic lives in one place.
void Column::append(const kv::Value& v) {
  std::uint32_t r = 0;
  switch (store) {
    case Store::I8: r = static_cast<std::uint32_t>(i8.size()); i8.push_back(0); break;
    case Store::U8:
    case Store::Bool: r = static_cast<std::uint32_t>(u8.size()); u8.push_back(0); break;
    case Store::I16: r = static_cast<std::uint32_t>(i16.size()); i16.push_back(0); break;
    case Store::I32: r = static_cast<std::uint32_t>(i32.size()); i32.push_back(0); break;
    case Store::I64:
    case Store::Cur: r = static_cast<std::uint32_t>(i64.size()); i64.push_back(0); break;
    case Store::F32: r = static_cast<std::uint32_t>(f32.size()); f32.push_back(0); break;
    case Store::F64:
    case Store::Date: r = static_cast<std::uint32_t>(f64.size()); f64.push_back(0); break;
    case Store::Str: r = static_cast<std::uint32_t>(soff.size()); soff.push_back(0); break;
    case Store::Var: {
      // A Var column shares equal texts: a small table, indexed by the text's hash, remembers the
      // last text seen per slot. An equal text with other data is stored as a copy of the
      // remembered string, so both rows share its data. A text whose data is already in the slot
      // is stored as it is, and a different text replaces the slot's entry.
      if (const auto* text = std::get_if<QString>(&v.raw()); text && !text->isEmpty()) {
        if (appendedTexts.empty()) appendedTexts.resize(kAppendedTexts);
        QString& seen = appendedTexts[qHash(*text) & (kAppendedTexts - 1)];
        if (seen.constData() != text->constData()) {
          if (seen == *text) {
            var.push_back(kv::Value(seen));
            return;
          }
          seen = *text;
        }
      }
      var.push_back(v);
      return;
    }
  }
  // If the conversion throws, the placeholder is popped so that this column keeps its previous
  // length.
  try {
    assign(r, v);
  } catch (...) {
    // Leave the column as it was.
    switch (store) {
      case Store::I8: i8.pop_back(); break;
      case Store::U8:
      case Store::Bool: u8.pop_back(); break;
      case Store::I16: i16.pop_back(); break;
      case Store::I32: i32.pop_back(); break;
      case Store::I64:
      case Store::Cur: i64.pop_back(); break;
      case Store::F32: f32.pop_back(); break;
      case Store::F64:
      case Store::Date: f64.pop_back(); break;
      case Store::Str: soff.pop_back(); break;
      case Store::Var: break;
    }
    throw;
  }
}

// Every value is written as a fresh assignment of the row. A Var column stores the value as it is,
// Null included, with no use of the bitmap.
void Column::assign(std::uint32_t r, const kv::Value& v) {
  if (store == Store::Var) {
    var[r] = v;
    return;
  }
  // A Null zeroes the slot so that the storage holds a defined value. For a text column it also
  // releases the old text, since the empty replacement sets the offset to 0 and counts the old
  // units as garbage. The null bit then marks the row.
  if (v.isNull()) {
    switch (store) {
      case Store::I8: i8[r] = 0; break;
      case Store::U8:
      case Store::Bool: u8[r] = 0; break;
      case Store::I16: i16[r] = 0; break;
      case Store::I32: i32[r] = 0; break;
      case Store::I64:
      case Store::Cur: i64[r] = 0; break;
      case Store::F32: f32[r] = 0; break;
      case Store::F64:
      case Store::Date: f64[r] = 0; break;
      case Store::Str: replaceString(r, {}); break;
      case Store::Var: break;
    }
    setNull(r, true);
    return;
  }
  // Each branch converts to the store's type and may raise a conversion or Overflow error before
  // anything is written, leaving the row untouched on failure.
  switch (store) {
    case Store::I8: i8[r] = static_cast<std::int8_t>(integerOf(v, -128, 127)); break;
    case Store::U8: u8[r] = as<std::uint8_t>(v) ? *as<std::uint8_t>(v) : v.toByte(); break;
    case Store::Bool: u8[r] = boolOf(v) ? 1 : 0; break;
    case Store::I16: i16[r] = static_cast<std::int16_t>(integerOf(v, INT16_MIN, INT16_MAX)); break;
    case Store::I32: i32[r] = static_cast<std::int32_t>(integerOf(v, INT32_MIN, INT32_MAX)); break;
    case Store::I64: i64[r] = integerOf(v, INT64_MIN, INT64_MAX); break;
    case Store::Cur: i64[r] = currencyOf(v); break;
    case Store::F32: f32[r] = as<float>(v) ? *as<float>(v) : v.toSingle(); break;
    case Store::F64: f64[r] = doubleOf(v); break;
    case Store::Date: f64[r] = dateOf(v); break;
    case Store::Str:
      if (auto p = as<QString>(v)) replaceString(r, *p);
      else replaceString(r, v.toString());
      break;
    case Store::Var: break;
  }
  // A successful non-Null write clears any null flag the row had from before.
  setNull(r, false);
}

// The null flag is checked before the store, so a Null row's zeroed slot is never returned as a
// value.
kv::Value Column::get(std::uint32_t r) const {
  if (store == Store::Var) return var[r];
  if (isNull(r)) return kv::Value::null();
  switch (store) {
    case Store::I8: return kv::Value(static_cast<std::int16_t>(i8[r]));
    case Store::U8: return kv::Value(u8[r]);
    case Store::Bool: return kv::Value(u8[r] != 0);
    case Store::I16: return kv::Value(i16[r]);
    case Store::I32: return kv::Value(i32[r]);
    case Store::I64: return kv::Value(i64[r]);
    case Store::Cur: return kv::Value(kv::Currency::fromScaled(i64[r]));
    case Store::F32: return kv::Value(f32[r]);
    case Store::F64: return kv::Value(f64[r]);
    case Store::Date: return kv::Value(kv::Date::fromSerial(f64[r]));
    case Store::Str: return kv::Value(str(r).toString());
    case Store::Var: break;
  }
  return {};
}

// An approximate byte count from capacities, using one byte per I8/U8 entry and eight per bitmap
// word. It counts allocated rather than used room.
std::size_t Column::bytes() const {
  return i8.capacity() + u8.capacity() + i16.capacity() * 2 + i32.capacity() * 4 + i64.capacity() * 8 +
         f32.capacity() * 4 + f64.capacity() * 8 + soff.capacity() * 4 + arena.capacity() * 2 +
         var.capacity() * sizeof(kv::Value) + nulls.capacity() * 8;
}

// ---------------------------------------------------------------------------
// Table

void Table::markDeleted(std::uint32_t r) {
  // deleteVersion changes on every deletion, which tells each view sharing the table, a clone's
  // included, to drop deleted rows on its next sync.
  std::size_t w = r >> 6;
  if (w >= deleted.size()) deleted.resize(w + 1, 0);
  deleted[w] |= std::uint64_t{1} << (r & 63);
  ++deletedCount;
  ++deleteVersion;
}

// Returns -1 when no field matches. Because appendField rejects any name this finds, no two fields
// differ only by case.
int Table::fieldIndex(QStringView name) const {
  // Names are mostly asked as the fields spell them, on every row a view reads: the
  // exact spelling is found first without folding case.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (name == cols[i].name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (name.compare(cols[i].name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Cuts the column back to n rows and clears the null flags at and beyond n. For n = 70, word 1
// keeps bits 0 to 5 (rows 64 to 69) and every later word is zeroed. A Var column has no bitmap and
// returns right after resizing.
void Column::truncate(std::uint32_t n) {
  switch (store) {
    case Store::I8: i8.resize(std::min<std::size_t>(n, i8.size())); break;
    case Store::U8:
    case Store::Bool: u8.resize(std::min<std::size_t>(n, u8.size())); break;
    case Store::I16: i16.resize(std::min<std::size_t>(n, i16.size())); break;
    case Store::I32: i32.resize(std::min<std::size_t>(n, i32.size())); break;
    case Store::I64:
    case Store::Cur: i64.resize(std::min<std::size_t>(n, i64.size())); break;
    case Store::F32: f32.resize(std::min<std::size_t>(n, f32.size())); break;
    case Store::F64:
    case Store::Date: f64.resize(std::min<std::size_t>(n, f64.size())); break;
    case Store::Str: soff.resize(std::min<std::size_t>(n, soff.size())); break;
    case Store::Var: var.resize(std::min<std::size_t>(n, var.size())); return;
  }
  // A row added later starts without a null flag.
  const std::size_t w = n >> 6;
  if (w >= nulls.size()) return;
  nulls[w] &= (std::uint64_t{1} << (n & 63)) - 1;
  std::fill(nulls.begin() + static_cast<std::ptrdiff_t>(w) + 1, nulls.end(), 0);
}

namespace {
void requireFieldCount(std::size_t fields, std::size_t given) {
  if (given != fields)
    fail(adoerr::InvalidArgument,
         QStringLiteral("A row needs %1 values, one per field; %2 were given.").arg(fields).arg(given));
}
}  // namespace

// The row count is capped at the int32 maximum, which keeps row numbers and their bookmarks (row +
// 1) in range. Returns the index of the new row and only then counts it.
std::uint32_t Table::appendRow(const std::vector<kv::Value>& values) {
  requireFieldCount(cols.size(), values.size());
  if (rows == std::numeric_limits<std::int32_t>::max())
    fail(adoerr::InvalidArgument, QStringLiteral("The recordset cannot hold more rows."));
  std::size_t done = 0;
  try {
    for (; done < cols.size(); ++done) cols[done].append(values[done]);
  } catch (...) {
    // Undo the columns already grown so that every column keeps the same length.
    for (std::size_t i = 0; i < done; ++i) cols[i].truncate(rows);
    throw;
  }
  return rows++;
}

// Each inner vector is one field's values for a block of rows, and all must be the same length.
// Returns how many rows were added.
std::uint32_t Table::appendColumns(const std::vector<std::vector<kv::Value>>& values) {
  requireFieldCount(cols.size(), values.size());
  const std::size_t count = values.empty() ? 0 : values.front().size();
  for (const auto& field : values)
    if (field.size() != count)
      fail(adoerr::InvalidArgument, QStringLiteral("Every field needs the same number of values."));
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - rows))
    fail(adoerr::InvalidArgument, QStringLiteral("The recordset cannot hold more rows."));
  // Column by column; the first row that a field cannot take ends the block there, so
  // that every column keeps the same length.
  std::size_t kept = count;
  // If column 1 of three fails at value 4 of 10: column 0 is cut back to rows + 4, column 1
  // already stands at rows + 4 after its own rollback, and column 2 appends only 4 values. Then
  // rows grows by 4 and the error is rethrown.
  std::exception_ptr error;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    Column& col = cols[c];
    const std::vector<kv::Value>& field = values[c];
    for (std::size_t i = 0; i < kept; ++i) {
      try {
        col.append(field[i]);
      } catch (...) {
        kept = i;
        error = std::current_exception();
        // A later column failing earlier cuts every column before it again, to the new, smaller
        // kept.
        for (std::size_t d = 0; d < c; ++d) cols[d].truncate(rows + static_cast<std::uint32_t>(kept));
        break;
      }
    }
  }
  rows += static_cast<std::uint32_t>(kept);
  if (error) std::rethrow_exception(error);
  return static_cast<std::uint32_t>(kept);
}

// ---------------------------------------------------------------------------
// View

struct Recordset::View {
  // A cursor over a table that may be shared with clones. seenRows and seenDeleteVersion record
  // how much of the table the rows list reflects, so sync can catch up on changes made elsewhere.
  bool open = false;
  QString filterText;
  std::unique_ptr<Predicate> filter;
  QString sortText;
  std::vector<SortKey> sortKeys;
  std::vector<std::uint32_t> rows;  // table rows under the filter, in sort order
  std::int64_t pos = 0;             // -1 BOF, rows.size() EOF
  std::uint32_t seenRows = 0;
  std::uint64_t seenDeleteVersion = 0;
  int editMode = adEditNone;
  std::vector<std::optional<kv::Value>> buffer;  // pending values per field
  // Built lazily by setBookmark and invalidated by rowsChanged. Its entry is -1 for table rows
  // that are not in the view.
  std::vector<std::int32_t> posOf;               // table row -> index in rows
  bool posOfValid = false;
  std::uint64_t rowsStamp = 0;                   // new whenever rows changes

  // Every change to rows must go through here: it drops the bookmark index and hands out a new
  // stamp that rowsStamp reports.
  void rowsChanged() {
    posOfValid = false;
    rowsStamp = nextStamp();
  }

  std::int64_t size() const { return static_cast<std::int64_t>(rows.size()); }
  bool onRow() const { return pos >= 0 && pos < size(); }

  // Appends the rows [from, t.rows) that pass the filter.
  void collect(const Table& t, std::uint32_t from) {
    // Rows come out in ascending table order and skip deleted ones. With a filter, evaluation
    // starts at a multiple of 64 so that each result word lines up with a word of the deleted
    // bitmap. For from = 70, begin is 64, word 0 covers rows 64 to 127 and pairs with deleted word
    // 1, and rows 64 to 69 are skipped by the r >= from test.
    if (from >= t.rows) return;
    if (!filter) {
      for (std::uint32_t r = from; r < t.rows; ++r)
        if (!t.isDeleted(r)) rows.push_back(r);
      return;
    }
    const std::uint32_t begin = from & ~63u;
    std::vector<std::uint64_t> bits((t.rows - begin + 63) / 64);
    filter->eval(begin, t.rows, bits.data());
    for (std::size_t w = 0; w < bits.size(); ++w) {
      std::uint64_t word = bits[w];
      const std::size_t dw = (begin >> 6) + w;
      if (dw < t.deleted.size()) word &= ~t.deleted[dw];
      while (word) {
        // ctzll gives the lowest set bit, and word &= word - 1 clears it, so each passing row is
        // visited once in order.
        const auto r = static_cast<std::uint32_t>(begin + w * 64 + static_cast<unsigned>(__builtin_ctzll(word)));
        word &= word - 1;
        if (r >= from) rows.push_back(r);
      }
    }
  }

  // Starts over from all table rows under the current filter and sort, and places the cursor on
  // the first row.
  void rebuild(const Table& t) {
    rows.clear();
    rows.reserve(t.rows - t.deletedCount);
    collect(t, 0);
    if (!sortKeys.empty()) sortRows(t, sortKeys, rows);
    seenRows = t.rows;
    seenDeleteVersion = t.deleteVersion;
    rowsChanged();
    pos = 0;
  }

  // Picks up rows added and deleted through clones or bulk appends.
  void sync(const Table& t) {
    // Nothing to do when no row was added and none deleted since the last look.
    if (t.rows == seenRows && t.deleteVersion == seenDeleteVersion) return;
    // An empty view that gains rows stands on the first one, as a freshly opened
    // recordset does.
    const bool wasEmpty = rows.empty();
    const bool atBof = pos < 0, atEof = pos >= size();
    const std::int64_t current = onRow() ? rows[pos] : -1;
    if (t.deleteVersion != seenDeleteVersion) {
      // Deleted rows leave the list, except the current one: it stays, marked deleted, until the
      // cursor moves off it (dropDeletedCurrent).
      std::erase_if(rows, [&](std::uint32_t r) { return t.isDeleted(r) && static_cast<std::int64_t>(r) != current; });
      seenDeleteVersion = t.deleteVersion;
    }
    // New rows are collected from the first unseen row on, and the whole list is sorted again when
    // there are sort keys.
    if (t.rows > seenRows) {
      collect(t, seenRows);
      seenRows = t.rows;
      if (!sortKeys.empty()) sortRows(t, sortKeys, rows);
    }
    rowsChanged();
    // The cursor keeps BOF or EOF. Otherwise it follows its row to that row's new index, which can
    // change after a re-sort.
    if (wasEmpty) pos = 0;
    else if (atBof) pos = -1;
    else if (atEof) pos = size();
    else pos = std::find(rows.begin(), rows.end(), static_cast<std::uint32_t>(current)) - rows.begin();
  }

  // A current row deleted (here or through a clone) leaves the view when the cursor moves.
  bool dropDeletedCurrent(const Table& t) {
    // Erasing the row leaves pos on the row that followed it.
    if (onRow() && t.isDeleted(rows[pos])) {
      rows.erase(rows.begin() + pos);
      rowsChanged();
      return true;
    }
    return false;
  }

  bool currentDeleted(const Table& t) const { return onRow() && t.isDeleted(rows[pos]); }
};

// ---------------------------------------------------------------------------
// Recordset

Recordset::Recordset() : table_(std::make_shared<Table>()), view_(std::make_unique<View>()) {}
Recordset::~Recordset() = default;

RecordsetPtr Recordset::create() { return RecordsetPtr(new Recordset()); }

namespace {
void requireOpen(bool open) {
  if (!open) fail(adoerr::ObjectClosed, QStringLiteral("Operation is not allowed when the object is closed."));
}
}  // namespace

// Fields can only be defined while the recordset is closed. A blank or already-present name,
// compared without regard to case, is refused.
void Recordset::appendField(const QString& name, DataType type, int definedSize, int attributes) {
  if (view_->open) fail(adoerr::ObjectOpen, QStringLiteral("Operation is not allowed when the object is open."));
  if (name.trimmed().isEmpty()) fail(adoerr::InvalidArgument, QStringLiteral("A field needs a name."));
  if (table_->fieldIndex(name) >= 0)
    fail(adoerr::ObjectInCollection,
         QStringLiteral("Cannot append: a field named '%1' is already in the collection.").arg(name));
  Column c;
  c.name = name;
  c.type = type;
  c.store = storeFor(type);
  c.definedSize = definedSize;
  c.attributes = attributes;
  // Rows appended before this field get Null in it.
  c.reserve(table_->rows);
  // Each row already in the table gets a Null in the new field, so the new column has as many rows
  // as the others.
  for (std::uint32_t r = 0; r < table_->rows; ++r) c.append(kv::Value::null());
  table_->cols.push_back(std::move(c));
}

int Recordset::fieldCount() const { return static_cast<int>(table_->cols.size()); }
int Recordset::fieldIndex(const QString& name) const { return table_->fieldIndex(name); }

namespace {
// Raises ItemNotFound for an index outside 0 .. fieldCount - 1.
const Column& columnAt(const Table& t, int i) {
  if (i < 0 || i >= static_cast<int>(t.cols.size())) itemNotFound();
  return t.cols[static_cast<std::size_t>(i)];
}
}  // namespace

QString Recordset::fieldName(int i) const { return columnAt(*table_, i).name; }
DataType Recordset::fieldType(int i) const { return columnAt(*table_, i).type; }
int Recordset::definedSize(int i) const { return columnAt(*table_, i).definedSize; }
int Recordset::fieldAttributes(int i) const { return columnAt(*table_, i).attributes; }

// Needs at least one field. Opening builds the view from the rows already appended and stands on
// the first one.
void Recordset::open() {
  if (view_->open) fail(adoerr::ObjectOpen, QStringLiteral("Operation is not allowed when the object is open."));
  if (table_->cols.empty())
    fail(adoerr::InvalidArgument, QStringLiteral("The recordset has no fields to open with."));
  View& v = *view_;
  v.open = true;
  v.rebuild(*table_);
}

// Replaces both table and view rather than clearing them, so a clone that shares the old table
// keeps its rows.
void Recordset::close() {
  requireOpen(view_->open);
  table_ = std::make_shared<Table>();
  view_ = std::make_unique<View>();
}

int Recordset::state() const { return view_->open ? adStateOpen : adStateClosed; }
// Reports every option as supported while open, and none while closed.
bool Recordset::supports(int) const { return view_->open; }
int Recordset::editMode() const { return view_->editMode; }

// --- editing -----------------------------------------------------------------

void Recordset::addNew() {
  // A pending edit or add is stored first. The new row's values all start unset, which update
  // turns into Null.
  requireOpen(view_->open);
  if (view_->editMode != adEditNone) update();
  View& v = *view_;
  v.sync(*table_);
  v.buffer.assign(table_->cols.size(), std::nullopt);
  v.editMode = adEditAdd;
}

void Recordset::update() {
  requireOpen(view_->open);
  View& v = *view_;
  Table& t = *table_;
  if (v.editMode == adEditNone) return;
  // Unset fields become Null. sync runs before the append, so after pushing the new row and moving
  // seenRows past it, a later sync does not collect it a second time. The row joins the end of the
  // view whatever the sort or filter, and becomes current. If appendRow throws, the buffer is not
  // cleared and the add stays pending.
  if (v.editMode == adEditAdd) {
    std::vector<kv::Value> values;
    values.reserve(t.cols.size());
    for (auto& b : v.buffer) values.push_back(b ? *b : kv::Value::null());
    v.sync(t);
    const std::uint32_t r = t.appendRow(values);
    v.rows.push_back(r);
    v.seenRows = t.rows;
    v.pos = v.size() - 1;
    v.rowsChanged();
  } else {
    // Only fields that were set are written, and each written column gets a new stamp for
    // columnStamp.
    if (!v.onRow() || t.isDeleted(v.rows[v.pos])) noCurrentRecord();
    const std::uint32_t r = v.rows[v.pos];
    for (std::size_t c = 0; c < v.buffer.size(); ++c) {
      if (v.buffer[c]) {
        t.cols[c].assign(r, *v.buffer[c]);
        t.cols[c].stamp = nextStamp();
      }
    }
  }
  v.buffer.clear();
  v.editMode = adEditNone;
}

void Recordset::updateBatch() { update(); }

void Recordset::cancelUpdate() {
  requireOpen(view_->open);
  view_->buffer.clear();
  view_->editMode = adEditNone;
}

void Recordset::deleteCurrent() {
  requireOpen(view_->open);
  View& v = *view_;
  // Any pending edit of an existing row is discarded, not stored. The row is marked deleted in the
  // table but stays current in the view until the cursor moves. Updating seenDeleteVersion keeps
  // this view's own sync from erasing it at once.
  if (v.editMode == adEditAdd) {  // deleting a row not yet added drops it
    cancelUpdate();
    return;
  }
  v.buffer.clear();
  v.editMode = adEditNone;
  v.sync(*table_);
  if (!v.onRow() || v.currentDeleted(*table_)) noCurrentRecord();
  table_->markDeleted(v.rows[v.pos]);
  v.seenDeleteVersion = table_->deleteVersion;
  v.rowsChanged();
}

// --- values ------------------------------------------------------------------

kv::Value Recordset::value(int col) const {
  requireOpen(view_->open);
  const Column& c = columnAt(*table_, col);
  View& v = *view_;
  // While editing, a field set in the buffer is read from there. During an add, an unset field
  // reads as Null; during an edit of an existing row, it falls through to the table.
  if (v.editMode != adEditNone) {
    const auto& b = v.buffer[static_cast<std::size_t>(col)];
    if (b) return *b;
    if (v.editMode == adEditAdd) return kv::Value::null();
  }
  v.sync(*table_);
  if (!v.onRow() || v.currentDeleted(*table_)) noCurrentRecord();
  return c.get(v.rows[v.pos]);
}

kv::Value Recordset::value(const QString& name) const {
  int i = table_->fieldIndex(name);
  if (i < 0) itemNotFound();
  return value(i);
}

void Recordset::setValue(int col, const kv::Value& value) {
  requireOpen(view_->open);
  Column& c = const_cast<Column&>(columnAt(*table_, col));
  View& v = *view_;
  if (v.editMode == adEditNone) {
    v.sync(*table_);
    if (!v.onRow() || v.currentDeleted(*table_)) noCurrentRecord();
  }
  // A Var column takes Null regardless of its attributes.
  if (value.isNull() && !c.nullable() && c.store != Store::Var)
    fail(adoerr::DataConversion, QStringLiteral("Field '%1' cannot hold Null.").arg(c.name));
  // Convert now, so that a bad value fails here and not at Update: a value of the
  // type the column stores is kept as it is; any other is converted by a scratch
  // column of the same type.
  kv::Value converted;
  // A value not already of the stored type is converted by appending it to a one-row column of the
  // same store and reading it back. For example, the text "12" for an I16 column comes back as
  // Int16 12. A value that cannot convert, or that overflows, raises here, before any edit starts.
  if (ofStoredType(c.store, value)) {
    converted = value;
  } else {
    Column scratch;
    scratch.name = c.name;
    scratch.store = c.store;
    scratch.append(value);
    converted = scratch.get(0);
  }
  // The first set value on a row starts an edit, with every other field unset.
  if (v.editMode == adEditNone) {
    v.buffer.assign(table_->cols.size(), std::nullopt);
    v.editMode = adEditInProgress;
  }
  v.buffer[static_cast<std::size_t>(col)] = std::move(converted);
}

void Recordset::setValue(const QString& name, const kv::Value& v) {
  int i = table_->fieldIndex(name);
  if (i < 0) itemNotFound();
  setValue(i, v);
}

// --- navigation ----------------------------------------------------------------

bool Recordset::bof() const {
  requireOpen(view_->open);
  View& v = *view_;
  // During an add the pending row counts as current, so neither BOF nor EOF holds. An empty view
  // is both.
  if (v.editMode == adEditAdd) return false;
  v.sync(*table_);
  return v.rows.empty() || v.pos < 0;
}

bool Recordset::eof() const {
  requireOpen(view_->open);
  View& v = *view_;
  if (v.editMode == adEditAdd) return false;
  v.sync(*table_);
  return v.rows.empty() || v.pos >= v.size();
}

namespace {
// Common start of every cursor move: store a pending edit, pick up clone changes.
}  // namespace

// On an empty view pos 0 equals the size, so both BOF and EOF are true afterwards.
void Recordset::moveFirst() {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  v.sync(*table_);
  v.dropDeletedCurrent(*table_);
  v.pos = 0;
}

void Recordset::moveLast() {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  v.sync(*table_);
  v.dropDeletedCurrent(*table_);
  v.pos = v.rows.empty() ? 0 : v.size() - 1;
}

void Recordset::moveNext() { move(1); }
void Recordset::movePrevious() { move(-1); }

// A forward move from EOF or a backward move from BOF raises an error, even for n = 0 in those
// positions. The target is clamped to -1 (BOF) .. size (EOF).
void Recordset::move(int n) {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  v.sync(*table_);
  const bool atBof = v.rows.empty() || v.pos < 0;
  const bool atEof = v.rows.empty() || v.pos >= v.size();
  if ((n > 0 && atEof) || (n < 0 && atBof)) noCurrentRecord();
  if (n == 0) return;
  std::int64_t target = v.pos + n;
  // Dropping a deleted current row slides the next row into pos. For example, at pos 3 with row 3
  // deleted, moveNext aims at 4, is corrected to 3, and lands on the row that was at 4.
  if (v.dropDeletedCurrent(*table_) && n > 0) target -= 1;
  v.pos = std::clamp<std::int64_t>(target, -1, v.size());
}

int Recordset::recordCount() const {
  requireOpen(view_->open);
  View& v = *view_;
  v.sync(*table_);
  // A deleted row still current in the view is not counted.
  return static_cast<int>(v.size() - (v.currentDeleted(*table_) ? 1 : 0));
}

int Recordset::absolutePosition() const {
  requireOpen(view_->open);
  View& v = *view_;
  if (v.editMode == adEditAdd) return adPosUnknown;
  v.sync(*table_);
  if (v.rows.empty()) return adPosUnknown;
  if (v.pos < 0) return adPosBOF;
  if (v.pos >= v.size()) return adPosEOF;
  // Positions are 1-based: the first row of the view is 1.
  return static_cast<int>(v.pos + 1);
}

void Recordset::setAbsolutePosition(int position) {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  v.sync(*table_);
  v.dropDeletedCurrent(*table_);
  if (position < 1 || position > v.size())
    fail(adoerr::InvalidArgument,
         QStringLiteral("AbsolutePosition %1 is outside the records 1 to %2.").arg(position).arg(v.size()));
  v.pos = position - 1;
}

// A bookmark is the table row plus one, so it stays valid across sorts, filters and clones of the
// same table; 0 never names a row.
Bookmark Recordset::bookmark() const {
  requireOpen(view_->open);
  View& v = *view_;
  if (v.editMode == adEditAdd) noCurrentRecord();
  v.sync(*table_);
  if (!v.onRow()) noCurrentRecord();
  return static_cast<Bookmark>(v.rows[v.pos] + 1);
}

void Recordset::setBookmark(Bookmark b) {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  Table& t = *table_;
  v.sync(t);
  // The bookmark must name a row of the table that is not deleted; a row hidden by this view's
  // filter is refused further down.
  if (b < 1 || static_cast<std::uint32_t>(b) > t.rows || t.isDeleted(static_cast<std::uint32_t>(b - 1)))
    fail(adoerr::InvalidArgument, QStringLiteral("Bookmark %1 does not name a row of the recordset.").arg(b));
  v.dropDeletedCurrent(t);
  if (!v.posOfValid) {
    v.posOf.assign(t.rows, -1);
    for (std::size_t i = 0; i < v.rows.size(); ++i) v.posOf[v.rows[i]] = static_cast<std::int32_t>(i);
    v.posOfValid = true;
  }
  const std::int32_t p = v.posOf[static_cast<std::size_t>(b - 1)];
  if (p < 0) fail(adoerr::InvalidArgument, QStringLiteral("Bookmark %1 names a row outside the filter.").arg(b));
  v.pos = p;
}

// --- filter and sort -----------------------------------------------------------

void Recordset::setFilter(const QString& text) {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  // The filter is parsed and compiled before the view changes, so a bad text leaves the old filter
  // in place. Blank text clears the filter. Either way the view is rebuilt and stands on its first
  // row.
  std::unique_ptr<Predicate> compiled;
  if (!text.trimmed().isEmpty()) compiled = compileFilter(*table_, parseFilter(text), text);
  v.filter = std::move(compiled);
  v.filterText = v.filter ? text : QString();
  v.rebuild(*table_);
}

QString Recordset::filter() const { return view_->filterText; }
void Recordset::clearFilter() { setFilter(QString()); }

// Parses a comma list such as "[Last Name] DESC, Age": a bracketed name may hold spaces, and an
// unbracketed one ends at the first space. Only ASC or DESC, or nothing, may follow a name. Every
// key is checked before the view changes.
void Recordset::setSort(const QString& text) {
  requireOpen(view_->open);
  update();
  std::vector<SortKey> keys;
  const QStringList parts = text.split(u',');
  if (!text.trimmed().isEmpty()) {
    for (const QString& part : parts) {
      QString item = part.trimmed();
      SortKey k;
      QString name = item;
      if (item.startsWith(u'[')) {
        int close = item.indexOf(u']');
        if (close < 0) fail(adoerr::InvalidArgument, QStringLiteral("Invalid sort \"%1\": a bracket is not closed.").arg(text));
        name = item.mid(1, close - 1).trimmed();
        item = item.mid(close + 1).trimmed();
      } else {
        int sp = item.indexOf(u' ');
        name = sp < 0 ? item : item.left(sp);
        item = sp < 0 ? QString() : item.mid(sp + 1).trimmed();
      }
      if (name.isEmpty()) fail(adoerr::InvalidArgument, QStringLiteral("Invalid sort \"%1\": a field name is missing.").arg(text));
      if (item.compare(u"DESC", Qt::CaseInsensitive) == 0) k.descending = true;
      else if (!item.isEmpty() && item.compare(u"ASC", Qt::CaseInsensitive) != 0)
        fail(adoerr::InvalidArgument,
             QStringLiteral("Invalid sort \"%1\": expected ASC or DESC after '%2' but found '%3'.").arg(text, name, item));
      k.col = table_->fieldIndex(name);
      if (k.col < 0)
        fail(adoerr::ItemNotFound, QStringLiteral("Invalid sort \"%1\": there is no field '%2'.").arg(text, name));
      keys.push_back(k);
    }
  }
  View& v = *view_;
  v.sync(*table_);
  v.dropDeletedCurrent(*table_);
  v.sortKeys = std::move(keys);
  v.sortText = v.sortKeys.empty() ? QString() : text;
  // With no keys, sorting the row numbers restores table order, since rows hold table indexes.
  if (v.sortKeys.empty()) std::sort(v.rows.begin(), v.rows.end());
  else sortRows(*table_, v.sortKeys, v.rows);
  v.rowsChanged();
  v.pos = 0;
}

QString Recordset::sort() const { return view_->sortText; }

// Takes one comparison. The predicate is evaluated over the whole table into a bitmap indexed by
// table row, then tested along the view's order. A forward search starts at pos + skip and ends on
// EOF when nothing matches. A backward search starts at pos - skip and ends on BOF when nothing
// matches. For example, pos 2 with skip 1 forward searches from 3.
void Recordset::find(const QString& criteria, int skip, bool forward) {
  requireOpen(view_->open);
  update();
  View& v = *view_;
  Table& t = *table_;
  FilterNode node = parseFilter(criteria);
  if (node.kind != FilterNode::Kind::Compare)
    fail(adoerr::InvalidArgument,
         QStringLiteral("Invalid criteria \"%1\": Find takes a single comparison without AND or OR.").arg(criteria));
  auto pred = compileFilter(t, node, criteria);
  v.sync(t);
  v.dropDeletedCurrent(t);
  std::vector<std::uint64_t> bits((t.rows + 63) / 64);
  if (t.rows) pred->eval(0, t.rows, bits.data());
  auto match = [&](std::int64_t i) {
    std::uint32_t r = v.rows[static_cast<std::size_t>(i)];
    return (bits[r >> 6] >> (r & 63)) & 1u;
  };
  if (forward) {
    std::int64_t i = std::max<std::int64_t>(0, v.pos + skip);
    for (; i < v.size(); ++i)
      if (match(i)) break;
    v.pos = std::min(i, v.size());
  } else {
    std::int64_t i = std::min<std::int64_t>(v.size() - 1, v.pos - skip);
    for (; i >= 0; --i)
      if (match(i)) break;
    v.pos = std::max<std::int64_t>(i, -1);
  }
}

// --- clones, chains, persistence -------------------------------------------------

RecordsetPtr Recordset::clone() const {
  // The clone shares the table, so rows added, changed or deleted on either side show in both. It
  // has its own view: no filter or sort, on the first row.
  requireOpen(view_->open);
  RecordsetPtr c(new Recordset());
  c->table_ = table_;
  c->view_->open = true;
  c->view_->rebuild(*table_);
  return c;
}

// Holds the following result of a multi-result command, if one was attached.
RecordsetPtr Recordset::nextRecordset() const { return next_; }
void Recordset::setNextRecordset(RecordsetPtr next) { next_ = std::move(next); }

// Writes the view's rows that are not deleted: the filter applies, but rows go out in table order
// whatever the sort.
void Recordset::save(const QString& path) const {
  requireOpen(view_->open);
  View& v = *view_;
  v.sync(*table_);
  std::vector<std::uint32_t> rows;
  rows.reserve(v.rows.size());
  for (std::uint32_t r : v.rows)
    if (!table_->isDeleted(r)) rows.push_back(r);
  std::sort(rows.begin(), rows.end());
  saveTable(*table_, rows, path);
}

// A loaded recordset is open with a table of its own and stands on its first row.
RecordsetPtr Recordset::load(const QString& path) {
  RecordsetPtr rs(new Recordset());
  rs->table_ = loadTable(path);
  rs->view_->open = true;
  rs->view_->rebuild(*rs->table_);
  return rs;
}

// --- fast access -------------------------------------------------------------------

namespace {
// Bookmarks are checked against the table, not a view: any live row is accepted whatever a filter
// hides.
std::uint32_t rowOf(const Table& t, Bookmark b) {
  if (b < 1 || static_cast<std::uint32_t>(b) > t.rows || t.isDeleted(static_cast<std::uint32_t>(b - 1)))
    fail(adoerr::InvalidArgument, QStringLiteral("Bookmark %1 does not name a row of the recordset.").arg(b));
  return static_cast<std::uint32_t>(b - 1);
}
}  // namespace

// Reads by bookmark straight from the table, without the cursor, a pending edit or the open check.
kv::Value Recordset::valueAt(Bookmark b, int col) const {
  const Column& c = columnAt(*table_, col);
  return c.get(rowOf(*table_, b));
}

namespace {
// Equal texts of a column read for many rows, each made once and shared: a small
// table by the text's hash (a slot taken by another text just makes its own copy).
// A Var column's texts are its own strings, mostly shared among equal texts by the
// fill (Column::append): a string seen before is known by its data, without hashing
// its characters. Its slots then hold only the column's strings, which stay alive
// while the column is read, so a data pointer cannot stand for another text meanwhile.
class SharedTexts {
 public:
  // A power of two, so masking a hash picks a slot.
  static constexpr std::size_t kSlots = 256;

  // The slot holding the text; `fresh` when the slot took it just now (a copy of a
  // view, the string itself shared).
  std::size_t ofView(QStringView text, bool& fresh) { return take(text, fresh); }
  // A row's string is looked up by its data pointer; the pointer is shifted by 4 and multiplied,
  // and the top 8 bits of the product pick one of 256 entries. The hit counts only if the slot
  // still holds the string given out for it, since a later text may have taken the slot. Only a
  // string with a buffer of its own (capacity above zero) is remembered this way.
  std::size_t ofString(const QString& text, bool& fresh) {
    static_assert(kSlots == 256, "byData_ is indexed by the top 8 bits of a product");
    Seen& seen = byData_[(std::bit_cast<std::uintptr_t>(text.constData()) >> 4) * 0x9E3779B97F4A7C15ULL >> 56];
    if (seen.data == text.constData() && recent_[seen.slot].constData() == seen.shared) {
      fresh = false;
      return seen.slot;
    }
    const std::size_t s = take(text, fresh);
    if (text.capacity() > 0) seen = {text.constData(), recent_[s].constData(), s};
    return s;
  }
  const QString& at(std::size_t s) const { return recent_[s]; }

 private:
  static QString owned(QStringView text) { return text.toString(); }
  static const QString& owned(const QString& text) { return text; }
  template <class Text>
  std::size_t take(const Text& text, bool& fresh) {
    // A slot that holds an equal text is reused as is; an empty slot or a different text makes the
    // slot take this one, evicting whatever it held.
    const std::size_t s = qHash(text) & (kSlots - 1);
    QString& slot = recent_[s];
    fresh = slot.isNull() || slot != text;
    if (fresh) slot = owned(text);
    return s;
  }

  std::array<QString, kSlots> recent_;
  struct Seen {
    const QChar* data = nullptr;    // a row's string
    const QChar* shared = nullptr;  // the slot's string given for it
    std::size_t slot = 0;
  };
  std::array<Seen, kSlots> byData_{};
};

// Walks the rows of a text or Var column: text(i, slot, fresh) for a text (its slot in
// `texts`, fresh when it took the slot just now), null(i) for a Null of a text column,
// other(i, value) for any other value of a Var column.
template <class Text, class Null, class Other>
void walkTexts(const Table& t, const Column& c, const Bookmark* rows, std::size_t count, SharedTexts& texts, Text text,
               Null null, Other other) {
  // Each bookmark is validated by rowOf, so a bad one raises part way through, with earlier
  // outputs already written.
  bool fresh = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t r = rowOf(t, rows[i]);
    if (c.store == Store::Var) {
      const kv::Value& v = c.var[r];
      if (const auto* s = std::get_if<QString>(&v.raw())) {
        const std::size_t slot = texts.ofString(*s, fresh);
        text(i, slot, fresh);
      } else {
        other(i, v);
      }
    } else if (c.isNull(r)) {
      null(i);
    } else {
      const std::size_t slot = texts.ofView(c.str(r), fresh);
      text(i, slot, fresh);
    }
  }
}
}  // namespace

// Non-text columns are read value by value. For text columns, equal texts come back as the same
// shared string from SharedTexts rather than one copy per row.
void Recordset::valuesAt(const Bookmark* rows, std::size_t count, int col, kv::Value* out) const {
  const Column& c = columnAt(*table_, col);
  if (c.store != Store::Str && c.store != Store::Var) {
    for (std::size_t i = 0; i < count; ++i) out[i] = c.get(rowOf(*table_, rows[i]));
    return;
  }
  SharedTexts texts;
  walkTexts(
      *table_, c, rows, count, texts, [&](std::size_t i, std::size_t slot, bool) { out[i] = texts.at(slot); },
      [&](std::size_t i) { out[i] = kv::Value::null(); }, [&](std::size_t i, const kv::Value& v) { out[i] = v; });
}

// codes[i] indexes the value of row i in `values`, which this appends to. Non-text values get one
// entry each. A text column's Nulls share one entry. A text shares its slot's entry until another
// text takes the slot; if it comes back after that, it gets a new entry, so one text may carry
// more than one code.
void Recordset::codesAt(const Bookmark* rows, std::size_t count, int col, std::uint32_t* codes,
                        std::vector<kv::Value>& values) const {
  const Column& c = columnAt(*table_, col);
  const auto add = [&](kv::Value v) {
    values.push_back(std::move(v));
    return static_cast<std::uint32_t>(values.size() - 1);
  };
  if (c.store != Store::Str && c.store != Store::Var) {
    for (std::size_t i = 0; i < count; ++i) codes[i] = add(c.get(rowOf(*table_, rows[i])));
    return;
  }
  SharedTexts texts;
  // Both arrays hold a code plus one, so 0 means that no code has been given yet.
  std::array<std::uint32_t, SharedTexts::kSlots> codeOf{};  // code + 1 of each slot's text
  std::uint32_t nullCode = 0;                                // code + 1
  walkTexts(
      *table_, c, rows, count, texts,
      [&](std::size_t i, std::size_t slot, bool fresh) {
        if (fresh || codeOf[slot] == 0) codeOf[slot] = add(kv::Value(texts.at(slot))) + 1;
        codes[i] = codeOf[slot] - 1;
      },
      [&](std::size_t i) {
        if (nullCode == 0) nullCode = add(kv::Value::null()) + 1;
        codes[i] = nullCode - 1;
      },
      [&](std::size_t i, const kv::Value& v) { codes[i] = add(v); });
}

bool Recordset::isNullAt(Bookmark b, int col) const {
  const Column& c = columnAt(*table_, col);
  return c.isNull(rowOf(*table_, b));
}

// Returns the view's order as bookmarks, leaving out a deleted row that is still current.
std::vector<Bookmark> Recordset::visibleRows() const {
  requireOpen(view_->open);
  View& v = *view_;
  v.sync(*table_);
  std::vector<Bookmark> out;
  out.reserve(v.rows.size());
  for (std::uint32_t r : v.rows)
    if (!table_->isDeleted(r)) out.push_back(static_cast<Bookmark>(r + 1));
  return out;
}

// Reserves room for `rows` in every column, on top of those already held.
void Recordset::reserve(std::size_t rows) {
  for (auto& c : table_->cols) c.reserve(rows);
}

// Appends straight to the table, without the view or a pending edit; views pick the row up on
// their next sync.
Bookmark Recordset::appendRow(const std::vector<kv::Value>& values) {
  return static_cast<Bookmark>(table_->appendRow(values) + 1);
}

// Returns how many rows went in. On failure, the rows before the failing one stay and the error is
// rethrown.
std::size_t Recordset::appendColumns(const std::vector<std::vector<kv::Value>>& values) {
  return table_->appendColumns(values);
}

// Syncing first means rows added or deleted through clones or bulk appends give a new stamp here.
std::uint64_t Recordset::rowsStamp() const {
  View& v = *view_;
  if (v.open) v.sync(*table_);  // picks up rows added or deleted through clones
  return v.rowsStamp;
}

// Changes when update writes this column on an existing row.
std::uint64_t Recordset::columnStamp(int col) const { return columnAt(*table_, col).stamp; }

// Counts the whole table, which clones share, so each of them reports the same rows again.
std::size_t Recordset::memoryUsage() const {
  std::size_t n = table_->deleted.capacity() * 8;
  for (const auto& c : table_->cols) n += c.bytes();
  return n;
}

}  // namespace kv::ado
