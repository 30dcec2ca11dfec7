#pragma once
// The deal database on a PostgreSQL server: its versioned schema scripts
// (database/postgres/NNN_*.sql, built into the program), which version a database
// has, and the upgrade that brings it to the version this program needs.

#include <QString>
#include <QStringList>

#include "kv_database_export.h"

namespace kv::ado {
class Connection;
}

namespace kv::db {

// The version this program needs (the number of its last script).
KV_DATABASE_EXPORT int requiredServerSchemaVersion();
// The scripts in order: (version, text).
std::vector<std::pair<int, QString>> serverSchemaScripts();
// The version a server database has; 0 when it has none of ours.
KV_DATABASE_EXPORT int serverSchemaVersion(kv::ado::Connection& c);
// Applies every script the database lacks, up to `upTo` (0: all), each in one
// transaction with its version row; needs the rights of the database's owner.
// Returns the versions applied.
KV_DATABASE_EXPORT QList<int> upgradeServerSchema(kv::ado::Connection& c, int upTo = 0);
// Empty when the database has the schema this program needs, else the message that
// says which version it has and which it needs.
KV_DATABASE_EXPORT QString checkServerSchema(kv::ado::Connection& c);

}  // namespace kv::db
