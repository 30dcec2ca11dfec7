/*
 * Builds a per-dealer profit/loss report over a date range. The constructor defines the query
 * panel's values and creates an empty display recordset; SetUtil then sets up the columns,
 * directories, enabled slots, toolbar and format conditions. PrepQuery hands the date range, the
 * dealers and the client condition to the server filters under kOwner, and procedureParameters
 * adds the user name. FillViewRecordset copies each dealer row of the result into the display and
 * closes it with one summary row, and RebindTable attaches the display to the grid.
 */
#include "analysis/views/profitlossrange.h"

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

constexpr std::uint32_t kRed = 0x0000FF, kBlue = 0xFF0000;
// Fixed-size, nullable attributes for the amount and count fields of the display.
constexpr int kFixed = adFldFixed | adFldIsNullable;

// The keys of the two client columns differ from their fields; stored layouts use
// the keys.
const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Dealer", "Caption", true, 0},
    {"ClientValue", "Client Deals", "ClientDeals", true, 2},
    {"ClientDeals", "Client Deals Count ", "ClientCount", true, 2},
    {"Value", "Deals Value", "Value", true, 2},
    {"Deals", "Deals Count", "Deals", true, 2},
    {"ProfitLoss", "Profit/Loss", "ProfitLoss", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
};

}  // namespace

Profit_LossRange::Profit_LossRange(QObject* parent)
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
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
          QueryValue::list(QStringLiteral("Client"), &FilterValues::Client, &FilterValues::stClient),
          recalcFlag(),
          commissionFlag(),
      }) {
  setApp_Name(QStringLiteral("Profit/Loss Range"));
  // Creates the display recordset, so one exists before any result arrives.
  RenewRecordset();
}

// --- binding -------------------------------------------------------------------

void Profit_LossRange::SetUtil(EventClass* util) {
  // The view always uses the server's rate; the rate-source tools are hidden and disabled below.
  util_ = util;
  withAdminRate_ = true;
  // Columns are set up before RebindTable, which fills the Caption column's value list.
  SetupViewColumns();
  RefreshDirectory();
  ReNewFControl();
  for (const char* key : {"ID_ReutersRate", "ID_ShowDetails", "ID_ShowSummary"}) setToolVisible(QLatin1String(key), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  // The view holds no rate source.
  setToolEnabled(QStringLiteral("ID_ReutersRate"), false);
  setToolEnabled(QStringLiteral("ID_RateSource"), false);
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_DetailWIndow"), false);
  setToolVisible(QStringLiteral("ID_AdminRate"), false);
  showProfitBand();
  for (const char* key : {"ID_RateSource", "ID_WithRecalculate", "ID_WithCommission"})
    setToolVisible(QLatin1String(key), false);
  // The applied query is loaded into the panel after the toolbar is configured.
  InitQuPar(kAppliedQuery);
  kv::Steps steps;
  // Two format conditions: Summary equal to true is drawn with kBlue, and ProfitLoss below 0 with
  // kRed.
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, kBlue);
  addFormatCondition(steps, "ProfitLoss", kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false, kRed);
}

void Profit_LossRange::SetupViewColumns() {
  setupColumns(kColumns);
  // ProfitLoss sorts as a number.
  requireColumn(QStringLiteral("ProfitLoss")).setSortType(kv::widgets::stNumeric);
  // setupColumns applied the stored layout; the value list comes after it.
  requireColumn(QStringLiteral("Caption")).setHasValueList(true);
}

// --- query panel -------------------------------------------------------------------

void Profit_LossRange::RefreshDirectory() {
  const Utils::State& u = Utils::state();
  fillDirectories({{slotDealer, true, &u.DealerList, 3},
                   {slotCurrency, true, &u.CurrencyList, 3},
                   {slotPair, true, &u.PairList, 3},
                   {slotDesk, false, &u.DeskList}});
  // The dealer value list of the grid names dealers by their staff number.
  kv::Steps()([&] {
    // The trader list is fetched from staff only when it is empty, so repeated refreshes reuse it.
    if (Utils::state().TraderList.isEmpty()) Utils::GetTraderFromStaff();
  });
}

void Profit_LossRange::InitQuPar(const QString& nameFilter) {
  // Directories are refreshed before the stored parameters are read into the panel.
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, true, false);
  // The date captions are set after loadQueryPanel, so these are the captions shown.
  setSlotCaption(slotStartDate, QStringLiteral("Start Report Date"));
  setSlotCaption(slotEndDate, QStringLiteral("End Report Date"));
}

void Profit_LossRange::ReNewFControl() {
  // Only the two dates, the relative period, the dealer and the client can be edited; every other
  // slot listed is turned off.
  enableSlots({slotStartDate, slotEndDate, slotRelative, slotDealer, slotClient}, true);
  enableSlots({slotNetting, slotDealType, slotPair, slotCurrency, slotCounterparty, slotCategory, slotDesk,
               slotTypeDate, slotLoroNostro, slotLocalTCID},
              false);
  showEnabledSlots();
}

// --- run -------------------------------------------------------------------------

void Profit_LossRange::PrepQuery() {
  const FilterValues& f = filters_;
  // The date range, the dealers and the client condition all go to the server filters of kOwner
  // before the procedure runs.
  prepDateRange(kOwner, 2, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  prepDealers(kOwner);
  serverFilters().SetFilterText(clientCondition(f.Client), kOwner, 5);
}

AsyncRun::Parameters Profit_LossRange::procedureParameters() {
  // The only parameter passed is the current context's user name.
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

void Profit_LossRange::RenewRecordset() {
  // The field order here matches the order of the values in FillViewRecordset's appendRow calls.
  // Caption is a variant because it holds a staff id, and 0 on the summary row.
  auto rs = Recordset::create();
  rs->appendField(QStringLiteral("Caption"), adVariant, 0, adFldUnspecified);
  rs->appendField(QStringLiteral("ClientDeals"), adCurrency, 8, kFixed);
  rs->appendField(QStringLiteral("ClientCount"), adBigInt, 8, kFixed);
  rs->appendField(QStringLiteral("Value"), adCurrency, 8, kFixed);
  rs->appendField(QStringLiteral("Deals"), adBigInt, 8, kFixed);
  rs->appendField(QStringLiteral("ProfitLoss"), adCurrency, 8, kFixed);
  rs->appendField(QStringLiteral("Summary"), adBoolean, 0, adFldUnspecified);
  rs->open();
  displayRecordset_ = rs;
}

void Profit_LossRange::FillViewRecordset() {
  RenewRecordset();
  profitLossTotal_ = {};
  setNumDeal(0);
  // These pointers are taken after RenewRecordset has replaced the display.
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = displayRecordset_;
  const auto read = [&](const char* name) { return Utils::FormatFieldValue(QString::fromLatin1(name), true, 0, rs); };
  kv::Currency clientVolume{}, volume{}, profit{};
  std::int32_t clients = 0, deals = 0;
  try {
    // Every row of the result is a dealer of the report.
    if (!(rs->bof() && rs->eof())) rs->moveFirst();
    for (; !rs->eof(); rs->moveNext()) {
      const kv::Value cv = read("BrClientDealVolume"), cc = read("ClientCount"), v = read("BrDealVolume"),
                      dc = read("DealCount"), pl = read("ProfitLoss");
      // Each row shows its counts as 64-bit values, while the running sums below narrow them to 32
      // bits.
      out->appendRow({read("StaffID"), kv::Value(cv.toCurrency()), kv::Value(cc.toInt64()), kv::Value(v.toCurrency()),
                      kv::Value(dc.toInt64()), kv::Value(pl.toCurrency()), kv::Value(false)});
      // One table entry is counted per dealer row.
      setNumTable(NumTable() + 1);
      clientVolume = clientVolume + cv.toCurrency();
      clients += cc.toInt32();
      volume = volume + v.toCurrency();
      deals += dc.toInt32();
      profit = profit + pl.toCurrency();
    }
    // The summary row: Caption 0, the five sums, and Summary true.
    out->appendRow({kv::Value(std::int32_t(0)), kv::Value(clientVolume), kv::Value(std::int64_t(clients)),
                    kv::Value(volume), kv::Value(std::int64_t(deals)), kv::Value(profit), kv::Value(true)});
    // The totals are set only after the summary row is in, so a failure leaves them at the zeros
    // set above.
    profitLossTotal_ = profit;
    setNumDeal(deals);
  } catch (const kv::AutomationError& e) {
    // The rows so far stay; the totals are not known.
    fillStopped(e);
  }
}

void Profit_LossRange::showResultTotals() {
  // With no dealer rows, the total shown is 0.
  if (NumTable() == 0) profitLossTotal_ = {};
  showTotal(QStringLiteral("ID_Profit"), profitLossTotal_);
}

// --- grid ----------------------------------------------------------------------------

void Profit_LossRange::RebindTable() {
  // Binds the display rows first, then applies the formats and the dealer value list to the bound
  // columns, and rebinds the grid last when one exists.
  bindDisplayRows();
  FormatValue();
  FormatRate();
  kv::Steps()([&] { Utils::FillTraderValueList(column(QStringLiteral("Caption"))); });
  kv::Steps()([&] {
    if (mainTable_) mainTable_->rebind(true);
  });
}

void Profit_LossRange::FormatValue() {
  // The three amount columns use the user's value format.
  setColumnFormats({QStringLiteral("ClientValue"), QStringLiteral("ProfitLoss"), QStringLiteral("Value")},
                   UserContext::instance().ValueFormat());
}

}  // namespace kv::analysis::views
