// Out-of-process test class: serves KvTest.Remote.1 on the session bus.
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <QThread>

#include <cstdlib>

#include "components/dbus.h"
#include "testobjects.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // A test may have the server end on the first Create that finds the file it names
  // there (it removes it), without answering, as a server in its idle exit ends with a
  // Create on its way to it; or on every Create, as a server that crashes in it.
  const QString endOnCreate = qEnvironmentVariable("KV_TEST_END_ON_CREATE");
  const bool endOnEveryCreate = qEnvironmentVariableIsSet("KV_TEST_END_ON_EVERY_CREATE");
  kv::com::DBusServer server(QStringLiteral("KvTest.Remote.1"), [endOnCreate, endOnEveryCreate]() -> QObject* {
    if (endOnEveryCreate || (!endOnCreate.isEmpty() && QFile::remove(endOnCreate))) std::_Exit(0);
    return new Calculator;
  });
  // A test may have it end sooner after its last object, and hold its name a while
  // after it closed (as a loaded machine holds a server's end).
  const int idleExitMs = qEnvironmentVariableIntValue("KV_TEST_IDLE_EXIT_MS");
  server.setIdleExitMs(idleExitMs > 0 ? idleExitMs : 10000);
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
  if (const int hold = qEnvironmentVariableIntValue("KV_TEST_ENDING_HOLD_MS"); hold > 0) QThread::msleep(static_cast<unsigned long>(hold));
  return code;
}
