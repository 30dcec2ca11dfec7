#pragma once
#include <QString>

namespace kvtest {
// The exit code of a test program whose every test was skipped; ctest reports such a
// run as skipped (SKIP_RETURN_CODE, set by kv_add_test).
inline constexpr int kAllSkippedExitCode = 77;
// Folder that holds this test process's private settings, data and temporary files.
QString sandboxDir();
// Absolute path below the source tree.
QString sourcePath(const QString& relative);
// Writes a widget picture into the screenshot folder; returns the file path.
QString screenshotPath(const QString& name);
}  // namespace kvtest
