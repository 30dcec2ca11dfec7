/*
 * Folder paths of the test environment, read from its KV_TEST_ variables, and paths built below
 * the source tree or the screenshot folder.
 */
#include "testenv.h"

#include "buildtree.h"

#include <QDir>
#include <QStandardPaths>

namespace kvtest {

QString sandboxDir() { return qEnvironmentVariable("KV_TEST_SANDBOX"); }

QString systemTempDir() { return qEnvironmentVariable("KV_TEST_SYSTEM_TMPDIR"); }

QString sourcePath(const QString& relative) {
  return QDir(sourceTreeDir()).absoluteFilePath(relative);
}

QString screenshotPath(const QString& name) {
  QString dir = qEnvironmentVariable("KV_SCREENSHOT_DIR");
  // An unset or empty KV_SCREENSHOT_DIR falls back to the sandbox's screenshots folder.
  if (dir.isEmpty()) dir = QDir(sandboxDir()).absoluteFilePath(QStringLiteral("screenshots"));
  QDir().mkpath(dir);
  // "dialog" becomes "dialog.png"; "dialog.png" stays as it is.
  return QDir(dir).absoluteFilePath(name.endsWith(QLatin1String(".png")) ? name : name + QStringLiteral(".png"));
}

}  // namespace kvtest
