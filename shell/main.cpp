// KorvaneManager2009: logs the user on, hosts the suite's windows and shuts down.
#include <QApplication>

#include "shell/commandline.h"
#include "shell/mainmod.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
  QCoreApplication::setApplicationName(QStringLiteral("KorvaneManager2009"));
  // The root window is never shown; the process ends through its shutdown path.
  app.setQuitOnLastWindowClosed(false);
  kv::shell::MainModule module;
  if (auto code = module.Main(kv::shell::commandLineText(app.arguments()))) return *code;
  return app.exec();
}
