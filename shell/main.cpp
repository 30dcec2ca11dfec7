// KorvaneManager2009: logs the user on, hosts the suite's windows and shuts down.
#include <QApplication>

#include "shell/commandline.h"
#include "shell/mainmod.h"
#include "shell/stopsignals.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
  QCoreApplication::setApplicationName(QStringLiteral("KorvaneManager2009"));
  // The root window is never shown; the process ends through its shutdown path.
  app.setQuitOnLastWindowClosed(false);
  kv::shell::MainModule module;
  // A session's end, a closed terminal or Ctrl-C close the program as File > Exit
  // does, with the user's settings saved, once its interface is loaded; before that
  // (the start-up, busy before its event loop runs) they end it at once.
  kv::shell::StopSignals stop([&module](int signo) { module.closeOnSignal(signo); });
  stop.setDeferring(false);
  module.interfaceChanged = [&stop](bool loaded) { stop.setDeferring(loaded); };
  if (auto code = module.Main(kv::shell::commandLineText(app.arguments()))) return *code;
  return app.exec();
}
