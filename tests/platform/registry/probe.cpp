// Helper process for the registry tests: reads or writes one value in the user hive,
// so that typed round trips are checked across processes.
//   kv_registry_probe read <path> <name>            prints the typed text or "<missing>"
//   kv_registry_probe write <path> <name> <typed>   writes the value given as typed text
//   kv_registry_probe take                          prints the damaged files kept and not yet told, one a line
#include <QCoreApplication>
#include <QTextStream>

#include "registry/store.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  QTextStream out(stdout);
  kv::reg::Store store;
  try {
    if (args.size() == 4 && args[1] == QLatin1String("read")) {
      const auto v = store.read(args[2], args[3]);
      out << (v ? kv::reg::Store::encode(*v) : QStringLiteral("<missing>")) << Qt::endl;
      return 0;
    }
    if (args.size() == 2 && args[1] == QLatin1String("take")) {
      for (const QString& kept : kv::reg::Store::takeSetAside(kv::reg::Hive::CurrentUser)) out << kept << Qt::endl;
      return 0;
    }
    if (args.size() == 5 && args[1] == QLatin1String("write")) {
      const auto v = kv::reg::Store::decode(args[4]);
      if (!v) return 2;
      store.write(args[2], args[3], *v);
      return 0;
    }
  } catch (const kv::AutomationError& e) {
    out << "error " << e.number() << Qt::endl;
    return 3;
  }
  return 1;
}
