/*
 * Builds and shows the Currency Pairs grid. The constructor declares the stored query values and
 * opens an empty MainRecordset. SetUtil binds the grid and the query panel in a fixed order, and
 * PrepQuery turns the panel's filter values into server filters under owner 2. After a run,
 * FillViewRecordset reads the result in slices of visible rows and folds consecutive rows with the
 * same PairCcy into one group. It writes each group's deal rows, then a summary row, into
 * MainRecordset, whose field order the Field enum mirrors. RebindTable shows summary or detail
 * columns by the display setting, and UnboundChangeData and FitchData turn the cells of summary
 * rows into labelled texts.
 */
#include "analysis/views/openposition.h"

#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <optional>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "widgets/reportgrid.h"

namespace kv::analysis::views {

using kv::analysisservices::UserContext;
using namespace kv::ado;

namespace {

// Shown in place of a text cell that is Null or empty, or whose column the result lacks; number
// cells get 0 in those cases instead.
const QString kError = QStringLiteral("<<Error>>");

// Grid columns and the MainRecordset field each one shows. SumCcy1 and SumCcy2 show the DealerName
// and BankName fields, where summary rows keep the pair's net amounts, so those two fields hold
// names on deal rows and numbers on summary rows.
const std::vector<ColumnSpec> kColumns = {
    {"TicketNum", "Ticket #", "TicketNum", true, 2},
    {"DealerName", "Dealers Name", "DealerName", true, 0},
    {"BankName", "Banks Name", "BankName", true, 0},
    {"BuyCcy1", "Buy Ccy1", "BuyCcy1", true, 2},
    {"SellCcy1", "Sell Ccy1", "SellCcy1", true, 2},
    {"SellRate", "Sell Rate", "SellRate", false, 2},
    {"DateVal1", "Value Date1", "ValueDate1", true, 1},
    {"Rate", "Rate", "Rate", true, 2},
    {"BuyCcy2", "Buy Ccy2", "BuyCcy2", true, 2},
    {"SellCcy2", "Sell Ccy2", "SellCcy2", true, 2},
    {"DateVal2", "Value Date2", "ValueDate2", true, 1},
    {"BuyRate", "Buy Rate", "BuyRate", false, 2},
    {"Caption", "Currency", "Caption", false, 0},
    {"SumCcy1", "Summary Ccy1", "DealerName", false, 2},
    {"SumCcy2", "Summary Ccy2", "BankName", false, 2},
    {"Summary", "Summary", "Summary", false, 0},
    {"TCID", "TCID", "TCID", false, 2},
    {"ConfTime", "ConfTime", "ConfTime", false, 0},
    {"Status", "Status", "Status", false, 0},
};

// MainRecordset fields, in order.
enum Field {
  // Indexes into the per-field vectors of FillViewRecordset and into a summary row. The order must
  // match the fields RenewRecordset opens, because rows are appended by position. fCount is the
  // field count, 17.
  fTicketNum, fDealerName, fBankName, fValueDate1, fValueDate2, fSellRate, fBuyRate, fBuyCcy1, fSellCcy1,
  fRate, fBuyCcy2, fSellCcy2, fCaption, fSummary, fTCID, fConfTime, fStatus, fCount
};

// A result column read a slice of rows at a time, each cell as the shared module
// reads it: Null (or a column that is missing) gives 0, or "<<Error>>" for the text
// columns; texts are trimmed.
struct Source {
  // Position of the column in the result, or -1 when fieldIndex did not find it; in that case load
  // fills every cell with missing().
  int index = -1;
  bool text = false;
  std::vector<kv::Value> cells;

  Source(const RecordsetPtr& rs, const char* name, bool isText = false)
      : index(rs->fieldIndex(QString::fromLatin1(name))), text(isText) {}
  // Text columns get "<<Error>>", all others a 32-bit 0.
  kv::Value missing() const { return text ? kv::Value(kError) : kv::Value(std::int32_t(0)); }
  // Overwrites cells with the values of count rows starting at rows, so cells[i] belongs to
  // rows[i] of the current slice only.
  void load(const RecordsetPtr& rs, const Bookmark* rows, std::size_t count) {
    cells.resize(count);
    if (index < 0) {
      std::fill(cells.begin(), cells.end(), missing());
      return;
    }
    // Equal texts of the slice come as one shared string: trimming a text that has
    // nothing to trim keeps it shared, and the rows store it once.
    rs->valuesAt(rows, count, index, cells.data());
    // Null and empty cells become missing(); other text cells lose leading and trailing white
    // space, and number cells stay as read.
    for (kv::Value& v : cells) {
      if (v.isNull() || v.isEmpty()) v = missing();
      else if (text) v = kv::Value(v.toString().trimmed());
    }
  }
  // Returns a reference so FillViewRecordset can move the cell out; a moved cell must not be read
  // again before the next load.
  kv::Value& operator[](std::size_t i) { return cells[i]; }
};

// Drops the time of day from a value date. Strings and dates go through the date's day; other
// values are taken as serial numbers and floored, so 45000.75 becomes the date of serial 45000.
kv::Value datePart(const kv::Value& v) {
  if (v.isString() || v.type() == kv::VarType::Date) return kv::Value(kv::Date::fromSerial(v.toDate().day()));
  return kv::Value(kv::Date::fromSerial(std::floor(v.toDouble())));
}

}  // namespace

OpenPosition::OpenPosition(QObject* parent)
    : ViewBase(parent),
      query_table_({
          QueryValue::relative(),
          QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                            &FilterValues::StValDate, &FilterValues::StValLong, true),
          QueryValue::dates(QStringLiteral("Value Date"), &FilterValues::EndDate, &FilterValues::EndLong,
                            &FilterValues::StEndDate, &FilterValues::StEndLong, false),
          QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
          QueryValue::list(QStringLiteral("Deal"), &FilterValues::Deal, &FilterValues::StDeal),
          QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
          QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
          QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair),
          QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting),
          QueryValue::categories(),
          QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus),
          QueryValue::list(QStringLiteral("Local TCID"), &FilterValues::TCID, &FilterValues::StTCID),
          QueryValue::list(QStringLiteral("Client"), &FilterValues::Client, &FilterValues::stClient),
      }) {
  // An empty MainRecordset exists from construction on, so RebindTable has a recordset to count
  // before any run.
  setApp_Name(QStringLiteral("Currency Pairs"));
  RenewRecordset();
}

bool OpenPosition::has(Family family) const {
  // Only these three families; unlike ProfitCurrency, ViewBase::has is not consulted.
  return family == Family::Attributes || family == Family::OPRecordset || family == Family::WithRecalc;
}

// --- binding -------------------------------------------------------------------

void OpenPosition::SetUtil(EventClass* util) {
  util_ = util;
  // The columns must exist before RebindTable, FormatValue and FormatRate look them up by key.
  SetupViewColumns();
  RebindTable();
  FormatValue();
  FormatRate();
  setToolVisible(QStringLiteral("ID_ShowTicket"), false);
  setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable);
  // The pair control is filled before InitQuPar, so the saved pair selection has entries to check.
  Utils::FillParentPairControl(slots_[slotPair]);
  // Loads the applied query into the panel; ReNewFControl then decides which slots are enabled and
  // shown.
  InitQuPar(kAppliedQuery);
  ReNewFControl();
  addSummaryConditions(nullptr);
}

void OpenPosition::SetupViewColumns() {
  setupColumns(kColumns);
  kv::widgets::GridColumn& caption = requireColumn(QStringLiteral("Caption"));
  // Deal rows are grouped by pair code and ordered by ticket within a pair.
  mainTable_->groups().add(caption.index(), kv::widgets::soAscending);
  mainTable_->sortKeys().add(requireColumn(QStringLiteral("TicketNum")).index(), kv::widgets::soAscending);
  // RebindTable fills this value list with pair texts, and FitchData reads it to name the
  // currencies of a summary row.
  caption.setHasValueList(true);
}

// --- stored query and query panel -------------------------------------------------

void OpenPosition::RefreshDirectory() {
  const Utils::State& u = Utils::state();
  fillDirectories({{slotDealer, true, &u.DealerList},
                   {slotCurrency, true, &u.CurrencyList},
                   {slotPair, true, &u.PairList},
                   {slotDesk, false, &u.DeskList},
                   {slotLocalTCID, true, &u.LocalTCIDList},
                   {slotAttributes, false, &u.AttributeList}});
}

void OpenPosition::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  // Each value goes into its control on its own: a control that refuses one keeps
  // the others.
  kv::Steps push;
  ReadQueryPar(nameFilter);
  FilterValues& f = filters_;
  // FilterLoading is raised only while the two date slots and the relative flag are set.
  Utils::state().FilterLoading = true;
  push([&] { setSlot(slotStartDate, "Relative", kv::Value(f.Relative)); });
  push([&] { setSlot(slotEndDate, "Relative", kv::Value(f.Relative)); });
  setSlotCaption(slotStartDate, QStringLiteral("Deal Date"));
  setSlotCaption(slotEndDate, QStringLiteral("Value Date"));
  push([&] { setSlot(slotStartDate, "RetDate", f.ValDate); });
  push([&] { setSlot(slotEndDate, "RetDate", f.EndDate); });
  push([&] { setSlot(slotRelative, "Text", kv::Value(f.Relative ? QStringLiteral("True") : QStringLiteral("False"))); });
  Utils::state().FilterLoading = false;
  // The deal type slot adds its own steps to the same sequence.
  pushDealTypeSlot(push);
  push([&] { setSlot(slotCounterparty, "Titul", kv::Value(Utils::GetListCaption(f.Bank))); });
  push([&] { setSlot(slotDealer, "ArrayChecked", f.Dealer); });
  push([&] { setSlot(slotPair, "ArrayChecked", f.Pair); });
  push([&] { setSlot(slotCategory, "Titul", kv::Value(Utils::GetKeyListCaption(f.KeyArray))); });
  push([&] { setSlot(slotDesk, "ArrayChecked", f.Status); });
  push([&] { setSlot(slotLocalTCID, "ArrayChecked", f.TCID); });
  push([&] { setSlot(slotAttributes, "TypeData", kv::Value(std::int32_t(2))); });
  push([&] { setSlot(slotAttributes, "ArrayChecked", f.Attributes); });
  push([&] { setSlot(slotClient, "ArrayChecked", f.Client); });
  enableUndo(nameFilter);
}

// --- run -------------------------------------------------------------------------

void OpenPosition::PrepQuery() {
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = kOwner;
  // Returns Null when either the date or its offset is missing. In relative mode the date is today
  // plus the offset in days; otherwise it is the stored date without its time.
  const auto dateOf = [&](const kv::Value& date, const kv::Value& offset) -> kv::Value {
    if (isNoDate(date) || isNoDate(offset)) return kv::Value::null();
    return f.Relative ? todayPlusDays(offset) : kv::Value(kv::Date::fromSerial(date.toDate().day()));
  };
  const kv::Value first = dateOf(f.ValDate, f.ValLong);
  const kv::Value second = dateOf(f.EndDate, f.EndLong);
  // Any date given sets both server filters, so a missing value date clears filter 2. With no date
  // at all, the deal date filter falls back to today.
  if (!first.isNull() || !second.isNull()) {
    s.SetDateFilter(first, first, owner, 1);
    s.SetDateFilter(second, second, owner, 2);
  } else {
    s.SetDateFilter(todayValue(), todayValue(), owner, 1);
    // The value date of an earlier run must not stay behind on the server.
    s.SetDateFilter(kv::Value::null(), kv::Value::null(), owner, 2);
  }
  prepDealers(owner);
  // An all-selected TCID list sends an empty value rather than the whole list.
  s.SetTCIDFilter(isAllList(f.TCID) ? kv::Value() : f.TCID, owner);
  s.SetDealTypeFilter(dealTypeBits(f.Deal), owner);
  s.SetPairFilter(checkedIds(slotPair, f.PairIDArray), owner);
  prepCommonFilters(owner);
}

// --- rows --------------------------------------------------------------------------

void OpenPosition::RenewRecordset() {
  // A fresh recordset: whoever still holds the previous rows keeps them intact.
  const int fixed = adFldFixed | adFldIsNullable;
  mainRecordset_ = openRecordset({
      {"TicketNum", adBigInt, 8, fixed},
      {"DealerName", adVariant, 0, 0},
      {"BankName", adVariant, 0, 0},
      {"ValueDate1", adDate, 0, 0},
      {"ValueDate2", adDate, 0, 0},
      {"SellRate", adDouble, 8, fixed},
      {"BuyRate", adDouble, 8, fixed},
      {"BuyCcy1", adCurrency, 8, fixed},
      {"SellCcy1", adCurrency, 8, fixed},
      {"Rate", adDouble, 8, fixed},
      {"BuyCcy2", adCurrency, 8, fixed},
      {"SellCcy2", adCurrency, 8, fixed},
      {"Caption", adVariant, 0, 0},
      {"Summary", adBoolean, 0, 0},
      {"TCID", adVariant, 0, 0},
      {"ConfTime", adDate, 0, 0},
      {"Status", adBigInt, 8, fixed},
  });
}

void OpenPosition::FillViewRecordset() {
  RenewRecordset();
  // rs is the last run's result, read only through its visible rows.
  RecordsetPtr rs = resultRecordset_;
  RecordsetPtr out = mainRecordset_;
  // ConfName and Bank1ID are the only text columns; their missing cells read "<<Error>>", every
  // other missing cell 0.
  Source pairCcy(rs, "PairCcy"), ticket(rs, "TicketNum"), confName(rs, "ConfName", true), bank(rs, "Bank1ID", true),
      rate(rs, "Rate"), tcid(rs, "TCID"), dealTime(rs, "DealTime"), status(rs, "Status"), volume(rs, "Volume"),
      volume2(rs, "Volume2"), valDate(rs, "ValDate"), valDate2(rs, "ValDate2");
  Source* const sources[] = {&pairCcy, &ticket,  &confName, &bank,    &rate,    &tcid,
                             &dealTime, &status, &volume,   &volume2, &valDate, &valDate2};
  // Bookmarks of the visible result rows, in order. Groups form from consecutive rows with equal
  // PairCcy, so a pair whose rows are not adjacent gets more than one group and summary row.
  const std::vector<Bookmark> rows = rs->visibleRows();
  // Leaves room beyond the deals for summary rows, one of which follows each group.
  out->reserve(rows.size() + 64);

  // The pair being folded and its sums.
  struct Group {
    std::int32_t pair = 0;
    // A sums the first amounts of selling deals (negative), B those of buying deals. C sums the
    // second amounts of buying deals, and D, a currency, those of selling deals.
    kv::Value A{std::int32_t(0)}, B{std::int32_t(0)}, C{std::int32_t(0)};
    kv::Currency D{};
    // RS and RB sum |first amount × rate| for selling and buying deals; they weight the average
    // rates.
    double RS = 0.0, RB = 0.0;
  };
  // Empty between groups; closeGroup resets it after writing the summary row.
  std::optional<Group> group;
  // The deal rows folded and not yet stored, field by field: stored in blocks, each
  // field's values in one pass.
  std::vector<std::vector<kv::Value>> F(fCount);
  // Rows actually written to out by storeDeals; summary rows are not counted.
  int deals = 0;
  // Stores the folded deal rows. A row that cannot be stored raises its error after the
  // rows before it are stored; those count as deals either way.
  const auto storeDeals = [&] {
    if (F.front().empty()) return;
    const int before = out->recordCount();
    // Runs even when appendColumns throws, so the rows it did write are counted and the pending
    // values are dropped rather than written twice.
    const auto done = qScopeGuard([&] {
      deals += out->recordCount() - before;
      for (auto& field : F) field.clear();
    });
    out->appendColumns(F);
  };
  // The group's summary row, after its deal rows.
  const auto closeGroup = [&] {
    // Pending deals go first, so the summary row lands after its group's deals.
    storeDeals();
    const Group& g = *group;
    std::vector<kv::Value> row(fCount, kv::Value::null());
    row[fSummary] = kv::Value(true);
    // Ticket -1 and Summary true mark the row as a summary; Caption keeps the pair code.
    row[fTicketNum] = kv::Value(std::int32_t(-1));
    row[fCaption] = kv::Value(g.pair);
    // Net amount of each currency is buys plus sells, e.g. B 500 and A -300 give net1 200.
    const kv::Value net1 = kv::add(g.B, g.A);
    const kv::Value net2 = kv::add(kv::Value(g.D), g.C);
    row[fDealerName] = net1;
    row[fBankName] = net2;
    // Net position rate, set only when both nets are non-zero: net1 200 and net2 -230 give 1.15.
    if (net1.toDouble() != 0 && net2.toDouble() != 0) row[fRate] = kv::Value(std::fabs(net2.toDouble() / net1.toDouble()));
    kv::Steps steps;
    // Weighted average sell rate: sells of -100 at 1.1 and -200 at 1.2 give RS 350 and A -300, so
    // SellRate is 1.1667. A pair without selling deals raises here; SellRate stays Null while the
    // later steps still run.
    steps([&] {
      if (g.A.toDouble() == 0) kv::raise(kv::err::DivisionByZero);
      row[fSellRate] = kv::Value(std::fabs(g.RS / g.A.toDouble()));
    });
    // Same for buys, with RB over B.
    steps([&] {
      if (g.B.toDouble() == 0) kv::raise(kv::err::DivisionByZero);
      row[fBuyRate] = kv::Value(std::fabs(g.RB / g.B.toDouble()));
    });
    // The amount fields of the summary row keep the group's totals.
    row[fSellCcy1] = g.A;
    row[fSellCcy2] = g.C;
    row[fBuyCcy1] = g.B;
    row[fBuyCcy2] = kv::Value(g.D);
    steps([&] { out->appendRow(row); });
    group.reset();
  };

  // Rows read per slice; each Source holds one slice at a time.
  constexpr std::size_t kSlice = 2048;
  // Shared values, pushed for the empty side of each deal and for its Summary flag.
  const kv::Value null = kv::Value::null(), detail(false);
  // NumTable counts groups: 1 for the first, and one more at each change of pair.
  setNumTable(1);
  try {
    for (std::size_t at = 0; at < rows.size(); at += kSlice) {
      const std::size_t count = std::min(kSlice, rows.size() - at);
      for (Source* s : sources) s->load(rs, rows.data() + at, count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t pair = pairCcy[i].toInt32();
        // A new pair closes the previous group first, which writes its pending deals and its
        // summary.
        if (group && group->pair != pair) {
          closeGroup();
          setNumTable(NumTable() + 1);
        }
        if (!group) group.emplace().pair = pair;
        Group& g = *group;
        // Everything that can fail comes before the row is added.
        kv::Value& r = rate[i];
        kv::Value& v1 = volume[i];
        kv::Value& v2 = volume2[i];
        // The sign of the first amount decides the side; an amount of 0 counts as buying.
        const bool selling = v1.toDouble() < 0;
        if (selling) {
          g.A = kv::add(g.A, v1);
          g.RS += std::fabs(v1.toDouble() * r.toDouble());
          // D is a currency sum, so the second amount is converted with toCurrency; C adds it as a
          // value.
          g.D = g.D + v2.toCurrency();
        } else {
          g.B = kv::add(g.B, v1);
          g.RB += std::fabs(v1.toDouble() * r.toDouble());
          g.C = kv::add(g.C, v2);
        }
        kv::Value date1 = datePart(valDate[i]);
        kv::Value date2 = datePart(valDate2[i]);
        // The slice's cells are not read again: they move into the rows.
        F[fTicketNum].push_back(std::move(ticket[i]));
        F[fDealerName].push_back(std::move(confName[i]));
        F[fBankName].push_back(std::move(bank[i]));
        F[fValueDate1].push_back(std::move(date1));
        F[fValueDate2].push_back(std::move(date2));
        F[fSellRate].push_back(null);
        F[fBuyRate].push_back(null);
        // A selling deal puts its first amount in SellCcy1 and its second in BuyCcy2, leaving
        // BuyCcy1 and SellCcy2 Null; a buying deal does the reverse. E.g. -100 and 110 give
        // SellCcy1 -100 and BuyCcy2 110.
        F[selling ? fBuyCcy1 : fSellCcy1].push_back(null);
        F[selling ? fSellCcy1 : fBuyCcy1].push_back(std::move(v1));
        F[fRate].push_back(std::move(r));
        F[selling ? fSellCcy2 : fBuyCcy2].push_back(null);
        F[selling ? fBuyCcy2 : fSellCcy2].push_back(std::move(v2));
        F[fCaption].push_back(kv::Value(pair));
        F[fSummary].push_back(detail);
        F[fTCID].push_back(std::move(tcid[i]));
        F[fConfTime].push_back(std::move(dealTime[i]));
        F[fStatus].push_back(std::move(status[i]));
      }
      // Each slice is written before the next load overwrites its cells; the open group itself may
      // go on into the next slice.
      storeDeals();
    }
    // The last group has no following pair to close it.
    if (group) closeGroup();
  } catch (const kv::AutomationError& e) {
    // A row that cannot be read ends the fill; the rows before it stay and are shown.
    try {
      // Deals folded before the failing row are still written; the open group gets no summary row.
      storeDeals();
      fillStopped(e);
    } catch (const kv::AutomationError& first) {
      fillStopped(first);  // an earlier row could not be stored
    }
  }
  setNumDeal(deals);
  finishFill();
}

// --- grid ----------------------------------------------------------------------------

void OpenPosition::RebindTable() {
  // Without a grid there is nothing to bind.
  if (!mainTable_) return;
  const View mode = settings_.DisplaySetting;
  if (!mainRecordset_) {
    mainTable_->setItemCount(0);
  } else {
    applyDisplayFilter(mode, true);
    // A recordset that is not open shows no rows.
    mainTable_->setItemCount(mainRecordset_->state() == adStateOpen ? mainRecordset_->recordCount() : 0);
  }
  // Pair texts for the Caption value list, which FitchData needs for summary texts.
  Utils::FillPairValueList(column(QStringLiteral("Caption")));
  FormatValue();
  FormatRate();

  kv::Steps steps;
  // Switches bold on the format condition keyed "Summ"; each switch is a step of its own.
  const auto summBold = [&](bool on) {
    steps([&] { mainTable_->fmtConditions().item(QStringLiteral("Summ")).formatStyle().setFontBold(on); });
  };
  const auto detailColumns = {"TicketNum", "DealerName", "BankName", "DateVal1", "DateVal2"};
  // Summary mode shows the pair and net columns, hides the deal columns and removes grouping.
  // Detail and all modes do the reverse and group by pair. Any other mode leaves the columns as
  // they were.
  if (mode == vwSummary) {
    showColumns(steps, {"Caption"}, true);
    steps([&] { requireColumn(QStringLiteral("Caption")).setColPosition(1); });
    showColumns(steps, {"SumCcy1", "SumCcy2"}, true);
    showColumns(steps, detailColumns, false);
    showColumns(steps, {"BuyRate"}, true);
    summBold(false);
    steps([&] { mainTable_->groups().clear(); });
  } else if (mode == vwDetail || mode == vwAll) {
    showColumns(steps, {"Caption", "SumCcy1", "SumCcy2"}, false);
    showColumns(steps, detailColumns, true);
    showColumns(steps, {"BuyRate", "SellRate"}, false);
    summBold(true);
    groupByCaption(steps);
  }
  mainTable_->rebind(!settings_.AutoExpand);
}

void OpenPosition::FormatValue() {
  setColumnFormats({QStringLiteral("SellCcy1"), QStringLiteral("SellCcy2"), QStringLiteral("BuyCcy1"),
                    QStringLiteral("BuyCcy2"), QStringLiteral("SumCcy1"), QStringLiteral("SumCcy2")},
                   UserContext::instance().ValueFormat());
}

void OpenPosition::FormatRate() {
  setColumnFormats({QStringLiteral("Rate"), QStringLiteral("SellRate"), QStringLiteral("BuyRate")},
                   UserContext::instance().RateFormat());
}

void OpenPosition::ReNewFControl() {
  enableSlots({slotStartDate, slotEndDate}, true);
  // The value date slot may offer All; this method does not set it on the deal date slot.
  setSlot(slotEndDate, "AllowAll", kv::Value(true));
  enableSlots({slotRelative, slotDealType, slotPair, slotCounterparty, slotDealer, slotCategory, slotDesk,
               slotLocalTCID, slotClient},
              true);
  enableSlots({slotNetting, slotCurrency, slotTypeDate, slotLoroNostro}, false);
  // Attributes only when there are attributes to choose.
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  showEnabledSlots();
}

// --- cells ---------------------------------------------------------------------------

void OpenPosition::UnboundChangeData(RowValues& values) {
  // Only summary rows get labelled texts; deal rows keep their cells.
  if (!currentRowIsSummary()) return;
  kv::Steps steps;
  const QString valueFormat = UserContext::instance().ValueFormat();
  const QString rateFormat = UserContext::instance().RateFormat();
  const auto put = [&](const char* key, const auto& make) { steps([&] { setCell(values, key, make()); }); };
  // Reads the current row of mainRecordset_, the row currentRowIsSummary tested.
  const auto field = [&](const char* name) { return mainRecordset_->value(QString::fromLatin1(name)); };
  put("TicketNum", [&] { return kv::Value(QStringLiteral("Summary")); });
  put("DealerName", [&] { return kv::Value(QStringLiteral("Ccy1: ") + kv::formatValue(field("DealerName"), valueFormat)); });
  put("BankName", [&] { return kv::Value(QStringLiteral("Ccy2: ") + kv::formatValue(field("BankName"), valueFormat)); });
  // The date cells of a summary row show the average rates in the rate format: DateVal1 the sell
  // rate, DateVal2 the buy rate.
  put("DateVal1", [&] { return kv::Value(QStringLiteral("Sell Rate: ") + kv::formatValue(field("SellRate"), rateFormat)); });
  put("DateVal2", [&] { return kv::Value(QStringLiteral("Buy Rate: ") + kv::formatValue(field("BuyRate"), rateFormat)); });
}

kv::Value OpenPosition::FitchData(int colIndex, const kv::Value& rowBookmark) {
  // Only DealerName and BankName cells are computed here; every other column gets an empty value.
  return fetchCell(colIndex, rowBookmark, [&](const UnboundCell& cell) -> kv::Value {
    const auto field = [&](const char* name) { return fieldAt(cell.bookmark, name); };
    // A summary cell names its currency of the pair before the net amount.
    const auto summaryText = [&](int part, const char* name) {
      kv::widgets::GridColumn* caption = column(QStringLiteral("Caption"));
      // Raises SubscriptOutOfRange when the Caption column is absent or its value list has no text
      // for the row's pair code.
      if (!caption) kv::raise(kv::err::SubscriptOutOfRange);
      const std::optional<QString> text = caption->valueList().textFor(field("Caption"));
      if (!text) kv::raise(kv::err::SubscriptOutOfRange);
      return kv::Value(Utils::GetPairPart(part, *text) + QStringLiteral(": ") +
                       kv::formatValue(field(name), UserContext::instance().ValueFormat()));
    };
    // On summary rows DealerName carries net1, labelled with the pair's first part; BankName
    // carries net2, labelled with the second.
    if (cell.is("DealerName")) return cell.summary ? summaryText(1, "DealerName") : field("DealerName");
    if (cell.is("BankName")) return cell.summary ? summaryText(2, "BankName") : field("BankName");
    return {};
  });
}

}  // namespace kv::analysis::views
