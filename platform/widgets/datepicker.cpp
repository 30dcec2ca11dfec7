/*
 * A date editor with an optional check box in front, whose state is the Null or non-Null part of
 * the value. byCode_ marks changes made by setValue and setCheckBox, so the dateChanged and
 * toggled handlers emit Change only for other changes. An event filter on the editor turns key
 * presses into KeyDown, with key codes and a shift mask.
 */
#include "widgets/datepicker.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>

namespace kv::widgets {

DatePicker::DatePicker(QWidget* parent) : QWidget(parent) {
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  box_ = new QCheckBox(this);
  // The box starts checked and hidden, so a picker without a check box always has a date.
  box_->setChecked(true);
  box_->hide();
  edit_ = new QDateEdit(QDate::currentDate(), this);
  edit_->setCalendarPopup(true);
  edit_->calendarWidget()->setFirstDayOfWeek(Qt::Monday);
  lay->addWidget(box_);
  lay->addWidget(edit_, 1);
  setFocusProxy(edit_);
  // An empty format selects the locale's short date format.
  setCustomFormat({});
  edit_->installEventFilter(this);
  connect(edit_, &QDateEdit::dateChanged, this, [this] {
    if (!byCode_) emit Change();
  });
  connect(box_, &QCheckBox::toggled, this, [this](bool on) {
    // The editor follows the box even when code toggles it; only the Change signal is suppressed.
    edit_->setEnabled(on);
    if (!byCode_) emit Change();
  });
}

kv::Value DatePicker::value() const {
  if (checkBoxShown_ && !box_->isChecked()) return kv::Value::null();
  return kv::Value(kv::Date::fromQDate(edit_->date()));
}

QDate DatePicker::date() const { return edit_->date(); }

void DatePicker::setValue(const kv::Value& v) {
  byCode_ = true;
  // Reset clears byCode_ on every exit, including the early return and an error raised by raise or
  // toDate.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{byCode_};
  if (v.isNull() || v.isEmpty()) {
    // Null or Empty is allowed only with the check box shown. Otherwise 380 is raised and the
    // picker keeps its value.
    if (!checkBoxShown_) kv::raise(380, QStringLiteral("Invalid property value"));
    box_->setChecked(false);
    edit_->setEnabled(false);
    return;
  }
  const QDate d = v.toDate().toQDate();
  edit_->setDate(d);
  box_->setChecked(true);
  edit_->setEnabled(true);
}

void DatePicker::setCheckBox(bool on) {
  checkBoxShown_ = on;
  box_->setVisible(on);
  if (!on) {
    byCode_ = true;
    box_->setChecked(true);
    edit_->setEnabled(true);
    byCode_ = false;
  }
}

void DatePicker::setCustomFormat(const QString& format) {
  format_ = format;
  edit_->setDisplayFormat(format.isEmpty() ? QLocale().dateFormat(QLocale::ShortFormat) : format);
}

void DatePicker::setRange(const QDate& min, const QDate& max) { edit_->setDateRange(min, max); }

bool DatePicker::eventFilter(QObject* o, QEvent* e) {
  if (o == edit_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Return and Enter both become 13 and Escape becomes 27; other keys pass Qt's own key code.
    int code = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter ? 13 : k->key() == Qt::Key_Escape ? 27 : k->key();
    // Shift is 1, Ctrl 2 and Alt 4, so Ctrl+Alt gives 6.
    const int shift = (k->modifiers() & Qt::ShiftModifier ? 1 : 0) | (k->modifiers() & Qt::ControlModifier ? 2 : 0) |
                      (k->modifiers() & Qt::AltModifier ? 4 : 0);
    emit KeyDown(&code, shift);
    // A handler that set the code to 0 swallows the key: returning true keeps it from the editor.
    if (code == 0) return true;
  }
  return QWidget::eventFilter(o, e);
}

}  // namespace kv::widgets
