// KMDDEAPI as its clients see it: created by ProgID (the bus starts the program),
// driven by member name, its events arriving over the bus. The quote server runs as
// its own program too, as it does for the rate source.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <map>

#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"

namespace {

struct Event {
  QString name;
  std::vector<kv::Value> args;
};

// A private bus that can start KMDDEAPI, and the quote server started on it as a
// program of its own with the given switches.
class SeparateProcesses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.start({QStringLiteral(KV_SERVICE_DIR)})) << qPrintable(bus_.errorString()); }
  void TearDown() override {
    for (const QString& name : std::as_const(connections_)) QDBusConnection::disconnectFromBus(name);
    if (quotes_.state() == QProcess::NotRunning) return;
    quotes_.terminate();
    quotes_.waitForFinished(5000);
    // Whatever the quote server wrote on its error output is a fault (an advise batch
    // that cannot be sent is reported there).
    EXPECT_EQ(QString::fromLocal8Bit(quotes_.readAllStandardError()), QString());
  }

  void startQuotes(const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
    quotes_.setProcessEnvironment(env);
    quotes_.start(QStringLiteral(KV_QUOTESERVER), args);
    ASSERT_TRUE(quotes_.waitForStarted());
    auto watch = connection(QStringLiteral("watch"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return watch.interface()->isServiceRegistered(kv::dde::protocol::busNameForService("REUTER")).value();
    }, 10000));
  }

  // A CommonDDE object of KMDDEAPI for a client connection of its own; its events go
  // to `events`.
  std::shared_ptr<kv::com::RemoteObject> client(const QString& name, std::vector<Event>& events) {
    auto dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"), connection(name));
    if (dde)
      QObject::connect(dde.get(), &kv::com::RemoteObject::automationEvent,
                       [&events](const QString& n, const std::vector<kv::Value>& args) { events.push_back({n, args}); });
    return dde;
  }

  // A connection of this test's own to its bus (named connections outlive a test).
  QDBusConnection connection(const QString& name) {
    connections_ << name;
    return QDBusConnection::connectToBus(bus_.address(), name);
  }

  static bool activate(QObject* o, int timeoutMs = 30000) {
    return kv::com::call(o, "ActivateDDE", {kv::Value(true), kv::Value("REUTER"), kv::Value("IDN"),
                                            kv::Value(std::int32_t(timeoutMs))}).toBool() &&
           kv::com::call(o, "ActivateConversation").toBool();
  }

  static bool isEvent(const Event& e, const char* name) { return e.name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; }

  kv::com::PrivateBus bus_;
  QProcess quotes_;
  QStringList connections_;
};

TEST_F(SeparateProcesses, SubscribesAndReceivesValues) {
  startQuotes({QStringLiteral("--interval"), QStringLiteral("100")});
  std::vector<Event> events;
  auto dde = client(QStringLiteral("client"), events);
  ASSERT_TRUE(dde);
  QObject* o = dde.get();
  EXPECT_TRUE(activate(o));
  EXPECT_EQ(kv::com::call(o, "Add", {kv::Value("EUR=,[BID,ASK]"), kv::Value(std::int32_t(42)),
                                     kv::Value(std::int16_t(2)), kv::Value(std::int32_t(-1))}).toString(),
            QStringLiteral("EUR=,[BID,ASK]"));
  EXPECT_EQ(kv::com::getProperty(o, "Count").toInt32(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (const auto& e : events)
      if (isEvent(e, "SetNewValue")) return true;
    return false;
  }, 10000));
  bool sawInit = false;
  for (const auto& e : events) {
    if (isEvent(e, "InitItem")) sawInit = true;
    if (isEvent(e, "SetNewValue")) {
      ASSERT_EQ(e.args.size(), 5u);
      EXPECT_EQ(e.args[0].toInt32(), 42);
      EXPECT_EQ(e.args[3].toInt32(), 1);
      EXPECT_EQ(e.args[2].toString().split('\t').size(), 2);
    }
  }
  EXPECT_TRUE(sawInit);
  const kv::Value version = kv::com::getProperty(o, "GetVersion");
  ASSERT_TRUE(version.isArray());
  EXPECT_EQ(version.toArray().at(0).toString(), QStringLiteral("KMDDEAPI"));
  EXPECT_EQ(version.toArray().at(4).toInt32(), 1);  // started by the bus
  kv::com::call(o, "EndWork");
  dde.reset();

  // The server logged through the common service object, under its log name.
  const QDir logs(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Korvane/Logs");
  const QStringList files = logs.entryList({"KorvaneDDE*.log"}, QDir::Files);
  ASSERT_EQ(files.size(), 1) << qPrintable(logs.path());
  QFile log(logs.filePath(files.front()));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains("Module activation. Version: 2.0.6."));
}

// The live feed end to end: every item's start value, then a stream of advise updates
// from the quote server program through the KMDDEAPI program to this client.
TEST_F(SeparateProcesses, LiveUpdatesFollowTheStartValues) {
  startQuotes({QStringLiteral("--interval"), QStringLiteral("20")});
  std::vector<Event> events;
  auto dde = client(QStringLiteral("feed"), events);
  ASSERT_TRUE(dde);
  QObject* o = dde.get();
  ASSERT_TRUE(activate(o));
  const QStringList items{"EUR=,[BID,ASK]", "GBP=,[BID,ASK]", "JPY=,[BID,ASK];JPY1M=,[BID,ASK]", "CHF=,[BID,ASK]",
                          "RUB=,[BID,ASK];RUB3M=,[BID,ASK]"};
  for (int i = 0; i < items.size(); ++i) kv::com::call(o, "Add", {kv::Value(items[i]), kv::Value(std::int32_t(100 + i))});

  // Per item: the values in order of arrival.
  auto perItem = [&] {
    std::map<QString, std::vector<QString>> out;
    for (const auto& e : events)
      if (isEvent(e, "SetNewValue") && e.args.size() == 5) out[e.args[1].toString()].push_back(e.args[2].toString());
    return out;
  };
  auto liveUpdates = [&] {
    int n = 0;
    for (const auto& [item, values] : perItem()) n += static_cast<int>(values.size()) - 1;  // after the start value
    return n;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return liveUpdates() >= 150; }, 30000)) << "live updates: " << liveUpdates();
  const auto values = perItem();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(items.size()));
  for (int i = 0; i < items.size(); ++i) {
    const auto& v = values.at(items[i]);
    EXPECT_GE(v.size(), 10u) << qPrintable(items[i]);
    // Spot values are bid and ask; forwards add the points.
    EXPECT_EQ(v.back().split('\t').size(), items[i].contains(';') ? 4 : 2) << qPrintable(v.back());
  }
  for (const auto& e : events) {
    if (!isEvent(e, "SetNewValue")) continue;
    EXPECT_EQ(e.args[3].toInt32(), 1);
    EXPECT_EQ(e.args[0].toInt32(), 100 + items.indexOf(e.args[1].toString()));
  }
  kv::com::call(o, "EndWork");
}

// A client that runs no event loop while the quote server ticks 40 times gets the
// item's latest value and only a few events: KMDDEAPI holds back what the client has
// not taken and keeps the latest value of each item.
TEST_F(SeparateProcesses, ABusyClientGetsTheLatestValueNotTheBacklog) {
  startQuotes({QStringLiteral("--interval"), QStringLiteral("0")});
  std::vector<Event> events;
  auto dde = client(QStringLiteral("busy"), events);
  ASSERT_TRUE(dde);
  QObject* o = dde.get();
  ASSERT_TRUE(activate(o));
  const QString item = QStringLiteral("EUR=,[BID,ASK]");
  kv::com::call(o, "Add", {kv::Value(item), kv::Value(std::int32_t(7))});
  auto values = [&] {
    QStringList out;
    for (const auto& e : events)
      if (isEvent(e, "SetNewValue") && e.args.size() == 5) out << e.args[2].toString();
    return out;
  };
  // The start value and the advise start are in (the client has taken events).
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (const auto& e : events)
      if (isEvent(e, "SendMessage") && e.args.at(0).toString().startsWith("Start Advise Loop")) return !values().isEmpty();
    return false;
  }, 10000));
  const qsizetype before = values().size();
  auto control = connection(QStringLiteral("ticks"));
  const QDBusMessage tick = QDBusMessage::createMethodCall(kv::dde::protocol::busNameForService("REUTER"), "/control",
                                                           "org.korvane.QuoteServer", "Tick");
  QStringList sent;
  for (int i = 0; i < 40; ++i) {
    const QStringList answer = control.call(tick, QDBus::Block).arguments().value(0).toStringList();
    ASSERT_EQ(answer.size(), 2);
    sent << answer[1];
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return values().size() > before && values().back() == sent.back(); }, 10000))
      << qPrintable(values().join(" | "));
  const QStringList arrived = values().mid(before);
  EXPECT_LE(arrived.size(), 3) << qPrintable(arrived.join(" | "));
  // What arrived are updates that were sent, in their order.
  qsizetype at = -1;
  for (const QString& v : arrived) {
    const qsizetype i = sent.indexOf(v, at + 1);
    EXPECT_GT(i, at) << qPrintable(v);
    at = i;
  }
  kv::com::call(o, "EndWork");
}

// Both servers started by the bus end when their bus goes.
TEST_F(SeparateProcesses, BusStartedServersEndWithTheirBus) {
  std::vector<Event> events;
  auto dde = client(QStringLiteral("last"), events);
  ASSERT_TRUE(dde);
  ASSERT_TRUE(activate(dde.get()));  // the bus starts the quote server for the conversation
  auto watch = connection(QStringLiteral("pids"));
  QList<uint> pids;
  for (const QString& name : {kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")),
                              kv::dde::protocol::busNameForService(QStringLiteral("REUTER"))}) {
    const auto pid = watch.interface()->servicePid(name);
    ASSERT_TRUE(pid.isValid()) << qPrintable(name);
    pids << pid.value();
  }
  bus_.stop();
  // Running, and not just a zombie waiting for its parent.
  auto alive = [](uint pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const auto close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
  };
  for (uint pid : pids) EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(pid); }, 10000)) << pid;
}

// Each client's wait ends at its own time-out: a client whose executes time out after
// 1.5 s gets its answer while another client's 6 s wait still runs, in the same
// KMDDEAPI process, against a quote server that answers nothing.
TEST_F(SeparateProcesses, WaitsOfDifferentClientsAreIndependent) {
  startQuotes({QStringLiteral("--silent")});
  std::vector<Event> eventsA, eventsB;
  auto a = client(QStringLiteral("client-a"), eventsA);
  auto b = client(QStringLiteral("client-b"), eventsB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(activate(a.get(), 1500));
  ASSERT_TRUE(activate(b.get(), 6000));
  // Both send a start-up command at about the same time, B's first.
  auto perference = [&](const std::shared_ptr<kv::com::RemoteObject>& o, const QString& connection) {
    QDBusMessage m = QDBusMessage::createMethodCall(o->service(), o->path(), kv::com::kAutomationInterface, "Invoke");
    kv::Array commands(0, 0);
    commands.at(0) = kv::Value("[LOGIN]");
    m << 2 << QStringLiteral("DDEPerference") << kv::com::encodeValues({kv::Value(commands)}) << QStringList();
    return QDBusConnection(connection).asyncCall(m, 60000);
  };
  QElapsedTimer clock;
  clock.start();
  QDBusPendingCall callB = perference(b, QStringLiteral("client-b"));
  QTest::qWait(200);
  QDBusPendingCall callA = perference(a, QStringLiteral("client-a"));
  qint64 doneA = -1, doneB = -1;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    if (doneA < 0 && callA.isFinished()) doneA = clock.elapsed();
    if (doneB < 0 && callB.isFinished()) doneB = clock.elapsed();
    return doneA >= 0 && doneB >= 0;
  }, 20000));
  EXPECT_FALSE(callA.isError()) << qPrintable(callA.error().message());
  EXPECT_FALSE(callB.isError()) << qPrintable(callB.error().message());
  // Time-outs run on coarse timers (up to 5 % early).
  EXPECT_GE(doneA, 1400);
  EXPECT_LT(doneA, 4000) << "A's 1.5 s wait ended with B's 6 s wait";
  EXPECT_GE(doneB, 5600);
  // Both were told why their command failed; the message is an event of its own and
  // may arrive after the call's answer.
  auto timedOut = [](const std::vector<Event>& events) {
    for (const auto& e : events)
      if (isEvent(e, "SendMessage") && e.args.at(0).toString().startsWith("Error execute command.  Command [[LOGIN]]"))
        return true;
    return false;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return timedOut(eventsA); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return timedOut(eventsB); }, 5000));
  kv::com::call(a.get(), "EndWork");
  kv::com::call(b.get(), "EndWork");
}

}  // namespace
