/*
 * The host-facing Calendar control. The constructor fills two column sets with default columns and
 * marks each one constant. Headers and HolidayHeaders create their set on first use and refuse
 * access while a window is open. Show opens one fmCalendar window, hands it both sets, and shows
 * it only when Init succeeds. The window's OnClosing signal and ForceClosing both clear the window
 * pointer. invoke dispatches host calls by case-insensitive member name: no member takes
 * arguments, and properties cannot be assigned.
 */
#include "calendar/calendar.h"

#include <QPainter>

#include "automation/error.h"
#include "calendar/fmcalendar.h"
#include "calendar/gridfields.h"
#include "calendar/services.h"

namespace kv::tamrio {

namespace {

// One default column: the local name code uses to find the column, the field name read from the
// recordset, the caption, and whether the column starts visible.
struct DefaultColumn {
  const char* local;
  const char* field;
  const char* caption;
  bool visible;
};

// The field names match the parameters SaveHoliday in fmaddholiday.cpp sends (Name1, D1, TID1,
// Comment, MD, MY, ID2, WD); the last three columns start hidden.
const DefaultColumn kHolidayColumns[] = {
    {"Name", "Name1", "Name", true},
    {"FullDate", "D1", "Full date", true},
    {"HolidayType", "TID1", "Holiday type", true},
    {"Comment", "Comment", "Comment", true},
    {"DayOfMonth", "MD", "Day of month", true},
    {"MonthOfYear", "MY", "Month of year", true},
    {"ID_Holiday", "ID2", "ID holiday", false},
    {"DayOfWeek", "WD", "Day of week", false},
    {"Del", "Del", "Del", false},
};

const DefaultColumn kDayColumns[] = {
    {"FullDate", "ODate", "Date", true},
    {"HolidayType", "TID1", "Day type", true},
    {"HolidayName", "Name1", "Holiday name", true},
    {"Description", "Comment2", "Description", true},
    {"Comment", "Comment", "Comment", true},
    {"DayOfYear", "STUB_2", "Day of year", true},
    {"DayOfMonth", "STUB_4", "Day of month", true},
    {"Month", "STUB_5", "Month", true},
    {"MonthName", "STUB_6", "Month name", true},
};

// Every column is added before any is marked constant. The second pass finds each column by its
// local name, so it only works after Add has registered that name.
template <std::size_t N>
void addDefaults(GridFields& set, const DefaultColumn (&columns)[N]) {
  for (const DefaultColumn& c : columns)
    set.Add(QLatin1String(c.local), QLatin1String(c.field), QLatin1String(c.caption), c.visible);
  for (const DefaultColumn& c : columns) set.localName(kv::Value(QLatin1String(c.local)))->SetConst(true);
}

// Case-insensitive, so a host calling "show" or "SHOW" reaches Show.
bool sameName(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }

// Returned by Version at indexes 1, 2 and 3.
constexpr std::int16_t kMajor = 1, kMinor = 0, kRevision = 0;

}  // namespace

void addDefaultDayColumns(GridFields& set) { addDefaults(set, kDayColumns); }
void addDefaultHolidayColumns(GridFields& set) { addDefaults(set, kHolidayColumns); }

// Headers and HolidayHeaders are safe to call here because no window exists yet, so the default
// columns always go in before a host can see the sets.
Calendar::Calendar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Calendar"));
  // Apart from its picture the control shows nothing: 16 by 16 pixels, always.
  setFixedSize(16, 16);
  GetDictionary();
  addDefaultHolidayColumns(*HolidayHeaders());
  addDefaultDayColumns(*Headers());
}

// An open window stays open; its closing then reaches no control. It keeps the column
// sets it reads, which would otherwise go with the control.
Calendar::~Calendar() {
  // Without a window, both sets are children of this control and are destroyed with it.
  if (!window_) return;
  disconnect(window_, nullptr, this, nullptr);
  if (headers_) headers_->setParent(window_);
  if (holidayHeaders_) holidayHeaders_->setParent(window_);
}

fmCalendar* Calendar::calendarWindow() const { return window_; }

GridFields* Calendar::Headers() {
  // window_ is a QPointer, so it also reads null once the window object is destroyed, not only
  // after OnClosing.
  if (window_) throw kv::AutomationError(kCalendarError, QStringLiteral("Property is accessed only before show method"));
  // Created lazily as a child of this control. The destructor moves it to the window if a window
  // is still open.
  if (!headers_) headers_ = new GridFields(this);
  return headers_;
}

GridFields* Calendar::HolidayHeaders() {
  if (window_) throw kv::AutomationError(kCalendarError, QStringLiteral("Property is accessed only before show method"));
  if (!holidayHeaders_) holidayHeaders_ = new GridFields(this);
  return holidayHeaders_;
}

void Calendar::Show() {
  if (window_) return;
  // The window belongs to the host's main window: it stays above it and goes with it.
  auto* w = new fmCalendar(parentWidget() ? window() : nullptr);
  window_ = w;
  // Clearing the pointer as the window starts closing makes Headers usable again and lets the next
  // Show open a new window.
  connect(w, &fmCalendar::OnClosing, this, [this] { window_ = nullptr; });
  if (!headers_) headers_ = new GridFields(this);
  if (!holidayHeaders_) holidayHeaders_ = new GridFields(this);
  if (w->Init(headers_, holidayHeaders_)) {
    w->show();
    w->raise();
    w->activateWindow();
  }
}

// Returns false and keeps window_ when the window refuses to close. On success the pointer is
// cleared at once instead of waiting for OnClosing.
bool Calendar::ForceClosing() {
  if (!window_) return true;
  if (!window_->ForceClosing()) return false;
  window_ = nullptr;
  return true;
}

kv::Value Calendar::Version() const {
  kv::Array a(0, 4);
  a.at(0) = kv::Value(QStringLiteral("Tamrio - Korvane holiday calendars"));
  a.at(1) = kv::Value(kMajor);
  a.at(2) = kv::Value(kMinor);
  a.at(3) = kv::Value(kRevision);
  return kv::Value(std::move(a));
}

kv::com::MemberKind Calendar::memberKind(const QString& name) {
  if (sameName(name, "ForceClosing") || sameName(name, "Show")) return kv::com::MemberKind::Method;
  if (sameName(name, "Headers") || sameName(name, "HolidayHeaders") || sameName(name, "Version"))
    return kv::com::MemberKind::Property;
  return kv::com::MemberKind::None;
}

kv::Value Calendar::invoke(kv::com::Invocation& c) {
  const QString& n = c.name;
  // Any kind other than Put counts as a read, so a method call and a property get both run the
  // member.
  const bool get = c.kind != kv::com::InvokeKind::Put;
  // A Put on a property raises 383. A Put on a method or an unknown name skips every branch below,
  // because get is false, and ends in MemberNotFound.
  if (c.kind == kv::com::InvokeKind::Put && memberKind(n) == kv::com::MemberKind::Property)
    kv::raise(383, QStringLiteral("Property '%1' is read-only").arg(n));
  // Every member takes no arguments, positional or named; this check comes before the name is
  // matched.
  if (!c.args.empty() || !c.named.empty()) kv::raise(kv::err::WrongArgumentCount);
  if (get && sameName(n, "ForceClosing")) return kv::Value(ForceClosing());
  // Comma expression: Show runs, then an empty value goes back to the host.
  if (get && sameName(n, "Show")) return Show(), kv::Value();
  if (get && sameName(n, "Headers")) return kv::Value::object(Headers());
  if (get && sameName(n, "HolidayHeaders")) return kv::Value::object(HolidayHeaders());
  if (get && sameName(n, "Version")) return Version();
  kv::raise(kv::err::MemberNotFound, QStringLiteral("Object doesn't support this property or method: %1").arg(n));
}

void Calendar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The icon is scaled into the whole fixed 16 by 16 rectangle.
  calendarIcon().paint(&p, rect());
}

}  // namespace kv::tamrio
