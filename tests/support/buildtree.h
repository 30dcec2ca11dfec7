#pragma once
// Where a test or benchmark program finds the build tree it was built in and the
// source tree of that build, whether ctest started it (KV_BINARY_DIR and KV_SOURCE_DIR
// set) or a developer runs it by hand. Programs live in <build>/bin, so the build tree
// is the folder above the program's; its CMakeCache.txt names the source tree. Nothing
// here is compiled in, so a unit is the same in every checkout and the compiler cache
// serves it from any folder.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace kvtest {

// The build tree: KV_BINARY_DIR, else the folder above the running program's.
inline QString buildTreeDir() {
  const QString env = qEnvironmentVariable("KV_BINARY_DIR");
  if (!env.isEmpty()) return QDir(env).absolutePath();
  // Before a QCoreApplication exists the program's own path comes from the kernel.
  const QString exe = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                   : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  return QDir::cleanPath(QFileInfo(exe).absolutePath() + QStringLiteral("/.."));
}

// The source tree: KV_SOURCE_DIR, else the one the build tree's cache names, else "".
inline QString sourceTreeDir() {
  const QString env = qEnvironmentVariable("KV_SOURCE_DIR");
  if (!env.isEmpty()) return QDir(env).absolutePath();
  QFile cache(buildTreeDir() + QStringLiteral("/CMakeCache.txt"));
  if (!cache.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  const QByteArray key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (!cache.atEnd()) {
    const QByteArray line = cache.readLine().trimmed();
    if (line.startsWith(key)) return QString::fromLocal8Bit(line.mid(key.size()));
  }
  return {};
}

// A path below the build tree: buildPath("bin/kvquoteserver").
inline QString buildPath(const QString& relative) { return QDir(buildTreeDir()).absoluteFilePath(relative); }

// A program of the build: programPath("kvquoteserver").
inline QString programPath(const QString& name) { return buildPath(QStringLiteral("bin/") + name); }

// The program's bus activation files (bin/dbus-services of the build tree).
inline QString serviceDir() { return buildPath(QStringLiteral("bin/dbus-services")); }

}  // namespace kvtest
