/*
 * Keeps the prepared statements of one SQLite handle, keyed by their SQL text, and lends them out
 * as Leases. It also keeps procedure definitions that stay valid only while their stamp matches. A
 * cached statement is marked inUse while it is leased. A second request for the same text during
 * that time prepares a separate statement, which its lease finalizes. clear finalizes idle
 * statements at once and marks leased ones dropped, so that their leases finalize them when they
 * come back.
 */
#include "ado/statementcache.h"

#include <sqlite3.h>

#include <cstring>

#include "ado/connection_p.h"

namespace kv::ado::detail {

// ---------------------------------------------------------------- StatementCache

StatementCache::~StatementCache() { clear(); }

// A moved-from lease holds no statement and does nothing. Reset and cleared bindings make a cached
// statement ready for its next lease.
StatementCache::Lease::~Lease() {
  if (!stmt_) return;
  if (!entry_ || entry_->dropped) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  entry_->inUse = false;
}

StatementCache::Lease StatementCache::prepare(const char* sql, int len, const char** rest, const QString& procedure) {
  Lease lease;
  // fromRawData does not copy, so this key is used only for the lookup; the key stored by emplace
  // is a deep copy.
  const QByteArray key = QByteArray::fromRawData(sql, len);
  auto it = entries_.find(key);
  if (it != entries_.end() && !it->second->inUse) {
    it->second->inUse = true;
    lease.stmt_ = it->second->stmt;
    lease.entry_ = it->second;
    *rest = sql + it->second->consumed;
    return lease;
  }
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, len, &st, rest);
  if (rc != SQLITE_OK) throwSqlite(db_, rc, procedure.isEmpty() ? QString() : QStringLiteral("Procedure %1").arg(procedure));
  if (!st) return lease;  // blank or a comment
  lease.stmt_ = st;
  // Text that is cached but leased gets no entry, so its lease finalizes it.
  if (it == entries_.end()) {
    // At capacity the whole cache starts over instead of evicting one entry.
    if (entries_.size() >= kCapacity) clear();
    auto e = std::make_shared<CachedStatement>(CachedStatement{st, static_cast<int>(*rest - sql), true, false, {}});
    entries_.emplace(QByteArray(sql, len), e);
    lease.entry_ = std::move(e);
  }
  return lease;
}

bool StatementCache::exec(const char* sql) {
  const char* rest = nullptr;
  try {
    const Lease l = prepare(sql, static_cast<int>(std::strlen(sql)), &rest, {});
    // Blank text or a comment yields no statement and counts as success.
    if (!l.get()) return true;
    const int rc = sqlite3_step(l.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

void StatementCache::clear() {
  // Statements in use are finalized when they come back.
  for (auto& [k, e] : entries_) {
    if (e->inUse) e->dropped = true;
    else sqlite3_finalize(e->stmt);
  }
  entries_.clear();
}

// ---------------------------------------------------------------- ProcedureCache

namespace {
std::atomic<std::uint64_t> g_installStamp{1};

// Trimmed and lower-cased, so " MyProc" and "myproc" share one entry.
QString key(const QString& name) { return name.trimmed().toLower(); }
}  // namespace

std::uint64_t ProcedureCache::installStamp() { return g_installStamp.load(std::memory_order_acquire); }

void ProcedureCache::bumpInstallStamp() { g_installStamp.fetch_add(1, std::memory_order_acq_rel); }

ProcedureCache::DefinitionPtr ProcedureCache::find(const QString& name, std::uint64_t stamp) const {
  auto it = entries_.find(key(name));
  // A stamp mismatch reads as a miss; the stale entry stays until store overwrites it.
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  return it->second.def;
}

void ProcedureCache::store(const QString& name, DefinitionPtr def, std::uint64_t stamp) {
  entries_[key(name)] = Entry{std::move(def), stamp};
}

}  // namespace kv::ado::detail
