// The bare sqlite3 baseline the data benchmarks measure against: the leanest loop a
// C++ programmer would write by hand for what the project does with a result. The
// project keeps a result column by column (numbers in typed vectors, money as an
// integer scaled by 10^4, dates as day serials, texts in one buffer per column), so
// the baseline does the same without anything per row: a vector per column, dates
// parsed into serials, the texts' bytes appended to one buffer with an end offset
// per cell. Nothing is reserved: a reader of SQLite does not know the row count.
#pragma once

#include <sqlite3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// "yyyy-mm-dd[ hh:mm[:ss]]" as a day serial (1899-12-30 = 0, the time as the fraction).
inline double serialFromText(const unsigned char* s, int len) {
  if (len < 10) return 0;
  auto num = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int y = num(0, 4);
  const unsigned m = static_cast<unsigned>(num(5, 2)), d = static_cast<unsigned>(num(8, 2));
  // Days from 1970-01-01 (the civil-calendar algorithm), then from 1899-12-30.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  double serial = static_cast<double>(era * 146097 + static_cast<int>(doe) - 719468 + 25569);
  if (len >= 16) serial += (num(11, 2) * 3600 + num(14, 2) * 60 + (len >= 19 ? num(17, 2) : 0)) / 86400.0;
  return serial;
}

// A result read column by column.
struct Columns {
  enum Kind { Int, BigInt, Money, Real, Date, Text };
  struct Column {
    Kind kind = BigInt;
    std::vector<std::int32_t> i32;
    std::vector<std::int64_t> i64;   // BigInt and Money (scaled by 10^4)
    std::vector<double> f64;         // Real and Date (day serial)
    std::vector<std::uint32_t> ends;  // Text: end of each cell in `bytes`
    std::string bytes;               // Text: the cells' bytes, one after the other
  };
  std::vector<Column> cols;
  std::size_t rows = 0;
};

// The kind of a column from its declared type, as the project reads it.
inline Columns::Kind kindOf(const char* decl) {
  if (!decl) return Columns::BigInt;
  auto is = [&](const char* t) { return sqlite3_strnicmp(decl, t, static_cast<int>(std::strlen(t))) == 0; };
  if (is("BIGINT")) return Columns::BigInt;
  if (is("INT")) return Columns::Int;
  if (is("MONEY")) return Columns::Money;
  if (is("FLOAT") || is("REAL") || is("DOUBLE")) return Columns::Real;
  if (is("DATE")) return Columns::Date;
  if (is("TEXT") || is("NVARCHAR") || is("VARCHAR") || is("CHAR") || is("NCHAR")) return Columns::Text;
  return Columns::BigInt;
}

// Steps a prepared statement to its end and keeps every cell.
inline Columns readColumns(sqlite3_stmt* st) {
  Columns out;
  const int n = sqlite3_column_count(st);
  out.cols.resize(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) out.cols[static_cast<std::size_t>(c)].kind = kindOf(sqlite3_column_decltype(st, c));
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < n; ++c) {
      Columns::Column& col = out.cols[static_cast<std::size_t>(c)];
      switch (col.kind) {
        case Columns::Int: col.i32.push_back(sqlite3_column_int(st, c)); break;
        case Columns::BigInt: col.i64.push_back(sqlite3_column_int64(st, c)); break;
        case Columns::Money: col.i64.push_back(std::llround(sqlite3_column_double(st, c) * 10000.0)); break;
        case Columns::Real: col.f64.push_back(sqlite3_column_double(st, c)); break;
        case Columns::Date:
          if (sqlite3_column_type(st, c) == SQLITE_TEXT)
            col.f64.push_back(serialFromText(sqlite3_column_text(st, c), sqlite3_column_bytes(st, c)));
          else
            col.f64.push_back(sqlite3_column_double(st, c));
          break;
        case Columns::Text: {
          const unsigned char* t = sqlite3_column_text(st, c);
          if (t) col.bytes.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
          col.ends.push_back(static_cast<std::uint32_t>(col.bytes.size()));
          break;
        }
      }
    }
    ++out.rows;
  }
  return out;
}

}  // namespace kvbench
