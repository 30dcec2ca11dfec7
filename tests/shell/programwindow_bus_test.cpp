// The rates window of the Tools menu, a program window of another process, with the
// rate source as its own program under a private bus that starts it: the main window's
// thread waits no longer than its bound for a rate source that is stopped (as a hung
// one is), the user is told that the window cannot be opened, and the window opens
// when the rate source answers; closing the interface does not wait for it.
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

#include <cstdio>

#include "buildtree.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "process.h"
#include "shellfixture.h"
#include "testenv.h"
#include "windowticks.h"

using namespace shelltest;
using kv::sarnova::Veyla;

namespace {

const QString kNotOpened = QStringLiteral("The window \"Rates\" cannot be opened: ");

uint ostrelPid() {
  return QDBusConnection::sessionBus().interface()->servicePid(kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass"))).value();
}

class ProgramWindowOverTheBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const QString rates = kvtest::sandboxDir() + QStringLiteral("/rates");
    QDir().mkpath(rates);
    qputenv("KV_RATE_FOLDER", rates.toLocal8Bit());
    qputenv("KV_MSGBOX_ANSWER", "ok");
    bus_ = new kv::com::PrivateBus;
    ASSERT_TRUE(bus_->start({kvtest::serviceDir()})) << qPrintable(bus_->errorString());
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    registerMakers();
    suite_ = std::make_unique<RunningSuite>(freshDatabase());
    ASSERT_TRUE(suite_->started) << qPrintable(suite_->msgs.texts.join(QStringLiteral(" | ")));
    lib_ = suite_->m.mainLibrary();
    frame_ = qobject_cast<QWidget*>(suite_->m.mainForm()->hostWindow(QStringLiteral("MainBrowser")));
    ASSERT_NE(frame_, nullptr);
    rates_ = frame_->findChild<QAction*>(QStringLiteral("mnuRates"));
    ASSERT_NE(rates_, nullptr) << "no Tools > Rates";
  }
  void TearDown() override {
    if (lib_) kv::com::call(lib_, QStringLiteral("UnloadAll"));
    suite_.reset();
  }

  QString status() const { return kv::com::getProperty(lib_, QStringLiteral("StatusText")).toString(); }
  // Tools > Rates; how long the window's thread was held by it.
  qint64 chooseRates() {
    QElapsedTimer clock;
    clock.start();
    rates_->trigger();
    return clock.elapsed();
  }

  static inline kv::com::PrivateBus* bus_ = nullptr;
  std::unique_ptr<RunningSuite> suite_;
  QObject* lib_ = nullptr;
  QWidget* frame_ = nullptr;
  QAction* rates_ = nullptr;
};

// Tools > Rates while the rate source is stopped: the window's thread runs its timers
// all along; after the wait for the rate source the status text says that the window
// cannot be opened. Chosen again meanwhile, nothing waits either. Once the rate source
// runs again, it answers and its window opens.
TEST_F(ProgramWindowOverTheBus, AStoppedRateSourceHoldsNoWindowAndItsWindowOpensWhenItAnswers) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  kvtest::StoppedProcess stopped(ostrelPid());
  ASSERT_TRUE(stopped.stopped());
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));

  kvtest::WindowTicks ticks;
  QElapsedTimer clock;
  clock.start();
  const qint64 chosen = chooseRates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status().startsWith(kNotOpened); }, 4 * Veyla::kServerWaitMs)) << qPrintable(status());
  const qint64 told = clock.elapsed();
  const qint64 again = chooseRates();
  QTest::qWait(500);
  const qint64 longest = ticks.stop();
  EXPECT_LT(longest, Veyla::kServerWaitMs) << "the window's thread waited on the rate source";
  EXPECT_GE(told, Veyla::kServerWaitMs * 9 / 10);
  EXPECT_LT(told, 2 * Veyla::kServerWaitMs);
  EXPECT_TRUE(status().startsWith(kNotOpened)) << qPrintable(status());
  EXPECT_TRUE(frame_->grab().save(kvtest::screenshotPath(QStringLiteral("rates_window_not_opened"))));
  std::printf("[ figures  ] Tools > Rates with the rate source stopped: the menu returned after %lld ms (again: %lld ms), "
              "told after %lld ms, longest gap of the window's timer %lld ms\n",
              static_cast<long long>(chosen), static_cast<long long>(again), static_cast<long long>(told),
              static_cast<long long>(longest));

  stopped.resume();
  EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Rates"); }, 30000))
      << "the window did not open when the rate source answered: " << qPrintable(status());
  // Open now: chosen again, it is shown at once.
  EXPECT_LT(chooseRates(), Veyla::kServerWaitMs);
  EXPECT_EQ(status(), QStringLiteral("Rates"));
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// The rates window open when the rate source stops: Tools > Rates waits its bound at the
// most and says that the window cannot be opened; closing the interface (File > Exit, a
// session's end) does not wait for it. Once the rate source runs again, it handles what it was sent, the release of
// its object included: with no object left, it ends.
TEST_F(ProgramWindowOverTheBus, AnOpenRatesWindowOfAStoppedRateSourceIsWaitedForNoLongerThanItsBound) {
  chooseRates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Rates"); }, 60000)) << qPrintable(status());
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(stopped.stopped());
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));

  kvtest::WindowTicks ticks;
  const qint64 shown = chooseRates();
  EXPECT_TRUE(status().startsWith(kNotOpened)) << qPrintable(status());
  EXPECT_LT(shown, Veyla::kServerWaitMs + 2000);
  QElapsedTimer clock;
  clock.start();
  kv::com::call(lib_, QStringLiteral("UnloadAll"));
  const qint64 unloaded = clock.elapsed();
  lib_ = nullptr;
  const qint64 longest = ticks.stop();
  EXPECT_LT(unloaded, Veyla::kServerWaitMs) << "the interface's close waited on the rate source";
  EXPECT_LT(longest, Veyla::kServerWaitMs + 2000);
  std::printf("[ figures  ] open rates window, rate source stopped: Tools > Rates returned after %lld ms, the "
              "interface closed in %lld ms, longest gap of the window's timer %lld ms\n",
              static_cast<long long>(shown), static_cast<long long>(unloaded), static_cast<long long>(longest));

  stopped.resume();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ostrelPid() == 0; }, 60000)) << "the rate source still holds an object";
}

}  // namespace
