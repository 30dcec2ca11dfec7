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

enum Field { fDate, fSell, fBuy, fTotal, fDeals, fCaption, fSummary, fNegSumm, fCurrentFilter, fCount };

const DetailLink kDetailLink{dvNewDetail, DetailLink::SecondResultSet, "Bank1ID=''"};

}  // namespace

SingleCurrency::SingleCurrency(QObject* parent)
    : ViewBase(parent),
      query_table_({
          QueryValue::relative(),
          QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                            &FilterValues::StValDate, &FilterValues::StValLong, true),
          QueryValue::dayNumbers(QStringLiteral("Trade Date"), &FilterValues::ValDate1, &FilterValues::ValLong1,
                                 &FilterValues::StValDate1, &FilterValues::StValLong1),
          QueryValue::dates(QStringLiteral("EndDate"), &FilterValues::EndDate, &FilterValues::EndLong,
                            &FilterValues::StEndDate, &FilterValues::StEndLong, false),
          QueryValue::dates(QStringLiteral("End Trade Date"), &FilterValues::EndDate1, &FilterValues::EndLong1,
                            &FilterValues::StEndDate1, &FilterValues::StEndLong1, false),
          QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
          QueryValue::list(QStringLiteral("Deal"), &FilterValues::Deal, &FilterValues::StDeal),
          QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
          QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
          QueryValue::list(QStringLiteral("Client"), &FilterValues::Client, &FilterValues::stClient),
      }) {
  setApp_Name(QStringLiteral("Single Currency"));
  RenewRecordset();
}

bool SingleCurrency::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* SingleCurrency::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------

void SingleCurrency::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_DetailWindow"), true);
  setToolVisible(QStringLiteral("ID_Recalculate"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  Utils::FillParentPairControl(slots_[slotPair]);
  InitQuPar(kAppliedQuery);
  ReNewFControl();
  kv::Steps steps;
  addFormatCondition(steps, "NegSumm", kv::widgets::coEqual, kv::Value(true), "NegSumm", true, 255);
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, 0xFF0000);
  addFormatCondition(steps, "Total", kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false, 255);
}

void SingleCurrency::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  cols.item(QStringLiteral("Total")).setSortType(kv::widgets::stNumeric);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- stored query and query panel -------------------------------------------------

void SingleCurrency::RefreshDirectory() { fillPositionDirectories(true); }

void SingleCurrency::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, true, true);
}

void SingleCurrency::ReNewFControl() {
  enableSlots({slotStartDate, slotEndDate, slotStartValDate, slotEndValDate}, true);
  setSlotCaption(slotStartDate, QStringLiteral("Start Trade"));
  setSlotCaption(slotEndDate, QStringLiteral("End Trade"));
  enableSlots({slotRelative, slotDealType, slotCurrency, slotCounterparty, slotDealer, slotCategory, slotDesk}, true);
  enableSlots({slotNetting, slotPair, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  setSlotCaption(slotStartValDate, QStringLiteral("Start Value"));
  setSlotCaption(slotEndValDate, QStringLiteral("End Value"));
  enableSlots({slotClient}, true);
  showEnabledSlots();
}

// --- run -------------------------------------------------------------------------

void SingleCurrency::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  prepDateRange(owner, 1, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  prepDateRange(owner, 2, f.ValDate1, f.ValLong1, f.EndDate1, f.EndLong1);
  prepDealers(owner);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner);
  s.SetDealTypeFilter(dealTypeBits(f.Deal), owner);
  s.SetBankFilter(bankFilter(f.Bank), owner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), owner);
  s.SetDeskFilter(deskTable(), owner);
  s.SetFilterText(clientCondition(f.Client), owner, 5);
}

AsyncRun::Parameters SingleCurrency::procedureParameters() {
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())},
          {QStringLiteral("@DateReport"), todayValue()}};
}

// --- rows --------------------------------------------------------------------------

void SingleCurrency::RenewRecordset() {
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
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = idx("Ccy"), iTime = idx("DealTime"), iVolume = idx("Volume"), iTrade = idx("TradeID");
  out->reserve(static_cast<std::size_t>(rs->recordCount()) / 8 + 64);

  struct Leg {
    std::int32_t ccy = 0;
    double day = 0;
    kv::Currency volume{};
    std::int64_t trade = 0;
  } cur;
  bool more = false;
  const auto load = [&] {
    more = !rs->eof();
    if (!more) return;
    cur.ccy = fieldOrZero(rs, iCcy).toInt32();
    cur.day = std::floor(fieldOrZero(rs, iTime).toDate().serial);
    cur.volume = fieldOrZero(rs, iVolume).toCurrency();
    cur.trade = fieldOrZero(rs, iTrade).toInt64();
  };

  std::vector<kv::Value> row(fCount);
  try {
    if (!rs->bof() || !rs->eof()) rs->moveFirst();
    load();
    while (more) {
      const std::int32_t ccy = cur.ccy;
      kv::Currency buy{}, sell{};
      std::int64_t deals = 0;
      IdFilter summary(QStringLiteral("TradeID"));
      setNumTable(NumTable() + 1);
      while (more && cur.ccy == ccy) {
        const double day = cur.day;
        kv::Currency dayBuy{}, daySell{};
        std::int64_t count = 0;
        IdFilter trades(QStringLiteral("TradeID"));
        while (more && cur.ccy == ccy && cur.day == day) {
          ++count;
          if (cur.volume.scaled > 0) dayBuy = dayBuy + cur.volume;
          else daySell = daySell + cur.volume;
          trades.add(cur.trade);
          rs->moveNext();
          load();
        }
        std::fill(row.begin(), row.end(), kv::Value::null());
        row[fCaption] = kv::Value(ccy);
        row[fDate] = kv::Value(kv::Date::fromSerial(day));
        row[fBuy] = kv::Value(dayBuy);
        row[fSell] = kv::Value(daySell);
        row[fDeals] = kv::Value(count);
        row[fTotal] = kv::Value(dayBuy + daySell);
        row[fSummary] = kv::Value(false);
        row[fCurrentFilter] = kv::Value(trades.text());
        out->appendRow(row);
        deals += count;
        summary.append(trades);
        buy = buy + dayBuy;
        sell = sell + daySell;
      }
      const kv::Currency total = buy + sell;
      std::fill(row.begin(), row.end(), kv::Value::null());
      row[fCaption] = kv::Value(ccy);
      row[fBuy] = kv::Value(buy);
      row[fSell] = kv::Value(sell);
      row[fTotal] = kv::Value(total);
      row[fDeals] = kv::Value(deals);
      row[fSummary] = kv::Value(true);
      row[fNegSumm] = kv::Value(total.scaled < 0);
      row[fCurrentFilter] = kv::Value(summary.text());
      out->appendRow(row);
      setNumDeal(NumDeal() + static_cast<int>(deals));
    }
  } catch (const kv::AutomationError& e) {
    logFillError(e);
  }
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void SingleCurrency::RebindTable() {
  if (!mainTable_) return;
  const View mode = settings_.DisplaySetting;
  const bool open = mainRecordset_ && mainRecordset_->state() == adStateOpen;
  if (mainRecordset_) applyDisplayFilter(mode, open);
  FormatValue();
  Utils::FillCurrencyValueList(column(QStringLiteral("Caption")));
  kv::Steps steps;
  steps([&] { mainTable_->setItemCount(open ? mainRecordset_->recordCount() : 0); });
  const auto bold = [&](bool on) {
    for (const char* key : {"NegSumm", "Summ"})
      steps([&] { mainTable_->fmtConditions().item(QString::fromLatin1(key)).formatStyle().setFontBold(on); });
  };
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
  mainTable_->rebind(!settings_.AutoExpand);
}

void SingleCurrency::FormatValue() {
  setColumnFormats({QStringLiteral("Sell"), QStringLiteral("Buy"), QStringLiteral("Total")},
                   UserContext::instance().ValueFormat());
}

}  // namespace kv::analysis::views
