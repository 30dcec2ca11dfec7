#pragma once
// The progress animation: a widget that plays a looping clip from a ".pra" file.
//
// ".pra" is the suite's own clip format (all integers little-endian):
//   bytes 0-3   magic "KPRA"
//   uint16      format version (1)
//   uint16      frame width in pixels
//   uint16      frame height in pixels
//   uint16      delay between frames in milliseconds (at least 10)
//   uint32      number of frames n (1 to 10000)
//   n times:    uint32 length, then that many bytes of one PNG image
// A file that is missing, short, or not of this form cannot be opened.

#include <QImage>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "kv_widgets_export.h"

namespace kv::widgets {

struct AnimationClip {
  QList<QImage> frames;
  int delayMs = 80;
  QSize size;
};

// Reads a clip; throws kv::AutomationError 53 (file not found) or 321 (invalid file
// format) with the path in the text.
KV_WIDGETS_EXPORT AnimationClip readClip(const QString& path);
// Writes a clip (to a temporary file, then renamed); throws 75 when it cannot.
KV_WIDGETS_EXPORT void writeClip(const QString& path, const QList<QImage>& frames, int delayMs);
// The suite's two clips: "Progress.pra" (a small strip of moving blocks for toolbars)
// and "ProgressFxMtDr.pra" (a wider sweep for the splash window).
KV_WIDGETS_EXPORT QList<QImage> progressFrames(bool splash);

class KV_WIDGETS_EXPORT Animation : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool Playing READ isPlaying)
 public:
  explicit Animation(QWidget* parent = nullptr);

  // Opens a clip (errors as readClip); on an error the control is left empty.
  Q_INVOKABLE void Open(const QString& path);
  // Opens a clip; when it cannot be opened the control hides itself and returns false.
  Q_INVOKABLE bool OpenOrHide(const QString& path);
  // Plays the clip; repeat -1 loops until stopped, n plays it n times.
  Q_INVOKABLE void Play(int repeat = -1);
  Q_INVOKABLE void Stop();
  Q_INVOKABLE void Close();

  bool isOpen() const { return !clip_.frames.isEmpty(); }
  bool isPlaying() const { return timer_.isActive(); }
  int frameCount() const { return clip_.frames.size(); }
  int currentFrame() const { return frame_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void tick();
  AnimationClip clip_;
  QTimer timer_;
  int frame_ = 0;
  int remaining_ = -1;
};

}  // namespace kv::widgets
