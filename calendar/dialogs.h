#pragma once
// The two small dialogs of the calendar window's commands. fmSelectYear asks for a
// year and creates the calendar of a currency for it; fmExceptMess asks for the
// comment of an exception. The caller sets the inputs, shows the dialog modally and
// reads Result afterwards: 0 the action was taken, 1 cancelled (also when the dialog
// was closed in any other way).

#include <QDialog>

#include "kv_tamrio_export.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kv::tamrio {

// The spin control beside the year: up and down arrows over a value of its own, which
// the text box does not follow back.
class KV_TAMRIO_EXPORT UpDown : public QWidget {
  Q_OBJECT
 public:
  explicit UpDown(QWidget* parent = nullptr);
  int value() const { return value_; }
  void setValue(int v);  // clamped to the range; silent
  void setRange(int min, int max);
  void stepBy(int steps);  // as a click on an arrow
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

 signals:
  void valueChanged(int value);

 private:
  QToolButton* up_;
  QToolButton* down_;
  int min_ = 0, max_ = 100, value_ = 0;
};

class KV_TAMRIO_EXPORT fmSelectYear : public QDialog {
  Q_OBJECT
 public:
  explicit fmSelectYear(QWidget* parent = nullptr);
  int CcyID() const { return ccyId_; }
  void setCcyID(int id) { ccyId_ = id; }
  int Result() const { return result_; }
  int EnterYear() const { return year_; }

  QLineEdit* yearBox() const { return txtYear_; }
  UpDown* spin() const { return udYear_; }
  QPushButton* createButton() const { return cmdCreate_; }
  QPushButton* cancelButton() const { return cmdCancel_; }

 public slots:
  void reject() override;

 private:
  // Creates the calendar; a failure is reported and the dialog stays open.
  void CreateCalendar();
  QLabel* lblCreate_;
  QLineEdit* txtYear_;
  UpDown* udYear_;
  QPushButton* cmdCreate_;
  QPushButton* cmdCancel_;
  int ccyId_ = 0, result_ = 1, year_ = 0;
};

class KV_TAMRIO_EXPORT fmExceptMess : public QDialog {
  Q_OBJECT
 public:
  explicit fmExceptMess(QWidget* parent = nullptr);
  QString Message() const { return message_; }
  int Result() const { return result_; }

  QLineEdit* messageBox() const { return txtMessage_; }
  QPushButton* exceptButton() const { return cmdExcept_; }
  QPushButton* cancelButton() const { return cmdCancel_; }

 public slots:
  void reject() override;

 private:
  QLineEdit* txtMessage_;
  QPushButton* cmdExcept_;
  QPushButton* cmdCancel_;
  QString message_;
  int result_ = 1;
};

}  // namespace kv::tamrio
