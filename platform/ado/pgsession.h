#pragma once
// The PostgreSQL side of a connection, on libpq.
//
// A session owns one server connection. Runs are sequences of queries (the
// statement time-out, a transaction, the procedure call, the fetch of its result
// cursors, the commit) sent one after another; a synchronous run waits in libpq, an
// asynchronous one is driven by a socket notifier on the owner's thread, so its
// completion arrives there without a thread of its own. Cancel sends libpq's cancel
// request and drains the connection within a bounded time. A connection the server
// dropped is reported as lost and reopened by the next run.
//
// The password lives only in memory (to reopen a lost connection); it is never part
// of an error text.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ado/catalogue.h"
#include "ado/connection.h"
#include "kv_ado_export.h"

struct pg_conn;
struct pg_result;
class QSocketNotifier;

namespace kv::ado::detail {

// One query: text with $n parameters (or '?' translated before), values as text
// (nullopt is SQL NULL), optional parameter type oids (0 lets the server infer).
struct PgQuery {
  QByteArray sql;
  std::vector<std::optional<QByteArray>> values;
  std::vector<unsigned> types;
  bool simple = false;  // several statements, no parameters (simple protocol)
};

// A run produces its queries one after another and takes their results.
class PgRun {
 public:
  virtual ~PgRun() = default;
  // The next query, or nullopt when the run is complete.
  virtual std::optional<PgQuery> next() = 0;
  // One successful result of the current query.
  virtual void consume(pg_result* r) = 0;
  // Whether the run has opened a transaction that a failure must roll back, and
  // the statement that does it (a savepoint's inside a caller's transaction).
  bool inTransaction = false;
  QByteArray rollback = "ROLLBACK";
  Connection::Outcome outcome;
};

class KV_ADO_EXPORT PgSession : public QObject {
  Q_OBJECT
 public:
  PgSession();
  ~PgSession() override;

  // Connects with the items of a "Provider=PostgreSQL" connection string. Throws
  // CannotOpen with the server's reason (never the password).
  // `settings`: server settings of the session ("name=value"), kept when the session
  // connects again. `setup`: SQL run right after every log-on (also when the session
  // connects again), before any command of the caller.
  void open(const ConnectionString& cs, const QString& user, const QString& password, int connectTimeoutSeconds,
            const QStringList& settings = {}, const QByteArray& setup = {});
  void close();
  bool isOpen() const { return conn_ != nullptr; }
  QString userName() const { return user_; }
  QString databaseName() const;

  // Runs to the end on this thread; the run's error is thrown.
  void runSync(PgRun& run, int timeoutSeconds);
  // Starts a run; `done` gets it back on this thread unless it is cancelled first.
  void startAsync(std::unique_ptr<PgRun> run, int timeoutSeconds, std::function<void(std::unique_ptr<PgRun>)> done);
  bool busy() const { return async_ != nullptr; }
  // Stops the pending asynchronous run (its completion is dropped).
  void cancel();

  // COPY ... FROM STDIN with `data` in the text format; throws the server's error.
  void copyIn(const QByteArray& copySql, const QByteArray& data);

  // The catalogue: a procedure's definition from the server, or none.
  std::optional<ProcedureDefinition> lookupProcedure(const QString& name);
  QStringList procedureNames();

  // Quotes an identifier for SQL text.
  static QByteArray quoteIdentifier(const QString& name);

 private:
  struct AsyncState;
  void ensureConnected();
  void runSetup();
  [[noreturn]] void throwConnectionError(const QString& context);
  kv::AutomationError resultError(pg_result* r) const;
  void send(const PgQuery& q);
  // True when the server closed the link while it was idle (read without waiting).
  bool idleLinkClosed();
  void onReadable();
  void finishAsync();
  void failAsync(const kv::AutomationError& e);
  void drain(int budgetMs);
  void finishCancel();
  void settle();
  std::optional<PgQuery> prelude(int timeoutSeconds);

  pg_conn* conn_ = nullptr;
  QByteArrayList keys_, values_;  // the connection parameters (for a reopen)
  QByteArray setup_;              // run after every log-on
  QString user_;
  int timeoutSet_ = -1;          // the statement_timeout the session has, -1 unknown
  bool cancelRequested_ = false;
  bool stale_ = false;
  bool draining_ = false;        // a cancelled run's results are still to be read
  std::thread cancelThread_;           // a cancelled run did not finish in time: reset first
  std::unique_ptr<AsyncState> async_;
  quint64 generation_ = 0;
};

// An identifier quoted for SQL text ("name", inner quotes doubled).
inline QByteArray quotedIdentifier(const QString& name) { return PgSession::quoteIdentifier(name); }

// A run of SQL text: one statement with '?' values, or several without.
std::unique_ptr<PgRun> makePgTextRun(const QString& sql, const std::vector<kv::Value>& params, bool keepRows);

// Reads a tuple result into an open recordset positioned on its first row.
RecordsetPtr pgReadRows(pg_result* r);
// A value as the text libpq sends (nullopt for Null and Empty); arrays and objects 13.
KV_ADO_EXPORT std::optional<QByteArray> pgText(const kv::Value& v);
// Translates '?' placeholders outside quotes and comments into $1, $2, ...; returns
// how many there were.
QByteArray pgPlaceholders(const QString& sql, int* count);

}  // namespace kv::ado::detail
