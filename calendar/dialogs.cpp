/*
 * Builds the two modal dialogs of the calendar window and the UpDown spin control used for the
 * year. Positions and sizes are given in twips and converted to pixels per axis. fmSelectYear
 * checks the typed year, creates the calendar of ccyId_ through the CldIUMain procedure, and turns
 * a failure code into a message. fmExceptMess keeps a trimmed description only if TextFits accepts
 * it. In both dialogs result_ starts at 1, becomes 0 only just before accept, and the reject
 * overrides set it back to 1.
 */
#include "calendar/dialogs.h"

#include <QDate>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "calendar/procrunner.h"
#include "calendar/windowutils.h"
#include "database/procedures_calendar.h"
#include "system/system.h"

namespace kv::tamrio {

namespace {

// Rounded separately for each axis, since horizontal and vertical twips can map to different pixel
// counts.
int px(double twips) { return qRound(kv::sys::twipsToPixelsX(twips)); }
int py(double twips) { return qRound(kv::sys::twipsToPixelsY(twips)); }

// Fixed-size dialogs without the window menu and close box.
void makeFixedDialog(QDialog* d, int widthTwips, int heightTwips) {
  // Leaving out the system-menu and close-button hints leaves only the title bar, so the dialogs
  // close through their own buttons.
  d->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  d->setFixedSize(px(widthTwips), py(heightTwips));
}

// Maps the nonzero return codes of CldIUMain to messages; any code not listed gets the generic
// text.
QString createFailure(int code) {
  switch (code) {
    case kv::db::cld::kCalendarExists: return QStringLiteral("Can't create calendar: there is a calendar of this year already");
    case kv::db::cld::kNoCurrency: return QStringLiteral("Can't create calendar: the currency is unknown");
    case kv::db::cld::kBadYear: return QStringLiteral("Can't create calendar: the year must be from 1900 to 3000");
    default: return QStringLiteral("Can't create calendar");
  }
}

}  // namespace

// ---------------------------------------------------------------- UpDown

UpDown::UpDown(QWidget* parent) : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  up_ = new QToolButton(this);
  up_->setArrowType(Qt::UpArrow);
  down_ = new QToolButton(this);
  down_->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up_, down_}) {
    // Holding an arrow repeats clicked, and each repeat steps by one.
    b->setAutoRepeat(true);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The arrows never take focus, so focus stays in the year box.
    b->setFocusPolicy(Qt::NoFocus);
    l->addWidget(b);
  }
  connect(up_, &QToolButton::clicked, this, [this] { stepBy(1); });
  connect(down_, &QToolButton::clicked, this, [this] { stepBy(-1); });
}

// Re-clamps the current value without a signal. With the defaults 0..100 and value 0,
// setRange(1900, 3000) silently makes the value 1900.
void UpDown::setRange(int min, int max) {
  min_ = min;
  max_ = max;
  setValue(value_);
}

// std::clamp requires min_ not to exceed max_.
void UpDown::setValue(int v) { value_ = std::clamp(v, min_, max_); }

// Emits only on a real change. At 3000 with max 3000, a step of +1 clamps back to 3000 and returns
// without a signal.
void UpDown::stepBy(int steps) {
  const int v = std::clamp(value_ + steps, min_, max_);
  if (v == value_) return;
  value_ = v;
  emit valueChanged(v);
}

// ---------------------------------------------------------------- fmSelectYear

fmSelectYear::fmSelectYear(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmSelectYear"));
  setWindowTitle(QStringLiteral("Select year"));
  makeFixedDialog(this, 3660, 1290);
  lblCreate_ = new QLabel(QStringLiteral("Create new calendar on "), this);
  lblCreate_->setObjectName(QStringLiteral("lblCreate"));
  lblCreate_->move(px(240), py(240));
  txtYear_ = new QLineEdit(this);
  txtYear_->setObjectName(QStringLiteral("txtYear"));
  txtYear_->setMaxLength(4);
  // Digits only: a year is a whole number.
  txtYear_->setValidator(new QIntValidator(0, 9999, txtYear_));
  txtYear_->setGeometry(px(2220), py(180), px(795), py(315));
  udYear_ = new UpDown(this);
  udYear_->setObjectName(QStringLiteral("udYear"));
  udYear_->setGeometry(px(3000), py(180), px(240), py(315));
  // The same bounds CreateCalendar accepts.
  udYear_->setRange(1900, 3000);
  cmdCreate_ = new QPushButton(QStringLiteral("Create"), this);
  cmdCreate_->setObjectName(QStringLiteral("cmdCreate"));
  cmdCreate_->setGeometry(px(480), py(720), px(1215), py(375));
  // As default button, Enter in the year box presses Create.
  cmdCreate_->setDefault(true);
  cmdCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cmdCancel_->setObjectName(QStringLiteral("cmdCancel"));
  cmdCancel_->setGeometry(px(1980), py(720), px(1215), py(375));
  cmdCancel_->setAutoDefault(false);

  // The design places the year box at 2220 twips; a wider font moves it (and the spin
  // control) to the right of the label, and the dialog grows with them.
  lblCreate_->adjustSize();
  // The box starts 6 pixels after the label's end, but never left of the designed place. If the
  // label ends at x 170 and px(2220) is smaller, the box goes to 176.
  const int boxX = std::max(px(2220), lblCreate_->x() + lblCreate_->width() + 6);
  txtYear_->move(boxX, txtYear_->y());
  udYear_->move(boxX + txtYear_->width(), udYear_->y());
  // Keeps a right margin of 240 twips after the spin control; the width can grow here but never
  // shrink.
  setFixedWidth(std::max(width(), udYear_->x() + udYear_->width() + px(240)));

  const int year = QDate::currentDate().year();
  txtYear_->setText(QString::number(year));
  udYear_->setValue(year);
  // Arrow clicks rewrite the text, but typing never updates the spin's own value.
  connect(udYear_, &UpDown::valueChanged, this, [this](int v) { txtYear_->setText(QString::number(v)); });
  connect(cmdCreate_, &QPushButton::clicked, this, &fmSelectYear::CreateCalendar);
  connect(cmdCancel_, &QPushButton::clicked, this, &fmSelectYear::reject);

  // Centred on the screen.
  if (const QScreen* s = screen()) {
    const QRect a = s->availableGeometry();
    move(a.x() + (a.width() - width()) / 2, a.y() + (a.height() - height()) / 2);
  }
}

void fmSelectYear::CreateCalendar() {
  bool ok = false;
  // trimmed() allows surrounding spaces. Empty or non-numeric text sets ok to false. For "1899",
  // ok is true but the range check fails, so the user hears a beep, sees the message, and focus
  // returns to the box.
  const int year = txtYear_->text().trimmed().toInt(&ok);
  if (!ok || year < 1900 || year > 3000) {
    kv::sys::beep();
    ShowErrorText(QStringLiteral("Enter a year from 1900 to 3000"));
    txtYear_->setFocus();
    return;
  }
  SourceValues in;
  // ccyId_ is 0 unless the caller set it with setCcyID before showing the dialog.
  in.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(ccyId_)));
  in.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(year)));
  std::unique_ptr<SourceValues> out;
  // 0 means the calendar was created; any other code is passed to createFailure.
  const int rc = ExecProc(QStringLiteral("CldIUMain"), &in, out);
  if (rc != 0) {
    // Not created: said so, and the dialog stays for another year or Cancel.
    kv::sys::beep();
    ShowErrorText(createFailure(rc));
    return;
  }
  // Set only on success, so EnterYear stays 0 after a cancel.
  result_ = 0;
  year_ = year;
  accept();
}

void fmSelectYear::reject() {
  result_ = 1;
  QDialog::reject();
}

// ---------------------------------------------------------------- fmExceptMess

fmExceptMess::fmExceptMess(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmExceptMess"));
  setWindowTitle(QStringLiteral("Except with message"));
  makeFixedDialog(this, 3660, 1425);
  auto* label = new QLabel(QStringLiteral("Description"), this);
  label->setObjectName(QStringLiteral("lblMessage"));
  label->move(px(300), py(300));
  txtMessage_ = new QLineEdit(this);
  txtMessage_->setObjectName(QStringLiteral("txtMessage"));
  txtMessage_->setGeometry(px(1380), py(240), px(1995), py(315));
  cmdExcept_ = new QPushButton(QStringLiteral("Except"), this);
  cmdExcept_->setObjectName(QStringLiteral("cmdExcept"));
  cmdExcept_->setGeometry(px(360), py(840), px(1215), py(375));
  cmdExcept_->setDefault(true);
  cmdCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cmdCancel_->setObjectName(QStringLiteral("cmdCancel"));
  cmdCancel_->setGeometry(px(1980), py(840), px(1215), py(375));
  cmdCancel_->setAutoDefault(false);
  connect(cmdExcept_, &QPushButton::clicked, this, [this] {
    // A description longer than the day's comment holds keeps the dialog open.
    if (!TextFits(QStringLiteral("The description"), txtMessage_->text().trimmed())) return;
    // Stored only after TextFits passes, so Message is empty whenever Result is 1.
    message_ = txtMessage_->text().trimmed();
    result_ = 0;
    accept();
  });
  connect(cmdCancel_, &QPushButton::clicked, this, &fmExceptMess::reject);
}

void fmExceptMess::reject() {
  result_ = 1;
  QDialog::reject();
}

}  // namespace kv::tamrio
