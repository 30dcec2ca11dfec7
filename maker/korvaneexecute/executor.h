#pragma once
// KorvaneExecute: the maker's asynchronous stored-procedure executor.
//
// One ExecuteManager per thread, created on first use by ProgID
// "KorvaneExecute.ExecuteManager" (so creation can fail like any other outside
// object). GetCommand hands out an ExecuteCommand for a stored procedure: the
// command opens a connection of its own to the deal database and reads the
// procedure's parameters at once; AddParameter sets named inputs; Start runs the
// procedure on a worker thread and returns at once.
//
// Completion: every started command raises ExComplete exactly once, on the thread
// that owns it, through its event queue: with the procedure's result sets when it
// finished, with no result set (and ErrorInfo filled) when it failed or was
// cancelled. Cancel interrupts the running statement and waits for the worker
// without running the event loop; its ExComplete (a failure) is posted, never
// raised inside Cancel, so a caller that drops the command right after Cancel never
// hears of it. A command destroyed while it runs is stopped and raises nothing.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <vector>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_korvaneexecute_export.h"

namespace kv::ado {
class Command;
class Connection;
}  // namespace kv::ado

namespace kv::korvaneexecute {

// The result sets of a run, in the order the procedure returned them.
using RecordsetList = QList<kv::ado::RecordsetPtr>;

// What ended a run that failed: number, text, and three texts for the log.
struct ErrorRecord {
  std::int32_t number = 0;
  QString description;
  QString source;     // "KorvaneExecute"
  QString procedure;  // the procedure that ran
  QString time;       // when the run ended, ISO date and time
};

class KV_KORVANEEXECUTE_EXPORT ExecuteCommand : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Name READ Name)
  Q_PROPERTY(kv::Value ErrorInfo READ ErrorInfo)
  Q_PROPERTY(bool Running READ Running)

 public:
  ~ExecuteCommand() override;

  QString Name() const { return name_; }
  bool Running() const { return running_; }

  // One named input of the procedure ('@' optional, without regard to case). An
  // unknown name is 3265, a value that does not convert to the parameter's type
  // 3421; the parameter then keeps what it had.
  Q_INVOKABLE void AddParameter(const QString& name, const kv::Value& value);

  // Starts the procedure and returns at once (Empty). Errors found before the run
  // starts (a run still pending, a required parameter missing) are thrown and
  // nothing is started; everything later comes back through ExComplete.
  Q_INVOKABLE kv::Value Start();

  // Stops a run that has not completed; nothing happens when none runs.
  Q_INVOKABLE void Cancel();

  // The failure that ended the last run, as a 1-D array (0 To 4): number, text,
  // source, procedure, time. Number 0 and empty texts when the run succeeded.
  kv::Value ErrorInfo() const;
  const ErrorRecord& errorRecord() const { return error_; }

  // The parameters after the last run: a 1-D array of records (0 To 2): name,
  // value, direction.
  kv::Value parameterValues() const;

 signals:
  // GetParameters: the parameters after the run (parameterValues()); Recordsets:
  // the result sets, none when the run failed.
  void ExComplete(const kv::Value& GetParameters, const kv::korvaneexecute::RecordsetList& Recordsets);

 private:
  friend class ExecuteManager;
  // On an open connection (the command takes it over).
  ExecuteCommand(const QString& procedure, kv::ado::Connection* connection);
  // Hands the connection back when it is idle and open (nullptr otherwise); the
  // command can run no more.
  kv::ado::Connection* takeConnection();
  void onComplete(const std::shared_ptr<const kv::AutomationError>& error, const kv::ado::RecordsetPtr& first);
  // Stops a pending run for good: no completion is raised after this.
  void stop();

  QString name_;
  kv::ado::Connection* connection_ = nullptr;  // child
  kv::ado::Command* command_ = nullptr;        // child
  bool running_ = false;
  bool dropped_ = false;
  ErrorRecord error_;
};

class KV_KORVANEEXECUTE_EXPORT ExecuteManager : public QObject {
  Q_OBJECT
  // The deal database the commands connect to; the user context's when empty.
  Q_PROPERTY(QString ConnectionString READ ConnectionString WRITE setConnectionString)

 public:
  static constexpr const char* kProgId = "KorvaneExecute.ExecuteManager";

  ExecuteManager();
  ~ExecuteManager() override;

  // Registers the class under its ProgID in the component registry (once).
  static void registerClass();
  // The manager of the calling thread, created by ProgID on first use. A manager
  // that cannot be created raises 429 and is tried again on the next call.
  static ExecuteManager& forThread();
  // Drops the calling thread's manager (and with it the commands it holds).
  static void resetForThread();

  QString ConnectionString() const { return connectionString_; }
  void setConnectionString(const QString& text) { connectionString_ = text; }

  // A new command for the named procedure, kept by the manager under that name
  // until ReleaseCommand. Connection and parameter errors are thrown.
  std::shared_ptr<ExecuteCommand> GetCommand(const QString& procedure);
  // Drops the commands of that name that do not run (a command still running for
  // another caller is kept). True when one was dropped.
  Q_INVOKABLE bool ReleaseCommand(const kv::Value& procedure);
  // Commands held under a name (tests, diagnostics).
  int commandCount(const QString& procedure) const;
  // Open connections kept for the next commands (tests, diagnostics).
  int idleConnections() const;

 private:
  // An open connection to the database: one a released command left, or a new one.
  kv::ado::Connection* connection(const QString& connectionString);
  void keep(kv::ado::Connection* connection);

  QString connectionString_;
  // Connections released commands left open, at most a few per connection string.
  std::map<QString, std::vector<std::unique_ptr<kv::ado::Connection>>> idle_;
  std::map<QString, std::vector<std::shared_ptr<ExecuteCommand>>> commands_;  // key: lower-case name
};

}  // namespace kv::korvaneexecute

Q_DECLARE_METATYPE(kv::korvaneexecute::RecordsetList)
