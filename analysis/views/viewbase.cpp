/*
 * Runs one query of a report view from the panel to the grid. StartAnalyser has PrepQuery store
 * the panel's filters for the server, opens a connection and starts the view's procedure through
 * run_; completeRun takes the result sets into resultRecordset_ and resultDeals_. The rows are
 * then folded either on a worker thread (startFill, then fillDone back on the window thread) or in
 * place by ShowQueryResult. Both paths end in showFillOutcome and showFilled, which rebind the
 * grid, report the counts to the host and store the applied query. fill_ and fillGeneration_ tie
 * each queued completion to the fill that is still current.
 */
#include "analysis/views/viewbase.h"

#include <QCoreApplication>
#include <QThread>

#include <optional>
#include <thread>
#include <utility>

#include "analysis/control/utils.h"
#include "analysis/windows/frmticket.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "system/system.h"
#include "components/dispatch.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;

// A date box holds Empty, Null or the text "All" when it sets no bound, and serverDate sends Null
// for each of them.
bool isNoDate(const kv::Value& v) { return v.isEmpty() || v.isNull() || isAll(v); }

// Today rebuilt from its day number, the same form todayPlusDays and serverDate use for the dates
// they send.
kv::Value todayValue() { return kv::Value(kv::Date::fromSerial(kv::Date::today().day())); }

// The offset counts whole days from today's day number: an offset of -3 gives the date three days
// before today, and 0 gives today.
kv::Value todayPlusDays(const kv::Value& offset) {
  return kv::Value(kv::Date::fromSerial(static_cast<double>(kv::Date::today().day()) + offset.toInt32()));
}

// Doubles each single quote so a name can sit inside a quoted literal of a filter text: a'b
// becomes a''b.
QString quoteLiteral(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\''), QStringLiteral("''"));
  return out;
}

// --- the fill on a worker thread ---------------------------------------------------
//
// What the fill may read of the window thread's per-thread state is copied for the
// worker: the user context's user, formats and database, and the module state (its
// pair recordset as a clone with a cursor of its own; the archive connection stays
// behind). Errors the fill logs on the worker are handed to the window thread's log.

namespace {

// A value copy of what the fill reads from the window thread's per-thread state. It is filled by
// capture on the window thread, moved in by install on the worker, and carries the worker's log
// back.
struct FillContext {
  QString userName, valueFormat, rateFormat, connectionString;
  Utils::State state;
  std::vector<UserContext::LogEntry> log;

  // Each guarded step that fails leaves its field empty. An empty connection string is then not
  // installed on the worker.
  static FillContext capture() {
    FillContext c;
    UserContext& u = UserContext::instance();
    kv::Steps()([&] { c.userName = u.UserName(); });
    c.valueFormat = u.ValueFormat();
    c.rateFormat = u.RateFormat();
    kv::Steps()([&] { c.connectionString = u.ConnectionString(); });
    c.state = Utils::state();
    // Only the copy loses the archive connection; the window thread's state keeps its own.
    c.state.ArchiveConnection.reset();
    // The clone gives the worker its own cursor, so the fill never moves the window thread's
    // position in the pair list.
    if (c.state.PairRecordset) kv::Steps()([&] { c.state.PairRecordset = c.state.PairRecordset->clone(); });
    return c;
  }

  // On the worker, before the fill.
  void install() {
    // The worker's instance is its own per-thread object, so these setters do not touch the window
    // thread's values.
    UserContext& u = UserContext::instance();
    if (!connectionString.isEmpty()) u.setConnectionString(connectionString);
    u.setUserName(userName);
    u.setValueFormat(valueFormat);
    u.setRateFormat(rateFormat);
    // The captured state is moved in, so it is installed only once per job.
    Utils::state() = std::move(state);
  }

  // On the worker, after the fill.
  void collect() {
    // Takes what the fill logged and empties the worker's log. The state is reset so the worker's
    // copies, such as the pair clone, are released before the thread ends.
    UserContext& u = UserContext::instance();
    log = u.logEntries();
    u.clearLog();
    Utils::state() = Utils::State{};
  }
};

}  // namespace

// One fill on a worker. generation must match the number its queued completion carries, and the
// job is owned by fill_ until a completion or a cancel takes it.
struct ViewBase::FillJob {
  quint64 generation = 0;
  std::thread thread;
  FillContext context;
  QPointer<kv::widgets::ReportGrid> grid;
  std::optional<kv::AutomationError> error;

  // On the window's thread once the worker is done: the grid reads again and the
  // log gets what the fill logged.
  void end() {
    // The join comes first because the worker writes error and context.log until it returns.
    if (thread.joinable()) thread.join();
    // grid is a QPointer, so a grid deleted during the fill is skipped. releaseReads undoes the
    // holdReads call in startFill.
    if (grid) grid->releaseReads();
    grid = nullptr;
    // The worker's log entries reach the window thread's log only here, after the join.
    if (!context.log.empty()) UserContext::instance().addLogEntries(std::move(context.log));
    context.log.clear();
  }
};

// A missing field (index below 0), a Null or Empty value, and a read that raises all come back as
// the Int32 0. Any other value is returned as it is.
kv::Value fieldOrZero(const kv::ado::RecordsetPtr& rs, int index) {
  if (index < 0) return kv::Value(std::int32_t(0));
  try {
    kv::Value v = rs->value(index);
    if (v.isNull() || v.isEmpty()) return kv::Value(std::int32_t(0));
    return v;
  } catch (const kv::AutomationError&) {
    return kv::Value(std::int32_t(0));
  }
}

// The view starts with the default server filters, which prepCommonFilters and the prep helpers
// fill for each run.
ViewBase::ViewBase(QObject* parent) : AnalysisView(parent), filters_sink_(defaultServerFilters()) {}

ViewBase::~ViewBase() {
  // The run is stopped before the wait, so no completion of the procedure arrives while the fill
  // is joined.
  run_.stop();
  // Only a view cancelled before it is deleted (as the control does) has no fill of
  // a derived class still running here.
  waitForFill();
}

void ViewBase::CancelRun() {
  // Stops the procedure first, then drops and joins any fill, so neither completion can reach the
  // view afterwards.
  run_.stop();
  waitForFill();
}

// Without a fill this returns at once. Otherwise it blocks the window thread until the worker's
// FillViewRecordset returns.
void ViewBase::waitForFill() {
  if (!fill_) return;
  ++fillGeneration_;  // the queued completion of the fill is dropped
  std::unique_ptr<FillJob> job = std::move(fill_);
  // fillCancelled_ is true only while end() joins the worker.
  fillCancelled_ = true;
  job->end();
  fillCancelled_ = false;
}

void ViewBase::startFill() {
  // prepareFill runs on the window thread before anything is handed to the worker.
  prepareFill();
  auto job = std::make_unique<FillJob>();
  // Each start takes a new generation, so a completion queued by an earlier job no longer matches.
  job->generation = ++fillGeneration_;
  job->context = FillContext::capture();
  job->grid = mainTable_;
  // The grid shows what it has read of the rows the fill replaces.
  if (mainTable_) mainTable_->holdReads();
  FillJob* j = job.get();
  // fill_ owns the job before the thread starts, so fillDone and waitForFill can always find it.
  // The raw pointer j stays valid because every owner joins the thread in end() before the job is
  // freed.
  fill_ = std::move(job);
  // fillStop_ collects the first error that fillStopped records during this fill.
  fillStop_.reset();
  j->thread = std::thread([this, j] {
    j->context.install();
    try {
      FillViewRecordset();
    } catch (const kv::AutomationError& e) {
      j->error = e;
    } catch (const std::exception& e) {
      // Other exceptions become InvalidProcedureCall with their text, so showFillOutcome has only
      // one error type to handle.
      j->error = kv::AutomationError(kv::err::InvalidProcedureCall, QString::fromUtf8(e.what()));
    }
    j->context.collect();
    // The completion is queued to the window thread and carries only the generation, never the
    // job, so a job that was dropped is never touched.
    QMetaObject::invokeMethod(this, [this, generation = j->generation] { fillDone(generation); }, Qt::QueuedConnection);
  });
}

void ViewBase::fillDone(quint64 generation) {
  // fill_ is null or newer when waitForFill or a later startFill took this job; the stale
  // completion then does nothing.
  if (!fill_ || fill_->generation != generation) return;  // cancelled
  std::unique_ptr<FillJob> job = std::move(fill_);
  job->end();
  // The deals are taken out before showFillOutcome, so a later run never sees this run's deals.
  kv::ado::RecordsetPtr deals = std::move(resultDeals_);
  resultDeals_ = nullptr;
  kv::Steps()([&] { showFillOutcome(job->error, std::move(deals)); });
  finishRun();
}

void ViewBase::finishRun() {
  // The run slot is released before the host is told the view is no longer busy.
  run_.release();
  if (util_) util_->RaiseUnActiv();
  runLog(QStringLiteral("End AsConnect_ExecuteComplete"));
}

const QStringList& ViewBase::resultTools() {
  // The tools that act on result rows: showFilled enables all of them after a run with rows and
  // disables them after an empty one.
  static const QStringList tools = {QStringLiteral("ID_expand"),        QStringLiteral("ID_collapse"),
                                    QStringLiteral("ID_Expand_Selection"), QStringLiteral("ID_ShowSummary"),
                                    QStringLiteral("ID_ShowDetails"),   QStringLiteral("ID_PrintSelection"),
                                    QStringLiteral("ID_PrintAll")};
  return tools;
}

// --- binding -----------------------------------------------------------------

void ViewBase::ClearUtil() {
  // The settings and the column layout are saved while the grid still exists, since the pointers
  // are cleared below.
  Utils::WriteViewSettings(App_Name(), settings_);
  if (mainTable_) Utils::SaveColumnLayout(App_Name(), &mainTable_->columns());
  // A pending run is cancelled here: its completion must never reach a view
  // whose grid and toolbar are gone.
  CancelRun();
  util_ = nullptr;
  mainMenu_ = nullptr;
  mainTable_ = nullptr;
  // Slots, settings and query state are reset, so the next binding starts from defaults.
  slots_ = {};
  settings_ = {};
  query_ = {};
}

// Reads the named stored query of this application into filters_. "Query" is the applied one.
void ViewBase::ReadQueryPar(const QString& filterName) { storedQuery().read(App_Name(), filterName, filters_); }

// Writes filters_ under the named stored query; for "Query" each value also goes into its stored
// twin.
void ViewBase::WriteQueryPar(const QString& filterName) { storedQuery().write(App_Name(), filterName, filters_); }

// --- slots and tools ---------------------------------------------------------

void ViewBase::setSlot(int slot, const char* property, const kv::Value& value) {
  // slots_.at throws std::out_of_range for an index outside the slots. A slot without a control is
  // ignored.
  QWidget* c = slots_.at(static_cast<std::size_t>(slot)).Common;
  if (!c) return;
  kv::com::setProperty(c, QString::fromLatin1(property), value);
}

kv::Value ViewBase::slotValue(int slot, const char* property) const {
  // A slot without a control reads as Empty.
  QWidget* c = slots_.at(static_cast<std::size_t>(slot)).Common;
  if (!c) return {};
  return kv::com::getProperty(c, QString::fromLatin1(property));
}

void ViewBase::setSlotCaption(int slot, const QString& caption) {
  QLabel* l = slots_.at(static_cast<std::size_t>(slot)).lbCaption;
  if (l) l->setText(caption);
}

kv::widgets::ToolbarTool* ViewBase::tool(const QString& key) const {
  // Null when there is no toolbar or no tool with that key; the three setters below then do
  // nothing.
  return mainMenu_ ? mainMenu_->tool(key) : nullptr;
}

void ViewBase::setToolEnabled(const QString& key, bool on) {
  if (auto* t = tool(key)) t->setEnabled(on);
}

void ViewBase::setToolVisible(const QString& key, bool on) {
  if (auto* t = tool(key)) t->setVisible(on);
}

void ViewBase::setToolState(const QString& key, int state) {
  if (auto* t = tool(key)) t->setState(state);
}

void ViewBase::showTotal(const QString& toolKey, kv::Currency total, const QString& measured) {
  // No tool, no total. The width, the text and the colour are each set in a step of their own, so
  // one failure leaves the others in place.
  kv::widgets::ToolbarTool* t = tool(toolKey);
  if (!t) return;
  const kv::Value amount(total);
  kv::Steps steps;
  steps([&] {
    // The width is measured on the text in the grid's value format (or the given measured text)
    // plus one "0" as a margin, then turned from twips into pixels.
    const QString hostFormat = Utils::state().GridValueFormat;
    const QString text = measured.isEmpty() ? kv::formatValue(amount, hostFormat) : measured;
    const double twips = frmTicket::TextWidth(text + QLatin1Char('0'));
    t->setWidth(static_cast<int>(twips / kv::sys::twipsPerPixelX()));
  });
  steps([&] { t->setText(kv::formatValue(amount, UserContext::instance().ValueFormat())); });
  // Red (255) below zero, else the system's window-text colour.
  steps([&] { t->setForeColor(total < kv::Currency{} ? 255 : 0x80000008LL); });
}

void ViewBase::showProfitBand() {
  // Unlike the tool setters, this raises when the view has no toolbar.
  if (!mainMenu_) kv::raise(kv::err::ObjectVariableNotSet);
  if (kv::widgets::ToolbarBand* band = mainMenu_->band(QStringLiteral("Profit_Loss"))) band->setVisible(true);
  if (kv::widgets::ToolbarTool* t = tool(QStringLiteral("ID_Profit"))) t->setText(QStringLiteral("0"));
}

// --- grid --------------------------------------------------------------------

kv::widgets::GridColumn* ViewBase::column(const QString& key) const {
  // Null when the view has no grid or the grid has no column with that key.
  return mainTable_ ? mainTable_->columns().find(key) : nullptr;
}

kv::widgets::GridColumn& ViewBase::requireColumn(const QString& key) const {
  kv::widgets::GridColumn* c = column(key);
  // Used where a missing column must stop the step that needs it.
  if (!c) kv::raise(kv::err::SubscriptOutOfRange, QStringLiteral("The grid has no column %1.").arg(key));
  return *c;
}

// Rebuilds the grid's columns from the table. Columns are numbered from 1, so column i takes its
// properties from table entry i-1; the loop stops at the shorter of the two counts.
void ViewBase::setupColumns(const std::vector<ColumnSpec>& table) {
  if (!mainTable_) kv::raise(kv::err::ObjectVariableNotSet);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  cols.clear();
  // Sort keys name columns by index: none of them survives the columns.
  mainTable_->sortKeys().clear();
  for (const ColumnSpec& s : table) cols.add(QString::fromLatin1(s.caption), QString::fromLatin1(s.key));
  for (int i = 1; i <= cols.count() && i <= static_cast<int>(table.size()); ++i) {
    const ColumnSpec& s = table[static_cast<std::size_t>(i - 1)];
    kv::widgets::GridColumn& c = cols.item(i);
    c.setDataField(QString::fromLatin1(s.dataField));
    c.setVisible(s.visible);
    c.setTextAlignment(s.align);
    c.setHeaderAlignment(kv::widgets::gaCenter);
  }
  // The saved layout is loaded last, so it overrides the visibility and other properties the table
  // set.
  Utils::LoadColumnLayout(App_Name(), &cols);
}

void ViewBase::setColumnFormats(const QStringList& keys, const QString& format) {
  kv::Steps steps;
  // A missing key fails only its own step; the other columns still get the format.
  for (const QString& k : keys)
    steps([&] { requireColumn(k).setFormat(format); });
}

// --- filters -----------------------------------------------------------------

QString ViewBase::dealerCondition() {
  // Builds the dealer condition and keeps a copy in dealerFilterText_. One dealer "A" gives
  // DealerID = 'A'; "A" and "B" give DealerID IN ('A', 'B'); an "All" list gives empty text.
  const FilterValues& f = filters_;
  QString text;
  if (!isAllList(f.Dealer)) {
    QStringList names;
    for (const kv::Value& v : listItems(f.Dealer)) names << quoteLiteral(v.toStringOr());
    text = names.size() == 1 ? QStringLiteral("DealerID = '%1'").arg(names.front())
                             : QStringLiteral("DealerID IN ('%1')").arg(names.join(QStringLiteral("', '")));
  }
  dealerFilterText_ = text;
  return text;
}

void ViewBase::prepDealerCondition(int owner) {
  // The dealer condition is stored as filter text 1 of the owner; the client condition uses 5.
  serverFilters().SetFilterText(dealerCondition(), owner, 1);
}

void ViewBase::prepDealers(int owner) {
  // The dealer text is stored first. The ids and names of the checked dealers are read only for a
  // restricted list; for "All" both stay Empty.
  prepDealerCondition(owner);
  const FilterValues& f = filters_;
  kv::Value ids, names;
  if (!isAllList(f.Dealer)) {
    ids = slotValue(slotDealer, "ArrayCheckedID");
    names = slotValue(slotDealer, "ArrayChecked");
  }
  // A dealer list the server filters refuse ends the preparation, and prepareRun reports it.
  if (!serverFilters().StoreDealerList(ids, owner, names))
    kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("The dealer filter could not be stored."));
}

QString ViewBase::clientCondition(const kv::Value& client) {
  // An "All" list gives no condition. Otherwise only the first item counts: "Client" gives ClDeal
  // = 2, and any other item gives ClDeal <> 2.
  if (isAllList(client)) return {};
  return listItems(client).front().toStringOr() == QLatin1String("Client") ? QStringLiteral("ClDeal = 2")
                                                                          : QStringLiteral("ClDeal <> 2");
}

kv::Value ViewBase::dealTypeBits(const kv::Value& deal) {
  // One deal type other than "All" gives a one-element list of its bit, and two types give two
  // bits, as bytes from GetDealTypeBit. No item, "All" alone, or three or more items give Empty.
  const std::vector<kv::Value> items = listItems(deal);
  if (items.size() == 1 && !isAll(items.front()))
    return makeList({kv::Value(static_cast<std::uint8_t>(Utils::GetDealTypeBit(items[0].toStringOr())))});
  if (items.size() == 2)
    return makeList({kv::Value(static_cast<std::uint8_t>(Utils::GetDealTypeBit(items[0].toStringOr()))),
                     kv::Value(static_cast<std::uint8_t>(Utils::GetDealTypeBit(items[1].toStringOr())))});
  return {};
}

kv::Value ViewBase::deskTable() {
  // The checked desk ids are also kept in DeskIDArray. Without checked desks there is no desk
  // table.
  filters_.DeskIDArray = slotValue(slotDesk, "ArrayCheckedID");
  const std::vector<kv::Value> ids = listItems(filters_.DeskIDArray);
  if (ids.empty()) return {};
  // The names come from Status by position.
  const std::vector<kv::Value> names = listItems(filters_.Status);
  // A 2-row table: row 0 holds the ids and row 1 the names. With three ids and two names, d(1, 2)
  // gets empty text.
  kv::Array d(0, 1, 0, static_cast<std::int32_t>(ids.size()) - 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    d.at(0, static_cast<std::int32_t>(i)) = ids[i];
    d.at(1, static_cast<std::int32_t>(i)) = i < names.size() ? names[i] : kv::Value(QString());
  }
  return kv::Value(std::move(d));
}

void ViewBase::reportPrepareFailure(const kv::AutomationError& e) {
  // Logging and the message box are separate steps, so the user still sees the error if logging
  // fails.
  kv::Steps steps;
  steps([&] {
    UserContext::instance().LogError(
        e.number(), QStringLiteral("Pendrel %1 Window. Prepare Query.\r\n%2").arg(App_Name(), e.description()));
  });
  steps([&] {
    MessageReporter::instance().ShowError(QStringLiteral("Error Return Information. Error number: %1\r%2")
                                              .arg(e.number())
                                              .arg(e.description()));
  });
}

kv::Value ViewBase::bankFilter(const kv::Value& bank) {
  // Only a list whose single item is "All" becomes Empty (no bank filter); any other list, even
  // one without items, is passed on as it is.
  const std::vector<kv::Value> banks = listItems(bank);
  return banks.size() == 1 && isAll(banks.front()) ? kv::Value() : bank;
}

kv::Value ViewBase::serverDate(const kv::Value& date, const kv::Value& offset) const {
  // Null when either the date or its offset sets no bound.
  if (isNoDate(date) || isNoDate(offset)) return kv::Value::null();
  // With Relative, the offset counts from today, so -1 sends yesterday. Otherwise the stored date
  // is sent as its day.
  return filters_.Relative ? todayPlusDays(offset) : kv::Value(kv::Date::fromSerial(date.toDate().day()));
}

void ViewBase::prepDateRange(int owner, int kind, const kv::Value& startDate, const kv::Value& startOffset,
                             const kv::Value& endDate, const kv::Value& endOffset) {
  // Each bound is resolved on its own, so a range can be open at either end.
  serverFilters().SetDateFilter(serverDate(startDate, startOffset), serverDate(endDate, endOffset), owner, kind);
}

kv::Value ViewBase::checkedIds(int slot, kv::Value& member) {
  // The checked ids are kept in the filter member as well as returned.
  member = slotValue(slot, "ArrayCheckedID");
  return member;
}

// Sends the attribute, bank, category, desk and client filters of the panel to the owner's server
// filters. Each raising call ends the preparation.
void ViewBase::prepCommonFilters(int owner) {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner);
  s.SetBankFilter(bankFilter(f.Bank), owner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), owner);
  s.SetDeskFilter(deskTable(), owner);
  s.SetFilterText(clientCondition(f.Client), owner, 5);
}

AsyncRun::Parameters ViewBase::userAndReportDay() {
  // The common parameters: the current user and today as the report day.
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())},
          {QStringLiteral("@DateReport"), todayValue()}};
}

// --- query panel -----------------------------------------------------------------

void ViewBase::fillDirectories(std::initializer_list<DirectorySlot> table) {
  // The directories are loaded first, so each slot gets the current lists.
  kv::Steps steps;
  const kv::Value two(std::int32_t(2));
  steps([&] { Utils::LoadDirectories(); });
  for (const DirectorySlot& d : table) {
    // Only typed slots get TypeData. Each slot's list comes from the pointed-to list of the state.
    if (d.typed) steps([&] { setSlot(d.slot, "TypeData", d.typeData == 2 ? two : kv::Value(std::int32_t(d.typeData))); });
    steps([&] { setSlot(d.slot, "SArrayData", *d.list); });
  }
}

void ViewBase::fillPositionDirectories(bool pairs) {
  const Utils::State& u = Utils::state();
  // The pair slot is filled only when the view lists pairs; the other four slots are the same in
  // both tables.
  if (pairs)
    fillDirectories({{slotDealer, true, &u.DealerList},
                     {slotCurrency, true, &u.CurrencyList},
                     {slotPair, true, &u.PairList},
                     {slotDesk, false, &u.DeskList},
                     {slotAttributes, false, &u.AttributeList}});
  else
    fillDirectories({{slotDealer, true, &u.DealerList},
                     {slotCurrency, true, &u.CurrencyList},
                     {slotDesk, false, &u.DeskList},
                     {slotAttributes, false, &u.AttributeList}});
}

// Pushes filters_ into the panel controls, each in its own step, so one bad value does not stop
// the others.
void ViewBase::loadQueryPanel(const QString& nameFilter, int pairSlot, bool dealTypes, bool valueDates) {
  FilterValues& f = filters_;
  kv::Steps push;
  // The control ignores the date boxes' changes while they are loaded.
  Utils::state().FilterLoading = true;
  push([&] { setSlot(slotStartDate, "Relative", kv::Value(f.Relative)); });
  push([&] { setSlot(slotEndDate, "Relative", kv::Value(f.Relative)); });
  push([&] { setSlot(slotStartDate, "RetDate", f.ValDate); });
  push([&] { setSlot(slotEndDate, "RetDate", f.EndDate); });
  if (valueDates) {
    push([&] { setSlot(slotStartValDate, "Relative", kv::Value(f.Relative)); });
    push([&] { setSlot(slotEndValDate, "Relative", kv::Value(f.Relative)); });
    push([&] { setSlot(slotStartValDate, "RetDate", f.ValDate1); });
    push([&] { setSlot(slotEndValDate, "RetDate", f.EndDate1); });
  }
  push([&] { setSlot(slotRelative, "Text", kv::Value(f.Relative ? QStringLiteral("True") : QStringLiteral("False"))); });
  // The flag is cleared after the date steps even when one of them failed, because each step
  // catches its own error.
  Utils::state().FilterLoading = false;
  // The deal-type slot is loaded only for views that filter by deal type.
  if (dealTypes) pushDealTypeSlot(push);
  push([&] { setSlot(slotCounterparty, "Titul", kv::Value(Utils::GetListCaption(f.Bank))); });
  push([&] { setSlot(slotDealer, "ArrayChecked", f.Dealer); });
  push([&] { setSlot(pairSlot, "ArrayChecked", f.Pair); });
  push([&] { setSlot(slotCategory, "Titul", kv::Value(Utils::GetKeyListCaption(f.KeyArray))); });
  push([&] { setSlot(slotDesk, "ArrayChecked", f.Status); });
  push([&] { setSlot(slotAttributes, "TypeData", kv::Value(std::int32_t(2))); });
  push([&] { setSlot(slotAttributes, "ArrayChecked", f.Attributes); });
  push([&] { setSlot(slotClient, "ArrayChecked", f.Client); });
  // Netting is set outside the steps: a value the control refuses resets the control and both
  // members to "All".
  try {
    setSlot(slotNetting, "Text", kv::Value(f.Netting));
  } catch (const kv::AutomationError&) {
    resetNetting();
  }
  // Undo is enabled last, after every control holds the loaded values.
  enableUndo(nameFilter);
}

void ViewBase::pushDealTypeSlot(kv::Steps& push) {
  // The slot gets its type, the deal types of the view as its items, and then the checked ones
  // from filters_.Deal.
  push([&] { setSlot(slotDealType, "TypeData", kv::Value(std::int32_t(2))); });
  push([&] {
    std::vector<kv::Value> items;
    for (const QString& kind : dealTypeItems()) items.emplace_back(kind);
    setSlot(slotDealType, "SArrayData", makeList(items));
  });
  push([&] { setSlot(slotDealType, "ArrayChecked", filters_.Deal); });
}

QStringList ViewBase::dealTypeItems() const {
  // The deal types the slot offers, in this order.
  return {QStringLiteral("Spot"), QStringLiteral("Outright"), QStringLiteral("Swap")};
}

void ViewBase::enableUndo(const QString& nameFilter) {
  try {
    // Undo is offered only while the panel shows a named stored query; for "Query" there is
    // nothing to undo.
    setToolEnabled(QStringLiteral("ID_undo"), nameFilter != kAppliedQuery);
  } catch (const kv::AutomationError&) {
    // A failure here also falls back to resetNetting.
    resetNetting();
  }
}

void ViewBase::resetNetting() {
  kv::Steps()([&] { setSlot(slotNetting, "Text", kv::Value(QStringLiteral("All"))); });
  // Both members are reset, so "All" also becomes the stored value.
  filters_.Netting = filters_.StNetting = QStringLiteral("All");
}

void ViewBase::showDayViewSlots(int listSlot, bool tradeDates, bool dealTypes, std::optional<bool> allowAll) {
  // Every slot is disabled first, so only the slots listed below end up visible.
  for (FilterControl& slot : slots_) slot.Enabled = false;
  enableSlots({slotStartDate, slotEndDate, slotRelative, listSlot, slotCounterparty, slotDealer, slotCategory, slotDesk,
               slotClient},
              true);
  enableSlots({slotDealType}, dealTypes);
  // The attribute slot shows only when there are attributes to choose from.
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  setSlotCaption(slotStartDate, tradeDates ? QStringLiteral("Start Trade") : QStringLiteral("Start Value"));
  setSlotCaption(slotEndDate, tradeDates ? QStringLiteral("End Trade") : QStringLiteral("End Value"));
  // AllowAll is set only when a value was given; otherwise the slot keeps its own.
  if (allowAll) setSlot(slotStartDate, "AllowAll", kv::Value(*allowAll));
  // With trade dates the main boxes select the trade range, and the value-date boxes are shown for
  // the value range.
  if (tradeDates) {
    enableSlots({slotStartValDate, slotEndValDate}, true);
    setSlotCaption(slotStartValDate, QStringLiteral("Start Value"));
    setSlotCaption(slotEndValDate, QStringLiteral("End Value"));
    if (allowAll) setSlot(slotStartValDate, "AllowAll", kv::Value(*allowAll));
  }
  // Enabled only takes effect here, as visibility of each control and its caption.
  showEnabledSlots();
}

void ViewBase::enableSlots(std::initializer_list<int> slotList, bool on) {
  // slots_.at throws for an index outside the slots.
  for (int slot : slotList) slots_.at(static_cast<std::size_t>(slot)).Enabled = on;
}

void ViewBase::showEnabledSlots() {
  // A slot without a control or caption label is skipped.
  for (FilterControl& s : slots_) {
    if (s.Common) s.Common->setVisible(s.Enabled);
    if (s.lbCaption) s.lbCaption->setVisible(s.Enabled);
  }
}

// --- grid and rows -----------------------------------------------------------------

void ViewBase::addFormatCondition(kv::Steps& steps, const char* columnKey, int op, const kv::Value& value,
                                  const char* key, bool bold, std::uint32_t colour) {
  // A missing column raises inside the step, so only this condition is lost. The condition is
  // stored under key, the name rebindSummaryRows looks it up by.
  steps([&] {
    kv::widgets::GridColumn* c = column(QString::fromLatin1(columnKey));
    if (!c) kv::raise(kv::err::SubscriptOutOfRange);
    auto& fc = mainTable_->fmtConditions().add(c->index(), op, value, kv::Value(), QString::fromLatin1(key));
    if (bold) fc.formatStyle().setFontBold(true);
    fc.formatStyle().setForeColor(colour);
  });
}

void ViewBase::addSummaryConditions(const char* negativeColumn) {
  kv::Steps steps;
  // The "NegSumm" and negative-value conditions are added only when a negative column is named;
  // the "Summary" condition is added for every view.
  if (negativeColumn) addFormatCondition(steps, "NegSumm", kv::widgets::coEqual, kv::Value(true), "NegSumm", true, 255);
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, 0xFF0000);
  if (negativeColumn)
    addFormatCondition(steps, negativeColumn, kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false, 255);
}

void ViewBase::setDetailViewTools() {
  // Shows the detail window tool, hides recalculation, and allows the archive only when one is
  // available.
  setToolVisible(QStringLiteral("ID_DetailWindow"), true);
  setToolVisible(QStringLiteral("ID_Recalculate"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
}

void ViewBase::bindDayView(const char* negativeColumn) {
  // The grid is rebound and formatted before the slots are refreshed and the applied query is
  // loaded into them.
  RebindTable();
  FormatValue();
  FormatRate();
  setDetailViewTools();
  // Loads the pair list the pair values are read from.
  Utils::FillParentPairControl(slots_[slotPair]);
  RefreshDirectory();
  ReNewFControl();
  InitQuPar(kAppliedQuery);
  // The format conditions are added last, after the grid is bound.
  addSummaryConditions(negativeColumn);
}

void ViewBase::applyDisplayFilter(View mode, bool filter) {
  // The row filter is changed only when the recordset is open. Printing the selection stays
  // enabled except in the summary mode.
  switch (mode) {
    case vwDetail:
      if (filter) mainRecordset_->setFilter(QStringLiteral("Summary = False"));
      setToolEnabled(QStringLiteral("ID_PrintSelection"), true);
      break;
    case vwSummary:
      if (filter) mainRecordset_->setFilter(QStringLiteral("Summary = True"));
      setToolEnabled(QStringLiteral("ID_PrintSelection"), false);
      break;
    case vwAll:
      if (filter) mainRecordset_->clearFilter();
      setToolEnabled(QStringLiteral("ID_PrintSelection"), true);
      break;
  }
}

void ViewBase::showColumns(kv::Steps& steps, std::initializer_list<const char*> keys, bool on) {
  // A missing column fails only its own step.
  for (const char* key : keys) steps([&] { requireColumn(QString::fromLatin1(key)).setVisible(on); });
}

void ViewBase::groupByCaption(kv::Steps& steps) {
  steps([&] {
    // A group is added only when none exists, so repeated rebinds do not stack groups on the
    // caption.
    if (mainTable_->groups().count() == 0)
      mainTable_->groups().add(requireColumn(QStringLiteral("Caption")).index(), kv::widgets::soAscending);
  });
}

void ViewBase::rebindSummaryRows(void (*fillCaptions)(kv::widgets::GridColumn*),
                                 std::initializer_list<const char*> detailColumns,
                                 std::initializer_list<const char*> boldConditions,
                                 const std::function<void(kv::Steps&)>& more) {
  // Without a grid nothing happens.
  if (!mainTable_) return;
  const View mode = settings_.DisplaySetting;
  // A recordset is created when missing; while it is closed, no filter is applied and the grid
  // gets 0 rows.
  if (!mainRecordset_) mainRecordset_ = kv::ado::Recordset::create();
  const bool open = mainRecordset_->state() == kv::ado::adStateOpen;
  applyDisplayFilter(mode, open);
  fillCaptions(column(QStringLiteral("Caption")));
  FormatValue();
  FormatRate();
  kv::Steps steps;
  steps([&] { mainTable_->setItemCount(open ? mainRecordset_->recordCount() : 0); });
  const auto bold = [&](bool on) {
    for (const char* key : boldConditions)
      steps([&] { mainTable_->fmtConditions().item(QString::fromLatin1(key)).formatStyle().setFontBold(on); });
  };
  // Summary mode shows only the caption column, plain, without groups. Detail and All modes hide
  // the caption, show the detail columns bold, and group the rows by caption.
  if (mode == vwSummary) {
    showColumns(steps, {"Caption"}, true);
    showColumns(steps, detailColumns, false);
    bold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, {"Caption"}, false);
    showColumns(steps, detailColumns, true);
    bold(true);
    groupByCaption(steps);
  }
  // A view's extra steps run before the final rebind, so their changes are shown by it.
  if (more) more(steps);
  // With AutoExpand off, the rebind is asked to keep the groups collapsed.
  steps([&] { mainTable_->rebind(!settings_.AutoExpand); });
}

void ViewBase::rebindByCurrency(std::initializer_list<const char*> dayColumns,
                                const std::function<void(kv::Steps&)>& more) {
  // Captions come from the currency list. The bold conditions are "NegSumm" and "Summ", as added
  // by addSummaryConditions.
  rebindSummaryRows(Utils::FillCurrencyValueList, dayColumns, {"NegSumm", "Summ"}, more);
}

kv::ado::RecordsetPtr ViewBase::openRecordset(std::initializer_list<FieldSpec> fields) {
  auto rs = kv::ado::Recordset::create();
  // Every field is appended before the recordset opens.
  for (const FieldSpec& f : fields) rs->appendField(QString::fromLatin1(f.name), f.type, f.size, f.attributes);
  rs->open();
  return rs;
}

void ViewBase::logFillError(const kv::AutomationError& e) {
  kv::Steps()([&] {
    // The log names the window and the fill stage.
    UserContext::instance().LogError(e.number(), QStringLiteral("Pendrel %1 Window. Fill.\r\n%2").arg(App_Name(), e.description()));
  });
}

void ViewBase::fillStopped(const kv::AutomationError& e) {
  logFillError(e);
  // Every error is logged, but only the first one is kept, so showFillOutcome reports one.
  if (!fillStop_) fillStop_ = e;
}

void ViewBase::finishFill() {
  // The result is closed and the main rows move back to their first record, each in its own step.
  kv::Steps()([&] { resultRecordset_->close(); });
  kv::Steps()([&] { mainRecordset_->moveFirst(); });
}

bool ViewBase::currentRowIsSummary() {
  bool summary = false;
  // Stays false when the row or the field cannot be read.
  kv::Steps()([&] { summary = mainRecordset_->value(QStringLiteral("Summary")).toBoolOr(false); });
  return summary;
}

void ViewBase::setCell(RowValues& values, const char* columnKey, const kv::Value& value) const {
  // A column that is missing from the grid raises.
  kv::widgets::GridColumn* c = column(QString::fromLatin1(columnKey));
  if (!c) kv::raise(kv::err::SubscriptOutOfRange);
  values.value(c->index()) = value;
}

QString ViewBase::currentCaptionText() const {
  QString text;
  kv::Steps()([&] {
    kv::widgets::GridColumn* c = column(QStringLiteral("Caption"));
    // Without a "Caption" column the text stays empty.
    if (!c) return;
    text = mainTable_->valueListText(c->index(), mainTable_->value(c->index()));
  });
  return text;
}

kv::Value ViewBase::fieldAt(kv::ado::Bookmark bm, const char* name) const {
  // A field that is not in MainRecordset raises SubscriptOutOfRange.
  const int i = mainRecordset_->fieldIndex(QString::fromLatin1(name));
  if (i < 0) kv::raise(kv::err::SubscriptOutOfRange);
  return mainRecordset_->valueAt(bm, i);
}

kv::Value ViewBase::fetchCell(int colIndex, const kv::Value& rowBookmark,
                              const std::function<kv::Value(const UnboundCell&)>& read) {
  // The row is read by its bookmark from MainRecordset, as the grid runs unbound.
  try {
    // Any failure in this method gives Empty, so the grid shows a blank cell instead of an error.
    if (!mainTable_ || !mainRecordset_) return {};
    UnboundCell cell{rowBookmark.toInt32(), mainTable_->columns().item(colIndex).key(), false};
    cell.summary = fieldAt(cell.bookmark, "Summary").toBoolOr(false);
    // The ticket column shows "Summary" on summary rows; other columns go to the view's reader.
    if (cell.is("TicketNum")) return cell.summary ? kv::Value(QStringLiteral("Summary")) : fieldAt(cell.bookmark, "TicketNum");
    return read(cell);
  } catch (const kv::AutomationError&) {
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

// --- detail link -------------------------------------------------------------------

bool ViewBase::has(Family family) const {
  // Only a view with a detail link answers for these three families.
  if (!detailLink()) return false;
  return family == Family::DetRecordset || family == Family::CurrentDet || family == Family::RowChange;
}

DetailView ViewBase::CurrentDet() const {
  const DetailLink* link = detailLink();
  // Without a link the layout falls back to dvSingleCurrency.
  return link ? link->layout : dvSingleCurrency;
}

void ViewBase::RowChange() {
  const DetailLink* link = detailLink();
  if (!link || !mainTable_) return;
  // Every step on its own: one that fails has no effect and the next one runs.
  kv::Steps steps;
  bool checked = false;
  steps([&] {
    kv::widgets::ToolbarTool* t = tool(QStringLiteral("ID_DetailWIndow"));
    checked = t && t->state() == 1;
  });
  // The detail rows follow the grid only while the detail window tool is checked (state 1).
  if (!checked) return;
  bool group = false;
  steps([&] { group = mainTable_->isGroupItem(mainTable_->row()); });
  const QString caption = currentCaptionText();
  const auto gridValue = [&](const char* key) { return mainTable_->value(requireColumn(QString::fromLatin1(key)).index()); };
  // A group row shows the link's no-deal filter and the bare caption.
  if (group) {
    steps([&] {
      if (!detRecordset_) kv::raise(kv::err::ObjectVariableNotSet);
      detRecordset_->setFilter(QString::fromLatin1(link->noDealFilter));
    });
    steps([&] {
      if (util_) util_->RaiseDetCaption(caption);
    });
    return;
  }
  steps([&] {
    if (!detRecordset_) kv::raise(kv::err::ObjectVariableNotSet);
    // A deal row filters the detail rows by its "CurrentFilter" cell.
    detRecordset_->setFilter(gridValue("CurrentFilter").toString());
  });
  steps([&] {
    QString title = caption;
    // The title adds the text of the link's caption column or, when there is none and the link
    // asks for it, the row's date.
    if (link->captionColumn) {
      const int c = requireColumn(QString::fromLatin1(link->captionColumn)).index();
      title += QStringLiteral(" (") + mainTable_->valueListText(c, mainTable_->value(c)) + QLatin1Char(')');
    } else if (link->dateInCaption) {
      title += QStringLiteral(" (") + gridValue(link->dateColumn).toString() + QLatin1Char(')');
    }
    if (util_) util_->RaiseDetCaption(title);
  });
}

void ViewBase::Table_DblClick() {
  if (!detailLink()) return;
  // A double click checks the detail window tool.
  kv::Steps()([&] { setToolState(QStringLiteral("ID_DetailWIndow"), 1); });
}

void ViewBase::UnboundChangeData(RowValues& values) {
  // Only summary rows are changed: their date cell (the link's date column, else "Date") reads
  // "Summary".
  if (!currentRowIsSummary()) return;
  const DetailLink* link = detailLink();
  kv::Steps()([&] { setCell(values, link ? link->dateColumn : "Date", kv::Value(QStringLiteral("Summary"))); });
}

// --- run -----------------------------------------------------------------------

void ViewBase::StartAnalyser() {
  // A fill still under way belongs to the run this one replaces.
  waitForFill();
  // Progress starts at 0. A run that is not confirmed only ends the busy state.
  if (util_) util_->RaiseInitProgress(0);
  if (!confirmRun()) {
    if (util_) util_->RaiseUnActiv();
    return;
  }
  // prepareRun already ended the busy state when it failed.
  if (!prepareRun()) return;
  // The busy state also ends when the procedure could not be started.
  if (!ExecuteViewProcedure() && util_) util_->RaiseUnActiv();
}

bool ViewBase::prepareRun() {
  // Any failure of PrepQuery stops the run before the connection is opened.
  std::optional<kv::AutomationError> failure;
  try {
    PrepQuery();
  } catch (const kv::AutomationError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = kv::AutomationError(kv::err::InvalidProcedureCall, QString::fromUtf8(e.what()));
  }
  if (failure) {
    // No run with a half-stored filter state; the progress still ends.
    reportPrepareFailure(*failure);
    if (util_) util_->RaiseUnActiv();
    return false;
  }
  // The old result and both counts are cleared only once the filters are stored.
  clearResult();
  setNumTable(0);
  setNumDeal(0);
  return true;
}

QString ViewBase::runFailureText(RunFailure where, const kv::AutomationError& e) const {
  // The stage is not used here, so both stages give the same text.
  Q_UNUSED(where)
  return QStringLiteral("Error Return Information. Error number: %1\r%2").arg(e.number()).arg(e.description());
}

QString ViewBase::startAnalyserFailureText(const kv::AutomationError& e) {
  // The same form as runFailureText, under its own heading.
  return QStringLiteral("Error Start Analyser. Error number: %1\r%2").arg(e.number()).arg(e.description());
}

bool ViewBase::ExecuteViewProcedure() {
  runLog(QStringLiteral("Start Get Recordset"));
  bool open = false;
  try {
    runLog(QStringLiteral("Start Get Connect"));
    // The run gets its own connection, opened from the user's current connection string.
    run_.openConnection(UserContext::instance().Connection()->connectionString());
    open = true;
    runLog(QStringLiteral("End Get Connect"));
  } catch (const kv::AutomationError& e) {
    kv::Steps()([&] {
      UserContext::instance().LogError(e.number(), QStringLiteral("Error Retrive New Connection. Pendrel %1 Window.\r\n%2")
                                                       .arg(App_Name(), e.description()));
    });
    run_.stop();
  }
  // Without a connection, an empty result is shown and false tells StartAnalyser to end the busy
  // state.
  if (!open) {
    resultRecordset_ = nullptr;
    kv::Steps()([&] { keepResultSets(nullptr); });
    kv::Steps()([&] { ShowQueryResult(); });
    return false;
  }
  try {
    // The callback passes true, which allows a fill on a worker; QueryComplete passes false and
    // always fills in place.
    run_.execute(procedureName(), procedureParameters(),
                 [this](kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result) {
                   completeRun(std::move(error), std::move(result), true);
                 });
    runLog(QStringLiteral("End Get Recordset"));
    return true;
  } catch (const kv::AutomationError& e) {
    // The procedure could not start (unknown to the database, bad parameters): the
    // connection goes now, not with the next run.
    run_.stop();
    kv::Steps()([&] { MessageReporter::instance().ShowError(runFailureText(RunFailure::Start, e)); });
    resultRecordset_ = nullptr;
    kv::Steps()([&] { keepResultSets(nullptr); });
    kv::Steps()([&] { ShowQueryResult(); });
    return false;
  }
}

void ViewBase::QueryComplete(kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result) {
  completeRun(std::move(error), std::move(result), false);
}

// Stores the run's result sets and then shows them. Each step runs on its own, so a failed clone
// leaves the result null and the view shows no rows.
void ViewBase::completeRun(kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result, bool worker) {
  runLog(QStringLiteral("AsConnect_ExecuteComplete"));
  kv::Steps steps;
  resultRecordset_ = nullptr;
  resultDeals_ = nullptr;
  const auto hasRows = [](const kv::ado::RecordsetPtr& rs) {
    return rs && rs->state() == kv::ado::adStateOpen && !(rs->eof() && rs->bof());
  };
  const DetailLink* link = detailLink();
  // With the FirstResultSet link, the deals come first and the rows second; without rows in both,
  // neither is kept.
  if (!error && link && link->source == DetailLink::FirstResultSet) {
    // Deals first, the rows second: both kept only when both have rows.
    steps([&] {
      if (!hasRows(result)) return;
      kv::ado::RecordsetPtr rows = result->nextRecordset();
      if (!hasRows(rows)) return;
      resultRecordset_ = rows->clone();
      resultDeals_ = result->clone();
    });
    steps([&] { takeRunOutputs(run_.command()); });
  } else if (!error) {
    steps([&] {
      // Only a result that is open and has rows becomes the rows to show.
      if (hasRows(result)) resultRecordset_ = result->clone();
    });
    steps([&] { resultDeals_ = dealsOf(result); });
    // The result sets are kept only when there are rows.
    steps([&] { keepResultSets(resultRecordset_ ? result : nullptr); });
    steps([&] { takeRunOutputs(run_.command()); });
  } else {
    steps([&] { keepResultSets(nullptr); });
    steps([&] {
      MessageReporter::instance().ShowError(QStringLiteral("Error Return Information. Error number: %1\r%2")
                                                .arg(error->number())
                                                .arg(error->description()));
    });
  }
  // A worker fill needs rows, a completion from the run's callback, and a view that fills on a
  // worker.
  if (worker && resultRecordset_ && fillsOnWorker()) {
    // The run goes on in fillDone once the rows are folded.
    startFill();
    return;
  }
  // Otherwise the fill runs in place, and the run ends right after it.
  steps([&] { ShowQueryResult(); });
  finishRun();
}

kv::ado::RecordsetPtr ViewBase::dealsOf(const kv::ado::RecordsetPtr& result) const {
  const DetailLink* link = detailLink();
  // Without a link or rows there are no deals.
  if (!link || !resultRecordset_) return nullptr;
  // A copy keeps the rows and a cursor of its own while the fill moves and closes
  // the result.
  if (link->source == DetailLink::ResultCopy) return resultRecordset_->clone();
  // Otherwise the deals are the second result set, or the third with ThirdResultSet; they are
  // cloned only when that set is open.
  kv::ado::RecordsetPtr deals = result->nextRecordset();
  if (deals && link->source == DetailLink::ThirdResultSet) deals = deals->nextRecordset();
  return deals && deals->state() == kv::ado::adStateOpen ? deals->clone() : nullptr;
}

void ViewBase::ShowQueryResult() {
  // Any worker fill is dropped first, so only one fill writes the rows.
  waitForFill();
  // The deals of this run (the fill may count them), kept when it brings rows.
  kv::ado::RecordsetPtr deals = resultDeals_;
  std::optional<kv::AutomationError> failure;
  fillStop_.reset();
  // Without rows no fill runs, and showFilled takes the empty branch once NumTable is 0.
  try {
    if (resultRecordset_) {
      prepareFill();
      FillViewRecordset();
    }
  } catch (const kv::AutomationError& e) {
    failure = e;
  } catch (const std::exception& e) {
    // Other exceptions become InvalidProcedureCall, as in the worker fill.
    failure = kv::AutomationError(kv::err::InvalidProcedureCall, QString::fromUtf8(e.what()));
  }
  resultDeals_ = nullptr;
  showFillOutcome(failure, std::move(deals));
}

void ViewBase::showFillOutcome(const std::optional<kv::AutomationError>& thrown, kv::ado::RecordsetPtr deals) {
  // The stored stop is taken and cleared in every case, so it is never reported for a later fill.
  const std::optional<kv::AutomationError> stopped = std::exchange(fillStop_, std::nullopt);
  // An error thrown by the fill wins over a stop the fill recorded.
  if (thrown) {
    showFillFailure(*thrown);
    return;
  }
  showFilled(std::move(deals));
  // The rows before the error are shown first, then the error, once.
  if (stopped) kv::Steps()([&] { MessageReporter::instance().ShowError(runFailureText(RunFailure::Fill, *stopped)); });
}

void ViewBase::showFillFailure(const kv::AutomationError& e) {
  // Rows of a fill that stopped half-way are not shown: the run ends as a failed run
  // does, with one message and an empty grid.
  logFillError(e);
  kv::Steps()([&] { MessageReporter::instance().ShowError(runFailureText(RunFailure::Fill, e)); });
  kv::Steps()([&] { clearResult(); });
  setNumTable(0);
  setNumDeal(0);
  showFilled(nullptr);
}

// NumTable, the row count the fill left, chooses between showing the result and clearing the view.
void ViewBase::showFilled(kv::ado::RecordsetPtr deals) {
  if (NumTable() != 0) {
    // Only a view with a detail link takes the deals as its detail rows.
    if (detailLink()) detRecordset_ = deals;
    RebindTable();
    for (const QString& t : resultTools()) setToolEnabled(t, true);
    kv::Steps steps;
    steps([&] { showResultTotals(); });
    QString current;
    steps([&] {
      kv::widgets::GridColumn* c = column(groupColumnKey());
      if (!c || !mainRecordset_) return;
      const int row = mainTable_->row();
      // The recordset moves to the grid's current row (or to the first row) to read the group
      // caption the host gets.
      const int rowIndex = row > 0 ? mainTable_->rowIndex(row) : 0;
      if (rowIndex > 0) mainRecordset_->setAbsolutePosition(rowIndex);
      else mainRecordset_->moveFirst();
      current = mainTable_->valueListText(c->index(), mainRecordset_->value(c->dataField()));
    });
    // Counts travel as 32-bit numbers: large results still reach the host.
    steps([&] {
      if (util_) util_->RaiseReselect(current, NumDeal(), NumTable());
    });
    // Only a run that shows rows becomes the applied query; undo is then disabled because the
    // panel matches it.
    steps([&] { WriteQueryPar(kAppliedQuery); });
    steps([&] { setToolEnabled(QStringLiteral("ID_undo"), false); });
    if (util_) util_->RaiseUnActiv();
  } else {
    if (util_) util_->RaiseUnActiv();
    // Without rows the main and detail recordsets are dropped before the rebind, so the grid is
    // empty.
    mainRecordset_ = nullptr;
    if (detailLink()) detRecordset_ = nullptr;
    RebindTable();
    for (const QString& t : resultTools()) setToolEnabled(t, false);
    kv::Steps()([&] { showResultTotals(); });
    QString none;
    // The host still gets the counts, with an empty caption.
    if (util_) util_->RaiseReselect(none, NumDeal(), NumTable());
  }
}

}  // namespace kv::analysis::views
