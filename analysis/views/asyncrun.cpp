/*
 * Runs one stored procedure at a time asynchronously on a read-only connection with a client
 * cursor, and hands the result to a completion callback. openConnection opens a connection or
 * reuses a kept one, execute starts the call, and onComplete passes the result on only while the
 * generation counter still matches. As a result, stop or a later execute drops any late
 * completion. release keeps an idle SQLite connection open for reuse by the next openConnection
 * with the same string and disposes of any other.
 */
#include "analysis/views/asyncrun.h"

#include <QTimer>

namespace kv::analysis::views {

AsyncRun::AsyncRun(QObject* parent) : QObject(parent), keptTimer_(new QTimer(this)) {
  keptTimer_->setSingleShot(true);
  connect(keptTimer_, &QTimer::timeout, this, &AsyncRun::closeKept);
}

AsyncRun::~AsyncRun() { stop(); }

// Signals are detached first so that no completion from this connection reaches this object again.
void AsyncRun::dispose(kv::ado::Connection* connection) {
  if (!connection) return;
  connection->disconnect(this);
  const auto close = [connection] {
    // Cancels a pending statement through the database's interrupt and waits for the
    // worker without running the event loop; the handle is closed off this thread.
    connection->closeInBackground();
    // The connection may be the sender of the completion being handled.
    connection->deleteLater();
  };
  // A busy connection is closed at once, which cancels its statement.
  if (connection->state() & kv::ado::adStateExecuting) {
    close();
    return;
  }
  // An idle connection closes a little later: the window lays out the rows of the
  // run just done meanwhile.
  QTimer::singleShot(kCloseDelayMs, connection, close);
}

void AsyncRun::closeKept() {
  keptTimer_->stop();
  kv::ado::Connection* c = kept_.data();
  // kept_ is cleared before closing, so any call made during the close finds no kept connection.
  kept_ = nullptr;
  if (!c) return;
  c->closeInBackground();
  c->deleteLater();
}

void AsyncRun::stop() {
  // Raising the generation makes onComplete ignore any completion still queued for the run being
  // stopped.
  ++generation_;
  pending_ = false;
  done_ = nullptr;
  dispose(connection_.data());
  connection_ = nullptr;
  closeKept();
}

void AsyncRun::release() {
  kv::ado::Connection* c = connection_.data();
  connection_ = nullptr;
  // Only an open SQLite connection outside a transaction is kept; anything else is disposed of.
  if (c && c->engine() == kv::ado::Engine::SQLite && c->state() == kv::ado::adStateOpen && !c->inTransaction()) {
    closeKept();
    c->disconnect(this);
    kept_ = c;
    keptTimer_->start(idleCloseMs_);
    return;
  }
  dispose(c);
}

void AsyncRun::openConnection(const QString& connectionString) {
  // The kept connection serves the same database file only.
  kv::ado::Connection* kept = kept_.data();
  const bool reuse = kept && kept->connectionString() == connectionString && kept->state() == kv::ado::adStateOpen &&
                     !kept->databaseFileMoved();
  // kept_ is cleared before stop() so that stop's closeKept does not close the connection about to
  // be reused.
  if (reuse) {
    kept_ = nullptr;
    keptTimer_->stop();
  }
  stop();
  if (reuse) {
    connection_ = kept;
    return;
  }
  auto* c = new kv::ado::Connection(this);
  try {
    c->setCommandTimeout(kCommandTimeout);
    c->setConnectionTimeout(kConnectionTimeout);
    c->setMode(kv::ado::adModeRead);
    c->setCursorLocation(kv::ado::adUseClient);
    c->setConnectionString(connectionString);
    c->open(QString(), QString(), QString(), kv::ado::adOptionUnspecified);
  } catch (...) {
    // A connection that fails to open is deleted and the error goes to the caller; connection_
    // stays null after the stop() above.
    delete c;
    throw;
  }
  connection_ = c;
}

void AsyncRun::execute(const QString& procedure, const Parameters& params, Completion done) {
  if (!connection_) throw kv::AutomationError(kv::ado::dberr::ConnectionInvalid, QStringLiteral("No connection is open."));
  delete command_.data();
  auto* cmd = new kv::ado::Command(this);
  command_ = cmd;
  cmd->setCommandType(kv::ado::adCmdStoredProc);
  cmd->setCommandText(procedure);
  cmd->setCommandTimeout(kCommandTimeout);
  cmd->setActiveConnection(connection_.data());
  // Refresh loads the procedure's parameter list, so the names in params are looked up in that
  // list.
  cmd->parameters().refresh();
  for (const auto& [name, value] : params) cmd->parameters()[name].setValue(value);

  const quint64 generation = ++generation_;
  // Handlers left over from earlier runs on this connection carry older generation numbers and are
  // ignored by onComplete.
  connect(connection_.data(), &kv::ado::Connection::ExecuteComplete, this,
          [this, generation](long, kv::ado::ErrorPtr error, int, kv::ado::Command*, kv::ado::RecordsetPtr result,
                             kv::ado::Connection*) { onComplete(generation, std::move(error), std::move(result)); });
  done_ = std::move(done);
  pending_ = true;
  try {
    cmd->execute(nullptr, kv::ado::adAsyncExecute);
  } catch (...) {
    // A call that fails to start rolls back its state and disconnects the handler, so the callback
    // never runs.
    pending_ = false;
    done_ = nullptr;
    connection_->disconnect(this);
    throw;
  }
}

void AsyncRun::onComplete(quint64 generation, kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result) {
  if (generation != generation_ || !pending_) return;  // stopped or replaced
  pending_ = false;
  // done_ is moved out before the call, so the callback can call execute or stop without replacing
  // the callback that is running.
  Completion done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(error), std::move(result));
}

}  // namespace kv::analysis::views
