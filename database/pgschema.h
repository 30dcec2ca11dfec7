#pragma once
// The deal database on a PostgreSQL server: its versioned schema scripts
// (database/postgres/NNN_*.sql, built into the program), which version a database
// has, and the upgrade that brings it to the version this program needs.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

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

// Watches the session of a connection to a server from a connection of its own, for
// as long as it lives: each time that session starts to wait for a lock, `tell` gets
// one line (on the watching thread) saying what it waits for and, where the server
// tells, which sessions hold it ("a lock on table tickets (AccessExclusiveLock),
// held by session 4242 (user alice, application Korvane, idle in transaction since
// 2026-12-15 09:30:00)"). The wait itself is the watched session's own. Nothing is
// watched when the second connection cannot be opened.
class KV_DATABASE_EXPORT LockWaitWatch {
 public:
  LockWaitWatch(kv::ado::Connection& watched, const QString& connectionString, std::function<void(const QString&)> tell);
  ~LockWaitWatch();
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv::db
