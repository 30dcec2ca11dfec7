/*
 * Implements a date box that shows one of three editors in a stack: an absolute date, a day offset
 * from today, or a read-only "All" field, plus an optional All toggle button. The state lives in
 * date_, offset_, all_ and relative_. refresh pushes that state into the widgets with byCode_ set,
 * so their change signals are ignored. User edits write back into the state and call commit, which
 * compares current() with committed_ and emits DateChange only on a real change. Setters called
 * from code reset committed_ instead, so they emit nothing. partner links two boxes so that each
 * calendar can mark the range between their dates.
 */
#include "fennick/tavish.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextCharFormat>
#include <QToolButton>

#include <cmath>
#include <functional>

namespace kv::fennick {

namespace {
// Shows offsets as "Today", "Today - 3", "Today + 2".
class OffsetBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;
  // Set by the constructor. It lets a step commit at once even while typing_ defers commits.
  std::function<void()> stepped;  // after a step (arrows, Up/Down keys, wheel)
  void stepBy(int steps) override {
    QSpinBox::stepBy(steps);
    if (stepped) stepped();
  }

 protected:
  QString textFromValue(int v) const override {
    // Examples: 0 shows "Today", -3 shows "Today - 3", and 2 shows "Today + 2".
    if (v == 0) return tr("Today");
    return v < 0 ? tr("Today - %1").arg(-v) : tr("Today + %1").arg(v);
  }
  int valueFromText(const QString& text) const override {
    QString t = text;
    // Stripping the word and the spaces turns "Today - 3" into "-3", which parses to -3. "Today"
    // alone becomes empty, which means 0.
    t.remove(tr("Today")).remove(QLatin1Char(' '));
    if (t.isEmpty()) return 0;
    return t.toInt();
  }
  QValidator::State validate(QString& input, int&) const override {
    QString t = input;
    t.remove(tr("Today")).remove(QLatin1Char(' '));
    // A lone sign or an empty remainder is Intermediate, so the user can keep typing "Today -" on
    // the way to "Today - 3".
    if (t.isEmpty() || t == QLatin1String("-") || t == QLatin1String("+")) return QValidator::Intermediate;
    bool ok = false;
    t.toInt(&ok);
    return ok ? QValidator::Acceptable : QValidator::Invalid;
  }
};

// The absolute date editor; reports its steps like OffsetBox.
class DateBox : public QDateEdit {
 public:
  using QDateEdit::QDateEdit;
  std::function<void()> stepped;
  void stepBy(int steps) override {
    QDateEdit::stepBy(steps);
    if (stepped) stepped();
  }
};

// The offset range in days, about a hundred years each way. setRetDate also uses it to tell
// offsets from day serials.
constexpr int kMaxOffset = 36500;

bool isDigitKey(int key) { return key >= Qt::Key_0 && key <= Qt::Key_9; }
}  // namespace

Tavish::Tavish(QWidget* parent) : QWidget(parent), date_(QDate::currentDate()) {
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(1);
  stack_ = new QStackedWidget(this);
  auto* dateBox = new DateBox(this);
  dateEdit_ = dateBox;
  dateEdit_->setCalendarPopup(true);
  // Uses the locale's short format only if it has a four-digit year. Otherwise it uses a fixed
  // day.month.year format, so the year is never shown with two digits.
  dateEdit_->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat).contains(QLatin1String("yyyy"))
                                  ? QLocale().dateFormat(QLocale::ShortFormat)
                                  : QStringLiteral("dd.MM.yyyy"));
  dateEdit_->calendarWidget()->setFirstDayOfWeek(Qt::Monday);
  auto* offsetBox = new OffsetBox(this);
  offsetEdit_ = offsetBox;
  offsetEdit_->setRange(-kMaxOffset, kMaxOffset);
  offsetEdit_->setAlignment(Qt::AlignLeft);
  allField_ = new QLineEdit(tr("All"), this);
  allField_->setReadOnly(true);
  stack_->addWidget(dateEdit_);
  stack_->addWidget(offsetEdit_);
  stack_->addWidget(allField_);
  allButton_ = new QToolButton(this);
  allButton_->setText(tr("All"));
  allButton_->setCheckable(true);
  allButton_->setToolTip(tr("All dates"));
  allButton_->setAutoRaise(true);
  allButton_->hide();
  lay->addWidget(stack_, 1);
  lay->addWidget(allButton_);
  // The focus proxy follows whichever editor is current. refresh resets it when the stack
  // switches.
  setFocusProxy(dateEdit_);

  // A click or the keyboard gives an editor the focus, the wheel does not.
  for (QWidget* w : {static_cast<QWidget*>(dateEdit_), static_cast<QWidget*>(offsetEdit_)}) {
    w->setFocusPolicy(Qt::StrongFocus);
    w->installEventFilter(this);
  }
  dateEdit_->calendarWidget()->installEventFilter(this);

  connect(dateEdit_, &QDateEdit::dateChanged, this, [this](const QDate& d) {
    // Changes made by refresh or by code arrive here with byCode_ set and are ignored.
    if (byCode_) return;
    date_ = d;
    // While digits are being typed, the value is stored but not committed, so a half-typed date
    // does not raise DateChange. editingFinished commits it.
    if (!typing_) commit();
  });
  connect(dateEdit_, &QDateEdit::editingFinished, this, [this] {
    typing_ = false;
    commit();
  });
  connect(offsetEdit_, &QSpinBox::valueChanged, this, [this](int v) {
    if (byCode_) return;
    offset_ = v;
    if (!typing_) commit();
  });
  connect(offsetEdit_, &QSpinBox::editingFinished, this, [this] {
    typing_ = false;
    commit();
  });
  // A step is a complete change even in the middle of typing: the value stepped
  // from is the one typed so far.
  dateBox->stepped = offsetBox->stepped = [this] {
    if (byCode_) return;
    typing_ = false;
    commit();
  };
  connect(allButton_, &QToolButton::toggled, this, [this](bool on) {
    if (byCode_) return;
    all_ = on;
    // refresh switches the stack to or from the "All" field before commit compares the result.
    refresh();
    commit();
  });
  refresh();
  // The starting state counts as already committed, so the first DateChange needs a user change.
  committed_ = current();
}

QDate Tavish::date() const {
  if (all_) return {};
  // In relative mode the date is recomputed from today on each call, so the same offset gives a
  // later date on a later day.
  return relative_ ? QDate::currentDate().addDays(offset_) : date_;
}

// While "All" is shown the date is always invalid, so switching modes underneath does not count as
// a change.
Tavish::Shown Tavish::current() const { return Shown{all_, all_ ? QDate() : date()}; }

void Tavish::refresh() {
  // Everything set inside this block fires the editors' and button's signals. byCode_ makes their
  // handlers return early.
  byCode_ = true;
  allButton_->setVisible(allowAll_);
  allButton_->setChecked(all_);
  if (all_) {
    stack_->setCurrentWidget(allField_);
  } else if (relative_) {
    offsetEdit_->setValue(offset_);
    stack_->setCurrentWidget(offsetEdit_);
  } else {
    dateEdit_->setDate(date_);
    stack_->setCurrentWidget(dateEdit_);
  }
  setFocusProxy(stack_->currentWidget());
  byCode_ = false;
  markRange();
}

void Tavish::commit() {
  const Shown now = current();
  markRange();
  // The partner's marks depend on this box's date, so it is redrawn too.
  if (Tavish* p = partner()) p->markRange();
  if (now == committed_) return;
  committed_ = now;
  emit DateChange();
}

void Tavish::setRelative(bool on) {
  if (on == relative_) return;
  const QDate today = QDate::currentDate();
  // Converts the value without changing the date shown. If date_ is three days before today, the
  // offset becomes -3, and turning relative off again gives today plus offset_.
  if (on) offset_ = static_cast<int>(today.daysTo(date_));
  else date_ = today.addDays(offset_);
  relative_ = on;
  refresh();
  // A mode switch is a change by code, so committed_ is reset and no DateChange follows.
  committed_ = current();
}

kv::Value Tavish::retDate() const {
  if (all_) return kv::Value(QStringLiteral("All"));
  return kv::Value(kv::Date::fromQDate(date()));
}

kv::Value Tavish::retLong() const {
  // "All" reads as 0, the same as today. isAll tells the two apart.
  if (all_) return kv::Value(std::int32_t{0});
  return kv::Value(static_cast<std::int32_t>(QDate::currentDate().daysTo(date())));
}

void Tavish::setRetDate(const kv::Value& v) {
  const QDate today = QDate::currentDate();
  QDate d;
  // "All" only sets all_. d stays invalid, so the assignment block below is skipped.
  if (v.isString() && v.toString().trimmed().compare(QLatin1String("All"), Qt::CaseInsensitive) == 0) {
    all_ = true;
  } else if (v.type() == kv::VarType::Date) {
    d = v.toDate().toQDate();
  } else if (!v.isEmpty() && !v.isArray() && !v.isObject() && v.isNumeric()) {
    // Relative mode reads small numbers as offsets; a number beyond a hundred years
    // either way is a date's day serial, which some views store for their dates.
    const double n = v.toDouble();
    // In relative mode, -3 means three days ago and 36500 is still an offset, while 36501 is read
    // as a day serial. In absolute mode every number is a serial.
    const bool offset = relative_ && std::abs(n) <= kMaxOffset;
    // Offsets round half to even, so 2.5 becomes 2 and 3.5 becomes 4.
    d = offset ? today.addDays(static_cast<qint64>(kv::roundHalfEven(n))) : kv::Date::fromSerial(n).toQDate();
  } else if (v.isString()) {
    try {
      d = v.toDate().toQDate();
    } catch (const kv::AutomationError&) {
      kv::raise(380, QStringLiteral("Invalid property value: %1").arg(v.toString()));
    }
  } else {
    kv::raise(380, QStringLiteral("Invalid property value"));
  }
  // A valid date always replaces "All" and is stored in the field of the current mode. An invalid
  // date raises 380 unless "All" is being shown.
  if (!all_ || d.isValid()) {
    if (!d.isValid()) kv::raise(380, QStringLiteral("Invalid property value"));
    all_ = false;
    if (relative_) offset_ = static_cast<int>(today.daysTo(d));
    else date_ = d;
  }
  refresh();
  committed_ = current();
}

void Tavish::setAllowAll(bool on) {
  allowAll_ = on;
  refresh();
}

void Tavish::setDesignSetting(const QString& name, const kv::Value& value) {
  const QString n = name.toLower();
  if (n == QLatin1String("allowall")) setAllowAll(value.toBool());
  else if (n == QLatin1String("globalsynchro")) setGlobalSynchro(value.toInt32());
  else if (n == QLatin1String("topcontrol")) setTopControl(value.toString());
  else if (n == QLatin1String("bootcontrol")) setBootControl(value.toString());
  else if (n == QLatin1String("synchvalue")) setSynchValue(value.toBool());
  else kv::raise(kv::err::MemberNotFound, QStringLiteral("Unknown design setting: %1").arg(name));
}

Tavish* Tavish::partner() const {
  if (synchro_ == 0 || !parentWidget()) return nullptr;
  // topcontrol takes precedence over bootcontrol. Only direct children of the same parent with
  // that object name are searched.
  const QString name = !top_.isEmpty() ? top_ : boot_;
  if (name.isEmpty()) return nullptr;
  return parentWidget()->findChild<Tavish*>(name, Qt::FindDirectChildrenOnly);
}

void Tavish::markRange() {
  QCalendarWidget* cal = dateEdit_->calendarWidget();
  // Clears every mark first, so a range that has shrunk or been unlinked leaves no marked days
  // behind.
  cal->setDateTextFormat(QDate(), QTextCharFormat());  // clears every mark
  Tavish* p = partner();
  if (!synchValue_ || !p || all_ || p->isAll()) return;
  QDate a = date(), b = p->date();
  if (a > b) std::swap(a, b);
  // The marks are skipped when the two dates are more than 400 days apart. Otherwise every day
  // from the earlier date to the later one, both included, is marked.
  if (a.daysTo(b) > 400) return;
  QTextCharFormat f;
  f.setBackground(QColor(0xD6, 0xE6, 0xF7));
  for (QDate d = a; d <= b; d = d.addDays(1)) cal->setDateTextFormat(d, f);
}

// Goes through the editors' own setters, so the usual signal path stores and commits the value
// exactly as a user's pick would.
void Tavish::userPickDate(const QDate& d) {
  if (!isEnabled()) return;
  // "All" is switched off first, through the button, so the editor set next is the one being
  // shown.
  if (all_) userSetAll(false);
  if (relative_) {
    offsetEdit_->setValue(static_cast<int>(QDate::currentDate().daysTo(d)));
  } else {
    dateEdit_->setDate(d);
  }
}

void Tavish::userSetOffset(int days) {
  if (!isEnabled()) return;
  if (all_) userSetAll(false);
  if (relative_) offsetEdit_->setValue(days);
  else dateEdit_->setDate(QDate::currentDate().addDays(days));
}

// Setting the button fires its toggled handler, which stores all_, refreshes and commits. A
// disabled box or one without AllowAll ignores the request.
void Tavish::userSetAll(bool on) {
  if (!isEnabled() || !allowAll_) return;
  allButton_->setChecked(on);
}

void Tavish::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  emit HintRequest();
}

bool Tavish::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::FocusIn && (o == dateEdit_ || o == offsetEdit_)) emit HintRequest();
  if (e->type() == QEvent::KeyPress && (o == dateEdit_ || o == offsetEdit_)) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // Edit keys mark a typed value in progress, which defers commits. Enter ends typing, and
    // editingFinished then commits.
    if (isDigitKey(key) || key == Qt::Key_Backspace || key == Qt::Key_Delete || key == Qt::Key_Minus) typing_ = true;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) typing_ = false;
  }
  // Marks are redrawn each time the calendar opens, so a partner's change made meanwhile shows.
  if (e->type() == QEvent::Show && o == dateEdit_->calendarWidget()) markRange();
  // The wheel steps the date only once the user chose the box, by a click into it or
  // by the keyboard; otherwise it goes on to what lies beneath (a panel to scroll).
  if (e->type() == QEvent::Wheel && (o == dateEdit_ || o == offsetEdit_) && !static_cast<QWidget*>(o)->hasFocus()) {
    // The event is ignored and filtered out, so the editor never steps. The ignored wheel event
    // then propagates to the parent widgets.
    e->ignore();
    return true;
  }
  return QWidget::eventFilter(o, e);
}

}  // namespace kv::fennick
