#pragma once
// The test-side probes: toolkit generic plugins in <build>/testplugins/generic
// (kv_add_probe) that a program of the suite loads at its start when QT_PLUGIN_PATH names
// <build>/testplugins and QT_QPA_GENERIC_PLUGINS names them, each "name" or
// "name:argument", separated by commas. The programs carry nothing for them: a test names
// them in the environment of the programs it starts, or in its own for the servers a bus
// it starts runs (the bus passes its environment on).
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "buildtree.h"

namespace kvtest {

// kv_testswitches_probe: every message box of the common service object answered with
// `answer` ("ok", "cancel", "yes", "no" or a number) without being shown.
inline QString answerBoxes(const QString& answer = QStringLiteral("ok")) {
  return QStringLiteral("answerboxes:") + answer;
}
// kv_testswitches_probe: creating the class fails with error 429.
inline QString failClass(const QString& progId) { return QStringLiteral("failclass:") + progId; }

// kv_testswitches_probe: each window the program shows appends "<class>\t<title>" to `file`.
inline QString windowsShown(const QString& file) { return QStringLiteral("shown:") + file; }

inline QString probePluginPath() { return buildPath(QStringLiteral("testplugins")); }

// One program's environment: it loads `probes`.
inline void addProbes(QProcessEnvironment& env, const QStringList& probes) {
  env.insert(QStringLiteral("QT_PLUGIN_PATH"), probePluginPath());
  env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), probes.join(QLatin1Char(',')));
}

// This process's environment: the programs it, or a bus it starts, starts from now on
// load `probes`; none when empty. This process itself has loaded its plugins already,
// unless its application object is made after the call.
inline void useProbes(const QStringList& probes) {
  if (probes.isEmpty()) {
    qunsetenv("QT_QPA_GENERIC_PLUGINS");
    qunsetenv("QT_PLUGIN_PATH");
    return;
  }
  qputenv("QT_PLUGIN_PATH", probePluginPath().toLocal8Bit());
  qputenv("QT_QPA_GENERIC_PLUGINS", probes.join(QLatin1Char(',')).toLocal8Bit());
}

}  // namespace kvtest
