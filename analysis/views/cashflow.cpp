/*
 * Builds the Cash Flow report: per currency and date, the daily and cumulated positions and the
 * pay and receive amounts of each deal type, from cnt_CashFlow. The procedure runs through an
 * ExecuteCommand taken from the thread's ExecuteManager, and exObj_ holds it as the shared state.
 * ExecuteViewProcedure starts it. ExObj_ExComplete checks the result sets and passes them to
 * QueryComplete, and FillViewRecordset copies the first set into mainRecordset_, writing filter
 * strings that link each row to detail deals. dropCommand cancels and releases the command before
 * every run, on CancelRun and in the destructor. RebindTable then shows the column groups of the
 * chosen deal types for the current display mode.
 */
#include "analysis/views/cashflow.h"

#include <cmath>

#include "analysis/control/utils.h"
#include "analysis/views/rowfilter.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "korvaneexecute/executor.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;
using kv::korvaneexecute::ExecuteCommand;
using kv::korvaneexecute::ExecuteManager;
using namespace kv::ado;

namespace {

// Names the procedure and also keys the command for GetCommand and ReleaseCommand.
const QString kProcedure = QStringLiteral("cnt_CashFlow");

// Grid columns handed to setupColumns; the first and third strings of each entry name a field of
// mainRecordset_.
const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency", "Caption", false, 0},
    {"Date", "Date", "Date", true, 2},
    {"Daily", "Daily Position", "Daily", true, 2},
    {"Daily_Sell", "Daily Pay", "Daily_Sell", true, 2},
    {"Daily_Buy", "Daily Receive", "Daily_Buy", true, 2},
    {"Cumulated", "Cumulated Position", "Cumulated", true, 2},
    {"Spot", "Spot", "Spot", true, 2},
    {"Spot_Sell", "Spot Pay", "Spot_Sell", true, 2},
    {"Spot_Buy", "Spot Receive", "Spot_Buy", true, 2},
    {"Outright", "Outright", "Outright", true, 2},
    {"Outright_Sell", "Outright Pay", "Outright_Sell", true, 2},
    {"Outright_Buy", "Outright Receive", "Outright_Buy", true, 2},
    {"Swap", "Swap", "Swap", true, 2},
    {"Swap_Sell", "Swap Pay", "Swap_Sell", true, 2},
    {"Swap_Buy", "Swap Receive", "Swap_Buy", true, 2},
    {"Deposit", "Deposit", "Deposit", true, 2},
    {"Deposit_Give", "Deposit Give", "Deposit_Give", true, 2},
    {"Deposit_Take", "Deposit Take", "Deposit_Take", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
    {"CurrentFilter1", "CurrentFilter1", "CurrentFilter1", false, 2},
    {"Interest", "Interest", "Interest", true, 2},
    {"Take", "Interest Take", "Take", true, 2},
    {"Return", "Interest Return", "Return", true, 2},
};

// The amount columns, which carry the value format.
const QStringList kAmountColumns = {
    QStringLiteral("Daily"),         QStringLiteral("Daily_Sell"),   QStringLiteral("Daily_Buy"),
    QStringLiteral("Cumulated"),     QStringLiteral("Spot"),         QStringLiteral("Spot_Sell"),
    QStringLiteral("Spot_Buy"),      QStringLiteral("Outright"),     QStringLiteral("Outright_Sell"),
    QStringLiteral("Outright_Buy"),  QStringLiteral("Deposit"),      QStringLiteral("Deposit_Give"),
    QStringLiteral("Deposit_Take"),  QStringLiteral("Swap"),         QStringLiteral("Swap_Sell"),
    QStringLiteral("Swap_Buy"),      QStringLiteral("Interest"),     QStringLiteral("Take"),
    QStringLiteral("Return")};

// The column groups by deal type: shown all for "All", else those of the chosen
// types (a type without columns shows nothing).
const char* const kGroupColumns[] = {"Spot",    "Spot_Sell",    "Spot_Buy",     "Swap",    "Swap_Sell",
                                     "Swap_Buy", "Outright",     "Outright_Sell", "Outright_Buy", "Deposit",
                                     "Deposit_Give", "Deposit_Take", "Interest", "Take",   "Return"};

// MainRecordset fields, in order.
enum Field {
  // The same order as the fields opened in RenewRecordset, since rows are appended positionally. A
  // field added or moved must change in both places, and fCount sizes the row.
  fDate, fDaily, fDailySell, fDailyBuy, fCumulated, fSpot, fSpotSell, fSpotBuy, fOutright, fOutrightSell, fOutrightBuy,
  fSwap, fSwapSell, fSwapBuy, fDeposit, fDepositGive, fDepositTake, fTake, fReturn, fInterest, fDeals, fCaption,
  fSummary, fNegSumm, fCurrentFilter, fCurrentFilter1, fCount
};

// The amount fields copied from the result, by name.
const std::pair<Field, const char*> kCopied[] = {
    {fDaily, "Daily"},       {fDailySell, "Daily_Sell"},       {fDailyBuy, "Daily_Buy"},
    {fCumulated, "Cumulated"}, {fSpot, "Spot"},               {fSpotSell, "Spot_Sell"},
    {fSpotBuy, "Spot_Buy"},  {fOutright, "Outright"},         {fOutrightSell, "Outright_Sell"},
    {fOutrightBuy, "Outright_Buy"}, {fSwap, "Swap"},          {fSwapSell, "Swap_Sell"},
    {fSwapBuy, "Swap_Buy"},  {fDeposit, "Deposit"},           {fDepositGive, "Deposit_Give"},
    {fDepositTake, "Deposit_Take"}, {fInterest, "Interest"},  {fReturn, "Return"},
    {fTake, "Take"}};

// Details come from the procedure's second result set, which ExObj_ExComplete requires whenever
// the first set has rows.
const DetailLink kDetailLink{dvNewDetail, DetailLink::SecondResultSet, "Ccy1 = 0"};

// The date of the summary rows' Date cell as the grid fetches it.
const kv::Value kSummaryDate(kv::Date::fromQDate(QDate(5000, 1, 1)));

// Joins the error number and description into the message shown when a run cannot be started.
QString errorText(int number, const QString& description) {
  return QStringLiteral("Error Return Information. Error number: %1\r%2").arg(number).arg(description);
}

}  // namespace

// Builds the query values, with two more when withFlags is set. Their getter and setter lambdas
// hold the raw view pointer. The constructor stores the list in query_table_, which the view owns,
// so the pointer lives as long as the list.
std::vector<QueryValue> CashFlow::cashFlowQueryValues(CashFlow* view, bool withFlags) {
  std::vector<QueryValue> v =
      standardQueryValues({"Relative", "Date", "Trade Date", "EndDate", "End Trade Date", "Deal", "Dealer", "Bank",
                           "Advanced Attributes", "Pair", "Netting", "Category", "Status", "LORO NOSTRO"});
  if (withFlags) {
    v.push_back(QueryValue::flag(
        QStringLiteral("With Rollower"), [view] { return view->WithRollower(); },
        [view](bool on) { view->setWithRollower(on); }));
    v.push_back(QueryValue::flag(
        QStringLiteral("With Netting"), [view] { return view->WithNetting(); },
        [view](bool on) { view->setWithNetting(on); }));
  }
  return v;
}

CashFlow::CashFlow(QObject* parent)
    : ViewBase(parent), query_table_(std::make_unique<StoredQuery>(cashFlowQueryValues(this, true))) {
  setApp_Name(QStringLiteral("Cash Flow"));
  RenewRecordset();
}

// Dropping the command disconnects it, so a late completion never calls into a destroyed view.
CashFlow::~CashFlow() { dropCommand(); }

bool CashFlow::has(Family family) const {
  return family == Family::Attributes || family == Family::WithNetting || family == Family::WithRollower ||
         ViewBase::has(family);
}

const DetailLink* CashFlow::detailLink() const { return &kDetailLink; }

// The four deal types offered. RebindTable maps each chosen one to its column group, and Deposit
// to six columns.
QStringList CashFlow::dealTypeItems() const {
  return {QStringLiteral("Spot"), QStringLiteral("Outright"), QStringLiteral("Swap"), QStringLiteral("Deposit")};
}

// --- binding -------------------------------------------------------------------

void CashFlow::setUpView(EventClass* util, bool switches) {
  // Columns are set up before RebindTable and the formats, which look them up by key. switches
  // decides only whether the roll-over and netting tools are shown.
  util_ = util;
  SetupViewColumns();
  RebindTable();
  FormatValue();
  FormatRate();
  RefreshDirectory();
  ReNewFControl();
  InitQuPar(kAppliedQuery);
  setDetailViewTools();
  if (switches) {
    setToolVisible(QStringLiteral("ID_WithRollower"), true);
    setToolVisible(QStringLiteral("ID_WithNetting"), true);
  }
  addSummaryConditions("Daily");
}

// The base Cash Flow view always shows both switches.
void CashFlow::SetUtil(EventClass* util) { setUpView(util, true); }

void CashFlow::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  // Daily sorts numerically; Caption gets a value list for the currency names filled in
  // RebindTable.
  cols.item(QStringLiteral("Daily")).setSortType(kv::widgets::stNumeric);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- stored query and query panel -------------------------------------------------

void CashFlow::RefreshDirectory() { fillPositionDirectories(false); }

void CashFlow::InitQuPar(const QString& nameFilter) {
  // Unlike other views, the stored choices are read before the directories are filled.
  ReadQueryPar(nameFilter);
  RefreshDirectory();
  loadQueryPanel(nameFilter, slotCurrency, true, true);
  // The LORO/NOSTRO choice is put back into its slot after the panel loads; as a step, a failure
  // there does not stop the rest.
  kv::Steps()([&] { setSlot(slotLoroNostro, "ArrayChecked", filters_.LoroNostro); });
  // Checked through the virtual has(), so a view that reports no netting family leaves both tool
  // states alone.
  if (has(Family::WithNetting)) {
    kv::Steps steps;
    steps([&] { setToolState(QStringLiteral("ID_WithNetting"), withNetting_ ? 1 : 0); });
    steps([&] { setToolState(QStringLiteral("ID_WithRollower"), withRollower_ ? 1 : 0); });
  }
}

void CashFlow::ReNewFControl() {
  // The custom-edit setting is read once and applied to both start slots.
  const bool allowAll = Utils::GetCustomEditValue();
  enableSlots({slotStartDate, slotEndDate}, true);
  setSlot(slotStartDate, "AllowAll", kv::Value(allowAll));
  setSlotCaption(slotStartDate, QStringLiteral("Start Value"));
  setSlotCaption(slotEndDate, QStringLiteral("End Value"));
  enableSlots({slotRelative, slotDealType, slotCurrency, slotCounterparty, slotDealer, slotCategory, slotDesk,
               slotLoroNostro},
              true);
  enableSlots({slotNetting, slotPair, slotTypeDate, slotLocalTCID}, false);
  // The attribute slot is enabled only when there are attributes to choose from.
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  enableSlots({slotStartValDate, slotEndValDate}, true);
  setSlot(slotStartValDate, "AllowAll", kv::Value(allowAll));
  setSlotCaption(slotStartValDate, QStringLiteral("Start Trade"));
  setSlotCaption(slotEndValDate, QStringLiteral("End Trade"));
  // The client slot keeps the state the control gave it.
  showEnabledSlots();
}

// --- run -------------------------------------------------------------------------

void CashFlow::prepareFilters(int owner, bool storeDealers) {
  // Builds every server filter for the given owner. PrepQuery passes kOwner, and a caller may pass
  // another owner or send the dealers as a text condition.
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  // Relative ranges are resolved now: a window left open past midnight sends the
  // new day's dates.
  prepDateRange(owner, 2, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  // The two ranges go to the server under indices 2 and 1 of the same owner.
  prepDateRange(owner, 1, f.ValDate1, f.ValLong1, f.EndDate1, f.EndLong1);
  // Either the dealer list is stored, or the dealer condition is sent as filter text with index 1.
  if (storeDealers) prepDealers(owner);
  else s.SetFilterText(dealerCondition(), owner, 1);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner);
  prepCommonFilters(owner);
  // Every chosen deal type restricts the report, however many are chosen.
  kv::Value bits;
  // "All" leaves bits null. Otherwise each chosen type becomes one byte from GetDealTypeBit; Spot
  // and Swap give a list of two bytes.
  if (!isAllList(f.Deal)) {
    std::vector<kv::Value> list;
    for (const kv::Value& item : listItems(f.Deal))
      list.emplace_back(static_cast<std::uint8_t>(Utils::GetDealTypeBit(item.toStringOr())));
    bits = makeList(list);
  }
  s.SetDealTypeFilter(bits, owner);
  // A list that could not be stored would let every account's deals through.
  if (!s.StoreNostroList(f.LoroNostro, owner))
    kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("The LORO/NOSTRO filter could not be stored."));
}

// The dealers are stored as a list for this view's own owner.
void CashFlow::PrepQuery() { prepareFilters(kOwner, true); }

AsyncRun::Parameters CashFlow::procedureParameters() {
  // userAndReportDay supplies the first two parameters. @R1 and @N1 are 2 when their switch is on
  // and 0 when off, as 16-bit values.
  AsyncRun::Parameters p = userAndReportDay();
  p.emplace_back(QStringLiteral("@R1"), kv::Value(std::int16_t(withRollower_ ? 2 : 0)));
  p.emplace_back(QStringLiteral("@N1"), kv::Value(std::int16_t(withNetting_ ? 2 : 0)));
  return p;
}

void CashFlow::dropCommand() {
  // Nothing is pending when there is no command.
  if (!exObj_) return;
  // Disconnecting before Cancel means a completion raised by the cancel cannot reach this view.
  exObj_->disconnect(this);
  kv::Steps steps;
  steps([&] { exObj_->Cancel(); });
  steps([&] { ExecuteManager::forThread().ReleaseCommand(kv::Value(kProcedure)); });
  exObj_.reset();
}

void CashFlow::CancelRun() {
  ViewBase::CancelRun();
  dropCommand();
}

// Running only while a command exists and reports itself running.
bool CashFlow::IsRunning() const { return exObj_ && exObj_->Running(); }

bool CashFlow::ExecuteViewProcedure() {
  try {
    // A command still pending is cancelled and released: its completion never
    // reaches this view.
    dropCommand();
    ExecuteManager& manager = ExecuteManager::forThread();
    // A fresh command for the procedure; any previous one was just released by dropCommand.
    exObj_ = manager.GetCommand(kProcedure);
    ExecuteCommand* cmd = exObj_.get();
    connect(cmd, &ExecuteCommand::ExComplete, this,
            [this, cmd](const kv::Value& params, const kv::korvaneexecute::RecordsetList& sets) {
              // Also ignores a completion from any command other than the current one.
              if (exObj_.get() == cmd) ExObj_ExComplete(params, sets);
            });
    const AsyncRun::Parameters params = procedureParameters();
    // The user and the report day must reach the procedure; a server whose
    // procedure lacks the roll-over or netting switch runs without it.
    for (std::size_t i = 0; i < params.size(); ++i) {
      // The first two parameters are added outside a step, so a failure throws to the catch below
      // and the run does not start.
      if (i < 2) cmd->AddParameter(params[i].first, params[i].second);
      else kv::Steps()([&] { cmd->AddParameter(params[i].first, params[i].second); });
    }
    // Returns once started; the rows arrive through ExComplete.
    cmd->Start();
    return true;
  } catch (const kv::AutomationError& e) {
    kv::Steps()([&] { MessageReporter::instance().ShowError(errorText(e.number(), e.description())); });
    // With no result set, ShowQueryResult shows an empty result after the error message.
    resultRecordset_ = nullptr;
    kv::Steps()([&] { ShowQueryResult(); });
    return false;
  }
}

// Three cases. With no first set, the command's error record becomes the error. A first set with
// rows but no second set fails with ItemNotFound. Anything else, including an empty first set
// alone, succeeds.
void CashFlow::ExObj_ExComplete(const kv::Value& getParameters, const QList<kv::ado::RecordsetPtr>& recordsets) {
  Q_UNUSED(getParameters)
  // Keeps the command alive while its completion is handled.
  const std::shared_ptr<ExecuteCommand> cmd = exObj_;
  kv::ado::ErrorPtr error;
  kv::ado::RecordsetPtr first = recordsets.isEmpty() ? nullptr : recordsets.front();
  if (!first) {
    const kv::korvaneexecute::ErrorRecord& r = cmd->errorRecord();
    error = std::make_shared<kv::AutomationError>(r.number, r.description);
  } else if (!(first->eof() && first->bof()) && recordsets.size() < 2) {
    error = std::make_shared<kv::AutomationError>(
        kv::ado::adoerr::ItemNotFound, QStringLiteral("The procedure %1 returned no deals behind its rows.").arg(kProcedure));
  }
  if (error) {
    // The failed command stays until the next run cancels and releases it.
    QueryComplete(error, nullptr);
  } else {
    // Only after a successful completion is handled is the command released and exObj_ cleared.
    QueryComplete(nullptr, first);
    kv::Steps()([&] { ExecuteManager::forThread().ReleaseCommand(kv::Value(kProcedure)); });
    exObj_.reset();
  }
  // With no groups shown, the detail caption is cleared.
  if (NumTable() == 0 && util_) util_->RaiseDetCaption(QString());
}

void CashFlow::RenewRecordset() {
  // Amounts are fixed 8-byte nullable currency fields and Deals is an 8-byte integer.
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"Date", adDate, 8, fixed},
      {"Daily", adCurrency, 8, fixed},
      {"Daily_Sell", adCurrency, 8, fixed},
      {"Daily_Buy", adCurrency, 8, fixed},
      {"Cumulated", adCurrency, 8, fixed},
      {"Spot", adCurrency, 8, fixed},
      {"Spot_Sell", adCurrency, 8, fixed},
      {"Spot_Buy", adCurrency, 8, fixed},
      {"Outright", adCurrency, 8, fixed},
      {"Outright_Sell", adCurrency, 8, fixed},
      {"Outright_Buy", adCurrency, 8, fixed},
      {"Swap", adCurrency, 8, fixed},
      {"Swap_Sell", adCurrency, 8, fixed},
      {"Swap_Buy", adCurrency, 8, fixed},
      {"Deposit", adCurrency, 8, fixed},
      {"Deposit_Give", adCurrency, 8, fixed},
      {"Deposit_Take", adCurrency, 8, fixed},
      {"Take", adCurrency, 8, fixed},
      {"Return", adCurrency, 8, fixed},
      {"Interest", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"Caption", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"NegSumm", adBoolean, 0, plain},
      {"CurrentFilter", adVariant, 0, plain},
      {"CurrentFilter1", adVariant, 0, plain},
  });
}

// Copies the result into a fresh mainRecordset_. Field indices are looked up by name once, and
// space is reserved for the result's record count.
void CashFlow::FillViewRecordset() {
  RenewRecordset();
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = idx("Ccy"), iDate = idx("ValDate"), iDeals = idx("Deals"), iSummary = idx("Summary"),
            iCumulated = idx("Cumulated");
  std::vector<std::pair<Field, int>> copied;
  for (const auto& [field, name] : kCopied) copied.emplace_back(field, idx(name));
  out->reserve(static_cast<std::size_t>(rs->recordCount()));

  std::vector<kv::Value> row(fCount);
  try {
    // Moves to the first row only when the result has one; an empty result skips the loop.
    if (!rs->bof() || !rs->eof()) rs->moveFirst();
    while (!rs->eof()) {
      // One group per run of rows of one currency, in the order delivered.
      setNumTable(NumTable() + 1);
      // A currency group lasts as long as consecutive rows carry the same Ccy. A currency that
      // comes back later starts a new group and adds another NumTable.
      const std::int32_t ccy = fieldOrZero(rs, iCcy).toInt32();
      // For currency 5, this gives "Ccy1 = 5 OR Ccy2 = 5".
      const QString ccyFilter = QStringLiteral("Ccy1 = %1 OR Ccy2 = %1").arg(ccy);
      std::int32_t deals = 0;
      while (!rs->eof() && fieldOrZero(rs, iCcy).toInt32() == ccy) {
        std::fill(row.begin(), row.end(), kv::Value::null());
        const kv::Value date = rs->value(iDate);
        const double day = std::floor(fieldOrZero(rs, iDate).toDate().serial);
        row[fCaption] = kv::Value(ccy);
        // A row whose source date is null keeps a null Date.
        if (!date.isNull()) row[fDate] = kv::Value(kv::Date::fromSerial(day));
        for (const auto& [field, index] : copied) row[field] = fieldOrZero(rs, index);
        row[fCurrentFilter1] = kv::Value(ccyFilter);
        // A source Summary of 2 marks a summary row. Its Deals is the sum of the data rows' Deals
        // since the group began: data rows with 3 and 4 deals give a summary row with 7.
        if (fieldOrZero(rs, iSummary).toInt32() == 2) {
          row[fDeals] = kv::Value(deals);
          row[fSummary] = kv::Value(true);
          // NegSumm is true when the cumulated position is below zero, through its scaled value.
          row[fNegSumm] = kv::Value(fieldOrZero(rs, iCumulated).toCurrency().scaled < 0);
          row[fCurrentFilter] = kv::Value(ccyFilter);
        } else {
          // Data rows read False, so that the details-only filter "Summary = False"
          // selects them.
          row[fSummary] = kv::Value(false);
          row[fNegSumm] = kv::Value(false);
          const std::int32_t n = fieldOrZero(rs, iDeals).toInt32();
          row[fDeals] = kv::Value(n);
          deals += n;
          // The data row's filter pairs its day with its currency across both value dates and both
          // currencies.
          const QString d = dateLiteral(day);
          row[fCurrentFilter] = kv::Value(QStringLiteral("(ValDateP1C1 = %1  AND Ccy1 = %2) OR (ValDateP2C1 = %1 AND Ccy1 = %2) "
                                                         "OR (ValDateP1C1 = %1 AND Ccy2 = %2) OR (ValDateP2C1 = %1 AND Ccy2 = %2)")
                                              .arg(d)
                                              .arg(ccy));
        }
        out->appendRow(row);
        rs->moveNext();
      }
    }
  } catch (const kv::AutomationError& e) {
    // A failure while reading hands the error to fillStopped instead of throwing out of the fill.
    fillStopped(e);
  }
  // NumDeal is the record count of resultDeals_, or 0 without it, not the sum of the Deals column.
  kv::Steps()([&] { setNumDeal(resultDeals_ ? resultDeals_->recordCount() : 0); });
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void CashFlow::RebindTable() {
  if (!mainTable_) return;
  const View mode = settings_.DisplaySetting;
  // When the recordset is not open, the display filter is applied with open false and the grid
  // gets an item count of 0.
  const bool open = mainRecordset_ && mainRecordset_->state() == adStateOpen;
  if (mainRecordset_) applyDisplayFilter(mode, open);
  kv::Steps steps;
  steps([&] { FormatValue(); });
  steps([&] { Utils::FillCurrencyValueList(column(QStringLiteral("Caption"))); });
  steps([&] { mainTable_->setItemCount(open ? mainRecordset_->recordCount() : 0); });
  // The column groups of the chosen deal types.
  const std::vector<kv::Value> deal = listItems(filters_.Deal);
  // With nothing chosen or "All", every group column is shown. Otherwise all are hidden, then the
  // chosen types' columns are shown: "Spot" shows Spot, Spot_Sell and Spot_Buy.
  if (deal.empty() || isAll(deal.front())) {
    for (const char* key : kGroupColumns) showColumns(steps, {key}, true);
  } else {
    for (const char* key : kGroupColumns) showColumns(steps, {key}, false);
    for (const kv::Value& item : deal) {
      const QString kind = item.toStringOr();
      QStringList keys;
      if (kind == QLatin1String("Deposit"))
        keys = {QStringLiteral("Deposit"), QStringLiteral("Deposit_Give"), QStringLiteral("Deposit_Take"),
                QStringLiteral("Interest"), QStringLiteral("Take"), QStringLiteral("Return")};
      else
        keys = {kind, kind + QStringLiteral("_Sell"), kind + QStringLiteral("_Buy")};
      for (const QString& key : keys)
        steps([&] {
          if (kv::widgets::GridColumn* c = column(key)) c->setVisible(true);
        });
    }
  }
  // Sets bold on the Summ and NegSumm format conditions, each in its own step.
  const auto bold = [&](bool on) {
    for (const char* key : {"Summ", "NegSumm"})
      steps([&] { mainTable_->fmtConditions().item(QString::fromLatin1(key)).formatStyle().setFontBold(on); });
  };
  // Summary mode shows the currency column and no grouping. Detail and All modes group by currency
  // and hide Caption; any other mode leaves the columns and groups as they were.
  if (mode == vwSummary) {
    showColumns(steps, {"Caption"}, true);
    showColumns(steps, {"Date", "Daily"}, false);
    bold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, {"Caption"}, false);
    showColumns(steps, {"Date", "Daily"}, true);
    bold(true);
    groupByCaption(steps);
  }
  steps([&] { mainTable_->rebind(!settings_.AutoExpand); });
}

// Every amount column takes the user's value format.
void CashFlow::FormatValue() { setColumnFormats(kAmountColumns, UserContext::instance().ValueFormat()); }

// Only the Date cell is computed here, and every other column gets a null Value. Summary rows show
// the fixed kSummaryDate, while data rows read Date from the row at the bookmark.
kv::Value CashFlow::FitchData(int colIndex, const kv::Value& rowBookmark) {
  return fetchCell(colIndex, rowBookmark, [&](const UnboundCell& cell) -> kv::Value {
    if (!cell.is("Date")) return {};
    return cell.summary ? kSummaryDate : fieldAt(cell.bookmark, "Date");
  });
}

}  // namespace kv::analysis::views
