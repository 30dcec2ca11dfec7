// Out-of-process test class: serves KvTest.Remote.1 on the session bus.
#include <QCoreApplication>
#include <QTextStream>

#include "components/dbus.h"
#include "testobjects.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kv::com::DBusServer server(QStringLiteral("KvTest.Remote.1"), [] { return new Calculator; });
  server.setIdleExitMs(10000);
  // A test that makes the connection stop reading gives it a small receive limit, and
  // checks the connection often.
  const qint64 receiveLimit = qEnvironmentVariableIntValue("KV_TEST_RECEIVE_LIMIT");
  if (receiveLimit > 0) server.setBusCheckMs(500, 3000);
  if (!server.start()) {
    QTextStream(stderr) << server.errorString() << "\n";
    return 1;
  }
  if (receiveLimit > 0) kv::com::setReceiveLimit(QDBusConnection::sessionBus(), receiveLimit);
  // A line on the error output, so that tests see where the bus keeps it.
  QTextStream(stderr) << "kv_test_component_server: serving KvTest.Remote.1" << Qt::endl;
  return app.exec();
}
