/*
 * Implements the calendar windows' shared helpers on top of the service object. An error display
 * first writes kept procedure errors to the log through LogProcError, then shows the text through
 * Service::MsgActivate. Modal dialogs go through runModal, which hands them to this thread's test
 * hook when one is set. The grid helpers work on a ReportGrid's columns, value lists, sort keys
 * and groups by 1-based position. Placements are stored as twips in the service object's settings
 * under a key.
 */
#include "calendar/windowutils.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "automation/text.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "database/procedures_calendar.h"
#include "system/system.h"
#include "widgets/reportgrid.h"

namespace kv::tamrio {

namespace {

// Empty by default. Only setModalHook fills it, and a hook holds only for the thread that set it.
thread_local ModalHook g_modalHook;

// Converts twips to pixels along one axis and rounds; the x and y conversions are kept apart.
int px(double twips, bool horizontal) {
  return qRound(horizontal ? kv::sys::twipsToPixelsX(twips) : kv::sys::twipsToPixelsY(twips));
}

}  // namespace

// ---------------------------------------------------------------- error texts

const std::vector<ErrorEntry>& ErrorTable() {
  // Built once, on the first call. The order of the texts is that of the ErrorText enumeration, so
  // a text added here must take the same index there.
  static const std::vector<ErrorEntry> table = [] {
    const char* texts[] = {"Can't add holiday to database",
                           "Can't remove holiday",
                           "Can't load holidays from database",
                           "Can't load holiday types from database",
                           "Can't load first weekday",
                           "Can't load currency",
                           "Can't load relation currency to calendars",
                           "Can't edit multi rows",
                           "Can't define correction holiday type",
                           "Can't define correction weekday",
                           "There is duplicate holiday name",
                           "Can't restore holiday"};
    std::vector<ErrorEntry> t;
    for (const char* text : texts) t.push_back({QStringLiteral("Error"), QString::fromLatin1(text), 0});
    return t;
  }();
  return table;
}

void ShowErrorText(const QString& text, const kv::AutomationError* pending) {
  // Logging comes before the message box, so the kept procedure error and the pending one reach
  // the log even when the display fails.
  LogProcError(pending);
  kv::Steps()([&] { Service::MsgActivate(QStringLiteral("Korvane Calendar. ") + text, 3); });
}

bool TextFits(const QString& What, const QString& text) {
  // Counts UTF-16 units, as QString::size does. With a limit L, a text of L+1 units is refused and
  // the message reports L+1.
  if (text.size() <= kv::db::cld::kTextLength) return true;
  ShowErrorText(kv::fillIn(QStringLiteral("%1 may hold at most %2 characters; the text entered has %3."), What,
                           kv::db::cld::kTextLength, static_cast<int>(text.size())));
  return false;
}

void ShowError(int Number, const kv::AutomationError* pending) {
  const auto& table = ErrorTable();
  // A number outside the table raises SubscriptOutOfRange before anything is logged or shown.
  if (Number < 0 || Number >= static_cast<int>(table.size())) kv::raise(kv::err::SubscriptOutOfRange);
  ShowErrorText(table[static_cast<std::size_t>(Number)].Text, pending);
}

// ---------------------------------------------------------------- modal windows

void runModal(QDialog& dialog) {
  // With a hook set, exec is skipped entirely and the hook alone decides the dialog's answer.
  if (g_modalHook) {
    g_modalHook(dialog);
    return;
  }
  dialog.exec();
}

void setModalHook(ModalHook hook) { g_modalHook = std::move(hook); }

fmMessage::fmMessage(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmMessage"));
  // A fixed dialog without a close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(px(3945, true), px(1320, false));
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("lblMessage"));
  message_->setWordWrap(true);
  message_->setGeometry(px(240, true), px(300, false), px(3555, true), px(480, false));
  ok_ = new QPushButton(QStringLiteral("Ok"), this);
  ok_->setObjectName(QStringLiteral("cmdOk"));
  ok_->setGeometry(px(1380, true), px(840, false), px(1155, true), px(375, false));
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("cmdCancel"));
  cancel_->setGeometry(px(2700, true), px(840, false), px(1155, true), px(375, false));
  // Neither button answers Enter or Escape by itself.
  ok_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, this, [this] { finishWith(0); });
  connect(cancel_, &QPushButton::clicked, this, [this] { finishWith(1); });
}

void fmMessage::SetState(int State) {
  if (State == 0) cancel_->hide();
  else if (State == 1) cancel_->show();
}

void fmMessage::setMessage(const QString& text) { message_->setText(text); }

void fmMessage::finishWith(int result) {
  // answered_ records that a button set the result, so reject() leaves that result alone.
  result_ = result;
  answered_ = true;
  hide();
  done(result == 0 ? QDialog::Accepted : QDialog::Rejected);
}

void fmMessage::reject() {
  // Closed without an answer (Escape, the system's close key): not an Ok.
  if (!answered_) result_ = 1;
  QDialog::reject();
}

int AskQuestion(const QString& Caption, const QString& Message, int State) {
  fmMessage dialog(QApplication::activeWindow());
  dialog.setMessage(Message);
  dialog.setWindowTitle(Caption);
  dialog.SetState(State);
  runModal(dialog);
  // Read after the modal run. A hook that closes the dialog without a button or reject leaves the
  // initial 0.
  return dialog.Result();
}

// ---------------------------------------------------------------- grids

bool BindGridColumns(kv::widgets::ReportGrid& grid, GridFields& set) {
  try {
    // Positions are 1-based. Each key is checked before it is added, so a set bound twice to the
    // same grid fails at its first column and adds nothing.
    for (int i = 1; i <= set.count(); ++i) {
      GridField* f = set.field(kv::Value(std::int32_t(i)));
      if (grid.columns().find(f->localName())) return false;
      kv::widgets::GridColumn& c = grid.columns().add(f->caption(), f->localName());
      c.setDataField(f->fieldName());
      c.setVisible(f->visible());
    }
    return true;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

bool FillValueList(kv::widgets::ReportGrid& grid, const QString& key, const kv::ado::RecordsetPtr& rs,
                   const QString& textField, const QString& valueField) {
  try {
    // A recordset at both BOF and EOF has no rows; a null recordset is treated the same way.
    if (!rs || (rs->bof() && rs->eof())) return false;
    kv::widgets::GridColumn& c = grid.columns().item(key);
    // An existing list is kept as it is, and the recordset is not read.
    if (c.hasValueList()) return true;
    c.setHasValueList(true);
    // Reads from the recordset's current row to its end and leaves it at EOF, so a caller that
    // reuses it must move back first.
    for (; !rs->eof(); rs->moveNext()) c.valueList().add(rs->value(valueField), rs->value(textField).toStringOr());
    return true;
  } catch (const kv::AutomationError& e) {
    kv::Steps()([&] { Service::StoreErrorToLog(e.number(), e.description()); });
    return false;
  }
}

QString GetFieldName(GridFields& set, const QString& localName) { return set.localName(kv::Value(localName))->fieldName(); }

QString GetValueListText(kv::widgets::ReportGrid& grid, const QString& key, int value) {
  const kv::widgets::GridColumn& c = grid.columns().item(key);
  if (!c.hasValueList()) return {};
  return grid.valueListText(c.index(), kv::Value(std::int32_t(value)));
}

void SaveGridState(const kv::widgets::ReportGrid& grid, GridState& state) {
  // Cleared first, so the state holds only the grid's current keys and groups, in their 1-based
  // order.
  state.sortKeys.clear();
  state.groups.clear();
  for (int i = 1; i <= grid.sortKeys().count(); ++i) state.sortKeys.push_back(grid.sortKeys().item(i));
  for (int i = 1; i <= grid.groups().count(); ++i) state.groups.push_back(grid.groups().item(i));
}

void RestoreGridState(kv::widgets::ReportGrid& grid, const GridState& state) {
  grid.sortKeys().clear();
  // Entries whose column index the grid no longer has are skipped, so a rebind that drops columns
  // keeps the rest.
  for (const auto& k : state.sortKeys)
    if (grid.columns().at(k.columnIndex)) grid.sortKeys().add(k.columnIndex, k.sortOrder);
  grid.groups().clear();
  for (const auto& g : state.groups)
    if (grid.columns().at(g.columnIndex)) grid.groups().add(g.columnIndex, g.sortOrder);
  grid.refreshGroups(false);
}

// ---------------------------------------------------------------- placements

void SaveWindowPlacement(QWidget& window, const QString& key) {
  // Pixel positions and sizes are turned into twips and stored as floats, the form ReadSetting
  // returns.
  Service::WriteSetting(key, QStringLiteral("Left"), kv::Value(float(kv::sys::pixelsToTwipsX(window.x()))));
  Service::WriteSetting(key, QStringLiteral("Top"), kv::Value(float(kv::sys::pixelsToTwipsY(window.y()))));
  Service::WriteSetting(key, QStringLiteral("Width"), kv::Value(float(kv::sys::pixelsToTwipsX(window.width()))));
  Service::WriteSetting(key, QStringLiteral("Height"), kv::Value(float(kv::sys::pixelsToTwipsY(window.height()))));
}

void RestoreWindowPlacement(QWidget& window, const QString& key) {
  kv::Steps steps;
  steps([&] {
    // Falls back to the primary screen, and to a 1024 by 768 area when there is no screen. For
    // example, a 1920x1080 area at 0,0 and an 800x600 window give the position 560,240.
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    const QRect s = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    window.move(s.x() + (s.width() - window.width()) / 2, s.y() + (s.height() - window.height()) / 2);
  });
  // Each read takes the window's current value, in twips, as its default, so a missing setting
  // keeps what centring gave.
  auto read = [&](const char* name, double currentTwips) {
    return Service::ReadSetting(key, QLatin1String(name), kv::Value(float(currentTwips))).toDouble();
  };
  // Each coordinate is its own step, and each uses the position or size left by the steps before
  // it.
  steps([&] { window.move(px(read("Left", kv::sys::pixelsToTwipsX(window.x())), true), window.y()); });
  steps([&] { window.move(window.x(), px(read("Top", kv::sys::pixelsToTwipsY(window.y())), false)); });
  steps([&] { window.resize(px(read("Width", kv::sys::pixelsToTwipsX(window.width())), true), window.height()); });
  steps([&] { window.resize(window.width(), px(read("Height", kv::sys::pixelsToTwipsY(window.height())), false)); });
}

QString calendarsWindowKey() {
  // The path repeats the text of kLayoutKey instead of using the constant, so both must change
  // together.
  return Service::SettingsRoot() + QStringLiteral("\\Calendar\\7E34C663-43BF-11d6-8AE5-0050228F1EE8\\Window Calendars");
}

QString holidaysWindowKey() {
  return Service::SettingsRoot() + QStringLiteral("\\Calendar\\7E34C663-43BF-11d6-8AE5-0050228F1EE8\\Window Holidays");
}

}  // namespace kv::tamrio
