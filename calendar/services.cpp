/*
 * Wraps two per-thread automation objects. Every Service member forwards its arguments, packed as
 * kv::Value, to the same-named member or property of the service object, which object() creates on
 * first use. Only GetDictionary creates the dictionary object, and it shows a failure instead of
 * raising it. After such a failure Dictionary() returns null and dictionaryConnectionString
 * raises, so GetDictionary must run first on each thread.
 */
#include "calendar/services.h"

#include "automation/error.h"
#include "components/component.h"
#include "components/dispatch.h"

namespace kv::tamrio {

namespace {

using kv::com::call;

// One pointer per thread, so each thread creates and holds its own objects; resetting a pointer
// makes the next use create the object anew.
thread_local std::shared_ptr<QObject> g_service;
thread_local std::shared_ptr<QObject> g_dictionary;

kv::Value grid(QObject* g) { return kv::Value::object(g); }

}  // namespace

QObject* Service::object() {
  if (!g_service) g_service = kv::com::createObject(QStringLiteral("Vestrel.Tessor"));
  return g_service.get();
}

void Service::setObject(std::shared_ptr<QObject> object) { g_service = std::move(object); }

kv::Value Service::ReadSetting(const QString& section, const QString& name, const kv::Value& defaultValue) {
  // The default goes through as the fourth argument, and the answer is converted to single
  // precision whatever the store held, so an integer setting comes back as a float.
  const kv::Value v = call(object(), QStringLiteral("ReadSetting"),
                           {kv::Value(section), kv::Value(name), kv::Value(std::int32_t(0)), defaultValue});
  return kv::Value(v.toSingle());
}

void Service::WriteSetting(const QString& section, const QString& name, const kv::Value& value) {
  // The value is written as single precision too, the same form ReadSetting returns.
  call(object(), QStringLiteral("WriteSetting"), {kv::Value(section), kv::Value(name), kv::Value(value.toSingle())});
}

void Service::SortByColumn(std::int16_t order, QObject* g, int column) {
  call(object(), QStringLiteral("SortByColumn"), {kv::Value(order), grid(g), kv::Value(std::int32_t(column))});
}

void Service::SaveGridLayout(QObject* g, const QString& key) {
  call(object(), QStringLiteral("SaveGridLayout"), {grid(g), kv::Value(key)});
}

void Service::RestoreGridLayout(QObject* g, const QString& key) {
  call(object(), QStringLiteral("RestoreGridLayout"), {grid(g), kv::Value(key)});
}

QString Service::SettingsRoot() { return kv::com::getProperty(object(), QStringLiteral("SettingsRoot")).toString(); }

void Service::MsgActivate(const QString& text, int kind) {
  call(object(), QStringLiteral("MsgActivate"),
       {kv::Value(text), kv::Value(std::int16_t(kind)), kv::Value(std::int16_t(1)), kv::Value(std::int16_t(1)),
        kv::Value::nothing(), kv::Value(QString()), kv::Value(std::int32_t(-1)), kv::Value(std::int32_t(-1))});
}

void Service::StoreMessageToLog(const QString& text) { call(object(), QStringLiteral("StoreMessageToLog"), {kv::Value(text)}); }

void Service::StoreErrorToLog(int number, const QString& text) {
  call(object(), QStringLiteral("StoreErrorToLog"), {kv::Value(std::int32_t(number)), kv::Value(text)});
}

void Service::CopyGridRows(QObject* g) { call(object(), QStringLiteral("CopyGridRows"), {grid(g), kv::Value(true)}); }

QObject* Dictionary() { return g_dictionary.get(); }

void GetDictionary() {
  // An existing object is kept. A failed creation leaves the pointer empty, so the next call tries
  // again.
  if (g_dictionary) return;
  try {
    g_dictionary = kv::com::createObject(QStringLiteral("Quendel.Lexorin"));
  } catch (const kv::AutomationError& e) {
    // The error is shown through the service object inside kv::Steps, and nothing is rethrown to
    // the caller.
    kv::Steps()([&] {
      Service::MsgActivate(QStringLiteral("Error activate dictionary object. Error Number %1.\r\n%2").arg(e.number()).arg(e.description()),
                           1);
    });
  }
}

void resetDictionary() { g_dictionary.reset(); }

QString dictionaryConnectionString() {
  if (!g_dictionary) kv::raise(kv::err::ObjectVariableNotSet, QStringLiteral("There is no dictionary object."));
  return kv::com::getProperty(g_dictionary.get(), QStringLiteral("dic_ConnectionString")).toString();
}

}  // namespace kv::tamrio
