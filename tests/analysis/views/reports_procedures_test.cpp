// The procedures of the counterparty, broker and deposit reports on the worked-example
// database: which flows and sums each returns for the filter state of its owner code.

#include <gtest/gtest.h>

#include <cmath>

#include "ado/command.h"
#include "ado/connection.h"
#include "database/filterstate.h"
#include "database/procedures_reports.h"
#include "reportsfixture.h"
#include "support/valuelists.h"

using namespace kv::ado;
using namespace reportstest;
using kv::db::FilterList;

namespace {

// The user both in the connection string's User ID and in each call's @UserName; every filter the
// tests set is stored under this name.
const QString kUser = QStringLiteral("tester");

class ReportProceduresTest : public ::testing::Test {
 protected:
  // Each test opens its own connection and clears the stored filters of all three report owners,
  // so a filter left by an earlier test cannot change another test's rows.
  void SetUp() override {
    conn_.open(kv::db::connectionStringFor(reportsDatabase(QStringLiteral("reports_procs.db"))) +
               QStringLiteral(";User ID=") + kUser);
    for (int owner : {kv::db::kNettingOwner, kv::db::kBrokerPositionOwner, kv::db::kDepoReportOwner})
      state().clear(kUser, owner);
  }
  // Builds a new FilterState over conn_ on each call; tests set filters through it and then call
  // the procedures on that same connection.
  kv::db::FilterState state() { return kv::db::FilterState(conn_); }

  RecordsetPtr call(const char* proc) {
    Command c;
    c.setCommandType(adCmdStoredProc);
    c.setCommandText(QLatin1String(proc));
    c.setActiveConnection(&conn_);
    // The parameter collection is filled from the procedure's own definition before @UserName is
    // looked up by name.
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(kUser));
    return c.execute();
  }

  // Each row as "a:b:c" of the named columns; amounts rounded to cents.
  static QStringList rows(const RecordsetPtr& rs, std::initializer_list<const char*> cols) {
    QStringList out;
    // A missing, closed or empty recordset gives an empty list, so an expected empty list matches
    // a run with no rows.
    if (!rs || rs->state() != adStateOpen || rs->recordCount() == 0) return out;
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      QStringList cells;
      for (const char* c : cols) {
        const kv::Value v = rs->value(QLatin1String(c));
        // A Null cell reads "-", as in the broker rows for GBP, which has no USD value.
        if (v.isNull()) cells << QStringLiteral("-");
        else if (v.type() == kv::VarType::Double || v.type() == kv::VarType::Currency)
          cells << QString::number(std::round(v.toDouble() * 100) / 100, 'f', 2);
        else cells << v.toString();
      }
      out << cells.join(QLatin1Char(':'));
    }
    return out;
  }

  // Per counterparty and currency (or pair): the summed Volume (and Volume2) and the
  // tickets, in the procedure's order.
  static QStringList folded(const RecordsetPtr& rs, const char* group, bool withVolume2) {
    QStringList out;
    if (!rs || rs->state() != adStateOpen || rs->recordCount() == 0) return out;
    QString key;
    double v1 = 0, v2 = 0;
    QStringList tickets;
    const auto flush = [&] {
      // The key is empty only before the first row, because every built key contains a ':'; this
      // stops an empty line from being written first.
      if (key.isEmpty()) return;
      QString line = key + QLatin1Char(':') + QString::number(v1, 'f', 2);
      if (withVolume2) line += QLatin1Char(':') + QString::number(v2, 'f', 2);
      out << line + QLatin1Char(':') + tickets.join(QLatin1Char(','));
    };
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      const QString k = rs->value(QStringLiteral("CounterpartyID")).toString() + QLatin1Char(':') +
                        rs->value(QLatin1String(group)).toString();
      if (k != key) {
        flush();
        key = k;
        v1 = v2 = 0;
        tickets.clear();
      }
      // A Null volume adds 0, but the row's ticket is still listed, so a deal with no amount shows
      // only in the ticket list.
      v1 += rs->value(QStringLiteral("Volume")).toDoubleOr(0);
      v2 += rs->value(QStringLiteral("Volume2")).toDoubleOr(0);
      tickets << rs->value(QStringLiteral("TicketNum")).toString();
    }
    // The loop only flushes when the key changes, so the last group is written here.
    flush();
    return out;
  }

  Connection conn_;
};

}  // namespace

TEST_F(ReportProceduresTest, NettingSumsTheFlowsOfEachDealPerCurrencyInTheValueDateRange) {
  using Apply = std::function<void(kv::db::FilterState&)>;
  const int o = kv::db::kNettingOwner;
  struct Case {
    const char* name;
    Apply apply;
    // The sum is in the currency itself. In "2:978:0.00:4", both EUR flows of ticket 4 cancel out,
    // while its other currency still shows.
    QStringList rows;  // counterparty:currency id:sum:tickets
  };
  const std::vector<Case> cases = {
      {"from the day on: both legs of the swap and of the deposits",
       [&](auto& f) { f.setDates(kUser, o, 2, day(0), kv::Value::null()); },
       {"1:643:-9000000.00:3", "1:840:-450000.00:1,2,3", "1:978:500000.00:1,2", "2:840:-15833.33:4,5",
        "2:978:0.00:4", "3:643:-50369863.01:9,10", "3:826:300000.00:6", "3:840:-385000.00:6,8"}},
      {"the next ten days: only the near legs and starts",
       [&](auto& f) { f.setDates(kUser, o, 2, day(0), day(10)); },
       {"1:643:-9000000.00:3", "1:840:-450000.00:1,2,3", "1:978:500000.00:1,2", "2:840:1200000.00:4,5",
        "2:978:-2000000.00:4", "3:840:3000000.00:8"}},
      {"netting counterparties only",
       [&](auto& f) {
         f.setDates(kUser, o, 2, day(0), kv::Value::null());
         f.setCondition(kUser, o, 7, QStringLiteral("NETTING = 2"));
       },
       {"1:643:-9000000.00:3", "1:840:-450000.00:1,2,3", "1:978:500000.00:1,2"}},
      {"no netting: the others",
       [&](auto& f) {
         f.setDates(kUser, o, 2, day(0), day(10));
         f.setCondition(kUser, o, 7, QStringLiteral("NETTING <> 2"));
       },
       {"2:840:1200000.00:4,5", "2:978:-2000000.00:4", "3:840:3000000.00:8"}},
      {"the currency list keeps the flows of its currencies",
       [&](auto& f) {
         f.setDates(kUser, o, 2, day(0), day(10));
         f.setList(kUser, o, FilterList::Currency, kvtest::list({QStringLiteral("978")}));
       },
       {"1:978:500000.00:1,2", "2:978:-2000000.00:4"}},
      {"dealers and deal types",
       [&](auto& f) {
         f.setDates(kUser, o, 2, day(0), kv::Value::null());
         f.setDealers(kUser, o, kvtest::list({QStringLiteral("D2")}));
         f.setList(kUser, o, FilterList::DealType, kvtest::list({QStringLiteral("2"), QStringLiteral("16")}));
       },
       {"1:840:550000.00:2", "1:978:-500000.00:2", "3:840:-10000.00:8"}},
      {"a past day: the old spot alone",
       [&](auto& f) { f.setDates(kUser, o, 2, day(-8), day(-8)); },
       {"1:840:-218000.00:7", "1:978:200000.00:7"}},
  };
  // Each case starts from cleared filters for the owner, so the dates, conditions and lists of the
  // case before it do not add up.
  for (const Case& c : cases) {
    kv::db::FilterState f = state();
    f.clear(kUser, o);
    c.apply(f);
    // The fold is keyed on the currency column, so the rows match one line per counterparty and
    // currency.
    EXPECT_EQ(folded(call("cnt_Netting"), "Ccy", false), c.rows) << c.name;
  }
}

TEST_F(ReportProceduresTest, NettingPairGivesEachDealsFlowsInBothCurrencies) {
  const int o = kv::db::kNettingOwner;
  kv::db::FilterState f = state();
  f.setDates(kUser, o, 2, day(0), kv::Value::null());
  // The swap's legs cancel in EUR and leave the points in USD.
  EXPECT_EQ(folded(call("cnt_NettingPair"), "PairCcy", true),
            (QStringList{"1:1:500000.00:-550000.00:1,2", "1:2:100000.00:-9000000.00:3", "2:1:0.00:-20000.00:4",
                         "3:3:300000.00:-375000.00:6"}));
  // The state is not cleared here: the range is narrowed, and the pair list is added on top of the
  // first setDates.
  f.setDates(kUser, o, 2, day(0), day(10));
  f.setList(kUser, o, FilterList::Pair, kvtest::list({QStringLiteral("1")}));
  EXPECT_EQ(folded(call("cnt_NettingPair"), "PairCcy", true),
            (QStringList{"1:1:500000.00:-550000.00:1,2", "2:1:-2000000.00:2200000.00:4"}));
  // The columns the detail window and the ticket read.
  const RecordsetPtr rs = call("cnt_NettingPair");
  for (const char* col : {"NETTING", "Bank1ID", "TCID", "TicketNum", "Status", "ConfTime", "DealTime", "DealerID",
                          "PureDealType", "DealType", "ValDate", "ValDate2", "Rate"})
    EXPECT_GE(rs->fieldIndex(QLatin1String(col)), 0) << col;
  // ValDate must come back as a date type and not as text.
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("ValDate"))), adDate);
}

TEST_F(ReportProceduresTest, BrokerPositionPerBrokerDayAndCommissionCurrency) {
  const int o = kv::db::kBrokerPositionOwner;
  // SumVolume is DealsVolume plus DailyVolume, e.g. 11.80 + 50.00 = 61.80, and USDSum is SumVolume
  // over RecRate, e.g. 49.00 / 0.90 = 54.44.
  const auto cols = {"BrID", "TTDate", "Ccy", "DealsVolume", "DailyVolume", "SumVolume", "USDSum", "RecRate"};
  // d10 holds the day ten days back, not ten days ahead.
  const QString d0 = day(0).toString(), d10 = day(-10).toString();
  // GBP has neither a tariff nor a rate: no fee, no USD value, rate 0.
  EXPECT_EQ(rows(call("cnt_BrokerPosition"), cols),
            (QStringList{"1:" + d10 + ":840:5.00:50.00:55.00:55.00:1.00", "1:" + d0 + ":840:11.80:50.00:61.80:61.80:1.00",
                         "1:" + d0 + ":978:4.00:45.00:49.00:54.44:0.90", "2:" + d0 + ":826:2.40:0.00:2.40:-:0.00",
                         "2:" + d0 + ":978:20.00:60.00:80.00:88.89:0.90"}));
  kv::db::FilterState f = state();
  // Index 1 of the broker owner's dates is the trade day, so only today's rows remain after this.
  f.setDates(kUser, o, 1, day(0), day(0));
  // Through setDealers the broker position gets the broker list, here broker 2 alone.
  f.setDealers(kUser, o, kvtest::list({QStringLiteral("2")}));
  // Only the broker list and the trade days count: the dealer of a deal does not.
  f.setCondition(kUser, o, 1, QStringLiteral("DealerID = 'D1'"));
  // Broker 2 still shows both of its currencies, because the dealer condition set just above does
  // not filter this report.
  EXPECT_EQ(rows(call("cnt_BrokerPosition"), {"BrID", "Ccy", "SumVolume"}), (QStringList{"2:826:2.40", "2:978:80.00"}));
  const RecordsetPtr rs = call("cnt_BrokerPosition");
  EXPECT_EQ(rs->fieldType(rs->fieldIndex(QStringLiteral("TTDate"))), adDate);
}

TEST_F(ReportProceduresTest, DepoReportGivesRowsDealsAndCounts) {
  const int o = kv::db::kDepoReportOwner;
  const auto cols = {"Ccy", "ODate", "Summary", "Given", "Taken", "Pozition", "ARGive", "ARTGive", "ARTake",
                     "ARTTake", "PozitionRate", "PozitionRateT", "Deals", "Interest", "GiveInterest", "TakeInterest"};
  // d1 holds yesterday, the day of the two RUB deposits.
  const QString d0 = day(0).toString(), d1 = day(-1).toString();
  // RUB: given at 15 % earns 12 % after its 20 % tax; taken at 12 % costs 13 % (the
  // two points above the 10 % cap charged again at half). The position's rate is the
  // taken interest less the given one, over the position.
  const QStringList rub = {"643:" + d1 + ":0:-50000000.00:100000000.00:50000000.00:15.00:12.00:12.00:13.00:9.00:14.00:2:"
                           "-369863.01:616438.36:-986301.37",
                           "643:-:2:-50000000.00:100000000.00:50000000.00:15.00:12.00:12.00:13.00:9.00:14.00:2:"
                           "-369863.01:616438.36:-986301.37"};
  const QStringList usd = {"840:" + d0 + ":0:-1000000.00:3000000.00:2000000.00:5.00:5.00:4.00:4.00:3.50:3.50:2:"
                           "-5833.33:4166.67:-10000.00",
                           "840:-:2:-1000000.00:3000000.00:2000000.00:5.00:5.00:4.00:4.00:3.50:3.50:2:"
                           "-5833.33:4166.67:-10000.00"};
  RecordsetPtr rs = call("ncnt_DepoReport1");
  EXPECT_EQ(rows(rs, cols), rub + usd);
  // The procedure returns three result sets in order: the rows, then the deposits, then the
  // counts, read here one after the other.
  RecordsetPtr deals = rs->nextRecordset();
  ASSERT_TRUE(deals);
  EXPECT_EQ(rows(deals, {"Ccy", "ODate", "Caption", "TicketNum", "Rate", "RateTax", "Tax"}),
            (QStringList{"643:" + d1 + ":RUB:9:12.00:13.00:82191.78", "643:" + d1 + ":RUB:10:15.00:12.00:123287.67",
                         "840:" + d0 + ":USD:5:5.00:5.00:0.00", "840:" + d0 + ":USD:8:4.00:4.00:0.00"}));
  for (const char* col : {"Bank1ID", "DealType", "DealTime", "DealerID", "Volume1", "ValDateP1C1", "ValDateP2C1",
                          "Interest", "DepoType", "TCID", "Status", "ConfTime"})
    EXPECT_GE(deals->fieldIndex(QLatin1String(col)), 0) << col;
  EXPECT_EQ(deals->fieldType(deals->fieldIndex(QStringLiteral("ODate"))), adDate);
  RecordsetPtr counts = deals->nextRecordset();
  ASSERT_TRUE(counts);
  // Two currencies and four deposits, matching the four deal rows above.
  EXPECT_EQ(rows(counts, {"CcyCount", "DealCount"}), QStringList{"2:4"});

  // The dealers reach the report as their condition; the deal dates on the trade day.
  kv::db::FilterState f = state();
  // The dealers reach the report as a condition at index 1. Only D2's USD deposit passes, so each
  // USD row counts 1 deal.
  f.setCondition(kUser, o, 1, QStringLiteral("DealerID IN ('D2')"));
  rs = call("ncnt_DepoReport1");
  EXPECT_EQ(rows(rs, {"Ccy", "Summary", "Pozition", "Deals"}), (QStringList{"840:0:3000000.00:1", "840:2:3000000.00:1"}));
  // Clears the condition with an empty text before the date and currency filters are set, so only
  // those filters apply below.
  f.setCondition(kUser, o, 1, QString());
  f.setDates(kUser, o, 1, day(0), day(0));
  f.setList(kUser, o, FilterList::Currency, kvtest::list({QStringLiteral("840"), QStringLiteral("643")}));
  rs = call("ncnt_DepoReport1");
  // The currency list allows RUB, but the RUB deposits are dated yesterday, outside today's trade
  // day, so only USD rows remain.
  EXPECT_EQ(rows(rs, {"Ccy", "Summary", "Deals"}), (QStringList{"840:0:2", "840:2:2"}));
  // Nothing dealt: no rows, and counts of 0.
  f.setDates(kUser, o, 1, day(100), day(101));
  rs = call("ncnt_DepoReport1");
  EXPECT_EQ(rs->recordCount(), 0);
  // The count set is still returned when there are no rows; it is two hops past the empty first
  // set and reads 0 currencies and 0 deals.
  EXPECT_EQ(rows(rs->nextRecordset()->nextRecordset(), {"CcyCount", "DealCount"}), QStringList{"0:0"});
}
