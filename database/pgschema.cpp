/*
 * Reads the numbered SQL scripts built into the program's resources, finds which version a server
 * database has from kv_SchemaVersion, applies the missing scripts in version order, and turns a
 * version mismatch into a message for the user. LockWaitWatch runs a thread with a second
 * connection of its own. Every 250 ms that thread asks the server whether the watched session's
 * process waits for an ungranted lock, and calls `tell` once when a wait on a new lock begins. The
 * destructor sets the stop flag under the mutex, wakes the thread and joins it, so the shared
 * State outlives the thread.
 */
#include "database/pgschema.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ado/connection.h"
#include "automation/error.h"

namespace kv::db {

// A file whose name before the first underscore is not a number, or that cannot be opened, is
// skipped; "003_tickets.sql" gives version 3. The sort uses the number only, because name order
// puts "10_" before "9_".
std::vector<std::pair<int, QString>> serverSchemaScripts() {
  std::vector<std::pair<int, QString>> out;
  const QDir dir(QStringLiteral(":/kv/postgres"));
  for (const QString& name : dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name)) {
    bool ok = false;
    const int version = name.section(QLatin1Char('_'), 0, 0).toInt(&ok);
    QFile f(dir.filePath(name));
    if (!ok || !f.open(QIODevice::ReadOnly)) continue;
    out.emplace_back(version, QString::fromUtf8(f.readAll()));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// With no scripts this is 0, the same value an empty database reports, so checkServerSchema then
// finds nothing to say.
int requiredServerSchemaVersion() {
  const auto scripts = serverSchemaScripts();
  return scripts.empty() ? 0 : scripts.back().first;
}

// The name is given in lower case because an unquoted table name is stored folded to lower case.
// Checking for the table first keeps the next query from failing on a database without the schema.
// A table with no rows gives a Null maximum, which also counts as 0.
int serverSchemaVersion(kv::ado::Connection& c) {
  const kv::Value exists = c.execute(QStringLiteral("SELECT to_regclass('kv_schemaversion') IS NOT NULL"))->value(0);
  if (!exists.toBool()) return 0;
  const kv::Value v = c.execute(QStringLiteral("SELECT max(Version) FROM kv_SchemaVersion"))->value(0);
  return v.isNull() ? 0 : v.toInt32();
}

// The installed version is read once, before the loop. With version 3 installed, scripts 1 to 5
// and upTo 4, only script 4 is applied. A script and its version row commit together: on failure
// both roll back, earlier scripts stay applied, and the error keeps its number with the version
// added to the text.
QList<int> upgradeServerSchema(kv::ado::Connection& c, int upTo) {
  QList<int> applied;
  const int have = serverSchemaVersion(c);
  for (const auto& [version, text] : serverSchemaScripts()) {
    if (version <= have || (upTo > 0 && version > upTo)) continue;
    c.beginTrans();
    try {
      c.execute(text);
      c.execute(QStringLiteral("INSERT INTO kv_SchemaVersion (Version) VALUES (?)"), {kv::Value(version)});
      c.commitTrans();
    } catch (const kv::AutomationError& e) {
      c.rollbackTrans();
      throw kv::AutomationError(e.number(), QStringLiteral("The schema script of version %1 failed: %2").arg(version).arg(e.description()));
    }
    applied << version;
  }
  return applied;
}

// The order of the checks picks the message: no schema, then an older schema, else a newer one
// than this program knows.
QString checkServerSchema(kv::ado::Connection& c) {
  const int need = requiredServerSchemaVersion();
  const int have = serverSchemaVersion(c);
  if (have == need) return {};
  if (have == 0)
    return QStringLiteral("The database has no Korvane schema. This program needs schema version %1; the administrator "
                          "installs it with kvdemodb --schema-only.")
        .arg(need);
  if (have < need)
    return QStringLiteral("The database has schema version %1; this program needs version %2. The administrator upgrades "
                          "it with kvdemodb --schema-only.")
        .arg(have)
        .arg(need);
  return QStringLiteral("The database has schema version %1, newer than this program knows (version %2). Use the program "
                        "that belongs to the database.")
      .arg(have)
      .arg(need);
}

// --- a session's lock waits -------------------------------------------------------

namespace {

// What the session waits for, one row while it waits for a lock: the lock, and the
// sessions that hold it (Null when the server names none; their state is shown only
// to the holder's own user and to those allowed to read every session's).
const char* const kLockWaitSql = R"SQL(
SELECT CASE l.locktype
         WHEN 'relation' THEN 'a lock on ' || CASE c.relkind WHEN 'r' THEN 'table ' WHEN 'p' THEN 'table '
           WHEN 'i' THEN 'index ' WHEN 'S' THEN 'sequence ' WHEN 'v' THEN 'view ' ELSE 'relation ' END
           || l.relation::regclass::text
         WHEN 'tuple' THEN 'a lock on a row of table ' || l.relation::regclass::text
         WHEN 'transactionid' THEN 'the end of transaction ' || l.transactionid::text
         WHEN 'virtualxid' THEN 'the end of transaction ' || l.virtualxid
         WHEN 'object' THEN 'a lock on ' || coalesce(pg_describe_object(l.classid, l.objid, l.objsubid), 'a database object')
         WHEN 'advisory' THEN 'the advisory lock ' || l.objid::text
         ELSE 'a lock of kind ' || l.locktype END || ' (' || l.mode || ')',
       (SELECT string_agg(format('session %s (user %s, application %s, %s)', h.pid, h.usename,
                                 coalesce(nullif(h.application_name, ''), 'unnamed'),
                                 coalesce(h.state || ' since ' || to_char(h.state_change, 'YYYY-MM-DD HH24:MI:SS'),
                                          'state not shown to this user')), ', ' ORDER BY h.pid)
          FROM pg_stat_activity h WHERE h.pid = ANY (pg_blocking_pids(l.pid)))
  FROM pg_locks l LEFT JOIN pg_class c ON c.oid = l.relation
 WHERE l.pid = ? AND NOT l.granted
 LIMIT 1
)SQL";

// How often the watched session is looked at.
constexpr std::chrono::milliseconds kLockWaitPoll(250);

}  // namespace

// Shared by the watching thread and the destructor. `stop` is read and written only under `mutex`.
struct LockWaitWatch::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

LockWaitWatch::LockWaitWatch(kv::ado::Connection& watched, const QString& connectionString,
                             std::function<void(const QString&)> tell)
    : state_(std::make_unique<State>()) {
  // The process id is read on the watched connection itself, so the poll asks about that session
  // and not about its own.
  const int pid = watched.execute(QStringLiteral("SELECT pg_backend_pid()"))->value(0).toInt32();
  State* st = state_.get();
  st->thread = std::thread([st, pid, connectionString, tell = std::move(tell)] {
    kv::ado::Connection watch;
    try {
      watch.setCommandTimeout(30);
      watch.open(connectionString);
    } catch (const kv::AutomationError&) {
      return;  // no second connection: the wait goes on untold
    }
    QString waitingFor;  // the lock of the wait under way; empty while none
    std::unique_lock<std::mutex> lock(st->mutex);
    // The predicate makes wait_for return true once stop is set, which ends the loop. Otherwise
    // the wait times out after each interval and a poll follows. The mutex is released during the
    // query, so the destructor is not held up by it.
    while (!st->wake.wait_for(lock, kLockWaitPoll, [st] { return st->stop; })) {
      lock.unlock();
      QString what, holders;
      try {
        const kv::ado::RecordsetPtr rs = watch.execute(QString::fromLatin1(kLockWaitSql), {kv::Value(pid)});
        if (rs && rs->state() == kv::ado::adStateOpen && !rs->eof()) {
          what = rs->value(0).toStringOr();
          holders = rs->value(1).toStringOr();
        }
      } catch (const kv::AutomationError&) {
        // A look that failed tells nothing; the next one may.
      }
      // Polls that find the same lock say nothing more. When the wait ends, `what` is empty and
      // `waitingFor` is reset, so a later wait on the same lock is told again.
      if (!what.isEmpty() && what != waitingFor) {
        tell(QStringLiteral("waiting for %1, held by %2; going on when it is released.")
                 .arg(what, holders.isEmpty() ? QStringLiteral("another session") : holders));
      }
      waitingFor = what;
      lock.lock();
    }
  });
}

// Stop is set under the mutex so the thread's predicate cannot miss it. The join comes before
// state_ is freed, because the thread still uses that state.
LockWaitWatch::~LockWaitWatch() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace kv::db
