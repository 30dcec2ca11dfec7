// Out-of-process objects over a private session bus: creation by bus activation,
// late-bound calls, errors, events, the per-client check, delayed replies, time-outs,
// the servers' check of their bus and their end with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"
#include "script/scripthost.h"
#include "support/automationerror.h"
#include "support/exitguard.h"
#include "support/process.h"
#include "support/serverlog.h"
#include "testobjects.h"
#include "buildtree.h"
#include "testenv.h"

using kv::Value;
using namespace kv::com;
using kvtest::errorNumber;

class RemoteObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus;
    ASSERT_TRUE(bus_->start({kvtest::buildPath(QStringLiteral("tests/components/services"))})) << bus_->errorString().toStdString();
    Registry::instance().setPluginPaths({});
    Registry::instance().setServicePaths({kvtest::buildPath(QStringLiteral("tests/components/services"))});
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void TearDown() override { Registry::instance().setFailing("KvTest.Remote.1", false); }

  static std::shared_ptr<RemoteObject> make() {
    auto o = std::dynamic_pointer_cast<RemoteObject>(createObject("KvTest.Remote.1"));
    EXPECT_TRUE(o);
    return o;
  }
  static PrivateBus* bus_;
};

PrivateBus* RemoteObjects::bus_ = nullptr;

TEST_F(RemoteObjects, CreatedByActivationAndCalledByName) {
  auto calc = make();
  ASSERT_TRUE(calc);
  EXPECT_TRUE(calc->path().startsWith("/objects/"));
  EXPECT_EQ(calc->timeoutMs(), kDefaultCallTimeoutMs);
  EXPECT_DOUBLE_EQ(call(calc.get(), "add", {Value(std::int32_t(2)), Value(3.5)}).toDouble(), 5.5);
  setProperty(calc.get(), "TOTAL", Value(std::int32_t(7)));
  EXPECT_TRUE(getProperty(calc.get(), "Total").sameAs(Value(7.0)));
  EXPECT_EQ(memberKind(calc.get(), "total"), MemberKind::Property);
  EXPECT_EQ(memberKind(calc.get(), "Fire"), MemberKind::Method);

  // By reference, named, optional and indexed across the boundary.
  std::vector<Value> args{Value(kv::Currency::fromScaled(15)), Value(kv::Date::fromSerial(45000.5))};
  callByRef(calc.get(), "Swap", args);
  EXPECT_TRUE(args[0].sameAs(Value(kv::Date::fromSerial(45000.5))));
  EXPECT_TRUE(args[1].sameAs(Value(kv::Currency::fromScaled(15))));
  EXPECT_EQ(call(calc.get(), "Activate", {}, {{"Own_ID", std::int32_t(4)}, {"FlagUserSettings", true}}).toString(), "T/4/none");
  setProperty(calc.get(), "DefaultValues", Value(1.5f), {Value("Key")});
  EXPECT_TRUE(getProperty(calc.get(), "DefaultValues", {Value("KEY")}).sameAs(Value(1.5f)));

  // Values keep their types, nested arrays included.
  kv::Array nested(0, 1);
  nested.at(0) = Value(kv::Array(1, 2));
  nested.at(1) = Value::null();
  const Value back = call(calc.get(), "Echo", {Value(nested)});
  EXPECT_TRUE(back.sameAs(Value(nested)));
  EXPECT_TRUE(call(calc.get(), "Echo", {Value()}).isEmpty());

  // Two clients get two objects.
  auto other = make();
  ASSERT_TRUE(other);
  EXPECT_NE(other->path(), calc->path());
  EXPECT_DOUBLE_EQ(getProperty(other.get(), "Total").toDouble(), 0.0);
}

TEST_F(RemoteObjects, ErrorsCarryNumberAndDescription) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QString description;
  EXPECT_EQ(errorNumber([&] { call(calc.get(), "Fail", {1234, "boom: really"}); }, &description), 1234);
  EXPECT_EQ(description, "boom: really");
  EXPECT_EQ(errorNumber([&] { call(calc.get(), "NoSuch"); }), kv::err::MemberNotFound);
  EXPECT_EQ(errorNumber([&] { call(calc.get(), "Twice", {"abc"}); }), kv::err::TypeMismatch);
  EXPECT_EQ(errorNumber([&] { call(calc.get(), "Echo", {Value::object(calc.get())}); }), kv::err::TypeMismatch);
}

TEST_F(RemoteObjects, CreationFailuresGive429) {
  Registry::instance().setFailing("KvTest.Remote.1", true);
  EXPECT_EQ(errorNumber([] { createObject("KvTest.Remote.1"); }), kv::err::CannotCreateObject);
  QString description;
  EXPECT_EQ(errorNumber([] { createRemote("KvTest.NotThere"); }, &description), kv::err::CannotCreateObject);
  EXPECT_TRUE(description.startsWith("Cannot create object 'KvTest.NotThere'")) << description.toStdString();
}

// A server that does not answer (stopped) holds a creation no longer than the
// creation's time-out, whether it is waited for or not, and the objects it makes once it
// runs again, which no one took, go back to it.
TEST_F(RemoteObjects, ACreationWaitsForAStoppedServerNoLongerThanItsTimeOut) {
  auto first = make();
  ASSERT_TRUE(first);
  const uint pid = QDBusConnection::sessionBus().interface()->servicePid(first->service()).value();
  ASSERT_GT(pid, 0u);
  EXPECT_EQ(call(first.get(), "Alive").toInt32(), 1);
  kvtest::StoppedProcess stopped(pid);
  ASSERT_TRUE(stopped.stopped());

  QElapsedTimer clock;
  clock.start();
  QString description;
  kv::AutomationError failure(0, {});
  try {
    createObject("KvTest.Remote.1", 800);
  } catch (const kv::AutomationError& e) {
    failure = e;
  }
  const qint64 blocking = clock.elapsed();
  EXPECT_EQ(failure.number(), kv::err::CannotCreateObject);
  EXPECT_TRUE(serverDidNotAnswer(failure)) << failure.description().toStdString();
  EXPECT_TRUE(failure.description().contains("did not answer within 800 ms")) << failure.description().toStdString();
  EXPECT_GE(blocking, 750);
  // Only a wait that ignored the time-out given reaches the default one (120 s).
  EXPECT_LT(blocking, 60000);

  // Not waited for: unfinished when it is handed out, its end is signalled from the
  // event loop once the time-out has passed.
  clock.restart();
  auto later = createLater("KvTest.Remote.1", 800);
  EXPECT_FALSE(later->isFinished());
  bool signalled = false;
  QObject::connect(later.get(), &ObjectCreation::finished, [&] { signalled = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return signalled; }, kvtest::kHangMs));
  EXPECT_GE(clock.elapsed(), 750);
  EXPECT_EQ(errorNumber([&] { later->take(); }), kv::err::CannotCreateObject);
  later.reset();

  // Running again, the server makes both objects late; they go back to it.
  stopped.resume();
  EXPECT_TRUE(QTest::qWaitFor([&] { return call(first.get(), "Alive").toInt32() == 1; }, kvtest::kHangMs))
      << call(first.get(), "Alive").toInt32();
  // A creation in time gives an object whose calls wait as long as it did.
  auto again = std::dynamic_pointer_cast<RemoteObject>(createObject("KvTest.Remote.1", 5000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->timeoutMs(), 5000);
  EXPECT_EQ(call(again.get(), "Alive").toInt32(), 2);
}

// A server in its end, on a private bus of its own: it closed (its factory gone) 200 ms
// after its last object went, and holds its name `holdMs` longer, as a loaded machine
// holds a server's end; a connection of the test's to the bus.
struct EndingServer {
  EndingServer(const QString& name, int holdMs) : name(name) {
    qputenv("KV_TEST_IDLE_EXIT_MS", "200");
    qputenv("KV_TEST_ENDING_HOLD_MS", QByteArray::number(holdMs));
    const bool started = bus.start({kvtest::buildPath(QStringLiteral("tests/components/services"))}, false);
    qunsetenv("KV_TEST_IDLE_EXIT_MS");
    qunsetenv("KV_TEST_ENDING_HOLD_MS");
    EXPECT_TRUE(started) << bus.errorString().toStdString();
    if (!started) return;
    conn = QDBusConnection::connectToBus(bus.address(), name);
    auto first = createRemote(QStringLiteral("KvTest.Remote.1"), conn, 30000);
    pid = serverPid();
    first.reset();  // the server ends 200 ms after its last object
    ending = pid > 0 && QTest::qWaitFor([&] { return factoryGone(); }, kvtest::kHangMs) && serverPid() == pid;
  }
  // Servers held in their end are not waited for.
  ~EndingServer() {
    for (uint p : {pid, serverPid()})
      if (p > 0 && kvtest::processRuns(p)) ::kill(static_cast<pid_t>(p), SIGKILL);
    QDBusConnection::disconnectFromBus(name);
  }
  // Until the server has closed, its factory answers an unknown member as such.
  bool factoryGone() const {
    QDBusMessage m = QDBusMessage::createMethodCall(service, QStringLiteral("/factory"),
                                                    QString::fromLatin1(kFactoryInterface), QStringLiteral("Nothing"));
    m.setAutoStartService(false);
    return conn.call(m, QDBus::Block, 10000).errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
  }
  uint pidOf(const QString& busName) const { return conn.interface()->servicePid(busName).value(); }
  uint serverPid() const { return pidOf(service); }

  QString name;
  const QString service = busNameFor(QStringLiteral("KvTest.Remote.1"));
  PrivateBus bus;
  QDBusConnection conn{QString()};
  uint pid = 0;  // the server in its end
  bool ending = false;
};

// What happens to a server in its end while a creation waits for it. Held...: it is held
// stopped before the creation asks it, so that the creation fails as one it did not
// answer and waits on for the late answer (as a Profit/Loss view waits for its rate
// source); then it runs again and tells the creation that it is ending, and is killed
// or holds its name on.
enum class Meanwhile { Nothing, ServerKilled, BusStopped, HeldThenKilled, HeldThenHoldsOn };
struct EndCase {
  const char* what;
  int holdMs;     // how long the server holds its name after it closed
  int timeoutMs;  // the creation's
  Meanwhile meanwhile;
  bool getsObject;
};

// One creation that reaches the server of `c` in its end.
void createMeetingAnEnd(const EndCase& c) {
  EndingServer server(QStringLiteral("ending"), c.holdMs);
  ASSERT_TRUE(server.ending) << "the server did not come to its end holding its name";
  const uint daemon = server.pidOf(QStringLiteral("org.freedesktop.DBus"));
  ASSERT_GT(daemon, 0u);
  ClassInfo info;
  info.progId = QStringLiteral("KvTest.Remote.1");
  info.kind = ClassKind::Server;
  QElapsedTimer clock;
  clock.start();
  std::optional<kvtest::StoppedProcess> held;
  const bool late = c.meanwhile == Meanwhile::HeldThenKilled || c.meanwhile == Meanwhile::HeldThenHoldsOn;
  if (late) {
    held.emplace(server.pid);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held->halted(); }, kvtest::kHangMs)) << "the server did not stop";
  }
  ObjectCreation creation(info, server.conn, c.timeoutMs);
  if (held) {
    try {
      creation.take();
      ADD_FAILURE() << "an object from a server held stopped";
    } catch (const kv::AutomationError& e) {
      ASSERT_TRUE(serverDidNotAnswer(e)) << qPrintable(e.description());
    }
    ASSERT_TRUE(creation.waitForLateAnswer());
    held->resume();
  }
  // The server answers in order: once it has answered this, it has told the creation
  // that it is ending.
  ASSERT_TRUE(server.factoryGone());
  std::optional<kvtest::StoppedProcess> stalled;
  if (c.meanwhile == Meanwhile::BusStopped) stalled.emplace(daemon);
  if (c.meanwhile == Meanwhile::ServerKilled) {
    ::kill(static_cast<pid_t>(server.pid), SIGSTOP);
    QTest::qWait(500);  // the creation waits on meanwhile
  }
  if (c.meanwhile == Meanwhile::ServerKilled || c.meanwhile == Meanwhile::HeldThenKilled)
    ::kill(static_cast<pid_t>(server.pid), SIGKILL);
  std::shared_ptr<QObject> object;
  std::optional<kv::AutomationError> failure;
  try {
    object = creation.take();
  } catch (const kv::AutomationError& e) {
    failure = e;
  }
  const qint64 took = clock.elapsed();
  stalled.reset();
  if (c.getsObject) {
    ASSERT_FALSE(failure) << failure->description().toStdString();
    auto next = std::dynamic_pointer_cast<RemoteObject>(object);
    ASSERT_TRUE(next);
    EXPECT_EQ(call(next.get(), "Alive").toInt32(), 1);
    EXPECT_NE(server.serverPid(), server.pid);
    return;
  }
  ASSERT_TRUE(failure) << "an object from the server after the ending one, " << took << " ms after the creation began";
  EXPECT_EQ(failure->number(), kv::err::CannotCreateObject);
  // How long it says it waited: the time-out, or after a wait for a late answer, that
  // wait's end (the time-out and the creating call's 120 s at the least).
  const qint64 waited = failure->description().section(QLatin1Char(' '), -2, -2).toLongLong();
  EXPECT_EQ(failure->description(),
            QStringLiteral("Cannot create object 'KvTest.Remote.1': the server is still ending after %1 ms").arg(waited));
  if (late) EXPECT_GE(waited, c.timeoutMs + kDefaultCallTimeoutMs) << qPrintable(failure->description());
  else EXPECT_EQ(waited, c.timeoutMs);
  EXPECT_LE(waited, took) << "it says it waited longer than it did";
  EXPECT_FALSE(serverDidNotAnswer(*failure));
  EXPECT_GE(took, c.timeoutMs);
  EXPECT_EQ(server.serverPid(), server.pid) << "the creation failed only after the server had let its name go";
}

// A creation that reaches a server in its end (its factory gone, its name still its
// own) waits for it to let the name go, within the creation's time-out, and gets an
// object from the server the bus starts next, instead of failing with "No such object
// path": also when the server is killed meanwhile, held stopped first, so that a
// question the creation put to it would wait there and go unanswered. A server that
// holds its name past the time-out fails the creation at its time-out, with the server
// still holding the name, saying that it is still ending (not that it did not answer,
// which a caller would wait on): also when the time-out falls while the creation's
// question is on its way, the bus stalled (its daemon stopped). A creation that waits on
// for a late answer waits for the end it then meets until that wait ends (about 2 min),
// not until the time-out that has passed, and says how long it waited: it failed at
// once, "still ending after" that time-out, and a Profit/Loss view told its dealer that
// the rate source could not be started.
TEST_F(RemoteObjects, ACreationThatMeetsAServerEndingWaitsForItsEndWithinItsTimeOut) {
  // A hold of 60 s is one that only a creation waiting past its time-out sees the end of,
  // one of 200 s outlasts a wait for a late answer too; a creation that must get its
  // object has a time-out only a hang reaches.
  const EndCase cases[] = {
      {"ends within the time-out", 3000, kvtest::kHangMs, Meanwhile::Nothing, true},
      {"is killed while it holds its name", 60000, kvtest::kHangMs, Meanwhile::ServerKilled, true},
      {"holds its name past the time-out", 60000, 2000, Meanwhile::Nothing, false},
      {"holds its name while the bus stalls", 60000, 2000, Meanwhile::BusStopped, false},
      {"is held stopped past the time-out, then killed", 60000, 1000, Meanwhile::HeldThenKilled, true},
      {"is held stopped past the time-out, then holds its name past the late answer's wait", 200000, 1000,
       Meanwhile::HeldThenHoldsOn, false},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    createMeetingAnEnd(c);
  }
}

// Starts a private bus of the test class whose servers have `variable` set to `value`.
bool startServersWith(PrivateBus& bus, const char* variable, const QByteArray& value) {
  qputenv(variable, value);
  const bool started = bus.start({kvtest::buildPath(QStringLiteral("tests/components/services"))}, false);
  qunsetenv(variable);
  return started;
}

// A creation whose request reaches a server that then ends without answering (one in
// its idle exit, the request on its way: here a server told to end on its next Create)
// asks again, within its time-out, and gets an object from the server the bus starts
// next, where it failed with the bus's "Message recipient disconnected from message bus
// without replying" (which a Profit/Loss view took for a late answer, then told as a rate
// source that could not be started). A server that does not answer at all still fails
// a creation as one that did not answer (see the test of a stopped server above).
TEST_F(RemoteObjects, ACreationWhoseServerEndsWithoutAnsweringGetsAnObjectFromTheNextOne) {
  QTemporaryDir dir;
  const QString word = dir.filePath(QStringLiteral("end-on-create"));
  PrivateBus bus;
  ASSERT_TRUE(startServersWith(bus, "KV_TEST_END_ON_CREATE", word.toLocal8Bit())) << qPrintable(bus.errorString());
  {
    QDBusConnection conn = QDBusConnection::connectToBus(bus.address(), QStringLiteral("ends-on-create"));
    const auto serverPid = [&] { return conn.interface()->servicePid(busNameFor(QStringLiteral("KvTest.Remote.1"))).value(); };
    auto first = createRemote(QStringLiteral("KvTest.Remote.1"), conn, 30000);
    const uint ended = serverPid();
    ASSERT_GT(ended, 0u);
    ASSERT_TRUE(QFile(word).open(QIODevice::WriteOnly));
    std::shared_ptr<RemoteObject> next;
    try {
      next = createRemote(QStringLiteral("KvTest.Remote.1"), conn, 30000);
    } catch (const kv::AutomationError& e) {
      ADD_FAILURE() << qPrintable(e.description());
    }
    EXPECT_FALSE(QFile::exists(word)) << "no server ended on the creation's request";
    ASSERT_TRUE(next);
    EXPECT_FALSE(kvtest::processRuns(ended));
    EXPECT_NE(serverPid(), ended);
    EXPECT_EQ(call(next.get(), "Alive").toInt32(), 1);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("ends-on-create"));
}

// A server that ends in every creation without answering (one that crashes in its
// Create) is asked again once, as one in its idle exit would be, and the one the bus
// starts for that ends so too: the creation fails then, at once, saying that the server
// ended while creating the object, and not as one that did not answer (which a
// Profit/Loss view would wait on); it was asked again at once until its time-out, each
// time starting a server (some 1,500 in 20 s).
TEST_F(RemoteObjects, ACreationWhoseServerEndsInEveryCreationFailsAtTheSecondServer) {
  PrivateBus bus;
  ASSERT_TRUE(startServersWith(bus, "KV_TEST_END_ON_EVERY_CREATE", "1")) << qPrintable(bus.errorString());
  {
    QDBusConnection conn = QDBusConnection::connectToBus(bus.address(), QStringLiteral("ends-on-every-create"));
    kvtest::ServerLog log;
    constexpr int kTimeoutMs = 20000;
    QElapsedTimer clock;
    clock.start();
    std::optional<kv::AutomationError> failure;
    try {
      createRemote(QStringLiteral("KvTest.Remote.1"), conn, kTimeoutMs);
    } catch (const kv::AutomationError& e) {
      failure = e;
    }
    const qint64 took = clock.elapsed();
    const qsizetype servers = log.text().count(QStringLiteral("kv_test_component_server: serving KvTest.Remote.1"));
    std::printf("[ figures  ] the creation failed after %lld ms, with %lld servers started\n", static_cast<long long>(took),
                static_cast<long long>(servers));
    ASSERT_TRUE(failure) << "an object from a server that ends in every creation";
    EXPECT_EQ(failure->number(), kv::err::CannotCreateObject);
    EXPECT_EQ(failure->description(),
              QStringLiteral("Cannot create object 'KvTest.Remote.1': the server ended while creating the object"));
    EXPECT_FALSE(serverDidNotAnswer(*failure)) << qPrintable(failure->source());
    EXPECT_LT(took, kTimeoutMs) << "the creation ended at its time-out";
    EXPECT_EQ(servers, 2) << qPrintable(log.text().right(2000));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("ends-on-every-create"));
}

TEST_F(RemoteObjects, EventsReachTheCreatingClient) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QStringList seen;
  calc->setEventHandler([&](const QString& name, std::vector<Value>& args) {
    seen << QStringLiteral("%1(%2,%3)").arg(name, args.at(0).toString()).arg(args.at(1).toInt32());
  });
  int signals_ = 0;
  QObject::connect(calc.get(), &RemoteObject::automationEvent, [&](const QString&, const std::vector<Value>&) { ++signals_; });
  call(calc.get(), "Fire", {"usd", 3});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kvtest::kHangMs));
  EXPECT_EQ(seen, QStringList{"Ticked(usd,3)"});
  EXPECT_EQ(signals_, 1);
}

// A burst of events (more than one message carries) arrives whole and in order, between
// single events before and after it.
TEST_F(RemoteObjects, BurstsOfEventsArriveInOrder) {
  auto calc = make();
  ASSERT_TRUE(calc);
  std::vector<std::pair<QString, int>> seen;
  QObject::connect(calc.get(), &RemoteObject::automationEvent, [&](const QString& name, const std::vector<Value>& args) {
    if (name == QLatin1String("Ticked")) seen.emplace_back(args.at(0).toString(), args.at(1).toInt32());
  });
  call(calc.get(), "Fire", {"first", 0});
  call(calc.get(), "FireMany", {"burst", 2500});
  call(calc.get(), "Fire", {"last", 0});
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() >= 2502; }, kvtest::kHangMs)) << seen.size();
  ASSERT_EQ(seen.size(), 2502u);
  EXPECT_EQ(seen.front().first, "first");
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(seen[1 + i], std::make_pair(QStringLiteral("burst"), i));
  EXPECT_EQ(seen.back().first, "last");
}

// Events the client has not taken yet wait at the server, and there a later value of
// an item replaces the waiting one: a client that runs no event loop for a while gets
// the latest values, not the backlog. Events without a key keep their order and
// separate what merges.
TEST_F(RemoteObjects, EventsWaitingForABusyClientKeepTheLatestPerKey) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QStringList seen;
  QObject::connect(calc.get(), &RemoteObject::automationEvent, [&](const QString& name, const std::vector<Value>& args) {
    seen << QStringLiteral("%1:%2").arg(args.at(0).toString()).arg(args.at(1).toInt32());
    Q_UNUSED(name);
  });
  // Once the client has taken an event, the server waits for it to take the next.
  call(calc.get(), "Fire", {"start", 0});
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, kvtest::kHangMs));
  // The calls block without running the event loop: nothing is taken meanwhile.
  call(calc.get(), "QuoteMany", {"a", 0, 0});
  call(calc.get(), "QuoteMany", {"a", 1, 50});
  call(calc.get(), "QuoteMany", {"b", 0, 50});
  call(calc.get(), "Fire", {"note", 0});
  call(calc.get(), "QuoteMany", {"a", 51, 100});
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.contains("a:100"); }, kvtest::kHangMs)) << qPrintable(seen.join(' '));
  EXPECT_EQ(seen, (QStringList{"start:0", "a:0", "a:50", "b:50", "note:0", "a:100"}));
}

// A client that takes nothing for a while (its thread busy) has one message of events
// on its way to it; what its object raises meanwhile waits at the server, where a later
// value replaces the waiting one of its item, so the backlog stays bounded however
// long the feed runs. Once the client takes again, everything arrives in the order it
// was raised, across the message that was in flight and the one that waited, and ends
// with the latest value.
TEST_F(RemoteObjects, AClientThatTakesNothingForAWhileGetsABoundedBacklogInOrder) {
  auto calc = make();
  auto probe = make();  // asked how far the feed is: its calls flush nothing of calc's
  ASSERT_TRUE(calc && probe);
  std::vector<std::pair<QString, int>> seen;
  QObject::connect(calc.get(), &RemoteObject::automationEvent, [&](const QString&, const std::vector<Value>& args) {
    seen.emplace_back(args.at(0).toString(), args.at(1).toInt32());
  });
  call(calc.get(), "Fire", {"start", 0});
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, kvtest::kHangMs));
  seen.clear();
  constexpr int kValues = 12, kMarkEvery = 4;
  call(calc.get(), "QuoteEvery", {"a", kValues, kMarkEvery});
  // No event loop runs here: nothing is taken. The feed raises a value every turn of
  // the server's event loop, so it ends long before the server's take time-out (1 s)
  // unless the server hangs; what waits for this client then is whole, whether it goes
  // out when the client takes the message in flight or when that time-out comes first.
  const QDeadlineTimer hang(60000);
  QElapsedTimer feed;
  feed.start();
  while (call(probe.get(), "QuotesLeft").toInt32() > 0 && !hang.hasExpired()) QThread::msleep(10);
  ASSERT_EQ(call(probe.get(), "QuotesLeft").toInt32(), 0) << "the feed did not end";
  std::printf("[ figures  ] the feed ended within %lld ms\n", static_cast<long long>(feed.elapsed()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty() && seen.back() == std::make_pair(QStringLiteral("mark"), kValues); }, kvtest::kHangMs));
  QStringList text;
  int values = 0, last = 0, marks = 0;
  for (const auto& [name, n] : seen) {
    text << QStringLiteral("%1:%2").arg(name).arg(n);
    if (name == QLatin1String("mark")) {
      EXPECT_EQ(n, (++marks) * kMarkEvery) << "a mark lost or out of order";
      EXPECT_EQ(last, n) << "the last value before a mark is the one raised just before it";
    } else {
      ++values;
      EXPECT_GT(n, last) << "values out of order";
      last = n;
    }
  }
  EXPECT_EQ(marks, kValues / kMarkEvery) << qPrintable(text.join(' '));
  // The message in flight carries a value; after it, one value per stretch between
  // marks.
  EXPECT_LE(values, 1 + kValues / kMarkEvery) << qPrintable(text.join(' '));
}

// An answer never overtakes the events raised before its call: the events waiting for a
// client that has not taken the last ones go out ahead of the answer to its next call,
// so a client that learns from an answer that its server runs again (after a stop) has
// already taken what the server sent before.
TEST_F(RemoteObjects, AnAnswerComesAfterTheEventsRaisedBeforeItsCall) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QStringList seen;
  QObject::connect(calc.get(), &RemoteObject::automationEvent, [&](const QString&, const std::vector<Value>& args) {
    seen << QStringLiteral("%1:%2").arg(args.at(0).toString()).arg(args.at(1).toInt32());
  });
  call(calc.get(), "Fire", {"start", 0});
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, kvtest::kHangMs));
  // Without the event loop, the first batch is not taken and the second waits for it.
  call(calc.get(), "QuoteMany", {"a", 0, 0});
  call(calc.get(), "QuoteMany", {"a", 1, 50});
  QDBusMessage ask = QDBusMessage::createMethodCall(calc->service(), calc->path(), QString::fromLatin1(kAutomationInterface),
                                                    QStringLiteral("MemberKind"));
  ask << QStringLiteral("Add");
  auto* answer = new QDBusPendingCallWatcher(calc->bus().asyncCall(ask, kvtest::kHangMs));
  QObject::connect(answer, &QDBusPendingCallWatcher::finished, [&] {
    seen << QStringLiteral("answer");
    answer->deleteLater();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.contains("answer") && seen.contains("a:50"); }, kvtest::kHangMs))
      << qPrintable(seen.join(' '));
  EXPECT_EQ(seen.join(' ').toStdString(), "start:0 a:0 a:50 answer");
}

// What a client makes of the event batches its server sends: every event of a sound
// batch with its own name and arguments; up to a pair that is not a name and an argument
// list; nothing of a batch that is cut short. The batches come from a second connection
// standing in for the server.
TEST_F(RemoteObjects, AClientDeliversEachBatchAsItsServerWroteIt) {
  auto server = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kv-batch-server"));
  ASSERT_TRUE(server.isConnected());
  const QString path = QStringLiteral("/objects/batch/o1");
  RemoteObject client(QDBusConnection::sessionBus(), server.baseService(), path);
  QStringList seen;
  QObject::connect(&client, &RemoteObject::automationEvent, [&](const QString& name, const std::vector<Value>& args) {
    QStringList texts;
    for (const Value& v : args) texts << v.toStringOr(QStringLiteral("?"));
    seen << name + QLatin1Char('(') + texts.join(QLatin1Char(',')) + QLatin1Char(')');
  });
  auto list = [](std::vector<Value> cells) {
    kv::Array a(0, static_cast<std::int32_t>(cells.size()) - 1);
    for (std::size_t i = 0; i < cells.size(); ++i) a.at(static_cast<std::int32_t>(i)) = cells[i];
    return Value(a);
  };
  auto signal = [&](const char* member, const QByteArray& bytes, const QString& name = {}) {
    QDBusMessage m = QDBusMessage::createTargetedSignal(QDBusConnection::sessionBus().baseService(), path,
                                                        QString::fromLatin1(kAutomationInterface), QLatin1String(member));
    if (!name.isEmpty()) m << name;
    m << bytes;
    ASSERT_TRUE(server.send(m));
  };
  const QByteArray sound = encodeValues({"Quoted", list({"EUR", 1}), "Ticked", list({}), "Quoted", list({"GBP", 2}),
                                         "Quoted", list({"JPY", 3})});
  struct Case {
    const char* what;
    QByteArray batch;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {"sound, names repeated and alternating", sound, {"Quoted(EUR,1)", "Ticked()", "Quoted(GBP,2)", "Quoted(JPY,3)"}},
      {"a name that is not a text ends it",
       encodeValues({"Quoted", list({"EUR", 1}), 5, list({"GBP", 2}), "Quoted", list({"JPY", 3})}),
       {"Quoted(EUR,1)"}},
      {"arguments that are no list end it", encodeValues({"Quoted", list({"EUR", 1}), "Quoted", "GBP"}), {"Quoted(EUR,1)"}},
      {"arguments of two dimensions arrive as none", encodeValues({"Quoted", Value(kv::Array(0, 1, 0, 1))}), {"Quoted()"}},
      {"a name without arguments is left out", encodeValues({"Quoted", list({"EUR", 1}), "Quoted"}), {"Quoted(EUR,1)"}},
      {"cut short", sound.left(sound.size() - 1), {}},
  };
  for (const Case& c : cases) {
    seen.clear();
    signal("Events", c.batch);
    signal("Event", encodeValues({}), QStringLiteral("End"));  // signals of one sender arrive in order
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty() && seen.back() == QLatin1String("End()"); }, kvtest::kHangMs)) << c.what;
    seen.removeLast();
    EXPECT_EQ(seen, c.expected) << c.what;
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("kv-batch-server"));
}

TEST_F(RemoteObjects, OnlyTheCreatorMayCallItsObject) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QDBusConnection intruder = QDBusConnection::connectToBus(bus_->address(), QStringLiteral("intruder"));
  ASSERT_TRUE(intruder.isConnected());
  QDBusMessage m = QDBusMessage::createMethodCall(calc->service(), calc->path(), kAutomationInterface, "Invoke");
  m << 2 << QStringLiteral("Add") << encodeValues({1, 2}) << QStringList();
  const QDBusMessage reply = intruder.call(m, QDBus::Block, kvtest::kHangMs);
  EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(reply.errorName(), kErrorName);
  EXPECT_TRUE(reply.errorMessage().startsWith("70: ")) << reply.errorMessage().toStdString();
  QDBusConnection::disconnectFromBus(QStringLiteral("intruder"));
  // The owner still can.
  EXPECT_DOUBLE_EQ(call(calc.get(), "Add", {1, 2}).toDouble(), 3.0);
}

// Calls that ask for no answer (a client's release of its object, a call sent without
// waiting, one that fails too) get none: the bus would refuse each answer and write a
// line into the servers' log. (The server handles a client's messages in order, and
// the bus the server's: the answer to the call after them comes after any refusal.)
TEST_F(RemoteObjects, CallsThatAskForNoAnswerGetNone) {
  const kvtest::ServerLog log;
  for (int i = 0; i < 3; ++i) {
    auto calc = make();
    ASSERT_TRUE(calc);
    calc->send(QStringLiteral("Add"), {1, i});
    calc->send(QStringLiteral("NoSuchMember"), {});
  }
  auto other = make();
  ASSERT_TRUE(other);
  EXPECT_DOUBLE_EQ(call(other.get(), "Add", {2, 2}).toDouble(), 4.0);
  EXPECT_FALSE(log.says(QStringLiteral("Rejected send message"))) << qPrintable(log.text());
}

// A client can neither end its object through the toolkit's members nor crash the
// server for the others: an object that goes by a path of its own leaves the table
// first, and later calls on it are refused.
TEST_F(RemoteObjects, ObjectsCannotBeDeletedByNameAndGoneObjectsAreRefused) {
  auto calc = make();
  auto other = make();
  ASSERT_TRUE(calc && other);
  for (const char* name : {"deleteLater", "setParent", "objectName"})
    EXPECT_EQ(errorNumber([&] { call(calc.get(), name); }), 438) << name;
  kv::script::ScriptHost host;
  host.addObject("Calc", calc);
  host.addCode("function Kill() { Calc.deleteLater(); }");
  EXPECT_EQ(errorNumber([&] { host.run("Kill"); }), 438);
  QTest::qWait(100);
  EXPECT_DOUBLE_EQ(call(calc.get(), "Add", {1, 2}).toDouble(), 3.0);

  call(calc.get(), "Quit");
  QString description;
  EXPECT_TRUE(QTest::qWaitFor([&] { return errorNumber([&] { call(calc.get(), "Add", {1, 2}); }, &description) == 91; }, kvtest::kHangMs))
      << qPrintable(description);
  EXPECT_DOUBLE_EQ(call(other.get(), "Add", {2, 2}).toDouble(), 4.0);
  EXPECT_DOUBLE_EQ(call(make().get(), "Add", {3, 3}).toDouble(), 6.0);
}

// A message built to make the server allocate without bound is refused at once with an
// automation error, and the server goes on serving every client.
TEST_F(RemoteObjects, OversizedMessagesAreRefusedAndTheServerStaysUp) {
  auto calc = make();
  auto other = make();
  ASSERT_TRUE(calc && other);
  const uint server = QDBusConnection::sessionBus().interface()->servicePid(calc->service()).value();
  ASSERT_NE(server, 0u);
  ASSERT_TRUE(kvtest::resetPeakResident(server));
  const qint64 before = kvtest::residentKb(server);
  QDBusMessage m = QDBusMessage::createMethodCall(calc->service(), calc->path(), kAutomationInterface, "Invoke");
  m << 2 << QStringLiteral("Echo") << nestedArrayBomb(1 << 20) << QStringList();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 120000);
  // Refused before allocating: what the arrays announce (64 levels of a million values)
  // would take gigabytes.
  EXPECT_LT(kvtest::peakResidentKb(server) - before, 64 * 1024);
  EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(reply.errorName(), kErrorName) << qPrintable(reply.errorMessage());
  EXPECT_TRUE(reply.errorMessage().startsWith("13: ")) << qPrintable(reply.errorMessage());
  EXPECT_DOUBLE_EQ(call(other.get(), "Add", {1, 2}).toDouble(), 3.0);
  EXPECT_DOUBLE_EQ(call(calc.get(), "Add", {2, 2}).toDouble(), 4.0);
}

// A private bus of one test whose servers check it often (500 ms, time-out 3 s), and a
// test object on it.
struct CheckedBus {
  explicit CheckedBus(const QString& name) : name(name) {
    qputenv("KV_TEST_FAST_BUS_CHECK", "1");
    const bool started = bus.start({kvtest::buildPath(QStringLiteral("tests/components/services"))}, false);
    qunsetenv("KV_TEST_FAST_BUS_CHECK");
    EXPECT_TRUE(started) << bus.errorString().toStdString();
    if (!started) return;
    conn = QDBusConnection::connectToBus(bus.address(), name);
    calc = createRemote(QStringLiteral("KvTest.Remote.1"), conn);
  }
  ~CheckedBus() {
    calc.reset();
    QDBusConnection::disconnectFromBus(name);
  }
  uint pidOf(const QString& service) const { return conn.interface()->servicePid(service).value(); }
  uint serverPid() const { return pidOf(busNameFor("KvTest.Remote.1")); }

  QString name;
  PrivateBus bus;
  QDBusConnection conn{QString()};
  std::shared_ptr<RemoteObject> calc;
};

// A server whose connection stops reading (whatever the cause: here its thread is made
// to wait) answers nobody: it ends, and the bus starts a new one for the next client.
TEST_F(RemoteObjects, AServerWhoseConnectionStopsReadingEndsAndIsStartedAgain) {
  CheckedBus deaf(QStringLiteral("deaf"));
  ASSERT_TRUE(deaf.calc);
  const uint first = deaf.serverPid();
  ASSERT_NE(first, 0u);
  EXPECT_DOUBLE_EQ(call(deaf.calc.get(), "Add", {1, 1}).toDouble(), 2.0);  // serving until then
  deaf.calc->setTimeoutMs(3000);
  EXPECT_EQ(errorNumber([&] { call(deaf.calc.get(), "StallBus"); }), 462);  // its answer never goes out
  EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(QStringLiteral("/proc/%1/status").arg(first)); }, kvtest::kHangMs))
      << "the deaf server is still running";
  deaf.calc = createRemote(QStringLiteral("KvTest.Remote.1"), deaf.conn);
  ASSERT_TRUE(deaf.calc);
  EXPECT_NE(deaf.serverPid(), first);
  EXPECT_DOUBLE_EQ(call(deaf.calc.get(), "Add", {2, 3}).toDouble(), 5.0);
}

// A server whose bus stalls (its daemon stopped, as a loaded machine or a debugger can
// hold it) past the check's time-out keeps its connection: it says that it waits, and
// serves its objects again, the same process, once the bus goes on.
TEST_F(RemoteObjects, AServerWaitsForAStalledBus) {
  const kvtest::ServerLog log;
  CheckedBus stalled(QStringLiteral("stalled"));
  ASSERT_TRUE(stalled.calc);
  const uint server = stalled.serverPid();
  const uint daemon = stalled.pidOf(QStringLiteral("org.freedesktop.DBus"));
  ASSERT_NE(server, 0u);
  ASSERT_NE(daemon, 0u);
  {
    kvtest::StoppedProcess stop(daemon);
    ASSERT_TRUE(stop.stopped());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.says("the session bus holds still"); }, kvtest::kHangMs)) << qPrintable(log.text());
  }
  stalled.calc->setTimeoutMs(kvtest::kHangMs);
  EXPECT_DOUBLE_EQ(call(stalled.calc.get(), "Add", {1, 1}).toDouble(), 2.0);
  EXPECT_EQ(stalled.serverPid(), server);
  EXPECT_TRUE(QTest::qWaitFor([&] { return log.says("the session bus answers again"); }, kvtest::kHangMs)) << qPrintable(log.text());
  EXPECT_FALSE(log.says("no longer answers")) << qPrintable(log.text());
}

// A server that is still reading what the bus sends it when its check comes due (long
// messages, read slowly on a loaded machine: here its connection is held to a pace of
// the test's own) waits for the answer behind them: it is not taken for one whose
// connection no longer reads, and it serves on, the same process.
TEST_F(RemoteObjects, AServerStillReadingWhenItsCheckComesDueWaitsForTheAnswer) {
  const kvtest::ServerLog log;
  CheckedBus busy(QStringLiteral("busy"));
  ASSERT_TRUE(busy.calc);
  const uint server = busy.serverPid();
  ASSERT_NE(server, 0u);
  // The connection reads at most 4 KiB a turn and pauses 10 ms on every turn: 400 KiB
  // a second at the most, slower only where the machine is busy.
  call(busy.calc.get(), "ReadSlowly", {10});
  // Calls with a name of 512 KiB, each refused once read (no member has such a name).
  // Eight are always on their way, so the server reads without a pause and a check comes
  // due behind 3.5 to 4 MiB of them (9 s of reading at the least) once they are queued
  // at the bus; a check asked while the first of them are still on their way there (a
  // loaded machine takes a while over them) has less ahead of its answer.
  constexpr int kAhead = 8;
  QDBusMessage m = QDBusMessage::createMethodCall(busy.calc->service(), busy.calc->path(), kAutomationInterface, "Invoke");
  m << 2 << QString(512 * 1024, QLatin1Char('m')) << encodeValues({}) << QStringList();
  int sent = 0, answered = 0;
  QStringList unexpected;
  const auto send = [&] {
    auto* reply = new QDBusPendingCallWatcher(busy.conn.asyncCall(m, 120000));
    ++sent;
    QObject::connect(reply, &QDBusPendingCallWatcher::finished, [&, reply] {
      ++answered;
      if (!reply->error().message().startsWith(QLatin1String("438: "))) unexpected << reply->error().message().left(200);
      reply->deleteLater();
    });
  };
  const QString waits = QStringLiteral("while this end still reads what the bus sends; waiting for it");
  const QString answers = QStringLiteral("the session bus answers again after ");
  const QString ends = QStringLiteral("no longer answers");
  const auto sendAhead = [&] {
    while (sent - answered < kAhead) send();
  };
  // The longest the server waited for a check's answer while it was reading (0 before
  // any such answer).
  const auto longestWaitWhileReading = [&] {
    qint64 longest = 0;
    bool reading = false;
    for (const QString& line : log.text().split(QLatin1Char('\n'))) {
      if (line.contains(waits)) reading = true;
      else if (line.contains(QLatin1String("waiting for it"))) reading = false;  // for a bus that holds still
      else if (reading && line.contains(answers))
        longest = std::max(longest, line.section(answers, 1).section(QLatin1Char(' '), 0, 0).toLongLong());
    }
    return longest;
  };
  // Only a hung server reaches this bound: at its pace the server has the check's
  // answer within a minute even on a loaded machine.
  const QDeadlineTimer hang(120000);
  const bool waited = QTest::qWaitFor([&] {
    sendAhead();
    return log.says(waits) || log.says(ends);
  }, int(hang.remainingTime()));
  ASSERT_TRUE(waited) << "the check never came due while the server was reading; log:\n" << qPrintable(log.text());
  // A check's answer is taken once what was sent ahead of it has been read, while the
  // calls go on: no pause in them is needed for the server to learn that its bus
  // answers. One of them waits longer than the check's time-out and a probe's (3 s and
  // 2 s here), after which a server whose connection no longer reads ends.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    sendAhead();
    return longestWaitWhileReading() > 5000 || log.says(ends);
  }, int(hang.remainingTime()))) << qPrintable(log.text());
  // Read freely once the calls sent ahead of this have been read.
  busy.calc->send(QStringLiteral("ReadSlowly"), {0});
  EXPECT_TRUE(QTest::qWaitFor([&] { return answered == sent; }, 120000)) << answered << " of " << sent << " answered";
  const QString text = log.text();
  EXPECT_FALSE(text.contains(ends)) << qPrintable(text);
  const qint64 answeredAfter = longestWaitWhileReading();
  EXPECT_GT(answeredAfter, 5000) << qPrintable(text);
  std::printf("The check was answered after %lld ms, %d calls of 512 KiB sent.\n", answeredAfter, sent);
  EXPECT_EQ(unexpected, QStringList());
  EXPECT_EQ(busy.serverPid(), server);
  EXPECT_DOUBLE_EQ(call(busy.calc.get(), "Add", {1, 1}).toDouble(), 2.0);
}

// A server whose bus daemon goes ends by itself, whether a check of its bus was waiting
// for its answer then (the bus had held still: the check ends with the connection) or
// not (the watch finds the connection lost): it ends while kv-bus's session still runs,
// before kv-bus stops what the bus started, and kv-bus has nothing to force to an end.
TEST(BusGone, AServerEndsByItselfWhenItsBusDaemonGoes) {
  const QString kvBus = kvtest::programPath(QStringLiteral("kv-bus"));
  ASSERT_TRUE(QFile::exists(kvBus)) << qPrintable(kvBus) << " is missing: the test depends on kv-bus";
  struct Case {
    const char* what;
    bool checkWaiting;
  };
  for (const Case& c : {Case{"no check waiting", false}, Case{"a check waiting for its answer", true}}) {
    SCOPED_TRACE(c.what);
    const kvtest::ServerLog log;
    // The command prints its bus's address and runs until its input ends.
    QProcess runner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (c.checkWaiting) env.insert(QStringLiteral("KV_TEST_FAST_BUS_CHECK"), QStringLiteral("1"));
    runner.setProcessEnvironment(env);
    kvtest::endWithThisProcess(runner);
    runner.start(kvBus, {"--services", kvtest::buildPath(QStringLiteral("tests/components/services")), "--", "sh", "-c",
                         "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"});
    ASSERT_TRUE(runner.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return runner.canReadLine() || runner.state() == QProcess::NotRunning; }, kvtest::kHangMs));
    const QString address = QString::fromLocal8Bit(runner.readLine()).trimmed();
    ASSERT_TRUE(address.startsWith(QLatin1String("unix:"))) << qPrintable(address);
    const QString connection = QStringLiteral("gone-%1").arg(c.checkWaiting);
    uint server = 0;
    qint64 took = -1;
    {
      QDBusConnection conn = QDBusConnection::connectToBus(address, connection);
      auto calc = createRemote(QStringLiteral("KvTest.Remote.1"), conn);  // held, so the server does not idle out
      ASSERT_TRUE(calc);
      server = conn.interface()->servicePid(busNameFor(QStringLiteral("KvTest.Remote.1"))).value();
      const uint daemon = conn.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
      ASSERT_NE(server, 0u);
      ASSERT_NE(daemon, 0u);
      kvtest::StoppedProcess stopped(c.checkWaiting ? daemon : 0);
      if (c.checkWaiting) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.says(QStringLiteral("the session bus holds still")); }, kvtest::kHangMs))
            << qPrintable(log.text());
      }
      QElapsedTimer clock;
      clock.start();
      ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);
      // Nothing else asks the server to end while kv-bus's session runs.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !kvtest::processRuns(server); }, kvtest::kHangMs)) << "the server outlived its bus";
      took = clock.elapsed();
    }
    QDBusConnection::disconnectFromBus(connection);
    // The session ends: kv-bus would force what the bus started and is still there to
    // an end, and say so.
    runner.closeWriteChannel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runner.state() == QProcess::NotRunning; }, kvtest::kHangMs)) << "kv-bus did not end";
    std::printf("[ figures  ] %s: the server ended %lld ms after its bus daemon was killed\n", c.what,
                static_cast<long long>(took));
    const QString errors = QString::fromLocal8Bit(runner.readAllStandardError());
    EXPECT_FALSE(errors.contains(QStringLiteral("(process %1)").arg(server))) << "kv-bus forced the server to an end: "
                                                                            << qPrintable(errors);
    // The check ends with the connection (the watch would end the server silently).
    if (c.checkWaiting) {
      EXPECT_TRUE(log.says(QStringLiteral("the session bus no longer answers (org.freedesktop.DBus.Error.Disconnected); ending")))
          << qPrintable(log.text());
    }
  }
}

// A bus daemon whose error output the test reads and then closes, so that it dies of
// SIGPIPE at its next line: "Successfully activated ...", which it writes while a server
// it started takes its name, before it answers. The server, started from a service file
// of the test's own, waits for the test's word (a file) before it connects, so that it
// asks for its name only once that output is closed; its error output goes to a log of
// its own. A server that waits on for the answer never ends (a wait that only a hang
// outlasts fails the test).
struct DaemonDyingAtActivation {
  DaemonDyingAtActivation(const QString& program, const QString& busName) : busName(busName) {
    const QString gate = dir.filePath(QStringLiteral("go")), services = dir.filePath(QStringLiteral("services"));
    QDir().mkpath(services);
    QFile service(QDir(services).filePath(busName + QStringLiteral(".service")));
    EXPECT_TRUE(service.open(QIODevice::WriteOnly));
    service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=/bin/sh -c 'while [ ! -e \"$0\" ]; do sleep 0.05; done; "
                                 "exec \"$1\" 2>>\"$2\"' %2 %3 %4\n")
                      .arg(busName, gate, program, log())
                      .toUtf8());
    service.close();
    QFile config(dir.filePath(QStringLiteral("bus.conf")));
    EXPECT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen><servicedir>%2</servicedir>\n"
                                "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                "<allow own=\"*\"/></policy></busconfig>\n")
                     .arg(dir.path(), services)
                     .toUtf8());
    config.close();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    errors = fds[0];
    // The daemon and the server it starts end with this process, whatever the test
    // comes to.
    tree.emplace(daemon, [w = fds[1]] { ::dup2(w, STDERR_FILENO); });
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                                 QStringLiteral("--config-file=") + config.fileName()});
    ::close(fds[1]);
    if (!daemon.waitForStarted() || !QTest::qWaitFor([&] { return daemon.canReadLine(); }, kvtest::kHangMs)) return;
    conn = QDBusConnection::connectToBus(QString::fromLocal8Bit(daemon.readLine()).trimmed(), QStringLiteral("dying"));
    if (!conn.isConnected()) return;
    // Any call to the name has the bus start its server.
    conn.asyncCall(QDBusMessage::createMethodCall(busName, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
                                                  QStringLiteral("Ping")));
    const QDeadlineTimer hang(kvtest::kHangMs);
    while (!said.contains(QStringLiteral("Activating service name='%1'").arg(busName)) && readErrors(hang)) {
    }
    // The server is the process below the daemon (and the daemon's babysitter) that
    // waits for the gate: the shell, not a child it forked for a sleep, which shows the
    // shell's command line until it runs sleep. Such a child, taken for the server,
    // ended at once, and the server's log was read before the server had written there
    // (2 of 23 runs at loads of 20-79). Each process's parent is read before its command
    // line, so that a child is seen with the shell as its parent or not at all.
    const auto waiting = [&] {
      QHash<pid_t, pid_t> parents;  // of the processes that wait for the gate
      for (pid_t p : kvtest::processesBelow(daemon.processId())) {
        const pid_t parent = kvtest::statFields(static_cast<uint>(p)).value(1).toInt();
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(p));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(gate.toLocal8Bit())) parents.insert(p, parent);
      }
      for (auto it = parents.cbegin(); it != parents.cend(); ++it)
        if (!parents.contains(it.value())) server = static_cast<uint>(it.key());
      return server > 0;
    };
    if (!QTest::qWaitFor(waiting, kvtest::kHangMs)) return;
    ::close(errors);
    errors = -1;
    QFile(gate).open(QIODevice::WriteOnly);
    started = true;
  }
  ~DaemonDyingAtActivation() {
    if (errors >= 0) ::close(errors);
    if (server > 0 && kvtest::processRuns(server)) ::kill(static_cast<pid_t>(server), SIGKILL);
    QDBusConnection::disconnectFromBus(QStringLiteral("dying"));
  }
  // Reads what the daemon wrote to its error output so far into `said`; false at its
  // end or at the bound.
  bool readErrors(const QDeadlineTimer& hang) {
    pollfd p{errors, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<qint64>(0, hang.remainingTime()))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(errors, buffer, sizeof buffer);
    if (n <= 0) return false;
    said += QString::fromLocal8Bit(buffer, static_cast<int>(n));
    return true;
  }
  QString log() const { return dir.filePath(QStringLiteral("server.log")); }
  // What a failure tells of the server and the daemon (their files go with the run).
  std::string seen() const {
    const QList<QByteArray> stat = kvtest::statFields(server);
    QString text = QStringLiteral("the server (process %1) ").arg(server);
    if (stat.isEmpty()) {
      text += QStringLiteral("is gone");
    } else {
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(server));
      QByteArray command = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
      text += QStringLiteral("is in state ") + QString::fromLatin1(stat.front()) + QStringLiteral(", running \"") +
              QString::fromLocal8Bit(command.replace('\0', ' ').trimmed()) + QLatin1Char('"');
    }
    QFile file(log());
    text += file.open(QIODevice::ReadOnly)
                ? QStringLiteral("; its error output: \"") + QString::fromLocal8Bit(file.readAll()) + QLatin1Char('"')
                : QStringLiteral("; its error output went nowhere yet");
    if (daemon.state() != QProcess::NotRunning) text += QStringLiteral("; the daemon runs");
    else if (daemon.exitStatus() == QProcess::CrashExit) text += QStringLiteral("; the daemon was ended by signal %1").arg(daemon.exitCode());
    else text += QStringLiteral("; the daemon exited with code %1").arg(daemon.exitCode());
    text += QStringLiteral(", having said: \"") + said + QLatin1Char('"');
    return text.toStdString();
  }

  QString busName;
  QTemporaryDir dir;
  QProcess daemon;
  std::optional<kvtest::TreeEndsWithThisProcess> tree;
  int errors = -1;  // the reading end of the daemon's error output, until it is closed
  QString said;     // what the daemon wrote there
  QDBusConnection conn{QString()};
  uint server = 0;
  bool started = false;  // the server was let go with the daemon's error output closed
};

// A server whose bus daemon dies while it takes its bus name (the daemon's error output
// had gone, and it wrote there as the server took the name) ends by itself, at once,
// saying that it could not own its name, as it ends when its bus goes later: it does not
// wait on for an answer that never comes. A component server (KMDDEAPI and Ostrel take
// their names so) and the quote server (a DDE service's name).
TEST(BusGone, AServerEndsByItselfWhenItsBusDaemonDiesAsItTakesItsName) {
  struct Case {
    const char* program;
    QString busName;
    const char* says;
  };
  const Case cases[] = {
      {"kv_test_component_server", busNameFor(QStringLiteral("KvTest.Remote.1")), "Cannot own the bus name KvTest.Remote._1"},
      {"kvquoteserver", kv::dde::protocol::busNameForService(QStringLiteral("REUTER")), "cannot claim the DDE service REUTER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    DaemonDyingAtActivation bus(kvtest::programPath(QString::fromLatin1(c.program)), c.busName);
    ASSERT_TRUE(bus.started) << "the server was not let go: " << bus.seen();
    ASSERT_TRUE(bus.daemon.waitForFinished(kvtest::kHangMs)) << "the daemon did not die at the server's name: " << bus.seen();
    EXPECT_EQ(bus.daemon.exitStatus(), QProcess::CrashExit) << bus.seen();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !kvtest::processRuns(bus.server); }, kvtest::kHangMs))
        << "the server still waits for its name, its bus gone: " << bus.seen();
    QFile log(bus.log());
    EXPECT_TRUE(log.open(QIODevice::ReadOnly) && log.readAll().contains(c.says)) << bus.seen();
  }
}

// A server that takes its name while its bus holds still (its daemon stopped) waits
// for the answer no longer than the bound (120 s; shortened here): it gives up then,
// saying so, and the name is not taken when the bus reads the request later, so that
// the server's failed start leaves no name behind. A wait without the bound would
// hold a server's start for as long as the bus holds still.
TEST(BusGone, TakingANameOnABusThatHoldsStillEndsAtTheBound) {
  PrivateBus bus;
  ASSERT_TRUE(bus.start({}, false)) << qPrintable(bus.errorString());
  const QString connection = QStringLiteral("holds-still");
  {
    QDBusConnection conn = QDBusConnection::connectToBus(bus.address(), connection);
    ASSERT_TRUE(conn.isConnected());
    const uint daemon = conn.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
    ASSERT_GT(daemon, 0u);
    const QString name = QStringLiteral("org.korvane.Test.HeldStill");
    kvtest::StoppedProcess stopped(daemon);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, kvtest::kHangMs)) << "the bus daemon did not stop";
    constexpr int kBoundMs = 1500;
    QElapsedTimer clock;
    clock.start();
    std::future<std::pair<bool, QString>> taking = std::async(std::launch::async, [&] {
      QString why;
      const bool owned = ownBusName(conn, name, &why, kBoundMs);
      return std::make_pair(owned, why);
    });
    const bool ended = taking.wait_for(std::chrono::milliseconds(kvtest::kHangMs)) == std::future_status::ready;
    const qint64 took = clock.elapsed();
    stopped.resume();  // a wait without its bound ends with the bus's answer
    const auto [owned, why] = taking.get();
    ASSERT_TRUE(ended) << "ownBusName still waited for the bus " << took << " ms after it began";
    std::printf("[ figures  ] ownBusName gave up after %lld ms (bound %d ms)\n", static_cast<long long>(took), kBoundMs);
    EXPECT_FALSE(owned);
    EXPECT_EQ(why, QStringLiteral("the bus did not answer within %1 ms").arg(kBoundMs));
    // The toolkit's timer of the call may end it up to 5% early (1,425 ms seen).
    EXPECT_GE(took, kBoundMs * 9 / 10);
    // Well before the toolkit's default time-out of a call (25 s), which is all that
    // ends a wait that ignored the bound given (or the suite's default bound, 120 s).
    EXPECT_LT(took, kBoundMs + 10000);
    // The bus reads what this connection sent in order: the request, then what followed
    // it, then this question.
    EXPECT_FALSE(conn.interface()->isServiceRegistered(name).value()) << "the name was taken once the bus ran again";
  }
  QDBusConnection::disconnectFromBus(connection);
}

TEST_F(RemoteObjects, SlowMethodsDoNotStallOtherCallsAndTimeOutsAreExplicit) {
  auto slow = make();
  auto fast = make();
  ASSERT_TRUE(slow && fast);
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage m = QDBusMessage::createMethodCall(slow->service(), slow->path(), kAutomationInterface, "Invoke");
  m << 2 << QStringLiteral("Slow") << encodeValues({std::int32_t(5000)}) << QStringList();
  QDBusPendingCall pending = bus.asyncCall(m, 60000);
  // Another call is answered while the slow one waits.
  EXPECT_DOUBLE_EQ(call(fast.get(), "Add", {1, 1}).toDouble(), 2.0);
  EXPECT_FALSE(pending.isFinished());
  pending.waitForFinished();
  ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
  EXPECT_EQ(decodeValues(pending.reply().arguments().value(0).toByteArray()).at(0).toString(), "slept 5000");

  // A proxy with a short time-out gives up with a clear error, long before the answer.
  slow->setTimeoutMs(300);
  QString description;
  EXPECT_EQ(errorNumber([&] { call(slow.get(), "Slow", {std::int32_t(120000)}); }, &description), 462);
  EXPECT_TRUE(description.contains("NoReply")) << qPrintable(description);
  EXPECT_EQ(errorNumber([&] { call(slow.get(), "Slow", {std::int32_t(-1)}); }), 5);
}

TEST_F(RemoteObjects, TheScriptHostDrivesRemoteObjectsAndHandlesTheirEvents) {
  auto calc = make();
  ASSERT_TRUE(calc);
  kv::script::ScriptHost host;
  host.addObject("Rates", calc);
  host.addCode(
      "var log = [];\n"
      "function Rates_Ticked(name, n) { log.push(name + ':' + n); }\n"
      "function Go() { Rates.Total = 2; Rates.Fire('chf', Rates.Add(Rates.Total, 1)); return Rates.total; }");
  EXPECT_EQ(host.run("Go").toDouble(), 2.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.eval("log.length").toInt32() > 0; }, kvtest::kHangMs));
  EXPECT_EQ(host.eval("log.join()").toString(), "chf:3");
}

// The private bus delivers a message to its addressee only: a monitor sees none of the
// calls or events of other clients, while it does see the signals sent to everyone
// (one before the calls, which shows it listening, and one after them, by which any
// call it could see would have reached it). What the servers it starts write on their
// error output is kept in the servers' log, readable by the user only.
TEST_F(RemoteObjects, NoClientCanEavesdropAndServerErrorsAreLogged) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QProcess monitor;
  monitor.setProcessChannelMode(QProcess::MergedChannels);
  kvtest::endWithThisProcess(monitor);
  monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), bus_->address()});
  ASSERT_TRUE(monitor.waitForStarted());
  QDBusConnection everyone = QDBusConnection::connectToBus(bus_->address(), QStringLiteral("broadcaster"));
  ASSERT_TRUE(everyone.isConnected());
  QByteArray seen;
  // Sends a signal to everyone until the monitor shows it (it may not listen yet).
  const auto heard = [&](const char* member) {
    return QTest::qWaitFor([&] {
      everyone.send(QDBusMessage::createSignal(QStringLiteral("/org/korvane/test"), QStringLiteral("org.korvane.Test"),
                                               QString::fromLatin1(member)));
      monitor.waitForReadyRead(100);
      seen += monitor.readAll();
      return seen.contains(QByteArray("member=") + member);
    }, kvtest::kHangMs);
  };
  ASSERT_TRUE(heard("Listening")) << seen.constData();
  call(calc.get(), "Fire", {"secret-deal", 1});
  EXPECT_DOUBLE_EQ(call(calc.get(), "Add", {40, 2}).toDouble(), 42.0);
  ASSERT_TRUE(heard("CallsDone")) << seen.constData();
  monitor.terminate();
  monitor.waitForFinished(3000);
  seen += monitor.readAll();
  QDBusConnection::disconnectFromBus(QStringLiteral("broadcaster"));
  EXPECT_FALSE(seen.contains("member=Invoke")) << seen.constData();
  EXPECT_FALSE(seen.contains("member=Event")) << seen.constData();
  EXPECT_FALSE(seen.contains("secret-deal")) << seen.constData();

  QFile log(serverErrorLog());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << qPrintable(log.fileName());
  EXPECT_TRUE(log.readAll().contains("kv_test_component_server: serving KvTest.Remote.1"));
  EXPECT_EQ(log.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                 QFileDevice::WriteOther), QFileDevice::Permissions());
}

TEST_F(RemoteObjects, ServersAreStartedDirectlyOnABusWithoutTheServiceFolder) {
  PrivateBus plain;
  ASSERT_TRUE(plain.start({}, false)) << plain.errorString().toStdString();
  QDBusConnection conn = QDBusConnection::connectToBus(plain.address(), QStringLiteral("plain"));
  ASSERT_TRUE(conn.isConnected());
  const auto info = Registry::instance().find("KvTest.Remote.1");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->exec.isEmpty());
  // Without an activation file on this bus, a plain creation fails ...
  EXPECT_EQ(errorNumber([&] { createRemote(info->progId, conn); }), kv::err::CannotCreateObject);
  // ... and the registry's own start of the server succeeds (the server joins the bus
  // named by its environment).
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", plain.address().toLocal8Bit());
  std::shared_ptr<RemoteObject> calc;
  EXPECT_EQ(errorNumber([&] { calc = createRemote(*info, conn); }), 0);
  qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
  ASSERT_TRUE(calc);
  EXPECT_DOUBLE_EQ(call(calc.get(), "Add", {2, 2}).toDouble(), 4.0);
  calc.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("plain"));
}

TEST_F(RemoteObjects, UnknownRequestsAreAnsweredAtOnce) {
  auto calc = make();
  ASSERT_TRUE(calc);
  QDBusConnection bus = QDBusConnection::sessionBus();
  struct Case {
    QString path, interface, member;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/factory", "org.freedesktop.DBus.Introspectable", "Introspect", true},
      {calc->path(), "org.freedesktop.DBus.Introspectable", "Introspect", true},
      {"/factory", kFactoryInterface, "Destroy", false},
      {calc->path(), kAutomationInterface, "Explode", false},
      {"/objects/nowhere", kAutomationInterface, "Invoke", false},
  };
  for (const Case& c : cases) {
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(calc->service(), c.path, c.interface, c.member), QDBus::Block, 120000);
    // Answered by the server, not ended by the call's time-out.
    EXPECT_NE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.NoReply")) << c.member.toStdString();
    EXPECT_EQ(reply.type() == QDBusMessage::ReplyMessage, c.ok)
        << c.path.toStdString() << " " << c.member.toStdString() << " " << reply.errorMessage().toStdString();
  }
}
