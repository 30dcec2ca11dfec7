/*
 * cnt_CashFlow is a native procedure that turns foreign-exchange and deposit deals into cash flows
 * per currency and value day. cashFlowBody reads the call's parameters, and cashFlowDealsQuery
 * builds the deal SELECT from the user's stored filters (report day, dealers, LORO/NOSTRO,
 * roll-overs, and a per-leg date and currency test). That query is run, and cashFlowRows splits
 * each deal into signed flows with DealReader. It drops flows failing the same LegFilter,
 * optionally nets them per counterparty, and writes one row per currency and day plus a summary
 * row per currency. The result sets come back as the flow rows first and the deals second, and the
 * body is registered once via call_once.
 */
#include "database/procedures_cashflow.h"

#include <QSet>

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

#include "automation/error.h"
#include "database/dealfilter.h"
#include "database/filterstate.h"
#include "database/procedures.h"

namespace kv::db {

using kv::ado::ProcedureContext;
using kv::ado::ProcedureDefinition;
using kv::ado::RecordsetPtr;

namespace {

// Deal types that give cash flows, with their PureDealType codes.
constexpr int kSpotType = 2, kOutrightType = 4, kSwapType = 8, kDepositType = 16;
// A deposit with this DepoType is dropped from the query unless @R1 is 2.
constexpr int kRollOver = 2;  // DepoType of a roll-over deposit

// The kinds of flow, one group of columns each.
enum Kind { kSpot, kOutright, kSwap, kDeposit, kInterest, kKinds };

// The deal fields of result set 2: those of the detail window first, then what the
// flows are made of.
const char* const kDealFields =
    "t.DealID AS TradeID, t.TicketNum, t.TCID, t.Bank1ID, t.PureDealType, t.DealType, t.Ccy1ID AS Ccy1, "
    "t.Ccy2ID AS Ccy2, t.Volume1, t.ExchRate1, t.DepoRate, t.ExchRate2, t.ValDateP1C1, t.ValDateP2C1, t.Status, "
    "t.ConfTime, t.DealTime, t.DealerID, t.CounterPartyID, t.VolumeP1C2, t.VolumeP2C1, t.VolumeP2C2, "
    "t.ValDateP1C2, t.ValDateP2C2, t.DepoType";

// Which flows count: value dates in the stored range, currencies in the stored list.
struct LegFilter {
  // These are inclusive day serials. An empty optional leaves that side of the range open.
  std::optional<std::int32_t> from, to;  // day serials, inclusive
  // An empty set lets every currency through.
  QSet<std::int32_t> currencies;         // empty: every currency
  // When this is false, cashFlowDealsQuery adds no per-leg SQL condition at all.
  bool restricts() const { return from || to || !currencies.isEmpty(); }
  // Both bounds are inclusive. For example, with from = 100 and to = 105, day 105 passes and day
  // 106 fails before the currency is even checked.
  bool passes(std::int32_t ccy, std::int32_t day) const {
    if (from && day < *from) return false;
    if (to && day > *to) return false;
    return currencies.isEmpty() || currencies.contains(ccy);
  }
};

// The date range is stored range 2 of the user and owner. Null or empty bound texts leave that
// bound open.
LegFilter legFilter(const FilterState& fs, const QString& user, int owner) {
  LegFilter f;
  if (const auto range = fs.dates(user, owner, 2)) {
    // toDate().day() turns the stored date into the same day serial that DealReader::day yields,
    // so the bounds and the flows compare directly.
    if (!range->from.isNull() && !range->from.isEmpty()) f.from = range->from.toDate().day();
    if (!range->to.isNull() && !range->to.isEmpty()) f.to = range->to.toDate().day();
  }
  // Ids are trimmed and parsed as integers, and entries that do not parse are skipped.
  for (const FilterState::Item& it : fs.list(user, owner, FilterList::Currency)) {
    bool ok = false;
    const int id = it.id.trimmed().toInt(&ok);
    if (ok) f.currencies.insert(id);
  }
  // A non-empty stored list with no parseable id still has to restrict. An empty set would instead
  // mean every currency.
  if (f.currencies.isEmpty() && !fs.list(user, owner, FilterList::Currency).empty()) f.currencies.insert(-1);  // none matches
  return f;
}

// The SQL form of LegFilter on one leg.
QString legSql(const LegFilter& f, const char* ccy, const char* date, std::vector<kv::Value>& values) {
  // Both columns must be non-null, mirroring DealReader, which drops a leg whose currency or date
  // is Null. Bound values are appended in the order their placeholders appear, so the caller must
  // join the fragments in the same order it called this.
  QStringList parts;
  parts << QStringLiteral("%1 IS NOT NULL AND %2 IS NOT NULL").arg(QLatin1String(ccy), QLatin1String(date));
  // Bounds go back from day serials to ISO date text via isoDate for comparison with the stored
  // date columns.
  const auto dayText = [](std::int32_t day) { return isoDate(kv::Value(kv::Date::fromSerial(day))); };
  if (f.from) {
    parts << QStringLiteral("%1 >= ?").arg(QLatin1String(date));
    values.emplace_back(dayText(*f.from));
  }
  if (f.to) {
    parts << QStringLiteral("%1 <= ?").arg(QLatin1String(date));
    values.emplace_back(dayText(*f.to));
  }
  if (!f.currencies.isEmpty()) {
    QStringList marks;
    QList<std::int32_t> ids = f.currencies.values();
    // Sorting makes the same currency set always produce the same SQL text and bind order.
    std::sort(ids.begin(), ids.end());
    for (std::int32_t id : ids) {
      marks << QStringLiteral("?");
      values.emplace_back(id);
    }
    parts << QStringLiteral("%1 IN (%2)").arg(QLatin1String(ccy), marks.join(QStringLiteral(", ")));
  }
  return parts.join(QStringLiteral(" AND "));
}

// One flow of a deal.
struct Flow {
  // This is the currency id from Ccy1ID or Ccy2ID.
  std::int32_t ccy;
  // This is the value day as a day serial.
  std::int32_t day;
  Kind kind;
  // The sign decides the side: Row::addKind books a negative amount as a sell and a zero or
  // positive one as a buy.
  std::int64_t amount;  // scaled by 10^4
};

// Checked sums: an amount beyond the 64-bit fixed-point range is an error, never a
// wrapped figure.
void addTo(std::int64_t& sum, std::int64_t amount) {
  // __builtin_add_overflow reports overflow instead of wrapping, and the whole call then fails
  // with an Overflow error.
  if (__builtin_add_overflow(sum, amount, &sum))
    throw kv::AutomationError(kv::err::Overflow, QStringLiteral("cnt_CashFlow: a sum of amounts is too large."));
}

// Sell and buy are kept apart per kind and for the day. deals counts the deals with at least one
// flow in this row.
struct Row {
  std::array<std::int64_t, kKinds> sell{}, buy{};
  std::int64_t dailySell = 0, dailyBuy = 0;
  std::int64_t deals = 0;

  // Amounts are routed by sign. For example, -300 goes to sell[k] and +300 to buy[k].
  void addKind(Kind k, std::int64_t amount) { addTo(amount < 0 ? sell[k] : buy[k], amount); }
  void addDaily(std::int64_t amount) { addTo(amount < 0 ? dailySell : dailyBuy, amount); }
  // deals is deliberately not summed, because the currency summary takes its count from
  // currencyDeals. Summing would count a deal once for every day it touches.
  void add(const Row& o) {
    for (int k = 0; k < kKinds; ++k) {
      addTo(sell[k], o.sell[k]);
      addTo(buy[k], o.buy[k]);
    }
    addTo(dailySell, o.dailySell);
    addTo(dailyBuy, o.dailyBuy);
  }
  // Sell amounts are negative, so the net is their sum. For example, dailySell -500 and dailyBuy
  // 300 give -200.
  std::int64_t daily() const {
    std::int64_t d = dailySell;
    addTo(d, dailyBuy);
    return d;
  }
};

using RowKey = std::pair<std::int32_t, std::int32_t>;  // currency, value day

// This is the netting bucket: flows of one counterparty in one currency on one value day.
struct GroupKey {
  std::int64_t counterparty;
  std::int32_t ccy, day;
  bool operator==(const GroupKey&) const = default;
};
// The hash mixes the counterparty with the currency and day packed into 64 bits. Equal keys give
// equal hashes, as unordered_map requires.
struct GroupHash {
  std::size_t operator()(const GroupKey& k) const {
    std::uint64_t h = static_cast<std::uint64_t>(k.counterparty) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.ccy)) << 32 | static_cast<std::uint32_t>(k.day)) +
         0x7F4A7C15ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// Reads a deal's fields by column; Null gives nothing.
struct DealReader {
  // This holds a reference, so the reader must not outlive the recordset it reads.
  const RecordsetPtr& rs;
  // Column indices are looked up once in the constructor, not for every row.
  int cType, cCcy1, cCcy2, cV1, cV12, cV21, cV22, cD11, cD12, cD21, cD22, cCp;

  explicit DealReader(const RecordsetPtr& r)
      : rs(r),
        cType(col("PureDealType")), cCcy1(col("Ccy1")), cCcy2(col("Ccy2")), cV1(col("Volume1")),
        cV12(col("VolumeP1C2")), cV21(col("VolumeP2C1")), cV22(col("VolumeP2C2")), cD11(col("ValDateP1C1")),
        cD12(col("ValDateP1C2")), cD21(col("ValDateP2C1")), cD22(col("ValDateP2C2")), cCp(col("CounterPartyID")) {}

  int col(const char* name) const { return rs->fieldIndex(QString::fromLatin1(name)); }
  std::optional<std::int64_t> integer(kv::ado::Bookmark b, int c) const {
    if (rs->isNullAt(b, c)) return std::nullopt;
    return rs->valueAt(b, c).toInt64();
  }
  std::optional<std::int64_t> amount(kv::ado::Bookmark b, int c) const {
    if (rs->isNullAt(b, c)) return std::nullopt;
    // The amount is the currency value's scaled integer, at the same 10^4 scale as Flow::amount.
    return rs->valueAt(b, c).toCurrency().scaled;
  }
  std::optional<std::int32_t> day(kv::ado::Bookmark b, int c) const {
    if (rs->isNullAt(b, c)) return std::nullopt;
    return rs->valueAt(b, c).toDate().day();
  }

  // The flows of one deal, in leg order.
  void flows(kv::ado::Bookmark b, std::vector<Flow>& out) const {
    // The vector is cleared because cashFlowRows reuses one vector for every deal.
    out.clear();
    const auto type = integer(b, cType);
    const auto ccy1 = integer(b, cCcy1), ccy2 = integer(b, cCcy2);
    const auto leg = [&](const std::optional<std::int64_t>& ccy, int amountCol, int dayCol, Kind kind) {
      const auto a = amount(b, amountCol);
      const auto d = day(b, dayCol);
      // A leg is produced only when its currency, amount and date are all non-null. Otherwise it
      // is silently skipped.
      if (ccy && a && d) out.push_back({static_cast<std::int32_t>(*ccy), *d, kind, *a});
    };
    // A deal with a Null PureDealType yields no flows and therefore no rows or deal counts.
    if (!type) return;
    switch (*type) {
      // Spot and outright each give the two near legs, one per currency, booked under their own
      // kind.
      case kSpotType:
      case kOutrightType: {
        const Kind k = *type == kSpotType ? kSpot : kOutright;
        leg(ccy1, cV1, cD11, k);
        leg(ccy2, cV12, cD12, k);
        break;
      }
      // A swap gives four flows: the near and far legs in both currencies, all under kSwap.
      case kSwapType:
        leg(ccy1, cV1, cD11, kSwap);
        leg(ccy2, cV12, cD12, kSwap);
        leg(ccy1, cV21, cD21, kSwap);
        leg(ccy2, cV22, cD22, kSwap);
        break;
      // A deposit gives only Ccy1 flows. For example, a principal of -1,000,000 on the start day
      // and a maturity volume of 1,005,000 give -1,000,000 and +1,000,000 under kDeposit, plus
      // 1,005,000 + (-1,000,000) = 5,000 under kInterest.
      case kDepositType: {
        const auto principal = amount(b, cV1);
        leg(ccy1, cV1, cD11, kDeposit);
        const auto end = day(b, cD21);
        if (ccy1 && principal && end) {
          // The principal comes back at maturity; the rest of the maturity flow is
          // the interest.
          out.push_back({static_cast<std::int32_t>(*ccy1), *end, kDeposit, -*principal});
          // Without a maturity volume, the principal still returns but no interest flow is
          // written.
          if (const auto maturity = amount(b, cV21)) {
            std::int64_t interest = *maturity;
            addTo(interest, *principal);
            out.push_back({static_cast<std::int32_t>(*ccy1), *end, kInterest, interest});
          }
        }
        break;
      }
      // Other types produce nothing. The query already restricts deals to types 2, 4, 8 and 16.
      default:
        break;
    }
  }
};

// This wraps a scaled amount back into a Currency value for an adCurrency field.
kv::Value money(std::int64_t scaled) { return kv::Value(kv::Currency::fromScaled(scaled)); }

// Result set 1 from the deals of result set 2.
RecordsetPtr cashFlowRows(const RecordsetPtr& deals, const LegFilter& filter, bool netting,
                          const std::atomic<bool>* cancelled) {
  const DealReader reader(deals);
  // The std::map key is ordered by currency and then day, which the running Cumulated total and
  // the per-currency summary below depend on.
  std::map<RowKey, Row> rows;
  std::map<std::int32_t, std::int64_t> currencyDeals;
  std::unordered_map<GroupKey, std::array<std::int64_t, kKinds>, GroupHash> groups;
  std::vector<Flow> flows;
  std::vector<RowKey> keys;
  std::vector<std::int32_t> ccys;
  long n = 0;
  for (kv::ado::Bookmark b : deals->visibleRows()) {
    // Cancellation is polled only every 4096 deals, to keep the atomic load out of the inner loop.
    if ((++n & 4095) == 0 && cancelled && cancelled->load())
      throw kv::AutomationError(-2147217842, QStringLiteral("Operation cancelled."));
    reader.flows(b, flows);
    // Non-counting flows are removed first, so a deal with no flow left adds neither rows nor
    // counts.
    std::erase_if(flows, [&](const Flow& f) { return !filter.passes(f.ccy, f.day); });
    if (flows.empty()) continue;
    // A deal counts once per row and once per currency.
    keys.clear();
    ccys.clear();
    for (const Flow& f : flows) {
      const RowKey k{f.ccy, f.day};
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      if (std::find(ccys.begin(), ccys.end(), f.ccy) == ccys.end()) ccys.push_back(f.ccy);
    }
    for (const RowKey& k : keys) ++rows[k].deals;
    for (std::int32_t c : ccys) ++currencyDeals[c];
    // Netting applies only when @N1 is 2 and the deal has a counterparty. Deals without one are
    // booked gross even in netting mode.
    const auto counterparty = netting ? reader.integer(b, reader.cCp) : std::nullopt;
    for (const Flow& f : flows) {
      if (counterparty) {
        // Netted flows wait in their group and reach the rows only after every deal has been read.
        addTo(groups[GroupKey{*counterparty, f.ccy, f.day}][f.kind], f.amount);
      } else {
        Row& r = rows[{f.ccy, f.day}];
        r.addKind(f.kind, f.amount);
        r.addDaily(f.amount);
      }
    }
  }
  // Netted groups: per type for the type columns, over all types for the day.
  for (const auto& [key, sums] : groups) {
    Row& r = rows[{key.ccy, key.day}];
    std::int64_t day = 0;
    for (int k = 0; k < kKinds; ++k) {
      if (sums[k] != 0) r.addKind(static_cast<Kind>(k), sums[k]);
      addTo(day, sums[k]);
    }
    // The day's sell or buy side gets the group's total over all kinds, so opposite kinds also
    // cancel there.
    if (day != 0) r.addDaily(day);
  }

  RecordsetPtr out = kv::ado::Recordset::create();
  using kv::ado::adCurrency;
  const int fixed = kv::ado::adFldFixed | kv::ado::adFldIsNullable;
  out->appendField(QStringLiteral("Ccy"), kv::ado::adInteger, 4, fixed);
  // ValDate alone is nullable in practice, because summary rows carry a Null date.
  out->appendField(QStringLiteral("ValDate"), kv::ado::adDate, 8, kv::ado::adFldIsNullable);
  // These names must match the push order in write below: four daily columns, then net, sell and
  // buy for each kind, with Deposit_Give as the sell side and Deposit_Take as the buy side, then
  // Take, Return and Interest.
  for (const char* name : {"Daily", "Daily_Sell", "Daily_Buy", "Cumulated", "Spot", "Spot_Sell", "Spot_Buy", "Outright",
                           "Outright_Sell", "Outright_Buy", "Swap", "Swap_Sell", "Swap_Buy", "Deposit", "Deposit_Give",
                           "Deposit_Take", "Take", "Return", "Interest"})
    out->appendField(QString::fromLatin1(name), adCurrency, 8, fixed);
  out->appendField(QStringLiteral("Deals"), kv::ado::adInteger, 4, fixed);
  out->appendField(QStringLiteral("Summary"), kv::ado::adInteger, 4, fixed);
  out->open();
  // The reservation covers one row per currency and day plus one summary row per currency.
  out->reserve(rows.size() + currencyDeals.size());

  const auto write = [&](std::int32_t ccy, const kv::Value& day, const Row& r, std::int64_t cumulated,
                         std::int64_t deals, int summary) {
    std::vector<kv::Value> v;
    // This is 2 key columns + 19 money columns + Deals + Summary = 23.
    v.reserve(23);
    v.emplace_back(ccy);
    v.push_back(day);
    // The net per kind is computed with a checked addition, like every other sum.
    const auto net = [](std::int64_t a, std::int64_t b) {
      addTo(a, b);
      return a;
    };
    v.push_back(money(r.daily()));
    v.push_back(money(r.dailySell));
    v.push_back(money(r.dailyBuy));
    v.push_back(money(cumulated));
    for (Kind k : {kSpot, kOutright, kSwap, kDeposit}) {
      v.push_back(money(net(r.sell[k], r.buy[k])));
      v.push_back(money(r.sell[k]));
      v.push_back(money(r.buy[k]));
    }
    v.push_back(money(r.sell[kInterest]));  // Take: interest paid
    v.push_back(money(r.buy[kInterest]));   // Return: interest received
    v.push_back(money(net(r.sell[kInterest], r.buy[kInterest])));
    v.emplace_back(static_cast<std::int32_t>(deals));
    v.emplace_back(std::int32_t(summary));
    out->appendRow(v);
  };

  // Rows of one currency are consecutive in the map, so the inner loop handles one currency. For
  // example, EUR days with daily -200 and then +50 get Cumulated -200 and then -150.
  for (auto it = rows.begin(); it != rows.end();) {
    const std::int32_t ccy = it->first.first;
    Row total;
    std::int64_t cumulated = 0;
    for (; it != rows.end() && it->first.first == ccy; ++it) {
      addTo(cumulated, it->second.daily());
      total.add(it->second);
      write(ccy, kv::Value(kv::Date::fromSerial(it->first.second)), it->second, cumulated, it->second.deals, 0);
    }
    // The summary row has a Null date and Summary 2. It carries the currency's totals, the final
    // running total, and the number of distinct deals from currencyDeals.
    write(ccy, kv::Value::null(), total, cumulated, currencyDeals[ccy], 2);
  }
  // The cursor is left on the first row when any exist.
  if (out->recordCount() > 0) out->moveFirst();
  return out;
}

void cashFlowBody(ProcedureContext& ctx) {
  const QString user = ctx.param(QStringLiteral("@UserName")).toStringOr();
  const kv::Value dateReport = ctx.param(QStringLiteral("@DateReport"));
  // Only the value 2 switches each option on: @R1 includes roll-overs and @N1 nets per
  // counterparty. Any other value, including the default 0, leaves it off.
  const bool rollovers = ctx.param(QStringLiteral("@R1")).toInt32() == 2;
  const bool netting = ctx.param(QStringLiteral("@N1")).toInt32() == 2;
  const int owner = ctx.param(QStringLiteral("@ownID")).toInt32();
  const PositionQuery q = cashFlowDealsQuery(ctx.db(), user, owner, dateReport, rollovers);
  RecordsetPtr deals = ctx.query(q.sql, q.values);
  ctx.checkCancelled();
  // The same stored leg filter is applied again per flow. The SQL keeps deals with at least one
  // counting flow, and this step drops their other flows.
  RecordsetPtr rows = cashFlowRows(deals, legFilter(FilterState(ctx.db()), user, owner), netting, ctx.cancelFlag());
  ctx.checkCancelled();
  // The deals go back to their first row before being handed out as result set 2.
  if (deals->recordCount() > 0) deals->moveFirst();
  // The order is fixed: the flow rows are result set 1 and the deals result set 2.
  ctx.addResult(rows);
  ctx.addResult(deals);
}

// Native bodies are registered when this file is linked into a process.
const bool kRegistered = [] {
  // Registration runs at static initialisation. call_once in registerCashFlowProcedures makes any
  // later call a no-op.
  registerCashFlowProcedures();
  return true;
}();

}  // namespace

// The SELECT and its bound values are built in parallel: each w.add call carries the values for
// its own placeholders.
PositionQuery cashFlowDealsQuery(sqlite3* db, const QString& user, int owner, const kv::Value& dateReport,
                                 bool withRollovers) {
  const FilterState fs(db);
  DealFilterOptions options;
  // With this off, the currency list is not tested on the deal as a whole but on each leg, in the
  // leg condition below.
  options.currencyOnDeal = false;  // the currency list applies to each flow
  Where w = dealFilter(fs, user, owner, options);
  // The report-day condition applies to t.DealTime with @DateReport.
  addReportDay(w, QStringLiteral("t.DealTime"), dateReport);
  // The dealers report hands its dealers over as a condition only.
  const SqlCondition dealers = fs.conditionSql(user, owner, 1, QStringLiteral("t"));
  if (!dealers.isEmpty()) w.add(QStringLiteral("(%1)").arg(dealers.sql), dealers.values);
  // The stored LORO/NOSTRO codes are each bound as a separate parameter.
  const std::vector<int> nostro = fs.nostro(user, owner);
  if (!nostro.empty()) {
    QStringList marks;
    std::vector<kv::Value> v;
    for (int code : nostro) {
      marks << QStringLiteral("?");
      v.emplace_back(code);
    }
    w.add(QStringLiteral("t.LoroNostro IN (%1)").arg(marks.join(QStringLiteral(", "))), std::move(v));
  }
  // Deposits are kept unless their DepoType, with Null read as 0, equals kRollOver. Every other
  // type passes this test.
  if (!withRollovers) w.add(QStringLiteral("(t.PureDealType <> 16 OR COALESCE(t.DepoType, 0) <> ?)"), {kv::Value(kRollOver)});
  // Only the four types that DealReader turns into flows are selected.
  w.add(QStringLiteral("t.PureDealType IN (2, 4, 8, 16)"));
  const LegFilter legs = legFilter(fs, user, owner);
  if (legs.restricts()) {
    // A deal is listed when one of its flows counts.
    std::vector<kv::Value> v;
    // The four calls must stay in the order of %1..%4 below, because each appends its bound values
    // to v in sequence.
    const QString near1 = legSql(legs, "t.Ccy1ID", "t.ValDateP1C1", v);
    const QString near2 = legSql(legs, "t.Ccy2ID", "t.ValDateP1C2", v);
    const QString far1 = legSql(legs, "t.Ccy1ID", "t.ValDateP2C1", v);
    const QString far2 = legSql(legs, "t.Ccy2ID", "t.ValDateP2C2", v);
    // The type guards mirror DealReader: the second near leg for spot, outright and swap, the
    // first far leg for swap and deposit, and the second far leg for swap only.
    w.add(QStringLiteral("((%1) OR (t.PureDealType IN (2, 4, 8) AND %2) OR (t.PureDealType IN (8, 16) AND %3) OR "
                         "(t.PureDealType = 8 AND %4))")
              .arg(near1, near2, far1, far2),
          std::move(v));
  }
  PositionQuery q;
  // Deals come out ordered by DealID, so result set 2 has a stable order.
  q.sql = QStringLiteral("SELECT %1 FROM Tickets t WHERE %2 ORDER BY t.DealID").arg(QLatin1String(kDealFields), w.sql());
  q.values = w.values;
  return q;
}

void registerCashFlowProcedures() {
  static std::once_flag once;
  // The native body is bound to the name cnt_CashFlow used in the definition below.
  std::call_once(once, [] { kv::ado::Catalogue::registerNative(QStringLiteral("cnt_CashFlow"), cashFlowBody); });
}

std::vector<ProcedureDefinition> cashFlowProcedures() {
  // Registration happens before the definition is returned, so installing the definition always
  // finds the native body. The kRegistered reference keeps the static initialiser part of the
  // build.
  registerCashFlowProcedures();
  (void)kRegistered;
  ProcedureDefinition d;
  d.name = QStringLiteral("cnt_CashFlow");
  // @UserName must be sent. @DateReport may be Null. @R1 and @N1 default to 0 (no roll-overs, no
  // netting). @ownID defaults to kCashFlowOwner.
  d.parameters = {inParameter("@UserName", kv::ado::adVarWChar, {}, 50),
                  inParameter("@DateReport", kv::ado::adDate, kv::Value::null()),
                  inParameter("@R1", kv::ado::adSmallInt, kv::Value(std::int16_t(0))),
                  inParameter("@N1", kv::ado::adSmallInt, kv::Value(std::int16_t(0))),
                  inParameter("@ownID", kv::ado::adInteger, kv::Value(std::int32_t(kCashFlowOwner)))};
  // native marks the body as the registered C++ function instead of SQL text.
  d.native = true;
  return {d};
}

}  // namespace kv::db
