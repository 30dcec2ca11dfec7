#pragma once
// The deal database: tables, views and indexes.
//
// Column types are declared with the names the data layer maps to field types
// (INT, BIGINT, SMALLINT, TINYINT, BIT, FLOAT, MONEY, DATE, DATETIME, NVARCHAR).
// Dates are stored as ISO text ("yyyy-MM-dd", date-times "yyyy-MM-dd hh:mm:ss"),
// amounts (MONEY) as reals, flags (BIT) as 0/1.

#include <QString>
#include <QStringList>

#include "kv_database_export.h"

struct sqlite3;

namespace kv::db {

inline constexpr int kSchemaVersion = 1;

// Creates every table, view and index that is missing, and records the version.
void createSchema(sqlite3* db);

// Columns of the deal tables Tickets and Archive, in table order.
KV_DATABASE_EXPORT const QStringList& dealColumns();

// The declared type of a deal column ("SMALLINT NOT NULL", "DATETIME NOT NULL" ...);
// empty for a name that is not a deal column.
QString dealColumnType(const QString& name);

}  // namespace kv::db
