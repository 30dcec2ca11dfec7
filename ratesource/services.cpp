/*
 * Passes the rate source's log lines, message boxes, settings and grid layouts to the service
 * object "Vestrel.Tessor" through late-bound calls. instance gives each thread its own Services,
 * and tessor creates the service object on the first call that needs it and sets its log file
 * name. Log calls swallow every AutomationError, readSetting and msgActivate answer a fallback on
 * failure, and the other calls let errors pass to the caller.
 */
#include "services.h"

#include "components/component.h"
#include "components/dispatch.h"

namespace kv::ostrel {

Services::Services() = default;

Services& Services::instance() {
  // One object per thread, kept until the thread ends; the constructor is private, so it is built
  // with new here.
  thread_local std::unique_ptr<Services> services;
  if (!services) services.reset(new Services());
  return *services;
}

QObject* Services::tessor() {
  // Created once; if createObject throws, tessor_ stays empty and the next call tries again.
  if (!tessor_) {
    tessor_ = kv::com::createObject(QStringLiteral("Vestrel.Tessor"));
    kv::com::setProperty(tessor_.get(), QStringLiteral("LogFileName"), kv::Value(QString::fromLatin1(kLogName)));
  }
  return tessor_.get();
}

// Not caught: a failure to create the object or to read the property reaches the caller.
QString Services::settingsRoot() {
  return kv::com::getProperty(tessor(), QStringLiteral("SettingsRoot")).toString();
}

kv::Value Services::readSetting(const QString& section, const QString& key, const kv::Value& fallback) {
  try {
    return kv::com::call(tessor(), QStringLiteral("ReadSetting"),
                         {kv::Value(section), kv::Value(key), kv::Value(std::int16_t(0)), fallback});
  } catch (const kv::AutomationError&) {
    return fallback;
  }
}

// Not caught, unlike readSetting: a failed write reaches the caller.
void Services::writeSetting(const QString& section, const QString& key, const kv::Value& value) {
  kv::com::call(tessor(), QStringLiteral("WriteSetting"), {kv::Value(section), kv::Value(key), value});
}

kv::Value Services::readSection(const QString& section) {
  return kv::com::call(tessor(), QStringLiteral("ReadSection"), {kv::Value(section)});
}

void Services::storeGridLayout(QObject* grid, const QString& section) {
  kv::com::call(tessor(), QStringLiteral("StoreGridLayout"), {kv::Value::object(grid), kv::Value(section)});
}

void Services::loadGridLayout(QObject* grid, const QString& section) {
  kv::com::call(tessor(), QStringLiteral("LoadGridLayout"), {kv::Value::object(grid), kv::Value(section)});
}

void Services::storeMessageToLog(const QString& text) {
  try {
    kv::com::call(tessor(), QStringLiteral("StoreMessageToLog"), {kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

void Services::storeErrorToLog(qint32 number, const QString& text) {
  try {
    kv::com::call(tessor(), QStringLiteral("StoreErrorToLog"), {kv::Value(number), kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

// The answer is the number the service returns, or 1 when it gives none that reads as a number.
int Services::msgActivate(const QString& text, int buttons, int icon, int defaultButton, QObject* owner) {
  try {
    return kv::com::call(tessor(), QStringLiteral("MsgActivate"),
                         {kv::Value(text), kv::Value(std::int16_t(buttons)), kv::Value(std::int16_t(icon)),
                          kv::Value(std::int16_t(defaultButton)), owner ? kv::Value::object(owner) : kv::Value::nothing(),
                          kv::Value(QString()), kv::Value(std::int32_t(-1)), kv::Value(std::int32_t(-1))})
        .toInt32Or(1);
  } catch (const kv::AutomationError&) {
    return buttons == 2 ? 2 : 1;  // a question nobody could answer is declined
  }
}

}  // namespace kv::ostrel
