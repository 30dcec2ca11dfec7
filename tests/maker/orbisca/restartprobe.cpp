// A stand-in for a program that restarts itself through the restart helper, as the
// dictionary refresh does. Each run appends one line "<run>|<bus id>" to a report
// file ("no bus (why)" when the session bus cannot be reached).
//   kv_restart_probe REPORT            first run: report, restart, end
//   kv_restart_probe /Restart=@FILE    the restarted run: report (the file names it), end
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QFile>
#include <QThread>

#include "orbisca/renfal.h"

namespace {

QString busId() {
  // What failed goes with "no bus", so that a failed run tells which step it was.
  auto noBus = [](const QDBusError& e) {
    return QStringLiteral("no bus (%1: %2)").arg(e.name(), e.message().simplified());
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return noBus(bus.lastError());
  const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
      QStringLiteral("GetId")), QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString() : noBus(QDBusError(reply));
}

void report(const QString& file, const QString& run) {
  QFile f(file);
  if (f.open(QIODevice::Append)) f.write((run + QLatin1Char('|') + busId() + QLatin1Char('\n')).toUtf8());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString arg = app.arguments().value(1);
  const QString prefix = QStringLiteral("/Restart=@");
  if (arg.startsWith(prefix)) {
    QString file;
    if (!kv::orbisca::takeHandoverFile(arg.mid(prefix.size()), &file)) return 3;
    report(file, QStringLiteral("restarted"));
    return 0;
  }
  report(arg, QStringLiteral("first"));
  kv::orbisca::Renfal helper;
  kv::Value handover(arg), program(QCoreApplication::applicationFilePath()), pid(static_cast<std::int64_t>(QCoreApplication::applicationPid()));
  if (!helper.RestartProcess(handover, program, pid)) return 2;
  QThread::msleep(300);
  return 0;
}
