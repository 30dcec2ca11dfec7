#pragma once
#include <QString>

namespace kvtest {
// Folder that holds this test process's private settings, data and temporary files.
QString sandboxDir();
// Absolute path below the source tree.
QString sourcePath(const QString& relative);
// Writes a widget picture into the screenshot folder; returns the file path.
QString screenshotPath(const QString& name);
}  // namespace kvtest
