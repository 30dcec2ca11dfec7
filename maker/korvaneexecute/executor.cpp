/*
 * Runs stored procedures asynchronously and pools their connections per thread. Each
 * ExecuteCommand owns one connection and a command whose parameter definitions are read at
 * construction. Start runs the command asynchronously, and the connection's ExecuteComplete, or a
 * queued emission from Cancel, ends in ExComplete carrying the parameter values and the
 * recordsets. The thread's ExecuteManager hands out commands as shared pointers whose deleter
 * takes the connection back into an idle pool keyed by connection string. commands_ keeps each
 * command alive under its procedure name until ReleaseCommand drops the ones that are not running.
 */
#include "korvaneexecute/executor.h"

#include <QDateTime>

#include <mutex>

#include "ado/catalogue.h"
#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "components/component.h"

namespace kv::korvaneexecute {

namespace {

// Seconds a procedure may run before the database stops it, and the busy wait of
// the command's connection.
constexpr int kCommandTimeout = 1200;
constexpr int kConnectionTimeout = 600;

// Command keys ignore case and surrounding spaces, so " MyProc " and "myproc" share one entry.
QString key(const QString& procedure) { return procedure.trimmed().toLower(); }

ErrorRecord record(const kv::AutomationError& e, const QString& procedure) {
  ErrorRecord r;
  r.number = e.number();
  r.description = e.description();
  r.source = QStringLiteral("KorvaneExecute");
  r.procedure = procedure;
  // Stores the time the record was made, in ISO text form.
  r.time = QDateTime::currentDateTime().toString(Qt::ISODate);
  return r;
}

}  // namespace

// --- ExecuteCommand ----------------------------------------------------------------

ExecuteCommand::ExecuteCommand(const QString& procedure, kv::ado::Connection* connection) : name_(procedure.trimmed()) {
  qRegisterMetaType<kv::korvaneexecute::RecordsetList>();
  connection_ = connection;
  // The command takes ownership of the connection. takeConnection is the only way to get it back.
  connection_->setParent(this);
  command_ = new kv::ado::Command(this);
  command_->setCommandType(kv::ado::adCmdStoredProc);
  command_->setCommandText(name_);
  command_->setCommandTimeout(kCommandTimeout);
  command_->setActiveConnection(connection_);
  // Reads the procedure's parameters, so AddParameter can find each one by name and read its type,
  // size and direction.
  command_->parameters().refresh();
  connect(connection_, &kv::ado::Connection::ExecuteComplete, this,
          [this](long, kv::ado::ErrorPtr error, int, kv::ado::Command*, kv::ado::RecordsetPtr first, kv::ado::Connection*) {
            onComplete(error, first);
          });
}

ExecuteCommand::~ExecuteCommand() { stop(); }

kv::ado::Connection* ExecuteCommand::takeConnection() {
  stop();
  kv::ado::Connection* c = connection_;
  // A connection that is not open is not handed out for reuse. It stays owned by the command and
  // is destroyed with it.
  if (!c || c->state() != kv::ado::adStateOpen) return nullptr;
  // Disconnects before handing the connection out, so its later completions no longer reach this
  // command.
  c->disconnect(this);
  c->setParent(nullptr);
  connection_ = nullptr;
  return c;
}

void ExecuteCommand::stop() {
  // A run still pending is stopped; its completion is dropped by the connection,
  // and nothing posted before reaches anyone.
  dropped_ = true;
  if (running_ && connection_) connection_->cancel();
  running_ = false;
}

void ExecuteCommand::AddParameter(const QString& name, const kv::Value& value) {
  kv::ado::Parameter& p = command_->parameters()[name];
  kv::ado::ProcedureParameter def;
  def.name = p.name();
  def.type = p.type();
  def.size = p.size();
  def.direction = p.direction();
  // The value is converted to the parameter's declared type. The procedure name is passed as well.
  p.setValue(kv::ado::convertParameterValue(value, def, name_));
}

kv::Value ExecuteCommand::Start() {
  if (running_)
    throw kv::AutomationError(kv::ado::dberr::StillExecuting,
                              QStringLiteral("The procedure %1 is still running.").arg(name_));
  // Each run starts with a cleared error record, so ErrorInfo reports only the latest run.
  error_ = {};
  command_->execute(nullptr, kv::ado::adAsyncExecute);
  running_ = true;
  return {};
}

void ExecuteCommand::Cancel() {
  if (!running_) return;
  // Interrupts the statement and joins the worker; the run's own completion is
  // dropped by the connection, so the one posted here is the only one.
  connection_->cancel();
  running_ = false;
  // A cancelled run reports a Cancelled record, which ErrorInfo can read once the queued
  // ExComplete arrives.
  error_ = record(kv::AutomationError(kv::ado::dberr::Cancelled, QStringLiteral("Operation cancelled.")), name_);
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The emission is queued, so ExComplete reaches the caller after Cancel has returned,
        // never inside it.
        if (!dropped_) emit ExComplete(parameterValues(), RecordsetList());
      },
      Qt::QueuedConnection);
}

void ExecuteCommand::onComplete(const std::shared_ptr<const kv::AutomationError>& error,
                                const kv::ado::RecordsetPtr& first) {
  // A completion after Cancel or stop finds running_ false or dropped_ set and is discarded.
  if (!running_ || dropped_) return;
  running_ = false;
  RecordsetList sets;
  if (error) {
    error_ = record(*error, name_);
  } else {
    // Collects the first recordset and each following one until nextRecordset returns none. A
    // failed run reports no recordsets.
    for (kv::ado::RecordsetPtr rs = first; rs; rs = rs->nextRecordset()) sets.push_back(rs);
  }
  emit ExComplete(parameterValues(), sets);
}

kv::Value ExecuteCommand::ErrorInfo() const {
  // Returns a five-element array with bounds 0..4 holding number, description, source, procedure
  // and time. Before any failure these fields are default values.
  kv::Array a(0, 4);
  a.at(0) = kv::Value(error_.number);
  a.at(1) = kv::Value(error_.description);
  a.at(2) = kv::Value(error_.source);
  a.at(3) = kv::Value(error_.procedure);
  a.at(4) = kv::Value(error_.time);
  return kv::Value(std::move(a));
}

kv::Value ExecuteCommand::parameterValues() const {
  const kv::ado::Parameters& ps = command_->parameters();
  // Each row is [name, value, direction]. A procedure with no parameters gives bounds 0..-1.
  kv::Array out(0, ps.count() - 1);
  for (int i = 0; i < ps.count(); ++i) {
    kv::Array rec(0, 2);
    rec.at(0) = kv::Value(ps.item(i).name());
    rec.at(1) = ps.item(i).value();
    rec.at(2) = kv::Value(static_cast<std::int32_t>(ps.item(i).direction()));
    out.at(i) = kv::Value(std::move(rec));
  }
  return kv::Value(std::move(out));
}

// --- ExecuteManager ----------------------------------------------------------------

ExecuteManager::ExecuteManager() = default;
ExecuteManager::~ExecuteManager() {
  // The commands first: those left open hand their connections back, which then
  // close with the rest.
  commands_.clear();
  idle_.clear();
}

void ExecuteManager::registerClass() {
  // The factory is registered once per process, however many threads ask.
  static std::once_flag once;
  std::call_once(once, [] {
    kv::com::Registry::instance().registerFactory(QString::fromLatin1(kProgId), [] { return new ExecuteManager; });
  });
}

namespace {

std::shared_ptr<QObject>& threadManager() {
  // Each thread caches its own manager, so connections and commands are never shared between
  // threads.
  thread_local std::shared_ptr<QObject> manager;
  return manager;
}

}  // namespace

ExecuteManager& ExecuteManager::forThread() {
  std::shared_ptr<QObject>& cached = threadManager();
  if (!cached) {
    registerClass();
    std::shared_ptr<QObject> created = kv::com::createObject(QString::fromLatin1(kProgId));
    // The registry may hold another factory under the same id. Anything that is not an
    // ExecuteManager raises CannotCreateObject and is not cached.
    if (!qobject_cast<ExecuteManager*>(created.get()))
      throw kv::AutomationError(kv::err::CannotCreateObject,
                                QStringLiteral("Cannot create object '%1': the class is not the executor.")
                                    .arg(QString::fromLatin1(kProgId)));
    cached = std::move(created);
  }
  return *static_cast<ExecuteManager*>(cached.get());
}

// Drops this thread's cached manager. The next forThread call creates a new one.
void ExecuteManager::resetForThread() { threadManager().reset(); }

kv::ado::Connection* ExecuteManager::connection(const QString& connectionString) {
  auto it = idle_.find(connectionString);
  if (it != idle_.end() && !it->second.empty()) {
    // The most recently returned idle connection is reused first, and the caller now owns it.
    kv::ado::Connection* c = it->second.back().release();
    it->second.pop_back();
    return c;
  }
  // The unique_ptr frees the new connection if open throws.
  auto c = std::make_unique<kv::ado::Connection>();
  c->setCommandTimeout(kCommandTimeout);
  c->setConnectionTimeout(kConnectionTimeout);
  c->setMode(kv::ado::adModeRead);
  c->setCursorLocation(kv::ado::adUseClient);
  c->open(connectionString);
  return c.release();
}

void ExecuteManager::keep(kv::ado::Connection* connection) {
  std::unique_ptr<kv::ado::Connection> c(connection);
  // Idle connections are grouped by the string the connection itself reports.
  auto& list = idle_[c->connectionString()];
  // A few are enough for the windows of one thread; the others close.
  if (list.size() < 4) list.push_back(std::move(c));
}

int ExecuteManager::idleConnections() const {
  // Sums the idle connections across all connection strings.
  int n = 0;
  for (const auto& [text, list] : idle_) n += static_cast<int>(list.size());
  return n;
}

std::shared_ptr<ExecuteCommand> ExecuteManager::GetCommand(const QString& procedure) {
  const QString text =
      connectionString_.isEmpty() ? kv::analysisservices::UserContext::instance().ConnectionString() : connectionString_;
  kv::ado::Connection* c = connection(text);
  // A command that cannot be made takes the connection with it.
  ExecuteCommand* raw = new ExecuteCommand(procedure, c);
  // The last holder may drop the command inside its own ExComplete: the run is
  // stopped at once, its connection kept for the next command, and the object
  // deleted once the emission has returned.
  QPointer<ExecuteManager> self(this);
  std::shared_ptr<ExecuteCommand> cmd(raw, [self](ExecuteCommand* dropped) {
    kv::ado::Connection* kept = dropped->takeConnection();
    if (kept && self) self->keep(kept);
    else delete kept;
    // deleteLater is used because the last holder may drop the command while its own ExComplete is
    // still being emitted.
    dropped->deleteLater();
  });
  // The manager keeps its own reference, so the command outlives the caller's copy until
  // ReleaseCommand.
  commands_[key(procedure)].push_back(cmd);
  return cmd;
}

bool ExecuteManager::ReleaseCommand(const kv::Value& procedure) {
  auto it = commands_.find(key(procedure.toStringOr()));
  if (it == commands_.end()) return false;
  auto& list = it->second;
  const auto before = list.size();
  // Only commands that are not running are removed. Running ones stay in the list.
  std::erase_if(list, [](const std::shared_ptr<ExecuteCommand>& c) { return !c->Running(); });
  // Returns true if at least one command was removed. An empty list also removes its entry from
  // the map.
  const bool dropped = list.size() != before;
  if (list.empty()) commands_.erase(it);
  return dropped;
}

int ExecuteManager::commandCount(const QString& procedure) const {
  auto it = commands_.find(key(procedure));
  return it == commands_.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace kv::korvaneexecute
