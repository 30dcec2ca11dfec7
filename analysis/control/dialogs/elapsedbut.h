#pragma once
// ElapsedBut: the filter box of the query panel for filters chosen in a dialog. It
// shows the current choice as a line of text with a small "..." button at its right
// end, reports a click on the button and any mouse movement over it; what a click
// does is the host's business.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "kv_analysis_control_export.h"

namespace kv::analysis {

class KV_ANALYSIS_CONTROL_EXPORT ElapsedBut : public QWidget {
  Q_OBJECT
  // Visible, as a control placed on a form has it (Enabled is its own).
  Q_CLASSINFO("KvInheritedMembers", "visible")
  // Enabled greys the text and the button (reading it gives the label's state).
  Q_PROPERTY(bool Enabled READ isBoxEnabled WRITE setBoxEnabled)
  Q_PROPERTY(QString Titul READ Titul WRITE setTitul)

 public:
  explicit ElapsedBut(QWidget* parent = nullptr);

  QString Titul() const { return title_->text(); }
  void setTitul(const QString& text) { title_->setText(text); }
  bool isBoxEnabled() const { return title_->isEnabled(); }
  void setBoxEnabled(bool on);

  QLabel* titleLabel() const { return title_; }
  QPushButton* button() const { return button_; }

 signals:
  void Click();
  void MouseMove();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void layoutChildren();
  QLabel* title_;
  QPushButton* button_;
};

}  // namespace kv::analysis
