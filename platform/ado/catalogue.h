#pragma once
// The stored-procedure catalogue of a database.
//
// A procedure is a name, a list of parameters (name, type, direction, default) and a
// body. SQL bodies live in the database itself (tables kv_Procedures and
// kv_ProcedureParameters), so every process that opens the file finds them. A body is
// a list of statements separated by ';' that refer to parameters as @Name; each
// statement that returns columns gives one result set. Two statement forms are ours:
//
//   RETURN <expression>          the procedure's return value (parameter 0); ends it
//   SET @Name = <expression>     assigns a parameter (output parameters read it back)
//   IF (<expression>) <statement>  runs the statement (any of these forms) when the
//                                  expression is true
//
// Where SQL cannot express a procedure, its catalogue row says "native" and the body
// is a C++ function registered in this process under the procedure's name.

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_ado_export.h"

struct sqlite3;

namespace kv::ado {

namespace detail {
class StatementCache;
}

enum ParameterDirection : int {
  adParamUnknown = 0,
  adParamInput = 1,
  adParamOutput = 2,
  adParamInputOutput = 3,
  adParamReturnValue = 4,
};

struct ProcedureParameter {
  QString name;  // with the leading '@'
  DataType type = adInteger;
  int size = 0;
  ParameterDirection direction = adParamInput;
  // The value used when the caller sends none. Empty: the caller must send one.
  kv::Value defaultValue;
};

struct ProcedureDefinition {
  QString name;
  std::vector<ProcedureParameter> parameters;  // without the return value
  QString body;         // SQL statements; unused for native bodies
  bool native = false;  // the body is a registered C++ function
  // The body split into statements, when a connection keeps the definition (empty:
  // the body is split at each call).
  QStringList statements;
};

class ProcedureContext;
using NativeBody = std::function<void(ProcedureContext&)>;

class KV_ADO_EXPORT Catalogue {
 public:
  // Creates the catalogue tables when they are missing.
  static void ensureTables(sqlite3* db);
  // Stores (or replaces) one procedure definition in the database.
  static void install(sqlite3* db, const ProcedureDefinition& def);
  // The definition of a procedure (name without regard to case), or none.
  static std::optional<ProcedureDefinition> lookup(sqlite3* db, const QString& name);
  // Names of the procedures stored in the database, sorted.
  static QStringList names(sqlite3* db);

  // Native bodies of this process, by procedure name (without regard to case).
  static void registerNative(const QString& name, NativeBody body);
  static NativeBody native(const QString& name);
};

// What a running procedure body sees: its parameters, the database, and where its
// results go. Native bodies use it directly; SQL bodies run through it.
class KV_ADO_EXPORT ProcedureContext {
 public:
  // `statements`, when given, keeps the body's prepared statements for the next call.
  ProcedureContext(sqlite3* db, const ProcedureDefinition& def, std::vector<kv::Value> values,
                   QString userName, const std::atomic<bool>* cancelled,
                   detail::StatementCache* statements = nullptr);

  sqlite3* db() const { return db_; }
  detail::StatementCache* statements() const { return statements_; }
  const ProcedureDefinition& definition() const { return def_; }
  // The user the connection logged on as (its "User ID", else the login name).
  const QString& userName() const { return userName_; }

  // Parameter values by name ('@' optional, without regard to case); 3265 when the
  // procedure has no such parameter.
  const kv::Value& param(const QString& name) const;
  void setParam(const QString& name, const kv::Value& value);
  const std::vector<kv::Value>& values() const { return values_; }
  int paramIndex(const QString& name) const;  // -1 when there is none

  kv::Value returnValue;
  long recordsAffected = 0;

  // Runs SQL with bound values: '?' placeholders take `positional` in order,
  // '@Name' placeholders the procedure's parameters. query returns the rows of the
  // last statement that returned columns (null when none did; add it with
  // addResult to hand it to the caller), its columns named in `amounts` read as
  // amounts (the results of kv_amount_sum and kv_amount_add); exec returns the rows
  // changed.
  RecordsetPtr query(const QString& sql, const std::vector<kv::Value>& positional = {}, const QStringList& amounts = {});
  long exec(const QString& sql, const std::vector<kv::Value>& positional = {});
  void addResult(RecordsetPtr rs) { results_.push_back(std::move(rs)); }
  std::vector<RecordsetPtr>& results() { return results_; }

  // Throws the cancellation error when the run was cancelled.
  void checkCancelled() const;
  const std::atomic<bool>* cancelFlag() const { return cancelled_; }

  // Runs the SQL body of the definition (statements, IF, RETURN, SET).
  void runSqlBody();
  // Runs one statement of a body; true when it ended the procedure (RETURN).
  bool runStatement(const QString& statement);

 private:
  sqlite3* db_;
  const ProcedureDefinition& def_;  // outlives the context (the caller holds it)
  std::vector<kv::Value> values_;
  QString userName_;
  const std::atomic<bool>* cancelled_;
  detail::StatementCache* statements_;
  std::vector<RecordsetPtr> results_;
};

// Converts a value sent for a parameter to the parameter's type; a value that does
// not convert, or a text longer than the parameter's size, gives error 3421 naming
// the procedure and the parameter.
KV_ADO_EXPORT kv::Value convertParameterValue(const kv::Value& v, const ProcedureParameter& p, const QString& procedure);

// Splits SQL text into statements at ';' outside quotes, brackets and comments.
// Blank statements are dropped.
KV_ADO_EXPORT QStringList splitSqlStatements(const QString& text);

}  // namespace kv::ado
