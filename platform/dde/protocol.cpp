#include "dde/protocol.h"

#include <QByteArray>
#include <QDBusMetaType>
#include <QList>

namespace kv::dde::protocol {

void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<QList<QByteArray>>();
    qDBusRegisterMetaType<QList<bool>>();
    qDBusRegisterMetaType<QList<uint>>();
    return true;
  }();
  (void)done;
}

QString encodeName(const QString& serviceName) {
  QString out;
  const QByteArray bytes = serviceName.toUpper().toUtf8();
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      out += QLatin1Char(c);
    } else {
      out += QStringLiteral("_%1").arg(u, 2, 16, QLatin1Char('0'));
    }
  }
  if (out.isEmpty()) out = QStringLiteral("_");
  return out;
}

QString busNameForService(const QString& serviceName) {
  return QStringLiteral("org.korvane.Dde.S") + encodeName(serviceName);
}

QString serverPathForService(const QString& serviceName) {
  return QStringLiteral("/dde/server/S") + encodeName(serviceName);
}

}  // namespace kv::dde::protocol
