// The suite's bus held still (its daemon stopped, as a loaded machine or a debugger can
// hold it) for 20 s and let go again, with a Profit/Loss view and its rates window
// open and every server (Ostrel, KMDDEAPI, the quote server) started by the bus: no
// window's thread waits on the stalled bus, no server takes it for a lost one, and
// afterwards the rates window is still there and its rows go live again.

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "analysis/views/profitloss.h"
#include "analysisservices/services.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"
#include "process.h"
#include "ratesourcebus.h"
#include "testenv.h"
#include "windowticks.h"

using namespace kv::analysis::views;

namespace {

constexpr int kStallMs = 20000;

// Now on the monotonic clock, as the rate source's window notes its gaps.
qint64 monotonicMs() {
  QElapsedTimer t;
  t.start();
  return t.msecsSinceReference();
}

uint ownerPid(const QString& name) { return QDBusConnection::sessionBus().interface()->servicePid(name).value(); }

// The servers of the rate chain, by the names the bus starts them for.
const QStringList& serverNames() {
  static const QStringList names{kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass")),
                                 kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")),
                                 kv::dde::protocol::busNameForService(QStringLiteral("REUTER"))};
  return names;
}

bool alive(uint pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray s = stat.readAll();
  return s.mid(s.lastIndexOf(')') + 2, 1) != "Z";
}

class StalledBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The servers the bus starts load this probe: it notes the gaps of their GUI
    // threads, the rate source's window thread among them.
    ASSERT_NO_FATAL_FAILURE(kvtest::startRateSourceBus(QStringLiteral("stalledbus.db"), bus_,
                                                       {QStringLiteral("windowticks:") + ticksFile()}));
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    kv::analysisservices::MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
  }
  void TearDown() override { kv::analysisservices::MessageReporter::setHook(nullptr); }

  static QString ticksFile() { return kvtest::sandboxDir() + QStringLiteral("/ostrel-ticks"); }
  // What the probe noted of the rate source's window thread (process `pid`) in the gaps
  // that ended after `fromMs` on the monotonic clock: the longest gap, the longest sleep
  // in one, and the sleeps of WindowTicks::kHeldMs or more added up; nothing when that
  // thread is not watched.
  struct NotedGaps {
    qint64 longest = 0, longestAsleep = 0, held = 0;
    bool measured = true;  // the kernel keeps the times of the thread
  };
  static std::optional<NotedGaps> rateWindowGaps(uint pid, qint64 fromMs) {
    QFile f(QStringLiteral("%1.%2").arg(ticksFile()).arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    NotedGaps g;
    for (const QByteArray& line : f.readAll().split('\n')) {
      const QList<QByteArray> fields = line.split(' ');
      if (fields.size() != 3) continue;
      const qint64 asleep = fields[2].toLongLong();
      if (asleep < 0) g.measured = false;
      if (fields[0].toLongLong() < fromMs) continue;
      g.longest = std::max(g.longest, fields[1].toLongLong());
      g.longestAsleep = std::max(g.longestAsleep, asleep);
      if (asleep >= kvtest::WindowTicks::kHeldMs) g.held += asleep;
    }
    return g;
  }
  // The programs whose lines in the servers' log say `what`.
  static QStringList serversSaid(const QString& what) {
    QStringList said;
    QFile log(kv::com::serverErrorLog());
    if (!log.open(QIODevice::ReadOnly)) return said;
    for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')))
      if (line.contains(what)) said << line.section(QLatin1Char(':'), 0, 0);
    said.removeDuplicates();
    return said;
  }

  // Whether a run valued EUR at a live rate without a message.
  bool valuedLive(kvtest::BoundView& b) {
    messages.clear();
    kvtest::runView(b);
    return messages.isEmpty() && kvtest::eurValued(static_cast<ProfitLossView*>(b.view.get()));
  }

  static inline kv::com::PrivateBus* bus_ = nullptr;
  QStringList messages;
};

// The daemon stopped 20 s while a dealer presses Refresh: the view's window and the
// rates window run their timers all along; the three servers are the same processes
// afterwards, the view keeps its rate source (the rates window it shows), whose EUR
// row goes live and moves again, and the next runs value at its live rates.
TEST_F(StalledBus, NoWindowWaitsOnAStoppedBusAndTheRateSourceOutlivesIt) {
  kvtest::BoundView b(new Profit_Loss);
  auto* view = static_cast<ProfitLossView*>(b.view.get());
  // Its rate source comes on time or late (a loaded machine can start it late).
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->ReutersRate() != nullptr; }, kvtest::kHangMs))
      << messages.join(QLatin1Char('\n')).toStdString();
  view->setWithAdminRate(false);
  b.window.show();
  view->ShowReutersRate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return valuedLive(b); }, kvtest::kHangMs)) << messages.join(QLatin1Char('\n')).toStdString();
  ASSERT_TRUE(messages.isEmpty());

  const auto serverOf = [&] {
    auto* remote = qobject_cast<kv::com::RemoteObject*>(view->ReutersRate());
    return remote ? remote->service() : QString();
  };
  const QString rateSource = serverOf();
  ASSERT_FALSE(rateSource.isEmpty());
  const QDate spot = kvtest::spotDay();
  ASSERT_TRUE(spot.isValid());
  // EUR as the rates window has it: (state, bid).
  const auto eur = [&]() -> std::pair<double, double> {
    if (!view->ReutersRate()) return {-1, -1};
    try {
      const kv::Value v = kv::com::call(view->ReutersRate(), QStringLiteral("GetRate"),
                                        {kv::Value(QStringLiteral("EUR")), kv::Value(kv::Date::fromQDate(spot))});
      return {v.toArray().at(0).toDouble(), v.toArray().at(1).toDouble()};
    } catch (const kv::AutomationError&) {
      return {-1, -1};
    }
  };
  std::vector<uint> servers;
  for (const QString& name : serverNames()) {
    servers.push_back(ownerPid(name));
    ASSERT_NE(servers.back(), 0u) << name.toStdString() << " is not running";
  }
  const uint daemon = ownerPid(QStringLiteral("org.freedesktop.DBus"));
  ASSERT_NE(daemon, 0u);

  // The bus held still for 20 s, and on until each server has said that it waits for
  // it (a loaded machine may take the servers a while to look), however long the
  // window's thread is held; Refresh pressed at once and again after each run's end.
  const QString waiting = QStringLiteral("waiting for it");
  const auto allWait = [&] {
    const QStringList said = serversSaid(waiting);
    return said.contains(QStringLiteral("Ostrel")) && said.contains(QStringLiteral("KMDDEAPI")) &&
           said.contains(QStringLiteral("kvquoteserver"));
  };
  const qint64 stallFrom = monotonicMs();
  kvtest::WindowTicks ticks;
  QElapsedTimer clock;
  clock.start();
  std::atomic<qint64> stalledFor{0};
  int refreshes = 0;
  {
    kvtest::StoppedProcess stopped(daemon);
    ASSERT_TRUE(stopped.stopped());
    std::thread letGo([&] {
      while (clock.elapsed() < kStallMs || (!allWait() && clock.elapsed() < kvtest::kHangMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stopped.resume();
      stalledFor = clock.elapsed();
    });
    while (stalledFor == 0) {
      if (!b.view->IsRunning()) {
        b.view->StartAnalyser();
        ++refreshes;
      }
      QTest::qWait(100);
    }
    letGo.join();
  }
  const qint64 viewGap = ticks.stop();
  EXPECT_TRUE(allWait()) << "the bus was not stopped long enough for every server to look into it";
  const QStringList ended = serversSaid(QStringLiteral("no longer answers"));
  EXPECT_TRUE(ended.isEmpty()) << "took the stalled bus for a lost one: " << ended.join(QStringLiteral(", ")).toStdString();
  clock.restart();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !b.view->IsRunning(); }, kvtest::kHangMs));

  // The same servers, and the view's rate source answers with its EUR row live again,
  // moving with the feed.
  for (int i = 0; i < serverNames().size(); ++i)
    EXPECT_TRUE(alive(servers[static_cast<std::size_t>(i)])) << serverNames()[i].toStdString() << " ended";
  std::pair<double, double> live;
  const bool wentLive = QTest::qWaitFor([&] { return (live = eur()).first == 1 && live.second > 0; }, kvtest::kHangMs);
  const qint64 liveAfter = clock.elapsed();
  EXPECT_TRUE(wentLive) << "EUR: state " << live.first << ", bid " << live.second;
  std::pair<double, double> moved;
  EXPECT_TRUE(QTest::qWaitFor([&] { return (moved = eur()).first == 1 && moved.second > 0 && moved.second != live.second; },
                                kvtest::kHangMs))
      << "EUR stays at " << live.second;
  EXPECT_EQ(serverOf(), rateSource) << "the view has another rate source: the rates window it showed is gone";
  EXPECT_TRUE(QTest::qWaitFor([&] { return valuedLive(b); }, kvtest::kHangMs)) << messages.join(QLatin1Char('\n')).toStdString();

  const auto rateGaps = rateWindowGaps(servers[0], stallFrom);
  ASSERT_TRUE(rateGaps) << "the rate source's window thread was not watched";
  ASSERT_TRUE(ticks.measured && rateGaps->measured) << "the kernel keeps no times of threads (/proc/thread-self/schedstat)";
  // Neither window's thread waited on the bus. A thread that did would sleep for the
  // whole time-out of each call it made to the stopped bus, call after call (a run
  // asks again as soon as the last ended, the rates window checks its DDE server every
  // second): for much of the stall. A thread of a loaded machine waits for a processor
  // instead: its timers' gaps grow, not its sleeps.
  EXPECT_LT(ticks.held, stalledFor / 4) << "the view's window thread was held";
  EXPECT_LT(rateGaps->held, stalledFor / 4) << "the rates window's thread was held";
  std::printf("[ figures  ] bus stopped %.1f s, %d refreshes: the view's window thread: longest gap %lld ms, longest "
              "sleep %lld ms (%lld ms in sleeps of %lld ms or more); the rates window's thread: %lld ms, %lld ms "
              "(%lld ms); servers after it: %s; EUR live again %lld ms after it\n",
              static_cast<double>(stalledFor) / 1000, refreshes, static_cast<long long>(viewGap),
              static_cast<long long>(ticks.longestAsleep), static_cast<long long>(ticks.held),
              static_cast<long long>(kvtest::WindowTicks::kHeldMs), static_cast<long long>(rateGaps->longest),
              static_cast<long long>(rateGaps->longestAsleep), static_cast<long long>(rateGaps->held),
              std::all_of(servers.begin(), servers.end(), alive) ? "all three running" : "ended",
              static_cast<long long>(wentLive ? liveAfter : -1));
  view->ClearUtil();
}

}  // namespace
