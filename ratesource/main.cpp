// Ostrel: the rate source. Started by the session bus on the first creation of
// Ostrel.BaseClass; every creating client gets a BaseClass object with a rates window
// of its own, whose events travel back to that client. The process ends a while after
// its last object is released.
#include <QApplication>
#include <QTextStream>

#include "baseclass.h"
#include "components/dbus.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QStringLiteral("Ostrel"));
  QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3")
                                              .arg(kv::ostrel::BaseClass::kMajor)
                                              .arg(kv::ostrel::BaseClass::kMinor)
                                              .arg(kv::ostrel::BaseClass::kRevision));
  kv::com::DBusServer server(QStringLiteral("Ostrel.BaseClass"), [] { return new kv::ostrel::BaseClass(); });
  server.setIdleExitMs(10000);
  if (!server.start()) {
    QTextStream(stderr) << "Ostrel: " << server.errorString() << "\n";
    return 1;
  }
  const int code = app.exec();
  server.close();  // nothing of the objects is left pending on the bus at exit
  return code;
}
