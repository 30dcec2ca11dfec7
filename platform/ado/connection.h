#pragma once
// Connections to the deal database.
//
// A connection string is a list of key=value pairs separated by ';' (keys without
// regard to case; values may be quoted with " or ' and a doubled quote stands for
// one). "Provider=SQLite;Data Source=<file>" opens an SQLite database file; "User ID"
// names the user the procedures see (default: the login name).
// "Provider=PostgreSQL;Host=<host or socket folder>;Port=<n>;Database=<name>;
// User ID=<role>;Password=<secret>" logs on to a database server (items left out
// take libpq's defaults, a password also from PGPASSWORD or the password file). A
// password is never logged, shown or kept in an error text.
//
// Execution is synchronous, or asynchronous with the option adAsyncExecute: the
// completion then arrives as the signal ExecuteComplete on the thread that owns the
// connection (SQLite runs the statement on a worker thread; the server's runs are
// driven by the connection's socket on the owner's thread). Cancel stops the
// running statement (the database's interrupt, the server's cancel request); the
// completion of a cancelled run, or of a run replaced by a new one, is dropped.
// Nothing here runs the event loop while it waits.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_ado_export.h"

struct sqlite3;

namespace kv::ado {

class Command;
struct ProcedureDefinition;

// Error numbers of connections and commands.
namespace dberr {
inline constexpr int ProviderNotFound = 3706;      // unknown provider
inline constexpr int ConnectionClosed = 3704;      // operation on a closed connection
inline constexpr int ConnectionInvalid = 3709;     // no usable connection
inline constexpr int StillExecuting = 3711;        // an asynchronous run is pending
inline constexpr int BadConnectionString = -2147217805;  // malformed connection string
inline constexpr int CannotOpen = -2147467259;     // missing, locked or not a database; log-on refused
inline constexpr int ConnectionLost = -2147467259; // the server dropped the connection
inline constexpr int SqlError = -2147217900;       // the database refused a statement
inline constexpr int NoSuchProcedure = -2147217900;
inline constexpr int Timeout = -2147217871;        // CommandTimeout expired
inline constexpr int Cancelled = -2147217842;      // the run was cancelled
}  // namespace dberr

enum ExecuteOption : int {
  adOptionUnspecified = -1,
  adAsyncExecute = 0x10,
  adExecuteNoRecords = 0x80,
};

enum CursorLocation : int { adUseServer = 2, adUseClient = 3 };
enum ConnectMode : int { adModeUnknown = 0, adModeRead = 1, adModeWrite = 2, adModeReadWrite = 3 };
enum EventStatus : int { adStatusOK = 1, adStatusErrorsOccurred = 2, adStatusCancel = 4 };

// Parsed connection string.
class KV_ADO_EXPORT ConnectionString {
 public:
  // Throws BadConnectionString for a malformed text.
  static ConnectionString parse(const QString& text);
  QString value(const QString& key) const;  // "" when absent; keys without case
  bool contains(const QString& key) const;
  // The text with every password value replaced by "***".
  QString masked() const;
  // Masks password values in any text that looks like a connection string; a text
  // that does not parse is replaced whole.
  static QString maskText(const QString& text);

 private:
  std::vector<std::pair<QString, QString>> items_;  // in order, original key spelling
};

using ErrorPtr = std::shared_ptr<const kv::AutomationError>;

namespace detail {
struct AsyncRun;
struct BackgroundCheckpoint;
struct ProgressState;
class PgSession;
class PgRun;
class StatementCache;
class ProcedureCache;
}

// The database engine behind an open connection.
enum class Engine { None, SQLite, PostgreSQL };

class KV_ADO_EXPORT Connection : public QObject {
  Q_OBJECT
 public:
  explicit Connection(QObject* parent = nullptr);
  ~Connection() override;

  QString connectionString() const { return connectionString_; }
  void setConnectionString(const QString& text);
  int commandTimeout() const { return commandTimeout_; }  // seconds, 0 = none
  void setCommandTimeout(int seconds) { commandTimeout_ = seconds; }
  int connectionTimeout() const { return connectionTimeout_; }  // seconds (busy wait)
  void setConnectionTimeout(int seconds) { connectionTimeout_ = seconds; }
  int mode() const { return mode_; }
  void setMode(int mode);
  int cursorLocation() const { return cursorLocation_; }
  void setCursorLocation(int loc) { cursorLocation_ = loc; }
  // Commits of a connection opened with this set do not wait for the disk: a power
  // failure may lose the last of them, never the database's consistency. For state
  // that is written again before each use (a run's filter state), written on the
  // window's thread. The embedded database does so only in write-ahead-log mode; the
  // log is copied into the database, with full syncs, on a thread of its own.
  bool deferredSync() const { return deferredSync_; }
  void setDeferredSync(bool on);
  // Whether such a copy of the log runs on its thread now.
  bool checkpointRunning() const;

  // Opens the database. An empty text uses the ConnectionString property. User and
  // password, when given, override the string's. Errors leave the connection closed
  // and nothing written.
  void open(const QString& connectionString = {}, const QString& user = {},
            const QString& password = {}, int options = adOptionUnspecified);
  // Cancels a pending run (its completion is dropped) and closes.
  void close();
  // The same, with the database handle itself closed on a thread of its own: giving
  // back the memory map of a large database takes a while. The connection may be
  // deleted at once; its prepared statements are finalized on that thread.
  void closeInBackground();
  // adStateClosed, adStateOpen, or adStateOpen|adStateExecuting while an
  // asynchronous run is pending.
  int state() const;
  bool isOpen() const { return db_ != nullptr || pg_ != nullptr; }
  Engine engine() const;
  // True when the embedded database's file was renamed or deleted since the
  // connection opened it (another file may stand at its path now).
  bool databaseFileMoved() const;

  // Transactions (BeginTrans, CommitTrans, RollbackTrans): statements between
  // begin and commit take effect together; rollback drops them. One level.
  void beginTrans();
  void commitTrans();
  void rollbackTrans();
  bool inTransaction() const { return inTransaction_; }

  // Runs SQL text ('?' placeholders take `params` in order). Returns the first
  // result set (further ones through NextRecordset), or a closed recordset when no statement
  // returned rows. With adAsyncExecute the call returns null at once and
  // ExecuteComplete reports the outcome.
  RecordsetPtr execute(const QString& sql, const std::vector<kv::Value>& params = {},
                       long* recordsAffected = nullptr, int options = adOptionUnspecified);

  // Stops the pending asynchronous run, if any, through the database's interrupt.
  // Its completion never reaches the caller.
  void cancel();

  // The user the procedures see.
  QString userName() const { return userName_; }
  // Connection string for display and logs (passwords masked).
  QString displayConnectionString() const { return ConnectionString::maskText(connectionString_); }

  // --- for Command and the database layer ---
  sqlite3* handle() const { return db_; }  // SQLite only; null otherwise
  detail::PgSession* pgSession() const { return pg_.get(); }  // PostgreSQL only
  // A stored procedure's definition (name without regard to case), or null when the
  // database has none. Kept between calls while the catalogue stays unchanged.
  std::shared_ptr<const ProcedureDefinition> procedureDefinition(const QString& name);
  // Drops the kept definitions (a call failed: the catalogue may have changed).
  void forgetProcedures();
  // The prepared statements kept for procedure bodies (SQLite only; null otherwise).
  detail::StatementCache* statementCache() const { return statements_.get(); }
  void ensureOpen() const;            // 3704 when closed
  void ensureIdle() const;            // 3711 while an asynchronous run is pending
  // Runs `job` on a worker thread; its outcome is delivered by ExecuteComplete.
  struct Outcome {
    std::vector<RecordsetPtr> results;
    long recordsAffected = 0;
    ErrorPtr error;
    std::vector<kv::Value> parameterValues;  // for commands: values after the run
    kv::Value returnValue;
  };
  using Job = std::function<Outcome(sqlite3* db, const std::atomic<bool>& cancelled)>;
  using Apply = std::function<void(const Outcome&)>;
  // The command whose asynchronous run is pending, if any.
  Command* pendingCommand() const;
  // Runs `job` on this thread under `timeoutSeconds` (0 = none); its error is thrown.
  Outcome runSync(const Job& job, int timeoutSeconds);
  // Runs `job` on a worker thread of its own; a pending run is cancelled first. The
  // outcome goes to `applyOnOwner` (unless cancelled or replaced) and then out as
  // ExecuteComplete, both on the owner's thread.
  void startAsync(Job job, int timeoutSeconds, Command* command, Apply applyOnOwner);
  // The same for a run on the database server.
  void startAsyncPg(std::unique_ptr<detail::PgRun> run, int timeoutSeconds, Command* command, Apply applyOnOwner);
  void runSyncPg(detail::PgRun& run, int timeoutSeconds);

 signals:
  // Completion of an asynchronous run on the owner's thread. `error` is null on
  // success; `recordset` is the first result set (a closed one when the run
  // returned no rows or failed); `command` is the command
  // that ran, or null for Connection::execute.
  void ExecuteComplete(long recordsAffected, kv::ado::ErrorPtr error, int status,
                       kv::ado::Command* command, kv::ado::RecordsetPtr recordset,
                       kv::ado::Connection* connection);

 private:
  void stopRun();
  void restoreSync(sqlite3* db);
  void deliver(const Outcome& out, Command* cmd, bool hadCommand, const Apply& apply);

  QString connectionString_;
  QString userName_;
  int commandTimeout_ = 30;
  int connectionTimeout_ = 15;
  int mode_ = adModeUnknown;
  int cursorLocation_ = adUseServer;
  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::ProgressState> progress_;
  std::unique_ptr<detail::AsyncRun> run_;
  quint64 generation_ = 0;
  std::unique_ptr<detail::PgSession> pg_;
  std::unique_ptr<detail::StatementCache> statements_;
  std::unique_ptr<detail::ProcedureCache> procedures_;
  QPointer<Command> pgCommand_;
  bool inTransaction_ = false;
  bool deferredSync_ = false;
  std::shared_ptr<detail::BackgroundCheckpoint> checkpoint_;
};

// The SQL functions that compute amounts exactly on the embedded database, which
// every connection's handle has: kv_amount_sum(x), the sum of a group's amounts (Null
// values left out, Null without any), and kv_amount_add(x, y, ...), the sum of one
// row's amounts (Null when one is Null). Both work on whole ten-thousandths and give a
// number where floating point holds the result exactly, else its exact decimal text
// (which an amount column reads as it is; a text compared with a number in SQL does
// not compare as a number, so compare such results only after they are read); a
// result beyond the range of an amount fails the statement with error 6. For a handle
// opened without a Connection.
KV_ADO_EXPORT void registerAmountFunctions(sqlite3* db);

}  // namespace kv::ado

Q_DECLARE_METATYPE(kv::ado::ErrorPtr)
Q_DECLARE_METATYPE(kv::ado::RecordsetPtr)
