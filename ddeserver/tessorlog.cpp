/*
 * Sends log messages and prompts to an automation object through kv::com calls. createServiceLog
 * creates that object once per thread and wraps it in a TessorLog. The storing calls swallow
 * AutomationError, and msgActivate returns 1 when the call fails or its answer does not convert to
 * an integer.
 */
#include "components/component.h"
#include "components/dispatch.h"
#include "servicelog.h"

namespace kv::kmdde {

void TessorLog::setLogFileName(const QString& name) {
  // Errors from setting this property are not caught, so they reach the caller.
  kv::com::setProperty(tessor_.get(), QStringLiteral("LogFileName"), kv::Value(name));
}

void TessorLog::storeMessageToLog(const QString& text) {
  try {
    kv::com::call(tessor_.get(), QStringLiteral("StoreMessageToLog"), {kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

void TessorLog::storeErrorToLog(std::int32_t number, const QString& text) {
  try {
    kv::com::call(tessor_.get(), QStringLiteral("StoreErrorToLog"), {kv::Value(number), kv::Value(text)});
  } catch (const kv::AutomationError&) {
  }
}

int TessorLog::msgActivate(const QString& text, int kind, int buttons, int icon) {
  try {
    return kv::com::call(tessor_.get(), QStringLiteral("MsgActivate"),
                         {kv::Value(text), kv::Value(static_cast<std::int16_t>(kind)),
                          kv::Value(static_cast<std::int16_t>(buttons)), kv::Value(static_cast<std::int16_t>(icon))})
        .toInt32Or(1);
  } catch (const kv::AutomationError&) {
    return 1;
  }
}

std::shared_ptr<ServiceLog> createServiceLog() {
  thread_local std::shared_ptr<QObject> tessor;
  // The object is cached per thread, and a null result is created again on that thread's next
  // call.
  if (!tessor) tessor = kv::com::createObject(QStringLiteral("Vestrel.Tessor"));
  return std::make_shared<TessorLog>(tessor);
}

}  // namespace kv::kmdde
