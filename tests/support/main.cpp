// GoogleTest entry point for every test executable: a private sandbox folder for
// settings, data, logs and run-time files (XDG folders point into it), then a
// QApplication so that widgets, timers and queued signals work. A run in which every
// test was skipped ends with kvtest::kAllSkippedExitCode.
#include <gtest/gtest.h>

#include "buildtree.h"
#include "exitguard.h"
#include "strings/strings.h"
#include "testenv.h"

#include <QApplication>
#include <QLocale>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Waits, up to 60 s, until no process has the sandbox (its path, $0) in its
// environment, then removes it. A process shows no environment while it changes its
// program (between an exec's old image and the new one), so one that shows none at its
// look and is no kernel thread (it has a program) may name it too: each process's
// environment is read once per look. After the removal a look half a second later must
// find neither a process that may name it nor the sandbox back (one started by a
// process that ended during the last look), or the wait goes on.
constexpr const char* kRemoveSandbox =
    "named() { local f env; for f in /proc/[0-9]*/environ; do "
    "{ mapfile -d '' -t env < \"$f\"; } 2>/dev/null || continue; "
    "if ((${#env[@]})); then [[ \"${env[*]}\" == *\"$0\"* ]] && return 0; "
    "else [ -e \"${f%environ}exe\" ] && return 0; fi; done; return 1; }; "
    "for _ in $(seq 600); do named && { sleep 0.1; continue; }; "
    "rm -rf -- \"$0\"; sleep 0.5; named || [ -e \"$0\" ] || exit 0; done; rm -rf -- \"$0\"";

// The exit code of a program that could not make its sandbox (neither a pass nor the
// code of a program whose every test was skipped).
constexpr int kNoSandboxExitCode = 2;

// Says why the sandbox cannot be made and ends the program before anything of it ran:
// without its sandbox every path of the tests would be relative to the folder it runs
// from, and they would read, replace and delete files of the user's there.
[[noreturn]] void noSandbox(const QString& where, const QString& why) {
  std::fprintf(stderr, "kvtest: cannot make the test sandbox in %s: %s; no test was run\n", qPrintable(where), qPrintable(why));
  std::exit(kNoSandboxExitCode);
}

// A program started without one of its standard descriptors (`<&-`) would have the
// next file it opens take that place: the sandbox guardian's pipe as its input, or a
// file it writes as its output, which GoogleTest's report would then go into. Each one
// missing is opened on /dev/null (the lowest free descriptor is the one missing).
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || ::open("/dev/null", O_RDWR) == fd) continue;
    std::fprintf(stderr, "kvtest: cannot open /dev/null as descriptor %d: %s; no test was run\n", fd, std::strerror(errno));
    std::exit(kNoSandboxExitCode);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  // The toolkit gives no temporary folder (an empty path) when the one named does not
  // exist: a template of "/kvtest-XXXXXX" would make the sandbox in the root folder.
  const QString temp = QDir::tempPath();
  if (temp.isEmpty()) noSandbox(qEnvironmentVariable("TMPDIR"), QStringLiteral("no such folder"));
  QTemporaryDir sandbox(temp + QStringLiteral("/kvtest-XXXXXX"));
  if (!sandbox.isValid()) noSandbox(temp, sandbox.errorString());
  // An absolute path, whatever the folder the program runs from.
  const QByteArray root = QFile::encodeName(QDir(sandbox.path()).absolutePath());
  // The sandbox goes once this program and what it started have ended, however the
  // program ends (a crash or a kill too): servers its bus started and helpers end
  // after it and may write their logs into the sandbox again. The guardian is made
  // before the environment names the sandbox, so that it does not wait for itself.
  const kvtest::ExitGuard removal({"bash", "-c", kRemoveSandbox, root.toStdString()});
  // The guardian alone removes it: removed as main returns, it would race those servers
  // and fail on what they still write. Without a guardian the program removes it itself.
  sandbox.setAutoRemove(!removal.armed());
  const QString base = QFile::decodeName(root);
  for (const char* sub : {"config", "data", "cache", "runtime", "tmp"})
    if (!QDir().mkpath(base + "/" + sub)) noSandbox(temp, QStringLiteral("cannot make %1/%2").arg(base, QLatin1String(sub)));
  // The run-time and temporary folders are the user's alone, as the toolkit requires of
  // the one and the system's temporary folder gives of what is made in it.
  for (const char* sub : {"runtime", "tmp"})
    QFile::setPermissions(base + "/" + sub, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("KV_TEST_SANDBOX", root);
  // What the tests and the programs they start make in the temporary folder (a default
  // QTemporaryDir, a bus's socket) lies in the sandbox, so that it goes with the
  // sandbox however the program ends. Folders a server of another account must reach
  // are made in the system's (kvtest::systemTempDir()).
  // (A test program that a test starts keeps the one its starter had.)
  if (qEnvironmentVariableIsEmpty("KV_TEST_SYSTEM_TMPDIR")) qputenv("KV_TEST_SYSTEM_TMPDIR", QFile::encodeName(temp));
  qputenv("TMPDIR", root + "/tmp");
  qputenv("XDG_CONFIG_HOME", root + "/config");
  qputenv("XDG_DATA_HOME", root + "/data");
  qputenv("XDG_CACHE_HOME", root + "/cache");
  qputenv("XDG_RUNTIME_DIR", root + "/runtime");
  // Run by hand rather than by ctest: the build and source trees from the program's place.
  if (qEnvironmentVariableIsEmpty("KV_BINARY_DIR")) qputenv("KV_BINARY_DIR", kvtest::buildTreeDir().toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("KV_SOURCE_DIR")) qputenv("KV_SOURCE_DIR", kvtest::sourceTreeDir().toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("LANG")) qputenv("LANG", "en_US.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("KorvaneTest"));
  // The tests read the interface's English texts and the toolkit's formats of the C
  // locale (1,234.56; 2 Mar 2026) whatever the user's locale; a test of another locale
  // or language sets its own (LocaleGuard, setLanguageOverride). The C library's locale
  // and the programs the tests start keep the user's.
  QLocale::setDefault(QLocale::c());
  kv::str::setLanguageOverride(kv::str::English);
  const int status = RUN_ALL_TESTS();
  // A program whose every test was skipped (they need what this machine does not
  // have, such as the database server's test cluster) proved nothing: it tells ctest
  // so by its exit code (kv_add_test makes that code "skipped") instead of passing.
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) {
    std::printf("All %d tests were skipped.\n", unit.skipped_test_count());
    return kvtest::kAllSkippedExitCode;
  }
  return status;
}
