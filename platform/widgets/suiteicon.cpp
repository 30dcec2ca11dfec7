/*
 * Paints the suite icon with QPainter at each size and caches one QIcon holding seven of them.
 * Every coordinate and pen width is a fraction of the side length, so each size is drawn directly
 * rather than scaled. Minimum pen widths keep strokes visible at the smallest sizes.
 */
#include "widgets/suiteicon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kv::widgets {

namespace {

QPixmap drawIcon(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  const QRectF tile(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
  QLinearGradient bg(tile.topLeft(), tile.bottomRight());
  bg.setColorAt(0, QColor(0x1F, 0x4E, 0x8C));
  bg.setColorAt(1, QColor(0x0B, 0x23, 0x4A));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(tile, s * 0.18, s * 0.18);
  // The letter: a stem and two arms.
  QPen white(Qt::white, std::max(1.5, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(white);
  p.drawLine(QPointF(s * 0.30, s * 0.22), QPointF(s * 0.30, s * 0.78));
  p.drawLine(QPointF(s * 0.70, s * 0.22), QPointF(s * 0.34, s * 0.52));
  p.drawLine(QPointF(s * 0.42, s * 0.46), QPointF(s * 0.72, s * 0.78));
  // A rate rising across the tile.
  QPainterPath line;
  line.moveTo(s * 0.14, s * 0.86);
  line.lineTo(s * 0.40, s * 0.70);
  line.lineTo(s * 0.56, s * 0.78);
  line.lineTo(s * 0.88, s * 0.46);
  // At 16 pixels, 0.06 × 16 is under 1, so the one-pixel minimum applies.
  p.setPen(QPen(QColor(0xF2, 0xB8, 0x2E), std::max(1.0, s * 0.06), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(line);
  return pm;
}

}  // namespace

QIcon suiteIcon() {
  // The first call builds the icon and every later call gets the same one, since the
  // function-local static is initialized once.
  static const QIcon icon = [] {
    QIcon i;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) i.addPixmap(drawIcon(size));
    return i;
  }();
  return icon;
}

}  // namespace kv::widgets
