#pragma once
// The rate source's use of the common service object "Vestrel.Tessor": log, message
// boxes, settings sections and grid layouts. One object per thread, created by ProgID
// on first use and kept for the life of the process; every call is late bound.
//
// Settings sections are SettingsRoot() followed directly by the section name
// ("Reuters Rate\Window"); grid layouts take the bare section name.

#include <QObject>
#include <QString>

#include <memory>

#include "automation/value.h"

namespace kv::ostrel {

class Services {
 public:
  // The object of the calling thread; creating it can fail (429).
  static Services& instance();

  QString settingsRoot();
  // The stored value or the default. Failures give the default.
  kv::Value readSetting(const QString& section, const QString& key, const kv::Value& fallback);
  void writeSetting(const QString& section, const QString& key, const kv::Value& value);
  kv::Value readSection(const QString& section);  // throws on failure
  void storeGridLayout(QObject* grid, const QString& section);
  void loadGridLayout(QObject* grid, const QString& section);

  // Log lines never add a failure of their own.
  void storeMessageToLog(const QString& text);
  void storeErrorToLog(qint32 number, const QString& text);
  // A modal box: (1, 1, 1) for error reports, (2, 3, 1) for questions (2 = declined).
  int msgActivate(const QString& text, int buttons = 1, int icon = 1, int defaultButton = 1, QObject* owner = nullptr);

  // The log's file prefix.
  static constexpr const char* kLogName = "Ostrel_";

 private:
  Services();
  QObject* tessor();
  std::shared_ptr<QObject> tessor_;
};

}  // namespace kv::ostrel
