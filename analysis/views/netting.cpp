/*
 * Sums the deals of cnt_Netting or cnt_NettingPair into one row per counterparty and currency, or
 * per counterparty and currency pair. currentDet_ holds the mode: SetUtil starts it at
 * per-currency, and SetNewPair switches it. procedureName, groupField, PrepQuery,
 * FillViewRecordset and RebindTable each read it, so a switch changes the procedure, the server
 * filters, the grouping field and the columns together. PrepQuery also leaves the netting
 * condition in clientFilter_, and FillViewRecordset appends it to each row's CurrentFilter.
 */
#include "analysis/views/netting.h"

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Counterparty", "Caption", false, 0}, {"Ccy", "Currency", "Ccy", true, 0},
    {"Volume", "Volume", "Volume", true, 2},          {"Volume2", "Volume 2", "Volume2", false, 2},
    {"Deals", "Deals", "Deals", true, 2},             {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
};

enum Field { fCaption, fCcy, fVolume, fVolume2, fDeals, fCurrentFilter, fCount };

const DetailLink kDetailLink{dvSingleCurrency, DetailLink::ResultCopy, "Bank1ID=''", true, "Ccy"};

// "Negative" in red, or in the window-text colour (no highlight) per pair.
constexpr std::uint32_t kRed = 255;
constexpr std::uint32_t kWindowText = 0x80000008;

// The day views' values without the client list, with the chosen pairs of the
// per-pair mode.
std::vector<QueryValue> nettingQueryValues() {
  std::vector<QueryValue> v = withoutValues(dayViewQueryValues(false, false, true), {"Client"});
  v.push_back(QueryValue::list(QStringLiteral("Pair2"), &FilterValues::Pair2, &FilterValues::StPair2));
  return v;
}

}  // namespace

Netting::Netting(QObject* parent) : ViewBase(parent), query_table_(nettingQueryValues()) {
  setApp_Name(QStringLiteral("Counterparty Position"));
  RenewRecordset();
}

bool Netting::has(Family family) const {
  return family == Family::Attributes || family == Family::Pair2 || family == Family::SetNewPair ||
         family == Family::WithRecalc || family == Family::RecStatus || ViewBase::has(family);
}

const DetailLink* Netting::detailLink() const { return &kDetailLink; }

// Failures while filling rows get startAnalyserFailureText; every other stage uses the base text.
QString Netting::runFailureText(RunFailure where, const kv::AutomationError& e) const {
  return where == RunFailure::Fill ? startAnalyserFailureText(e) : ViewBase::runFailureText(where, e);
}

// Every mode but per-currency uses PairCcy; this names the result column FillViewRecordset sorts
// and groups by, and the field in each row's CurrentFilter.
QString Netting::groupField() const {
  return currentDet_ != dvSingleCurrency ? QStringLiteral("PairCcy") : QStringLiteral("Ccy");
}

QString Netting::procedureName() const {
  return currentDet_ == dvCurrencyPair ? QStringLiteral("cnt_NettingPair") : QStringLiteral("cnt_Netting");
}

// Only the user name goes to the procedure; the panel's choices are set as server filters in
// PrepQuery.
AsyncRun::Parameters Netting::procedureParameters() {
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

// --- binding -------------------------------------------------------------------

void Netting::SetUtil(EventClass* util) {
  util_ = util;
  // The mode is set before the columns are laid out and the grid is rebound, because RebindTable
  // reads it to pick the Ccy value list and to hide Volume2.
  currentDet_ = dvSingleCurrency;
  SetupViewColumns();
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_DetailWindow"), true);
  setToolVisible(QStringLiteral("ID_ShowSummary"), false);
  setToolVisible(QStringLiteral("ID_CurrencyPair"), true);
  setToolVisible(QStringLiteral("ID_ShowDetails"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  Utils::FillParentPairControl(slots_[slotPair]);
  RefreshDirectory();
  ReNewFControl();
  InitQuPar(kAppliedQuery);
  kv::Steps steps;
  // "Negative" marks rows whose Volume is below zero, in red; RebindTable switches its colour by
  // mode.
  addFormatCondition(steps, "Volume", kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false, kRed);
}

void Netting::SetNewPair(DetailView newView) {
  const auto enable = [&](int slot, bool on) {
    const FilterControl& s = slots_[static_cast<std::size_t>(slot)];
    if (s.lbCaption) s.lbCaption->setEnabled(on);
    if (s.Common) s.Common->setEnabled(on);
  };
  // Per-currency mode greys the pair box and enables the currency and netting boxes, and
  // currency-pair mode does the reverse; any other view changes no box but still becomes
  // currentDet_.
  if (newView == dvSingleCurrency) {
    enable(slotPair, false);
    enable(slotCurrency, true);
    enable(slotNetting, true);
  } else if (newView == dvCurrencyPair) {
    enable(slotPair, true);
    enable(slotCurrency, false);
    enable(slotNetting, false);
  }
  currentDet_ = newView;
  // Rebinding brings the Ccy value list, the Volume2 column and the Negative colour in line with
  // the new mode; the rows stay as they are until the next run.
  RebindTable();
}

void Netting::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  // The numeric sort type keeps amounts in value order rather than text order.
  cols.item(QStringLiteral("Volume")).setSortType(kv::widgets::stNumeric);
  cols.item(QStringLiteral("Volume2")).setSortType(kv::widgets::stNumeric);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Ccy")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Ccy")).setHasValueList(true);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- query panel -----------------------------------------------------------------

void Netting::RefreshDirectory() { fillPositionDirectories(true); }

void Netting::ReNewFControl() {
  slots_[slotStartDate].Enabled = true;
  // The start-date slot is always enabled here, and its AllowAll setting follows the custom edit
  // value.
  setSlot(slotStartDate, "AllowAll", kv::Value(Utils::GetCustomEditValue()));
  enableSlots({slotEndDate, slotRelative, slotNetting, slotDealType, slotPair, slotCurrency, slotCounterparty, slotDealer,
               slotCategory, slotDesk},
              true);
  enableSlots({slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  // The attribute box is enabled only when attributes exist.
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  setSlotCaption(slotStartDate, QStringLiteral("Start Value"));
  setSlotCaption(slotEndDate, QStringLiteral("End Value"));
  showEnabledSlots();
}

void Netting::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  // The currency box is the list of the per-currency mode, the pair box greyed.
  for (const auto& [slot, on] : {std::pair{slotPair, false}, std::pair{slotCurrency, true}}) {
    const FilterControl& s = slots_[static_cast<std::size_t>(slot)];
    if (s.lbCaption) s.lbCaption->setEnabled(on);
    if (s.Common) s.Common->setEnabled(on);
  }
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, true, false);
  kv::Steps push;
  // This view also offers deposits, and keeps the chosen pairs apart.
  push([&] {
    setSlot(slotDealType, "SArrayData",
            makeList({kv::Value(QStringLiteral("Spot")), kv::Value(QStringLiteral("Outright")),
                      kv::Value(QStringLiteral("Swap")), kv::Value(QStringLiteral("Deposit"))}));
  });
  push([&] { setSlot(slotDealType, "ArrayChecked", filters_.Deal); });
  push([&] { setSlot(slotPair, "ArrayChecked", filters_.Pair2); });
}

// --- run -------------------------------------------------------------------------

void Netting::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  // Only one date range goes out, the panel's ValDate group, as range 2.
  prepDateRange(owner, 2, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  // The list of the other mode goes out empty: a switch leaves no stale restriction.
  if (currentDet_ != dvSingleCurrency) {
    // A list left at "All" sends an empty value; otherwise the ids of the checked entries go.
    s.SetPairFilter(isAllList(f.Pair2) ? kv::Value() : checkedIds(slotPair, f.PairIDArray), owner);
    s.SetCurrencyFilter({}, owner);
  } else {
    s.SetCurrencyFilter(isAllList(f.Pair) ? kv::Value() : checkedIds(slotCurrency, f.CcyIDArray), owner);
    s.SetPairFilter({}, owner);
  }
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner);
  prepDealers(owner);
  // Every chosen deal type, or none for "All".
  kv::Value types;
  const std::vector<kv::Value> deals = listItems(f.Deal);
  // Types go as a list of one-byte bits unless the list is "All" with at most one entry: "All"
  // alone sends nothing, while "Spot" and "Swap" send two bits.
  if (!isAllList(f.Deal) || deals.size() > 1) {
    std::vector<kv::Value> bits;
    for (const kv::Value& d : deals)
      bits.emplace_back(static_cast<std::uint8_t>(Utils::GetDealTypeBit(d.toStringOr())));
    types = makeList(bits);
  }
  s.SetDealTypeFilter(types, owner);
  s.SetBankFilter(bankFilter(f.Bank), owner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), owner);
  s.SetDeskFilter(deskTable(), owner);
  // Only the two known conditions reach the server; any other text means none.
  clientFilter_.clear();
  if (currentDet_ == dvSingleCurrency) {
    const QString netting = f.Netting.toUpper();
    if (netting == QLatin1String("YES")) clientFilter_ = QStringLiteral("NETTING = 2");
    else if (netting == QLatin1String("NO")) clientFilter_ = QStringLiteral("NETTING <> 2");
  }
  // FillViewRecordset reads this same clientFilter_ later, so PrepQuery must run before the fill
  // it belongs to.
  s.SetFilterText(clientFilter_, owner, 7);
}

// --- rows --------------------------------------------------------------------------

void Netting::RenewRecordset() {
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"Caption", adVariant, 0, plain},
      {"Ccy", adVariant, 0, plain},
      {"Volume", adCurrency, 8, fixed},
      {"Volume2", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"CurrentFilter", adVariant, 0, plain},
  });
}

void Netting::FillViewRecordset() {
  RenewRecordset();
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const QString group = groupField();
  // E.g. with the per-currency "Yes" setting this is " AND NETTING = 2", appended to every row's
  // filter.
  const QString netting = clientFilter_.isEmpty() ? QString() : QStringLiteral(" AND ") + clientFilter_;
  std::vector<kv::Value> row(fCount);
  kv::Currency volume{}, volume2{};
  std::int64_t deals = 0;
  kv::Value v1, v2;
  int iCpty = -1, iGroup = -1, iVolume = -1, iVolume2 = -1;
  // The counterparty is the group of the fold, the currency or pair its "day".
  const auto read = [&] {
    v1 = fieldOrZero(rs, iVolume);
    v2 = fieldOrZero(rs, iVolume2);
    // The currency or pair id rides in GroupDay's day slot as a double and is cast back in endDay.
    return GroupDay{fieldOrZero(rs, iCpty).toInt32(), static_cast<double>(fieldOrZero(rs, iGroup).toInt32())};
  };
  // NumTable counts counterparties. NumDeal grows in endDay, and there is no summary row, so the
  // group end does nothing.
  const auto startGroup = [&](std::int32_t) { setNumTable(NumTable() + 1); };
  const auto addRow = [&] {
    ++deals;
    volume = volume + v1.toCurrency();
    volume2 = volume2 + v2.toCurrency();
  };
  // Every field is written for each row, so the buffer needs no clearing; counterparty 5 with
  // currency 17 gives "CounterPartyID = 5 AND Ccy = 17" plus the netting clause.
  const auto endDay = [&](std::int32_t cpty, double id) {
    const auto groupId = static_cast<std::int32_t>(id);
    row[fCaption] = kv::Value(cpty);
    row[fCcy] = kv::Value(groupId);
    row[fVolume] = kv::Value(volume);
    row[fVolume2] = kv::Value(volume2);
    row[fDeals] = kv::Value(deals);
    row[fCurrentFilter] = kv::Value(QStringLiteral("CounterPartyID = %1 AND %2 = %3").arg(cpty).arg(group).arg(groupId) +
                                    netting);
    out->appendRow(row);
    setNumDeal(NumDeal() + static_cast<int>(deals));
    // The totals are cleared so the next currency of the same counterparty starts at zero.
    volume = volume2 = kv::Currency{};
    deals = 0;
  };
  // The indices are set after the lambdas are made but before the fold; the lambdas capture them
  // by reference and so see these values.
  iCpty = rs->fieldIndex(QStringLiteral("CounterpartyID"));
  iGroup = rs->fieldIndex(group);
  iVolume = rs->fieldIndex(QStringLiteral("Volume"));
  iVolume2 = rs->fieldIndex(QStringLiteral("Volume2"));
  // One row per counterparty and currency, whatever order the server chose. A row
  // that cannot be taken ends the run as a failed one (no rows shown).
  rs->setSort(QStringLiteral("CounterpartyID, ") + group);
  foldGroupDays(rs, read, startGroup, addRow, endDay, [](std::int32_t) {});
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void Netting::RebindTable() {
  if (!mainTable_) return;
  kv::Steps steps;
  steps([&] { FormatValue(); });
  steps([&] {
    // The Ccy column lists pairs in every mode but per-currency, and currencies in per-currency
    // mode.
    if (currentDet_ != dvSingleCurrency) Utils::FillPairValueList(column(QStringLiteral("Ccy")));
    else Utils::FillCurrencyValueList(column(QStringLiteral("Ccy")));
  });
  steps([&] { Utils::GetAllCpID(column(QStringLiteral("Caption"))); });
  // Every row is shown whatever the display setting.
  steps([&] { mainTable_->setItemCount(mainRecordset_ ? mainRecordset_->recordCount() : 0); });
  if (currentDet_ == dvSingleCurrency || currentDet_ == dvCurrencyPair) {
    const bool pairs = currentDet_ == dvCurrencyPair;
    showColumns(steps, {"Volume2"}, pairs);
    steps([&] {
      // Currency-pair mode shows Volume2 and gives Negative the window-text colour, so negatives
      // lose the red; per-currency mode hides Volume2 and restores red; other modes leave both as
      // they were.
      mainTable_->fmtConditions().item(QStringLiteral("Negative")).formatStyle().setForeColor(pairs ? kWindowText : kRed);
    });
  }
  groupByCaption(steps);
  steps([&] { mainTable_->rebind(!settings_.AutoExpand); });
}

// Volume2 gets the same value format even while it is hidden.
void Netting::FormatValue() {
  setColumnFormats({QStringLiteral("Volume"), QStringLiteral("Volume2")}, UserContext::instance().ValueFormat());
}

}  // namespace kv::analysis::views
