// The bare sqlite3 baseline the data benchmarks measure against: the leanest loop a
// C++ programmer would write by hand for what the project does with a result. The
// project keeps a result column by column (numbers in typed vectors of the declared
// width, money as an integer scaled by 10^4, dates as day serials, texts as UTF-16
// in one buffer per column, a null bit per cell), so the baseline does the same
// without anything per row: a vector per column, dates checked and parsed into
// serials, each text widened once from UTF-8 straight into one UTF-16 buffer with an
// end offset per cell, nulls as bits grown on the first null. Nothing is reserved: a
// reader of SQLite does not know the row count.
#pragma once

#include <QStringDecoder>

#include <sqlite3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvbench {

// Opens a database file the way the project's connections open it for reading: the
// same flags (no per-call mutex), the same memory map and writes refused, so a ratio
// against this handle measures the data layer and not the connection settings.
inline sqlite3* openAsTheProject(const char* path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  return db;
}

// "yyyy-mm-dd[ hh:mm[:ss[.fff]]]" as a day serial (1899-12-30 = 0, the time as the
// fraction); false for anything else, as the project refuses a column that is not a
// date.
inline bool serialFromText(const unsigned char* s, int len, double* out) {
  if (len != 10 && len != 16 && len < 19) return false;
  bool ok = true;
  auto num = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const unsigned d = static_cast<unsigned>(s[at + i] - '0');
      ok &= d <= 9;
      v = v * 10 + static_cast<int>(d);
    }
    return v;
  };
  int y = num(0, 4);
  const unsigned m = static_cast<unsigned>(num(5, 2)), d = static_cast<unsigned>(num(8, 2));
  if (!ok || s[4] != '-' || s[7] != '-' || m < 1 || m > 12 || d < 1 || d > 31) return false;
  // Days from 1970-01-01 (the civil-calendar algorithm), then from 1899-12-30.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  double serial = static_cast<double>(era * 146097 + static_cast<int>(doe) - 719468 + 25569);
  if (len >= 16) {
    const int hh = num(11, 2), mm = num(14, 2), ss = len >= 19 ? num(17, 2) : 0;
    double fraction = 0, scale = 0.1;
    for (int i = 20; i < len; ++i, scale /= 10) {
      ok &= s[i] >= '0' && s[i] <= '9';
      fraction += (s[i] - '0') * scale;
    }
    if (!ok || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || (len >= 19 && s[16] != ':') ||
        (len > 19 && s[19] != '.') || hh > 23 || mm > 59 || ss > 59)
      return false;
    serial += (hh * 3600 + mm * 60 + ss + fraction) / 86400.0;
  }
  *out = serial;
  return true;
}

// Widens UTF-8 text once, straight to the end of a UTF-16 buffer (ASCII by a plain
// loop, anything else by the toolkit's decoder, which never needs more units than
// bytes).
inline void appendUtf16(std::vector<char16_t>& units, const char* s, std::size_t len) {
  const std::size_t at = units.size();
  units.resize(at + len);
  char16_t* out = units.data() + at;
  unsigned high = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    high |= b;
    out[i] = b;
  }
  if (high < 0x80) return;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QChar* end = utf8.appendToBuffer(reinterpret_cast<QChar*>(out), QByteArrayView(s, static_cast<qsizetype>(len)));
  units.resize(at + static_cast<std::size_t>(end - reinterpret_cast<QChar*>(out)));
}

// A result read column by column.
struct Columns {
  enum Kind { Int, SmallInt, TinyInt, BigInt, Money, Real, Date, Text };
  struct Column {
    Kind kind = BigInt;
    std::vector<std::int32_t> i32;
    std::vector<std::int16_t> i16;
    std::vector<std::uint8_t> u8;
    std::vector<std::int64_t> i64;    // BigInt and Money (scaled by 10^4)
    std::vector<double> f64;          // Real and Date (day serial)
    std::vector<std::uint32_t> ends;  // Text: end of each cell in `units`
    std::vector<char16_t> units;      // Text: the cells' UTF-16 units, one after the other
    std::vector<std::uint64_t> nulls; // a bit per row, grown on the first null

    void appendText(const char* s, std::size_t len) {
      appendUtf16(units, s, len);
      ends.push_back(static_cast<std::uint32_t>(units.size()));
    }
    void setNull(std::size_t row) {
      if ((row >> 6) >= nulls.size()) nulls.resize((row >> 6) + 1);
      nulls[row >> 6] |= std::uint64_t{1} << (row & 63);
    }
  };
  std::vector<Column> cols;
  std::size_t rows = 0;
};

// The kind of a column from its declared type, as the project reads it.
inline Columns::Kind kindOf(const char* decl) {
  if (!decl) return Columns::BigInt;
  auto is = [&](const char* t) {
    const int n = static_cast<int>(std::strlen(t));
    return sqlite3_strnicmp(decl, t, n) == 0 && (decl[n] == 0 || decl[n] == '(');
  };
  if (is("BIGINT")) return Columns::BigInt;
  if (is("INT") || is("INTEGER")) return Columns::Int;
  if (is("SMALLINT")) return Columns::SmallInt;
  if (is("TINYINT") || is("BIT") || is("BOOLEAN")) return Columns::TinyInt;
  if (is("MONEY")) return Columns::Money;
  if (is("FLOAT") || is("REAL") || is("DOUBLE")) return Columns::Real;
  if (is("DATE") || is("DATETIME")) return Columns::Date;
  if (is("TEXT") || is("NVARCHAR") || is("VARCHAR") || is("CHAR") || is("NCHAR")) return Columns::Text;
  return Columns::BigInt;
}

// Steps a prepared statement to its end and keeps every cell. Throws for a value
// its column cannot hold (an integer out of range, money too large, a date column
// holding other text), as the project does.
inline Columns readColumns(sqlite3_stmt* st) {
  Columns out;
  const int n = sqlite3_column_count(st);
  out.cols.resize(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) out.cols[static_cast<std::size_t>(c)].kind = kindOf(sqlite3_column_decltype(st, c));
  auto refuse = [](int c) { throw std::runtime_error("column " + std::to_string(c) + ": a value its type cannot hold"); };
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < n; ++c) {
      Columns::Column& col = out.cols[static_cast<std::size_t>(c)];
      const int storage = sqlite3_column_type(st, c);
      if (storage == SQLITE_NULL) col.setNull(out.rows);
      switch (col.kind) {
        case Columns::Int: {
          const sqlite3_int64 v = sqlite3_column_int64(st, c);
          if (v < INT32_MIN || v > INT32_MAX) refuse(c);
          col.i32.push_back(static_cast<std::int32_t>(v));
          break;
        }
        case Columns::SmallInt: col.i16.push_back(static_cast<std::int16_t>(sqlite3_column_int(st, c))); break;
        case Columns::TinyInt: col.u8.push_back(static_cast<std::uint8_t>(sqlite3_column_int(st, c))); break;
        case Columns::BigInt: col.i64.push_back(sqlite3_column_int64(st, c)); break;
        case Columns::Money: {
          const double v = sqlite3_column_double(st, c);
          if (!(std::fabs(v) < 922337203685477.58)) refuse(c);
          col.i64.push_back(std::llround(v * 10000.0));
          break;
        }
        case Columns::Real: col.f64.push_back(sqlite3_column_double(st, c)); break;
        case Columns::Date: {
          double serial = 0;
          if (storage == SQLITE_TEXT) {
            if (!serialFromText(sqlite3_column_text(st, c), sqlite3_column_bytes(st, c), &serial)) refuse(c);
          } else if (storage != SQLITE_NULL) {
            serial = sqlite3_column_double(st, c);
          }
          col.f64.push_back(serial);
          break;
        }
        case Columns::Text: {
          const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          col.appendText(t, t ? static_cast<std::size_t>(sqlite3_column_bytes(st, c)) : 0);
          break;
        }
      }
    }
    ++out.rows;
  }
  return out;
}

}  // namespace kvbench
