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
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <map>

#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"
#include "support/automationerror.h"
#include "buildtree.h"
#include "support/endedprogram.h"
#include "support/exitguard.h"
#include "support/process.h"

namespace {

using kvtest::errorNumber;

struct Event {
  QString name;
  std::vector<kv::Value> args;
};

// A private bus that can start KMDDEAPI, and the quote server started on it as a
// program of its own with the given switches.
class SeparateProcesses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.start({kvtest::serviceDir()})) << qPrintable(bus_.errorString()); }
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
    kvtest::endWithThisProcess(quotes_);
    quotes_.start(kvtest::programPath(QStringLiteral("kvquoteserver")), args);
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

  // A connection of this test's own to its bus, or to the bus at `address` (named
  // connections outlive a test).
  QDBusConnection connection(const QString& name, const QString& address = {}) {
    connections_ << name;
    return QDBusConnection::connectToBus(address.isEmpty() ? bus_.address() : address, name);
  }

  static bool activate(QObject* o, int timeoutMs = 30000) {
    return kv::com::call(o, "ActivateDDE", {kv::Value(true), kv::Value("REUTER"), kv::Value("IDN"),
                                            kv::Value(std::int32_t(timeoutMs))}).toBool() &&
           kv::com::call(o, "ActivateConversation").toBool();
  }

  // A bus daemon of the test's own that can start KMDDEAPI, with the given limits;
  // returns its address (empty when it did not start).
  QString startDaemon(QProcess& daemon, const QString& limits) {
    if (!daemonDir_.isValid()) return {};
    QFile conf(daemonDir_.filePath(QStringLiteral("bus.conf")));
    if (!conf.open(QIODevice::WriteOnly)) return {};
    conf.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen><servicedir>%2</servicedir>\n"
                   "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                   "<allow own=\"*\"/></policy>\n%3</busconfig>\n")
                   .arg(daemonDir_.path(), kvtest::serviceDir(), limits)
                   .toUtf8());
    conf.close();
    // It ends with this program, however it ends, and KMDDEAPI, cut from it, ends too.
    kvtest::endWithThisProcess(daemon);
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                                 QStringLiteral("--config-file=") + conf.fileName()});
    if (!QTest::qWaitFor([&] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; }, 15000)) return {};
    return QString::fromLocal8Bit(daemon.readLine()).trimmed();
  }

  static bool isEvent(const Event& e, const char* name) { return e.name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; }

  kv::com::PrivateBus bus_;
  QProcess quotes_;
  QStringList connections_;
  QTemporaryDir daemonDir_;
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
// not taken and keeps the latest value of each item. The quote server's send log
// holds the 40 updates.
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
  auto controlCall = [&](const char* member) {
    return control.call(QDBusMessage::createMethodCall(kv::dde::protocol::busNameForService("REUTER"), "/control",
                                                       "org.korvane.QuoteServer", QLatin1String(member)),
                        QDBus::Block);
  };
  controlCall("StartLog");
  QStringList sent;
  for (int i = 0; i < 40; ++i) {
    const QStringList answer = control.call(tick, QDBus::Block).arguments().value(0).toStringList();
    ASSERT_EQ(answer.size(), 2);
    sent << answer[1];
  }
  // The send log holds the same updates with rising times, then ends.
  const QStringList log = controlCall("TakeLog").arguments().value(0).toStringList();
  ASSERT_EQ(log.size(), 3 * sent.size());
  for (qsizetype i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(log[3 * i], item);
    EXPECT_EQ(log[3 * i + 1], sent[i]);
    if (i > 0) {
      EXPECT_GT(log[3 * i + 2].toLongLong(), log[3 * i - 1].toLongLong());
    }
  }
  EXPECT_TRUE(controlCall("TakeLog").arguments().value(0).toStringList().isEmpty());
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

// The collection by number over the bus: StopAdvise and Remove take an item's place
// counted from 1 in the order of the collection, as they take its key; a number
// outside 1 to Count does nothing. What each call stopped shows at the quote server,
// whose Tick answers the items it still advises.
TEST_F(SeparateProcesses, StopAdviseAndRemoveTakeThePlaceCountedFromOne) {
  startQuotes({QStringLiteral("--interval"), QStringLiteral("0")});  // updates only on Tick
  std::vector<Event> events;
  auto dde = client(QStringLiteral("byindex"), events);
  ASSERT_TRUE(dde);
  QObject* o = dde.get();
  ASSERT_TRUE(activate(o));
  auto control = connection(QStringLiteral("byindex-ticks"));
  const QDBusMessage tick = QDBusMessage::createMethodCall(kv::dde::protocol::busNameForService("REUTER"), "/control",
                                                           "org.korvane.QuoteServer", "Tick");
  // The items the quote server still sends on, by their currency.
  auto advised = [&] {
    const QStringList sent = control.call(tick, QDBus::Block).arguments().value(0).toStringList();
    QStringList out;
    for (qsizetype i = 0; i < sent.size(); i += 2) out << sent[i].left(3);
    out.sort();
    return out.join(QLatin1Char(' '));
  };
  // Waits until the quote server advises exactly `want` (a stop travels on its own).
  auto advisedBecomes = [&](const QString& want) -> ::testing::AssertionResult {
    QString now;
    if (QTest::qWaitFor([&] { return (now = advised()) == want; }, 10000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "advised: \"" << qPrintable(now) << "\", expected \"" << qPrintable(want) << "\"";
  };
  auto count = [&] { return kv::com::getProperty(o, "Count").toInt32(); };
  // Every item's advise loop runs, and KMDDEAPI has seen each start complete (a stop
  // before that would only abandon the start).
  auto loopsStarted = [&] {
    int n = 0;
    for (const auto& e : events)
      if (isEvent(e, "SendMessage") && e.args.at(0).toString().startsWith("Start Advise Loop [")) ++n;
    return n;
  };
  for (const char* ccy : {"AUD", "CAD", "CHF", "EUR", "GBP"})
    kv::com::call(o, "Add", {kv::Value(QStringLiteral("%1=,[BID,ASK]").arg(QLatin1String(ccy))), kv::Value(std::int32_t(1))});
  ASSERT_TRUE(QTest::qWaitFor([&] { return loopsStarted() == 5; }, 10000)) << "advise loops started: " << loopsStarted();
  ASSERT_TRUE(advisedBecomes(QStringLiteral("AUD CAD CHF EUR GBP")));

  struct Step {
    const char* what;
    const char* member;
    kv::Value index;
    const char* advisedAfter;
    int countAfter;
  };
  const Step steps[] = {
      {"StopAdvise(0): below the first", "StopAdvise", kv::Value(std::int32_t(0)), "AUD CAD CHF EUR GBP", 5},
      {"StopAdvise(6): past the last", "StopAdvise", kv::Value(std::int32_t(6)), "AUD CAD CHF EUR GBP", 5},
      {"Remove(0): below the first", "Remove", kv::Value(std::int32_t(0)), "AUD CAD CHF EUR GBP", 5},
      {"Remove(-1): negative", "Remove", kv::Value(std::int32_t(-1)), "AUD CAD CHF EUR GBP", 5},
      {"Remove(6): past the last", "Remove", kv::Value(std::int16_t(6)), "AUD CAD CHF EUR GBP", 5},
      {"Remove(1): the first", "Remove", kv::Value(std::int32_t(1)), "CAD CHF EUR GBP", 4},
      {"Remove(4): the last of four", "Remove", kv::Value(std::int16_t(4)), "CAD CHF EUR", 3},
      {"StopAdvise(1): the first, kept", "StopAdvise", kv::Value(1.0), "CHF EUR", 3},
      {"StopAdvise(3): the last, kept", "StopAdvise", kv::Value(std::int32_t(3)), "CHF", 3},
      {"Remove(4): past the last of three", "Remove", kv::Value(std::int32_t(4)), "CHF", 3},
      {"Remove(2): the middle one, advised", "Remove", kv::Value(std::int32_t(2)), "", 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    kv::com::call(o, s.member, {s.index});
    EXPECT_EQ(count(), s.countAfter);
    ASSERT_TRUE(advisedBecomes(QLatin1String(s.advisedAfter)));
  }
  // A stray stop sent by one of the calls above would have reached the quote server
  // before the start of an item added now.
  kv::com::call(o, "Add", {kv::Value(QStringLiteral("SEK=,[BID,ASK]")), kv::Value(std::int32_t(2))});
  EXPECT_TRUE(advisedBecomes(QStringLiteral("SEK")));
  EXPECT_EQ(count(), 3);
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

// Run by the next test alone, in a program of its own: the quote server on the test's
// bus, and a bus daemon of the test's own with the KMDDEAPI it started, held stopped
// as a hung server is; says what runs, then waits to be ended.
TEST_F(SeparateProcesses, DISABLED_StartedByATestProgramThatIsEnded) {
  startQuotes({QStringLiteral("--interval"), QStringLiteral("100")});
  QProcess daemon;
  const QString address = startDaemon(daemon, {});
  ASSERT_FALSE(address.isEmpty());
  QDBusConnection bus = connection(QStringLiteral("ended"), address);
  auto dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"), bus);
  ASSERT_TRUE(dde);
  const auto server = bus.interface()->servicePid(kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")));
  ASSERT_TRUE(server.isValid());
  const kvtest::StoppedProcess stopped(server.value());
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));
  kvtest::sayWhatRunsAndWait({static_cast<pid_t>(server.value())});
}

// A test program ended in the middle of a test, by a SIGTERM or a SIGKILL, takes along
// the bus daemon and the quote server the test started, and the KMDDEAPI that daemon
// started, stopped or not, instead of leaving them running with the program's sandbox.
TEST(EndedTestProgram, TakesAlongTheBusDaemonAndQuoteServerItsTestStarted) {
  for (const int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signo));
    EXPECT_TRUE(kvtest::endsWithTheProgram(QStringLiteral("SeparateProcesses.DISABLED_StartedByATestProgramThatIsEnded"), signo,
                                           {QStringLiteral("dbus-daemon"), QStringLiteral("kvquoteserver"), QStringLiteral("KMDDEAPI")}));
  }
}

// A server whose bus connection is cut ends, and the bus starts it again for the next
// client. The cut: a bus that takes messages of at most 60,000 bytes disconnects
// KMDDEAPI when it answers a call of 40,000 bytes with the item and the arguments back.
TEST_F(SeparateProcesses, AServerCutFromItsBusEndsAndIsStartedAgain) {
  QProcess daemon;
  const QString address = startDaemon(daemon, QStringLiteral("<limit name=\"max_message_size\">60000</limit>"));
  ASSERT_FALSE(address.isEmpty());
  QDBusConnection bus = connection(QStringLiteral("cut"), address);
  const QString name = kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE"));
  auto serverPid = [&] { return bus.interface()->servicePid(name).value(); };
  auto dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"), bus);
  ASSERT_TRUE(dde);
  const uint first = serverPid();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(kv::com::call(dde.get(), "Add", {kv::Value("EUR="), kv::Value(std::int32_t(1))}).toString(), "EUR=");
  const QString item(20000, QLatin1Char('i'));  // 40,000 bytes, twice that in the answer
  EXPECT_EQ(errorNumber([&] { kv::com::call(dde.get(), "Add", {kv::Value(item), kv::Value(std::int32_t(2))}); }), 462);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(QStringLiteral("/proc/%1/status").arg(first)); }, 15000))
      << "KMDDEAPI kept running without its bus";
  dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"), bus);
  ASSERT_TRUE(dde);
  EXPECT_NE(serverPid(), first);
  EXPECT_EQ(kv::com::getProperty(dde.get(), "Count").toInt32(), 0);
  dde.reset();
  daemon.terminate();
  daemon.waitForFinished(5000);
}

// A client that tries names no member has leaves nothing behind in the server: 600
// distinct names of 100,000 characters, asked as calls, property reads and member
// kinds, are each refused as unknown, and the server's memory stays where it was (a
// cache of every name asked kept about 250 MB of them).
TEST_F(SeparateProcesses, UnknownMemberNamesAreRefusedAndNotKept) {
  std::vector<Event> events;
  auto dde = client(QStringLiteral("names"), events);
  ASSERT_TRUE(dde);
  const auto pid = connection(QStringLiteral("names-pid")).interface()->servicePid(
      kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")));
  ASSERT_TRUE(pid.isValid());
  QDBusConnection bus(QStringLiteral("names"));
  auto ask = [&](int from, int count) {
    QList<QDBusPendingCall> invokes, kinds;
    for (int i = from; i < from + count; ++i) {
      const QString name = QString::number(i).leftJustified(100000, QLatin1Char('n'));
      QDBusMessage m = QDBusMessage::createMethodCall(dde->service(), dde->path(), kv::com::kAutomationInterface, "Invoke");
      m << (i % 2 ? 2 : 0) << name << kv::com::encodeValues({}) << QStringList();
      invokes << bus.asyncCall(m, 60000);
      QDBusMessage k = QDBusMessage::createMethodCall(dde->service(), dde->path(), kv::com::kAutomationInterface, "MemberKind");
      k << name;
      kinds << bus.asyncCall(k, 60000);
    }
    for (QDBusPendingCall& c : invokes) {
      c.waitForFinished();
      ASSERT_TRUE(c.isError());
      ASSERT_TRUE(c.error().message().startsWith("438: ")) << qPrintable(c.error().message().left(200));
      ASSERT_LT(c.error().message().size(), 1000);
    }
    for (QDBusPendingCall& c : kinds) {
      c.waitForFinished();
      ASSERT_FALSE(c.isError()) << qPrintable(c.error().message());
      ASSERT_EQ(c.reply().arguments().value(0).toInt(), 0);
    }
  };
  ask(0, 50);  // the server's buffers for messages of this size
  const qint64 before = kvtest::residentKb(pid.value());
  for (int from = 50; from < 650; from += 50) ask(from, 50);
  const qint64 after = kvtest::residentKb(pid.value());
  std::cout << "KMDDEAPI resident: " << before / 1024 << " MB before, " << after / 1024 << " MB after 600 names\n";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory a while on purpose
  EXPECT_LT(after - before, 40 * 1024);
#endif
  EXPECT_EQ(kv::com::getProperty(dde.get(), "Count").toInt32(), 0);  // still serving
}

// What processes used on a piece of work that a test waited for: its time, their
// processor time, and why the wait gave up (empty when the work was done).
struct AtWork {
  qint64 tookMs = 0;
  qint64 usedMs = 0;
  QString stuck;
};

// Runs the events until `done` holds, for as long as the given processes are at work on
// it: gives up when their processor time has not risen for `idleMs`, or has risen by
// more than `workMs` (the work cannot need that much). A loaded machine stretches the
// wait, but never ends it while they make progress.
AtWork waitWhileAtWork(const QList<uint>& pids, const std::function<bool()>& done, int idleMs, qint64 workMs) {
  const auto used = [&] {
    qint64 ms = 0;
    for (uint pid : pids) ms += std::max<qint64>(kvtest::processorTimeMs(pid), 0);
    return ms;
  };
  const qint64 start = used();
  qint64 last = start;
  QElapsedTimer clock, idle;
  clock.start();
  idle.start();
  QStringList names;
  for (uint pid : pids) names << QString::number(pid);
  AtWork work;
  while (!QTest::qWaitFor(done, 200)) {
    const qint64 now = used();
    if (now != last) idle.restart();
    last = now;
    if (now - start > workMs)
      work.stuck = QStringLiteral("processes %1 have used more than %2 ms of processor time, and the work is not done")
                       .arg(names.join(QStringLiteral(", ")))
                       .arg(workMs);
    else if (idle.elapsed() > idleMs)
      work.stuck = QStringLiteral("processes %1 have used no processor time for %2 ms, and the work is not done")
                       .arg(names.join(QStringLiteral(", ")))
                       .arg(idle.elapsed());
    if (!work.stuck.isEmpty()) break;
  }
  work.tookMs = clock.elapsed();
  work.usedMs = used() - start;
  return work;
}

// One message of 127 MiB, refused with 7 after its values were read (as many values as
// a call may carry, one too many at its end), gives back the memory it took: the
// server's resident memory after the refusal is within a few MB of what it was before
// (the allocator kept about 200 MB of the values' small pieces, freed but not returned).
TEST_F(SeparateProcesses, ARefusedOversizedMessageLeavesNoMemoryBehind) {
  // A bus with the limits of a desktop session, which lets such a message through.
  QProcess daemon;
  const QString address = startDaemon(daemon, QStringLiteral(
      "<limit name=\"max_incoming_bytes\">1000000000</limit><limit name=\"max_outgoing_bytes\">1000000000</limit>"
      "<limit name=\"max_message_size\">1000000000</limit>"));
  ASSERT_FALSE(address.isEmpty());
  QDBusConnection bus = connection(QStringLiteral("big"), address);
  auto dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"), bus);
  ASSERT_TRUE(dde);
  const auto pid = bus.interface()->servicePid(kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")));
  ASSERT_TRUE(pid.isValid());
  EXPECT_EQ(kv::com::getProperty(dde.get(), "Count").toInt32(), 0);
  const qint64 before = kvtest::residentKb(pid.value());
  // What kind of memory it is (the allocator's, mapped files' or shared), as the
  // figures say it.
  const auto kinds = [&] {
    return QStringLiteral("%1 MB anonymous, %2 MB of files, %3 MB shared")
        .arg(kvtest::statusKb(pid.value(), "RssAnon") / 1024)
        .arg(kvtest::statusKb(pid.value(), "RssFile") / 1024)
        .arg(kvtest::statusKb(pid.value(), "RssShmem") / 1024);
  };
  const QString kindsBefore = kinds();
  // The values: a list of kMaxMessageCells - 2 short texts, then a list of two.
  QByteArray values;
  QDataStream out(&values, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  const qint32 texts = static_cast<qint32>(kv::com::kMaxMessageCells) - 2;
  out << quint8(1) << quint32(2) << quint8('a') << qint32(1) << qint32(0) << qint32(texts - 1);
  for (qint32 i = 0; i < texts; ++i) out << quint8('s') << QStringLiteral("x");
  out << quint8('a') << qint32(1) << qint32(0) << qint32(1) << quint8('E') << quint8('E');
  // Named arguments and a member name fill the message up to 127 MiB.
  const QStringList names(63 * 1024, QString(1000, QLatin1Char('n')));
  const qint64 rest = 127 * 1024 * 1024 - values.size() - 63 * 1024 * 1000;
  QDBusMessage m = QDBusMessage::createMethodCall(dde->service(), dde->path(), kv::com::kAutomationInterface, "Invoke");
  m << 2 << QString(rest, QLatin1Char('m')) << values << names;
  // The message goes through the bus daemon to the server, which reads millions of
  // values out of it: 5 s of processor time on an idle machine (10 s at a load of 40,
  // where it took up to 100 s), more in the sanitizer build. The call has no time-out
  // of its own; the wait goes on while the daemon and the server are at work on it, and
  // fails only when they have used no processor time for a minute, or more than the
  // work can need (two minutes).
  constexpr qint64 kRefusalWorkMs = 120000;
  QDBusPendingCall pending = bus.asyncCall(m, std::numeric_limits<int>::max());
  const AtWork work = waitWhileAtWork({static_cast<uint>(daemon.processId()), pid.value()},
                                      [&] { return pending.isFinished(); }, 60000, kRefusalWorkMs);
  std::cout << "[ figures  ] a message of 127 MiB: waited " << work.tookMs << " ms for the answer, the daemon and KMDDEAPI "
            << "using " << work.usedMs << " ms of processor time meanwhile\n";
  ASSERT_TRUE(work.stuck.isEmpty()) << qPrintable(work.stuck);
  const QDBusMessage reply = pending.reply();
  ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_TRUE(reply.errorMessage().startsWith("7: ")) << qPrintable(reply.errorMessage().left(200));
  EXPECT_EQ(kv::com::getProperty(dde.get(), "Count").toInt32(), 0);  // still serving
  // The memory goes back once the message has been handled: the server gives it back
  // after the reply is sent, which a loaded machine may hold for seconds; the wait only
  // bounds a server that never gives it back.
  qint64 after = 0;
  QElapsedTimer giving;
  giving.start();
  const bool givenBack = QTest::qWaitFor([&] {
    after = kvtest::residentKb(pid.value());
    return after - before < 16 * 1024;
  }, 60000);
  std::cout << "[ figures  ] KMDDEAPI resident: " << before / 1024 << " MB before, " << after / 1024
            << " MB after refusing a message of 127 MiB (" << giving.elapsed() << " ms after the reply); "
            << qPrintable(kindsBefore) << " before, " << qPrintable(kinds()) << " after\n";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory a while on purpose
  EXPECT_TRUE(givenBack) << after - before << " KB kept";
#else
  Q_UNUSED(givenBack)
#endif
  dde.reset();
  daemon.terminate();
  daemon.waitForFinished(5000);
}

// Each client's wait ends at its own time-out, whatever form its call takes (a call or
// a property get of the method, its argument by position or by name): a client whose
// executes time out after 1.5 s gets its answer while another client's 5 s wait, sent
// once the first waits, still runs, in the same KMDDEAPI process, against a quote
// server that answers nothing. (A wait in a nested event loop would hold the first
// answer until the later, longer wait ends, and give it after the second.)
TEST_F(SeparateProcesses, WaitsOfDifferentClientsAreIndependent) {
  startQuotes({QStringLiteral("--silent")});
  struct Form {
    const char* what;
    kv::com::InvokeKind kind;
    bool named;
  };
  const std::vector<Form> forms = {
      {"call", kv::com::InvokeKind::Call, false},
      {"call with a named argument", kv::com::InvokeKind::Call, true},
      {"property get", kv::com::InvokeKind::Get, false},
      {"property get with a named argument", kv::com::InvokeKind::Get, true},
  };
  // Every form has a pair of clients of its own; all pairs wait at the same time.
  struct Pair {
    std::vector<Event> eventsA, eventsB;
    std::shared_ptr<kv::com::RemoteObject> a, b;
    QDBusPendingCall callA{QDBusPendingCall::fromCompletedCall(QDBusMessage())};
    QDBusPendingCall callB{QDBusPendingCall::fromCompletedCall(QDBusMessage())};
    qint64 doneA = -1, doneB = -1;
    bool bWaitedAfterA = false;  // B's call was still waiting when A's was answered
  };
  std::vector<Pair> pairs(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    Pair& p = pairs[i];
    p.a = client(QStringLiteral("client-a%1").arg(i), p.eventsA);
    p.b = client(QStringLiteral("client-b%1").arg(i), p.eventsB);
    ASSERT_TRUE(p.a && p.b);
    ASSERT_TRUE(activate(p.a.get(), 1500));
    ASSERT_TRUE(activate(p.b.get(), 5000));
  }
  auto perference = [&](const Form& form, const std::shared_ptr<kv::com::RemoteObject>& o, const QString& connection) {
    QDBusMessage m = QDBusMessage::createMethodCall(o->service(), o->path(), kv::com::kAutomationInterface, "Invoke");
    kv::Array commands(0, 0);
    commands.at(0) = kv::Value("[LOGIN]");
    m << static_cast<int>(form.kind) << QStringLiteral("DDEPerference") << kv::com::encodeValues({kv::Value(commands)})
      << (form.named ? QStringList{QStringLiteral("arrayofcommand")} : QStringList());
    return QDBusConnection(connection).asyncCall(m, 60000);
  };
  QElapsedTimer clock;
  clock.start();
  for (std::size_t i = 0; i < forms.size(); ++i) pairs[i].callA = perference(forms[i], pairs[i].a, QStringLiteral("client-a%1").arg(i));
  // Every A waits (its execute held by the quote server) before any B is sent.
  auto control = connection(QStringLiteral("held"));
  const QDBusMessage held = QDBusMessage::createMethodCall(kv::dde::protocol::busNameForService("REUTER"), "/control",
                                                           "org.korvane.QuoteServer", "HeldExecutes");
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return control.call(held, QDBus::Block).arguments().value(0).toInt() >= static_cast<int>(forms.size());
  }, 10000));
  for (std::size_t i = 0; i < forms.size(); ++i) pairs[i].callB = perference(forms[i], pairs[i].b, QStringLiteral("client-b%1").arg(i));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    bool all = true;
    for (Pair& p : pairs) {
      if (p.doneA < 0 && p.callA.isFinished()) {
        p.doneA = clock.elapsed();
        p.bWaitedAfterA = !p.callB.isFinished();
      }
      if (p.doneB < 0 && p.callB.isFinished()) p.doneB = clock.elapsed();
      all = all && p.doneA >= 0 && p.doneB >= 0;
    }
    return all;
  }, 30000));
  // Both were told why their command failed; the message is an event of its own and
  // may arrive after the call's answer.
  auto timedOut = [](const std::vector<Event>& events) {
    for (const auto& e : events)
      if (isEvent(e, "SendMessage") && e.args.at(0).toString().startsWith("Error execute command.  Command [[LOGIN]]"))
        return true;
    return false;
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].what);
    Pair& p = pairs[i];
    EXPECT_FALSE(p.callA.isError()) << qPrintable(p.callA.error().message());
    EXPECT_FALSE(p.callB.isError()) << qPrintable(p.callB.error().message());
    // The answer carries the call's result.
    if (!p.callA.isError()) {
      EXPECT_TRUE(std::holds_alternative<bool>(kv::com::decodeValues(p.callA.reply().arguments().value(0).toByteArray()).at(0).raw()));
    }
    // Time-outs run on coarse timers (up to 5 % early).
    EXPECT_GE(p.doneA, 1400);
    EXPECT_TRUE(p.bWaitedAfterA) << "A's 1.5 s wait ended with B's 5 s wait";
    EXPECT_GE(p.doneB, 4700);
    EXPECT_TRUE(QTest::qWaitFor([&] { return timedOut(p.eventsA); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return timedOut(p.eventsB); }, 5000));
    kv::com::call(p.a.get(), "EndWork");
    kv::com::call(p.b.get(), "EndWork");
  }
}

}  // namespace
