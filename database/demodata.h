#pragma once
// The demo deal database: a deterministic generator and the database file that the
// suite uses when no other is configured.

#include <QDate>
#include <QString>

#include <cstdint>

#include "kv_database_export.h"

struct sqlite3;

namespace kv::ado {
class Connection;
}

namespace kv::db {

struct DemoOptions {
  std::uint64_t seed = 20240611;
  int liveDeals = 20000;     // rows of Tickets
  int archiveDeals = 10000;  // rows of Archive
  // The day the data is built around (live deals end on it). The same seed and
  // base date give the same database, byte for byte in every table.
  QDate baseDate = QDate::currentDate();
  // Adds this login name to the staff (role 32) so the user can log on; empty: none.
  QString extraUser;
};

inline constexpr int kBenchmarkLiveDeals = 1000000;

// Fills an empty database that has the schema (dictionaries, deals, settings,
// calendars) in one transaction.
KV_DATABASE_EXPORT void generateDemoData(sqlite3* db, const DemoOptions& options);
// The same rows into an empty database on the server (schema installed), in one
// transaction, through COPY.
KV_DATABASE_EXPORT void generateDemoData(kv::ado::Connection& server, const DemoOptions& options);

// Creates a new database file with schema, procedures and demo data. The file is
// built under a temporary name and renamed when complete; an existing file is an
// error (5).
KV_DATABASE_EXPORT void createDemoDatabase(const QString& path, const DemoOptions& options);

// Creates (or opens) a database file with the schema and the procedures, no data.
KV_DATABASE_EXPORT void createEmptyDatabase(const QString& path);

// Brings an existing database up to date: missing tables, views and indexes are
// created and the procedure catalogue is refreshed; data is left alone.
KV_DATABASE_EXPORT void upgradeDatabase(const QString& path);

// The demo database of this user: <data>/Korvane/KorvaneDeals.db in the user's data
// folder, the same for every program of the suite.
KV_DATABASE_EXPORT QString demoDatabasePath();

// The demo database, created when it is missing and brought up to date otherwise;
// returns its connection string, with the system login as its user. A file there that
// cannot be used (damaged, not a database) is an error that names the file and how to
// rebuild it; the file is left as it is.
KV_DATABASE_EXPORT QString ensureDemoDatabase();

// Builds a new demo database at `path`. A file already there (a damaged database, or
// any other file) is never deleted: it is moved aside to
// "<path>.damaged-<yyyyMMdd-HHmmss>" (with its journal files), whose name is returned
// ("" when there was no file).
KV_DATABASE_EXPORT QString rebuildDemoDatabase(const QString& path, const DemoOptions& options);

// "Provider=SQLite;Data Source=<path>", quoted where the path needs it.
KV_DATABASE_EXPORT QString connectionStringFor(const QString& path);

// The login name of the user running the program: USER, else LOGNAME, else the
// account of the process's user id, else "user". The demo database adds this user
// and the log-on dialog proposes it, so both agree on every machine.
KV_DATABASE_EXPORT QString systemLogin();

}  // namespace kv::db
