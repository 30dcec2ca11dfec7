/*
 * Shows the deals of each currency with their volume, followed by one summary row per currency
 * that totals the volume and counts the deals. The summary can also add a recalculated amount. The
 * stored query carries a "With Recalc" flag tied to withRecalc_. confirmRun asks before a
 * recalculating run unless every pair is selected. PrepQuery then drops the currency, pair, deal
 * type, category and desk filters for such a run. FillViewRecordset groups the result by currency
 * into detail and summary rows. RebindTable shows either the summary columns or the detail columns
 * according to the display mode. FitchData and UnboundChangeData supply the summary-row texts.
 */
#include "analysis/views/currencyposition.h"

#include <QMessageBox>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "strings/strings.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

// Column layout for setupColumns. The names must match the recordset fields and the keys used in
// RebindTable, FormatValue and the cell callbacks.
const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency", "Caption", false, 0},
    {"TicketNum", "Ticket #", "TicketNum", true, 2},
    {"ConfTime", "Confirmed Time", "ConfTime", true, 2},
    {"DealerName", "Dealer Name", "DealerName", true, 0},
    {"BankName", "Counterparty", "BankName", true, 0},
    {"DealType", "Type of Deal", "DealType", true, 1},
    {"Volume", "Volume", "Volume", true, 2},
    {"Total", "Total", "Total", false, 2},
    {"Deals", "Deals", "Deals", false, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"TCID", "TCID", "TCID", false, 2},
    {"Status", "Status", "Status", false, 2},
};

// Indexes into the row buffer of FillViewRecordset. The order follows the fields opened in
// RenewRecordset, and fCount sizes the buffer.
enum Field {
  fTicketNum, fDealerName, fBankName, fDealType, fConfTime, fVolume, fTotal, fDeals, fCaption, fSummary,
  fNegSumm, fTCID, fStatus, fCount
};

// A single function-local hook shared by every CurrencyPosition. When it is set, confirmRun
// returns its answer instead of showing a message box.
CurrencyPosition::ConfirmHook& confirmHook() {
  static CurrencyPosition::ConfirmHook hook;
  return hook;
}

}  // namespace

// Replaces the hook for all instances. An empty hook brings back the message box.
void CurrencyPosition::setConfirmHook(ConfirmHook hook) { confirmHook() = std::move(hook); }

// The "With Recalc" entry reads and writes withRecalc_ through the lambdas, so the flag is saved
// and restored with the rest of the query.
CurrencyPosition::CurrencyPosition(QObject* parent)
    : ViewBase(parent),
      query_table_({
          QueryValue::relative(),
          QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                            &FilterValues::StValDate, &FilterValues::StValLong, true),
          QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
          QueryValue::list(QStringLiteral("Deal"), &FilterValues::Deal, &FilterValues::StDeal),
          QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
          QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::list(QStringLiteral("Pair2"), &FilterValues::Pair2, &FilterValues::StPair2),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
          QueryValue::flag(QStringLiteral("With Recalc"), [this] { return withRecalc_; },
                           [this](bool on) { withRecalc_ = on; }),
          QueryValue::list(QStringLiteral("Client"), &FilterValues::Client, &FilterValues::stClient),
      }) {
  setApp_Name(QStringLiteral("Currency Position"));
  RenewRecordset();
}

// Decides on its own list of five families and does not consult the base view.
bool CurrencyPosition::has(Family family) const {
  switch (family) {
    case Family::Attributes:
    case Family::OPRecordset:
    case Family::WithRecalc:
    case Family::RecStatus:
    case Family::Pair2:
      return true;
    default:
      return false;
  }
}

// --- binding -----------------------------------------------------------------------

void CurrencyPosition::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  // The order matters: columns exist before rebinding and formatting, directories and enabled
  // slots are ready before InitQuPar loads the applied query into them, and the Volume summary
  // conditions come last.
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_WithRecalculate"), true);
  setToolVisible(QStringLiteral("ID_ShowTicket"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  Utils::FillParentPairControl(slots_[slotPair]);
  RefreshDirectory();
  ReNewFControl();
  InitQuPar(kAppliedQuery);
  addSummaryConditions("Volume");
}

void CurrencyPosition::SetupViewColumns() {
  // The stored layout moves and sizes columns only: the value list and sort type
  // set after it are the design's.
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  kv::widgets::GridColumn& dealType = cols.item(QStringLiteral("DealType"));
  dealType.setHasValueList(true);
  // DealType cells show names for the codes 2, 4 and 8.
  dealType.valueList().add(kv::Value(std::int16_t(2)), QStringLiteral("Spot"));
  dealType.valueList().add(kv::Value(std::int16_t(4)), QStringLiteral("Outright"));
  dealType.valueList().add(kv::Value(std::int16_t(8)), QStringLiteral("Swap"));
  cols.item(QStringLiteral("Volume")).setSortType(kv::widgets::stNumeric);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("TicketNum")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- stored query and query panel ------------------------------------------------------

void CurrencyPosition::RefreshDirectory() { fillPositionDirectories(true); }

void CurrencyPosition::ReadQueryPar(const QString& filterName) {
  ViewBase::ReadQueryPar(filterName);
  // Called after the base read, so the toolbar button reflects the withRecalc_ value just restored
  // through the "With Recalc" entry.
  setToolState(QStringLiteral("ID_WithRecalculate"), withRecalc_ ? 1 : 0);
}

void CurrencyPosition::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  // Each value goes into its control on its own: a control that refuses one keeps
  // the others.
  kv::Steps push;
  ReadQueryPar(nameFilter);
  FilterValues& f = filters_;
  // FilterLoading is raised only around the date steps and lowered right after them.
  Utils::state().FilterLoading = true;
  push([&] { setSlot(slotStartDate, "Relative", kv::Value(f.Relative)); });
  push([&] { setSlot(slotStartDate, "RetDate", f.ValDate); });
  Utils::state().FilterLoading = false;
  setSlotCaption(slotStartDate, QStringLiteral("Value Date"));
  push([&] { setSlot(slotRelative, "Text", kv::Value(f.Relative ? QStringLiteral("True") : QStringLiteral("False"))); });
  pushDealTypeSlot(push);
  push([&] { setSlot(slotCounterparty, "Titul", kv::Value(Utils::GetListCaption(f.Bank))); });
  push([&] { setSlot(slotDealer, "ArrayChecked", f.Dealer); });
  // The boxes are crossed: the pair box shows Pair2, the currency box shows Pair, and the desk box
  // carries the Status list.
  push([&] { setSlot(slotPair, "ArrayChecked", f.Pair2); });
  push([&] { setSlot(slotCurrency, "ArrayChecked", f.Pair); });
  push([&] { setSlot(slotCategory, "Titul", kv::Value(Utils::GetKeyListCaption(f.KeyArray))); });
  push([&] { setSlot(slotDesk, "ArrayChecked", f.Status); });
  push([&] { setSlot(slotAttributes, "TypeData", kv::Value(std::int32_t(2))); });
  push([&] { setSlot(slotAttributes, "ArrayChecked", f.Attributes); });
  push([&] { setSlot(slotClient, "ArrayChecked", f.Client); });
  // A netting value the control refuses makes resetNetting run instead.
  try {
    setSlot(slotNetting, "Text", kv::Value(f.Netting));
  } catch (const kv::AutomationError&) {
    resetNetting();
  }
  enableUndo(nameFilter);
}

// --- run ---------------------------------------------------------------------------------

bool CurrencyPosition::confirmRun() {
  // No question is asked when all pairs are selected or when recalculation is off. Otherwise the
  // two library texts are joined by a carriage return, and only an Ok answer lets the run go
  // ahead.
  if (isAllList(filters_.Pair2) || !withRecalc_) return true;
  const QString text = kv::str::text(kv::str::Library::PendrelSQL, 3018) + QLatin1Char('\r') +
                       kv::str::text(kv::str::Library::PendrelSQL, 3019);
  if (confirmHook()) return confirmHook()(text);
  return QMessageBox::question(nullptr, App_Name(), text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

void CurrencyPosition::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  kv::Steps steps;
  steps([&] {
    // A missing value date in either form clears the date filter. Otherwise both ends get the same
    // date, so the filter covers a single day: with Relative set, that is today plus ValLong days.
    if (isNoDate(f.ValDate) || isNoDate(f.ValLong)) {
      s.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 2);
    } else {
      const kv::Value d = f.Relative ? todayPlusDays(f.ValLong) : kv::Value(kv::Date::fromSerial(f.ValDate.toDate().day()));
      s.SetDateFilter(d, d, owner, 2);
    }
  });
  // A dealer list that could not be stored stops the run (below): the other filters
  // are still handed over, as every step of this procedure is.
  std::optional<kv::AutomationError> dealerFailure;
  try {
    prepDealers(owner);
  } catch (const kv::AutomationError& e) {
    dealerFailure = e;
  }
  // A recalculating run hands over empty currency and pair filters. Otherwise the checked IDs are
  // first read from the boxes into filters_ and then stored.
  if (withRecalc_) {
    steps([&] { s.SetCurrencyFilter(kv::Value(), owner); });
    steps([&] { s.SetPairFilter(kv::Value(), owner); });
  } else {
    steps([&] { f.CcyIDArray = slotValue(slotCurrency, "ArrayCheckedID"); });
    steps([&] { s.SetCurrencyFilter(f.CcyIDArray, owner); });
    steps([&] { f.PairIDArray = slotValue(slotPair, "ArrayCheckedID"); });
    steps([&] { s.SetPairFilter(f.PairIDArray, owner); });
  }
  steps([&] { f.AttributesID = slotValue(slotAttributes, "ArrayCheckedID"); });
  steps([&] { s.SetAttributeFilter(f.AttributesID, owner); });
  // With recalculation on, deal type, category and desk are cleared too. Attribute, bank and
  // client filters apply in both cases.
  steps([&] { s.SetDealTypeFilter(withRecalc_ ? kv::Value() : dealTypeBits(f.Deal), owner); });
  steps([&] { s.SetBankFilter(bankFilter(f.Bank), owner); });
  steps([&] { s.SetCategoryFilter(withRecalc_ ? kv::Value() : s.ResolveCategoryKeys(f.KeyArray), owner); });
  steps([&] { s.SetDeskFilter(withRecalc_ ? kv::Value() : deskTable(), owner); });
  // The client list goes over as condition text of kind 5, not as an ID list.
  steps([&] { s.SetFilterText(clientCondition(f.Client), owner, 5); });
  if (dealerFailure) throw *dealerFailure;
}

AsyncRun::Parameters CurrencyPosition::procedureParameters() {
  // The user name is the only parameter passed to the procedure.
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

// --- rows -------------------------------------------------------------------------------

void CurrencyPosition::RenewRecordset() {
  // Fixed-size fields are nullable. Variant and boolean fields carry no flags.
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"TicketNum", adBigInt, 8, fixed},
      {"DealerName", adVariant, 0, plain},
      {"BankName", adVariant, 0, plain},
      {"DealType", adBigInt, 8, fixed},
      {"ConfTime", adDate, 8, fixed},
      {"Volume", adCurrency, 8, fixed},
      {"Total", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"Caption", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"NegSumm", adBoolean, 0, plain},
      {"TCID", adVariant, 0, plain},
      {"Status", adBigInt, 8, fixed},
  });
}

void CurrencyPosition::FillViewRecordset() {
  RenewRecordset();
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = idx("Ccy"), iIsCom = idx("isCom"), iVolume = idx("Volume"), iDealTime = idx("DealTime"),
            iTicket = idx("TicketNum"), iDealer = idx("DealerID"), iBank = idx("Bank1ID"),
            iType = idx("PureDealType"), iTCID = idx("TCID"), iStatus = idx("Status");
  // Reserves room for every source row plus 64 more. Each currency also adds one summary row.
  out->reserve(static_cast<std::size_t>(rs->recordCount()) + 64);
  const QString valueFormat = UserContext::instance().ValueFormat();
  try {
    // An empty result has both bof and eof set and is left unmoved.
    if (!rs->bof() || !rs->eof()) rs->moveFirst();
    std::vector<kv::Value> row(fCount);
    // Rows are grouped by consecutive equal Ccy values, so the result must arrive ordered by
    // currency. A currency that appears in two separate runs gets two groups.
    while (!rs->eof()) {
      kv::Currency recalc{}, sum{};
      std::int32_t count = 0;
      setNumTable(NumTable() + 1);
      const std::int32_t key = fieldOrZero(rs, iCcy).toInt32();
      while (!rs->eof() && fieldOrZero(rs, iCcy).toInt32() == key) {
        const kv::Value volume = fieldOrZero(rs, iVolume);
        // A row with isCom 2 is not a deal: its volume becomes the recalc amount, and a later such
        // row in the same group overwrites it. All other rows become detail rows and count toward
        // the total.
        if (fieldOrZero(rs, iIsCom).toInt32() == 2) {
          recalc = volume.toCurrency();
        } else {
          ++count;
          sum = sum + volume.toCurrency();
          std::fill(row.begin(), row.end(), kv::Value::null());
          row[fConfTime] = fieldOrZero(rs, iDealTime);
          row[fCaption] = kv::Value(key);
          row[fTicketNum] = fieldOrZero(rs, iTicket);
          row[fDealerName] = fieldOrZero(rs, iDealer);
          row[fBankName] = fieldOrZero(rs, iBank);
          row[fDealType] = fieldOrZero(rs, iType);
          row[fVolume] = volume;
          row[fSummary] = kv::Value(false);
          row[fTCID] = fieldOrZero(rs, iTCID);
          row[fStatus] = fieldOrZero(rs, iStatus);
          out->appendRow(row);
        }
        rs->moveNext();
      }
      kv::Currency added{};
      // Example: deals 100 and -250 plus an isCom-2 row of 40. With fillWithRecalc_ set, the total
      // is -150 + 40 = -110 and the dealer cell reads "Recalc: 40". Without it, the total is -150.
      // A group with no deals keeps its summary only with fillWithRecalc_; otherwise the table
      // counter is undone and no row is added.
      if (fillWithRecalc_) {
        added = recalc;
      } else if (count == 0) {
        setNumTable(NumTable() - 1);
        continue;
      }
      const kv::Currency total = sum + added;
      std::fill(row.begin(), row.end(), kv::Value::null());
      row[fCaption] = kv::Value(key);
      if (fillWithRecalc_) row[fDealerName] = kv::Value(QStringLiteral("Recalc: ") + kv::formatValue(kv::Value(recalc), valueFormat));
      row[fVolume] = kv::Value(total);
      row[fDeals] = kv::Value(count);
      // On a summary row, the TicketNum field holds the deal count; UnboundChangeData shows
      // "Summary" in its place.
      row[fTicketNum] = kv::Value(count);
      row[fTotal] = kv::Value(total);
      row[fSummary] = kv::Value(true);
      // Negative totals are flagged here for the "NegSumm" format condition that RebindTable
      // bolds.
      row[fNegSumm] = kv::Value(total.scaled < 0);
      out->appendRow(row);
      setNumDeal(NumDeal() + count);
    }
  } catch (const kv::AutomationError& e) {
    // The fill stops at a row it cannot take (a total beyond the range of an amount):
    // the rows so far are shown, then the error.
    fillStopped(e);
  }
  // Runs after a stopped fill as well, so the rows added so far are kept.
  finishFill();
}

// --- grid ----------------------------------------------------------------------------------

void CurrencyPosition::RebindTable() {
  // Without a grid there is nothing to bind. Without an open recordset, the item count is zero.
  if (!mainTable_) return;
  if (!mainRecordset_) mainRecordset_ = Recordset::create();  // an empty recordset that is not open
  const View mode = settings_.DisplaySetting;
  const bool open = mainRecordset_->state() == adStateOpen;
  applyDisplayFilter(mode, open);
  mainTable_->setItemCount(open ? mainRecordset_->recordCount() : 0);
  FormatValue();
  Utils::FillCurrencyValueList(column(QStringLiteral("Caption")));

  kv::Steps steps;
  const auto bold = [&](bool on) {
    for (const char* key : {"NegSumm", "Summ"})
      steps([&] { mainTable_->fmtConditions().item(QString::fromLatin1(key)).formatStyle().setFontBold(on); });
  };
  const auto summaryColumns = {"Caption", "Total", "Deals"};
  const auto detailColumns = {"TicketNum", "ConfTime", "DealerName", "DealType", "BankName", "Volume"};
  // Summary mode shows only the totals, without bold or grouping. Detail and All show the deal
  // columns in bold, grouped by currency. Any other mode leaves column visibility as it was.
  if (mode == vwSummary) {
    showColumns(steps, summaryColumns, true);
    showColumns(steps, detailColumns, false);
    bold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, summaryColumns, false);
    showColumns(steps, detailColumns, true);
    bold(true);
    groupByCaption(steps);
  }
  // Rows start expanded only when AutoExpand is on.
  mainTable_->rebind(!settings_.AutoExpand);
}

void CurrencyPosition::FormatValue() {
  // Only the two amount columns take the user's value format.
  setColumnFormats({QStringLiteral("Volume"), QStringLiteral("Total")}, UserContext::instance().ValueFormat());
}

void CurrencyPosition::ReNewFControl() {
  // A single value date is used, so the end date box stays off along with netting, date type,
  // loro/nostro and local TCID.
  enableSlots({slotStartDate, slotRelative, slotDealType, slotPair, slotCurrency, slotCounterparty, slotDealer,
               slotCategory, slotDesk, slotClient},
              true);
  enableSlots({slotEndDate, slotNetting, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  showEnabledSlots();
}

// --- cells ------------------------------------------------------------------------------------

void CurrencyPosition::UnboundChangeData(RowValues& values) {
  // Only summary rows are rewritten: the ticket cell reads "Summary" and the counterparty cell
  // shows the deal count.
  if (!currentRowIsSummary()) return;
  kv::Steps steps;
  steps([&] { setCell(values, "TicketNum", kv::Value(QStringLiteral("Summary"))); });
  steps([&] {
    setCell(values, "BankName",
            kv::Value(QStringLiteral("Deals: ") + mainRecordset_->value(QStringLiteral("Deals")).toString()));
  });
}

kv::Value CurrencyPosition::FitchData(int colIndex, const kv::Value& rowBookmark) {
  // Only the BankName column gets a value: "Deals: n" on a summary row and the stored bank field
  // on a deal row. Every other column gets an empty value.
  return fetchCell(colIndex, rowBookmark, [&](const UnboundCell& cell) -> kv::Value {
    if (!cell.is("BankName")) return {};
    return cell.summary ? kv::Value(QStringLiteral("Deals: ") + fieldAt(cell.bookmark, "Deals").toString())
                        : fieldAt(cell.bookmark, "BankName");
  });
}

}  // namespace kv::analysis::views
