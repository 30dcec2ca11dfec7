/*
 * Builds the Depo Position grid from the rows of cnt_DepoPosition. PrepQuery stores the date range
 * and the currency, dealer and common filters for the server under owner code 5. FillViewRecordset
 * hands foldGroupDays lambdas that read a deal with its currency and day, open a currency, add a
 * deal, close a day, and close a currency. Closing a day writes a day row with its averaged rates,
 * and closing a currency writes a summary row. Each of these rows carries in CurrentFilter the
 * condition that selects its deals in the detail.
 */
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

// These are positions in the row vector and follow the field order of RenewRecordset one to one,
// because appendRow takes the values by position; a new field must go into both lists at the same
// place.
enum Field {
  fDate, fPosition, fARGive, fARTGive, fGiven, fARTake, fARTTake, fTaken, fDeals, fCaption, fSummary, fNegSumm,
  fCurrentFilter, fInterest, fROGiven, fROTake, fCount
};

const DetailLink kDetailLink{dvCurrencyPair, DetailLink::ResultCopy, "Bank1ID=''"};

// Deposit kinds (DepoType) that count as roll-overs.
constexpr int kRollOver = 2;
// Given deals count both kinds as roll-over; taken deals count only kRollOver.
constexpr int kLongDeposit = 4;

}  // namespace

DepoPosition::DepoPosition(QObject* parent)
    : ViewBase(parent),
      query_table_(dayViewQueryValues(false, false, false)) {
  setApp_Name(QStringLiteral("Depo Position"));
  // The rows recordset exists from construction on, before any binding or run.
  RenewRecordset();
}

bool DepoPosition::has(Family family) const { return family == Family::Attributes || ViewBase::has(family); }

const DetailLink* DepoPosition::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------

void DepoPosition::SetUtil(EventClass* util) {
  util_ = util;
  SetupViewColumns();
  bindDayView("Position");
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

void DepoPosition::ReNewFControl() { showDayViewSlots(slotCurrency, false, false, Utils::GetCustomEditValue()); }

// --- run -------------------------------------------------------------------------

void DepoPosition::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  prepDateRange(owner, 2, f.ValDate, f.ValLong, f.EndDate, f.EndLong);
  s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner);
  prepDealers(owner);
  prepCommonFilters(owner);
}

// --- rows --------------------------------------------------------------------------

void DepoPosition::RenewRecordset() {
  // Numeric fields are fixed-length and may be Null; the caption, flag and filter fields are
  // unspecified.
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
  // NumDeal restarts at 0 and grows by each currency's deal count in endGroup; startGroup raises
  // NumTable by one per currency.
  setNumDeal(0);
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  const auto idx = [&](const char* name) { return rs->fieldIndex(QString::fromLatin1(name)); };
  const int iCcy = idx("Ccy"), iValDate = idx("ValDate"), iVolume = idx("Volume"), iRate = idx("Rate"),
            iDuration = idx("Duration"), iType = idx("DepoType"), iInterest = idx("Interest");
  out->reserve(static_cast<std::size_t>(rs->recordCount()) / 4 + 64);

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
  kv::Value volume, rate, duration, interest;  // of the current deal
  int type = 0;
  Sums day, group;
  // Rate sums of the day's deals given (s1..s3) and taken (s4..s6).
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0;
  std::vector<kv::Value> row(fCount);
  const auto put = [&](const Sums& s) {
    row[fGiven] = kv::Value(s.given);
    row[fTaken] = kv::Value(s.taken);
    // Given volumes are negative, so this sum is the net position: given -400 and taken 150 give
    // -250.
    row[fPosition] = kv::Value(s.given + s.taken);
    row[fInterest] = kv::Value(s.interest);
    row[fROGiven] = kv::Value(s.roGiven);
    row[fROTake] = kv::Value(s.roTake);
    row[fDeals] = kv::Value(s.deals);
  };
  const auto read = [&] {
    volume = fieldOrZero(rs, iVolume);
    rate = fieldOrZero(rs, iRate);
    duration = fieldOrZero(rs, iDuration);
    type = fieldOrZero(rs, iType).toInt16();
    interest = fieldOrZero(rs, iInterest);
    // The day is the whole part of the date serial, so deals on one date at different times fall
    // into the same day.
    return GroupDay{fieldOrZero(rs, iCcy).toInt32(), std::floor(fieldOrZero(rs, iValDate).toDate().serial)};
  };
  const auto startGroup = [&](std::int32_t) {
    setNumTable(NumTable() + 1);
    // A new currency starts with empty day sums, empty currency sums and zero rate sums.
    group = day = Sums{};
    s1 = s2 = s3 = s4 = s5 = s6 = 0;
  };
  const auto addRow = [&] {
    ++day.deals;
    const kv::Currency amount = volume.toCurrency();
    const double v = volume.toDouble(), r = rate.toDouble(), t = duration.toDouble();
    // The sign of the volume decides the side; a zero volume counts as taken and still adds a
    // deal.
    if (v < 0) {
      day.given = day.given + amount;
      // Given sums use magnitudes. For example, -100 at 5 for 10 days and -300 at 3 for 30 days
      // give s1 = 1400, s2 = 32000 and s3 = 10000, so ARGive = |1400 / -400| = 3.5 and ARTGive =
      // 32000 / 10000 = 3.2.
      s1 += std::fabs(v * r);
      s2 += std::fabs(v) * r * t;
      s3 += std::fabs(v) * t;
      if (type == kRollOver || type == kLongDeposit) day.roGiven = day.roGiven + amount;
    } else {
      day.taken = day.taken + amount;
      // Taken volumes are not negative here, so no magnitude is taken.
      s4 += v * r;
      s5 += v * r * t;
      s6 += v * t;
      if (type == kRollOver) day.roTake = day.roTake + amount;
    }
    day.interest = day.interest + interest.toCurrency();
  };
  const auto endDay = [&](std::int32_t ccy, double d) {
    // The row is reset to Null so that NegSumm and any rate left unwritten stay Null in a day row.
    std::fill(row.begin(), row.end(), kv::Value::null());
    row[fCaption] = kv::Value(ccy);
    row[fDate] = kv::Value(kv::Date::fromSerial(d));
    put(day);
    // A rate whose divisor is zero is not written.
    if (day.given.scaled != 0) row[fARGive] = kv::Value(std::fabs(s1 / day.given.toDouble()));
    if (s3 != 0) row[fARTGive] = kv::Value(s2 / s3);
    if (day.taken.scaled != 0) row[fARTake] = kv::Value(s4 / day.taken.toDouble());
    if (s6 != 0) row[fARTTake] = kv::Value(s5 / s6);
    row[fSummary] = kv::Value(false);
    // The detail applies this condition to show the row's deals: those of its value day and its
    // currency.
    row[fCurrentFilter] =
        kv::Value(dayFilter(QStringLiteral("ValDate"), d) + QStringLiteral(" AND Ccy = ") + QString::number(ccy));
    out->appendRow(row);
    // The day's amounts go into the currency sums before the day sums and the rate sums restart
    // for the next day.
    group.add(day);
    day = Sums{};
    s1 = s2 = s3 = s4 = s5 = s6 = 0;
  };
  const auto endGroup = [&](std::int32_t ccy) {
    // A summary row has no date and no average rates.
    std::fill(row.begin(), row.end(), kv::Value::null());
    row[fCaption] = kv::Value(ccy);
    put(group);
    row[fSummary] = kv::Value(true);
    // NegSumm marks a currency whose net position is below zero.
    row[fNegSumm] = kv::Value((group.given + group.taken).scaled < 0);
    row[fCurrentFilter] = kv::Value(QStringLiteral("Ccy = ") + QString::number(ccy));
    out->appendRow(row);
    // The deal count rises only when a currency closes, so after a stopped fill it counts only the
    // currencies that closed.
    setNumDeal(NumDeal() + static_cast<int>(group.deals));
  };
  try {
    foldGroupDays(rs, read, startGroup, addRow, endDay, endGroup);
  } catch (const kv::AutomationError& e) {
    // A total beyond the range of an amount ends the fill: the days and groups so
    // far are shown, then the error.
    fillStopped(e);
  }
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void DepoPosition::RebindTable() { rebindByCurrency({"Date", "ARGive", "ARTGive", "ARTake", "ARTTake"}); }

// The six amount columns take the user's value format.
void DepoPosition::FormatValue() {
  setColumnFormats({QStringLiteral("Given"), QStringLiteral("Taken"), QStringLiteral("Position"),
                    QStringLiteral("RO_Given"), QStringLiteral("RO_Take"), QStringLiteral("Interest")},
                   UserContext::instance().ValueFormat());
}

// The four average-rate columns take the user's rate format.
void DepoPosition::FormatRate() {
  setColumnFormats({QStringLiteral("ARGive"), QStringLiteral("ARTGive"), QStringLiteral("ARTake"),
                    QStringLiteral("ARTTake")},
                   UserContext::instance().RateFormat());
}

}  // namespace kv::analysis::views
