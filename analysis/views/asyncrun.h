#pragma once
// The asynchronous run of a report view's stored procedure on a connection of the
// view's own, so that the window stays responsive while the database works.
//
// One run at a time: starting a connection stops the pending run first (cancel
// through the database's interrupt, no event pumping), closes its connection and
// releases it. A completion of a stopped or replaced run never reaches the view;
// stop() is what a view calls when it is cleared or destroyed.

#include <QObject>
#include <QPointer>
#include <QString>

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
  // connection. Safe to call at any time, also from inside a completion.
  void stop();

  // Stops what runs and opens a new read-only, client-cursor connection on the given
  // connection string. Errors are thrown; the connection is then released.
  void openConnection(const QString& connectionString);

  // Starts a stored procedure on the open connection: parameters from the catalogue,
  // then the given values by name. Errors are thrown (the connection stays open until
  // the next run or stop()).
  void execute(const QString& procedure, const Parameters& params, Completion done);

  // Releases the connection after a completion has been handled; it closes
  // kCloseDelayMs later (a connection still running is closed at once).
  void release();

  bool pending() const { return pending_; }
  kv::ado::Connection* connection() const { return connection_; }
  kv::ado::Command* command() const { return command_; }

  // Timeouts in seconds of the view's connection and command.
  static constexpr int kCommandTimeout = 1200;
  static constexpr int kConnectionTimeout = 600;
  // Milliseconds an idle connection stays open after its run before it is closed.
  static constexpr int kCloseDelayMs = 2000;

 private:
  void onComplete(quint64 generation, kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result);
  void dispose(kv::ado::Connection* connection);

  QPointer<kv::ado::Connection> connection_;
  QPointer<kv::ado::Command> command_;
  Completion done_;
  quint64 generation_ = 0;
  bool pending_ = false;
};

}  // namespace kv::analysis::views
