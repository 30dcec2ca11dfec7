#pragma once
// What a connection keeps between procedure calls, so that a call costs its own
// statements and not their compilation or a catalogue read:
//  - StatementCache: the prepared SQLite statements of one database handle, by
//    their SQL text. A statement is taken for one run and handed back reset, its
//    bindings cleared; one still in use (a body that runs the same text inside its
//    own run) gives a fresh statement that is finalized after use.
//  - ProcedureCache: procedure definitions by name. The embedded database checks
//    each use against the catalogue's stamp in this process (bumped by every
//    install) and the database's data version (bumped when another connection
//    commits); the server's definitions live as long as the session, and a failed
//    call drops them all, so that a catalogue changed under a session is read anew.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ado/catalogue.h"
#include "kv_ado_export.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kv::ado::detail {

// What the last run of a statement returned: the next run reserves its columns and
// texts at once instead of growing them by doubling.
struct ResultSize {
  std::uint32_t rows = 0;
  std::vector<std::size_t> textUnits;  // per column
};

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  int consumed = 0;       // bytes of the key the statement took
  bool inUse = false;
  bool dropped = false;   // left the cache while in use: finalized when handed back
  ResultSize lastResult;
};

class KV_ADO_EXPORT StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A prepared statement handed back to the cache when it goes out of scope.
  class KV_ADO_EXPORT Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : stmt_(o.stmt_), entry_(std::move(o.entry_)) { o.stmt_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3_stmt* get() const { return stmt_; }
    // The size of the statement's last result; null for a statement not cached.
    ResultSize* resultSize() const { return entry_ ? &entry_->lastResult : nullptr; }

   private:
    friend class StatementCache;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<CachedStatement> entry_;  // null: not cached, finalized after use
  };

  // The first statement of [sql, sql + len) prepared; *rest points after it (as
  // sqlite3_prepare_v2 gives it). A null statement for blank text. Throws the
  // database's error for text that does not compile, naming `procedure` if given.
  Lease prepare(const char* sql, int len, const char** rest, const QString& procedure);

  // Runs a statement without rows (SAVEPOINT, RELEASE); false on failure, the
  // handle's error then set.
  bool exec(const char* sql);

  void clear();
  std::size_t size() const { return entries_.size(); }

  // Statements kept at most; past that the cache starts over.
  static constexpr std::size_t kCapacity = 256;

 private:
  sqlite3* db_;
  std::unordered_map<QByteArray, std::shared_ptr<CachedStatement>> entries_;
};

class ProcedureCache {
 public:
  using DefinitionPtr = std::shared_ptr<const ProcedureDefinition>;

  // The cached definition (name without regard to case) when it is still valid for
  // `stamp`, else null.
  DefinitionPtr find(const QString& name, std::uint64_t stamp) const;
  void store(const QString& name, DefinitionPtr def, std::uint64_t stamp);
  void clear() { entries_.clear(); }

  // The stamp of this process's catalogue installs.
  static std::uint64_t installStamp();
  static void bumpInstallStamp();

 private:
  struct Entry {
    DefinitionPtr def;
    std::uint64_t stamp = 0;
  };
  std::unordered_map<QString, Entry> entries_;
};

}  // namespace kv::ado::detail
