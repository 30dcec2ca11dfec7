/*
 * Turns the deal rows of cnt_ForwardPosition into one grid row per currency pair and trade day,
 * plus one summary row per pair. SetUtil lays out and sorts the columns and binds the grid, and
 * PrepQuery hands the panel's choices to the server filters under owner 3. FillViewRecordset folds
 * the result recordset into mainRecordset_, whose field order the Field enum mirrors. RebindTable
 * then filters the rows for the display setting and switches between the day columns and the
 * summary columns.
 */
#include "analysis/views/forwardposition.h"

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
    {"Caption", "Currency", "Caption", false, 2},
    {"Date", "Date", "Date", true, 0},
    {"Ccy1", "Ccy1", "Ccy1", true, 2},
    {"SumCcy1", "Summary Ccy1", "Ccy1", false, 2},
    {"Rate", "Rate", "Rate", true, 2},
    {"Ccy2", "Ccy2", "Ccy2", true, 2},
    {"SumCcy2", "Summary Ccy2", "Ccy2", false, 2},
    {"SwapDiff", "SwapDiff", "SwapDiff", true, 2},
    {"Deals", "Deals", "Deals", true, 0},
    {"Summary", "Summary", "Summary", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
    {"CurrentFilter1", "CurrentFilter1", "CurrentFilter1", false, 0},
};

// MainRecordset fields, in order.
enum Field { fDate, fCcy1, fRate, fCcy2, fSwapDiff, fDeals, fCaption, fSummary, fCurrentFilter, fCurrentFilter1, fCount };

const DetailLink kDetailLink{dvCurrencyPair, DetailLink::ResultCopy, "Bank1ID=''"};

}  // namespace

// The recordset is opened here, so mainRecordset_ already exists, empty, before SetUtil binds the
// grid to it.
ForwardPosition::ForwardPosition(QObject* parent)
    : ViewBase(parent),
      query_table_(dayViewQueryValues(true, false, true)) {
  setApp_Name(QStringLiteral("Position History"));
  RenewRecordset();
}

bool ForwardPosition::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* ForwardPosition::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------

void ForwardPosition::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  bindDayView(nullptr);
}

void ForwardPosition::SetupViewColumns() {
  // The stored layout moves, renames and sizes columns; sort keys, sort type and
  // value list set after it are the design's.
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  // Summary is the first sort key and false sorts before true, so day rows come before summary
  // rows; Date, as the second key, then orders the days.
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Summary")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Date")).setSortType(kv::widgets::stDate);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- stored query and query panel -------------------------------------------------

void ForwardPosition::RefreshDirectory() { fillPositionDirectories(true); }

// Directories are refilled before the stored parameters are read, and the panel is loaded last
// from both.
void ForwardPosition::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotPair, true, true);
}

void ForwardPosition::ReNewFControl() { showDayViewSlots(slotPair, true, true, Utils::GetCustomEditValue()); }

// --- run -------------------------------------------------------------------------

void ForwardPosition::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  // The panel's ValDate group and its ValDate1 group go out as two separate ranges, 1 and 2.
  prepDateRange(owner, 1, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  prepDateRange(owner, 2, f.ValDate1, f.ValLong1, f.EndDate1, f.EndLong1);
  prepDealers(owner);
  s.SetPairFilter(checkedIds(slotPair, f.PairIDArray), owner);
  s.SetDealTypeFilter(dealTypeBits(f.Deal), owner);
  prepCommonFilters(owner);
}

// --- rows --------------------------------------------------------------------------

void ForwardPosition::RenewRecordset() {
  // Fixed-size fields are nullable, so a day without a rate or a rate change can leave Rate and
  // SwapDiff empty; the order here is the one the Field enum indexes.
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"Date", adDate, 8, fixed},
      {"Ccy1", adCurrency, 8, fixed},
      {"Rate", adDouble, 8, fixed},
      {"Ccy2", adCurrency, 8, fixed},
      {"SwapDiff", adDouble, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"Caption", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"CurrentFilter", adVariant, 0, plain},
      {"CurrentFilter1", adVariant, 0, plain},
  });
}

void ForwardPosition::FillViewRecordset() {
  RenewRecordset();
  // NumDeal is reset here because endGroup only adds each pair's deal count to it.
  setNumDeal(0);
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iPair = idx("PairCcy"), iTime = idx("DealTime"), iVolume = idx("Volume"), iVolume2 = idx("Volume2");
  // A capacity guess only: about one output row per four deals plus 64, e.g. 400 deals reserve 164
  // rows.
  out->reserve(static_cast<std::size_t>(rs->recordCount()) / 4 + 64);

  kv::Currency volume{}, volume2{};               // of the current deal
  kv::Currency day1{}, day2{}, sum1{}, sum2{};    // of its day and of its pair
  std::int64_t dayDeals = 0, deals = 0;
  double previousRate = 0;
  std::vector<kv::Value> row(fCount);
  // The second amount over the first, with the sign dropped: 1,000,000 against -1,100,000 gives
  // 1.1. Both callers check that neither amount is zero first.
  const auto rateOf = [](kv::Currency c1, kv::Currency c2) { return std::fabs(c2.toDouble() / c1.toDouble()); };
  const auto read = [&] {
    volume = fieldOrZero(rs, iVolume).toCurrency();
    volume2 = fieldOrZero(rs, iVolume2).toCurrency();
    // floor drops the fraction from the date serial, so all deals of one date share a day key,
    // e.g. 45000.75 and 45000.2 both become 45000.
    return GroupDay{fieldOrZero(rs, iPair).toInt32(), std::floor(fieldOrZero(rs, iTime).toDate().serial)};
  };
  // A new pair starts every total, both deal counts and the previous rate from zero, so a rate
  // change never spans two pairs.
  const auto startGroup = [&](std::int32_t) {
    setNumTable(NumTable() + 1);
    sum1 = sum2 = day1 = day2 = kv::Currency{};
    deals = dayDeals = 0;
    previousRate = 0;
  };
  const auto addRow = [&] {
    ++dayDeals;
    day1 = day1 + volume;
    day2 = day2 + volume2;
  };
  const auto endDay = [&](std::int32_t pair, double day) {
    // The row buffer is reused; nulling it first keeps Rate and SwapDiff from carrying over the
    // last row's values when this day has none.
    std::fill(row.begin(), row.end(), kv::Value::null());
    row[fCaption] = kv::Value(pair);
    row[fDate] = kv::Value(kv::Date::fromSerial(day));
    row[fCcy1] = kv::Value(day1);
    row[fCcy2] = kv::Value(day2);
    row[fDeals] = kv::Value(dayDeals);
    row[fSummary] = kv::Value(false);
    // The filter selects the deals behind the row, e.g. for pair 12 the day clause followed by "
    // AND PairCcy = 12".
    row[fCurrentFilter] =
        kv::Value(dayFilter(QStringLiteral("DealTime"), day) + QStringLiteral(" AND PairCcy = ") + QString::number(pair));
    // A day with a zero sum has no rate and breaks the chain of rate changes.
    double dayRate = 0;
    if (day1.scaled != 0 && day2.scaled != 0) {
      dayRate = rateOf(day1, day2);
      row[fRate] = kv::Value(dayRate);
    }
    // Example: a previous day at 1.10 and this day at 1.12 give SwapDiff 0.02; the first day of a
    // pair has previousRate 0 and gets none.
    if (previousRate != 0 && dayRate != 0) row[fSwapDiff] = kv::Value(dayRate - previousRate);
    previousRate = dayRate;
    // The day's totals move into the pair's sums and are cleared for the next day, so deals holds
    // only days already closed here when endGroup reads it.
    sum1 = sum1 + day1;
    sum2 = sum2 + day2;
    deals += dayDeals;
    day1 = day2 = kv::Currency{};
    dayDeals = 0;
    out->appendRow(row);
  };
  const auto endGroup = [&](std::int32_t pair) {
    // The summary row has no Date or SwapDiff. Its Rate comes from the pair's summed amounts, e.g.
    // 3,000,000 against -3,330,000 gives 1.11, not from the day rates.
    std::fill(row.begin(), row.end(), kv::Value::null());
    row[fCaption] = kv::Value(pair);
    row[fCcy1] = kv::Value(sum1);
    row[fCcy2] = kv::Value(sum2);
    row[fDeals] = kv::Value(deals);
    row[fCurrentFilter] = kv::Value(QStringLiteral("PairCcy = ") + QString::number(pair));
    if (sum1.scaled != 0 && sum2.scaled != 0) row[fRate] = kv::Value(rateOf(sum1, sum2));
    row[fSummary] = kv::Value(true);
    out->appendRow(row);
    setNumDeal(NumDeal() + static_cast<int>(deals));
  };
  try {
    foldGroupDays(rs, read, startGroup, addRow, endDay, endGroup);
  } catch (const kv::AutomationError& e) {
    // A row that cannot be read ends the fill; the rows so far stay and are shown.
    fillStopped(e);
  }
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void ForwardPosition::RebindTable() {
  if (!mainTable_) return;
  const View mode = settings_.DisplaySetting;
  // The display filter is applied whenever a recordset exists and is told whether it is open; a
  // closed one leaves the grid with zero rows.
  const bool open = mainRecordset_ && mainRecordset_->state() == adStateOpen;
  if (mainRecordset_) applyDisplayFilter(mode, open);
  Utils::FillPairValueList(column(QStringLiteral("Caption")));
  FormatValue();
  FormatRate();
  mainTable_->setItemCount(open ? mainRecordset_->recordCount() : 0);

  kv::Steps steps;
  const auto detailColumns = {"Date", "Ccy1", "SwapDiff", "Ccy2"};
  const auto summaryColumns = {"SumCcy1", "SumCcy2", "Caption"};
  const auto summBold = [&](bool on) {
    steps([&] { mainTable_->fmtConditions().item(QStringLiteral("Summ")).formatStyle().setFontBold(on); });
  };
  // Summary mode hides the day columns, shows the summary columns, unbolds "Summ" and drops
  // grouping; detail and all modes do the reverse and group by caption; any other mode leaves all
  // of these as they were.
  if (mode == vwSummary) {
    showColumns(steps, detailColumns, false);
    showColumns(steps, summaryColumns, true);
    summBold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, detailColumns, true);
    showColumns(steps, summaryColumns, false);
    summBold(true);
    groupByCaption(steps);
  }
  mainTable_->rebind(!settings_.AutoExpand);
}

void ForwardPosition::FormatValue() {
  setColumnFormats({QStringLiteral("Ccy1"), QStringLiteral("Ccy2"), QStringLiteral("SumCcy1"), QStringLiteral("SumCcy2")},
                   UserContext::instance().ValueFormat());
}

void ForwardPosition::FormatRate() {
  setColumnFormats({QStringLiteral("Rate"), QStringLiteral("SwapDiff")}, UserContext::instance().RateFormat());
}

}  // namespace kv::analysis::views
