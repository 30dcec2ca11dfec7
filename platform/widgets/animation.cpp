/*
 * Reads and writes the .pra clip format and plays a clip in a widget. readClip parses the header
 * and frames with take, which checks the bytes left before each little-endian read; writeClip
 * builds the same layout with put and saves it through QSaveFile. Animation holds one clip, a
 * frame index and a tick count: Open loads, Play starts the timer whose tick advances the frame,
 * and paintEvent draws only while that timer runs.
 */
#include "widgets/animation.h"

#include <QBuffer>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QSaveFile>
#include <QtEndian>

#include <cmath>

#include "automation/error.h"

namespace kv::widgets {

namespace {
constexpr char kMagic[4] = {'K', 'P', 'R', 'A'};

[[noreturn]] void badFile(const QString& path, const QString& why) {
  kv::raise(321, QStringLiteral("Invalid file format: %1 (%2)").arg(path, why));
}

template <class T>
T take(const QByteArray& data, qsizetype& pos, const QString& path) {
  if (pos + qsizetype(sizeof(T)) > data.size()) badFile(path, QStringLiteral("file is truncated"));
  const T v = qFromLittleEndian<T>(data.constData() + pos);
  pos += sizeof(T);
  return v;
}

template <class T>
void put(QByteArray& out, T v) {
  char buf[sizeof(T)];
  qToLittleEndian<T>(v, buf);
  out.append(buf, sizeof(T));
}
}  // namespace

AnimationClip readClip(const QString& path) {
  QFile f(path);
  if (!f.exists() || !f.open(QIODevice::ReadOnly)) kv::raise(53, QStringLiteral("File not found: %1").arg(path));
  const QByteArray data = f.readAll();
  // Sixteen bytes are the magic and the fixed header (4 + 2 + 2 + 2 + 2 + 4); a shorter file is
  // refused before any read.
  if (data.size() < 16 || memcmp(data.constData(), kMagic, 4) != 0) badFile(path, QStringLiteral("not an animation clip"));
  qsizetype pos = 4;
  const auto version = take<quint16>(data, pos, path);
  if (version != 1) badFile(path, QStringLiteral("unknown version %1").arg(version));
  AnimationClip clip;
  const int w = take<quint16>(data, pos, path);
  const int h = take<quint16>(data, pos, path);
  // A stored delay below 10, zero included, is raised to 10 ms.
  clip.delayMs = qMax<int>(10, take<quint16>(data, pos, path));
  const auto n = take<quint32>(data, pos, path);
  if (w == 0 || h == 0 || n == 0 || n > 10000) badFile(path, QStringLiteral("bad header"));
  clip.size = QSize(w, h);
  for (quint32 i = 0; i < n; ++i) {
    const auto len = take<quint32>(data, pos, path);
    // The frame's bytes must lie wholly inside the file; a frame's own size is not compared with
    // the header's.
    if (pos + qsizetype(len) > data.size()) badFile(path, QStringLiteral("file is truncated"));
    QImage img;
    if (!img.loadFromData(reinterpret_cast<const uchar*>(data.constData() + pos), int(len), "PNG"))
      badFile(path, QStringLiteral("frame %1 is not a PNG image").arg(i + 1));
    pos += len;
    clip.frames << img;
  }
  return clip;
}

void writeClip(const QString& path, const QList<QImage>& frames, int delayMs) {
  if (frames.isEmpty()) kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("A clip needs at least one frame"));
  QByteArray out(kMagic, 4);
  put<quint16>(out, 1);
  // The header keeps the first frame's size; later frames are stored at their own size, and
  // paintEvent centres each one.
  put<quint16>(out, quint16(frames.first().width()));
  put<quint16>(out, quint16(frames.first().height()));
  // Keeps the delay within what readClip accepts and a uint16 holds: 5 is stored as 10, 100000 as
  // 65535.
  put<quint16>(out, quint16(qBound(10, delayMs, 65535)));
  put<quint32>(out, quint32(frames.size()));
  for (const QImage& img : frames) {
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    put<quint32>(out, quint32(png.size()));
    out.append(png);
  }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size() || !f.commit())
    kv::raise(75, QStringLiteral("Path/File access error: %1").arg(path));
}

QList<QImage> progressFrames(bool splash) {
  QList<QImage> frames;
  const QSize size = splash ? QSize(240, 18) : QSize(96, 16);
  const int count = splash ? 24 : 16;
  const QColor base = splash ? QColor(0x1F, 0x4E, 0x8C) : QColor(0x2E, 0x7D, 0x32);
  for (int i = 0; i < count; ++i) {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (splash) {
      // A soft highlight sweeping over a track.
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xD8, 0xDE, 0xE8));
      p.drawRoundedRect(QRectF(0.5, 4.5, size.width() - 1, size.height() - 9), 4, 4);
      // The centre runs from -40 to width + 40 so the highlight enters and leaves fully; at 240 px
      // and 24 frames it moves about 13.3 px per frame, with frame 12 at 120.
      const double centre = (size.width() + 80.0) * i / count - 40.0;
      QLinearGradient g(centre - 40, 0, centre + 40, 0);
      g.setColorAt(0, QColor(base.red(), base.green(), base.blue(), 0));
      g.setColorAt(0.5, base);
      g.setColorAt(1, QColor(base.red(), base.green(), base.blue(), 0));
      p.setBrush(g);
      p.drawRoundedRect(QRectF(0.5, 4.5, size.width() - 1, size.height() - 9), 4, 4);
    } else {
      // Six blocks; a bright block runs from left to right with a fading tail.
      const int blocks = 6;
      // Seven 3 px gaps around six blocks: (96 - 21) / 6 = 12.5 px per block.
      const double bw = (size.width() - (blocks + 1) * 3.0) / blocks;
      for (int b = 0; b < blocks; ++b) {
        // i * 6 / 16 is the lit block: frames 0 to 2 light block 0, frame 3 block 1; the blocks
        // behind it get ages 1 and 2 (alpha 150 and 90), all others 40.
        const int age = ((i * blocks / count) - b + blocks) % blocks;
        const int alpha = age == 0 ? 255 : age == 1 ? 150 : age == 2 ? 90 : 40;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(base.red(), base.green(), base.blue(), alpha));
        p.drawRoundedRect(QRectF(3 + b * (bw + 3), 3, bw, size.height() - 6), 2, 2);
      }
    }
    p.end();
    frames << img;
  }
  return frames;
}

Animation::Animation(QWidget* parent) : QWidget(parent) {
  connect(&timer_, &QTimer::timeout, this, &Animation::tick);
}

void Animation::Open(const QString& path) {
  Stop();
  // Emptied before the read so that, when readClip throws, the control holds no clip rather than
  // the previous one.
  clip_ = AnimationClip();
  clip_ = readClip(path);
  frame_ = 0;
  updateGeometry();
  update();
}

bool Animation::OpenOrHide(const QString& path) {
  try {
    Open(path);
  } catch (const kv::AutomationError&) {
    hide();
    return false;
  }
  return true;
}

void Animation::Play(int repeat) {
  if (!isOpen()) kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("No clip is open"));
  // Counts ticks: repeat 2 on a 12-frame clip stops after 24 ticks, back on frame 0; repeat 0
  // leaves remaining_ at 0, which tick never counts down, so the clip loops as with -1.
  remaining_ = repeat < 0 ? -1 : repeat * clip_.frames.size();
  frame_ = 0;
  timer_.start(clip_.delayMs);
  update();
}

void Animation::Stop() {
  timer_.stop();
  frame_ = 0;
  update();
}

void Animation::Close() {
  Stop();
  clip_ = AnimationClip();
  update();
}

void Animation::tick() {
  if (clip_.frames.isEmpty()) return;
  frame_ = (frame_ + 1) % clip_.frames.size();
  if (remaining_ > 0 && --remaining_ == 0) timer_.stop();
  update();
}

QSize Animation::sizeHint() const { return clip_.size.isValid() ? clip_.size : QSize(96, 16); }

void Animation::paintEvent(QPaintEvent*) {
  // Stopped, the control shows nothing: the clip is a sign of work in progress.
  if (clip_.frames.isEmpty() || !timer_.isActive()) return;
  QPainter p(this);
  const QImage& img = clip_.frames.at(frame_);
  const QPoint at((width() - img.width()) / 2, (height() - img.height()) / 2);
  p.drawImage(at, img);
}

}  // namespace kv::widgets
