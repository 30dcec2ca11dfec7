#pragma once
// Commands: stored procedures from the database's catalogue (CommandType 4) or SQL
// text (CommandType 1).
//
// Parameters.Refresh reads the procedure's parameters from the catalogue: the
// return value first (index 0, "@RETURN_VALUE"), then the procedure's own in
// order. Parameters are found by name without regard to case; an unknown name is
// error 3265. A parameter left without a value takes the procedure's default; one
// without a default is an error. Output parameters and the return value are read
// back after the run. Each result set of the body is one recordset, chained through
// NextRecordset; all of them are client-side copies that outlive the connection.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "ado/catalogue.h"
#include "ado/connection.h"
#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_ado_export.h"

namespace kv::ado {

enum CommandTypeEnum : int {
  adCmdUnspecified = -1,
  adCmdText = 1,
  adCmdTable = 2,
  adCmdStoredProc = 4,
  adCmdUnknown = 8,
};

class Parameter {
 public:
  Parameter() = default;
  Parameter(QString name, DataType type, ParameterDirection direction, int size = 0, kv::Value value = {})
      : name_(std::move(name)), type_(type), direction_(direction), size_(size), value_(std::move(value)) {}
  const QString& name() const { return name_; }
  DataType type() const { return type_; }
  ParameterDirection direction() const { return direction_; }
  int size() const { return size_; }
  const kv::Value& value() const { return value_; }
  void setValue(const kv::Value& v) { value_ = v; }
  void setType(DataType t) { type_ = t; }
  void setDirection(ParameterDirection d) { direction_ = d; }
  void setSize(int s) { size_ = s; }

 private:
  QString name_;
  DataType type_ = adVariant;
  ParameterDirection direction_ = adParamInput;
  int size_ = 0;
  kv::Value value_;
};

class Command;

class KV_ADO_EXPORT Parameters {
 public:
  explicit Parameters(Command* owner) : owner_(owner) {}
  // Reads the parameter list of the procedure from the catalogue (CommandType 4 and
  // an open active connection needed). Values set before are dropped.
  void refresh();
  int count() const { return static_cast<int>(items_.size()); }
  // By 0-based index or by name ('@' optional, without regard to case); 3265 when
  // there is none.
  Parameter& item(int index);
  Parameter& item(const QString& name);
  const Parameter& item(int index) const;
  const Parameter& item(const QString& name) const;
  Parameter& operator[](const QString& name) { return item(name); }
  Parameter& operator[](int index) { return item(index); }
  Parameter* find(const QString& name);
  const Parameter* find(const QString& name) const;
  void append(Parameter p);  // 3001 for a name already present
  void clear() { items_.clear(); }

 private:
  Command* owner_;
  std::vector<Parameter> items_;
};

class KV_ADO_EXPORT Command : public QObject {
  Q_OBJECT
 public:
  explicit Command(QObject* parent = nullptr);
  ~Command() override;

  int commandType() const { return commandType_; }
  void setCommandType(int type) { commandType_ = type; }
  QString commandText() const { return commandText_; }
  void setCommandText(const QString& text) { commandText_ = text; }
  int commandTimeout() const { return commandTimeout_; }  // seconds, 0 = none
  void setCommandTimeout(int seconds) { commandTimeout_ = seconds; }

  // A shared connection (not owned; it must outlive its use here) ...
  void setActiveConnection(Connection* connection);
  // ... or a connection string: the command opens a connection of its own at once.
  void setActiveConnection(const QString& connectionString);
  Connection* activeConnection() const { return connection_.data(); }

  Parameters& parameters() { return parameters_; }
  const Parameters& parameters() const { return parameters_; }

  // Runs the command. Returns the first result set (a closed recordset when the
  // run returned no rows); further ones through NextRecordset. With
  // adAsyncExecute the call returns null at once and the active connection raises
  // ExecuteComplete; output parameters are filled just before that.
  RecordsetPtr execute(long* recordsAffected = nullptr, int options = adOptionUnspecified);
  // Stops this command's pending asynchronous run.
  void cancel();
  // adStateClosed (idle) or adStateExecuting while an asynchronous run is pending.
  int state() const;

  // The procedure definition (CommandType 4); error when there is no such procedure.
  ProcedureDefinition definition() const;
  // The same, as the connection keeps it.
  std::shared_ptr<const ProcedureDefinition> sharedDefinition() const;

 private:

  int commandType_ = adCmdUnspecified;
  QString commandText_;
  int commandTimeout_ = 30;
  QPointer<Connection> connection_;
  Connection* ownConnection_ = nullptr;
  Parameters parameters_{this};
};

}  // namespace kv::ado
