// A total beyond the range of an amount met while a window folds its rows, as the
// user sees it in the real control on both engines: 3,700 deals of 250,000,000,000
// RUB in one group add up to more than the largest amount (922,337,203,685,477.5807).
// The window keeps the rows it had built before that total (the groups ordered before
// RUB as they are without the deals, then the rows of the RUB group so far) and says
// so once with error 6.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <memory>

#include "ado/connection.h"
#include "analysisservices/services.h"
#include "controlfixture.h"
#include "database/demodata.h"
#include "pgdeals.h"
#include "support/demodatabase.h"
#include "testenv.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;

namespace {

constexpr int kRub = 643;          // ordered before GBP, USD and EUR
constexpr int kFirstTicket = 500000;  // below the demo's
constexpr int kDeals = 3700;

kv::db::DemoOptions demoOptions() {
  kv::db::DemoOptions o;
  o.seed = 61;
  o.liveDeals = 3000;
  o.archiveDeals = 10;
  return o;
}

// A row of MainRecordset: its group, whether it is the group's summary, and every
// field as text.
struct Row {
  int group;
  bool summary;
  double day;  // the row's "Date", where it has one
  QString text;
};

std::vector<Row> rowsOf(AnalysisView* view) {
  std::vector<Row> rows;
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  if (!rs || rs->state() != kv::ado::adStateOpen) return rows;
  rs = rs->clone();  // every row, whatever the display filter
  const int date = rs->fieldIndex(QStringLiteral("Date"));
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    QStringList cells;
    for (int i = 0; i < rs->fieldCount(); ++i) cells << rs->value(i).toStringOr();
    const kv::Value day = date < 0 ? kv::Value() : rs->value(date);
    rows.push_back({rs->value(QStringLiteral("Caption")).toInt32(), rs->value(QStringLiteral("Summary")).toBoolOr(false),
                    day.type() == kv::VarType::Date ? double(day.toDate().day()) : 0.0, cells.join(QLatin1Char('|'))});
  }
  return rows;
}

struct Window {
  const char* name;
  int type;
  int from;
  kv::Value to;
  // The value day of the big deals (days from today), and whether they are deposits.
  int valueDay;
  bool deposits;
};

class OverflowWindowsTest : public kvtest::PositionWindowsTest, public ::testing::WithParamInterface<kv::ado::Engine> {
 protected:
  struct ServerCopy {
    kvtest::PgDatabase db;
    QString dealer;
    ServerCopy() { dealer = kvtest::fillWithDemoDeals(db, QStringLiteral("kvovf"), demoOptions()); }
  };
  static std::unique_ptr<ServerCopy>& serverCopy() {
    static std::unique_ptr<ServerCopy> copy;
    return copy;
  }
  static void TearDownTestSuite() { serverCopy().reset(); }

  bool server() const { return GetParam() == kv::ado::Engine::PostgreSQL; }
  QString ownerConnection() const {
    return server() ? serverCopy()->db.connectionString()
                    : kv::db::connectionStringFor(kvtest::sandboxDemoDatabase(QStringLiteral("overflow.db"), demoOptions()));
  }
  void useDatabase() override {
    auto& context = UserContext::instance();
    if (server()) {
      kvtest::logOnToServerCopy(serverCopy());
    } else {
      context.setConnectionString(ownerConnection());
      context.setUserName(QStringLiteral("tester"));
    }
    context.setValueFormat(QStringLiteral("#,##0.00"));
    context.setRateFormat(UserContext::defaultRateFormat());
  }
  void SetUp() override {
    if (server()) KV_REQUIRE_PG();
    kvtest::PositionWindowsTest::SetUp();
    removeBigDeals();
  }
  void TearDown() override {
    // A server case skipped without a test cluster made neither the window nor the
    // server copy: there are no big deals to remove.
    if (control) {
      kvtest::PositionWindowsTest::TearDown();
      removeBigDeals();
    }
    UserContext::instance().setConnectionString(QString());
  }

  // 3,700 deals of 250,000,000,000 RUB on a day from today: spot purchases, or
  // deposits taken for 30 days; dealer and counterparty those of a deal of the demo.
  void addBigDeals(const Window& w) {
    kv::ado::Connection c;
    c.setCommandTimeout(0);
    c.open(ownerConnection());
    const kv::Value amount(kv::Currency::fromScaled(2500000000000000));
    const kv::Value repaid(kv::Currency::fromScaled(-2500000010000000));
    const kv::Value day(kv::Date::fromSerial(kv::Date::today().day() + w.valueDay));
    const kv::Value end(kv::Date::fromSerial(kv::Date::today().day() + w.valueDay + 30));
    const kv::Value dealt(kv::Date::fromSerial(kv::Date::today().day() + kvtest::lastWorkingDayOffset() + 0.4));
    const kv::Value none = kv::Value::null();
    // One deal through bound values (dealer and counterparty those of a deal of the
    // demo), the others as its copies.
    const QString demoDeal = QStringLiteral("(SELECT min(DealID) FROM Tickets WHERE Status = 3 AND CounterPartyID IS NOT NULL)");
    c.execute(QStringLiteral("INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, DealType, "
                             "Ccy1, Ccy1ID, Volume1, ValDateP1C1, VolumeP2C1, ValDateP2C1, DepoRate, DepoType, DealerID, "
                             "CounterPartyID, Bank1ID) VALUES ('T', %1, 3, ?, ?, ?, ?, ?, 'RUB', %2, ?, ?, ?, ?, ?, ?, "
                             "(SELECT DealerID FROM Tickets WHERE DealID = %3), (SELECT CounterPartyID FROM Tickets WHERE "
                             "DealID = %3), (SELECT Bank1ID FROM Tickets WHERE DealID = %3))")
                  .arg(kFirstTicket)
                  .arg(kRub)
                  .arg(demoDeal),
              {dealt, dealt, dealt, kv::Value(w.deposits ? 16 : 2), kv::Value(w.deposits ? 5 : 1), amount, day,
               w.deposits ? repaid : none, w.deposits ? end : none, w.deposits ? kv::Value(4.5) : none,
               w.deposits ? kv::Value(1) : none});
    c.execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                             "INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, "
                             "DealType, Ccy1, Ccy1ID, Volume1, ValDateP1C1, VolumeP2C1, ValDateP2C1, DepoRate, DepoType, "
                             "DealerID, CounterPartyID, Bank1ID) "
                             "SELECT t.TCID, t.TicketNum + n.i, t.Status, t.DealTime, t.ConfTime, t.TradeDate, t.PureDealType, "
                             "t.DealType, t.Ccy1, t.Ccy1ID, t.Volume1, t.ValDateP1C1, t.VolumeP2C1, t.ValDateP2C1, t.DepoRate, "
                             "t.DepoType, t.DealerID, t.CounterPartyID, t.Bank1ID FROM Tickets t, n WHERE t.TicketNum = %2")
                  .arg(kDeals - 1)
                  .arg(kFirstTicket));
  }
  void removeBigDeals() {
    kv::ado::Connection c;
    c.open(ownerConnection());
    c.execute(QStringLiteral("DELETE FROM Tickets WHERE TicketNum BETWEEN %1 AND %2").arg(kFirstTicket).arg(kFirstTicket + kDeals));
  }
};

TEST_P(OverflowWindowsTest, TheWindowKeepsTheRowsSoFarAndShowsErrorSixOnce) {
  const Window windows[] = {
      {"Currency Position", kmCurrencyPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All")),
       kvtest::lastWorkingDayOffset(), false},
      {"Depo Position", kmDepoPosition, 0, kv::Value(std::int32_t(30)), 20, true},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    open(w.type, w.from, w.to);
    ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    AnalysisView* view = control->BoundView();
    const std::vector<Row> whole = rowsOf(view);
    // The rows of the groups before RUB, and the days of RUB before the big deposits.
    std::size_t before = 0;
    while (before < whole.size() && whole[before].group < kRub) ++before;
    ASSERT_GT(before, 0u) << "no group before RUB";
    std::size_t rubDaysBefore = 0;
    const double bigDay = kv::Date::today().day() + w.valueDay;
    while (w.deposits && before + rubDaysBefore < whole.size() && whole[before + rubDaysBefore].group == kRub &&
           !whole[before + rubDaysBefore].summary && whole[before + rubDaysBefore].day < bigDay)
      ++rubDaysBefore;
    ASSERT_TRUE(std::any_of(whole.begin(), whole.end(), [](const Row& r) { return r.group > kRub; }))
        << "no group after RUB";

    addBigDeals(w);
    messages.clear();
    refreshAndWait();
    const std::vector<Row> kept = rowsOf(view);
    ASSERT_EQ(messages.size(), 1) << "the window shows " << kept.size() << " of " << whole.size()
                                  << " rows and the messages: " << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Error Return Information\\. Error number: 6\r\\S")).match(messages.front()).hasMatch())
        << messages.front().toStdString();
    ASSERT_GE(kept.size(), before + rubDaysBefore);
    for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(kept[i].text, whole[i].text) << "row " << i + 1;
    for (std::size_t i = before; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].group, kRub) << "row " << i + 1;
      EXPECT_FALSE(kept[i].summary) << "row " << i + 1;
    }
    // The purchases (whose ticket numbers come first) that were added up before the
    // total went beyond the range; the deposits' days before theirs.
    if (w.deposits) EXPECT_EQ(kept.size(), before + rubDaysBefore);
    else EXPECT_GT(kept.size(), before);
    EXPECT_GT(control->mainTable()->itemCount(), 0);
    EXPECT_TRUE(control->mainMenu()->tool(QStringLiteral("ID_PrintAll"))->enabled());
    EXPECT_TRUE(control->isEnabled());

    removeBigDeals();
    messages.clear();
    refreshAndWait();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(rowsOf(view).size(), whole.size());
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, OverflowWindowsTest,
                         ::testing::Values(kv::ado::Engine::SQLite, kv::ado::Engine::PostgreSQL),
                         [](const ::testing::TestParamInfo<kv::ado::Engine>& info) {
                           return std::string(info.param == kv::ado::Engine::PostgreSQL ? "server" : "embedded");
                         });

}  // namespace
