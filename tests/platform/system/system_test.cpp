/*
 * Tests for the platform helpers in kv::sys: twip and pixel conversion against the primary screen,
 * the topmost window flag, a sleep that lets no events run, process exit, sound, the
 * system-information launcher and the modes of private files and folders. The system-information
 * program is found through a KeyReader callback or, without one, through the LocalMachine hive of
 * the registry store. Tests that write files work in kvtest::sandboxDir or a QTemporaryDir, and
 * the registry value written here is deleted again before the test ends.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include "registry/store.h"
#include "system/privatefile.h"
#include "system/system.h"
#include "testenv.h"

using namespace kv::sys;

TEST(System, TwipsFollowTheScreenResolution) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // An inch is 1440 twips, so twips per pixel times the logical dots per inch must give exactly
  // 1440; at 96 DPI a pixel is 15 twips.
  EXPECT_DOUBLE_EQ(twipsPerPixelX() * screen->logicalDotsPerInchX(), 1440.0);
  EXPECT_DOUBLE_EQ(twipsPerPixelY() * screen->logicalDotsPerInchY(), 1440.0);
  // Pixels to twips and back must return the same 123 pixels.
  EXPECT_DOUBLE_EQ(twipsToPixelsX(pixelsToTwipsX(123)), 123.0);
  EXPECT_DOUBLE_EQ(pixelsToTwipsY(10), 10 * twipsPerPixelY());
}

TEST(System, TopmostKeepsAShownWindowShown) {
  QWidget w;
  w.show();
  setTopmost(&w, true);
  EXPECT_TRUE(isTopmost(&w));
  EXPECT_TRUE(w.isVisible());
  setTopmost(&w, false);
  EXPECT_FALSE(isTopmost(&w));
  EXPECT_TRUE(w.isVisible());

  // A hidden window takes the flag, but setting it does not show the window.
  QWidget hidden;
  setTopmost(&hidden, true);
  EXPECT_TRUE(isTopmost(&hidden));
  EXPECT_FALSE(hidden.isVisible());
  setTopmost(nullptr, true);  // no window, no crash
}

TEST(System, SleepHandlesNoEvents) {
  bool fired = false;
  // The zero-delay timer only queues an event; sleepMs must not run it, so it fires only at the
  // explicit processEvents below.
  QTimer::singleShot(0, [&] { fired = true; });
  QElapsedTimer t;
  t.start();
  sleepMs(60);
  // The lower bound of 55 leaves a few milliseconds of slack below the requested 60.
  EXPECT_GE(t.elapsed(), 55);
  EXPECT_FALSE(fired);
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired);
}

TEST(System, EndProcessExitsWithTheCode) {
  // The threadsafe style re-executes the test binary for the child process instead of forking the
  // running one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern puts no condition on what the child writes to stderr.
  EXPECT_EXIT(endProcess(3), ::testing::ExitedWithCode(3), "");
}

TEST(System, SoundAndSystemInformationReportWhatIsMissing) {
  // An empty path and a missing file both give false.
  EXPECT_FALSE(playSound(QString()));
  EXPECT_FALSE(playSound(QStringLiteral("/nonexistent/ding.wav")));
  beep();  // no sound device here; must not fail

  // Nothing configured: nothing starts, and the reason can be shown.
  EXPECT_FALSE(systemInformationAvailable());
  // The result carries a started flag and a message, so a failure still has text to show.
  const auto r = startSystemInformation();
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.message.isEmpty());
}

TEST(System, SystemInformationProgramComesFromTheTwoRegistryValues) {
  const QDir dir(kvtest::sandboxDir());
  const QString folder = dir.filePath(QStringLiteral("msinfo"));
  QDir().mkpath(folder);
  const QString inFolder = QDir(folder).filePath(QStringLiteral("MSINFO32.EXE"));
  // The lambda below answers only the value PATH under the first key and MSINFO under the second;
  // any other read is reported as absent.
  const QString pathKey = QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO");
  const QString folderKey = QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location");
  struct Case {
    const char* name;
    QString path, folder;
    bool fileInFolder;
    QString expected;
  } cases[] = {
      {"nothing configured", {}, {}, false, {}},
      {"PATH names the program", QStringLiteral("/opt/sysinfo/run"), folder, true, QStringLiteral("/opt/sysinfo/run")},
      {"the folder holds the program", {}, folder, true, inFolder},
      {"the folder lacks the program", {}, folder, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the program file, so a file made for one case cannot satisfy the
    // next.
    QFile::remove(inFolder);
    if (c.fileInFolder) {
      QFile f(inFolder);
      // Opening for writing creates an empty file; only its existence counts.
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // An empty string means the value is absent, so the reader returns false for it. PATH wins
    // even when the folder holds the program, and the folder alone gives folder/MSINFO32.EXE only
    // when that file exists.
    const KeyReader read = [&](const QString& key, const QString& value, QString& text) {
      const QString& v = key == pathKey && value == QLatin1String("PATH")         ? c.path
                         : key == folderKey && value == QLatin1String("MSINFO") ? c.folder
                                                                                  : QString();
      if (v.isEmpty()) return false;
      text = v;
      return true;
    };
    EXPECT_EQ(systemInformationProgram(read), c.expected);
  }
  // Without a reader the machine's hive of the registry store is read.
  kv::reg::Store machine(kv::reg::Hive::LocalMachine);
  machine.write(pathKey, QStringLiteral("PATH"), kv::Value(QStringLiteral("/usr/bin/sysinfo-of-the-desktop")));
  EXPECT_EQ(systemInformationProgram(), QStringLiteral("/usr/bin/sysinfo-of-the-desktop"));
  EXPECT_TRUE(systemInformationAvailable());
  // Removes the key so the store is left without a configured program.
  machine.deleteKey(pathKey);
}

TEST(System, TheConfiguredProgramStartsWithoutWaiting) {
  const QDir dir(kvtest::sandboxDir());
  const QString marker = dir.filePath(QStringLiteral("sysinfo-ran"));
  const QString program = dir.filePath(QStringLiteral("sysinfo.sh"));
  QFile::remove(marker);
  {
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script only creates the marker, so the marker existing proves the program ran.
    f.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
  }
  // Without the owner execute bit the script could not be started.
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const auto r = startSystemInformation(program);
  ASSERT_TRUE(r.started) << r.message.toStdString();
  QElapsedTimer t;
  // The start returns without waiting for the program, so the marker is polled every 20 ms for up
  // to 10 seconds.
  t.start();
  while (!QFile::exists(marker) && t.elapsed() < 10000) QThread::msleep(20);
  EXPECT_TRUE(QFile::exists(marker));
  // A file that cannot run is refused with the reason.
  const auto refused = startSystemInformation(dir.filePath(QStringLiteral("no-such-program")));
  EXPECT_FALSE(refused.started);
  // The refusal message names the path that failed.
  EXPECT_TRUE(refused.message.contains(QStringLiteral("no-such-program")));
}

// Files of the user's own go into folders of the user's alone; a shared folder that
// happens to hold one (a temporary folder, sticky and writable by all) keeps its mode,
// or every other user of it would be locked out.
TEST(System, PrivateFoldersAreNarrowedButSharedFoldersAreLeftAsTheyAre) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits of st_mode.
  const auto mode = [](const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
  };
  // A new nested folder is made 0700 and an existing 0755 folder is narrowed to 0700, while
  // world-writable folders, with or without the sticky bit, keep their modes.
  const struct {
    const char* name;
    mode_t before;  // 0: the folder does not exist yet
    mode_t after;
  } cases[] = {
      {"new/inner", 0, 0700},
      {"open", 0755, 0700},
      {"shared-sticky", 01777, 01777},
      {"shared-writable", 0777, 0777},
  };
  for (const auto& c : cases) {
    const QString folder = dir.filePath(QString::fromLatin1(c.name));
    // Only the cases with a before mode create the folder first; chmod then sets that exact mode
    // whatever the umask.
    if (c.before) {
      ASSERT_TRUE(QDir().mkpath(folder));
      ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.before), 0);
    }
    EXPECT_TRUE(kv::sys::makePrivateFolder(folder)) << c.name;
    EXPECT_EQ(mode(folder), c.after) << c.name;
    // A file appended there is the user's alone whatever its folder.
    const QString file = folder + QStringLiteral("/log.txt");
    ASSERT_TRUE(kv::sys::appendPrivate(file, "line\n")) << c.name;
    // 0600 is read and write for the owner only.
    EXPECT_EQ(mode(file), 0600u) << c.name;
    // Appending the file must leave the folder's mode as makePrivateFolder left it.
    EXPECT_EQ(mode(folder), c.after) << c.name;
  }
}
