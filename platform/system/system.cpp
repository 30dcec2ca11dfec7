/*
 * Gathers small system services that stand alone: twip conversions from the primary screen's
 * logical resolution, the stay-on-top window flag, a blocking sleep, a flushed exit, sounds
 * through an external player, and finding and starting a system-information program. The twip
 * functions share dpi(), which falls back to 96 when the application has no GUI or the screen
 * reports no resolution. The system-information path is found through a KeyReader, by default one
 * reading the machine hive of the registry store, and startSystemInformation checks the file
 * before starting it detached.
 */
#include "system/system.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "automation/error.h"
#include "registry/store.h"

namespace kv::sys {

namespace {

constexpr double kTwipsPerInch = 1440.0;
constexpr double kDefaultDpi = 96.0;

double dpi(bool horizontal) {
  // The cast checks that the application is a GUI one before asking for a screen; in a
  // QCoreApplication the 96 dpi default is used.
  const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                              ? QGuiApplication::primaryScreen()
                              : nullptr;
  if (!screen) return kDefaultDpi;
  const double d = horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY();
  return d > 0 ? d : kDefaultDpi;
}

}  // namespace

// 1440 / 96 = 15 twips per pixel; at 144 dpi it is 10, so pixelsToTwipsX(30) gives 300.
double twipsPerPixelX() { return kTwipsPerInch / dpi(true); }
double twipsPerPixelY() { return kTwipsPerInch / dpi(false); }
double pixelsToTwipsX(double pixels) { return pixels * twipsPerPixelX(); }
double pixelsToTwipsY(double pixels) { return pixels * twipsPerPixelY(); }
double twipsToPixelsX(double twips) { return twips / twipsPerPixelX(); }
double twipsToPixelsY(double twips) { return twips / twipsPerPixelY(); }

void setTopmost(QWidget* window, bool topmost) {
  if (!window) return;
  // Nothing is done when the flag already matches, so the window is not hidden and shown again for
  // no change.
  if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == topmost) return;
  // Changing window flags hides a window; show it again where it was.
  const bool visible = window->isVisible();
  window->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
  if (visible) window->show();
}

bool isTopmost(const QWidget* window) {
  return window && window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void sleepMs(int milliseconds) {
  if (milliseconds > 0) QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void endProcess(int exitCode) {
  // Flushes every C output stream; std::exit does not unwind the stack, so destructors of
  // automatic objects do not run.
  std::fflush(nullptr);
  std::exit(exitCode);
}

void beep() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
}

bool playSound(const QString& file) {
  if (file.isEmpty() || !QFileInfo(file).isFile()) return false;
  // Tried in this order: the first player found and started wins, and one that fails to start lets
  // the next be tried.
  for (const char* player : {"pw-play", "paplay", "aplay"}) {
    const QString exe = QStandardPaths::findExecutable(QString::fromLatin1(player));
    if (exe.isEmpty()) continue;
    // The file name goes to the player as one argument, never through a shell.
    if (QProcess::startDetached(exe, {file})) return true;
  }
  return false;
}

QString systemInformationProgram(const KeyReader& read) {
  // Store errors count as no value, so an unreadable key gives an empty program rather than an
  // exception.
  const KeyReader reader = read ? read : [](const QString& key, const QString& value, QString& text) {
    try {
      const std::optional<kv::Value> v = kv::reg::Store(kv::reg::Hive::LocalMachine).read(key, value);
      if (!v || !v->isString()) return false;
      text = v->toString();
      return true;
    } catch (const kv::AutomationError&) {
      return false;
    }
  };
  QString text;
  if (reader(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"), QStringLiteral("PATH"), text) &&
      !text.isEmpty())
    return text;
  text.clear();
  if (reader(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"), QStringLiteral("MSINFO"), text) &&
      !text.isEmpty()) {
    // A folder named with either separator.
    const QString file = QDir(QDir::fromNativeSeparators(text)).filePath(QStringLiteral("MSINFO32.EXE"));
    if (QFileInfo(file).isFile()) return file;
  }
  return {};
}

bool systemInformationAvailable() { return !systemInformationProgram().isEmpty(); }

SystemInformationResult startSystemInformation(const QString& program) {
  SystemInformationResult r;
  if (program.isEmpty()) {
    r.message = QStringLiteral("No system-information program is configured on this computer.");
    return r;
  }
  const QFileInfo fi(program);
  if (!fi.isFile() || !fi.isExecutable()) {
    r.message = QStringLiteral("The system-information program \"%1\" does not exist or cannot be run.").arg(program);
    return r;
  }
  r.started = QProcess::startDetached(fi.absoluteFilePath(), {}, fi.absolutePath());
  if (!r.started) r.message = QStringLiteral("The system-information program \"%1\" cannot be started.").arg(program);
  return r;
}

SystemInformationResult startSystemInformation() { return startSystemInformation(systemInformationProgram()); }

}  // namespace kv::sys
