#pragma once
// The current logon of the process. The login object publishes it when a user has
// logged on, and the maker's other libraries loaded into the same process (the
// dictionary object, the restart helper) read it from here. It never leaves the
// process.

#include <QCoreApplication>
#include <QString>
#include <QVariant>

namespace kv::marlowin {

inline constexpr const char* kLogonConnectionProperty = "kv.logon.connection";
inline constexpr const char* kLogonUserProperty = "kv.logon.user";

inline void publishLogon(const QString& connectionString, const QString& userName) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->setProperty(kLogonConnectionProperty, connectionString);
    app->setProperty(kLogonUserProperty, userName);
  }
}

inline void clearLogon() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->setProperty(kLogonConnectionProperty, QVariant());
    app->setProperty(kLogonUserProperty, QVariant());
  }
}

inline QString currentConnectionString() {
  QCoreApplication* app = QCoreApplication::instance();
  return app ? app->property(kLogonConnectionProperty).toString() : QString();
}

inline QString currentUserName() {
  QCoreApplication* app = QCoreApplication::instance();
  return app ? app->property(kLogonUserProperty).toString() : QString();
}

}  // namespace kv::marlowin
