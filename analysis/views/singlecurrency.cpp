/*
 * Builds the Single Currency rows. PrepQuery hands the date ranges, dealers, currencies, deal
 * types and common filters to the server under owner 4. FillViewRecordset then folds the
 * procedure's result rows, grouped by currency and then by trade day, into one row per day and one
 * summary row per currency. Each row's CurrentFilter holds a TradeID filter text that selects that
 * row's deals. The fill rebuilds the recordset itself, and SetUtil sets up the grid columns before
 * binding the day view.
 */
#include "analysis/views/singlecurrency.h"

#include <cmath>

#include "analysis/control/utils.h"
#include "analysis/views/rowfilter.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency", "Caption", false, 0},
    {"Date", "Date", "Date", true, 2},
    {"Sell", "Sell", "Sell", true, 2},
    {"Buy", "Buy", "Buy", true, 2},
    {"Total", "Total", "Total", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
};

// Positions in the row vector the fill appends; they follow the field order of RenewRecordset
// (Date first, Caption sixth), not the grid's column order, so a new field must be added to both
// in the same place, and fCount sizes the vector.
enum Field { fDate, fSell, fBuy, fTotal, fDeals, fCaption, fSummary, fNegSumm, fCurrentFilter, fCount };

const DetailLink kDetailLink{dvNewDetail, DetailLink::SecondResultSet, "Bank1ID=''"};

}  // namespace

SingleCurrency::SingleCurrency(QObject* parent)
    : ViewBase(parent),
      query_table_(dayViewQueryValues(true, true, true)) {
  setApp_Name(QStringLiteral("Single Currency"));
  // The recordset exists from construction, so mainRecordset_ is set before the first fill.
  RenewRecordset();
}

// Adds the Attributes member to the families the base already reports.
bool SingleCurrency::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* SingleCurrency::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------

void SingleCurrency::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  bindDayView("Total");
}

void SingleCurrency::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  // Total sorts as a number rather than as text, and the grid's default order is by Date
  // ascending.
  cols.item(QStringLiteral("Total")).setSortType(kv::widgets::stNumeric);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- stored query and query panel -------------------------------------------------

void SingleCurrency::RefreshDirectory() { fillPositionDirectories(true); }

void SingleCurrency::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  // Directories are refreshed before the stored query is read, and the query before the panel is
  // loaded, so the panel loads after the filters hold the stored values.
  loadQueryPanel(nameFilter, slotCurrency, true, true);
}

void SingleCurrency::ReNewFControl() { showDayViewSlots(slotCurrency, true, true, std::nullopt); }

// --- run -------------------------------------------------------------------------

void SingleCurrency::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  // Range 1 is the value-date pair (ValDate to EndDate), range 2 the trade-date pair (ValDate1 to
  // EndDate1), as the stored query fills them.
  prepDateRange(owner, 1, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  prepDateRange(owner, 2, f.ValDate1, f.ValLong1, f.EndDate1, f.EndLong1);
  prepDealers(owner);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner);
  s.SetDealTypeFilter(dealTypeBits(f.Deal), owner);
  prepCommonFilters(owner);
}

// --- rows --------------------------------------------------------------------------

void SingleCurrency::RenewRecordset() {
  // Numeric fields are fixed-width but nullable because summary rows leave Date null, and day rows
  // leave NegSumm null.
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"Date", adDate, 8, fixed},
      {"Sell", adCurrency, 8, fixed},
      {"Buy", adCurrency, 8, fixed},
      {"Total", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"Caption", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"NegSumm", adBoolean, 0, plain},
      {"CurrentFilter", adVariant, 0, plain},
  });
}

void SingleCurrency::FillViewRecordset() {
  RenewRecordset();
  setNumDeal(0);
  // The fill reads the procedure's resultRecordset_ and writes into the mainRecordset_ that
  // RenewRecordset has just made.
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = idx("Ccy"), iTime = idx("DealTime"), iVolume = idx("Volume"), iTrade = idx("TradeID");
  // Capacity only, guessing one output row per eight legs plus 64: 800 legs reserve 164 rows; a
  // wrong guess costs no rows.
  out->reserve(static_cast<std::size_t>(rs->recordCount()) / 8 + 64);

  kv::Currency volume{};                                // of the current leg
  std::int64_t trade = 0;
  kv::Currency dayBuy{}, daySell{}, buy{}, sell{};      // of its day and of its currency
  std::int64_t dayDeals = 0, deals = 0;
  IdFilter dayTrades(QStringLiteral("TradeID")), trades(QStringLiteral("TradeID"));
  std::vector<kv::Value> row(fCount);
  const auto read = [&] {
    volume = fieldOrZero(rs, iVolume).toCurrency();
    trade = fieldOrZero(rs, iTrade).toInt64();
    // A group is the currency id plus the whole day of DealTime, so a time of 45000.75 falls under
    // day 45000; the leg's volume and trade id are kept for addRow.
    return GroupDay{fieldOrZero(rs, iCcy).toInt32(), std::floor(fieldOrZero(rs, iTime).toDate().serial)};
  };
  const auto startGroup = [&](std::int32_t) {
    // Each new currency counts one more table and starts from zero totals and empty trade filters.
    setNumTable(NumTable() + 1);
    buy = sell = dayBuy = daySell = kv::Currency{};
    deals = dayDeals = 0;
    trades.clear();
    dayTrades.clear();
  };
  const auto addRow = [&] {
    ++dayDeals;
    // Positive volumes count as bought, zero or negative as sold, so Sell holds negative amounts
    // and Total is the net: legs of +100 and -40 give Buy 100, Sell -40, Total 60.
    if (volume.scaled > 0) dayBuy = dayBuy + volume;
    else daySell = daySell + volume;
    dayTrades.add(trade);
  };
  const auto endDay = [&](std::int32_t ccy, double day) {
    // Every cell is cleared first so nothing from the previous row carries over.
    std::fill(row.begin(), row.end(), kv::Value::null());
    row[fCaption] = kv::Value(ccy);
    row[fDate] = kv::Value(kv::Date::fromSerial(day));
    row[fBuy] = kv::Value(dayBuy);
    row[fSell] = kv::Value(daySell);
    row[fDeals] = kv::Value(dayDeals);
    row[fTotal] = kv::Value(dayBuy + daySell);
    row[fSummary] = kv::Value(false);
    row[fCurrentFilter] = kv::Value(dayTrades.text());
    out->appendRow(row);
    deals += dayDeals;
    // The day's trade filter joins the currency's before it is cleared, so the summary row selects
    // every leg of the currency.
    trades.append(dayTrades);
    buy = buy + dayBuy;
    sell = sell + daySell;
    dayBuy = daySell = kv::Currency{};
    dayDeals = 0;
    dayTrades.clear();
  };
  const auto endGroup = [&](std::int32_t ccy) {
    const kv::Currency total = buy + sell;
    std::fill(row.begin(), row.end(), kv::Value::null());
    row[fCaption] = kv::Value(ccy);
    row[fBuy] = kv::Value(buy);
    row[fSell] = kv::Value(sell);
    row[fTotal] = kv::Value(total);
    row[fDeals] = kv::Value(deals);
    row[fSummary] = kv::Value(true);
    // Set only when the net is below zero; a zero net gives false.
    row[fNegSumm] = kv::Value(total.scaled < 0);
    row[fCurrentFilter] = kv::Value(trades.text());
    out->appendRow(row);
    // NumDeal adds up the legs of all currencies; the 64-bit count is narrowed to int.
    setNumDeal(NumDeal() + static_cast<int>(deals));
  };
  try {
    // After an AutomationError the fold stops through fillStopped, and finishFill still runs, so
    // the rows appended before the failure stay.
    foldGroupDays(rs, read, startGroup, addRow, endDay, endGroup);
  } catch (const kv::AutomationError& e) {
    fillStopped(e);
  }
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void SingleCurrency::RebindTable() { rebindByCurrency({"Date"}); }

void SingleCurrency::FormatValue() {
  // Only the three amount columns take the user's value format; Date and Deals keep their own.
  setColumnFormats({QStringLiteral("Sell"), QStringLiteral("Buy"), QStringLiteral("Total")},
                   UserContext::instance().ValueFormat());
}

}  // namespace kv::analysis::views
