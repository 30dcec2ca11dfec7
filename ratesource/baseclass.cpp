/*
 * Implements the automation class that wraps one rates window. The constructor creates and loads a
 * frmRate and passes its FormClose on as RateClose. Every call that needs the window goes through
 * frm2(), which raises error 91 once the pointer is null. Single and batched rate queries hand the
 * window Date values: the batched form checks both arrays, builds every pair, asks the window once
 * and copies each answer into a row of a two-column-range result. ShutDown stops the day timer,
 * unloads, flushes deferred deletions and deletes the window; the destructor calls it and swallows
 * any exception.
 */
#include "baseclass.h"

#include <QCoreApplication>

#include <limits>

#include "automation/error.h"
#include "frmrate.h"
#include "system/system.h"
#include "widgets/boundgrid.h"

namespace kv::ostrel {

namespace {

// A date of a GetRates list. Text that is no date fails the call (13); a number that is
// no day of the date range (NaN, infinite, too large or too small) is a pair refused on
// its own, answered as the same number given as a date is.
kv::Date listedDate(const kv::Value& v) {
  try {
    return v.toDate();
  } catch (const kv::AutomationError& e) {
    if (e.number() != kv::err::Overflow) throw;
    // A NaN serial still reaches the window, so the refusal stays with this pair instead of ending
    // the batch.
    return kv::Date::fromSerial(std::numeric_limits<double>::quiet_NaN());
  }
}

}  // namespace

BaseClass::BaseClass(const QString& folder, QObject* parent) : QObject(parent) {
  auto* w = new frmRate(folder);
  frm2_ = w;
  connect(w, &frmRate::FormClose, this, &BaseClass::RateClose);
  // Load runs after the connection is made, so any FormClose from then on reaches RateClose.
  w->Load();
}

BaseClass::~BaseClass() {
  try {
    // An exception must not leave a destructor, so whatever ShutDown throws is dropped here.
    ShutDown();
  } catch (...) {
  }
}

frmRate* BaseClass::window() const { return frm2_.data(); }

frmRate& BaseClass::frm2() {
  // frm2_ is a QPointer, so it is also null when the window was deleted elsewhere, not only after
  // ShutDown.
  if (!frm2_) kv::raise(kv::err::ObjectVariableNotSet, QStringLiteral("Object variable not set: the rates window is closed"));
  return *frm2_;
}

void BaseClass::Hide() { frm2().hide(); }

void BaseClass::Show() {
  frmRate& w = frm2();
  kv::sys::setTopmost(&w, true);
  w.show();
  w.raise();
}

void BaseClass::SetHeader(const QString& txtH, qint16 Ncol) { frm2().MainTable()->columns().item(Ncol).setCaption(txtH); }

QString BaseClass::GetHeader(qint16 Ncol) { return frm2().MainTable()->columns().item(Ncol).caption(); }

kv::Value BaseClass::GetRate(const QString& AskedCcy, const kv::Value& AskedDate) {
  // The date is a Date parameter: what is no date is a type mismatch of the call.
  const kv::Date date = AskedDate.toDate();
  return frm2().GetRate(AskedCcy, kv::Value(date));
}

kv::Value BaseClass::GetRates(const kv::Value& AskedCcys, const kv::Value& AskedDates) {
  frmRate& w = frm2();
  // The window is fetched before the arguments are checked, so a shut-down object reports 91 even
  // when the arguments are also bad.
  if (!AskedCcys.isArray() || !AskedDates.isArray())
    kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("GetRates: the currencies and the dates must be arrays"));
  const kv::Array& ccys = AskedCcys.toArray();
  const kv::Array& dates = AskedDates.toArray();
  // Only when both are empty is an empty array returned at once; otherwise the dimension and
  // bounds test below decides.
  if (ccys.isEmpty() && dates.isEmpty()) return kv::Value(kv::Array());
  if (ccys.dims() != 1 || dates.dims() != 1 || ccys.lbound() != dates.lbound() || ccys.ubound() != dates.ubound())
    kv::raise(kv::err::InvalidProcedureCall,
              QStringLiteral("GetRates: the currencies and the dates must be lists of the same bounds"));
  std::vector<std::pair<QString, kv::Date>> pairs;
  pairs.reserve(ccys.size());
  // Every date is converted before the window is asked, so a type mismatch in any date ends the
  // call with nothing asked; bounds 1 to 3 give three pairs at vector indices 0 to 2.
  for (std::int32_t i = ccys.lbound(); i <= ccys.ubound(); ++i) {
    const kv::Value& ccy = ccys.at(i);
    // A string currency is taken straight from the variant; any other value goes through toString.
    pairs.emplace_back(ccy.isString() ? std::get<QString>(ccy.raw()) : ccy.toString(), listedDate(dates.at(i)));
  }
  const std::vector<frmRate::RateAnswer> answers = w.GetRates(pairs);
  // Rows keep the input bounds and columns 0 to 2 take the three fields of a RateAnswer; answer i
  // goes to row lbound + i, so with bounds 1 to 3 answer 0 fills row 1.
  kv::Array out(ccys.lbound(), ccys.ubound(), 0, 2);
  for (std::size_t i = 0; i < answers.size(); ++i)
    for (int j = 0; j < 3; ++j)
      out.at(ccys.lbound() + static_cast<std::int32_t>(i), j) = kv::Value(answers[i][static_cast<std::size_t>(j)]);
  return kv::Value(std::move(out));
}

qint32 BaseClass::FormHWnd() { return static_cast<qint32>(frm2().winId()); }

// Unlike the methods that go through frm2(), this getter and RateFormat give an empty string after
// ShutDown instead of raising 91.
QString BaseClass::CcyBase() const { return frm2_ ? frm2_->BaseCcy : QString(); }

void BaseClass::ShutDown() {
  if (!frm2_) return;
  frmRate* w = frm2_;
  // The timer is stopped first so that no tick reaches the window while it is unloaded and
  // deleted.
  w->dayTimer()->stop();
  w->unload();
  // Objects queued for deferred deletion are destroyed now, before the window itself is deleted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The pointer is cleared before the delete, so a call made during deletion sees no window:
  // frm2() raises 91 and ShutDown returns at once.
  frm2_ = nullptr;
  delete w;
}

QString BaseClass::RateFormat() const {
  if (!frm2_) return {};
  // The format is read from the Bid column alone; the setter writes Bid and Ask and skips either
  // column when it is missing.
  const auto* c = frm2_->MainTable()->columns().find(QStringLiteral("Bid"));
  return c ? c->format() : QString();
}

void BaseClass::setRateFormat(const QString& NewFormat) {
  if (!frm2_) return;
  for (const char* key : {"Bid", "Ask"})
    if (auto* c = frm2_->MainTable()->columns().find(QString::fromLatin1(key))) c->setFormat(NewFormat);
}

// The connection argument is ignored and nothing is done.
void BaseClass::Start(const kv::Value&) {}

kv::Value BaseClass::GetVersion() const {
  // Elements 0 to 3 hold major, minor, revision and the library name.
  kv::Array a(0, 3);
  a.at(0) = kv::Value(std::int32_t(kMajor));
  a.at(1) = kv::Value(std::int32_t(kMinor));
  a.at(2) = kv::Value(std::int32_t(kRevision));
  a.at(3) = kv::Value(QStringLiteral("Ostrel"));
  return kv::Value(std::move(a));
}

}  // namespace kv::ostrel
