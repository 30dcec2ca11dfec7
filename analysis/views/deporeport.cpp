/*
 * Builds the Depo Report grid from rows the server has already summed. PrepQuery stores the date
 * range, currency, attribute, dealer, bank, category and desk filters under the view's owner code.
 * StartAnalyser then runs the procedure synchronously on the user context's shared connection.
 * runProcedure keeps the first result set as the rows and the second as the deals for the detail,
 * and reads the currency and deal counts from the third. FillViewRecordset turns each result row
 * into one grid row with typed values, a caption, a summary flag and a detail filter.
 * GetDetRecForPrint builds a copy of the detail sorted by Ccy, with a header row for each caption.
 */
#include "analysis/views/deporeport.h"

#include <cmath>

#include "ado/command.h"
#include "analysis/control/utils.h"
#include "analysis/views/rowfilter.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency", "Caption", false, 0},
    {"Date", "Date", "Date", true, 2},
    {"Position", "Position", "Position", true, 2},
    {"PositionRate", "Position Rate", "PositionRate", true, 2},
    {"PositionRateT", "Rate With Taxe", "PositionRateT", true, 2},
    {"Given", "Given", "Given", true, 2},
    {"ARGive", "AvRate Give", "ARGive", true, 2},
    {"ARTGive", "AvRate Give With Tax", "ARTGive", true, 2},
    {"Taken", "Taken", "Taken", true, 2},
    {"ARTake", "AvRate Take", "ARTake", true, 2},
    {"ARTTake", "AvRate Take With Tax", "ARTTake", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
    {"GiveInterest", "Give Interest", "GiveInterest", true, 2},
    {"TakeInterest", "Take Interest", "TakeInterest", true, 2},
    {"Interest", "Interest", "Interest", true, 2},
};

// These are positions in the row vector, in the field order of RenewRecordset one to one, because
// rows are appended by position; a new field must go into both lists at the same place.
enum Field {
  fDate, fPosition, fARGive, fARTGive, fGiven, fARTake, fARTTake, fTaken, fDeals, fCaption, fSummary, fNegSumm,
  fCurrentFilter, fInterest, fPositionRate, fPositionRateT, fGiveInterest, fTakeInterest, fCount
};

// Result columns copied as they are, and their fields.
struct Copied {
  const char* column;
  Field field;
  DataType type;
};
const Copied kCopied[] = {
    {"Pozition", fPosition, adCurrency},          {"PozitionRate", fPositionRate, adDouble},
    {"PozitionRateT", fPositionRateT, adDouble},  {"Given", fGiven, adCurrency},
    {"ARGive", fARGive, adDouble},                {"ARTGive", fARTGive, adDouble},
    {"Taken", fTaken, adCurrency},                {"ARTake", fARTake, adDouble},
    {"ARTTake", fARTTake, adDouble},              {"Deals", fDeals, adBigInt},
    {"Interest", fInterest, adCurrency},          {"GiveInterest", fGiveInterest, adCurrency},
    {"TakeInterest", fTakeInterest, adCurrency},
};

const DetailLink kDetailLink{dvDepoOnly, DetailLink::SecondResultSet, "Bank1ID=''"};

// adBigInt truncates toward zero, so 7.9 becomes 7; any type other than the two named here becomes
// a double.
kv::Value typed(const kv::Value& v, DataType type) {
  switch (type) {
    case adCurrency: return kv::Value(v.toCurrency());
    case adBigInt: return kv::Value(static_cast<std::int64_t>(v.toDouble()));
    default: return kv::Value(v.toDouble());
  }
}

}  // namespace

DepoReport::DepoReport(QObject* parent)
    : ViewBase(parent), query_table_(withoutValues(dayViewQueryValues(false, false, false), {"Client"})) {
  setApp_Name(QStringLiteral("Depo Report"));
  RenewRecordset();
}

bool DepoReport::has(Family family) const {
  return family == Family::Attributes || family == Family::DetRecForPrint || ViewBase::has(family);
}

const DetailLink* DepoReport::detailLink() const { return &kDetailLink; }

QString DepoReport::runFailureText(RunFailure where, const kv::AutomationError& e) const {
  // A failure during the fill is reported with the StartAnalyser text; the other stages keep the
  // base text.
  return where == RunFailure::Fill ? startAnalyserFailureText(e) : ViewBase::runFailureText(where, e);
}

AsyncRun::Parameters DepoReport::procedureParameters() {
  // Only the user name goes to the procedure; the date range and the other filters are set in
  // PrepQuery under kOwner.
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())}};
}

// --- binding -------------------------------------------------------------------

void DepoReport::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  bindDayView("Position");
  // The tax tool is hidden in this window.
  setToolVisible(QStringLiteral("ID_WithTaxe"), false);
}

void DepoReport::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  cols.item(QStringLiteral("Position")).setSortType(kv::widgets::stNumeric);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- query panel -----------------------------------------------------------------

void DepoReport::RefreshDirectory() { fillPositionDirectories(true); }

void DepoReport::ReNewFControl() {
  // The start date is always enabled, and its AllowAll setting follows the custom edit value.
  slots_[slotStartDate].Enabled = true;
  setSlot(slotStartDate, "AllowAll", kv::Value(Utils::GetCustomEditValue()));
  enableSlots({slotEndDate, slotRelative, slotCurrency, slotCounterparty, slotDealer, slotCategory, slotDesk}, true);
  enableSlots({slotNetting, slotDealType, slotPair, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  // The attribute slot is offered only when attributes exist.
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  setSlotCaption(slotStartDate, QStringLiteral("Start Date"));
  setSlotCaption(slotEndDate, QStringLiteral("End Date"));
  // The slots are shown last, after all enabling and captions are set.
  showEnabledSlots();
}

void DepoReport::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, false, false);
}

void DepoReport::WriteQueryPar(const QString& filterName) {
  // The category choice itself is not stored; only the applied query keeps it, in StCategory.
  if (filterName == kAppliedQuery) filters_.StCategory = filters_.Category;
  ViewBase::WriteQueryPar(filterName);
}

// --- run -------------------------------------------------------------------------

void DepoReport::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  prepDateRange(owner, 1, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner);
  // The dealers reach the server as the condition alone.
  prepDealerCondition(owner);
  s.SetBankFilter(bankFilter(f.Bank), owner);
  // The category keys are resolved by the server filters before they are set.
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), owner);
  s.SetDeskFilter(deskTable(), owner);
}

void DepoReport::StartAnalyser() {
  if (!prepareRun()) return;
  // A failed or empty run leaves no result, and ShowQueryResult runs in either case.
  if (!runProcedure()) resultRecordset_ = nullptr;
  ShowQueryResult();
}

bool DepoReport::runProcedure() {
  // Both results are cleared first. When the rows set is empty, its clone stays in
  // resultRecordset_, and StartAnalyser clears it.
  resultRecordset_ = nullptr;
  resultDeals_ = nullptr;
  RecordsetPtr first;
  try {
    Command cmd;
    cmd.setCommandType(adCmdStoredProc);
    cmd.setCommandText(procedureName());
    cmd.setActiveConnection(UserContext::instance().Connection());
    // The parameter list is fetched from the server first, so that each value can be set by its
    // name.
    cmd.parameters().refresh();
    for (const auto& [name, value] : procedureParameters()) cmd.parameters()[name].setValue(value);
    first = cmd.execute();
    if (!first || first->state() != adStateOpen) return false;
    resultRecordset_ = first->clone();
    // A rows set without records ends the run as one without rows.
    if (resultRecordset_->recordCount() == 0) return false;
  } catch (const kv::AutomationError& e) {
    kv::Steps()([&] {
      MessageReporter::instance().ShowError(QStringLiteral("Error Return Information. Error number: %1\r%2")
                                                .arg(e.number())
                                                .arg(e.description()));
    });
    resultRecordset_ = nullptr;
    return false;
  }
  // The deposits and the counts: a missing set or count leaves -1.
  setNumTable(-1);
  setNumDeal(-1);
  // Each step runs on its own: a failure in one still lets the later ones run and keeps the values
  // already set.
  kv::Steps steps;
  RecordsetPtr deals, counts;
  steps([&] { deals = first->nextRecordset(); });
  steps([&] {
    if (deals && deals->state() == adStateOpen) resultDeals_ = deals->clone();
  });
  steps([&] {
    // The counts come in the third set, after the deals; without a deals set, none is read.
    if (deals) counts = deals->nextRecordset();
  });
  steps([&] {
    if (!counts || counts->state() != adStateOpen || (counts->bof() && counts->eof())) return;
    // Only the first row of the counts set is read.
    counts->moveFirst();
    const kv::Value ccys = counts->value(QStringLiteral("CcyCount"));
    // A Null or Empty count keeps its -1.
    if (!ccys.isNull() && !ccys.isEmpty()) setNumTable(ccys.toInt32());
    const kv::Value dealCount = counts->value(QStringLiteral("DealCount"));
    if (!dealCount.isNull() && !dealCount.isEmpty()) setNumDeal(dealCount.toInt32());
  });
  return true;
}

// --- rows --------------------------------------------------------------------------

void DepoReport::RenewRecordset() {
  const int fixed = adFldFixed | adFldIsNullable;
  const int plain = adFldUnspecified;
  mainRecordset_ = openRecordset({
      {"Date", adDate, 8, fixed},
      {"Position", adCurrency, 8, fixed},
      {"ARGive", adDouble, 8, fixed},
      {"ARTGive", adDouble, 8, fixed},
      {"Given", adCurrency, 8, fixed},
      {"ARTake", adDouble, 8, fixed},
      {"ARTTake", adDouble, 8, fixed},
      {"Taken", adCurrency, 8, fixed},
      {"Deals", adBigInt, 8, fixed},
      {"Caption", adVariant, 0, plain},
      {"Summary", adBoolean, 0, plain},
      {"NegSumm", adBoolean, 0, plain},
      {"CurrentFilter", adVariant, 0, plain},
      {"Interest", adCurrency, 8, fixed},
      {"PositionRate", adDouble, 8, fixed},
      {"PositionRateT", adDouble, 8, fixed},
      {"GiveInterest", adCurrency, 8, fixed},
      {"TakeInterest", adCurrency, 8, fixed},
  });
}

void DepoReport::FillViewRecordset() {
  RenewRecordset();
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  std::vector<kv::Value> row(fCount);
  // A row that cannot be taken ends the run as a failed one (no rows shown).
  const int iCcy = rs->fieldIndex(QStringLiteral("Ccy")), iDate = rs->fieldIndex(QStringLiteral("ODate")),
            iSummary = rs->fieldIndex(QStringLiteral("Summary"));
  std::vector<int> copied;
  for (const Copied& c : kCopied) copied.push_back(rs->fieldIndex(QString::fromLatin1(c.column)));
  // Each field of the row vector is written for every result row, so no value carries over from
  // the previous row.
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    const kv::Value ccy = fieldOrZero(rs, iCcy);
    const double day = std::floor(fieldOrZero(rs, iDate).toDate().serial);
    row[fCaption] = ccy;
    row[fDate] = kv::Value(kv::Date::fromSerial(day));
    for (std::size_t i = 0; i < copied.size(); ++i)
      row[kCopied[i].field] = typed(fieldOrZero(rs, copied[i]), kCopied[i].type);
    // A Summary of 2 marks the currency's total row; any other value marks a day row.
    const bool summary = fieldOrZero(rs, iSummary).toInt32() == 2;
    row[fSummary] = kv::Value(summary);
    const QString byCcy = QStringLiteral("Ccy = ") + ccy.toString();
    if (summary) {
      // A total row is marked negative when its position is below zero; a day row never is.
      row[fNegSumm] = kv::Value(row[fPosition].toCurrency() < kv::Currency{});
      row[fCurrentFilter] = kv::Value(byCcy);
    } else {
      // The deals of the row's trade day, whatever their time of day.
      row[fNegSumm] = kv::Value(false);
      row[fCurrentFilter] = kv::Value(byCcy + QStringLiteral(" AND ") + dayFilter(QStringLiteral("ODate"), day));
    }
    out->appendRow(row);
  }
  finishFill();
}

kv::ado::RecordsetPtr DepoReport::GetDetRecForPrint() {
  RecordsetPtr copy = Recordset::create();
  RecordsetPtr det = detRecordset_;
  kv::Steps steps;
  // fields stays 0 without a detail set, so the copy then has only Summary and no rows.
  int fields = 0;
  steps([&] {
    if (!det) return;
    fields = det->fieldCount();
    for (int i = 0; i < fields; ++i) {
      const QString name = det->fieldName(i);
      try {
        copy->appendField(name, det->fieldType(i), 0, adFldIsNullable);
      } catch (const kv::AutomationError&) {
        // A field whose type the copy cannot take is kept as a Variant field.
        copy->appendField(name, adVariant, 0, adFldIsNullable);
      }
    }
  });
  steps([&] { copy->appendField(QStringLiteral("Summary"), adBoolean, 0, adFldUnspecified); });
  steps([&] { copy->open(); });
  steps([&] {
    if (!det || (det->bof() && det->eof())) return;
    std::vector<kv::Value> row(static_cast<std::size_t>(fields) + 1);
    // The detail's own cursor is moved through every row and left at its end.
    for (det->moveFirst(); !det->eof(); det->moveNext()) {
      for (int i = 0; i < fields; ++i) row[static_cast<std::size_t>(i)] = det->value(i);
      row.back() = kv::Value(false);
      copy->appendRow(row);
    }
  });
  // The copy is sorted by Ccy before any header is added.
  steps([&] { copy->setSort(QStringLiteral("Ccy")); });
  steps([&] {
    // A header row before the deposits of each currency text.
    const int caption = copy->fieldIndex(QStringLiteral("Caption"));
    const int summary = copy->fieldIndex(QStringLiteral("Summary"));
    if (caption < 0 || copy->recordCount() == 0) return;
    std::vector<kv::Value> headers;
    QString last;
    for (copy->moveFirst(); !copy->eof(); copy->moveNext()) {
      // Each caption is compared only with the one before it, so after the sort each run of one
      // caption yields one header: EUR, EUR, USD give two headers.
      const QString text = copy->value(caption).toStringOr();
      if (text != last) {
        last = text;
        headers.emplace_back(text);
      }
    }
    // A header row is Null except for its caption and a Summary of True.
    std::vector<kv::Value> row(static_cast<std::size_t>(copy->fieldCount()), kv::Value::null());
    for (const kv::Value& h : headers) {
      row[static_cast<std::size_t>(caption)] = h;
      row[static_cast<std::size_t>(summary)] = kv::Value(true);
      copy->appendRow(row);
    }
    // The copy is returned on its first row.
    copy->moveFirst();
  });
  return copy;
}

// --- grid ----------------------------------------------------------------------------

void DepoReport::RebindTable() { rebindSummaryRows(Utils::FillCurrencyValueList, {"Date"}, {"NegSumm", "Summ"}); }

// The three amount and three interest columns take the user's value format.
void DepoReport::FormatValue() {
  setColumnFormats({QStringLiteral("Given"), QStringLiteral("Taken"), QStringLiteral("Position"),
                    QStringLiteral("Interest"), QStringLiteral("GiveInterest"), QStringLiteral("TakeInterest")},
                   UserContext::instance().ValueFormat());
}

// The four average-rate columns and the two position-rate columns take the user's rate format.
void DepoReport::FormatRate() {
  setColumnFormats({QStringLiteral("ARGive"), QStringLiteral("ARTGive"), QStringLiteral("ARTake"),
                    QStringLiteral("ARTTake"), QStringLiteral("PositionRate"), QStringLiteral("PositionRateT")},
                   UserContext::instance().RateFormat());
}

}  // namespace kv::analysis::views
