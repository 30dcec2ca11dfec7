/*
 * Lays out and binds a currency-conversion report: a fixed column set, a recordset of dates, rates
 * and currency amounts, and a query panel with trade-date and value-date ranges, pair, deal type,
 * dealer and related filters. PrepQuery hands both date ranges and the other filters to the server
 * filters under kOwner. StartAnalyser clears both results after prepareRun and shows the empty
 * outcome, so FillViewRecordset only opens a fresh empty recordset and sets the deal count to
 * zero. Grid rows are grouped into summary rows by RebindTable and formatted by FormatValue and
 * FormatRate.
 */
#include "analysis/views/conversionreport.h"

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

// Column layout passed to setupColumns. Every name here must match a field opened in
// RenewRecordset and the keys looked up in SetupViewColumns, FormatValue and FormatRate.
const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency Pair", "Caption", false, 2},
    {"Date", "Date", "Date", true, 0},
    {"Type", "Type", "Type", true, 0},
    {"RateSell", "Rate Sell", "RateSell", true, 2},
    {"SellCcy1", "Sell Ccy1", "SellCcy1", true, 2},
    {"SellCcy2", "Sell Ccy2", "SellCcy2", true, 2},
    {"RateBuy", "Rate Buy", "RateBuy", true, 2},
    {"BuyCcy1", "Buy Ccy1", "BuyCcy1", true, 2},
    {"BuyCcy2", "Buy Ccy2", "BuyCcy2", true, 2},
    {"AverageRate", "Average Rate", "AverageRate", true, 2},
    {"SumCcy1", "Summary Ccy1", "SumCcy1", true, 2},
    {"SumCcy2", "Summary Ccy2", "SumCcy2", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", true, 0},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 0},
    {"CurrentFilter1", "CurrentFilter1", "CurrentFilter1", false, 0},
};

// Returned by detailLink(): the currency-pair detail view, fed with a copy of the result and the
// condition text as written.
const DetailLink kDetailLink{dvCurrencyPair, DetailLink::ResultCopy, "Bank1ID=''"};

}  // namespace

// The stored query is the day-view value set without its "Client" entry. RenewRecordset runs here
// so mainRecordset_ is open before any binding.
ConversionReport::ConversionReport(QObject* parent)
    : ViewBase(parent), query_table_(withoutValues(dayViewQueryValues(true, false, true), {"Client"})) {
  setApp_Name(QStringLiteral("Conversion Report"));
  RenewRecordset();
}

// Adds the Attributes family to whatever the base view reports.
bool ConversionReport::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* ConversionReport::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------

void ConversionReport::SetUtil(EventClass* util) {
  util_ = util;
  // Columns are set up before the day view is bound, because the sort keys and value list added
  // there refer to columns by name.
  SetupViewColumns();
  bindDayView(nullptr);
}

void ConversionReport::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  // Summary is the first sort key and Date the second, so rows are ordered by the Summary flag and
  // then by date. Date also gets a date sort type, so it compares as dates rather than as text.
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Summary")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Date")).setSortType(kv::widgets::stDate);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- query panel -----------------------------------------------------------------

void ConversionReport::RefreshDirectory() { fillPositionDirectories(true); }

void ConversionReport::ReNewFControl() {
  const kv::Value allowAll(Utils::GetCustomEditValue());
  // The start date box is enabled directly here rather than through enableSlots, and both start
  // boxes take the same AllowAll value.
  slots_[slotStartDate].Enabled = true;
  setSlot(slotStartDate, "AllowAll", allowAll);
  enableSlots({slotEndDate, slotRelative, slotDealType, slotPair, slotCounterparty, slotDealer, slotCategory, slotDesk,
               slotStartValDate, slotEndValDate},
              true);
  // Netting, currency, date type, loro/nostro and local TCID do not apply to this report.
  // Attributes are enabled only when an attribute list exists.
  enableSlots({slotNetting, slotCurrency, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  setSlotCaption(slotStartDate, QStringLiteral("Start Trade"));
  setSlotCaption(slotEndDate, QStringLiteral("End Trade"));
  setSlot(slotStartValDate, "AllowAll", allowAll);
  setSlotCaption(slotStartValDate, QStringLiteral("Start Value"));
  setSlotCaption(slotEndValDate, QStringLiteral("End Value"));
  showEnabledSlots();
}

void ConversionReport::InitQuPar(const QString& nameFilter) {
  // Directories are refreshed before the stored query is read, so the loaded checked lists find
  // their entries.
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotPair, true, true);
  FilterValues& f = filters_;
  if (f.Relative) {
    // The date boxes of this view take the day counts of a relative range.
    kv::Steps push;
    Utils::state().FilterLoading = true;
    push([&] { setSlot(slotStartDate, "RetDate", f.ValLong); });
    push([&] { setSlot(slotEndDate, "RetDate", f.EndLong); });
    push([&] { setSlot(slotStartValDate, "RetDate", f.ValLong1); });
    push([&] { setSlot(slotEndValDate, "RetDate", f.EndLong1); });
    Utils::state().FilterLoading = false;
  }
  // Undo is offered with the applied query here, not with a stored one.
  try {
    setToolEnabled(QStringLiteral("ID_undo"), nameFilter == kAppliedQuery);
  } catch (const kv::AutomationError&) {
    resetNetting();
  }
}

// --- run -------------------------------------------------------------------------

void ConversionReport::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  // Range 1 is the trade dates (ValDate..EndDate), and range 2 is the value dates
  // (ValDate1..EndDate1), matching the captions set in ReNewFControl.
  prepDateRange(owner, 1, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  prepDateRange(owner, 2, f.ValDate1, f.ValLong1, f.EndDate1, f.EndLong1);
  prepDealerCondition(owner);
  s.SetPairFilter(checkedIds(slotPair, f.PairIDArray), owner);
  s.SetDealTypeFilter(dealTypeBits(f.Deal), owner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner);
  s.SetBankFilter(bankFilter(f.Bank), owner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), owner);
  s.SetDeskFilter(deskTable(), owner);
}

void ConversionReport::StartAnalyser() {
  // When prepareRun declines the run, the previous result and grid stay untouched.
  if (!prepareRun()) return;
  // Without a data source every run ends with no result.
  resultRecordset_ = nullptr;
  resultDeals_ = nullptr;
  ShowQueryResult();
}

// --- rows --------------------------------------------------------------------------

void ConversionReport::RenewRecordset() {
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"Date", adDate, 8, fixed},
      {"Type", adVariant, 0, plain},
      {"RateSell", adDouble, 8, fixed},
      {"SellCcy1", adCurrency, 8, fixed},
      {"SellCcy2", adCurrency, 8, fixed},
      {"RateBuy", adDouble, 8, fixed},
      {"BuyCcy1", adCurrency, 8, fixed},
      {"BuyCcy2", adCurrency, 8, fixed},
      {"AverageRate", adDouble, 8, fixed},
      {"SumCcy1", adCurrency, 8, fixed},
      {"SumCcy2", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"Caption", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"CurrentFilter", adVariant, 0, plain},
      {"CurrentFilter1", adVariant, 0, plain},
  });
}

void ConversionReport::FillViewRecordset() {
  // Each fill starts from a freshly opened, empty recordset.
  RenewRecordset();
  setNumDeal(0);
}

// --- grid ----------------------------------------------------------------------------

void ConversionReport::RebindTable() { rebindSummaryRows(Utils::FillPairValueList, {}, {"Summ"}); }

void ConversionReport::FormatValue() {
  // The six amount columns take the user's value format. The rate columns are formatted separately
  // in FormatRate.
  setColumnFormats({QStringLiteral("SellCcy1"), QStringLiteral("SellCcy2"), QStringLiteral("BuyCcy1"),
                    QStringLiteral("BuyCcy2"), QStringLiteral("SumCcy1"), QStringLiteral("SumCcy2")},
                   UserContext::instance().ValueFormat());
}

void ConversionReport::FormatRate() {
  // Sell, buy and average rates take the user's rate format.
  setColumnFormats({QStringLiteral("RateSell"), QStringLiteral("RateBuy"), QStringLiteral("AverageRate")},
                   UserContext::instance().RateFormat());
}

}  // namespace kv::analysis::views
