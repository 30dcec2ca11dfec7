// kv-bus: runs a command under a private session bus whose activation folders are the
// program's service folder (and any given with --services), then stops the bus.
//   kv-bus [--services DIR]... [--] command [args...]
// Without a command it prints the bus address and keeps the bus until interrupted.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTextStream>

#include <csignal>

#include "components/component.h"
#include "components/dbus.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  QStringList dirs;
  while (!args.isEmpty()) {
    if (args.first() == QLatin1String("--services") && args.size() > 1) {
      dirs << args.at(1);
      args = args.mid(2);
    } else if (args.first() == QLatin1String("--")) {
      args.removeFirst();
      break;
    } else {
      break;
    }
  }
  dirs += kv::com::Registry::instance().servicePaths();
  kv::com::PrivateBus bus;
  if (!bus.start(dirs)) {
    QTextStream(stderr) << "kv-bus: " << bus.errorString() << "\n";
    return 2;
  }
  if (args.isEmpty()) {
    QTextStream(stdout) << bus.address() << Qt::endl;
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    return app.exec();
  }
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.setInputChannelMode(QProcess::ForwardedInputChannel);
  child.start(args.first(), args.mid(1));
  if (!child.waitForStarted(-1)) {
    QTextStream(stderr) << "kv-bus: cannot start " << args.first() << ": " << child.errorString() << "\n";
    return 127;
  }
  child.waitForFinished(-1);
  return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 128;
}
