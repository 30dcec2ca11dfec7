#pragma once
// The date picker: a date field with a drop-down calendar and, where the caller wants
// an "unset" state, a check box in front; unchecked, the picker's value is Null.
// Change() reports the user's changes only; values set by code are silent.

#include <QDate>
#include <QWidget>

#include "automation/value.h"
#include "kv_widgets_export.h"

class QCheckBox;
class QDateEdit;

namespace kv::widgets {

class KV_WIDGETS_EXPORT DatePicker : public QWidget {
  Q_OBJECT
  Q_PROPERTY(kv::Value Value READ value WRITE setValue)
  Q_PROPERTY(bool CheckBox READ hasCheckBox WRITE setCheckBox)
  Q_PROPERTY(QString CustomFormat READ customFormat WRITE setCustomFormat)

 public:
  explicit DatePicker(QWidget* parent = nullptr);

  // A Date, or Null when the check box is shown and unchecked. Setting Null without a
  // check box raises 380 (invalid property value); anything else is converted with
  // the date rules (13 when it is not a date).
  kv::Value value() const;
  void setValue(const kv::Value& v);
  QDate date() const;

  bool hasCheckBox() const { return checkBoxShown_; }
  void setCheckBox(bool on);
  // Display format in the picture letters d, dd, ddd, dddd, M, MM, MMM, MMMM, yy, yyyy
  // ("d  MMMM" shows the day, two blanks and the month name). Empty: the short date.
  QString customFormat() const { return format_; }
  void setCustomFormat(const QString& format);
  void setRange(const QDate& min, const QDate& max);

  QDateEdit* editor() const { return edit_; }

 signals:
  void Change();
  // A key went down in the field; the handler may clear the key code to swallow it.
  void KeyDown(int* keyCode, int shift);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  QCheckBox* box_ = nullptr;
  QDateEdit* edit_ = nullptr;
  bool checkBoxShown_ = false;
  bool byCode_ = false;
  QString format_;
};

}  // namespace kv::widgets
