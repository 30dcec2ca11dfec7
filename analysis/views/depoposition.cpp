#include "analysis/views/depoposition.h"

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
    {"Position", "Position", "Position", true, 2},
    {"ARGive", "AvRateGive", "ARGive", true, 2},
    {"ARTGive", "AvRateGiveTime", "ARTGive", true, 2},
    {"Given", "Given", "Given", true, 2},
    {"ARTake", "AvRateTake", "ARTake", true, 2},
    {"ARTTake", "AvRateTakeTime", "ARTTake", true, 2},
    {"Taken", "Take", "Taken", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
    {"RO_Given", "RO Given", "RO_Given", true, 2},
    {"RO_Take", "RO Take", "RO_Take", true, 2},
    {"Interest", "Interest", "Interest", true, 2},
};

enum Field {
  fDate, fPosition, fARGive, fARTGive, fGiven, fARTake, fARTTake, fTaken, fDeals, fCaption, fSummary, fNegSumm,
  fCurrentFilter, fInterest, fROGiven, fROTake, fCount
};

const DetailLink kDetailLink{dvCurrencyPair, DetailLink::ResultCopy, "Bank1ID=''"};

// Deposit kinds (DepoType) that count as roll-overs.
constexpr int kRollOver = 2;
constexpr int kLongDeposit = 4;

}  // namespace

DepoPosition::DepoPosition(QObject* parent)
    : ViewBase(parent),
      query_table_({
          QueryValue::relative(),
          QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                            &FilterValues::StValDate, &FilterValues::StValLong, true),
          QueryValue::dates(QStringLiteral("EndDate"), &FilterValues::EndDate, &FilterValues::EndLong,
                            &FilterValues::StEndDate, &FilterValues::StEndLong, false),
          QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
          QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
          QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
          QueryValue::list(QStringLiteral("Client"), &FilterValues::Client, &FilterValues::stClient),
      }) {
  setApp_Name(QStringLiteral("Depo Position"));
  RenewRecordset();
}

bool DepoPosition::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* DepoPosition::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------

void DepoPosition::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_DetailWindow"), true);
  setToolVisible(QStringLiteral("ID_Recalculate"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  Utils::FillParentPairControl(slots_[slotPair]);
  RefreshDirectory();
  ReNewFControl();
  InitQuPar(kAppliedQuery);
  kv::Steps steps;
  addFormatCondition(steps, "NegSumm", kv::widgets::coEqual, kv::Value(true), "NegSumm", true, 255);
  addFormatCondition(steps, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, 0xFF0000);
  addFormatCondition(steps, "Position", kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false, 255);
}

void DepoPosition::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumns& cols = mainTable_->columns();
  cols.item(QStringLiteral("Position")).setSortType(kv::widgets::stNumeric);
  mainTable_->sortKeys().add(cols.item(QStringLiteral("Date")).index(), kv::widgets::soAscending);
  cols.item(QStringLiteral("Caption")).setHasValueList(true);
}

// --- stored query and query panel -------------------------------------------------

void DepoPosition::RefreshDirectory() { fillPositionDirectories(true); }

void DepoPosition::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, false, false);
}

void DepoPosition::WriteQueryPar(const QString& filterName) {
  // The category choice is not stored, but the applied query keeps its twin.
  if (filterName == kAppliedQuery) filters_.StCategory = filters_.Category;
  ViewBase::WriteQueryPar(filterName);
}

void DepoPosition::ReNewFControl() {
  enableSlots({slotStartDate, slotEndDate}, true);
  setSlot(slotStartDate, "AllowAll", kv::Value(Utils::GetCustomEditValue()));
  setSlotCaption(slotStartDate, QStringLiteral("Start Value"));
  setSlotCaption(slotEndDate, QStringLiteral("End Value"));
  enableSlots({slotRelative, slotCurrency, slotCounterparty, slotDealer, slotCategory, slotDesk, slotClient}, true);
  enableSlots({slotNetting, slotDealType, slotPair, slotTypeDate, slotLoroNostro, slotLocalTCID}, false);
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  showEnabledSlots();
}

// --- run -------------------------------------------------------------------------

void DepoPosition::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  prepDateRange(owner, 2, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner);
  s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner);
  prepDealers(owner);
  s.SetBankFilter(bankFilter(f.Bank), owner);
  s.SetCategoryFilter(s.ResolveCategoryKeys(f.KeyArray), owner);
  s.SetDeskFilter(deskTable(), owner);
  s.SetFilterText(clientCondition(f.Client), owner, 5);
}

AsyncRun::Parameters DepoPosition::procedureParameters() {
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())},
          {QStringLiteral("@DateReport"), todayValue()}};
}

// --- rows --------------------------------------------------------------------------

void DepoPosition::RenewRecordset() {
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
      {"RO_Given", adCurrency, 8, fixed},
      {"RO_Take", adCurrency, 8, fixed},
  });
}

void DepoPosition::FillViewRecordset() {
  RenewRecordset();
  setNumDeal(0);
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = idx("Ccy"), iValDate = idx("ValDate"), iVolume = idx("Volume"), iRate = idx("Rate"),
            iDuration = idx("Duration"), iType = idx("DepoType"), iInterest = idx("Interest");
  out->reserve(static_cast<std::size_t>(rs->recordCount()) / 4 + 64);

  struct Deposit {
    std::int32_t ccy = 0;
    double day = 0;
    kv::Value volume, rate, duration, interest;
    int type = 0;
  } cur;
  bool more = false;
  const auto load = [&] {
    more = !rs->eof();
    if (!more) return;
    cur.ccy = fieldOrZero(rs, iCcy).toInt32();
    cur.day = std::floor(fieldOrZero(rs, iValDate).toDate().serial);
    cur.volume = fieldOrZero(rs, iVolume);
    cur.rate = fieldOrZero(rs, iRate);
    cur.duration = fieldOrZero(rs, iDuration);
    cur.type = fieldOrZero(rs, iType).toInt16();
    cur.interest = fieldOrZero(rs, iInterest);
  };
  // Amounts of one day or one currency.
  struct Sums {
    kv::Currency given{}, taken{}, roGiven{}, roTake{}, interest{};
    std::int64_t deals = 0;
    void add(const Sums& o) {
      given = given + o.given;
      taken = taken + o.taken;
      roGiven = roGiven + o.roGiven;
      roTake = roTake + o.roTake;
      interest = interest + o.interest;
      deals += o.deals;
    }
  };
  const auto put = [](std::vector<kv::Value>& row, const Sums& s) {
    row[fGiven] = kv::Value(s.given);
    row[fTaken] = kv::Value(s.taken);
    row[fPosition] = kv::Value(s.given + s.taken);
    row[fInterest] = kv::Value(s.interest);
    row[fROGiven] = kv::Value(s.roGiven);
    row[fROTake] = kv::Value(s.roTake);
    row[fDeals] = kv::Value(s.deals);
  };

  std::vector<kv::Value> row(fCount);
  try {
    if (!rs->bof() || !rs->eof()) rs->moveFirst();
    load();
    while (more) {
      const std::int32_t ccy = cur.ccy;
      Sums group;
      setNumTable(NumTable() + 1);
      while (more && cur.ccy == ccy) {
        const double day = cur.day;
        Sums d;
        // Rate sums of the deals given (s1..s3) and taken (s4..s6).
        double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0;
        while (more && cur.ccy == ccy && cur.day == day) {
          ++d.deals;
          const kv::Currency amount = cur.volume.toCurrency();
          const double v = cur.volume.toDouble(), r = cur.rate.toDouble(), t = cur.duration.toDouble();
          if (v < 0) {
            d.given = d.given + amount;
            s1 += std::fabs(v * r);
            s2 += std::fabs(v) * r * t;
            s3 += std::fabs(v) * t;
            if (cur.type == kRollOver || cur.type == kLongDeposit) d.roGiven = d.roGiven + amount;
          } else {
            d.taken = d.taken + amount;
            s4 += v * r;
            s5 += v * r * t;
            s6 += v * t;
            if (cur.type == kRollOver) d.roTake = d.roTake + amount;
          }
          d.interest = d.interest + cur.interest.toCurrency();
          rs->moveNext();
          load();
        }
        std::fill(row.begin(), row.end(), kv::Value::null());
        row[fCaption] = kv::Value(ccy);
        row[fDate] = kv::Value(kv::Date::fromSerial(day));
        put(row, d);
        // A rate whose divisor is zero is not written.
        if (d.given.scaled != 0) row[fARGive] = kv::Value(std::fabs(s1 / d.given.toDouble()));
        if (s3 != 0) row[fARTGive] = kv::Value(s2 / s3);
        if (d.taken.scaled != 0) row[fARTake] = kv::Value(s4 / d.taken.toDouble());
        if (s6 != 0) row[fARTTake] = kv::Value(s5 / s6);
        row[fSummary] = kv::Value(false);
        row[fCurrentFilter] =
            kv::Value(dayFilter(QStringLiteral("ValDate"), day) + QStringLiteral(" AND Ccy = ") + QString::number(ccy));
        out->appendRow(row);
        group.add(d);
      }
      std::fill(row.begin(), row.end(), kv::Value::null());
      row[fCaption] = kv::Value(ccy);
      put(row, group);
      row[fSummary] = kv::Value(true);
      row[fNegSumm] = kv::Value((group.given + group.taken).scaled < 0);
      row[fCurrentFilter] = kv::Value(QStringLiteral("Ccy = ") + QString::number(ccy));
      out->appendRow(row);
      setNumDeal(NumDeal() + static_cast<int>(group.deals));
    }
  } catch (const kv::AutomationError& e) {
    logFillError(e);
  }
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void DepoPosition::RebindTable() {
  if (!mainTable_) return;
  const View mode = settings_.DisplaySetting;
  const bool open = mainRecordset_ && mainRecordset_->state() == adStateOpen;
  if (mainRecordset_) applyDisplayFilter(mode, open);
  FormatValue();
  FormatRate();
  Utils::FillCurrencyValueList(column(QStringLiteral("Caption")));
  kv::Steps steps;
  steps([&] { mainTable_->setItemCount(open ? mainRecordset_->recordCount() : 0); });
  const auto bold = [&](bool on) {
    for (const char* key : {"NegSumm", "Summ"})
      steps([&] { mainTable_->fmtConditions().item(QString::fromLatin1(key)).formatStyle().setFontBold(on); });
  };
  const auto dayColumns = {"Date", "ARGive", "ARTGive", "ARTake", "ARTTake"};
  if (mode == vwSummary) {
    showColumns(steps, {"Caption"}, true);
    showColumns(steps, dayColumns, false);
    bold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, {"Caption"}, false);
    showColumns(steps, dayColumns, true);
    bold(true);
    groupByCaption(steps);
  }
  mainTable_->rebind(!settings_.AutoExpand);
}

void DepoPosition::FormatValue() {
  setColumnFormats({QStringLiteral("Given"), QStringLiteral("Taken"), QStringLiteral("Position"),
                    QStringLiteral("RO_Given"), QStringLiteral("RO_Take"), QStringLiteral("Interest")},
                   UserContext::instance().ValueFormat());
}

void DepoPosition::FormatRate() {
  setColumnFormats({QStringLiteral("ARGive"), QStringLiteral("ARTGive"), QStringLiteral("ARTake"),
                    QStringLiteral("ARTTake")},
                   UserContext::instance().RateFormat());
}

}  // namespace kv::analysis::views
