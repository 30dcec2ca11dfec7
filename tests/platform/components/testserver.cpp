// Out-of-process test class: serves KvTest.Remote.1 on the session bus.
#include <QCoreApplication>
#include <QTextStream>

#include "components/dbus.h"
#include "testobjects.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kv::com::DBusServer server(QStringLiteral("KvTest.Remote.1"), [] { return new Calculator; });
  server.setIdleExitMs(10000);
  // A test that stops the connection reading has it checked often.
  if (qEnvironmentVariableIsSet("KV_TEST_FAST_BUS_CHECK")) server.setBusCheckMs(500, 3000);
  if (!server.start()) {
    QTextStream(stderr) << server.errorString() << "\n";
    return 1;
  }
  // A line on the error output, so that tests see where the bus keeps it.
  QTextStream(stderr) << "kv_test_component_server: serving KvTest.Remote.1" << Qt::endl;
  const int code = app.exec();
  server.close();
  return code;
}
