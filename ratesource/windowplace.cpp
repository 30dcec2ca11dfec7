/*
 * Restores and stores a widget's position and size in a settings section, in twips, measuring
 * position from the top-left corner of the primary screen's virtual desktop. loadWindowPlace
 * starts from the widget's current geometry as the defaults and reads each of the four values in
 * its own step, so one failed read leaves only that value at its default. It then clamps the
 * values, moves the window and resizes it. saveWindowPlace writes the same four keys back without
 * clamping.
 */
#include "windowplace.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

#include "automation/error.h"
#include "services.h"
#include "system/system.h"

namespace kv::ostrel {

void loadWindowPlace(QWidget* window, const QString& section) {
  Services& s = Services::instance();
  kv::Steps step;
  const QString path = s.settingsRoot() + section;
  // Without a primary screen the bounds fall back to 1024 by 768 pixels at the origin, so the
  // clamps below still have limits.
  const QRect screens = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->virtualGeometry()
                                                         : QRect(0, 0, 1024, 768);
  const double screenW = kv::sys::pixelsToTwipsX(screens.width());
  const double screenH = kv::sys::pixelsToTwipsY(screens.height());
  // The current place, relative to the desktop's corner, is the default the read falls back to
  // when the key is absent.
  double left = kv::sys::pixelsToTwipsX(window->x() - screens.left());
  double top = kv::sys::pixelsToTwipsY(window->y() - screens.top());
  step([&] {
    left = s.readSetting(path, QStringLiteral("Left"), kv::Value(float(left))).toSingle();
    if (left < 0) left = 0;
    // Example: with screenW at 15000, a stored Left of 20000 becomes 14000, while a value equal to
    // screenW passes unchanged.
    if (left > screenW) left = screenW - 1000;
  });
  step([&] {
    top = s.readSetting(path, QStringLiteral("Top"), kv::Value(float(top))).toSingle();
    if (top < 0) top = 0;
    if (top > screenH) top = screenH - 1000;
  });
  window->move(screens.left() + static_cast<int>(std::lround(kv::sys::twipsToPixelsX(left))),
               screens.top() + static_cast<int>(std::lround(kv::sys::twipsToPixelsY(top))));
  const auto curH = static_cast<std::int32_t>(std::lround(kv::sys::pixelsToTwipsY(window->height())));
  const auto curW = static_cast<std::int32_t>(std::lround(kv::sys::pixelsToTwipsX(window->width())));
  std::int32_t h = curH, w = curW;
  step([&] {
    h = s.readSetting(path, QStringLiteral("Height"), kv::Value(curH)).toInt32();
    // A stored size under 101 twips, including 0 or a negative value, falls back to the current
    // size instead of shrinking the window away.
    if (h < 101) h = curH;
  });
  step([&] {
    w = s.readSetting(path, QStringLiteral("Width"), kv::Value(curW)).toInt32();
    if (w < 101) w = curW;
  });
  window->resize(static_cast<int>(std::lround(kv::sys::twipsToPixelsX(w))),
                 static_cast<int>(std::lround(kv::sys::twipsToPixelsY(h))));
}

void saveWindowPlace(QWidget* window, const QString& section) {
  Services& s = Services::instance();
  const QString path = s.settingsRoot() + section;
  const QRect screens = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->virtualGeometry() : QRect();
  s.writeSetting(path, QStringLiteral("Left"), kv::Value(float(kv::sys::pixelsToTwipsX(window->x() - screens.left()))));
  s.writeSetting(path, QStringLiteral("Top"), kv::Value(float(kv::sys::pixelsToTwipsY(window->y() - screens.top()))));
  s.writeSetting(path, QStringLiteral("Height"), kv::Value(float(kv::sys::pixelsToTwipsY(window->height()))));
  s.writeSetting(path, QStringLiteral("Width"), kv::Value(float(kv::sys::pixelsToTwipsX(window->width()))));
}

}  // namespace kv::ostrel
