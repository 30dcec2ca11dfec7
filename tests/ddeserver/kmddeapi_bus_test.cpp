// KMDDEAPI as its clients see it: created by ProgID (the bus starts the program),
// driven by member name, its events arriving over the bus.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "components/dbus.h"
#include "components/dispatch.h"
#include "dde/protocol.h"

namespace {

TEST(KmddeapiOverTheBus, SubscribesAndReceivesValues) {
  kv::com::PrivateBus bus;
  ASSERT_TRUE(bus.start({QStringLiteral(KV_SERVICE_DIR)})) << qPrintable(bus.errorString());
  // The quote server runs as its own process, as it does for the rate source.
  QProcess quotes;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
  quotes.setProcessEnvironment(env);
  quotes.start(QStringLiteral(KV_QUOTESERVER), {QStringLiteral("--interval"), QStringLiteral("100")});
  ASSERT_TRUE(quotes.waitForStarted());
  auto watch = QDBusConnection::connectToBus(bus.address(), QStringLiteral("watch"));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return watch.interface()->isServiceRegistered(kv::dde::protocol::busNameForService("REUTER")).value();
  }, 10000));

  std::shared_ptr<kv::com::RemoteObject> dde;
  {
    auto client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    dde = kv::com::createRemote(QStringLiteral("KMDDEAPI.CommonDDE"), client);
  }
  ASSERT_TRUE(dde);
  struct Event {
    QString name;
    std::vector<kv::Value> args;
  };
  std::vector<Event> events;
  QObject::connect(dde.get(), &kv::com::RemoteObject::automationEvent,
                   [&](const QString& name, const std::vector<kv::Value>& args) { events.push_back({name, args}); });

  QObject* o = dde.get();
  EXPECT_TRUE(kv::com::call(o, "ActivateDDE", {kv::Value(true), kv::Value("REUTER"), kv::Value("IDN"),
                                               kv::Value(std::int32_t(30000))}).toBool());
  EXPECT_TRUE(kv::com::call(o, "ActivateConversation").toBool());
  EXPECT_EQ(kv::com::call(o, "Add", {kv::Value("EUR=,[BID,ASK]"), kv::Value(std::int32_t(42)),
                                     kv::Value(std::int16_t(2)), kv::Value(std::int32_t(-1))}).toString(),
            QStringLiteral("EUR=,[BID,ASK]"));
  EXPECT_EQ(kv::com::getProperty(o, "Count").toInt32(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (const auto& e : events)
      if (e.name.compare("SetNewValue", Qt::CaseInsensitive) == 0) return true;
    return false;
  }, 10000));
  bool sawInit = false;
  for (const auto& e : events) {
    if (e.name.compare("InitItem", Qt::CaseInsensitive) == 0) sawInit = true;
    if (e.name.compare("SetNewValue", Qt::CaseInsensitive) == 0) {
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
  quotes.terminate();
  quotes.waitForFinished();
}

}  // namespace
