// The live feed of the rates window: the quote server runs as its own program under
// a private bus, the DDE server class runs in this process with the window. A drop of
// every conversation at the quote server, and the way back (the lost-connection
// window's reconnect, or the window's own reconnect), bring every row back to live
// values.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include "commondde.h"
#include "components/component.h"
#include "components/dbus.h"
#include "dde/protocol.h"
#include "frmrate.h"
#include "noneconnection.h"
#include "testenv.h"
#include "vestrel/tessor.h"
#include "widgets/toolbar.h"
#include "buildtree.h"
#include "exitguard.h"
#include "process.h"

namespace {

using kv::ostrel::frmRate;
namespace rf = kv::ostrel::rf;

kv::kmdde::CommonDDE* g_dde = nullptr;

// KMDDEAPI.CommonDDE created in this process; message boxes answered with Ok.
void useInProcessDde() {
  kv::com::Registry::instance().registerFactory(QStringLiteral("KMDDEAPI.CommonDDE"), [] {
    g_dde = new kv::kmdde::CommonDDE();
    return g_dde;
  });
  kv::com::Registry::instance().setFailing(QStringLiteral("KMDDEAPI.CommonDDE"), false);
  kv::vestrel::Tessor::setMessageHook([](const kv::vestrel::MessageRequest&) { return 1; });
}

class RatesFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new kv::com::PrivateBus;
    ASSERT_TRUE(bus_->start({})) << qPrintable(bus_->errorString());
    auto& reg = kv::com::Registry::instance();
    reg.registerFactory(QStringLiteral("Vestrel.Tessor"), [] { return new kv::vestrel::Tessor(); });
    useInProcessDde();
  }
  static void TearDownTestSuite() {
    kv::vestrel::Tessor::setMessageHook({});
    delete bus_;
  }
  void SetUp() override {
    quotes_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    kvtest::endWithThisProcess(quotes_);
    quotes_.start(kvtest::programPath(QStringLiteral("kvquoteserver")), {QStringLiteral("--interval"), QStringLiteral("50")});
    ASSERT_TRUE(quotes_.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered(kv::dde::protocol::busNameForService("REUTER")).value();
    }, 10000));
  }
  void TearDown() override {
    quotes_.terminate();
    quotes_.waitForFinished();
  }

  // Opens a window with rows for a few currencies and waits until all are live.
  std::unique_ptr<frmRate> openLive() {
    auto w = std::make_unique<frmRate>(kvtest::sandboxDir());
    w->Load();
    const QDate today = w->today();
    for (int i = 0; i < 10 && pairs_.size() < 5; ++i) {
      const QDate d = today.addDays(i);
      if (!kv::ostrel::LinkBuilder::tenorFor(d, today)) continue;
      for (const char* ccy : {"EUR", "JPY"}) pairs_.emplace_back(QString::fromLatin1(ccy), d);
    }
    for (const auto& [ccy, d] : pairs_) w->GetRate(ccy, kv::Value(kv::Date::fromQDate(d)));
    return w;
  }
  // Every row is automatic, without error and has a value received after `since`.
  bool allLive(frmRate& w, const QDateTime& since) {
    const auto rs = w.book().rateTable();
    for (auto b : rs->visibleRows()) {
      if (rs->valueAt(b, rs->fieldIndex(rf::State)).toInt32Or(0) != 2) return false;
      if (rs->valueAt(b, rs->fieldIndex(rf::IsError)).toInt32Or(-1) != 0) return false;
      if (rs->valueAt(b, rs->fieldIndex(rf::Bid)).toDoubleOr(-1) <= 0) return false;
      const kv::Value last = rs->valueAt(b, rs->fieldIndex(rf::LastTime));
      if (last.isNull() || last.toDate().toQDateTime() < since) return false;
    }
    return rs->recordCount() > 0;
  }
  void drop() {
    QDBusInterface control(kv::dde::protocol::busNameForService("REUTER"), QStringLiteral("/control"),
                           QStringLiteral("org.korvane.QuoteServer"), QDBusConnection::sessionBus());
    control.call(QStringLiteral("DropAll"));
  }

  static kv::com::PrivateBus* bus_;
  QProcess quotes_;
  std::vector<std::pair<QString, QDate>> pairs_;
};

kv::com::PrivateBus* RatesFeed::bus_ = nullptr;

TEST_F(RatesFeed, TheLostConnectionWindowBringsEveryRowBack) {
  auto w = openLive();
  ASSERT_TRUE(QTest::qWaitFor([&] { return allLive(*w, QDateTime()); }, 15000));
  ASSERT_TRUE(w->DDEConnected);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->MainMenu()->tool(QStringLiteral("ID_ExpandAll"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->pendingRedraws() == 0; }, 5000));
  EXPECT_TRUE(w->grab().save(kvtest::screenshotPath("ostrel_rates_window_live")));
  drop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->DDEConnected; }, 5000));
  EXPECT_EQ(w->connectionImage(), 2);
  ASSERT_TRUE(g_dde && g_dde->connectWindow());
  ASSERT_TRUE(QTest::qWaitFor([&] { return g_dde->connectWindow()->isVisible(); }, 2000));
  const QDateTime dropped = QDateTime::currentDateTime();
  g_dde->connectWindow()->btnOk->click();  // the user does not wait for the countdown
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->DDEConnected; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return allLive(*w, dropped); }, 10000));
  EXPECT_EQ(w->connectionImage(), 1);
}

TEST_F(RatesFeed, TheWindowsOwnReconnectBringsEveryRowBack) {
  auto w = openLive();
  ASSERT_TRUE(QTest::qWaitFor([&] { return allLive(*w, QDateTime()); }, 15000));
  drop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->DDEConnected; }, 5000));
  const QDateTime dropped = QDateTime::currentDateTime();
  w->MainMenu()->tool(QStringLiteral("ID_DDEConnect"))->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return allLive(*w, dropped); }, 10000));
  EXPECT_TRUE(w->DDEConnected);
}

// The DDE server as its own program, stopped (SIGSTOP, as a loaded machine can hold it)
// when a rates window loads: its object is not created in time. That is no failure for
// good: the window says so in its log and status bar, shows no box (which would hold
// the window until closed), asks again and takes the server once it answers, and its
// rows are fed. A DDE server that cannot be created at all is told in a box.
TEST_F(RatesFeed, ADdeServerThatAnswersLateIsNoBoxAndOneThatFailsIs) {
  auto& reg = kv::com::Registry::instance();
  reg.unregister(QStringLiteral("KMDDEAPI.CommonDDE"));
  reg.rescan();  // the program's class, from its activation file
  const auto restore = qScopeGuard(useInProcessDde);  // however the test ends
  QStringList boxes;
  kv::vestrel::Tessor::setMessageHook([&](const kv::vestrel::MessageRequest& r) {
    boxes << r.text;
    return 1;
  });
  QProcess dde;
  dde.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  kvtest::endWithThisProcess(dde, SIGKILL);  // stopped or not
  dde.start(kvtest::programPath(QStringLiteral("KMDDEAPI")), {});
  ASSERT_TRUE(dde.waitForStarted());
  const QString name = kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value(); }, 10000));
  {
    kvtest::StoppedProcess stopped(static_cast<uint>(dde.processId()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 5000));
    auto w = openLive();
    EXPECT_EQ(w->ddeApi(), nullptr);
    EXPECT_FALSE(w->DDEConnected);
    EXPECT_TRUE(boxes.isEmpty()) << qPrintable(boxes.join('|'));
    EXPECT_TRUE(w->statusText(1).startsWith(QStringLiteral("Error Activate DDE Chanel. Error Number 429 ")))
        << qPrintable(w->statusText(1));
    EXPECT_TRUE(w->statusText(1).endsWith(QStringLiteral("The DDE server is asked again."))) << qPrintable(w->statusText(1));
    stopped.resume();
    const QDateTime resumed = QDateTime::currentDateTime();
    EXPECT_TRUE(QTest::qWaitFor([&] { return allLive(*w, resumed); }, 60000));
    EXPECT_NE(w->ddeApi(), nullptr);
    EXPECT_TRUE(boxes.isEmpty()) << qPrintable(boxes.join('|'));
  }
  dde.terminate();
  dde.waitForFinished();

  // Failing at once, three times: a box.
  reg.setFailing(QStringLiteral("KMDDEAPI.CommonDDE"), true);
  auto failed = std::make_unique<frmRate>(kvtest::sandboxDir());
  failed->Load();
  QCoreApplication::processEvents();  // the box comes once the load has returned
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Error Activate DDE Chanel. Error Number 429\r\n"))) << qPrintable(boxes.front());
}

}  // namespace
