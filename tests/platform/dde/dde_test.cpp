// DDE conversations between a client instance and the quote server, each on its own
// connection to a private session bus.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <sqlite3.h>
#include <sys/prctl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>

#include "components/dbus.h"
#include "dde/ddeml.h"
#include "dde/instance.h"
#include "dde/protocol.h"
#include "database/demodata.h"
#include "buildtree.h"
#include "support/exitguard.h"
#include "support/process.h"
#include "support/watchdog.h"
#include "testenv.h"
#include "quoteserver/quoteserver.h"

using namespace kv::dde;

namespace {

TEST(DdeErrorText, TableAndTimeouts) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {{0, "No Error"},
                        {0x4000, "Time Out Expired"},
                        {0x4001, "System is Busy"},
                        {0x4003, "DDE DLL Not Initialized"},
                        {0x4004, "DDE DLL is Usage"},
                        {0x4006, "Invalid Parameter"},
                        {0x4009, "Not Processed"},
                        {0x400A, "Conversation Not Established"},
                        {0x400C, "DDE Post Message Failed"},
                        {0x400D, "DDE Reentrancy"},
                        {0x400E, "DDE Server Deed"},
                        {0x400F, "System Error"},
                        {0x4011, "Unknkwn Error (Last)"},
                        {0x3FFF, ""},
                        {0x4012, ""},
                        {1, ""}};
  for (const auto& c : cases) EXPECT_EQ(errorText(c.code), QString::fromLatin1(c.text)) << std::hex << c.code;
  for (std::uint32_t code : {0x4000u, 0x4002u, 0x4005u, 0x400Bu, 0x4010u}) {
    EXPECT_TRUE(isTimeoutError(code));
    EXPECT_EQ(errorText(code), QStringLiteral("Time Out Expired"));
  }
  EXPECT_FALSE(isTimeoutError(0x400D));
}

TEST(DdeProtocol, BusNamesAreValidAndCaseInsensitive) {
  EXPECT_EQ(protocol::busNameForService("reuter"), protocol::busNameForService("REUTER"));
  EXPECT_EQ(protocol::busNameForService("My Server.1"), QStringLiteral("org.korvane.Dde.SMY_20SERVER_2e1"));
}

// An advise batch unpacks as it was packed (items of any text, updates with and
// without data, empty data); bytes that are not a batch are refused, whatever length
// they announce, rather than read past their end or allocated for.
TEST(DdeProtocol, AdviseBatchesUnpackAsPackedAndMalformedOnesAreRefused) {
  protocol::AdviseBatch sent;
  sent.items = {"EUR=,[BID,ASK]", QStringLiteral("Gr\u00fc\u00dfe \u20ac"), "EUR=,[BID,ASK]", ""};
  sent.data = {"1.0849\t1.0851", {}, "", QByteArray("a\0b", 3)};
  sent.present = {true, false, true, true};
  const QByteArray bytes = protocol::packAdvise(sent);
  protocol::AdviseBatch got;
  ASSERT_TRUE(protocol::unpackAdvise(bytes, got));
  EXPECT_EQ(got.items, sent.items);
  EXPECT_EQ(got.present, sent.present);
  EXPECT_EQ(got.data, sent.data);
  ASSERT_TRUE(protocol::unpackAdvise(protocol::packAdvise({}), got));
  EXPECT_TRUE(got.items.isEmpty());

  // Against the items of an earlier batch: an item spelled as the one at its place
  // shares that text; one differing in case, in a character or in place does not.
  const QStringList previous = {"EUR=,[BID,ASK]", QStringLiteral("Gr\u00fc\u00dfe \u20ad"), "eur=,[BID,ASK]"};
  ASSERT_TRUE(protocol::unpackAdvise(bytes, got, previous));
  EXPECT_EQ(got.items, sent.items);
  EXPECT_EQ(got.data, sent.data);
  EXPECT_EQ(got.items[0].constData(), previous[0].constData());
  EXPECT_NE(got.items[1].constData(), previous[1].constData());
  EXPECT_NE(got.items[2].constData(), previous[2].constData());

  // Cut anywhere, or with a byte more, it is refused.
  for (qsizetype cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(protocol::unpackAdvise(bytes.left(cut), got)) << cut;
  EXPECT_FALSE(protocol::unpackAdvise(bytes + '\0', got));
  const std::vector<std::pair<const char*, QByteArray>> malformed = {
      {"more updates than the bytes can hold", QByteArray::fromHex("ffffffff01000000000000000000")},
      {"an item of 2^31 units", QByteArray::fromHex("0100000001ffffff7f0000000000000000")},
      {"data of 4 GiB", QByteArray::fromHex("01000000010000000000ffffffff")},
      {"a flag that is neither 0 nor 1", QByteArray::fromHex("01000000020000000000000000")},
  };
  for (const auto& [what, bad] : malformed) EXPECT_FALSE(protocol::unpackAdvise(bad, got)) << what;
  EXPECT_TRUE(protocol::unpackAdvise(QByteArray::fromHex("01000000010000000000000000"), got));  // the sound form of the last
}

// A synchronous transaction bounded at `timeoutMs` (`item` names what it asks, `data`
// what an execute sends). Where its server answers nothing, only that bound ends the
// wait: should it be lost, a watchdog ends the program after a minute, naming the
// call, where the wait would otherwise hang until ctest's time-out.
std::optional<QByteArray> boundedTransaction(Instance& dde, HCONV conv, std::uint32_t type, const char* item,
                                             std::uint32_t timeoutMs, const QByteArray& data = {}) {
  const std::string what =
      type == XTYP_EXECUTE ? "the execute of \"" + data.toStdString() + "\"" : std::string("the request of ") + item;
  const kvtest::Watchdog watchdog(what + " bounded at " + std::to_string(timeoutMs) + " ms", std::chrono::minutes(1));
  return dde.clientTransaction(data, conv, item ? dde.createStringHandle(item) : 0, CF_TEXT, type, timeoutMs);
}

struct Recorded {
  std::uint32_t type;
  HCONV conv;
  QString item;
  bool hasData;
  QByteArray data;
};

class DdeConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    serverBus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("quotes")));
    ASSERT_TRUE(serverBus->isConnected());
    server = std::make_unique<kv::tools::QuoteServer>(QStringLiteral("REUTER"), *serverBus);
    ASSERT_TRUE(server->start(false));
    ASSERT_EQ(dde.initialize([this](const Transaction& t) { return onCallback(t); }), DMLERR_NO_ERROR);
  }
  void TearDown() override {
    dde.uninitialize();
    server.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("quotes"));
  }
  std::uint32_t onCallback(const Transaction& t) {
    log.push_back({t.type, t.conv, t.str2, t.hasData, t.data});
    if (t.type == XTYP_ADVDATA && onAdvData) onAdvData();
    return t.type == XTYP_ADVDATA ? ackAnswer : 0;
  }
  HCONV open(const char* topic = "IDN") {
    return dde.connect(dde.createStringHandle("REUTER"), dde.createStringHandle(QLatin1String(topic)));
  }
  bool waitFor(std::uint32_t type, int ms = 3000) {
    return QTest::qWaitFor([&] {
      for (const auto& r : log) if (r.type == type) return true;
      return false;
    }, ms);
  }
  int count(std::uint32_t type) const {
    int n = 0;
    for (const auto& r : log) n += r.type == type;
    return n;
  }

  std::unique_ptr<QDBusConnection> serverBus;
  std::unique_ptr<kv::tools::QuoteServer> server;
  Instance dde;
  std::vector<Recorded> log;
  std::uint32_t ackAnswer = DDE_FACK;
  std::function<void()> onAdvData;  // runs inside the client's handling of an update
};

TEST_F(DdeConversation, RequestAnswersBidAskAndPointsForTenors) {
  const HCONV conv = open();
  ASSERT_NE(conv, 0u);
  auto spot = dde.clientTransaction({}, conv, dde.createStringHandle("EUR=,[BID,ASK]"), CF_TEXT, XTYP_REQUEST, 5000);
  ASSERT_TRUE(spot.has_value());
  const auto fields = QString::fromLatin1(*spot).split('\t');
  ASSERT_EQ(fields.size(), 2);
  EXPECT_NEAR(fields[0].toDouble(), 1.085, 0.01);
  EXPECT_LT(fields[0].toDouble(), fields[1].toDouble());

  auto fwd = dde.clientTransaction({}, conv, dde.createStringHandle("JPY=,[BID,ASK];JPY1M=,[BID,ASK]"), CF_TEXT,
                                   XTYP_REQUEST, 5000);
  ASSERT_TRUE(fwd.has_value());
  EXPECT_EQ(QString::fromLatin1(*fwd).split('\t').size(), 4);

  auto unknown = dde.clientTransaction({}, conv, dde.createStringHandle("XXX=,[BID,ASK]"), CF_TEXT, XTYP_REQUEST, 5000);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->startsWith("#N/A "));

  EXPECT_FALSE(dde.clientTransaction({}, conv, dde.createStringHandle("nonsense"), CF_TEXT, XTYP_REQUEST, 5000));
  EXPECT_EQ(dde.getLastError(), DMLERR_NOTPROCESSED);
}

// Every rate is quoted in full with its decimals, whatever its size: the digits of the
// exact value (as std::to_chars writes it), never a cut or uninitialised text.
TEST_F(DdeConversation, QuotesWriteEveryDigitOfRatesOfAnySize) {
  const auto fixed = [](double v, int decimals) {
    char buf[400];
    return QByteArray(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals).ptr - buf);
  };
  for (const double mid : {1.0850, 0.000012345, 123456.789, 1e23, 1e59, 1e308, 1e-320}) {
    server->setMid(QStringLiteral("XAA"), mid);
    const double half = mid * 0.0002 / 2;  // a new currency's spread
    const auto quote = server->quote(QStringLiteral("XAA=,[BID,ASK]"));
    ASSERT_TRUE(quote.has_value());
    EXPECT_EQ(*quote, fixed(mid - half, 4) + '\t' + fixed(mid + half, 4)) << mid;
  }
  // Points of a tenor (one decimal), from a premium of the seeded currencies.
  server->setMid(QStringLiteral("JPY"), 1e300);
  const auto fields = server->quote(QStringLiteral("JPY=,[BID,ASK];JPY1M=,[BID,ASK]"))->split('\t');
  ASSERT_EQ(fields.size(), 4);
  const double points = 1e300 * -0.0450 * 30 / 360.0 * 10000.0;
  EXPECT_EQ(fields[2], fixed(points - 0.5, 1));
  EXPECT_EQ(fields[3], fixed(points + 0.5, 1));
}

// The demo feed quotes every currency of the demo deal database, spot and forward:
// a position in any of them has a live rate when the suite runs on the demo data.
TEST_F(DdeConversation, QuotesEveryCurrencyOfTheDemoDatabase) {
  const QString path = kvtest::sandboxDir() + QStringLiteral("/quotes-demo.db");
  kv::db::DemoOptions options;
  options.liveDeals = 20;
  options.archiveDeals = 0;
  kv::db::createDemoDatabase(path, options);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Ccy FROM Currencies", -1, &st, nullptr), SQLITE_OK);
  QStringList unquoted;
  int currencies = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const QString ccy = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    ++currencies;
    for (const QString& item : {ccy + QStringLiteral("=,[BID,ASK]"), ccy + QStringLiteral("=,[BID,ASK];") + ccy + QStringLiteral("6M=,[BID,ASK]")}) {
      const auto quote = server->quote(item);
      if (!quote || quote->startsWith("#N/A")) unquoted << item;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GT(currencies, 10);
  EXPECT_TRUE(unquoted.isEmpty()) << unquoted.join(QLatin1Char(' ')).toStdString();
}

// Every item of a currency quotes the rate as it stands after the last move (a tick or a
// set mid): a tenor item's bid and ask are the spot item's, and both change together.
TEST_F(DdeConversation, QuotesFollowEveryMoveOfTheRate) {
  const QString spot = QStringLiteral("EUR=,[BID,ASK]"), tenor = QStringLiteral("EUR=,[BID,ASK];EUR3M=,[BID,ASK]");
  QByteArray last;
  for (int move = 0; move < 4; ++move) {
    if (move == 1) {
      server->setMid(QStringLiteral("EUR"), 1234.5678);
    } else if (move > 1) {
      server->tick();
    }
    const QByteArray s = *server->quote(spot);
    const QList<QByteArray> t = server->quote(tenor)->split('\t');
    ASSERT_EQ(t.size(), 4) << move;
    EXPECT_EQ(t[0] + '\t' + t[1], s) << move;
    if (move > 0) {
      EXPECT_NE(s, last) << move;
    }
    last = s;
  }
  EXPECT_TRUE(last.startsWith("123")) << last.constData();
}

TEST_F(DdeConversation, NotKnownYetAnswersNA) {
  server->setWarmup(300);
  const HCONV conv = open();
  const HSZ item = dde.createStringHandle("GBP=,[BID,ASK]");
  EXPECT_EQ(*dde.clientTransaction({}, conv, item, CF_TEXT, XTYP_REQUEST, 5000), QByteArray("#N/A"));
  // Known once the warm-up is over; a loaded machine may end it late.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return *dde.clientTransaction({}, conv, item, CF_TEXT, XTYP_REQUEST, 5000) != QByteArray("#N/A"); }, 10000));
}

TEST_F(DdeConversation, FailuresGiveTheirCodes) {
  EXPECT_EQ(open("NoSuchTopic"), 0u);
  EXPECT_EQ(dde.getLastError(), DMLERR_NO_CONV_ESTABLISHED);
  EXPECT_EQ(dde.connect(dde.createStringHandle("NOBODY"), dde.createStringHandle("IDN")), 0u);
  EXPECT_EQ(dde.getLastError(), DMLERR_NO_CONV_ESTABLISHED);

  server->refuseFor(60);
  EXPECT_EQ(open(), 0u);
  server->refuseFor(0);
  const HCONV conv = open();
  ASSERT_NE(conv, 0u);

  // Their own time-outs end the waits: a wait for the bus's default one (25 s) would
  // last beyond 10 s.
  server->setSilent(true);
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(boundedTransaction(dde, conv, XTYP_REQUEST, "EUR=,[BID,ASK]", 300));
  EXPECT_EQ(dde.getLastError(), DMLERR_DATAACKTIMEOUT);
  EXPECT_FALSE(boundedTransaction(dde, conv, XTYP_EXECUTE, nullptr, 300, "x"));
  EXPECT_EQ(dde.getLastError(), DMLERR_EXECACKTIMEOUT);
  EXPECT_LT(t.elapsed(), 10000);

  Instance idle;
  EXPECT_EQ(idle.createStringHandle("x"), 0u);
  EXPECT_EQ(idle.getLastError(), DMLERR_DLL_NOT_INITIALIZED);
}

TEST_F(DdeConversation, NestedSynchronousTransactionIsReentrancy) {
  const HCONV conv = open();
  const HSZ item = dde.createStringHandle("EUR=,[BID,ASK]");
  server->setSilent(true);
  std::optional<QByteArray> inner;
  std::uint32_t innerError = 0;
  QTimer::singleShot(20, [&] {
    inner = dde.clientTransaction({}, conv, item, CF_TEXT, XTYP_REQUEST, 200);
    innerError = dde.getLastError();
  });
  boundedTransaction(dde, conv, XTYP_REQUEST, "EUR=,[BID,ASK]", 200);
  EXPECT_FALSE(inner.has_value());
  EXPECT_EQ(innerError, DMLERR_REENTRANCY);
}

TEST_F(DdeConversation, ExecuteSendsEightBitText) {
  const HCONV conv = open("System");
  ASSERT_NE(conv, 0u);
  const QString command = QStringLiteral("[SET.RATE(\"Gr\u00fc\u00dfe\")]");
  QByteArray block = toAnsi(command);
  block.append('\0');
  ASSERT_TRUE(dde.clientTransaction(block, conv, 0, CF_TEXT, XTYP_EXECUTE, 5000).has_value());
  ASSERT_EQ(server->executedCommands().size(), 1);
  EXPECT_EQ(server->executedCommands().front(), command);
}

TEST_F(DdeConversation, AdviseLoopDeliversAndCountsAcknowledgements) {
  const HCONV conv = open();
  const HSZ item = dde.createStringHandle("EUR=,[BID,ASK]");
  std::uint32_t id = 0;
  ASSERT_TRUE(dde.clientTransaction({}, conv, item, CF_TEXT, XTYP_ADVSTART, TIMEOUT_ASYNC, &id));
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(waitFor(XTYP_XACT_COMPLETE));
  EXPECT_TRUE(log.back().hasData);
  EXPECT_EQ(log.back().item, QStringLiteral("EUR=,[BID,ASK]"));

  server->tick();
  ASSERT_TRUE(waitFor(XTYP_ADVDATA));
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->acknowledged() == 1; }, 2000));
  ackAnswer = 0;
  server->tick();
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->notProcessed() == 1; }, 2000));

  server->postNoData("EUR=,[BID,ASK]");
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(XTYP_ADVDATA) == 3; }, 2000));
  EXPECT_FALSE(log.back().hasData);

  // A refused advise start completes without data.
  log.clear();
  ASSERT_TRUE(dde.clientTransaction({}, conv, dde.createStringHandle("bad item"), CF_TEXT, XTYP_ADVSTART,
                                    TIMEOUT_ASYNC, &id));
  ASSERT_TRUE(waitFor(XTYP_XACT_COMPLETE));
  EXPECT_FALSE(log.back().hasData);

  // ADVSTOP ends the loop on the server.
  ASSERT_TRUE(dde.clientTransaction({}, conv, item, CF_TEXT, XTYP_ADVSTOP, 5000));
  EXPECT_EQ(server->adviseCount(), 0);
}

// Updates posted while a batch to the client is not answered yet wait as the latest
// value of each item: a burst arrives as its last value, in one message. An update
// without data is never replaced and keeps its place between the values.
TEST_F(DdeConversation, UpdatesWaitingForTheClientKeepTheLatestValuePerItem) {
  const HCONV conv = open();
  for (const char* item : {"EUR=,[BID,ASK]", "GBP=,[BID,ASK]"})
    ASSERT_TRUE(dde.clientTransaction({}, conv, dde.createStringHandle(item), CF_TEXT, XTYP_ADVSTART, 5000));
  const QString eur = QStringLiteral("EUR=,[BID,ASK]"), gbp = QStringLiteral("GBP=,[BID,ASK]");
  // The burst is posted while the client handles the first update: its answer (and so
  // the next batch) waits until the callback returns.
  bool burst = false;
  onAdvData = [&] {
    if (std::exchange(burst, true)) return;
    for (int i = 1; i <= 20; ++i) server->postAdvise("IDN", eur, "e" + QByteArray::number(i));
    server->postAdvise("IDN", gbp, "g1");
    server->postNoData(eur);
    for (int i = 21; i <= 30; ++i) server->postAdvise("IDN", eur, "e" + QByteArray::number(i));
    server->postAdvise("IDN", gbp, "g2");
  };
  server->postAdvise("IDN", eur, "e0");
  auto seenValues = [&] {
    QStringList seen;
    for (const auto& r : log)
      if (r.type == XTYP_ADVDATA) seen << (r.hasData ? QString::fromLatin1(r.data) : QStringLiteral("none"));
    return seen;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return seenValues().contains("e30"); }, 5000)) << qPrintable(seenValues().join(' '));
  const QStringList seen = seenValues();
  // e1..e20 became e20, g1 and g2 one g2 (no update without data of GBP between them),
  // e21..e30 e30 (after the update without data).
  EXPECT_EQ(seen, (QStringList{"e0", "e20", "g2", "none", "e30"}));
  EXPECT_EQ(server->coalesced(), 19u + 1u + 9u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->acknowledged() == 5; }, 2000)) << server->acknowledged();
}

// A client end that answers advise batches only when the test says so: a client
// whose thread is busy for a while.
class HeldClient : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.member() != QLatin1String("AdvData")) return false;
    message.setDelayedReply(true);
    held.push_back(message);
    return true;
  }
  // Answers the oldest batch held (every update processed) and gives its updates.
  protocol::AdviseBatch answerOne(QDBusConnection bus) {
    const QDBusMessage m = held.front();
    held.erase(held.begin());
    protocol::AdviseBatch batch;
    EXPECT_TRUE(protocol::unpackAdvise(m.arguments().value(1).toByteArray(), batch));
    bus.send(m.createReply(QVariant(QByteArray(batch.items.size(), 1))));
    return batch;
  }
  std::vector<QDBusMessage> held;
};

// A client that answers nothing for a while has one batch on its way to it, however
// many turns the feed runs; what is posted
// meanwhile waits as the latest value of each item, and updates without data keep
// their places. Once the client answers again, every update arrives in the order it
// was posted, across the batch that was in flight and the one that waited.
TEST_F(DdeConversation, AClientThatAnswersNothingForAWhileGetsABoundedBacklogInOrder) {
  auto clientBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("held-client"));
  ASSERT_TRUE(clientBus.isConnected());
  HeldClient client;
  const QString clientPath = QStringLiteral("/dde/client/held");
  ASSERT_TRUE(clientBus.registerVirtualObject(clientPath, &client));
  auto call = [&](const char* member, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(protocol::busNameForService(QStringLiteral("REUTER")),
                                                    QStringLiteral("/dde/server/SREUTER"),
                                                    QString::fromLatin1(protocol::kServerInterface), QLatin1String(member));
    m.setArguments(args);
    auto* w = new QDBusPendingCallWatcher(clientBus.asyncCall(m, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->isFinished(); }, 5000)) << member;
    const QDBusMessage reply = w->reply();
    delete w;
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << member << qPrintable(reply.errorMessage());
    return reply.arguments().value(0);
  };
  const uint conv = call("Connect", {QStringLiteral("IDN"), QVariant::fromValue(QDBusObjectPath(clientPath))}).toUInt();
  const QString eur = QStringLiteral("EUR=,[BID,ASK]");
  ASSERT_TRUE(call("AdvStart", {conv, eur, uint(CF_TEXT)}).toBool());

  constexpr int kValues = 60, kMarkEvery = 20;
  for (int i = 1; i <= kValues; ++i) {
    server->postAdvise("IDN", eur, "e" + QByteArray::number(i));
    if (i % kMarkEvery == 0) server->postNoData(eur);
    QCoreApplication::processEvents();  // each update in a turn of its own
  }
  // One batch went out and waits for the client; nothing more was sent: the answer to a
  // request of the client, sent by the server after all of that, comes after it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !client.held.empty(); }, 5000));
  call("Request", {conv, eur, uint(CF_TEXT)});
  EXPECT_EQ(client.held.size(), 1u);

  QStringList seen;
  int values = 0, last = 0, marks = 0;
  while (seen.isEmpty() || seen.back() != QLatin1String("none") || last != kValues) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !client.held.empty(); }, 5000)) << qPrintable(seen.join(' '));
    const protocol::AdviseBatch batch = client.answerOne(clientBus);
    for (qsizetype i = 0; i < batch.items.size(); ++i) {
      if (!batch.present[i]) {
        seen << QStringLiteral("none");
        EXPECT_EQ(last, (++marks) * kMarkEvery) << "the last value before an update without data is the one posted just before it";
        continue;
      }
      const int n = batch.data[i].mid(1).toInt();
      seen << QString::fromLatin1(batch.data[i]);
      EXPECT_GT(n, last) << "values out of order";
      last = n;
      ++values;
    }
  }
  EXPECT_EQ(marks, kValues / kMarkEvery) << qPrintable(seen.join(' '));
  // The batch in flight carries a value; after it, one value per stretch between
  // updates without data.
  EXPECT_LE(values, 1 + kValues / kMarkEvery) << qPrintable(seen.join(' '));
  clientBus.unregisterObject(clientPath);
  QDBusConnection::disconnectFromBus(QStringLiteral("held-client"));
}

// A batch from a server that does not merge its updates: only the last value of an
// item reaches the callback, and the values it replaced share its acknowledgement.
TEST_F(DdeConversation, ABatchDeliversTheLastValueOfEachItem) {
  const HCONV conv = open();
  ASSERT_TRUE(dde.clientTransaction({}, conv, dde.createStringHandle("EUR=,[BID,ASK]"), CF_TEXT, XTYP_ADVSTART, 5000));
  // The server's own conversation is the first it opened; the batch comes over the
  // server's connection, as its batches do.
  QDBusMessage call = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), dde.clientPath(),
                                                     QString::fromLatin1(protocol::kClientInterface), "AdvData");
  protocol::AdviseBatch batch;
  batch.items = {"A", "A", "B", "A", "A", "B"};
  batch.data = {"a1", "a2", "b1", {}, "a3", "b2"};
  batch.present = {true, true, true, false, true, true};
  call << 1u << protocol::packAdvise(batch);
  onAdvData = [&] { ackAnswer = log.back().item == "B" ? 0 : DDE_FACK; };
  QDBusPendingCallWatcher w(serverBus->asyncCall(call));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.isFinished(); }, 5000));
  ASSERT_EQ(w.reply().type(), QDBusMessage::ReplyMessage) << qPrintable(w.reply().errorMessage());
  QStringList seen;
  for (const auto& r : log)
    if (r.type == XTYP_ADVDATA) seen << r.item + "=" + (r.hasData ? QString::fromLatin1(r.data) : QStringLiteral("none"));
  EXPECT_EQ(seen, (QStringList{"A=a2", "A=none", "A=a3", "B=b2"}));
  EXPECT_EQ(w.reply().arguments().value(0).toByteArray(), QByteArray::fromHex("010100010100"));
}

TEST_F(DdeConversation, AbandonDropsOnlyTheNamedTransaction) {
  const HCONV conv = open();
  std::uint32_t a = 0, b = 0;
  dde.clientTransaction({}, conv, dde.createStringHandle("EUR=,[BID,ASK]"), CF_TEXT, XTYP_ADVSTART, TIMEOUT_ASYNC, &a);
  dde.clientTransaction({}, conv, dde.createStringHandle("GBP=,[BID,ASK]"), CF_TEXT, XTYP_ADVSTART, TIMEOUT_ASYNC, &b);
  EXPECT_TRUE(dde.abandonTransaction(conv, a));
  EXPECT_FALSE(dde.isPending(a));
  EXPECT_TRUE(dde.isPending(b));
  ASSERT_TRUE(waitFor(XTYP_XACT_COMPLETE));
  // A request answered after both: the abandoned advise start's answer, had it been
  // reported, would have come before its answer.
  ASSERT_TRUE(dde.clientTransaction({}, conv, dde.createStringHandle("EUR=,[BID,ASK]"), CF_TEXT, XTYP_REQUEST, 5000));
  EXPECT_EQ(count(XTYP_XACT_COMPLETE), 1);
  EXPECT_EQ(log.back().item, QStringLiteral("GBP=,[BID,ASK]"));
  EXPECT_FALSE(dde.abandonTransaction(conv, 4242));
  EXPECT_EQ(dde.getLastError(), DMLERR_UNFOUND_QUEUE_ID);
}

TEST_F(DdeConversation, DropNotifiesAndReconnectRestoresAdviseLoops) {
  const HCONV conv = open();
  const HCONV other = open("System");
  std::uint32_t id = 0;
  dde.clientTransaction({}, conv, dde.createStringHandle("EUR=,[BID,ASK]"), CF_TEXT, XTYP_ADVSTART, TIMEOUT_ASYNC, &id);
  ASSERT_TRUE(waitFor(XTYP_XACT_COMPLETE));
  ASSERT_TRUE(dde.disconnect(other));

  server->dropAll();
  ASSERT_TRUE(waitFor(XTYP_DISCONNECT));
  EXPECT_EQ(count(XTYP_DISCONNECT), 1);  // the closed conversation is not reported
  EXPECT_EQ(log.back().conv, conv);
  EXPECT_FALSE(dde.isAlive(conv));

  server->refuseFor(60);
  EXPECT_EQ(dde.reconnect(conv), 0u);
  server->refuseFor(0);
  const HCONV again = dde.reconnect(conv);
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 1; }, 2000));
  EXPECT_EQ(server->conversationCount(), 1);  // nothing left of the old one
  log.clear();
  server->tick();
  ASSERT_TRUE(waitFor(XTYP_ADVDATA));
  EXPECT_EQ(log.back().conv, again);
}

TEST_F(DdeConversation, ServerExitIsADisconnect) {
  const HCONV conv = open();
  ASSERT_NE(conv, 0u);
  server.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("quotes"));
  ASSERT_TRUE(waitFor(XTYP_DISCONNECT, 5000));
  EXPECT_FALSE(dde.isAlive(conv));
}

TEST_F(DdeConversation, ServerModeAcceptsConnectionsAndAdviseStarts) {
  Instance service(*serverBus);
  std::vector<std::uint32_t> seen;
  ASSERT_EQ(service.initialize([&](const Transaction& t) -> std::uint32_t {
    seen.push_back(t.type);
    return t.type == XTYP_CONNECT || t.type == XTYP_ADVSTART ? 1 : 0;
  }), DMLERR_NO_ERROR);
  ASSERT_TRUE(service.nameService(service.createStringHandle("KMDDEAPI"), DNS_REGISTER));
  const HCONV conv = dde.connect(dde.createStringHandle("kmddeapi"), dde.createStringHandle("AnyTopic"));
  ASSERT_NE(conv, 0u);
  std::uint32_t id = 0;
  dde.clientTransaction({}, conv, dde.createStringHandle("X"), CF_TEXT, XTYP_ADVSTART, TIMEOUT_ASYNC, &id);
  ASSERT_TRUE(waitFor(XTYP_XACT_COMPLETE));
  EXPECT_TRUE(log.back().hasData);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{XTYP_CONNECT, XTYP_ADVSTART}));
  EXPECT_FALSE(dde.clientTransaction({}, conv, dde.createStringHandle("X"), CF_TEXT, XTYP_REQUEST, 2000));
}

// A DDE server that holds the requests it gets and answers them (each with its item)
// once none has come for a while, as a server busy elsewhere does.
class HoldingServer : public Server {
 public:
  using Server::Server;
  // Answers what it holds when nothing more has come for `quietMs`; the number answered.
  int answerWhenQuiet(int quietMs) {
    if (held_.empty() || sinceLast_.elapsed() < quietMs) return 0;
    const int n = static_cast<int>(held_.size());
    for (const auto& [item, reply] : held_) reply.answer(item.toLatin1());
    held_.clear();
    return n;
  }

 protected:
  bool acceptConnect(const QString&) override { return true; }
  void request(const QString&, const QString& item, std::uint32_t, const Reply& reply) override {
    held_.emplace_back(item, reply);
    sinceLast_.start();
  }

 private:
  std::vector<std::pair<QString, Reply>> held_;
  QElapsedTimer sinceLast_;
};

// A burst of transactions, more than the bus daemon's own limit lets one connection
// await at once (128), to a server that answers late: every one reaches the server and
// is answered with its own data; none is refused on the way (the suite's bus has the
// limits of a session bus).
TEST(DdeCallsInFlight, ABurstBeyondWhatTheBusHoldsIsAnsweredWhole) {
  kv::com::PrivateBus bus;  // the suite's bus
  ASSERT_TRUE(bus.start({}, false)) << qPrintable(bus.errorString());
  auto serverBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("holding"));
  auto clientBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("holding-client"));
  {
    HoldingServer server(QStringLiteral("HOLDER"), serverBus);
    ASSERT_TRUE(server.registerService());
    Instance dde(clientBus);
    ASSERT_EQ(dde.initialize([](const Transaction&) { return 0u; }), DMLERR_NO_ERROR);
    const HCONV conv = dde.connect(dde.createStringHandle("HOLDER"), dde.createStringHandle("T"));
    ASSERT_NE(conv, 0u);
    constexpr int kCalls = 300;
    std::vector<std::uint32_t> errors(kCalls, 0xFFFFFFFF);
    std::vector<QByteArray> answers(kCalls);
    int ended = 0, reached = 0;
    for (int i = 0; i < kCalls; ++i) {
      const QString item = QStringLiteral("item%1").arg(i);
      ASSERT_NE(dde.requestAsync(conv, dde.createStringHandle(item), CF_TEXT, 60000,
                                 [&, i](std::uint32_t error, const QByteArray& data) {
                                   errors[i] = error;
                                   answers[i] = data;
                                   ++ended;
                                 }),
                0u);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] {
      reached += server.answerWhenQuiet(200);
      return ended == kCalls;
    }, 60000)) << ended << " of " << kCalls << " ended";
    EXPECT_EQ(reached, kCalls);
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(errors[i], DMLERR_NO_ERROR) << i;
      EXPECT_EQ(answers[i], QStringLiteral("item%1").arg(i).toLatin1()) << i;
    }
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("holding"));
  QDBusConnection::disconnectFromBus(QStringLiteral("holding-client"));
}

// A DDE server in a program of its own, held stopped (SIGSTOP) as a hung server is, with
// a conversation open to it, and a live server in this process, both on the suite's
// kind of bus; the client's calls to both go out on one connection.
class DdeCallsToAStoppedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start({}, false)) << qPrintable(bus_.errorString());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
    held_.setProcessEnvironment(env);
    kvtest::endWithThisProcess(held_, SIGKILL);  // stopped or not
    held_.start(kvtest::programPath(QStringLiteral("kvquoteserver")),
                {QStringLiteral("--service"), QStringLiteral("HELD"), QStringLiteral("--interval"), QStringLiteral("0")});
    ASSERT_TRUE(held_.waitForStarted());
    clientBus_ = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("stopped-peer-client"));
    serverBus_ = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("stopped-peer-live"));
    live_ = std::make_unique<kv::tools::QuoteServer>(QStringLiteral("LIVE"), serverBus_);
    ASSERT_TRUE(live_->start(false));
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return clientBus_.interface()->isServiceRegistered(protocol::busNameForService("HELD")).value();
    }, 10000));
    dde_ = std::make_unique<Instance>(clientBus_);
    ASSERT_EQ(dde_->initialize([](const Transaction&) { return 0u; }), DMLERR_NO_ERROR);
    heldConv_ = dde_->connect(dde_->createStringHandle("HELD"), dde_->createStringHandle("IDN"));
    liveConv_ = dde_->connect(dde_->createStringHandle("LIVE"), dde_->createStringHandle("IDN"));
    ASSERT_NE(heldConv_, 0u);
    ASSERT_NE(liveConv_, 0u);
    stop_ = std::make_unique<kvtest::StoppedProcess>(static_cast<uint>(held_.processId()));
    ASSERT_TRUE(stop_->stopped());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stop_->halted(); }, 10000));
  }
  void TearDown() override {
    dde_.reset();
    live_.reset();
    stop_.reset();
    held_.kill();
    held_.waitForFinished(5000);
    QDBusConnection::disconnectFromBus(QStringLiteral("stopped-peer-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stopped-peer-live"));
  }

  // Requests of the stopped server, each bounded at `timeoutMs`; `ended` counts those
  // that ended, `errors` their errors.
  void requestHeld(int count, std::uint32_t timeoutMs, int& ended, std::vector<std::uint32_t>* errors = nullptr) {
    for (int i = 0; i < count; ++i) {
      ASSERT_NE(dde_->requestAsync(heldConv_, dde_->createStringHandle("EUR=,[BID,ASK]"), CF_TEXT, timeoutMs,
                                   [&ended, errors](std::uint32_t error, const QByteArray&) {
                                     ++ended;
                                     if (errors) errors->push_back(error);
                                   }),
                0u);
    }
  }

  // A synchronous request bounded at 2 s: its answer (none when it failed), its error.
  std::optional<QByteArray> request(HCONV conv, std::uint32_t* error, qint64* tookMs) {
    QElapsedTimer clock;
    clock.start();
    const auto answer = boundedTransaction(*dde_, conv, XTYP_REQUEST, "EUR=,[BID,ASK]", 2000);
    *tookMs = clock.elapsed();
    *error = answer ? DMLERR_NO_ERROR : dde_->getLastError();
    return answer;
  }

  kv::com::PrivateBus bus_;
  QProcess held_;
  QDBusConnection clientBus_{QString()};
  QDBusConnection serverBus_{QString()};
  std::unique_ptr<kv::tools::QuoteServer> live_;
  std::unique_ptr<Instance> dde_;
  std::unique_ptr<kvtest::StoppedProcess> stop_;
  HCONV heldConv_ = 0;
  HCONV liveConv_ = 0;
};

// Calls to the stopped server, bounded well beyond 2 s, are outstanding (32, then 64): a
// request of the live server bounded at 2 s is answered, and one of the stopped server
// bounded at 2 s ends with a time-out, both while none of the outstanding calls has
// ended. Each call's bound counts from when it is made; none waits behind another.
TEST_F(DdeCallsToAStoppedServer, ACallKeepsItsOwnBoundWhileCallsToAStoppedServerAreOutstanding) {
  constexpr std::uint32_t kOutstandingMs = 20000;
  int ended = 0;
  for (int outstanding : {32, 64}) {
    requestHeld(32, kOutstandingMs, ended);
    std::uint32_t error = 0;
    qint64 tookMs = 0;
    const auto answer = request(liveConv_, &error, &tookMs);
    std::cout << "[ figures  ] a request of a live server bounded at 2000 ms with " << outstanding
              << " calls to a stopped server outstanding: " << (answer ? "answered" : "failed") << " after "
              << tookMs << " ms\n";
    EXPECT_TRUE(answer) << outstanding << " outstanding: " << qPrintable(errorText(error));
    EXPECT_EQ(ended, 0) << outstanding << " outstanding: the request went out only after other calls had ended";
    EXPECT_FALSE(request(heldConv_, &error, &tookMs)) << outstanding << " outstanding";
    EXPECT_EQ(error, DMLERR_DATAACKTIMEOUT) << outstanding << " outstanding";
    EXPECT_EQ(ended, 0) << outstanding << " outstanding: the request timed out only after other calls had ended";
  }
}

// The bus counts a call's reply as awaited until its addressee answers, also after the
// caller has given up waiting: after 200 calls to the stopped server have timed out on
// this side, every one a time-out and none refused by the bus, the live server still
// answers the same connection.
TEST_F(DdeCallsToAStoppedServer, AnotherServerStillAnswersAfterManyCallsToAStoppedServerTimedOut) {
  constexpr int kCalls = 200;
  int ended = 0;
  std::vector<std::uint32_t> errors;
  requestHeld(kCalls, 500, ended, &errors);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended == kCalls; }, 120000)) << ended << " of " << kCalls << " ended";
  EXPECT_EQ(std::count(errors.begin(), errors.end(), DMLERR_DATAACKTIMEOUT), kCalls);
  std::uint32_t error = 0;
  qint64 tookMs = 0;
  const auto answer = request(liveConv_, &error, &tookMs);
  std::cout << "[ figures  ] a request of a live server after " << kCalls << " calls to a stopped server timed out: "
            << (answer ? "answered" : qPrintable(errorText(error))) << " after " << tookMs << " ms\n";
  EXPECT_TRUE(answer) << qPrintable(errorText(error));
}

TEST(QuoteServerControl, SwitchesOverTheBus) {
  auto serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("control"));
  {
    kv::tools::QuoteServer server(QStringLiteral("REUTER"), serverBus);
    ASSERT_TRUE(server.start(true));
    // Calls go out asynchronously: the server answers from this same thread.
    auto pump = [&](const char* method, const QVariant& arg = {}) {
      auto msg = QDBusMessage::createMethodCall(protocol::busNameForService("REUTER"), "/control",
                                                "org.korvane.QuoteServer", method);
      if (arg.isValid()) msg << arg;
      QDBusPendingCallWatcher w(QDBusConnection::sessionBus().asyncCall(msg));
      EXPECT_TRUE(QTest::qWaitFor([&] { return w.isFinished(); }, 3000)) << method;
      return w.reply();
    };
    pump("Refuse", 30);
    EXPECT_TRUE(server.isRefusing());
    pump("Refuse", 0);
    pump("SetSilent", true);
    EXPECT_TRUE(server.isSilent());
    pump("SetInterval", 250);
    EXPECT_EQ(server.updateInterval(), 250);
    EXPECT_EQ(pump("Conversations").arguments().value(0).toInt(), 0);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("control"));
}

}  // namespace
