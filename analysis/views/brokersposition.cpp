/*
 * Builds the Brokers Position report from the rows of its stored procedure. SetUtil sets up the
 * columns, directories, query panel, grid and format conditions. Before a run, PrepQuery stores
 * the date range and broker list on the server under kOwner, and procedureParameters passes the
 * user name. After the run, FillViewRecordset folds the result into displayRecordset_, adding one
 * USD summary row after each run of rows of one broker and day. It also keeps the grand USD total
 * that showResultTotals puts on the toolbar.
 */
#include "analysis/views/brokersposition.h"

#include <cmath>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

// Grid columns handed to setupColumns; the first and third strings of each entry name a field
// opened in RenewRecordset.
const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Broker", "Caption", false, 0},
    {"DateCom", "Date", "DateCom", false, 2},
    {"CcyID", "Currency", "CcyID", true, 0},
    {"DealsCom", "Deals Comission", "DealsCom", true, 2},
    {"DailyCom", "Daily Comission", "DailyCom", true, 2},
    {"SumCom", "Summary Comission", "SumCom", true, 2},
    {"CurRate", "Current Rate", "CurRate", true, 2},
    {"SumUSD", "Summary in USD", "SumUSD", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"RateFound", "RateFound", "RateFound", false, 2},
};

// Indexes the row vector given to appendRow. Its order is the field order opened in
// RenewRecordset, so an entry added or moved here needs the same change there. fCount sizes the
// row.
enum Field { fDealsCom, fDailyCom, fSumCom, fCurRate, fSumUSD, fDateCom, fCaption, fCcyID, fSummary, fRateFound, fCount };

// Colours handed to addFormatCondition in SetUtil: kMagenta for rows whose RateFound is false,
// kBlue for summary rows.
constexpr std::uint32_t kMagenta = 0xFF00FF;
constexpr std::uint32_t kBlue = 0xFF0000;

}  // namespace

// The stored query list is built once, by a lambda called in place. RenewRecordset then opens an
// empty display recordset, so the grid has a recordset to bind before the first run.
BrokersPosition::BrokersPosition(QObject* parent)
    : ProfitView(parent),
      query_table_([this] {
        // No attributes or client list; the end of the range is kept as "End Date".
        std::vector<QueryValue> v = withoutValues(dayViewQueryValues(false, false, true), {"Client", "Advanced Attributes"});
        for (QueryValue& q : v)
          if (q.name == QLatin1String("EndDate")) q.name = QStringLiteral("End Date");
        // The recalculation and commission flags follow the standard values, so they are stored
        // and read with the rest of the query.
        v.push_back(recalcFlag());
        v.push_back(commissionFlag());
        return v;
      }()) {
  setApp_Name(QStringLiteral("Brokers Position"));
  RenewRecordset();
}

// Adds the Attributes and WithTaxe families to those the base view reports.
bool BrokersPosition::has(Family family) const {
  return family == Family::Attributes || family == Family::WithTaxe || ProfitView::has(family);
}

// A function-local static, so the returned pointer stays valid after the call and is shared by
// every instance.
const DetailLink* BrokersPosition::detailLink() const {
  static const DetailLink link{dvSingleCurrency, DetailLink::ResultCopy, "", false};
  return &link;
}

// Only a failure while filling the rows gets the analyser's text; every other stage keeps the base
// view's text.
QString BrokersPosition::runFailureText(RunFailure where, const kv::AutomationError& e) const {
  return where == RunFailure::Fill ? startAnalyserFailureText(e) : ProfitView::runFailureText(where, e);
}

// The user name of the current user context is the procedure's only parameter.
AsyncRun::Parameters BrokersPosition::procedureParameters() {
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

// --- binding -------------------------------------------------------------------

void BrokersPosition::SetUtil(EventClass* util) {
  util_ = util;
  withAdminRate_ = true;
  // The columns must exist before RebindTable, which looks up CcyID, Caption and DateCom and
  // groups by the last two.
  SetupViewColumns();
  RefreshDirectory();
  ReNewFControl();
  RebindTable();
  setToolVisible(QStringLiteral("ID_DetailWIndow"), false);
  showProfitBand();
  // The profit tool is relabelled because showResultTotals writes the USD commission total into
  // ID_Profit.
  if (kv::widgets::ToolbarTool* t = tool(QStringLiteral("ID_Profit"))) {
    t->setCaption(QStringLiteral("Commission in USD"));
    t->setToolTipText(QStringLiteral("Commission in USD"));
  }
  for (const char* key : {"ID_WithTaxe", "ID_ShowSummary", "ID_ShowDetails"}) setToolVisible(QString::fromLatin1(key), false);
  Utils::FillParentPairControl(slots_[slotPair]);
  InitQuPar(kAppliedQuery);
  // Run as steps, so one condition that cannot be added does not keep the other from being added.
  kv::Steps steps;
  addFormatCondition(steps, "RateFound", kv::widgets::coEqual, kv::Value(false), "Rate", false, kMagenta);
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, kBlue);
}

// DateCom sorts as a date rather than as text. CcyID and Caption get value lists, so RebindTable
// can show names for their ids.
void BrokersPosition::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  cols.item(QStringLiteral("DateCom")).setSortType(kv::widgets::stDate);
  cols.item(QStringLiteral("CcyID")).setHasValueList(true);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- query panel -----------------------------------------------------------------

void BrokersPosition::RefreshDirectory() {
  // Fills the broker, currency, pair and desk slots from the shared Utils state.
  const Utils::State& u = Utils::state();
  fillDirectories({{slotDealer, true, &u.BrokerList},
                   {slotCurrency, true, &u.CurrencyList},
                   {slotPair, true, &u.PairList},
                   {slotDesk, false, &u.DeskList}});
}

// Only the start date, end date, relative range and broker slots are left enabled;
// showEnabledSlots comes last so the panel shows the final states.
void BrokersPosition::ReNewFControl() {
  slots_[slotStartDate].Enabled = true;
  setSlot(slotStartDate, "AllowAll", kv::Value(Utils::GetCustomEditValue()));
  enableSlots({slotEndDate, slotRelative, slotDealer}, true);
  enableSlots({slotNetting, slotDealType, slotPair, slotCurrency, slotCounterparty, slotCategory, slotDesk, slotTypeDate,
               slotLoroNostro, slotLocalTCID},
              false);
  showEnabledSlots();
}

// The directories are filled before the stored choices are read, and the captions are set after
// them.
void BrokersPosition::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  setSlotCaption(slotStartDate, QStringLiteral("Start Date"));
  setSlotCaption(slotEndDate, QStringLiteral("End Date"));
  setSlotCaption(slotDealer, QStringLiteral("Broker ID"));
  loadQueryPanel(nameFilter, slotCurrency, true, false);
}

// --- run -------------------------------------------------------------------------

void BrokersPosition::PrepQuery() {
  FilterValues& f = filters_;
  // The range is resolved now and stored under kOwner with index 1.
  prepDateRange(kOwner, 1, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  // The server's broker list of this view is cleared, then holds the chosen ones.
  const kv::Value ids = isAllList(f.Dealer) ? kv::Value() : slotValue(slotDealer, "ArrayCheckedID");
  // A failure is raised as an InvalidProcedureCall error instead of passing silently.
  if (!serverFilters().StoreDealerList(ids, kOwner, kv::Value()))
    kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("The broker filter could not be stored."));
}

// The total is cleared with the rows, so the toolbar cannot show the total of a cleared result.
void BrokersPosition::clearResult() {
  ProfitView::clearResult();
  commissionTotalUSD_ = {};
}

// --- rows --------------------------------------------------------------------------

void BrokersPosition::RenewRecordset() {
  // Currency amounts are fixed 8-byte nullable fields. The order here must stay that of the Field
  // enum, because rows are appended positionally.
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  displayRecordset_ = openRecordset({
      {"DealsCom", adCurrency, 8, fixed},
      {"DailyCom", adCurrency, 8, fixed},
      {"SumCom", adCurrency, 8, fixed},
      {"CurRate", adDouble, 0, plain},
      {"SumUSD", adCurrency, 8, fixed},
      {"DateCom", adDate, 0, plain},
      {"Caption", adVariant, 0, plain},
      {"CcyID", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"RateFound", adBoolean, 0, plain},
  });
}

// The result is read by field name through indices looked up once. Example: broker 7 on one day
// has an EUR row of USD 10 and a GBP row of USD 5. This gives two data rows and then a summary row
// with SumUSD 15, CcyID 0, CurRate 1 and Summary true. NumTable rises by 1, NumDeal by 2, and
// commissionTotalUSD_ by 15.
void BrokersPosition::FillViewRecordset() {
  RenewRecordset();
  commissionTotalUSD_ = {};
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = displayRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iBroker = idx("BrID"), iDay = idx("TTDate"), iCcy = idx("Ccy"), iDeals = idx("DealsVolume"),
            iDaily = idx("DailyVolume"), iSum = idx("SumVolume"), iUsd = idx("USDSum"), iRate = idx("RecRate");
  std::vector<kv::Value> row(fCount);
  GroupDay key;  // broker and day of the current result row
  kv::Currency dayUsd{};
  int dayRows = 0;
  // Rows of one broker and day that follow each other form a group; the result is
  // not sorted here.
  const auto read = [&] {
    // The day is floored, so a time of day does not split a group: serials 45000.25 and 45000.75
    // both give day 45000.
    key = GroupDay{fieldOrZero(rs, iBroker).toInt32(), std::floor(fieldOrZero(rs, iDay).toDate().serial)};
    return key;
  };
  const auto addRow = [&] {
    const kv::Currency usd = fieldOrZero(rs, iUsd).toCurrency();
    const double rate = fieldOrZero(rs, iRate).toDouble();
    // Each of the ten fields is written here, so nothing left from the cleared summary row reaches
    // a data row.
    row[fCaption] = kv::Value(key.group);
    row[fDateCom] = kv::Value(kv::Date::fromSerial(key.day));
    row[fCcyID] = fieldOrZero(rs, iCcy);
    row[fDealsCom] = kv::Value(fieldOrZero(rs, iDeals).toCurrency());
    row[fDailyCom] = kv::Value(fieldOrZero(rs, iDaily).toCurrency());
    row[fSumCom] = kv::Value(fieldOrZero(rs, iSum).toCurrency());
    row[fSumUSD] = kv::Value(usd);
    row[fCurRate] = kv::Value(rate);
    // A zero rate counts as "not found", which the RateFound condition from SetUtil colours.
    row[fRateFound] = kv::Value(rate != 0);
    row[fSummary] = kv::Value(false);
    out->appendRow(row);
    commissionTotalUSD_ = commissionTotalUSD_ + usd;
    dayUsd = dayUsd + usd;
    ++dayRows;
  };
  const auto endDay = [&](std::int32_t broker, double day) {
    // Clearing first leaves the three commission columns null on a summary row.
    std::fill(row.begin(), row.end(), kv::Value::null());
    // CcyID 0 is the id that RebindTable names "USD Summary" in the currency value list.
    row[fCaption] = kv::Value(broker);
    row[fDateCom] = kv::Value(kv::Date::fromSerial(day));
    row[fCcyID] = kv::Value(std::int32_t(0));
    row[fSumUSD] = kv::Value(dayUsd);
    row[fCurRate] = kv::Value(1.0);
    row[fRateFound] = kv::Value(true);
    row[fSummary] = kv::Value(true);
    out->appendRow(row);
    // NumTable counts broker-day groups and NumDeal counts their data rows.
    setNumTable(NumTable() + 1);
    setNumDeal(NumDeal() + dayRows);
    dayUsd = {};
    dayRows = 0;
  };
  // A row that cannot be read ends the run as a failed one (no rows shown).
  foldGroupDays(rs, read, [](std::int32_t) {}, addRow, endDay, [](std::int32_t) {});
  // The result recordset is closed once its rows are copied; as a step, a failed close does not
  // undo the fill.
  kv::Steps()([&] { resultRecordset_->close(); });
}

void BrokersPosition::showResultTotals() {
  // With no groups read, the total is forced to zero before it is shown.
  if (NumTable() == 0) commissionTotalUSD_ = {};
  showTotal(QStringLiteral("ID_Profit"), commissionTotalUSD_);
}

// --- grid ----------------------------------------------------------------------------

void BrokersPosition::RebindTable() {
  // The display rows are bound even when there is no grid.
  bindDisplayRows();
  if (!mainTable_) return;
  kv::Steps steps;
  steps([&] {
    kv::widgets::GridColumn* c = column(QStringLiteral("CcyID"));
    Utils::FillCurrencyValueList(c);
    // Adds id 0 to the currency list, matching the CcyID written on each summary row.
    if (c) c->valueList().add(kv::Value(std::int32_t(0)), QStringLiteral("USD Summary"));
  });
  steps([&] { Utils::FillBrokerValueList(column(QStringLiteral("Caption"))); });
  steps([&] { FormatValue(); });
  steps([&] { FormatRate(); });
  steps([&] {
    // Groups are added only when none exist, so repeated rebinds do not stack a second broker and
    // day grouping.
    if (mainTable_->groups().count() != 0) return;
    mainTable_->groups().add(requireColumn(QStringLiteral("Caption")).index(), kv::widgets::soAscending);
    mainTable_->groups().add(requireColumn(QStringLiteral("DateCom")).index(), kv::widgets::soAscending);
  });
  steps([&] { mainTable_->rebind(!settings_.AutoExpand); });
}

void BrokersPosition::FormatValue() {
  // The four amount columns take the user's value format.
  setColumnFormats({QStringLiteral("DealsCom"), QStringLiteral("DailyCom"), QStringLiteral("SumCom"),
                    QStringLiteral("SumUSD")},
                   UserContext::instance().ValueFormat());
}

void BrokersPosition::FormatRate() {
  // CurRate takes the user's rate format instead of the value format.
  setColumnFormats({QStringLiteral("CurRate")}, UserContext::instance().RateFormat());
}

}  // namespace kv::analysis::views
