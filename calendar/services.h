#pragma once
// The maker's objects the calendar library calls: the common service object
// "Vestrel.Tessor" (log, message box, settings store, grid layouts) and the dictionary
// object "Quendel.Lexorin" (connection string of the deal database, reference tables).
// Each exists once per thread, created on first use, and is reached by member name.
// A failing call raises into the calling routine.

#include <QObject>
#include <QString>

#include <memory>

#include "automation/value.h"
#include "kv_tamrio_export.h"

namespace kv::tamrio {

// The settings key of the calendar window's grid layout.
inline constexpr const char* kLayoutKey = "Calendar\\7E34C663-43BF-11d6-8AE5-0050228F1EE8";

class KV_TAMRIO_EXPORT Service {
 public:
  // The stored value as a single-precision number, or the default.
  static kv::Value ReadSetting(const QString& section, const QString& name, const kv::Value& defaultValue);
  static void WriteSetting(const QString& section, const QString& name, const kv::Value& value);
  // Order 1 ascending, 0 and -1 as the service object reads them.
  static void SortByColumn(std::int16_t order, QObject* grid, int column);
  static void SaveGridLayout(QObject* grid, const QString& key);
  static void RestoreGridLayout(QObject* grid, const QString& key);
  static QString SettingsRoot();
  // Shows a text; kind 3 for the library's error texts, 1 for the dictionary failure.
  static void MsgActivate(const QString& text, int kind);
  static void StoreMessageToLog(const QString& text);
  static void StoreErrorToLog(int number, const QString& text);
  static void CopyGridRows(QObject* grid);

  // The service object of this thread (created on first use; 429 when it cannot be).
  static QObject* object();
  // Replaces the service object of this thread (tests); null to create anew.
  static void setObject(std::shared_ptr<QObject> object);
};

// The dictionary object of this thread, or null when it could not be created.
KV_TAMRIO_EXPORT QObject* Dictionary();
// Creates the dictionary object when there is none; a failure is shown with
// "Error activate dictionary object. " and the error, and the caller goes on.
KV_TAMRIO_EXPORT void GetDictionary();
// Drops the dictionary object of this thread (tests).
KV_TAMRIO_EXPORT void resetDictionary();
// The connection string of the deal database, from the dictionary object (91 without
// one).
QString dictionaryConnectionString();

}  // namespace kv::tamrio
