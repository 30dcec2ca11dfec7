// The rates window of the Tools menu, a program window of another process, and the
// profit-and-loss views' rate source, with the rate source as its own program under a
// private bus that starts it: Tools > Rates does not wait for a rate source that is
// stopped (as a hung one is), the user is told in words that the window cannot be
// opened, and the window opens when the rate source answers; closing the interface
// waits neither for the rates window's server nor for the views' rate source.
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "analysis/control/pendrel.h"
#include "analysis/views/profitloss.h"
#include "buildtree.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "probes.h"
#include "process.h"
#include "shellfixture.h"
#include "registry/store.h"
#include "testenv.h"
#include "widgets/toolbar.h"
#include "windowticks.h"

using namespace shelltest;
using kv::sarnova::Veyla;

namespace {

const QString kNotOpened = QStringLiteral("The window \"Rates\" cannot be opened: ");

uint ostrelPid() {
  return QDBusConnection::sessionBus().interface()->servicePid(kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass"))).value();
}

// Today's log of the interface library.
QString libraryLog() {
  QString all;
  const QDir dir(kv::vestrel::Tessor::logFolder());
  for (const QString& f : dir.entryList({QStringLiteral("Sarnova_*.log")}, QDir::Files, QDir::Name)) {
    QFile file(dir.filePath(f));
    if (file.open(QIODevice::ReadOnly)) all += QString::fromUtf8(file.readAll());
  }
  return all;
}

// Lets a stopped process go after `ms` unless stopped first: a time that only a wait for
// the stopped process reaches, so that such a wait ends, and is told, instead of hanging.
class LetGoAfter {
 public:
  LetGoAfter(uint pid, int ms)
      : thread_([this, pid, ms] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) return;
          ::kill(static_cast<pid_t>(pid), SIGCONT);
          fired_ = true;
        }) {}
  ~LetGoAfter() { stop(); }
  // Whether it had to let the process go.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;  // read after the join
  std::thread thread_;
};

class ProgramWindowOverTheBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const QString rates = kvtest::sandboxDir() + QStringLiteral("/rates");
    QDir().mkpath(rates);
    qputenv("KV_RATE_FOLDER", rates.toLocal8Bit());
    // The servers the bus starts answer their message boxes themselves.
    kvtest::useProbes({kvtest::answerBoxes()});
    bus_ = new kv::com::PrivateBus;
    ASSERT_TRUE(bus_->start({kvtest::serviceDir()})) << qPrintable(bus_->errorString());
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    kvtest::useProbes({});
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
  void clearStatus() { kv::com::setProperty(lib_, QStringLiteral("StatusText"), kv::Value(QString())); }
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

// Tools > Rates while the rate source is stopped: the choice returns before the wait for
// the rate source is over (the user is told only afterwards, while the window's thread
// runs on), in words. Chosen again meanwhile, it waits for nothing and tells nothing
// anew. Once the rate source runs again, it answers and its window opens.
TEST_F(ProgramWindowOverTheBus, AStoppedRateSourceHoldsNoWindowAndItsWindowOpensWhenItAnswers) {
  auto keeper = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"));  // Ostrel runs
  kvtest::StoppedProcess stopped(ostrelPid());
  ASSERT_TRUE(stopped.stopped());
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));

  kvtest::WindowTicks ticks;
  QElapsedTimer clock;
  clock.start();
  const qint64 chosen = chooseRates();
  EXPECT_FALSE(status().startsWith(kNotOpened)) << "the choice waited for the rate source: " << qPrintable(status());
  ASSERT_TRUE(QTest::qWaitFor([&] { return status().startsWith(kNotOpened); }, 4 * Veyla::kServerWaitMs)) << qPrintable(status());
  const qint64 told = clock.elapsed();
  EXPECT_FALSE(status().contains(QLatin1String("org.freedesktop"))) << qPrintable(status());
  EXPECT_TRUE(frame_->grab().save(kvtest::screenshotPath(QStringLiteral("rates_window_not_opened"))));
  // Chosen again while its answer is awaited: a wait for the stopped rate source could
  // only end told.
  clearStatus();
  const qint64 again = chooseRates();
  EXPECT_EQ(status(), QString()) << "the second choice waited for the rate source";
  const qint64 longest = ticks.stop();
  std::printf("[ figures  ] Tools > Rates with the rate source stopped: the menu returned after %lld ms (again: %lld ms), "
              "told after %lld ms, longest gap of the window's timer %lld ms\n",
              static_cast<long long>(chosen), static_cast<long long>(again), static_cast<long long>(told),
              static_cast<long long>(longest));

  stopped.resume();
  EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Rates"); }, 30000))
      << "the window did not open when the rate source answered: " << qPrintable(status());
  // Open now: chosen again, it is shown at once.
  clearStatus();
  chooseRates();
  EXPECT_EQ(status(), QStringLiteral("Rates"));
  kv::com::call(keeper.get(), QStringLiteral("ShutDown"));
}

// The rates window open when the rate source stops: Tools > Rates waits the object's
// bound and says in words, as the first choice does, that the window cannot be opened
// (the bus's details go to the log); closing the interface (File > Exit, a session's
// end) returns while the rate source is stopped. Once the rate source runs again, it
// handles what it was sent, the release of its object included: with no object left,
// it ends.
TEST_F(ProgramWindowOverTheBus, AnOpenRatesWindowOfAStoppedRateSourceIsWaitedForNoLongerThanItsBound) {
  chooseRates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Rates"); }, 60000)) << qPrintable(status());
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(stopped.stopped());
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));

  const QString logBefore = libraryLog();
  const qint64 shown = chooseRates();
  EXPECT_TRUE(status().startsWith(kNotOpened)) << qPrintable(status());
  EXPECT_FALSE(status().contains(QLatin1String("org.freedesktop"))) << qPrintable(status());
  EXPECT_TRUE(status().contains(QStringLiteral("did not answer within %1 ms").arg(Veyla::kServerWaitMs))) << qPrintable(status());
  EXPECT_TRUE(libraryLog().mid(logBefore.size()).contains(QLatin1String("org.freedesktop.DBus.Error.NoReply")))
      << "the bus's details are not in the log";
  // Only a wait beyond the object's own bound (the default of objects, or none) reaches this.
  EXPECT_LT(shown, kv::com::kDefaultCallTimeoutMs / 2);
  QElapsedTimer clock;
  clock.start();
  kv::com::call(lib_, QStringLiteral("UnloadAll"));
  const qint64 unloaded = clock.elapsed();
  lib_ = nullptr;
  EXPECT_TRUE(stopped.halted());
  std::printf("[ figures  ] open rates window, rate source stopped: Tools > Rates returned after %lld ms, the "
              "interface closed in %lld ms\n",
              static_cast<long long>(shown), static_cast<long long>(unloaded));

  stopped.resume();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ostrelPid() == 0; }, 60000)) << "the rate source still holds an object";
}

// Both profit-and-loss views at live rates ("Rate Source" pressed, a run done), each with
// its object of the rate source, when the rate source stops: closing the interface
// (File > Exit, a session's end) saves every layout and returns while the rate source is
// still stopped, the views' ShutDown sent without a wait for its answer. The views'
// objects are made to wait for their server as long as objects do by default, so that a
// close that waited for one would hang until the test let the rate source go. Once the
// rate source runs again, it handles what it was sent, the releases included, and ends.
TEST_F(ProgramWindowOverTheBus, ClosingTheProfitLossViewsAtLiveRatesWaitsForNoStoppedRateSource) {
  const QStringList keys{QStringLiteral("Profit_Loss"), QStringLiteral("Profit_LossUSDRUB")};
  std::vector<kv::analysis::Pendrel*> controls;
  for (const QString& key : keys) {
    ASSERT_TRUE(kv::com::call(lib_, QStringLiteral("OpenWindow"), {kv::Value(key)}).toBool()) << qPrintable(status());
    auto* control = qobject_cast<kv::analysis::Pendrel*>(reportControl(suite_->m.mainForm()->hostWindow(key)));
    ASSERT_NE(control, nullptr) << qPrintable(key);
    controls.push_back(control);
  }
  std::vector<QString> layouts{QStringLiteral("Main Window")};
  for (kv::analysis::Pendrel* control : controls) {
    // Its rate source has come when its tools are enabled.
    kv::widgets::ToolbarTool* rateSource = control->mainMenu()->tool(QStringLiteral("ID_RateSource"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rateSource->enabled(); }, 60000)) << "the rate source did not come";
    rateSource->click();
    ASSERT_FALSE(control->BoundView()->WithAdminRate()) << "not at live rates";
    control->RefreshData();
    layouts.push_back(QStringLiteral("Software\\Korvane, Ltd.\\%1\\Property\\Columns").arg(control->BoundView()->App_Name()));
  }
  for (kv::analysis::Pendrel* control : controls) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !control->BoundView()->IsRunning(); }, 120000)) << "the run did not end";
    auto* view = dynamic_cast<kv::analysis::views::ProfitLossView*>(control->BoundView());
    ASSERT_NE(view, nullptr);
    auto* remote = qobject_cast<kv::com::RemoteObject*>(view->ReutersRate());
    ASSERT_NE(remote, nullptr) << "the view holds no object of the rate source's process";
    remote->setTimeoutMs(kv::com::kDefaultCallTimeoutMs);
  }
  const uint pid = ostrelPid();
  ASSERT_GT(pid, 0u);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(stopped.stopped());
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));
  // Only this close can write the layouts.
  for (const QString& key : layouts) kv::reg::Store().deleteKey(key);

  LetGoAfter letGo(pid, 60000);
  kv::com::call(lib_, QStringLiteral("UnloadAll"));
  lib_ = nullptr;
  const bool waited = letGo.stop();
  EXPECT_FALSE(waited) << "the close waited for the stopped rate source until the test let it go";
  EXPECT_TRUE(stopped.halted());
  for (const QString& key : layouts) EXPECT_TRUE(kv::reg::Store().keyExists(key)) << qPrintable(key) << " was not saved";

  stopped.resume();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ostrelPid() == 0; }, 60000)) << "the rate source still holds an object";
}

}  // namespace
