/*
 * Runs the deposit margin report over a range of days, fetching the result in parts of at most
 * daysPerFetch_ days. StartAnalyser works out first_ and last_ from the filters. fetchPart narrows
 * the date filter to one part and runs the procedure asynchronously. partComplete walks each day
 * of that part on a worker thread and hands the rows back to the object's thread, where takeFill
 * appends them and nextPart moves on. Failed parts are recorded and the run continues; finishRange
 * reports them in one message and shows the result. generation_ ties each callback to its run, so
 * callbacks from a cancelled run return without effect.
 */
#include "analysis/views/profitlossdeporange.h"

#include <QDate>

#include <algorithm>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

// Days are serial numbers counted from 1899-12-30, as dayText shows.
kv::Value dayValue(std::int32_t day) { return kv::Value(kv::Date::fromSerial(day)); }

// ISO text of a serial day for the failure message; for example, 1 gives 1899-12-31 and 2 gives
// 1900-01-01.
QString dayText(std::int32_t day) { return QDate(1899, 12, 30).addDays(day).toString(Qt::ISODate); }

}  // namespace

Profit_LossDepoRange::Profit_LossDepoRange(QObject* parent) : DepoMarginView(parent) {
  setApp_Name(QStringLiteral("Profit/Loss Depo Range"));
  RenewRecordset();
}

// Cancelling joins any running worker thread before the object goes away.
Profit_LossDepoRange::~Profit_LossDepoRange() { CancelRun(); }

void Profit_LossDepoRange::SetUtil(EventClass* util) { bindDepoView(util, false); }

// Stops any running range before the base view unbinds.
void Profit_LossDepoRange::ClearUtil() {
  CancelRun();
  ProfitView::ClearUtil();
}

void Profit_LossDepoRange::SetupViewColumns() {
  // Caption is the day and sorts as a date; CcyID is the currency with a value list. Both match
  // the leading fields of RenewRecordset.
  setupMarginColumns({{"Caption", "ValueDate", "Caption", false, 0}, {"CcyID", "Currency", "CcyID", true, 0}});
  requireColumn(QStringLiteral("Caption")).setSortType(kv::widgets::stDate);
  requireColumn(QStringLiteral("CcyID")).setHasValueList(true);
}

void Profit_LossDepoRange::InitQuPar(const QString& nameFilter) {
  loadDepoPanel(nameFilter, QStringLiteral("Start Report Date"), QStringLiteral("End Report Date"));
}

void Profit_LossDepoRange::ReNewFControl() {
  // Both date slots are enabled because the range needs a start and an end; category and desk are
  // off, unlike in the single-day report.
  enableSlots({slotStartDate, slotEndDate, slotRelative, slotCurrency, slotCounterparty, slotDealer, slotAttributes}, true);
  enableSlots({slotNetting, slotDealType, slotPair, slotCategory, slotDesk, slotTypeDate, slotLoroNostro, slotLocalTCID},
              false);
  showEnabledSlots();
}

void Profit_LossDepoRange::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  // The days go to the server part by part when the run fetches them.
  prepDealers(kOwner);
  s.SetBankFilter(bankFilter(f.Bank), kOwner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), kOwner);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.CcyIDArray), kOwner);
}

AsyncRun::Parameters Profit_LossDepoRange::procedureParameters() {
  // There is no report date parameter: each part's days reach the server through the date filter
  // set in fetchPart.
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

void Profit_LossDepoRange::RenewRecordset() {
  renewMarginRecordset({{"Caption", adDate, 0, adFldUnspecified}, {"CcyID", adVariant, 0, adFldUnspecified}});
}

void Profit_LossDepoRange::RebindTable() {
  bindDisplayRows();
  kv::Steps steps;
  steps([&] { Utils::FillCurrencyValueList(column(QStringLiteral("CcyID"))); });
  steps([&] { FormatValue(); });
  steps([&] { FormatRate(); });
  // The days as groups; a grouping the user made stays.
  groupByCaption(steps);
  steps([&] {
    if (mainTable_) mainTable_->rebind(true);
  });
}

// Clamped into 1..kMaxDaysPerFetch, so 0 becomes 1 and fetchPart always advances by at least one
// day.
void Profit_LossDepoRange::setDaysPerFetch(int days) { daysPerFetch_ = std::clamp(days, 1, kMaxDaysPerFetch); }

// --- the range run -------------------------------------------------------------

Profit_LossDepoRange::Fill Profit_LossDepoRange::fillDays(const RecordsetPtr& result, std::int32_t first,
                                                         std::int32_t last, bool withTaxe) {
  // Returns the rows instead of writing them, so it can run on the worker thread; the log lambda
  // collects entries in the Fill for takeFill to pass on.
  Fill fill;
  const depo::LogSink log = [&fill](int number, const QString& text) { fill.log.emplace_back(number, text); };
  // The deals come ordered by currency: the deposits of a day keep that order.
  const std::vector<depo::Deal> deals = depo::readDeals(result);
  std::vector<const depo::Deal*> running;
  running.reserve(deals.size());
  for (std::int32_t day = first; day <= last; ++day) {
    running.clear();
    for (const depo::Deal& d : deals)
      if (d.start <= day && day < d.maturity) running.push_back(&d);
    // Days without running deals add no rows and do not count as a table.
    if (running.empty()) continue;
    DayRows rows;
    rows.day = day;
    depo::walkGroups(running, withTaxe, log, rows.walk);
    fill.days.push_back(std::move(rows));
  }
  return fill;
}

// Runs on the object's thread: writes the collected log first, then each day's rows, adding one to
// NumTable and the day's deals to NumDeal.
void Profit_LossDepoRange::takeFill(const Fill& fill) {
  for (const auto& [number, text] : fill.log) userLog()(number, text);
  for (const DayRows& d : fill.days) {
    appendMarginRows(d.walk, dayValue(d.day));
    setNumTable(NumTable() + 1);
    setNumDeal(NumDeal() + d.walk.deals);
    kv::Steps()([&] { totalPLinUSD_ = totalPLinUSD_ + d.walk.totalPLinUSD; });
  }
}

void Profit_LossDepoRange::FillViewRecordset() {
  if (!resultRecordset_) return;
  // Walks the current part's days with the live tax switch.
  takeFill(fillDays(resultRecordset_, partFirst_, partLast_, withTaxe_));
}

bool Profit_LossDepoRange::IsRunning() const { return active_; }

void Profit_LossDepoRange::CancelRun() {
  // Bumping generation_ first makes queued completions and worker callbacks of the old run return
  // early; endWalk then joins the worker.
  ++generation_;
  active_ = false;
  run_.stop();
  endWalk();
}

void Profit_LossDepoRange::endWalk() {
  if (!walk_) return;
  if (walk_->thread.joinable()) walk_->thread.join();
  walk_.reset();
}

void Profit_LossDepoRange::StartAnalyser() {
  CancelRun();
  if (util_) util_->RaiseInitProgress(0);
  // If prepareRun refuses, the earlier totals and failed days are left unchanged.
  if (!prepareRun()) return;
  totalPLinUSD_ = {};
  failedDays_.clear();
  lastResult_ = nullptr;

  const FilterValues& f = filters_;
  const std::int32_t today = kv::Date::today().day();
  // In relative mode the value is an offset in days from today; otherwise it is a date.
  const kv::Value& startValue = f.Relative ? f.ValLong : f.ValDate;
  if (isNoDate(startValue)) {
    // An open start is no range of days: say so and end the progress.
    kv::Steps()([&] {
      MessageReporter::instance().ShowError(QStringLiteral("Error Return Information. Error number: %1\r%2")
                                                .arg(kv::err::InvalidProcedureCall)
                                                .arg(QStringLiteral("The report needs a start date.")));
    });
    if (util_) util_->RaiseUnActiv();
    return;
  }
  try {
    // For example, a relative start of -3 with today at serial 45000 gives first_ 44997.
    first_ = f.Relative ? today + startValue.toInt32() : startValue.toDate().day();
    // An end of All or no date ends the range today.
    if (isAll(f.EndDate) || isNoDate(f.Relative ? f.EndLong : f.EndDate)) last_ = today;
    else last_ = f.Relative ? today + f.EndLong.toInt32() : f.EndDate.toDate().day();
  } catch (const kv::AutomationError& e) {
    reportPrepareFailure(e);
    if (util_) util_->RaiseUnActiv();
    return;
  }
  // active_ is set only once the range is known; nextPart stops when it is false.
  active_ = true;
  partFirst_ = first_;
  // An inverted range fetches nothing and goes straight to the empty result.
  if (first_ > last_) {
    finishRange();
    return;
  }
  fetchPart();
}

void Profit_LossDepoRange::fetchPart() {
  // The sum is taken in 64 bits so it cannot overflow; for example, partFirst_ 100 with 7 days per
  // fetch and last_ 103 gives partLast_ 103.
  partLast_ = static_cast<std::int32_t>(std::min<std::int64_t>(last_, std::int64_t{partFirst_} + daysPerFetch_ - 1));
  // Captured so the completion can tell whether its run was cancelled or restarted.
  const quint64 generation = generation_;
  try {
    serverFilters().SetDateFilter(dayValue(partFirst_), dayValue(partLast_), kOwner, 2);
  } catch (const kv::AutomationError& e) {
    // A failure at any step marks the part's days as failed and moves on to the next part, instead
    // of ending the run.
    partFailed(e.number(), e.description());
    return;
  }
  try {
    run_.openConnection(UserContext::instance().Connection()->connectionString());
  } catch (const kv::AutomationError& e) {
    kv::Steps()([&] {
      UserContext::instance().LogError(e.number(), QStringLiteral("Error Retrive New Connection. Pendrel %1 Window.\r\n%2")
                                                       .arg(App_Name(), e.description()));
    });
    run_.stop();
    partFailed(e.number(), e.description());
    return;
  }
  try {
    run_.execute(procedureName(), procedureParameters(), [this, generation](ErrorPtr error, RecordsetPtr result) {
      partComplete(generation, std::move(error), std::move(result));
    });
  } catch (const kv::AutomationError& e) {
    run_.release();
    partFailed(e.number(), e.description());
  }
}

void Profit_LossDepoRange::partComplete(quint64 generation, ErrorPtr error, RecordsetPtr result) {
  // Drops completions that belong to a cancelled or restarted run.
  if (generation != generation_) return;
  run_.release();
  if (error) {
    partFailed(error->number(), error->description());
    return;
  }
  // A missing or closed result counts as a part with no rows, not as a failure.
  if (!result || result->state() != adStateOpen) {
    nextPart();
    return;
  }
  // The days of the part are walked on a worker thread: the result is its own now.
  lastResult_ = result;
  walk_ = std::make_unique<PartWalk>();
  PartWalk* walk = walk_.get();
  // The worker gets copies of the part bounds and the tax switch, so later changes to the members
  // do not reach it.
  walk->thread = std::thread([this, walk, generation, result, first = partFirst_, last = partLast_, withTaxe = withTaxe_] {
    walk->fill = fillDays(result, first, last, withTaxe);
    // The rows come back through a queued call on the object's thread. There the generation is
    // checked again, the worker is joined and the fill is applied before the next part is fetched.
    QMetaObject::invokeMethod(this, [this, generation] {
      if (generation != generation_ || !walk_) return;  // cancelled: the cancel joined it
      walk_->thread.join();
      const Fill fill = std::move(walk_->fill);
      walk_.reset();
      takeFill(fill);
      nextPart();
    }, Qt::QueuedConnection);
  });
}

void Profit_LossDepoRange::partFailed(int number, const QString& description) {
  // Every day of the part is listed, but only the latest error number and description are kept for
  // the message.
  for (std::int32_t d = partFirst_; d <= partLast_; ++d) failedDays_ << dayText(d);
  failNumber_ = number;
  failDescription_ = description;
  nextPart();
}

void Profit_LossDepoRange::nextPart() {
  // Returns quietly once cancelled; otherwise moves past the part just done.
  if (!active_) return;
  partFirst_ = partLast_ + 1;
  if (partFirst_ <= last_) fetchPart();
  else finishRange();
}

void Profit_LossDepoRange::finishRange() {
  active_ = false;
  if (!failedDays_.isEmpty()) {
    // One message for every day that has no result.
    kv::Steps()([&] {
      MessageReporter::instance().ShowError(QStringLiteral("Error Return Information. Error number: %1\r%2\rDays left out: %3")
                                                .arg(failNumber_)
                                                .arg(failDescription_, failedDays_.join(QStringLiteral(", "))));
    });
  }
  detRecordset_ = nullptr;
  // The detail recordset is a clone of the last fetched result, set only when some rows were
  // added.
  if (NumTable() != 0 && lastResult_) kv::Steps()([&] { detRecordset_ = lastResult_->clone(); });
  // The rows are filled: the display takes them as they are.
  resultRecordset_ = nullptr;
  // The display shows the rows that were filled across all parts.
  ShowQueryResult();
}

}  // namespace kv::analysis::views
