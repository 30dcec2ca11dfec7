#pragma once
// The asynchronous run of a report view's stored procedure on a connection of the
// view's own, so that the window stays responsive while the database works.
//
// One run at a time: starting a connection stops the pending run first (cancel
// through the database's interrupt, no event pumping), closes its connection and
// releases it. A completion of a stopped or replaced run never reaches the view;
// stop() is what a view calls when it is cleared or destroyed.
//
// A connection to the embedded database that is idle when its run is released is
// kept for the view's next run on the same connection string, as a pool of sessions
// would keep it, and closed after kIdleCloseMs without one (or when its database
// file was moved or replaced). It keeps its memory map of the database, so the next
// run reads pages mapped already instead of faulting each of them in again; closing
// it also unmaps the database, which holds up every thread of the process that
// touches new memory meanwhile. A server's connection closes kCloseDelayMs after its
// run.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ado/command.h"
#include "ado/connection.h"
#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT AsyncRun : public QObject {
  Q_OBJECT
 public:
  // The outcome of a run: the error the database reported (null on success) and the
  // first result set (null or closed when there is none).
  using Completion = std::function<void(kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result)>;
  using Parameters = std::vector<std::pair<QString, kv::Value>>;

  explicit AsyncRun(QObject* parent = nullptr);
  ~AsyncRun() override;

  // Stops a pending run (its completion is dropped), closes and releases the
  // connection, and closes a kept one. Safe to call at any time, also from inside a
  // completion.
  void stop();

  // Stops what runs and opens a new read-only, client-cursor connection on the given
  // connection string, or takes the one kept from the last run on it. Errors are
  // thrown; the connection is then released.
  void openConnection(const QString& connectionString);

  // Starts a stored procedure on the open connection: parameters from the catalogue,
  // then the given values by name. Errors are thrown (the connection stays open until
  // the next run or stop()).
  void execute(const QString& procedure, const Parameters& params, Completion done);

  // Releases the connection after a completion has been handled: kept for the next
  // run (the embedded database) or closed kCloseDelayMs later (a server); a
  // connection still running is closed at once.
  void release();
  // The connection kept for the next run, if any.
  kv::ado::Connection* keptConnection() const { return kept_; }
  // How long a kept connection waits for the next run (tests shorten it).
  void setIdleCloseMs(int ms) { idleCloseMs_ = ms; }

  bool pending() const { return pending_; }
  kv::ado::Connection* connection() const { return connection_; }
  kv::ado::Command* command() const { return command_; }

  // Timeouts in seconds of the view's connection and command.
  static constexpr int kCommandTimeout = 1200;
  static constexpr int kConnectionTimeout = 600;
  // Milliseconds a server's idle connection stays open after its run before it is
  // closed, and a kept connection to the embedded database waits for the next run.
  static constexpr int kCloseDelayMs = 2000;
  static constexpr int kIdleCloseMs = 60000;

 private:
  void onComplete(quint64 generation, kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result);
  void dispose(kv::ado::Connection* connection);
  void closeKept();

  QPointer<kv::ado::Connection> connection_;
  QPointer<kv::ado::Connection> kept_;
  QTimer* keptTimer_ = nullptr;
  int idleCloseMs_ = kIdleCloseMs;
  QPointer<kv::ado::Command> command_;
  Completion done_;
  quint64 generation_ = 0;
  bool pending_ = false;
};

}  // namespace kv::analysis::views
