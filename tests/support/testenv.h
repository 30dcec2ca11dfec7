#pragma once
#include <QString>

namespace kvtest {
// The exit code of a test program whose every test was skipped; ctest reports such a
// run as skipped (SKIP_RETURN_CODE, set by kv_add_test).
inline constexpr int kAllSkippedExitCode = 77;
// The bound of a wait for what comes by itself (an event, an answer, a process's end):
// only a hang reaches it, however loaded the machine, and it fails its test readably
// before the program's ctest limit (kv_add_test: 2,400 s) ends the program.
inline constexpr int kHangMs = 300000;
// Folder that holds this test process's private settings, data and temporary files.
QString sandboxDir();
// The temporary folder the program was started with, outside the sandbox: for folders
// that a server running under another account must reach (the sandbox is this user's
// alone). The temporary folder of the tests themselves (TMPDIR) lies in the sandbox.
QString systemTempDir();
// Absolute path below the source tree.
QString sourcePath(const QString& relative);
// Writes a widget picture into the screenshot folder; returns the file path.
QString screenshotPath(const QString& name);
}  // namespace kvtest
