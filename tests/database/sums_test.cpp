// Sums of amounts that the report procedures compute, on both engines: large books
// (yen, roubles) add up to more than floating point holds exactly, and every sum comes
// back exact to the ten-thousandth, or is refused with error 6 beyond the range of an
// amount; nothing comes back as a nearby amount. The server's cases are skipped
// without a test cluster.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <ostream>

#include "ado/command.h"
#include "ado/connection.h"
#include "automation/error.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "database/pgschema.h"
#include "database/procedures_positions.h"
#include "demo_fixture.h"
#include "pgserver.h"

using namespace kv::ado;

namespace kv::ado {
// Failure reports name the engine of a case.
void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::PostgreSQL ? "server" : "embedded"); }
}  // namespace kv::ado

namespace {

const QDate kTradeDay(2026, 12, 11);
const QDate kValueDay(2026, 12, 15);

kv::Value day(const QDate& d) { return kv::Value(kv::Date::fromQDate(d)); }
kv::Currency amount(std::int64_t scaled) { return kv::Currency::fromScaled(scaled); }

// A group of equal deals: spot purchases (or sales) with the amount as commission, or
// deposits taken (or given) that pay back the same amount.
struct Deals {
  int ccyId;
  const char* ccy;
  bool deposits;
  int count;
  std::int64_t scaled;  // each deal's amount, in ten-thousandths
  std::int64_t sum() const { return scaled * count; }
};

// 40 amounts of 250,000,000,000.0003 (floating point: ...000.008, exact: ...000.012),
// 1,000 of -123,456,789,012.3457 (floating point: ...344.0384, exact: ...345.7).
const Deals kForty{392, "JPY", false, 40, 2500000000000003};
const Deals kThousand{643, "RUB", false, 1000, -1234567890123457};
const Deals kFortyDeposits{756, "CHF", true, 40, 2500000000000003};
const Deals kThousandDeposits{124, "CAD", true, 1000, -1234567890123457};
// 3,700 of 250,000,000,000: 925,000,000,000,000, beyond the largest amount.
const Deals kBeyond{36, "AUD", false, 3700, 2500000000000000};
const Deals kBeyondDeposits{554, "NZD", true, 3700, 2500000000000000};
// 4 of 250,000,000,000,000: 1,000,000,000,000,000, more digits before the point than
// a column of the deal tables holds.
const Deals kQuadrillion{826, "GBP", false, 4, 2500000000000000000};
const Deals kQuadrillionDeposits{978, "EUR", true, 4, 2500000000000000000};

class SumsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (server()) {
      KV_REQUIRE_PG();
      pg_ = std::make_unique<kvtest::PgDatabase>();
      conn_.setCommandTimeout(0);
      conn_.open(pg_->connectionString());
      kv::db::upgradeServerSchema(conn_);
    } else {
      ASSERT_TRUE(dir_.isValid());
      const QString path = QDir(dir_.path()).filePath(QStringLiteral("sums.db"));
      kv::db::createEmptyDatabase(path);
      conn_.open(kv::db::connectionStringFor(path) + QStringLiteral(";User ID=") + kUser);
    }
    conn_.beginTrans();
    for (const Deals* d : {&kForty, &kThousand, &kFortyDeposits, &kThousandDeposits, &kBeyond, &kBeyondDeposits,
                           &kQuadrillion, &kQuadrillionDeposits})
      conn_.execute(QStringLiteral("INSERT INTO Currencies (CcyID, Ccy, CcyName) VALUES (?, ?, ?)"),
                    {kv::Value(d->ccyId), kv::Value(QLatin1String(d->ccy)), kv::Value(QLatin1String(d->ccy))});
    conn_.commitTrans();
  }

  bool server() const { return GetParam() == Engine::PostgreSQL; }

  // Stores the deals: one through bound values, the others as its copies.
  void add(const Deals& d) {
    const int first = d.ccyId * 10000;
    const kv::Value each(amount(d.scaled));
    const kv::Value none = kv::Value::null();
    conn_.execute(QStringLiteral("INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, "
                                 "DealType, Ccy1, Ccy1ID, Volume1, ValDateP1C1, VolumeP2C1, ValDateP2C1, DepoRate, DealerID, "
                                 "Commission, CommissionCcy, BrokerID, CounterPartyID) "
                                 "VALUES ('T', ?, 3, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'D01', ?, ?, 1, 1)"),
                  {kv::Value(first), day(kTradeDay), day(kTradeDay), day(kTradeDay), kv::Value(d.deposits ? 16 : 2),
                   kv::Value(d.deposits ? 5 : 1), kv::Value(QLatin1String(d.ccy)), kv::Value(d.ccyId), each,
                   day(kValueDay), d.deposits ? kv::Value(amount(-d.scaled)) : none,
                   d.deposits ? day(kValueDay.addDays(30)) : none, d.deposits ? kv::Value(1.5) : none,
                   d.deposits ? none : kv::Value(amount(d.scaled < 0 ? -d.scaled : d.scaled)),
                   d.deposits ? none : kv::Value(QLatin1String(d.ccy))});
    conn_.execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                 "INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, "
                                 "DealType, Ccy1, Ccy1ID, Volume1, ValDateP1C1, VolumeP2C1, ValDateP2C1, DepoRate, DealerID, "
                                 "Commission, CommissionCcy, BrokerID, CounterPartyID) "
                                 "SELECT t.TCID, t.TicketNum + n.i, t.Status, t.DealTime, t.ConfTime, t.TradeDate, t.PureDealType, "
                                 "t.DealType, t.Ccy1, t.Ccy1ID, t.Volume1, t.ValDateP1C1, t.VolumeP2C1, t.ValDateP2C1, t.DepoRate, "
                                 "t.DealerID, t.Commission, t.CommissionCcy, t.BrokerID, t.CounterPartyID "
                                 "FROM Tickets t, n WHERE t.TicketNum = %2")
                      .arg(d.count - 1)
                      .arg(first));
  }

  // The value of `column` in the row of `rs` (or of a later result set) whose
  // `keyColumn` is `key` and, where given, whose `summary` column is `summaryValue`.
  static std::optional<kv::Value> find(RecordsetPtr rs, int set, const char* keyColumn, int key, const char* column,
                                       const char* summary = nullptr, int summaryValue = 0) {
    for (int i = 1; i < set && rs; ++i) rs = rs->nextRecordset();
    if (!rs || rs->state() != adStateOpen || rs->recordCount() == 0) return std::nullopt;
    for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
      if (rs->value(QLatin1String(keyColumn)).toInt32() != key) continue;
      if (summary && rs->value(QLatin1String(summary)).toInt32() != summaryValue) continue;
      return rs->value(QLatin1String(column));
    }
    return std::nullopt;
  }

  // The results of the procedures that sum these deals.
  struct Results {
    RecordsetPtr profitLoss, currencyPosition, brokers, deposits;
  };
  Results runAll() {
    Results r;
    r.profitLoss = kvdbtest::call(conn_, "cnt_ProfitLoss", {{"@UserName", kv::Value(kUser)}});
    r.currencyPosition = kvdbtest::call(conn_, "cnt_CurrencyPosition", {{"@UserName", kv::Value(kUser)}});
    r.brokers = kvdbtest::call(conn_, "cnt_BrokerPosition", {{"@UserName", kv::Value(kUser)}});
    r.deposits = kvdbtest::call(conn_, "ncnt_DepoReport1", {{"@UserName", kv::Value(kUser)}});
    return r;
  }

  // The currency position's recalculation rows: the legs valued before the day after.
  void carryAllLegs() {
    kv::db::FilterState(conn_).setDates(kUser, kv::db::kCurrencyPositionOwner, 2, day(kValueDay.addDays(1)), kv::Value::null());
  }

  static inline const QString kUser = QStringLiteral("tester");
  QTemporaryDir dir_;
  std::unique_ptr<kvtest::PgDatabase> pg_;
  Connection conn_;
};

TEST_P(SumsTest, LargeBooksAddUpExactly) {
  conn_.beginTrans();
  for (const Deals* d : {&kForty, &kThousand, &kFortyDeposits, &kThousandDeposits}) add(*d);
  conn_.commitTrans();
  carryAllLegs();
  const Results r = runAll();

  struct Case {
    const char* what;
    RecordsetPtr rs;
    int set;
    const char* keyColumn;
    const Deals& deals;
    const char* column;
    std::int64_t expected;
    const char* summary = nullptr;
    int summaryValue = 0;
  };
  const auto abs = [](std::int64_t v) { return v < 0 ? -v : v; };
  const Case cases[] = {
      {"profit/loss: purchases", r.profitLoss, 2, "Caption", kForty, "Buy", kForty.sum()},
      {"profit/loss: sales", r.profitLoss, 2, "Caption", kThousand, "Sell", kThousand.sum()},
      {"profit/loss: commission", r.profitLoss, 2, "Caption", kForty, "Comission", kForty.sum()},
      {"profit/loss: commission", r.profitLoss, 2, "Caption", kThousand, "Comission", abs(kThousand.sum())},
      {"currency position: carried in", r.currencyPosition, 1, "Ccy", kForty, "Volume", kForty.sum(), "isCom", 2},
      {"currency position: carried in", r.currencyPosition, 1, "Ccy", kThousand, "Volume", kThousand.sum(), "isCom", 2},
      {"brokers: commissions", r.brokers, 1, "Ccy", kForty, "DealsVolume", kForty.sum()},
      {"brokers: with the day's fee", r.brokers, 1, "Ccy", kThousand, "SumVolume", abs(kThousand.sum())},
      {"deposit report: taken", r.deposits, 1, "Ccy", kFortyDeposits, "Taken", kFortyDeposits.sum(), "Summary", 2},
      {"deposit report: position", r.deposits, 1, "Ccy", kFortyDeposits, "Pozition", kFortyDeposits.sum(), "Summary", 2},
      {"deposit report: given", r.deposits, 1, "Ccy", kThousandDeposits, "Given", kThousandDeposits.sum(), "Summary", 0},
      {"deposit report: position", r.deposits, 1, "Ccy", kThousandDeposits, "Pozition", kThousandDeposits.sum(), "Summary", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " in " + c.deals.ccy);
    const std::optional<kv::Value> v = find(c.rs, c.set, c.keyColumn, c.deals.ccyId, c.column, c.summary, c.summaryValue);
    ASSERT_TRUE(v) << "no row";
    EXPECT_EQ(v->type(), kv::VarType::Currency) << v->typeName().toStdString();
    EXPECT_EQ(v->toCurrency().toString().toStdString(), amount(c.expected).toString().toStdString());
  }
}

// Sums just beyond the range, and sums with more digits than an amount column of the
// deal tables: every procedure refuses them with error 6, as the client does.
TEST_P(SumsTest, ASumBeyondTheRangeOfAnAmountIsRefused) {
  carryAllLegs();
  struct Case {
    const char* sum;
    const Deals& deals;
    const Deals& deposits;
  };
  for (const Case& c : {Case{"925,000,000,000,000", kBeyond, kBeyondDeposits},
                        Case{"1,000,000,000,000,000", kQuadrillion, kQuadrillionDeposits}}) {
    SCOPED_TRACE(c.sum);
    conn_.beginTrans();
    conn_.execute(QStringLiteral("DELETE FROM Tickets"));
    add(c.deals);
    add(c.deposits);
    conn_.commitTrans();
    for (const char* proc :
         {"cnt_ProfitLoss", "cnt_CurrencyPosition", "cnt_BrokerPosition", "ncnt_DepoReport1", "cnt_CashFlow"}) {
      SCOPED_TRACE(proc);
      try {
        const RecordsetPtr rs = kvdbtest::call(conn_, proc, {{"@UserName", kv::Value(kUser)}});
        ADD_FAILURE() << "not refused";
      } catch (const kv::AutomationError& e) {
        EXPECT_EQ(e.number(), kv::err::Overflow) << e.description().toStdString();
      }
    }
  }
}

// A swap whose two legs in each currency are equal: the counterparty position adds a
// deal's legs exactly, per currency and per pair. Legs of 300,000,000,000.004 add up
// to ...000.0081 in floating point (exact: ...000.008), legs of -300,000,000,000.009
// to ...000.0179 (exact: ...000.018). The server also keeps legs of
// 100,000,000,000,000.0003, which the embedded database refuses to store.
TEST_P(SumsTest, TheCounterpartyPositionAddsTheLegsOfASwapExactly) {
  struct Case {
    std::int64_t first, second;  // each leg, in ten-thousandths
    bool serverOnly;
  };
  for (const Case& c : {Case{3000000000000040, -3000000000000090, false},
                        Case{1000000000000000003, -1500000000000000005, true}}) {
    if (c.serverOnly && !server()) continue;
    const kv::Value first(amount(c.first)), second(amount(c.second));
    SCOPED_TRACE(first.toString().toStdString());
    conn_.execute(QStringLiteral("DELETE FROM Tickets"));
    conn_.execute(QStringLiteral("INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, "
                                 "DealType, PairCcy, Ccy1, Ccy2, Ccy1ID, Ccy2ID, Volume1, VolumeP1C2, VolumeP2C1, VolumeP2C2, "
                                 "ValDateP1C1, ValDateP1C2, ValDateP2C1, ValDateP2C2, ExchRate1, DealerID, CounterPartyID) "
                                 "VALUES ('T', 1, 3, ?, ?, ?, 8, 1, 7, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1.5, 'D01', 1)"),
                  {day(kTradeDay), day(kTradeDay), day(kTradeDay), kv::Value(QLatin1String(kForty.ccy)),
                   kv::Value(QLatin1String(kThousand.ccy)), kv::Value(kForty.ccyId), kv::Value(kThousand.ccyId), first, second,
                   first, second, day(kValueDay), day(kValueDay), day(kValueDay.addDays(30)), day(kValueDay.addDays(30))});
    const RecordsetPtr perCurrency = kvdbtest::call(conn_, "cnt_Netting", {{"@UserName", kv::Value(kUser)}});
    const RecordsetPtr perPair = kvdbtest::call(conn_, "cnt_NettingPair", {{"@UserName", kv::Value(kUser)}});
    struct Sum {
      const char* what;
      RecordsetPtr rs;
      const char* keyColumn;
      int key;
      const char* column;
      std::int64_t expected;
    };
    const Sum sums[] = {
        {"per currency: the first", perCurrency, "Ccy", kForty.ccyId, "Volume", 2 * c.first},
        {"per currency: the second", perCurrency, "Ccy", kThousand.ccyId, "Volume", 2 * c.second},
        {"per pair: the first", perPair, "PairCcy", 7, "Volume", 2 * c.first},
        {"per pair: the second", perPair, "PairCcy", 7, "Volume2", 2 * c.second},
    };
    for (const Sum& s : sums) {
      SCOPED_TRACE(s.what);
      const std::optional<kv::Value> v = find(s.rs, 1, s.keyColumn, s.key, s.column);
      ASSERT_TRUE(v) << "no row";
      EXPECT_EQ(v->type(), kv::VarType::Currency) << v->typeName().toStdString();
      EXPECT_EQ(v->toCurrency().toString().toStdString(), amount(s.expected).toString().toStdString());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, SumsTest, ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return std::string(info.param == Engine::PostgreSQL ? "server" : "embedded");
                         });

}  // namespace
