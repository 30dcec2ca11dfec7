/*
 * Builds the Profit/Loss Currency grid from a result ordered by currency and value date.
 * FillViewRecordset writes one row per currency and day, followed by a summary row for each
 * currency. Each day row holds the buy and sell volumes, their total, the deal count, the two USD
 * sums and a text of the day's trade ids. PrepQuery sends two date ranges and the panel's filters
 * to the server, and procedureParameters passes the user name. keepResultSets keeps a copy of the
 * second result set, from which showResultTotals reads the toolbar totals. RebindTable lists the
 * rows flat or grouped by currency, with the format conditions keyed NegSumm, Summ and Negative.
 */
#include "analysis/views/profitcurrency.h"

#include <cmath>

#include "analysis/control/utils.h"
#include "analysis/views/rowfilter.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

constexpr std::uint32_t kRed = 0x0000FF, kBlue = 0xFF0000;
constexpr int kFixed = adFldFixed | adFldIsNullable;

// Caption holds the currency code and gets its texts from the value list that RebindTable fills.
const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency", "Caption", false, 0},
    {"Date", "Date", "Date", true, 2},
    {"Sell", "Sell", "Sell", true, 2},
    {"Buy", "Buy", "Buy", true, 2},
    {"Total", "Total", "Total", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"USDTotal", "USD Total", "USDTotal", true, 2},
    {"USDCB", "USD CB", "USDCB", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
};

// MainRecordset fields, in order.
enum Field { fDate, fSell, fBuy, fTotal, fDeals, fUSDTotal, fUSDCB, fCaption, fSummary, fNegSumm, fCurrentFilter, fCount };

// Sums of a day or of a currency.
struct Sums {
  // buy holds positive volumes and sell all others, so sell is zero or negative.
  kv::Currency buy{}, sell{}, usdTotal{}, usdCB{};
  std::int64_t deals = 0;
  void add(const Sums& o) {
    buy = buy + o.buy;
    sell = sell + o.sell;
    usdTotal = usdTotal + o.usdTotal;
    usdCB = usdCB + o.usdCB;
    deals += o.deals;
  }
  // Date and NegSumm stay Null for the caller to set. Total is buy plus sell, the net volume: buy
  // 100 and sell -150 give -50.
  std::vector<kv::Value> row(const kv::Value& ccy, bool summary, const QString& filter) const {
    std::vector<kv::Value> r(fCount, kv::Value::null());
    r[fCaption] = ccy;
    r[fBuy] = kv::Value(buy);
    r[fSell] = kv::Value(sell);
    r[fTotal] = kv::Value(buy + sell);
    r[fDeals] = kv::Value(deals);
    r[fUSDTotal] = kv::Value(usdTotal);
    r[fUSDCB] = kv::Value(usdCB);
    r[fCurrentFilter] = kv::Value(filter);
    r[fSummary] = kv::Value(summary);
    return r;
  }
};

}  // namespace

ProfitCurrency::ProfitCurrency(QObject* parent)
    : ViewBase(parent),
      query_table_({
          QueryValue::relative(),
          QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                            &FilterValues::StValDate, &FilterValues::StValLong, true),
          QueryValue::dates(QStringLiteral("Trade Date"), &FilterValues::ValDate1, &FilterValues::ValLong1,
                            &FilterValues::StValDate1, &FilterValues::StValLong1, true),
          QueryValue::dates(QStringLiteral("End Date"), &FilterValues::EndDate, &FilterValues::EndLong,
                            &FilterValues::StEndDate, &FilterValues::StEndLong, false),
          QueryValue::dates(QStringLiteral("End Trade Date"), &FilterValues::EndDate1, &FilterValues::EndLong1,
                            &FilterValues::StEndDate1, &FilterValues::StEndLong1, false),
          QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
          QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
          QueryValue::list(QStringLiteral("Deal"), &FilterValues::Deal, &FilterValues::StDeal),
          QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
      }) {
  setApp_Name(QStringLiteral("Profit/Loss Currency"));
  // An empty MainRecordset exists before any run, so the grid can bind.
  RenewRecordset();
}

bool ProfitCurrency::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* ProfitCurrency::detailLink() const {
  // One static link shared by every instance and returned by address.
  static const DetailLink link{dvNewDetail, DetailLink::ThirdResultSet, "Bank1ID=''", true};
  return &link;
}

// --- binding -------------------------------------------------------------------

void ProfitCurrency::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_DetailWindow"), true);
  setToolVisible(QStringLiteral("ID_Recalculate"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  showProfitBand();
  // The second total's tool is changed only if the toolbar has it; it reads "0" until
  // showResultTotals runs.
  if (kv::widgets::ToolbarTool* t = tool(QStringLiteral("ID_ProffitWithCommission"))) {
    t->setVisible(true);
    t->setCaption(QStringLiteral("CB Profit/Loss"));
    t->setToolTipText(QStringLiteral("CB Profit/Loss"));
    t->setText(QStringLiteral("0"));
  }
  // The pair control is filled, the directories loaded and the slots enabled before InitQuPar
  // loads the applied query into them.
  Utils::FillParentPairControl(slots_[slotPair]);
  RefreshDirectory();
  ReNewFControl();
  InitQuPar(kAppliedQuery);
  kv::Steps steps;
  // RebindTable toggles bold on the first two conditions by their keys "NegSumm" and "Summ". A
  // summary row of a negative currency matches both NegSumm and Summary.
  addFormatCondition(steps, "NegSumm", kv::widgets::coEqual, kv::Value(true), "NegSumm", true, kRed);
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, kBlue);
  addFormatCondition(steps, "Total", kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false, kRed);
}

void ProfitCurrency::SetupViewColumns() {
  setupColumns(kColumns);
  // Numeric sort, so totals order by value and not as text.
  requireColumn(QStringLiteral("Total")).setSortType(kv::widgets::stNumeric);
  // Data rows before the summary row, earlier days first.
  mainTable_->sortKeys().add(requireColumn(QStringLiteral("Summary")).index(), kv::widgets::soAscending);
  requireColumn(QStringLiteral("Date")).setSortType(kv::widgets::stDate);
  mainTable_->sortKeys().add(requireColumn(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  requireColumn(QStringLiteral("Caption")).setHasValueList(true);
}

// --- query panel -------------------------------------------------------------------

void ProfitCurrency::RefreshDirectory() {
  const Utils::State& u = Utils::state();
  fillDirectories({{slotDealer, true, &u.DealerList, 3},
                   {slotCurrency, true, &u.CurrencyList, 3},
                   {slotPair, true, &u.PairList, 3},
                   {slotDesk, false, &u.DeskList},
                   {slotAttributes, false, &u.AttributeList}});
}

void ProfitCurrency::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, true, true);
}

void ProfitCurrency::ReNewFControl() {
  enableSlots({slotStartDate, slotEndDate, slotRelative, slotDealType, slotCurrency, slotCounterparty, slotDealer,
               slotCategory, slotDesk, slotStartValDate, slotEndValDate},
              true);
  enableSlots({slotNetting, slotPair, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  // "All" in the first date of either range only where the database allows it.
  const kv::Value allowAll(Utils::GetCustomEditValue());
  setSlot(slotStartDate, "AllowAll", allowAll);
  setSlot(slotStartValDate, "AllowAll", allowAll);
  setSlotCaption(slotStartValDate, QStringLiteral("Start Value"));
  setSlotCaption(slotEndValDate, QStringLiteral("End Value"));
  showEnabledSlots();
}

// --- run -------------------------------------------------------------------------

void ProfitCurrency::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  // Date and End Date go to the server as range 2, Trade Date and End Trade Date as range 1.
  prepDateRange(kOwner, 2, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  prepDateRange(kOwner, 1, f.ValDate1, f.ValLong1, f.EndDate1, f.EndLong1);
  prepDealers(kOwner);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), kOwner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), kOwner);
  s.SetDealTypeFilter(dealTypeBits(f.Deal), kOwner);
  s.SetBankFilter(bankFilter(f.Bank), kOwner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), kOwner);
  s.SetDeskFilter(deskTable(), kOwner);
}

AsyncRun::Parameters ProfitCurrency::procedureParameters() {
  // Only the user name is passed; OpenPosition passes the user and report day instead.
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

void ProfitCurrency::keepResultSets(const RecordsetPtr& result) {
  // Cleared first, so a run without a usable second result set shows no totals from an earlier
  // run.
  totalsRecordset_ = nullptr;
  if (!result) return;
  RecordsetPtr totals = result->nextRecordset();
  // Kept as a clone, and only when the second set is open.
  if (totals && totals->state() == adStateOpen) totalsRecordset_ = totals->clone();
}

void ProfitCurrency::showResultTotals() {
  kv::Currency profit{}, cbProfit{};
  // Both totals stay 0 when no currency was filled or the totals set is missing or at its end.
  // Each field is read in its own step.
  if (NumTable() != 0 && totalsRecordset_ && !totalsRecordset_->eof()) {
    kv::Steps steps;
    steps([&] { profit = Utils::FormatFieldValue(QStringLiteral("Prl1"), true, 0, totalsRecordset_).toCurrency(); });
    steps([&] { cbProfit = Utils::FormatFieldValue(QStringLiteral("Prl2"), true, 0, totalsRecordset_).toCurrency(); });
  }
  const QString format = UserContext::instance().ValueFormat();
  showTotal(QStringLiteral("ID_Profit"), profit, kv::formatValue(kv::Value(profit), format));
  showTotal(QStringLiteral("ID_ProffitWithCommission"), cbProfit, kv::formatValue(kv::Value(cbProfit), format));
}

// --- rows --------------------------------------------------------------------------

void ProfitCurrency::RenewRecordset() {
  mainRecordset_ = openRecordset({
      {"Date", adDate, 8, kFixed},
      {"Sell", adCurrency, 8, kFixed},
      {"Buy", adCurrency, 8, kFixed},
      {"Total", adCurrency, 8, kFixed},
      {"Deals", adBigInt, 8, kFixed},
      {"USDTotal", adCurrency, 8, kFixed},
      {"USDCB", adCurrency, 8, kFixed},
      {"Caption", adVariant, 0, adFldUnspecified},
      {"Summary", adBoolean, 0, adFldUnspecified},
      {"NegSumm", adBoolean, 0, adFldUnspecified},
      {"CurrentFilter", adVariant, 0, adFldUnspecified},
  });
}

void ProfitCurrency::FillViewRecordset() {
  RenewRecordset();
  setNumDeal(0);
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto col = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = col("Ccy"), iValDate = col("ValDate"), iVolume = col("Volume"), iUsd1 = col("USDVol1"),
            iUsd2 = col("USDVol2"), iTrade = col("TradeID");
  // The day is the floored serial of ValDate, so deals at different times of one day fall into the
  // same row.
  const auto dayOf = [&]() { return std::floor(fieldOrZero(rs, iValDate).toDate().serial); };
  try {
    // moveFirst only on a non-empty result; an empty one skips the loops.
    if (!(rs->bof() && rs->eof())) rs->moveFirst();
    // Rows must arrive ordered by Ccy and, within it, by day; a currency or day that reappears
    // later gets its own rows again.
    while (!rs->eof()) {
      setNumTable(NumTable() + 1);
      const std::int32_t ccy = fieldOrZero(rs, iCcy).toInt32();
      Sums currency;
      IdFilter currencyFilter(QStringLiteral("TradeID"));
      while (!rs->eof() && fieldOrZero(rs, iCcy).toInt32() == ccy) {
        const double day = dayOf();
        Sums d;
        IdFilter dayFilter(QStringLiteral("TradeID"));
        // The Ccy check ends the day at a change of currency, even when the next currency's first
        // row has the same day.
        while (!rs->eof() && dayOf() == day && fieldOrZero(rs, iCcy).toInt32() == ccy) {
          ++d.deals;
          const kv::Value volume = fieldOrZero(rs, iVolume);
          // Positive volumes are buys; zero and negative volumes go to sell.
          if (volume.toDouble() > 0) d.buy = d.buy + volume.toCurrency();
          else d.sell = d.sell + volume.toCurrency();
          d.usdTotal = d.usdTotal + fieldOrZero(rs, iUsd1).toCurrency();
          d.usdCB = d.usdCB + fieldOrZero(rs, iUsd2).toCurrency();
          // The day's trade ids go into its filter text in CurrentFilter; the currency's filter
          // collects all of its days.
          dayFilter.add(fieldOrZero(rs, iTrade).toInt64());
          rs->moveNext();
        }
        std::vector<kv::Value> row = d.row(kv::Value(ccy), false, dayFilter.text());
        row[fDate] = kv::Value(kv::Date::fromSerial(day));
        out->appendRow(row);
        currencyFilter.append(dayFilter);
        currency.add(d);
      }
      std::vector<kv::Value> summary = currency.row(kv::Value(ccy), true, currencyFilter.text());
      // NegSumm marks a currency whose net is below zero: buys 130 and sells -150 give -20, so
      // NegSumm is true.
      summary[fNegSumm] = kv::Value(currency.buy + currency.sell < kv::Currency{});
      out->appendRow(summary);
      // NumDeal grows only after a currency's summary row is written, so deals of a currency cut
      // short by an error are not counted.
      setNumDeal(NumDeal() + static_cast<int>(currency.deals));
    }
  } catch (const kv::AutomationError& e) {
    // A row that cannot be read ends the fill; the rows so far stay.
    fillStopped(e);
  }
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void ProfitCurrency::RebindTable() {
  // Reopens MainRecordset when it is missing or not open, so the item count below reads a valid
  // recordset.
  if (!mainRecordset_ || mainRecordset_->state() != adStateOpen) RenewRecordset();
  const View mode = settings_.DisplaySetting;
  applyDisplayFilter(mode, true);
  FormatValue();
  kv::Steps steps;
  steps([&] { Utils::FillCurrencyValueList(column(QStringLiteral("Caption"))); });
  steps([&] { mainTable_->setItemCount(static_cast<int>(mainRecordset_->recordCount())); });
  const auto bold = [&](bool on) {
    for (const char* key : {"NegSumm", "Summ"})
      steps([&] { mainTable_->fmtConditions().item(QLatin1String(key)).formatStyle().setFontBold(on); });
  };
  // Summary mode lists the rows without grouping, showing Caption and hiding Date. Detail and all
  // modes group by currency, hide Caption and show Date. Other modes leave the columns as they
  // were.
  if (mode == vwSummary) {
    showColumns(steps, {"Caption"}, true);
    showColumns(steps, {"Date"}, false);
    bold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, {"Caption"}, false);
    showColumns(steps, {"Date"}, true);
    bold(true);
    groupByCaption(steps);
  }
  steps([&] { mainTable_->rebind(true); });
}

void ProfitCurrency::FormatValue() {
  setColumnFormats({QStringLiteral("Sell"), QStringLiteral("Buy"), QStringLiteral("Total"), QStringLiteral("USDTotal"),
                    QStringLiteral("USDCB")},
                   UserContext::instance().ValueFormat());
}

}  // namespace kv::analysis::views
