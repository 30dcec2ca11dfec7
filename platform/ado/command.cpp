/*
 * Runs commands over a connection against either an embedded SQLite database or a PostgreSQL
 * server. Parameters mirrors a procedure definition read through Command::sharedDefinition.
 * Command::execute checks the caller's values against that definition, then builds either a
 * PostgreSQL run (PgProcRun for procedures, the text run from the connection otherwise) or a job
 * that runs on the SQLite handle. The connection runs that work synchronously or on its
 * asynchronous path, and an apply callback built in execute copies the output parameters and the
 * return value back into the Parameters collection when the run ends. Every name lookup here goes
 * through sameName, which ignores case, surrounding spaces and one leading '@'.
 */
#include "ado/command.h"

#include <sqlite3.h>

#include "ado/connection_p.h"
#include "ado/pgsession.h"
#include "ado/statementcache.h"

#include <libpq-fe.h>

namespace kv::ado {

namespace {

// The name refresh gives the return-value entry at index 0; execute and apply find that entry by
// its direction, adParamReturnValue, not by this name.
const QString kReturnName = QStringLiteral("@RETURN_VALUE");

// Trims spaces and removes at most one leading '@', so " @Total " becomes "Total" and "@@x"
// becomes "@x".
QString bare(const QString& name) {
  QString n = name.trimmed();
  if (n.startsWith(QLatin1Char('@'))) n.remove(0, 1);
  return n;
}

// Name equality for every lookup in this file: "@CustomerId" matches "customerid" and "
// CUSTOMERID".
bool sameName(const QString& a, const QString& b) { return bare(a).compare(bare(b), Qt::CaseInsensitive) == 0; }

// Never returns, so the item overloads below need no return statement after calling it; the
// message carries the name, or the ordinal as text.
[[noreturn]] void notFound(const QString& what) {
  throw kv::AutomationError(adoerr::ItemNotFound,
                            QStringLiteral("Item cannot be found in the collection corresponding to the requested name or ordinal (%1).").arg(what));
}

// The elements of an array value as the server writes it ("{a,\"b c\"}").
QStringList arrayElements(const QString& text) {
  // A leading '{' is skipped if present, and parsing stops at the first '}' outside quotes:
  // "{a,\"b c\",NULL,\"NULL\"}" gives a, b c and NULL, the last one from the quoted element only.
  QStringList out;
  const int n = text.size();
  int i = text.startsWith(QLatin1Char('{')) ? 1 : 0;
  while (i < n && text[i] != QLatin1Char('}')) {
    QString item;
    bool quoted = false;
    if (text[i] == QLatin1Char('"')) {
      quoted = true;
      for (++i; i < n && text[i] != QLatin1Char('"'); ++i) {
        // A backslash is dropped and the character after it is kept as it is, so \" inside quotes
        // yields a quote and does not end the element.
        if (text[i] == QLatin1Char('\\') && i + 1 < n) ++i;
        item += text[i];
      }
      // If the text ends before the closing quote, i passes n here and the loop ends with the
      // element read so far.
      ++i;  // closing quote
    } else {
      while (i < n && text[i] != QLatin1Char(',') && text[i] != QLatin1Char('}')) item += text[i++];
    }
    // An unquoted NULL in any case is the server's null element and is left out; a quoted "NULL"
    // is an ordinary text.
    if (quoted || item.compare(QLatin1String("NULL"), Qt::CaseInsensitive) != 0) out << item;
    if (i < n && text[i] == QLatin1Char(',')) ++i;
  }
  return out;
}

// A procedure on the database server: in one transaction, the call (which answers
// with the output parameters, the return value and the cursors of its result
// sets), the fetch of every cursor in order, and the commit.
class PgProcRun : public detail::PgRun {
 public:
  PgProcRun(std::shared_ptr<const ProcedureDefinition> def, std::vector<std::pair<QString, kv::Value>> args, bool keepRows,
            bool nested)
      : def_(std::move(def)), keepRows_(keepRows), nested_(nested) {
    // Inside the caller's transaction the procedure runs in a savepoint of it.
    if (nested_) rollback = "ROLLBACK TO SAVEPOINT kv_proc; RELEASE SAVEPOINT kv_proc";
    // The call uses named notation, so arguments may come in any order and the ones left out take
    // their server defaults. With arguments ("id", 5) and ("flag", true) it reads SELECT * FROM
    // <name>(<id> => $1, <flag> => $2), each name quoted by quoteIdentifier, and call_.values
    // holds the two values as text in the same order.
    call_.sql = "SELECT * FROM " + detail::PgSession::quoteIdentifier(def_->name) + "(";
    int n = 0;
    for (const auto& [name, value] : args) {
      if (n) call_.sql += ", ";
      call_.sql += detail::PgSession::quoteIdentifier(name) + " => $" + QByteArray::number(++n);
      call_.values.push_back(detail::pgText(value));
    }
    call_.sql += ")";
    // One slot per definition parameter, all null at first, so slot i always belongs to
    // def_->parameters[i], which apply in execute relies on; an output the call does not answer
    // stays null.
    outcome.parameterValues.assign(def_->parameters.size(), kv::Value::null());
  }

  // stage_ is post-incremented, so while consume handles the answer to a query, stage_ already
  // points past the case that sent it. Stage 0 opens the transaction or savepoint and 1 sends the
  // call. Stage 2 sends the cursor fetches together with the commit when there are cursors and
  // rows are kept; otherwise 3 sends the commit alone. The next call ends the run. On the batched
  // path stage_ reaches 4 inside case 2, so the commit is never sent twice.
  std::optional<detail::PgQuery> next() override {
    detail::PgQuery q;
    q.simple = true;
    switch (stage_++) {
      case 0:
        q.sql = nested_ ? "SAVEPOINT kv_proc" : "BEGIN";
        // Set as the opening statement is handed out; it is cleared only in the default branch,
        // once the run has sent its last statement.
        inTransaction = true;
        return q;
      case 1: return call_;
      case 2:
        if (!cursors_.isEmpty() && keepRows_) {
          // The fetches and the commit travel together: one round trip fewer.
          QByteArrayList fetches;
          for (const QString& c : cursors_) fetches << "FETCH ALL FROM " + detail::PgSession::quoteIdentifier(c);
          fetches << (nested_ ? "RELEASE SAVEPOINT kv_proc" : "COMMIT");
          q.sql = fetches.join("; ");
          ++stage_;
          return q;
        }
        ++stage_;
        [[fallthrough]];
      case 3:
        q.sql = nested_ ? "RELEASE SAVEPOINT kv_proc" : "COMMIT";
        return q;
      default:
        inTransaction = false;
        // The cursors' recordsets are chained only here, after every fetch result has been
        // consumed, so the first one leads through NextRecordset to the rest in cursor order.
        for (std::size_t i = 0; i + 1 < outcome.results.size(); ++i) outcome.results[i]->setNextRecordset(outcome.results[i + 1]);
        return std::nullopt;
    }
  }

  // The call's answer arrives while stage_ is 2; every later result comes from the fetch batch or
  // the commit. Only results that carry rows become recordsets, so the COMMIT or RELEASE result is
  // skipped.
  void consume(pg_result* r) override {
    if (stage_ == 2) {
      readCall(r);
    } else if (stage_ >= 3 && PQresultStatus(r) == PGRES_TUPLES_OK) {
      outcome.results.push_back(detail::pgReadRows(r));
    }
  }

 private:
  // The call answers with one row. "@RESULTS" holds the cursor names as an array value and
  // "@RETURN_VALUE" holds the return value. Every other column is matched by name to the
  // definition's parameters. With no row every output stays null and the return value becomes 0.
  void readCall(pg_result* r) {
    RecordsetPtr row = detail::pgReadRows(r);
    kv::Value rv;
    if (row->recordCount() > 0) {
      for (int c = 0; c < row->fieldCount(); ++c) {
        const QString name = row->fieldName(c);
        const kv::Value v = row->value(c);
        if (name == QLatin1String("@RESULTS")) {
          if (!v.isNull()) cursors_ = arrayElements(v.toString());
        } else if (name == QLatin1String("@RETURN_VALUE")) {
          rv = v;
        } else {
          for (std::size_t i = 0; i < def_->parameters.size(); ++i)
            if (sameName(def_->parameters[i].name, name)) outcome.parameterValues[i] = outputValue(r, c, def_->parameters[i], v);
        }
      }
    }
    // A missing or null return value reads as 0; any other value is converted to a 32-bit integer.
    outcome.returnValue = rv.isEmpty() || rv.isNull() ? kv::Value(std::int32_t(0)) : kv::Value(rv.toInt32());
  }

  // A function's output parameters have no declared scale, so an amount comes as a
  // plain number, which the reader takes as a double: it is read from its text.
  static kv::Value outputValue(pg_result* r, int column, const ProcedureParameter& p, const kv::Value& read) {
    // Only non-null currency outputs are read again from the raw cell text, so an amount such as
    // "12.3456" keeps its exact digits instead of passing through a double; other outputs keep the
    // value the reader made.
    if (p.type != adCurrency || PQgetisnull(r, 0, column)) return read;
    if (const auto amount = detail::amountFromText(PQgetvalue(r, 0, column), PQgetlength(r, 0, column))) return kv::Value(*amount);
    return read;  // beyond an amount: the conversion to the parameter's type reports it
  }

  // The same definition the connection's procedure cache holds, so it stays alive for the whole
  // run even if the cache is cleared meanwhile.
  std::shared_ptr<const ProcedureDefinition> def_;
  bool keepRows_;
  bool nested_;
  detail::PgQuery call_;
  // Cursor names from the call's answer, fetched in this order at stage 2.
  QStringList cursors_;
  int stage_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- Parameters

void Parameters::refresh() {
  // sharedDefinition throws when there is no connection, a run is pending, the command is not a
  // stored procedure or the procedure is unknown. The new list is built first and moved in last,
  // so on any such error the old items stay.
  const auto def = owner_->sharedDefinition();
  std::vector<Parameter> items;
  // Index 0 is always the return value, a 4-byte integer, followed by the procedure's parameters
  // in declared order; values set before are gone because new Parameter objects are made.
  items.emplace_back(kReturnName, adInteger, adParamReturnValue, 4);
  for (const ProcedureParameter& p : def->parameters) items.emplace_back(p.name, p.type, p.direction, p.size);
  items_ = std::move(items);
}

// A linear search that returns the first item whose name matches under sameName.
Parameter* Parameters::find(const QString& name) {
  for (Parameter& p : items_)
    if (sameName(p.name(), name)) return &p;
  return nullptr;
}

const Parameter* Parameters::find(const QString& name) const {
  for (const Parameter& p : items_)
    if (sameName(p.name(), name)) return &p;
  return nullptr;
}

Parameter& Parameters::item(const QString& name) {
  if (Parameter* p = find(name)) return *p;
  notFound(name);
}

const Parameter& Parameters::item(const QString& name) const {
  if (const Parameter* p = find(name)) return *p;
  notFound(name);
}

// Ordinals are 0-based, and after refresh ordinal 0 is the return value; a negative or too large
// index throws with the number as text.
Parameter& Parameters::item(int index) {
  if (index < 0 || index >= count()) notFound(QString::number(index));
  return items_[static_cast<std::size_t>(index)];
}

const Parameter& Parameters::item(int index) const {
  if (index < 0 || index >= count()) notFound(QString::number(index));
  return items_[static_cast<std::size_t>(index)];
}

// A blank name, or one equal under sameName to a name already held, is refused: after appending
// "id", appending "@ID" throws.
void Parameters::append(Parameter p) {
  if (p.name().trimmed().isEmpty() || find(p.name()))
    throw kv::AutomationError(adoerr::InvalidArgument,
                              QStringLiteral("The parameter name \"%1\" is empty or already in the collection.").arg(p.name()));
  items_.push_back(std::move(p));
}

// ---------------------------------------------------------------- Command

Command::Command(QObject* parent) : QObject(parent) {}

// Only a run this command started is cancelled; a run that another command or the connection
// itself started on the shared connection goes on.
Command::~Command() {
  if (connection_ && connection_->pendingCommand() == this) connection_->cancel();
}

void Command::setActiveConnection(Connection* connection) {
  // A connection this command opened from a string is deleted when another one replaces it;
  // passing that same connection again keeps it.
  if (ownConnection_ && ownConnection_ != connection) {
    delete ownConnection_;
    ownConnection_ = nullptr;
  }
  connection_ = connection;
}

void Command::setActiveConnection(const QString& connectionString) {
  // Made with this command as its QObject parent; if open throws, it is deleted at once and the
  // current connection stays as it was.
  auto* c = new Connection(this);
  try {
    c->open(connectionString);
  } catch (...) {
    delete c;
    throw;
  }
  // The order matters: the call deletes a previous own connection while ownConnection_ still
  // points at it, and only then is the new one recorded as owned.
  setActiveConnection(c);
  ownConnection_ = c;
}

int Command::state() const {
  // Executing only while the connection's pending run belongs to this command.
  return (connection_ && connection_->pendingCommand() == this) ? adStateExecuting : adStateClosed;
}

void Command::cancel() {
  if (connection_ && connection_->pendingCommand() == this) connection_->cancel();
}

ProcedureDefinition Command::definition() const { return *sharedDefinition(); }

std::shared_ptr<const ProcedureDefinition> Command::sharedDefinition() const {
  // The checks run in this order: a connection, an idle one, the command type, a non-blank
  // procedure name, then the connection's cached or freshly read definition. A pending
  // asynchronous run holds the handle, so reading the catalogue then fails with StillExecuting.
  if (!connection_)
    throw kv::AutomationError(dberr::ConnectionInvalid, QStringLiteral("The command has no active connection."));
  connection_->ensureIdle();
  if (commandType_ != adCmdStoredProc)
    throw kv::AutomationError(adoerr::IllegalOperation, QStringLiteral("Only stored-procedure commands have a parameter list to refresh."));
  const QString name = commandText_.trimmed();
  if (name.isEmpty()) throw kv::AutomationError(adoerr::InvalidArgument, QStringLiteral("The command names no procedure."));
  auto def = connection_->procedureDefinition(name);
  if (!def) throw kv::AutomationError(dberr::NoSuchProcedure, QStringLiteral("Could not find stored procedure '%1'.").arg(name));
  return def;
}

RecordsetPtr Command::execute(long* recordsAffected, int options) {
  if (!connection_)
    throw kv::AutomationError(dberr::ConnectionInvalid, QStringLiteral("The command has no active connection."));
  connection_->ensureOpen();
  // adOptionUnspecified means a synchronous run that keeps its rows; any other value is read bit
  // by bit, so adAsyncExecute alone runs asynchronously and keeps the rows.
  const bool async = options != adOptionUnspecified && (options & adAsyncExecute);
  const bool keepRows = options == adOptionUnspecified || !(options & adExecuteNoRecords);
  // A new asynchronous run replaces a pending one; stop it before the catalogue is
  // read, since a running statement holds the database handle.
  if (async) connection_->cancel();
  // Read here on the owner thread and captured by value, because the job may run on a worker
  // thread.
  const QString userName = connection_->userName();

  Connection::Job job;
  std::unique_ptr<detail::PgRun> pgRun;
  std::shared_ptr<const ProcedureDefinition> def;
  detail::StatementCache* statements = connection_->statementCache();
  if (commandType_ == adCmdStoredProc) {
    // Called after the cancel above, so an asynchronous run replaces a pending one, while a
    // synchronous run with one pending fails here with StillExecuting.
    def = sharedDefinition();
    // Values in the procedure's order: the caller's, else the default.
    std::vector<kv::Value> values;
    values.reserve(def->parameters.size());
    // Every parameter the caller holds, except the return value, must name a parameter of the
    // procedure; this throws before anything is sent.
    for (int i = 0; i < parameters_.count(); ++i) {
      const Parameter& p = parameters_.item(i);
      if (p.direction() == adParamReturnValue) continue;
      const bool known = std::any_of(def->parameters.begin(), def->parameters.end(),
                                     [&](const ProcedureParameter& d) { return sameName(d.name, p.name()); });
      if (!known)
        throw kv::AutomationError(adoerr::ItemNotFound,
                                  QStringLiteral("%1 is not a parameter of procedure %2.").arg(p.name(), def->name));
    }
    if (connection_->pgSession()) {
      // Named arguments; one the caller left out takes the server's default.
      std::vector<std::pair<QString, kv::Value>> args;
      // Output-only parameters are not passed. An input without a value is left out when the
      // definition has a default, so the server applies its own; without a default it is an error.
      for (const ProcedureParameter& d : def->parameters) {
        if (d.direction == adParamOutput) continue;
        const Parameter* p = parameters_.find(d.name);
        const kv::Value v = p ? p->value() : kv::Value();
        if (v.isEmpty()) {
          if (!d.defaultValue.isEmpty()) continue;
          throw kv::AutomationError(adoerr::InvalidArgument,
                                    QStringLiteral("Procedure %1 expects parameter %2, which was not supplied.").arg(def->name, d.name));
        }
        args.emplace_back(d.name, convertParameterValue(v, d, def->name));
      }
      // Inside a transaction opened by beginTrans, the run uses a savepoint instead of a
      // transaction of its own.
      pgRun = std::make_unique<PgProcRun>(def, std::move(args), keepRows, connection_->inTransaction());
    }
    // Values in definition order for the SQLite job: outputs go in as null and a missing input
    // takes the definition's default. This loop runs for both engines, but when pgRun is set the
    // job built from it is not used.
    for (const ProcedureParameter& d : def->parameters) {
      const Parameter* p = parameters_.find(d.name);
      kv::Value v = p ? p->value() : kv::Value();
      if (v.isEmpty() || d.direction == adParamOutput) {
        if (d.direction == adParamOutput) v = kv::Value::null();
        else if (!d.defaultValue.isEmpty()) v = d.defaultValue;
        else
          throw kv::AutomationError(adoerr::InvalidArgument,
                                    QStringLiteral("Procedure %1 expects parameter %2, which was not supplied.").arg(def->name, d.name));
      }
      values.push_back(convertParameterValue(v, d, def->name));
    }
    // The job captures copies only, so it can run on the worker thread after execute has returned.
    // The savepoint kv_proc makes the body one unit, nested inside kv_trans when beginTrans opened
    // one.
    job = [def, values, userName, keepRows, statements](sqlite3* db, const std::atomic<bool>& cancelled) {
      Connection::Outcome out;
      if (!statements->exec("SAVEPOINT kv_proc"))
        detail::throwSqlite(db, sqlite3_errcode(db), QStringLiteral("Procedure %1").arg(def->name));
      try {
        ProcedureContext ctx(db, *def, values, userName, &cancelled, statements);
        if (def->native) {
          // A native body is looked up by the procedure's name; the definition can mark a
          // procedure native without this program having a body of that name.
          NativeBody body = Catalogue::native(def->name);
          if (!body)
            throw kv::AutomationError(dberr::NoSuchProcedure,
                                      QStringLiteral("The procedure %1 has a native body that this program does not provide.").arg(def->name));
          body(ctx);
        } else {
          ctx.runSqlBody();
        }
        // A cancel that arrived during the body's last statement is caught here, before the
        // release, so the whole body is rolled back.
        ctx.checkCancelled();
        if (!statements->exec("RELEASE kv_proc"))
          detail::throwSqlite(db, sqlite3_errcode(db), QStringLiteral("Procedure %1").arg(def->name));
        out.recordsAffected = ctx.recordsAffected;
        // With adExecuteNoRecords the recordsets the body made are dropped; outputs and the return
        // value are still kept.
        if (keepRows) out.results = std::move(ctx.results());
        out.parameterValues = ctx.values();
        out.returnValue = ctx.returnValue.isEmpty() || ctx.returnValue.isNull()
                              ? kv::Value(std::int32_t(0))
                              : kv::Value(ctx.returnValue.toInt32());
      } catch (...) {
        // On any exception the savepoint is rolled back and released before the exception goes on;
        // the results of these two statements are not checked.
        statements->exec("ROLLBACK TO kv_proc");
        statements->exec("RELEASE kv_proc");
        throw;
      }
      for (std::size_t i = 0; i + 1 < out.results.size(); ++i) out.results[i]->setNextRecordset(out.results[i + 1]);
      return out;
    };
  } else if (commandType_ == adCmdText || commandType_ == adCmdUnspecified) {
    // Only input and input/output parameters are bound, in collection order, to the '?'
    // placeholders in text order; output and return-value parameters are skipped.
    std::vector<kv::Value> positional;
    for (int i = 0; i < parameters_.count(); ++i) {
      const Parameter& p = parameters_.item(i);
      if (p.direction() == adParamInput || p.direction() == adParamInputOutput) positional.push_back(p.value());
    }
    const QString sql = commandText_;
    // An empty definition, so apply copies no outputs and only sets return-value parameters.
    def = std::make_shared<const ProcedureDefinition>();
    if (connection_->pgSession()) pgRun = detail::makePgTextRun(sql, positional, keepRows);
    job = [sql, positional, keepRows](sqlite3* db, const std::atomic<bool>& cancelled) {
      return detail::runText(db, sql, positional, cancelled, keepRows);
    };
  } else {
    throw kv::AutomationError(adoerr::InvalidArgument,
                              QStringLiteral("The command type %1 is not supported; use 1 (text) or 4 (stored procedure).").arg(commandType_));
  }

  // On the asynchronous path apply may run after the command or the connection has been destroyed,
  // so both are held as QPointer and checked before use.
  QPointer<Command> self(this);
  QPointer<Connection> connection(connection_.data());
  auto apply = [self, def, connection](const Connection::Outcome& o) {
    // A failed call may mean the catalogue changed: its definitions are read again.
    if (o.error && connection) connection->forgetProcedures();
    // The outputs of a failed call stay as they were, as when it is waited for.
    if (!self || o.error) return;
    // Outputs are copied by index: o.parameterValues[i] belongs to def->parameters[i], and only
    // output and input/output values are written back, to the caller's parameter of the same name.
    for (std::size_t i = 0; i < def->parameters.size() && i < o.parameterValues.size(); ++i) {
      const ProcedureParameter& d = def->parameters[i];
      if (d.direction == adParamOutput || d.direction == adParamInputOutput) {
        if (Parameter* p = self->parameters_.find(d.name)) p->setValue(o.parameterValues[i]);
      }
    }
    for (int i = 0; i < self->parameters_.count(); ++i) {
      Parameter& p = self->parameters_.item(i);
      // Every return-value parameter the caller holds gets the same return value.
      if (p.direction() == adParamReturnValue) p.setValue(o.returnValue);
    }
  };

  if (pgRun) {
    if (async) {
      // The result arrives later through the connection's ExecuteComplete, after apply has filled
      // the parameters.
      connection_->startAsyncPg(std::move(pgRun), commandTimeout_, this, apply);
      return nullptr;
    }
    try {
      connection_->runSyncPg(*pgRun, commandTimeout_);
    } catch (const kv::AutomationError&) {
      // A synchronous failure clears the procedure cache as apply does for an asynchronous one;
      // apply is not called, so the outputs keep their old values.
      connection_->forgetProcedures();
      throw;
    }
    const Connection::Outcome& o = pgRun->outcome;
    apply(o);
    if (recordsAffected) *recordsAffected = o.recordsAffected;
    // A run without rows gives a new, closed recordset, never null.
    return o.results.empty() ? Recordset::create() : o.results.front();
  }
  if (async) {
    connection_->startAsync(std::move(job), commandTimeout_, this, apply);
    return nullptr;
  }
  Connection::Outcome o;
  try {
    o = connection_->runSync(job, commandTimeout_);
  } catch (const kv::AutomationError&) {
    connection_->forgetProcedures();
    throw;
  }
  apply(o);
  if (recordsAffected) *recordsAffected = o.recordsAffected;
  if (o.results.empty()) return Recordset::create();
  return o.results.front();
}

}  // namespace kv::ado
