// KMDDEAPI: the DDE access server. Started by the session bus on the first creation
// of KMDDEAPI.CommonDDE; every creating client gets a CommonDDE object of its own,
// whose events travel back to that client. The process ends a while after its last
// object is released.
#include <QApplication>
#include <QTextStream>

#include "commondde.h"
#include "components/dbus.h"
#include "widgets/suiteicon.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // the lost-connection window needs a GUI
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QStringLiteral("KMDDEAPI"));
  QApplication::setWindowIcon(kv::widgets::suiteIcon());
  QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3")
                                              .arg(kv::kmdde::CommonDDE::kMajor)
                                              .arg(kv::kmdde::CommonDDE::kMinor)
                                              .arg(kv::kmdde::CommonDDE::kRevision));
  kv::com::DBusServer server(QStringLiteral("KMDDEAPI.CommonDDE"), [] { return new kv::kmdde::CommonDDE(); });
  server.setIdleExitMs(10000);
  if (!server.start()) {
    QTextStream(stderr) << "KMDDEAPI: " << server.errorString() << "\n";
    return 1;
  }
  const int code = app.exec();
  server.close();  // nothing of the objects is left pending on the bus at exit
  return code;
}
