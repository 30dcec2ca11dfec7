#pragma once
// frmCaption: asks for a new caption of one grid column. The caller changes the
// column; the dialog only edits the text. One window per thread, reused; its
// members keep their values after it closes.

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "kv_analysis_control_export.h"

namespace kv::analysis {

class KV_ANALYSIS_CONTROL_EXPORT frmCaption : public QDialog {
  Q_OBJECT
 public:
  // The window of this thread, created on first use.
  static frmCaption& instance();

  // Shows the dialog modal with OldCaption; true when the user confirmed a new
  // caption, which is then in NewCaption. Cancel, Esc and the close box give false.
  bool ChangeColumn(const QString& OldCaption, QString& NewCaption);

  QString StartCaption;
  QString EnteredCaption;
  bool Cancelled = true;

  QLineEdit* txtCaption() const { return txtCaption_; }
  QPushButton* btnOk() const { return btnOk_; }
  QPushButton* btnCancel() const { return btnCancel_; }

 private:
  frmCaption();
  void textChanged(const QString& text);

  QLineEdit* txtCaption_;
  QPushButton* btnOk_;
  QPushButton* btnCancel_;
};

}  // namespace kv::analysis
