// CommonDDE against the quote server on a private session bus: link items, their
// start-value and retry rules, advise acknowledgements, the reconnect paths and the
// replacement of the whole link set.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "automation/error.h"
#include "commondde.h"
#include "dde/ddeml.h"
#include "dde/instance.h"
#include "noneconnection.h"
#include "quoteserver/quoteserver.h"
#include "servicelog.h"
#include "singlerate.h"
#include "support/picture.h"
#include "support/testenv.h"

using kv::kmdde::CommonDDE;
using kv::kmdde::SingleRate;

namespace {

// The bound of a wait for what comes at once: only a hang reaches it (a loaded machine
// takes seconds).
constexpr int kHangMs = 30000;

const QString EUR = QStringLiteral("EUR=,[BID,ASK]");
const QString GBP = QStringLiteral("GBP=,[BID,ASK]");
const QString JPY1M = QStringLiteral("JPY=,[BID,ASK];JPY1M=,[BID,ASK]");

class RecordingLog : public kv::kmdde::ServiceLog {
 public:
  struct Entry {
    std::int32_t number;  // -1 for plain messages
    QString text;
  };
  void setLogFileName(const QString& n) override { name = n; }
  void storeMessageToLog(const QString& t) override { entries.push_back({-1, t}); }
  void storeErrorToLog(std::int32_t n, const QString& t) override { entries.push_back({n, t}); }
  int msgActivate(const QString& t, int, int, int) override {
    boxes.append(t);
    return 1;
  }
  int count(std::int32_t number) const {
    int n = 0;
    for (const auto& e : entries) n += e.number == number;
    return n;
  }
  bool has(const QString& text) const {
    for (const auto& e : entries)
      if (e.text == text) return true;
    return false;
  }
  QString name;
  std::vector<Entry> entries;
  QStringList boxes;
};

struct Value {
  qint32 id;
  QString item, value;
  qint16 isError;
  QString error;
};

class CommonDdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SingleRate::timeoutRetryMs = 5000;
    serverBus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("quotes")));
    server = std::make_unique<kv::tools::QuoteServer>(QStringLiteral("REUTER"), *serverBus);
    ASSERT_TRUE(server->start(false));
    log = std::make_shared<RecordingLog>();
    dde = std::make_unique<CommonDDE>(log);
    QObject::connect(dde.get(), &CommonDDE::SetNewValue, [this](qint32 id, const QString& item, const QString& v,
                                                                 qint16 e, const QString& d) {
      values.push_back({id, item, v, e, d});
      order.append(QStringLiteral("value:") + item);
    });
    QObject::connect(dde.get(), &CommonDDE::InitItem, [this](const QString& item) { order.append("init:" + item); });
    QObject::connect(dde.get(), &CommonDDE::Connect, [this] { order.append("connect"); });
    QObject::connect(dde.get(), &CommonDDE::Disconnect, [this] { order.append("disconnect"); });
    QObject::connect(dde.get(), &CommonDDE::EndLinks, [this] { order.append("endlinks"); });
    QObject::connect(dde.get(), &CommonDDE::SendMessage, [this](const QString& m) { messages.append(m); });
  }
  void TearDown() override {
    dde.reset();
    server.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("quotes"));
    SingleRate::timeoutRetryMs = 5000;
  }
  void activate() {
    ASSERT_TRUE(dde->ActivateDDE(true));
    ASSERT_TRUE(dde->ActivateConversation());
  }
  bool waitValues(size_t n, int ms = kHangMs) {
    return QTest::qWaitFor([&] { return values.size() >= n; }, ms);
  }
  std::vector<Value> valuesFor(const QString& item) const {
    std::vector<Value> out;
    for (const auto& v : values)
      if (v.item == item) out.push_back(v);
    return out;
  }

  std::unique_ptr<QDBusConnection> serverBus;
  std::unique_ptr<kv::tools::QuoteServer> server;
  std::shared_ptr<RecordingLog> log;
  std::unique_ptr<CommonDDE> dde;
  std::vector<Value> values;
  QStringList order;
  QStringList messages;
};

TEST_F(CommonDdeTest, CreationNamesTheLogAndActivationReportsStatus) {
  EXPECT_EQ(log->name, QStringLiteral("KorvaneDDE"));
  EXPECT_TRUE(log->has(QStringLiteral("Module activation. Version: 2.0.6.")));
  activate();
  EXPECT_EQ(messages, (QStringList{"DDEML Active. ", "Conversation Active."}));
  EXPECT_EQ(order, QStringList{"connect"});
  EXPECT_TRUE(dde->isConnected());
}

TEST_F(CommonDdeTest, AdviseItemGivesStartValueThenUpdatesAcknowledged) {
  activate();
  EXPECT_EQ(dde->Add(EUR, 7), EUR);
  EXPECT_EQ(order.last(), "init:" + EUR);  // raised before Add returns
  EXPECT_EQ(dde->item(EUR)->LinkMode(), 2);  // Link_Mode omitted: advise loop
  ASSERT_TRUE(waitValues(1));
  const Value first = values.front();
  EXPECT_EQ(first.id, 7);
  EXPECT_EQ(first.isError, 1);
  EXPECT_EQ(first.value.split('\t').size(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return messages.contains("Start Advise Loop [" + EUR + "]"); }, kHangMs));
  EXPECT_NE(dde->item(EUR)->StringHendler(), 0);

  server->tick();
  ASSERT_TRUE(waitValues(2));
  EXPECT_EQ(values[1].isError, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->acknowledged() == 1; }, kHangMs));

  // A stopped item still reports its updates but answers "not processed".
  dde->stopAdvise(EUR);
  EXPECT_TRUE(dde->item(EUR)->FlagStop());
  EXPECT_EQ(dde->SetNew_Value(EUR, "1.1\t1.2", 1, {}), 0);
  EXPECT_EQ(values.back().value, QStringLiteral("1.1\t1.2"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 0; }, kHangMs));  // the loop was stopped
}

TEST_F(CommonDdeTest, SetNewValueAnswersAcknowledgeOrNotProcessed) {
  activate();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  const size_t before = values.size();
  EXPECT_EQ(dde->SetNew_Value(EUR, "1", 1, {}), -32768);
  EXPECT_EQ(dde->SetNew_Value(EUR, "1", 1, {}), -32768);  // equal updates are still raised
  EXPECT_EQ(values.size(), before + 2);
  EXPECT_EQ(dde->item(EUR)->Value(), QStringLiteral("1"));
  EXPECT_EQ(dde->SetNew_Value("USD=,[BID,ASK]", "1", 1, {}), 0);  // not in the collection
  EXPECT_EQ(values.size(), before + 2);
}

TEST_F(CommonDdeTest, DuplicateKeyReplacesTheItem) {
  activate();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  dde->Add(QStringLiteral("eur=,[bid,ask]"), 2);  // keys compare without regard to case
  EXPECT_EQ(order.count("init:" + EUR), 1);
  EXPECT_EQ(order.last(), QStringLiteral("init:eur=,[bid,ask]"));
  EXPECT_EQ(dde->Count(), 1);
  ASSERT_TRUE(waitValues(2));
  EXPECT_EQ(values.back().id, 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 1; }, kHangMs));
  server->tick();
  ASSERT_TRUE(waitValues(3));
  EXPECT_EQ(values.back().id, 2);
}

TEST_F(CommonDdeTest, OneShotItemIsAnsweredOnceAndEndsLinks) {
  activate();
  dde->Add(JPY1M, 5, 1);
  ASSERT_TRUE(waitValues(1));
  EXPECT_EQ(values[0].value.split('\t').size(), 4);
  EXPECT_EQ(dde->Count(), 0);
  EXPECT_EQ(order.last(), QStringLiteral("endlinks"));
  EXPECT_EQ(server->adviseCount(), 0);
  EXPECT_EQ(dde->NewEnum(), JPY1M);  // the last item given to Add, though removed
  EXPECT_EQ(log->count(99), 0);
  // A new quote reaches an advised item, and not the answered one-shot item.
  dde->Add(EUR, 7);
  ASSERT_TRUE(waitValues(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 1; }, kHangMs));
  server->tick();
  ASSERT_TRUE(waitValues(3));
  EXPECT_EQ(valuesFor(EUR).size(), 2u);
  EXPECT_EQ(valuesFor(JPY1M).size(), 1u);
}

TEST_F(CommonDdeTest, InitValueRules) {
  // Called the way the conversation layer calls it, with items in each mode.
  activate();
  dde->setTimeOut(100);
  server->setSilent(true);  // keep the items from starting on their own
  dde->Add(EUR, 1);
  dde->Add(GBP, 2, 1);
  dde->Add(JPY1M, 3, 1);
  values.clear();
  order.clear();

  struct Case {
    const char* name;
    bool notSendEqu;
    QString item;
    QString value;
    qint16 replay;
    int events;
    int countAfter;
  };
  dde->item(EUR)->setValue(QStringLiteral("1.1"));
  const Case cases[] = {
      {"advise, equal value, NotSendEqu off", false, EUR, "1.1", 0, 1, 3},
      {"advise, equal value, NotSendEqu on", true, EUR, "1.1", 0, 0, 3},
      {"advise, new value, NotSendEqu on", true, EUR, "1.2", 0, 1, 3},
      {"one-shot with a retry pending stays", false, GBP, "", 3, 1, 3},
      {"one-shot answered is removed", false, GBP, "1.3", 0, 1, 2},
      {"item not in the collection", false, "CHF=,[BID,ASK]", "1", 0, 0, 2},
  };
  for (const auto& c : cases) {
    values.clear();
    dde->setNotSendEqu(c.notSendEqu);
    dde->GetInitValue(c.item, c.value, 1, {}, c.replay);
    EXPECT_EQ(static_cast<int>(values.size()), c.events) << c.name;
    EXPECT_EQ(dde->Count(), c.countAfter) << c.name;
  }
  EXPECT_EQ(dde->item(EUR)->Value(), QStringLiteral("1.2"));  // stored under NotSendEqu
  EXPECT_FALSE(order.contains("endlinks"));
  dde->Remove(kv::Value(EUR));
  dde->GetInitValue(JPY1M, "1", 1, {}, 0);
  EXPECT_EQ(dde->Count(), 0);
  EXPECT_EQ(order.last(), QStringLiteral("endlinks"));
}

TEST_F(CommonDdeTest, StartFailuresAndRetries) {
  activate();
  // A refused item fails for good: is_Error 2, one log entry 99, it stays unstarted.
  dde->Add(QStringLiteral("nonsense"), 9);
  ASSERT_TRUE(waitValues(1));
  EXPECT_EQ(values[0].isError, 2);
  EXPECT_EQ(values[0].error, QStringLiteral("Error Number 16393. Error Get Start Value.  Topic [nonsense] . Not Processed"));
  EXPECT_EQ(log->count(99), 1);
  EXPECT_EQ(dde->Count(), 1);
  EXPECT_FALSE(dde->item("nonsense")->isArmed());

  // A time-out asks for a retry (is_Error 3) that backs off, logged once per change.
  SingleRate::timeoutRetryMs = 150;
  dde->setTimeOut(100);
  server->setSilent(true);
  values.clear();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(3));
  for (const auto& v : values) {
    EXPECT_EQ(v.isError, 3);
    EXPECT_EQ(v.error, QStringLiteral("Error Number 16386. Error Get Start Value.  Topic [") + EUR +
                           QStringLiteral("] . Time Out Expired"));
  }
  EXPECT_EQ(log->count(99), 2);      // the refused item and the first time-out only
  EXPECT_EQ(log->count(0x4002), 1);  // the DDE failure, once as well
  EXPECT_GE(dde->item(EUR)->retryDelayMs(), 600);

  // The server answers again: the value arrives and the item stops retrying.
  server->setSilent(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return values.back().isError == 1; }, kHangMs));
  EXPECT_FALSE(dde->item(EUR)->isArmed());
  EXPECT_EQ(dde->item(EUR)->retryDelayMs(), 150);
}

TEST_F(CommonDdeTest, ItemsStartOneByOne) {
  activate();
  const QStringList items{EUR, GBP, JPY1M, "RUB=,[BID,ASK]", "CHF=,[BID,ASK]"};
  for (int i = 0; i < items.size(); ++i) dde->Add(items[i], i + 1);
  ASSERT_TRUE(waitValues(items.size()));
  for (int i = 0; i < items.size(); ++i) {
    const auto v = valuesFor(items[i]);
    ASSERT_EQ(v.size(), 1u) << qPrintable(items[i]);
    EXPECT_EQ(v[0].id, i + 1);
    EXPECT_EQ(v[0].isError, 1);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == items.size(); }, kHangMs));
  EXPECT_EQ(log->count(99), 0);  // waiting for another start is not a failure
}

TEST_F(CommonDdeTest, ClearEndWorkAndVersion) {
  activate();
  const auto conv = dde->module().ConversationHandle();
  dde->Clear();  // nothing to clear: the conversation stays
  EXPECT_EQ(dde->module().ConversationHandle(), conv);
  dde->Add(EUR, 1);
  dde->Clear();
  EXPECT_EQ(dde->module().ConversationHandle(), 0u);
  EXPECT_EQ(messages.last(), QStringLiteral("Conversation Deactiving."));

  dde->EndWork();
  EXPECT_EQ(dde->Add(GBP, 2), QString());
  EXPECT_FALSE(order.contains("init:" + GBP));
  try {
    dde->Count();
    ADD_FAILURE() << "Count after EndWork";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), 91);
  }

  struct Case {
    const char* folder;
    const char* file;
    const char* path;
  };
  for (const Case& c : {Case{"C:\\Rates", "KMDDEAPI.exe", "C:\\Rates\\KMDDEAPI"},
                        Case{"C:\\Rates\\", "KMDDEAPI.exe", "C:\\Rates\\KMDDEAPI"},
                        Case{"/opt/korvane/bin", "KMDDEAPI", "/opt/korvane/bin/KMDDEAPI"},
                        Case{"/", "KMDDEAPI", "/KMDDEAPI"}})
    EXPECT_EQ(CommonDDE::programPathWithoutExtension(c.folder, c.file), QString::fromLatin1(c.path));
  const QVariantList version = dde->GetVersion();
  ASSERT_EQ(version.size(), 6);
  EXPECT_EQ(version[0].toString(), QStringLiteral("KMDDEAPI"));
  EXPECT_EQ(version[1].toInt(), 2);
  EXPECT_EQ(version[3].toInt(), 6);
}

TEST_F(CommonDdeTest, StartUpCommandsTravelAsEightBitText) {
  ASSERT_TRUE(dde->ActivateDDE(true));
  kv::Array commands(0, 1);
  commands.at(0) = kv::Value(QStringLiteral("[SUBSCRIBE(\"EUR\")]"));
  commands.at(1) = kv::Value(QStringLiteral("[LABEL(\"Z\u00fcrich\")]"));
  EXPECT_TRUE(dde->DDEPerference(kv::Value(commands)));
  EXPECT_EQ(server->executedCommands(), (QStringList{"[SUBSCRIBE(\"EUR\")]", "[LABEL(\"Z\u00fcrich\")]"}));
  EXPECT_FALSE(dde->DDEPerference(kv::Value()));  // no commands
}

TEST_F(CommonDdeTest, DropShowsTheWindowAndReconnectRestoresTheLinks) {
  activate();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 1; }, kHangMs));
  order.clear();

  server->dropAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.contains("disconnect"); }, kHangMs));
  auto* window = dde->connectWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->lblErrorDescription->text(), QStringLiteral("DDE Server Terminate Link."));
  EXPECT_TRUE(window->tmrReturn->isActive());
  EXPECT_FALSE(dde->isConnected());
  EXPECT_EQ(dde->Count(), 1);  // items stay

  // Refused: the window shows why and counts down again; repeats are logged once.
  server->refuseFor(60);
  const auto logged = log->entries.size();
  const QString refused = QStringLiteral("Error Activate Connect. Error Code 16394\rConversation Not Established");
  // An attempt runs without blocking; it ends with the reason posted.
  auto attempt = [&] {
    const auto posted = messages.size();
    window->btnOk->click();
    return QTest::qWaitFor([&] { return messages.size() > posted && messages.last() == refused; }, kHangMs);
  };
  ASSERT_TRUE(attempt());
  EXPECT_EQ(window->lblErrorDescription->text(), refused);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->tmrReturn->isActive());
  ASSERT_TRUE(attempt());
  EXPECT_EQ(log->entries.size(), logged + 1);

  // Back: Connect, the window hides and the advise loop runs again.
  server->refuseFor(0);
  window->btnOk->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !order.isEmpty() && order.last() == QStringLiteral("connect"); }, kHangMs));
  EXPECT_TRUE(dde->isConnected());
  EXPECT_FALSE(window->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 1; }, kHangMs));
  EXPECT_EQ(server->conversationCount(), 1);
  values.clear();
  server->tick();
  ASSERT_TRUE(waitValues(1));
  EXPECT_EQ(values[0].id, 1);
}

TEST_F(CommonDdeTest, CountdownStartsTheAttemptAndCancelGivesUp) {
  activate();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  auto* window = dde->connectWindow();
  window->tmrReturn->setInterval(5);
  server->refuseFor(60);
  server->dropAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return messages.contains("Reconnect Failed") ||
                                           messages.last().startsWith("Error Activate Connect"); }, kHangMs));
  EXPECT_EQ(window->lblTimer->text(), QStringLiteral("0"));  // counted 29 .. 0 before the attempt

  order.clear();
  window->btnCancel->click();
  EXPECT_EQ(order, QStringList{"disconnect"});
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(dde->Count(), 0);
  EXPECT_EQ(dde->module().InstanceId(), 0u);

  // The object stays usable.
  server->refuseFor(0);
  activate();
}

TEST_F(CommonDdeTest, ReleasedWhileAReconnectAttemptWaits) {
  activate();
  dde->executeStartUp(QStringList{"[LOGIN]"});
  dde->setTimeOut(300);
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  server->dropAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.contains("disconnect"); }, kHangMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->conversationCount() == 0; }, kHangMs));
  server->setSilent(true);  // the start-up command of the attempt will wait
  dde->connectWindow()->btnOk->click();
  // The attempt waits for the answer to its start-up command, which the server holds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->heldExecutes() == 1; }, kHangMs));
  ASSERT_GT(server->conversationCount(), 0);
  dde.reset();
  // Released: its conversations end at the server.
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->conversationCount() == 0; }, kHangMs));
  // A probe's command with the same time-out, sent after the release, is held as well
  // and times out after the attempt's wait would have (its time-out is logged): by
  // then that wait has ended, without its object.
  CommonDDE probe(log);
  ASSERT_TRUE(probe.ActivateDDE(true));
  probe.setTimeOut(300);
  const std::size_t logged = log->entries.size() + static_cast<std::size_t>(log->boxes.size());
  probe.executeStartUp(QStringList{"[PROBE]"});
  EXPECT_EQ(server->heldExecutes(), 2);
  EXPECT_GT(log->entries.size() + static_cast<std::size_t>(log->boxes.size()), logged) << "the probe's time-out";
  QCoreApplication::processEvents();
}

TEST_F(CommonDdeTest, ReinitAllItemsReplacesTheLinkSet) {
  activate();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  order.clear();
  values.clear();

  kv::Array table(0, 1, 0, 2);
  const QStringList items{GBP, JPY1M, "RUB=,[BID,ASK]"};
  for (int j = 0; j < 3; ++j) {
    table.at(0, j) = kv::Value(items[j]);
    table.at(1, j) = kv::Value(std::int32_t(100 + j));
  }
  dde->ReinitAllItems(kv::Value(table));
  EXPECT_EQ(order, QStringList{"connect"});
  ASSERT_TRUE(waitValues(3));
  EXPECT_EQ(order.mid(0, 4), (QStringList{"connect", "init:" + GBP, "init:" + JPY1M, "init:RUB=,[BID,ASK]"}));
  EXPECT_EQ(dde->keys(), items);
  EXPECT_EQ(valuesFor(JPY1M).front().id, 101);
  EXPECT_EQ(server->conversationCount(), 1);  // the previous conversation was closed
  EXPECT_THROW(dde->ReinitAllItems(kv::Value(QStringLiteral("x"))), kv::AutomationError);
}

TEST_F(CommonDdeTest, ReinitWithoutItemsNeverLeaksTheConversation) {
  activate();
  const auto before = dde->module().ConversationHandle();
  dde->reinitAllItems(std::nullopt);
  EXPECT_NE(dde->module().ConversationHandle(), before);
  EXPECT_EQ(server->conversationCount(), 1);
}

TEST_F(CommonDdeTest, ReinitWhenTheServerRefuses) {
  activate();
  server->refuseFor(60);
  order.clear();
  dde->reinitAllItems(QList<CommonDDE::Link>{{EUR, 1}});
  EXPECT_EQ(order, QStringList{"disconnect"});
  EXPECT_EQ(messages.last(), QStringLiteral("Error activate DDE Channel. For Details See Error Log."));
  // The table was dropped: the store that would add its links later is not started.
  EXPECT_FALSE(dde->connectWindow()->timerSend->isActive());
  EXPECT_EQ(dde->Count(), 0);
  // Once the server takes the channel again, a new table is stored and advised.
  server->refuseFor(0);
  dde->reinitAllItems(QList<CommonDDE::Link>{{GBP, 2}});
  EXPECT_TRUE(dde->connectWindow()->timerSend->isActive());
  ASSERT_TRUE(waitValues(1));
  EXPECT_EQ(dde->keys(), QStringList{GBP});
}

TEST_F(CommonDdeTest, ReinitTableWaitsForAReconnect) {
  activate();
  dde->reinitAllItems(QList<CommonDDE::Link>{{EUR, 1}, {GBP, 2}});
  QSignalSpy stores(dde->connectWindow(), &kv::kmdde::frmNoneConnection::StartStore);
  server->dropAll();  // lost before the store timer fires
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.contains("disconnect"); }, kHangMs));
  // The store comes and, the conversation being lost, stores nothing and tries again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return stores.count() >= 2; }, kHangMs));
  EXPECT_EQ(dde->Count(), 0);
  dde->connectWindow()->btnOk->click();
  ASSERT_TRUE(waitValues(2));
  EXPECT_EQ(dde->keys(), (QStringList{EUR, GBP}));
}

// While the lost-connection window counts down: a start whose wait ended with the
// conversation (its request timed out) and an item added meanwhile wait for the
// reconnect rather than fail for good (which turns a rate source's row manual), and a
// new link table that cannot be stored yet waits too. Once the server is back, every
// item of that table is fed.
TEST_F(CommonDdeTest, ItemsAndATableOfTheOutageWaitForTheReconnect) {
  activate();
  dde->Add(EUR, 1);
  ASSERT_TRUE(waitValues(1));
  SingleRate::timeoutRetryMs = 50;
  const qint32 timeOut = dde->TimeOut();
  dde->setTimeOut(300);  // the held request times out soon
  server->setSilent(true);
  dde->Add(GBP, 2);  // its request is held
  ASSERT_TRUE(QTest::qWaitFor([&] { return dde->item(GBP)->isStarting(); }, kHangMs));
  server->dropAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.contains("disconnect"); }, kHangMs));
  dde->Add(JPY1M, 3);
  // The held request times out (is_Error 3); the retries then wait for the reconnect.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !valuesFor(GBP).empty(); }, kHangMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dde->item(GBP)->isArmed() && !dde->item(JPY1M)->isArmed(); }, kHangMs));
  for (const Value& v : values) EXPECT_NE(v.isError, 2) << qPrintable(v.item + ": " + v.error);

  // A new table while the server refuses: not stored yet, and not dropped. The
  // requests after the reconnect have the usual time-out again: only a hang reaches it.
  server->setSilent(false);
  dde->setTimeOut(timeOut);
  server->refuseFor(60);
  dde->reinitAllItems(QList<CommonDDE::Link>{{GBP, 12}, {JPY1M, 13}});
  EXPECT_EQ(messages.last(), QStringLiteral("Error activate DDE Channel. For Details See Error Log."));
  EXPECT_EQ(dde->Count(), 0);
  server->refuseFor(0);
  values.clear();
  dde->connectWindow()->btnOk->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !valuesFor(GBP).empty() && !valuesFor(JPY1M).empty(); }, kHangMs));
  EXPECT_EQ(dde->keys(), (QStringList{GBP, JPY1M}));
  EXPECT_EQ(valuesFor(GBP).front().id, 12);
  EXPECT_EQ(valuesFor(GBP).front().isError, 1);
}

TEST_F(CommonDdeTest, EachObjectGetsItsOwnCallbacks) {
  CommonDDE second(log);
  QSignalSpy secondValues(&second, &CommonDDE::SetNewValue);
  activate();
  ASSERT_TRUE(second.ActivateDDE(true));
  ASSERT_TRUE(second.ActivateConversation());
  dde->Add(EUR, 1);
  second.Add(GBP, 2);
  ASSERT_TRUE(waitValues(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return secondValues.size() == 1; }, kHangMs));
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].item, EUR);
  EXPECT_EQ(secondValues[0][1].toString(), GBP);
}

TEST_F(CommonDdeTest, AdviseUpdateWithoutData) {
  activate();
  dde->Add(EUR, 4);
  ASSERT_TRUE(waitValues(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->adviseCount() == 1; }, kHangMs));
  server->postNoData(EUR);
  ASSERT_TRUE(waitValues(2));
  EXPECT_EQ(values[1].id, 4);
  EXPECT_EQ(values[1].value, QString());
  EXPECT_EQ(values[1].isError, 2);
  EXPECT_EQ(values[1].error, QStringLiteral("Data Not Present"));
}

TEST_F(CommonDdeTest, RefusedCommandIsReportedAndTheRestRun) {
  ASSERT_TRUE(dde->ActivateDDE(true));
  EXPECT_TRUE(dde->executeStartUp(QStringList{"[FIRST]", "second", "[THIRD]"}));
  EXPECT_EQ(server->executedCommands(), (QStringList{"[FIRST]", "[THIRD]"}));
  const QString refused = QStringLiteral("Error execute command.  Command [second] . \rNot Processed");
  EXPECT_TRUE(messages.contains(refused));
  EXPECT_EQ(log->count(0x4009), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return server->conversationCount() == 0; }, kHangMs));  // closed again
}

TEST_F(CommonDdeTest, ServerModeRegistersTheProgramTitle) {
  ASSERT_TRUE(dde->ActivateDDE(false));
  kv::dde::Instance peer(*serverBus);
  ASSERT_EQ(peer.initialize([](const kv::dde::Transaction&) { return 0u; }), kv::dde::DMLERR_NO_ERROR);
  const auto conv = peer.connect(peer.createStringHandle("KMDDEAPI"), peer.createStringHandle("AnyTopic"));
  EXPECT_NE(conv, 0u);
  EXPECT_TRUE(messages.contains(QStringLiteral("Start Connect AnyTopic|KMDDEAPI")));
}

TEST(CommonDdeWithoutBus, InitialisationFailureIsReportedAndItemsWait) {
  auto log = std::make_shared<RecordingLog>();
  CommonDDE dde(log, QDBusConnection(QStringLiteral("no-such-connection")));
  QStringList messages;
  QObject::connect(&dde, &CommonDDE::SendMessage, [&](const QString& m) { messages.append(m); });
  EXPECT_FALSE(dde.ActivateDDE(true));
  const QString text = QStringLiteral("Error activate DDEML. Error code 16399\r\nSystem Error");
  EXPECT_EQ(messages, QStringList{text});
  EXPECT_TRUE(log->has(text));
  EXPECT_FALSE(dde.ActivateConversation());
  EXPECT_EQ(dde.Add(EUR, 1), EUR);
  EXPECT_EQ(dde.item(EUR)->LinkMode(), 2);
  EXPECT_FALSE(dde.item(EUR)->isArmed());  // never starts without DDE
  EXPECT_EQ(dde.Count(), 1);
}

TEST(DdeData, ReadDataHandleCutsAtTheTerminatorAnd255Bytes) {
  using kv::kmdde::DdeModule;
  EXPECT_EQ(DdeModule::ReadDataHandle(QByteArray(300, 'x')).size(), 255);
  EXPECT_EQ(DdeModule::ReadDataHandle(QByteArray("1.2345\0", 7)), QStringLiteral("1.2345"));
  EXPECT_EQ(DdeModule::ReadDataHandle(QByteArray("\xe9t\xe9")), QStringLiteral("\u00e9t\u00e9"));
  EXPECT_EQ(DdeModule::ReadDataHandle({}), QString());
}

// The pictures of the lost-connection window show its reason and its countdown.
TEST(LostConnectionWindow, PicturesShowTheReasonAndTheCountdown) {
  kv::kmdde::frmNoneConnection window;
  window.lblErrorDescription->setText(QStringLiteral("DDE Server Terminate Link."));
  window.lblTimer->setText(QStringLiteral("27"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Error Connection"));
  QImage picture = window.grab().toImage();
  picture.save(kvtest::screenshotPath("kmddeapi_lost_connection"));
  EXPECT_TRUE(kvtest::drawnText(window, picture, QStringLiteral("DDE Server Terminate Link.")));
  EXPECT_TRUE(kvtest::drawnText(window, picture, QStringLiteral("27"), 5));
  window.lblErrorDescription->setText(
      QStringLiteral("Error Activate Connect. Error Code 16394\rConversation Not Established"));
  window.lblTimer->setText(QStringLiteral("0"));
  picture = window.grab().toImage();
  picture.save(kvtest::screenshotPath("kmddeapi_lost_connection_refused"));
  EXPECT_TRUE(kvtest::drawnText(window, picture, window.lblErrorDescription->text(), 40));
  EXPECT_TRUE(kvtest::drawnText(window, picture, QStringLiteral("0"), 5));
}

}  // namespace
