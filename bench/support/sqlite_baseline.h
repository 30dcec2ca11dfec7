// The bare sqlite3 baseline the data benchmarks measure against: a prepared SELECT of
// the 12 columns a position view reads, stepped row by row into plain structs (texts
// as std::string, dates as their text).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvbench {

struct DealRow {
  std::int64_t pair = 0, ticket = 0, status = 0;
  std::string confName, bank1, tcid, dealTime, valDate, valDate2;
  double rate = 0, volume = 0, volume2 = 0;
};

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

inline std::string columnText(sqlite3_stmt* st, int c) {
  const unsigned char* t = sqlite3_column_text(st, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, c)))
           : std::string();
}

// Steps a prepared statement to its end and copies every row. The columns are, in
// order: PairCcy, TicketNum, ConfName, Bank1ID, rate, TCID, DealTime, Status, volume,
// second volume, value date, second value date.
inline std::vector<DealRow> readDealRows(sqlite3_stmt* st, std::size_t expectedRows = 0) {
  std::vector<DealRow> rows;
  rows.reserve(expectedRows);
  while (sqlite3_step(st) == SQLITE_ROW) {
    DealRow r;
    r.pair = sqlite3_column_int64(st, 0);
    r.ticket = sqlite3_column_int64(st, 1);
    r.confName = columnText(st, 2);
    r.bank1 = columnText(st, 3);
    r.rate = sqlite3_column_double(st, 4);
    r.tcid = columnText(st, 5);
    r.dealTime = columnText(st, 6);
    r.status = sqlite3_column_int64(st, 7);
    r.volume = sqlite3_column_double(st, 8);
    r.volume2 = sqlite3_column_double(st, 9);
    r.valDate = columnText(st, 10);
    r.valDate2 = columnText(st, 11);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace kvbench
