// The report windows in the real analysis control over the deal database on the
// PostgreSQL test cluster: each window shows on the server what it shows over the
// embedded database with the same demo data, a deal row opens its ticket, and a
// server stopped during a refresh leaves a window that reports it and refreshes
// again once the server is back.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <memory>

#include "ado/connection.h"
#include "analysis/control/pendrel.h"
#include "analysis/control/utils.h"
#include "analysis/windows/frmdetails.h"
#include "analysis/windows/frmticket.h"
#include "analysisservices/services.h"
#include "controlfixture.h"
#include "database/demodata.h"
#include "database/pgschema.h"
#include "marlowin/logon.h"
#include "pgdeals.h"
#include "pgserver.h"
#include "support/demodatabase.h"
#include "support/wait.h"
#include "testenv.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;

namespace {

kv::db::DemoOptions demoOptions(const QString& user, const QDate& baseDate = QDate::currentDate()) {
  kv::db::DemoOptions o;
  o.baseDate = baseDate;
  o.seed = 26;
  o.liveDeals = 2500;
  o.archiveDeals = 200;
  o.extraUser = user;
  return o;
}

// A database of this process on the test cluster with the schema, a dealer role
// and the demo data of a day; the embedded twin holds the same rows.
struct ServerDeals {
  kvtest::PgDatabase server;
  QDate day = QDate::currentDate();
  QString dealer;
  QString twin;

  ServerDeals() {
    dealer = kvtest::fillWithDemoDeals(server, QStringLiteral("kvwin"), demoOptions(QString(), day));
    twin = kvtest::sandboxDemoDatabase(dealer + QStringLiteral(".db"), demoOptions(dealer, day));
  }
};

std::unique_ptr<ServerDeals>& serverDealsSlot() {
  static std::unique_ptr<ServerDeals> deals;
  return deals;
}

// The databases of today: the windows show the deals of the day, which those made
// before midnight do not have.
ServerDeals& serverDeals() {
  if (!serverDealsSlot() || serverDealsSlot()->day != QDate::currentDate()) {
    serverDealsSlot().reset();
    serverDealsSlot() = std::make_unique<ServerDeals>();
  }
  return *serverDealsSlot();
}

// The server as the suite reaches it: the database of the process's log-on; the
// embedded twin set on the user context.
void useEngine(bool server) {
  ServerDeals& d = serverDeals();
  auto& context = UserContext::instance();
  if (server) {
    context.setConnectionString(QString());
    kv::marlowin::publishLogon(d.server.connectionString(d.dealer), d.dealer);
  } else {
    kv::marlowin::clearLogon();
    context.setConnectionString(kv::db::connectionStringFor(d.twin) + QStringLiteral(";User ID=") + d.dealer);
  }
  context.setUserName(d.dealer);
  context.setValueFormat(QStringLiteral("#,##0.00"));
  context.setRateFormat(UserContext::defaultRateFormat());
}

class PgWindowsTest : public kvtest::PositionWindowsTest {
 protected:
  static void TearDownTestSuite() { serverDealsSlot().reset(); }
  void useDatabase() override { useEngine(true); }
  void SetUp() override {
    KV_REQUIRE_PG();
    kvtest::PositionWindowsTest::SetUp();
  }
  void TearDown() override {
    if (control) kvtest::PositionWindowsTest::TearDown();
    kv::marlowin::clearLogon();
  }

  // A new control in the host in place of the fixture's.
  void replaceControl() {
    control->Control_Unload();
    delete control;
    control = new Pendrel;
    host.layout()->addWidget(control);
  }

  // Every row of the grid with its groups expanded, as copied text.
  QString gridText() {
    control->mainTable()->expandAll();
    return control->mainTable()->copyText(false, true);
  }
};

// --- every report window on both engines ---------------------------------------------

struct WindowCase {
  const char* name;
  int type;
  int from;
  kv::Value to;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class PgWindowsSameAsEmbedded : public PgWindowsTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PgWindowsSameAsEmbedded, GridMatchesTheEmbeddedDatabase) {
  const WindowCase& c = GetParam();
  const QString picture = QStringLiteral("pg_%1").arg(QLatin1String(c.name));
  // The two windows count their dates from one day, over the databases of that day:
  // when midnight passes meanwhile, both are opened again.
  int serverDeals = 0, serverGroups = 0;
  QString serverText, embeddedText;
  for (QDate day; day != QDate::currentDate();) {
    day = QDate::currentDate();
    if (!serverText.isEmpty() || serverDealsSlot()->day != day) {
      replaceControl();
      useEngine(true);
    }
    open(c.type, c.from, c.to);
    ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    serverDeals = control->BoundView()->NumDeal();
    serverGroups = control->BoundView()->NumTable();
    serverText = gridText();
    QTest::qWait(50);
    EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(picture)));

    replaceControl();
    useEngine(false);
    open(c.type, c.from, c.to);
    ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    embeddedText = gridText();
  }
  EXPECT_EQ(serverDeals, control->BoundView()->NumDeal());
  EXPECT_EQ(serverGroups, control->BoundView()->NumTable());
  EXPECT_GT(embeddedText.count(QLatin1Char('\n')), 1) << "the window shows no rows on either engine";

  const QStringList a = serverText.split(QLatin1Char('\n')), b = embeddedText.split(QLatin1Char('\n'));
  ASSERT_EQ(a.size(), b.size()) << "rows on the server and on the embedded database";
  for (int i = 0; i < a.size(); ++i)
    ASSERT_EQ(a[i].toStdString(), b[i].toStdString()) << "line " << i + 1 << " (server, then embedded)";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PgWindowsSameAsEmbedded,
    ::testing::Values(WindowCase{"currency_pairs", kmOpenPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All"))},
                      WindowCase{"currency_position", kmCurrencyPosition, kvtest::kLastWorkingDay, kv::Value(QStringLiteral("All"))},
                      WindowCase{"position_history", kmForwardPosition, 0, kv::Value(std::int32_t(30))},
                      WindowCase{"single_currency", kmSingleCurrency, 0, kv::Value(std::int32_t(30))},
                      WindowCase{"depo_position", kmDepoPosition, 0, kv::Value(std::int32_t(30))},
                      WindowCase{"cash_flow", kmCashFlow, 0, kv::Value(std::int32_t(30))},
                      WindowCase{"counterparty_position", kmNetting, 0, kv::Value(QStringLiteral("All"))},
                      WindowCase{"brokers_position", kmBrokerPosition, -30, kv::Value(std::int32_t(0))},
                      WindowCase{"profit_loss_depo", kmProfitDepo, 0, kv::Value(QStringLiteral("All"))},
                      WindowCase{"profit_loss_range", kmProfitRange, -30, kv::Value(std::int32_t(0))},
                      WindowCase{"profit_loss_depo_range", kmProfitDepoRange, -10, kv::Value(std::int32_t(0))},
                      WindowCase{"profit_loss_currency", kmProfitCurrency, -30, kv::Value(std::int32_t(0))}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// A double click on a day row opens the detail window over its deals, and a double
// click on a deal there opens the deal's ticket, read from the server.
TEST_F(PgWindowsTest, DayRowDrillsDownToTheDealsAndTheTicket) {
  open(kmForwardPosition, 0, kv::Value(std::int32_t(30)));
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  AnalysisView* view = control->BoundView();
  kv::widgets::ReportGrid* grid = control->mainTable();
  grid->expandAll();
  const int dayRow = kvtest::findRow(grid, view, [](bool summary) { return !summary; });
  ASSERT_GT(dayRow, 0);
  grid->setRow(dayRow);
  control->GridDoubleClick();
  auto* details = qobject_cast<frmDetails*>(control->formDetails());
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(details->isVisible());
  ASSERT_GT(details->MainTable()->itemCount(), 0);
  details->resize(900, 360);
  QTest::qWait(50);
  EXPECT_TRUE(details->grab().save(kvtest::screenshotPath(QStringLiteral("pg_position_history_details"))));

  QStringList ticketMessages;
  details->MainTable()->setRow(1);
  EXPECT_TRUE(kvtest::openTicket(details, QStringLiteral("pg_ticket"), ticketMessages)) << "no ticket window";
  EXPECT_TRUE(ticketMessages.isEmpty()) << ticketMessages.join(QLatin1Char('\n')).toStdString();
}

// --- the server stopped during a refresh ------------------------------------------------

// The windows over a cluster of the test's own, which it stops and starts again.
class PgStoppedServerTest : public PgWindowsTest {
 protected:
  void useDatabase() override {
    auto& context = UserContext::instance();
    context.setConnectionString(cluster->connectionString(QStringLiteral("korvane"), QStringLiteral("kvdealer")));
    context.setUserName(QStringLiteral("kvdealer"));
    context.setValueFormat(QStringLiteral("#,##0.00"));
    context.setRateFormat(UserContext::defaultRateFormat());
  }
  void SetUp() override {
    KV_REQUIRE_PG();
    // A folder in the system's temporary folder: the server's account must reach it.
    dir = std::make_unique<QTemporaryDir>(kvtest::systemTempDir() + QStringLiteral("/kvwinstop-XXXXXX"));
    cluster = std::make_unique<kvtest::PgPrivateCluster>(dir->path());
    ASSERT_TRUE(cluster->ok()) << cluster->output().toStdString();
    {
      kv::ado::Connection admin;
      admin.setCommandTimeout(0);
      admin.open(cluster->connectionString(QStringLiteral("postgres")));
      admin.execute(QStringLiteral("CREATE DATABASE korvane TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"));
    }
    kv::ado::Connection owner;
    owner.setCommandTimeout(0);
    owner.open(cluster->connectionString(QStringLiteral("korvane")));
    kv::db::upgradeServerSchema(owner);
    owner.execute(QStringLiteral("CREATE ROLE kvdealer LOGIN IN ROLE korvane_dealer"));
    kv::db::DemoOptions o = demoOptions(QStringLiteral("kvdealer"));
    o.liveDeals = 600;
    o.archiveDeals = 20;
    kv::db::generateDemoData(owner, o);
    kvtest::PositionWindowsTest::SetUp();
  }
  void TearDown() override {
    PgWindowsTest::TearDown();
    UserContext::instance().setConnectionString(QString());
    cluster.reset();
    dir.reset();
  }

  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<kvtest::PgPrivateCluster> cluster;
};

TEST_F(PgStoppedServerTest, RefreshReportsTheLostServerEndsAndWorksOnceItIsBack) {
  open(kmOpenPosition, kvtest::lastWorkingDayOffset(), kv::Value(QStringLiteral("All")));
  ASSERT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  AnalysisView* view = control->BoundView();
  const int deals = view->NumDeal();
  ASSERT_GT(deals, 0);

  // The deal table locked by another session: the next refresh waits on the server.
  kv::ado::Connection blocker;
  blocker.open(cluster->connectionString(QStringLiteral("korvane")));
  blocker.beginTrans();
  blocker.execute(QStringLiteral("LOCK TABLE tickets IN ACCESS EXCLUSIVE MODE"));
  int progressEnded = 0;
  QObject::connect(control, &Pendrel::UnActivProgress, [&] { ++progressEnded; });
  control->ExecuteToolCommand(control->mainMenu()->tool(QStringLiteral("ID_refresh")));
  ASSERT_TRUE(view->IsRunning());
  const auto waiting = [&] {
    return blocker.execute(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"))
               ->value(0).toInt32() > 0;
  };
  KV_ASSERT_WAIT(waiting(), 10000);

  ASSERT_TRUE(cluster->halt());
  KV_ASSERT_WAIT(!view->IsRunning(), 10000);
  QTest::qWait(50);
  EXPECT_GE(progressEnded, 1);
  EXPECT_TRUE(control->isEnabled());
  ASSERT_FALSE(messages.isEmpty()) << "no message for the lost server";
  EXPECT_TRUE(messages.join(QLatin1Char('\n')).contains(QStringLiteral("connection to the database server was lost")))
      << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(host.grab().save(kvtest::screenshotPath(QStringLiteral("pg_server_lost"))));

  // Once the server is back the same window refreshes as before.
  ASSERT_TRUE(cluster->resume());
  messages.clear();
  refreshAndWait();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(view->NumDeal(), deals);
  EXPECT_EQ(control->mainTable()->itemCount(), view->NumDeal() + view->NumTable());
}

}  // namespace
