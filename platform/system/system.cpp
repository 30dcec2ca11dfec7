#include "system/system.h"

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace kv::sys {

namespace {

constexpr double kTwipsPerInch = 1440.0;
constexpr double kDefaultDpi = 96.0;

double dpi(bool horizontal) {
  const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                              ? QGuiApplication::primaryScreen()
                              : nullptr;
  if (!screen) return kDefaultDpi;
  const double d = horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY();
  return d > 0 ? d : kDefaultDpi;
}

}  // namespace

double twipsPerPixelX() { return kTwipsPerInch / dpi(true); }
double twipsPerPixelY() { return kTwipsPerInch / dpi(false); }
double pixelsToTwipsX(double pixels) { return pixels * twipsPerPixelX(); }
double pixelsToTwipsY(double pixels) { return pixels * twipsPerPixelY(); }
double twipsToPixelsX(double twips) { return twips / twipsPerPixelX(); }
double twipsToPixelsY(double twips) { return twips / twipsPerPixelY(); }

void setTopmost(QWidget* window, bool topmost) {
  if (!window) return;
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
  std::fflush(nullptr);
  std::exit(exitCode);
}

void beep() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
}

bool playSound(const QString& file) {
  if (file.isEmpty() || !QFileInfo(file).isFile()) return false;
  for (const char* player : {"pw-play", "paplay", "aplay"}) {
    const QString exe = QStandardPaths::findExecutable(QString::fromLatin1(player));
    if (exe.isEmpty()) continue;
    // The file name goes to the player as one argument, never through a shell.
    if (QProcess::startDetached(exe, {file})) return true;
  }
  return false;
}

bool systemInformationAvailable() { return false; }

SystemInformationResult startSystemInformation() {
  SystemInformationResult r;
  r.started = false;
  r.message = QStringLiteral("System information is not available on this system.");
  return r;
}

}  // namespace kv::sys
