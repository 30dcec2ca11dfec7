/*
 * Builds the deposit profit-and-loss grids. DepoMarginView holds what both deposit views share:
 * the stored query table, the margin columns, their formats and highlight rules. Profit_LossDepo
 * adds the single-day report on top of it. bindDepoView binds in a fixed order: columns, panel
 * lists, slots, grid, toolbar, then the query panel and format conditions. After a run, the result
 * is read into deals and walked into currency groups by the depo engine. The walk's rows are
 * appended to a fresh display recordset, and its USD margin sum is kept in totalPLinUSD_ for the
 * toolbar.
 */
#include "analysis/views/profitlossdepo.h"

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

// Highlight colours used by the format conditions in bindDepoView: magenta for rows whose rate was
// not found, red for negative sums, blue for summary rows.
constexpr std::uint32_t kMagenta = 0xFF00FF, kRed = 0x0000FF, kBlue = 0xFF0000;

// These columns follow each class's leading columns; the four flag columns at the end carry false
// where the visible margin columns carry true.
const std::vector<ColumnSpec> kMarginColumns = {
    {"AmntGiven", "Amnt Given", "AmntGiven", true, 2},
    {"RateGiven", "Avrg Rate Given", "RateGiven", true, 2},
    {"AmntTaken", "Amnt Taken", "AmntTaken", true, 2},
    {"RateTaken", "Avrg Rate Taken", "RateTaken", true, 2},
    {"PLinCcy", "P/L in Ccy", "PLinCcy", true, 2},
    {"PLinUSD", "P/L in USD", "PLinUSD", true, 2},
    {"Position", "Position", "Position", true, 2},
    {"RatePosition", "Rate Position", "RatePosition", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"RateFound", "RateFound", "RateFound", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
};

// Attributes for the currency and count fields: fixed length and nullable, so appendMarginRows can
// store nulls in them.
constexpr int kFixed = adFldFixed | adFldIsNullable;

// Empty engine values become null so the nullable fields get a null instead of an empty value.
kv::Value nullIfEmpty(const kv::Value& v) { return v.isEmpty() ? kv::Value::null() : v; }

}  // namespace

// --- shared by the two deposit views ------------------------------------------------

DepoMarginView::DepoMarginView(QObject* parent)
    : ProfitView(parent),
      query_table_({
          QueryValue::relative(),
          QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                            &FilterValues::StValDate, &FilterValues::StValLong, true),
          QueryValue::dates(QStringLiteral("End Date"), &FilterValues::EndDate, &FilterValues::EndLong,
                            &FilterValues::StEndDate, &FilterValues::StEndLong, false),
          QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
          QueryValue::list(QStringLiteral("Deal"), &FilterValues::Deal, &FilterValues::StDeal),
          QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
          QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
          recalcFlag(),
          commissionFlag(),
      }) {}

// Adds the tax switch and advanced attributes families to whatever the base view reports.
bool DepoMarginView::has(Family family) const {
  return family == Family::WithTaxe || family == Family::Attributes || ProfitView::has(family);
}

// The binding order matters: the columns must exist before RebindTable formats and looks them up,
// and the panel is loaded only after ReNewFControl has set which slots are enabled.
void DepoMarginView::bindDepoView(EventClass* util, bool detailTool) {
  util_ = util;
  withAdminRate_ = true;
  // The class's columns and lists; RebindTable shows the empty rows.
  SetupViewColumns();
  RefreshDirectory();
  ReNewFControl();
  RebindTable();
  // Only the single-day window shows the detail-window tool; the range window passes false.
  setToolVisible(QStringLiteral("ID_DetailWIndow"), detailTool);
  showProfitBand();
  setToolVisible(QStringLiteral("ID_WithTaxe"), true);
  setToolVisible(QStringLiteral("ID_ShowSummary"), false);
  setToolVisible(QStringLiteral("ID_ShowDetails"), false);
  Utils::FillParentPairControl(slots_[slotPair]);
  // InitQuPar is virtual, so each window loads the applied query with its own date captions.
  InitQuPar(kAppliedQuery);
  kv::Steps steps;
  // Each condition tests a hidden flag column: RateFound false, NegSumm true or Summary true
  // selects the matching colour.
  addFormatCondition(steps, "RateFound", kv::widgets::coEqual, kv::Value(false), "Rate", false, kMagenta);
  addFormatCondition(steps, "NegSumm", kv::widgets::coEqual, kv::Value(true), "NegSumm", false, kRed);
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", false, kBlue);
}

// Called at binding and again before each panel load, so the lists follow the current Utils state.
void DepoMarginView::RefreshDirectory() {
  const Utils::State& u = Utils::state();
  fillDirectories({{slotDealer, true, &u.DealerList, 3},
                   {slotCurrency, true, &u.CurrencyList, 3},
                   {slotPair, true, &u.PairList, 3},
                   {slotDesk, false, &u.DeskList},
                   {slotAttributes, false, &u.AttributeList}});
}

// The lists are refreshed before the stored parameters are read, so the panel is loaded against
// current entries. An empty end caption leaves the end-date caption untouched, as the single-day
// report does.
void DepoMarginView::loadDepoPanel(const QString& nameFilter, const QString& startCaption, const QString& endCaption) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, true, false);
  setSlotCaption(slotStartDate, startCaption);
  if (!endCaption.isEmpty()) setSlotCaption(slotEndDate, endCaption);
}

// Amount columns take the user's value format; FormatRate shows the rate columns as percent.
void DepoMarginView::FormatValue() {
  setColumnFormats({QStringLiteral("AmntGiven"), QStringLiteral("AmntTaken"), QStringLiteral("PLinCcy"),
                    QStringLiteral("Position"), QStringLiteral("PLinUSD")},
                   UserContext::instance().ValueFormat());
}

void DepoMarginView::FormatRate() {
  setColumnFormats({QStringLiteral("RateGiven"), QStringLiteral("RateTaken"), QStringLiteral("RatePosition")},
                   QStringLiteral("Percent"));
}

// Takes the leading columns by value and appends the shared ones, so the layout is, for example,
// Caption first, then AmntGiven through CurrentFilter.
void DepoMarginView::setupMarginColumns(std::vector<ColumnSpec> leading) {
  leading.insert(leading.end(), kMarginColumns.begin(), kMarginColumns.end());
  setupColumns(leading);
}

// The field order is the order in which appendMarginRows writes values: nine margin fields, then
// the class's leading fields, three booleans, and CurrentFilter. For example, the range window's
// Caption and CcyID become the tenth and eleventh fields.
void DepoMarginView::renewMarginRecordset(std::initializer_list<FieldSpec> leading) {
  std::vector<FieldSpec> fields = {
      {"AmntGiven", adCurrency, 8, kFixed}, {"RateGiven", adDouble, 0, adFldUnspecified},
      {"AmntTaken", adCurrency, 8, kFixed}, {"RateTaken", adDouble, 0, adFldUnspecified},
      {"PLinCcy", adCurrency, 8, kFixed},   {"RatePosition", adDouble, 0, adFldUnspecified},
      {"PLinUSD", adCurrency, 8, kFixed},   {"Position", adCurrency, 8, kFixed},
      {"Deals", adBigInt, 8, kFixed}};
  fields.insert(fields.end(), leading.begin(), leading.end());
  for (const char* flag : {"Summary", "RateFound", "NegSumm"}) fields.push_back({flag, adBoolean, 0, adFldUnspecified});
  fields.push_back({"CurrentFilter", adVariant, 0, adFldUnspecified});
  auto rs = Recordset::create();
  for (const FieldSpec& f : fields) rs->appendField(QString::fromLatin1(f.name), f.type, f.size, f.attributes);
  // Opened empty and replaces the previous display recordset; rows enter it only through
  // appendMarginRows.
  rs->open();
  displayRecordset_ = rs;
}

// Rows are built by position to match renewMarginRecordset. With a day set, the class has Caption
// and CcyID, so the day goes to Caption and the currency to CcyID. Without a day, the currency
// fills the single Caption field.
void DepoMarginView::appendMarginRows(const depo::Walk& walk, const kv::Value& day) {
  RecordsetPtr rs = DisplayRecordset();
  const bool dated = !day.isEmpty();
  for (const depo::MarginRow& r : walk.rows) {
    std::vector<kv::Value> row = {nullIfEmpty(r.amntGiven), nullIfEmpty(r.rateGiven), nullIfEmpty(r.amntTaken),
                                  nullIfEmpty(r.rateTaken), nullIfEmpty(r.plInCcy),   nullIfEmpty(r.ratePosition),
                                  nullIfEmpty(r.plInUsd),   nullIfEmpty(r.position),  kv::Value(r.deals)};
    if (dated) {
      row.push_back(day);
      row.push_back(kv::Value(r.ccy));
    } else {
      row.push_back(kv::Value(r.ccy));
    }
    // Summary is set true for every engine row, which gives it the blue highlight.
    row.push_back(kv::Value(true));
    row.push_back(kv::Value(r.rateFound));
    row.push_back(kv::Value(r.negSumm));
    // CurrentFilter holds the engine's filter value for the row's currency.
    row.push_back(kv::Value(depo::currencyFilter(r.ccy)));
    rs->appendRow(row);
  }
}

// Each entry is written to the user context's error log as soon as it arrives, unlike the range
// view's fillDays, which collects entries first.
depo::LogSink DepoMarginView::userLog() {
  return [](int number, const QString& text) {
    kv::Steps()([&] { UserContext::instance().LogError(number, text); });
  };
}

void DepoMarginView::showResultTotals() {
  // With no table rows the total is reset, so an earlier run's sum is not shown.
  if (NumTable() == 0) totalPLinUSD_ = {};
  showTotal(QStringLiteral("ID_Profit"), totalPLinUSD_);
}

// --- Profit_LossDepo ------------------------------------------------------------

Profit_LossDepo::Profit_LossDepo(QObject* parent) : DepoMarginView(parent) {
  setApp_Name(QStringLiteral("Profit/Loss Depo"));
  // A stored value that cannot be read is left out; the others still load.
  query_table_.setSkipFailures(true);
  // Creates the display recordset at construction, so the grid has fields to bind before the first
  // run.
  RenewRecordset();
}

const DetailLink* Profit_LossDepo::detailLink() const {
  // A single static link serves every instance and points the detail window at the result copy.
  static const DetailLink link{dvCurrencyPair, DetailLink::ResultCopy, "Ccy = 0", false};
  return &link;
}

void Profit_LossDepo::SetUtil(EventClass* util) { bindDepoView(util, true); }

void Profit_LossDepo::SetupViewColumns() {
  kv::Steps steps;
  // Here Caption holds the currency and gets a value list, which RebindTable fills.
  steps([&] { setupMarginColumns({{"Caption", "Currency", "Caption", true, 0}}); });
  steps([&] { requireColumn(QStringLiteral("Caption")).setHasValueList(true); });
}

void Profit_LossDepo::InitQuPar(const QString& nameFilter) {
  loadDepoPanel(nameFilter, QStringLiteral("Date of Report"), {});
}

void Profit_LossDepo::ReNewFControl() {
  kv::Steps steps;
  steps([&] {
    // The start date, relative, currency, counterparty, dealer, category, desk and attributes
    // slots apply to the single-day report.
    enableSlots({slotStartDate, slotRelative, slotCurrency, slotCounterparty, slotDealer, slotCategory, slotDesk,
                 slotAttributes},
                true);
  });
  steps([&] {
    // The end date and pair are turned off because the report covers a single day.
    enableSlots({slotEndDate, slotNetting, slotDealType, slotPair, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  });
  steps([&] { showEnabledSlots(); });
}

void Profit_LossDepo::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  // The report day as a range of one day; "All" hands no day at all.
  const kv::Value day = serverDate(f.ValDate, f.ValLong);
  // Start and end are the same value, so the server date filter covers exactly the report day.
  s.SetDateFilter(day, day, kOwner, 2);
  prepDealers(kOwner);
  s.SetBankFilter(bankFilter(f.Bank), kOwner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), kOwner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), kOwner);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), kOwner);
  s.SetDeskFilter(deskTable(), kOwner);
}

// The chosen report day reaches the server through the date filter set in PrepQuery; @DateReport
// is sent as todayValue().
AsyncRun::Parameters Profit_LossDepo::procedureParameters() {
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())},
          {QStringLiteral("@DateReport"), todayValue()}};
}

void Profit_LossDepo::RenewRecordset() {
  renewMarginRecordset({{"Caption", adVariant, 0, adFldUnspecified}});
}

// Rebuilds the display from the result in one walk over all deals in result order, giving one row
// per currency group. NumTable grows by the group count and NumDeal is set to the deals walked.
// For example, five deals in two currencies give two rows, NumTable plus 2 and NumDeal 5.
void Profit_LossDepo::FillViewRecordset() {
  RenewRecordset();
  totalPLinUSD_ = {};
  setNumDeal(0);
  const std::vector<depo::Deal> deals = depo::readDeals(resultRecordset_);
  std::vector<const depo::Deal*> order;
  order.reserve(deals.size());
  for (const depo::Deal& d : deals) order.push_back(&d);
  depo::Walk walk;
  // fillWithTaxe_ is the tax switch captured by prepareFill, so toggling it during a run does not
  // change this fill.
  depo::walkGroups(order, fillWithTaxe_, userLog(), walk);
  // No day is passed, so the currency goes into Caption.
  appendMarginRows(walk, {});
  totalPLinUSD_ = walk.totalPLinUSD;
  setNumTable(NumTable() + walk.groups);
  setNumDeal(walk.deals);
}

void Profit_LossDepo::RebindTable() {
  bindDisplayRows();
  // The currency value list is filled after the rows are bound and before the rebind, so the
  // Caption column can display through its list.
  kv::Steps()([&] { Utils::FillCurrencyValueList(column(QStringLiteral("Caption"))); });
  FormatValue();
  FormatRate();
  kv::Steps()([&] {
    if (mainTable_) mainTable_->rebind(true);
  });
}

}  // namespace kv::analysis::views
