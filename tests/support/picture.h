// Header-only: what the picture of a window shows. Tests that render a window check
// the picture itself with these (a text drawn where its widget is, a colour in a
// region, a mark that is there or not), so that a picture of an empty or wrongly
// drawn window fails.
#pragma once

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kvtest {

// The rectangle `w` covers in the picture of `root` (in the picture's pixels),
// clipped to it.
inline QRect areaOf(const QWidget& root, const QWidget& w, const QImage& picture) {
  const qreal ratio = picture.devicePixelRatio();
  const QRect r(w.mapTo(&root, QPoint(0, 0)), w.size());
  const QRect scaled(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio), qRound(r.height() * ratio));
  return scaled.intersected(picture.rect());
}

// A rectangle given in `root`'s coordinates, in the picture's pixels.
inline QRect areaOf(const QRect& r, const QImage& picture) {
  const qreal ratio = picture.devicePixelRatio();
  return QRect(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio), qRound(r.height() * ratio))
      .intersected(picture.rect());
}

// Pixels of `area` whose colour is within `tolerance` of `colour` in each channel.
inline int pixelsNear(const QImage& picture, const QRect& area, const QColor& colour, int tolerance = 40) {
  const QImage img = picture.convertToFormat(QImage::Format_RGB32);
  int n = 0;
  const QRect a = area.intersected(img.rect());
  for (int y = a.top(); y <= a.bottom(); ++y)
    for (int x = a.left(); x <= a.right(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (std::abs(qRed(p) - colour.red()) <= tolerance && std::abs(qGreen(p) - colour.green()) <= tolerance &&
          std::abs(qBlue(p) - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

// The most common colour of `area`: its background.
inline QColor backgroundOf(const QImage& picture, const QRect& area) {
  const QImage img = picture.convertToFormat(QImage::Format_RGB32);
  QHash<QRgb, int> counts;
  const QRect a = area.intersected(img.rect());
  QRgb best = 0;
  int most = 0;
  for (int y = a.top(); y <= a.bottom(); ++y)
    for (int x = a.left(); x <= a.right(); ++x) {
      const QRgb p = img.pixel(x, y) | 0xff000000u;
      const int c = ++counts[p];
      if (c > most) {
        most = c;
        best = p;
      }
    }
  return QColor::fromRgb(best);
}

// Pixels of `area` that stand out from its background (the sum of the channel
// differences above `contrast`): the strokes of text, lines and marks drawn on it.
inline int inkPixels(const QImage& picture, const QRect& area, int contrast = 200) {
  const QImage img = picture.convertToFormat(QImage::Format_RGB32);
  const QColor back = backgroundOf(img, area);
  int n = 0;
  const QRect a = area.intersected(img.rect());
  for (int y = a.top(); y <= a.bottom(); ++y)
    for (int x = a.left(); x <= a.right(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (std::abs(qRed(p) - back.red()) + std::abs(qGreen(p) - back.green()) + std::abs(qBlue(p) - back.blue()) > contrast)
        ++n;
    }
  return n;
}

// The text a widget shows, when it is one that shows a text.
inline QString shownText(const QWidget& w) {
  if (auto* l = qobject_cast<const QLabel*>(&w)) return l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(&w)) return b->text();
  if (auto* e = qobject_cast<const QLineEdit*>(&w)) return e->text();
  if (auto* c = qobject_cast<const QComboBox*>(&w)) return c->currentText();
  if (auto* b = qobject_cast<const QAbstractSpinBox*>(&w)) return b->text();
  if (auto* g = qobject_cast<const QGroupBox*>(&w)) return g->title();
  return {};
}

// The visible widget under `root` that shows exactly `text` (the first in the
// widget tree), or null.
inline QWidget* widgetShowing(const QWidget& root, const QString& text) {
  for (QWidget* w : root.findChildren<QWidget*>())
    if (w->isVisibleTo(&root) && shownText(*w) == text) return w;
  return nullptr;
}

// The texts of the visible widgets under `root` (labels, buttons, line edits, combo
// boxes' current entries, spin and date boxes, group box titles), in widget-tree order.
inline QStringList shownTexts(const QWidget& root) {
  QStringList out;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&root)) continue;
    const QString t = shownText(*w);
    if (!t.isEmpty()) out << t;
  }
  return out;
}

// The widget showing `text` is visible under `root` and its part of the picture has
// text drawn on it (at least `ink` pixels standing out from its background).
inline ::testing::AssertionResult drawnText(const QWidget& root, const QImage& picture, const QString& text, int ink = 15) {
  QWidget* w = widgetShowing(root, text);
  if (!w)
    return ::testing::AssertionFailure() << "no visible widget shows \"" << text.toStdString()
                                         << "\"; shown: " << shownTexts(root).join(QStringLiteral(" | ")).toStdString();
  const int drawn = inkPixels(picture, areaOf(root, *w, picture));
  if (drawn < ink)
    return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" is not drawn (" << drawn << " pixels of ink)";
  return ::testing::AssertionSuccess();
}

}  // namespace kvtest
