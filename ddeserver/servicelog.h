#pragma once
// The log and message box the DDE server uses: the calls it makes of the common
// service object. The default writes to a log file in the user's data folder; the
// server switches to the common service object when it is available.

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "kv_kmdde_export.h"

namespace kv::kmdde {

class ServiceLog {
 public:
  virtual ~ServiceLog() = default;
  virtual void setLogFileName(const QString& name) = 0;
  virtual void storeMessageToLog(const QString& text) = 0;
  virtual void storeErrorToLog(std::int32_t number, const QString& text) = 0;
  // A modal message; returns the button pressed (2 = declined).
  virtual int msgActivate(const QString& text, int kind, int buttons, int icon) = 0;
};

// Lines "yyyy-MM-dd hh:mm:ss.zzz [INFO|ERROR n] text" in
// <data folder>/Korvane/logs/<log name>.log; a message box shows the text.
class KV_KMDDE_EXPORT FileServiceLog : public ServiceLog {
 public:
  void setLogFileName(const QString& name) override;
  void storeMessageToLog(const QString& text) override;
  void storeErrorToLog(std::int32_t number, const QString& text) override;
  int msgActivate(const QString& text, int kind, int buttons, int icon) override;
  QString filePath() const;

 private:
  void write(const QString& line);
  QString name_ = QStringLiteral("KorvaneDDE");
};

// The common service object "Vestrel.Tessor", reached by member name.
class TessorLog : public ServiceLog {
 public:
  explicit TessorLog(std::shared_ptr<QObject> tessor) : tessor_(std::move(tessor)) {}
  // Naming the log is part of creating a server object: a refusal is that creation's
  // failure.
  void setLogFileName(const QString& name) override;
  // Log lines and messages of the error paths never add a failure of their own.
  void storeMessageToLog(const QString& text) override;
  void storeErrorToLog(std::int32_t number, const QString& text) override;
  int msgActivate(const QString& text, int kind, int buttons, int icon) override;

 private:
  std::shared_ptr<QObject> tessor_;
};

// The log the server's objects use: the common service object of the thread, created
// on first use and kept for the life of the process. Throws when it cannot be created.
std::shared_ptr<ServiceLog> createServiceLog();

}  // namespace kv::kmdde
